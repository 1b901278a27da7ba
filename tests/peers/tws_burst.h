// Burst listening mode of the trader workstation: N connections sign on as consecutive users,
// announce that they are ready, then only receive. The exchange's burst (exchange_sim "burst")
// sends each user per_user trade confirmations numbered 1, 2 ... in the order number, with the send
// time of the monotonic clock in time stamp 2; each one's delivery latency is taken from that
// stamp. The report has the load mode's form: sent is what was due, answered what was delivered.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tws_load.h"
#include "tws_session.h"

struct tws_burst_config_struct {
    int clients;
    int32_t first_user_id;
    int per_user;            // burst messages due to each client
    int idle_ms;             // give up after this long without progress
    bool logoff;             // log each client off once its burst is complete
    const char *ready_file;  // written once every client is signed on, or null
};

struct tws_burst_report_struct {
    tws_load_report_struct load;  // throughput runs from the first send stamp to the last delivery
    double send_seconds;          // from the first send stamp to the last one
};

tws_burst_config_struct tws_burst_default_config();
// KI_SUCCESS when every client got its whole burst, in order, and no fault was seen.
int tws_client_run_burst(const tws_client_config_struct *config, const tws_burst_config_struct *burst,
                         tws_burst_report_struct *report);
// The load mode's report, then "burst sent over S s".
void tws_burst_print(const tws_burst_report_struct *report, FILE *out);
