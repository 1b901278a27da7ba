// Load mode of the trader workstation: N connections signed on as consecutive users send order
// requests either in a closed loop (a window of outstanding requests per client) or at a fixed
// total rate, record each request's round trip to its answer (matched by the order reference the
// exchange echoes), and report percentiles, throughput and losses.
#pragma once

#include <cstdint>
#include <cstdio>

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
};

struct tws_load_report_struct {
    int clients_ready;
    uint64_t sent;
    uint64_t answered;
    uint64_t lost;         // requests without an answer at the end
    uint64_t rejected;     // answers with an error code
    uint64_t unexpected;   // answers that match no outstanding request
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
// KI_SUCCESS when every request was answered without error and no fault was seen.
int tws_client_run_load(const tws_client_config_struct *config, const tws_load_config_struct *load,
                        tws_load_report_struct *report);
void tws_load_print(const tws_load_report_struct *report, FILE *out);
