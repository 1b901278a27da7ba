// Load mode of the trader workstation: N connections signed on as consecutive users send order
// requests either in a closed loop (a window of outstanding requests per client) or at a fixed
// total rate, record each request's round trip to its answer (matched by the order reference the
// exchange echoes), and report percentiles, throughput and losses. A timed run sends for a given
// time instead of a count, prints a window line every report interval (peer_load_window.h) and,
// when asked, signs a client on again after the gateway closed its connection.
#pragma once

#include <cstdint>
#include <cstdio>

#include "peer_load_window.h"
#include "tws_session.h"

struct tws_load_config_struct {
    int clients;
    int messages_per_client;  // order requests per client
    int32_t first_user_id;
    double rate;              // total requests per second; 0 runs the closed loop
    int window;               // closed loop: outstanding requests per client
    bool cycle;               // each order entered, modified and cancelled (else entries only)
    int drain_ms;             // how long to wait for late answers after the last request
    bool logoff;              // log every client off at the end
    int duration_ms;          // timed run: send for this long (the count then bounds nothing); 0: count
    int report_interval_ms;   // a window line to report_out every this often; 0: none
    FILE *report_out;
    uint32_t first_reference; // order reference of each client's first request
    int answer_timeout_ms;    // timed run: a request unanswered this long is given up
    bool reconnect;           // timed run: a client whose connection closes (or whose sign-on is
                              // refused) signs on again; the close is counted, not an error
};

struct tws_load_report_struct {
    int clients_ready;
    uint64_t sent;
    uint64_t answered;
    uint64_t lost;         // requests without an answer at the end
    uint64_t rejected;     // answers with an error code
    uint64_t traded_refused;  // cycle: refusals of a change of an order that traded before the answer
    uint64_t unexpected;   // answers that match no request sent
    uint64_t unanswered;   // requests given up at a close or after the answer time-out, lost ones too
    uint64_t doubled;      // further answers to a request already answered
    uint64_t late;         // answers to requests already given up
    uint64_t closes;       // signed-on connections closed by the gateway (timed runs that reconnect)
    uint64_t reconnects;   // clients ready again after a close
    uint64_t signon_refusals;
    double back_max_ms;    // longest time from a close to ready again
    uint64_t trades;
    uint64_t errors;       // protocol faults of the gateway's frames, failed logons, closed connections
    double elapsed_seconds;
    double throughput;     // answered requests per second
    double p50_us;
    double p99_us;
    double p999_us;
    double max_us;
    char first_error[200];
};

tws_load_config_struct tws_load_default_config();
// KI_SUCCESS when every request was answered without error and no fault was seen; a timed run
// succeeds without frame faults, doubled or unexpected answers and requests lost at the end, and
// leaves what was given up at closes and time-outs to the caller.
int tws_client_run_load(const tws_client_config_struct *config, const tws_load_config_struct *load,
                        tws_load_report_struct *report);
void tws_load_print(const tws_load_report_struct *report, FILE *out);
