// The scripted trader workstation: sign-on (2300, then 1600), orders, modifications, cancellations
// and logoff (2320), each step waiting for its answer, with a readable transcript of every message.
//
// Script lines (blank lines and lines starting with # are skipped):
//   signon [PASSWORD] [expect=ERROR]     2300, waits for 2301
//   sysinfo [expect=ERROR]               1600, waits for 1601
//   order buy|sell VOLUME PRICE [SYMBOL] 2000, waits for 2073 (PRICE like 100.25)
//   modify N VOLUME PRICE                2040 for the Nth order of the script, waits for 2074
//   cancel N                             2070 for the Nth order, waits for 2075
// With expect=ERROR (not 0) an order step waits for its refusal (2231, 2042, 2072) with that code.
//   logoff                               2320, waits for the gateway to close the connection
//   wait MS                              passes MS milliseconds, printing what arrives
//   await TRANSCODE                      waits for a message of that transcode, printing what arrives
#pragma once

#include <cstdint>

#include "tws_session.h"

enum tws_step_kind : int {
    TWS_STEP_SIGNON,
    TWS_STEP_SYSTEM_INFORMATION,
    TWS_STEP_ORDER,
    TWS_STEP_MODIFY,
    TWS_STEP_CANCEL,
    TWS_STEP_LOGOFF,
    TWS_STEP_WAIT,
    TWS_STEP_AWAIT,
};

struct tws_step_struct {
    int kind;
    int order;              // modify, cancel: 1-based number of an earlier order step
    int16_t buy_sell;
    int32_t volume;
    int32_t price;          // hundredths
    char symbol[11];
    char password[9];
    int wait_ms;
    uint16_t await_transcode;
    int16_t expect_error;
};

constexpr int TWS_MAX_STEPS = 256;

struct tws_script_result_struct {
    int steps_done;
    int orders_confirmed;
    int modifications;
    int cancellations;
    int trades;
    int32_t login_count;
    bool closed_by_gateway;
    uint64_t gateway_frames;   // frames received, invitations included
    uint64_t invitations;
    uint64_t errors;           // failed steps and protocol faults of the gateway's frames
    char first_error[200];
};

// KI_SUCCESS or KI_ERROR with a text naming the line.
int tws_script_parse(const char *text, tws_step_struct *steps, int capacity, int *count, char *error, int error_size);
// The demo: sign-on, system information, two orders, a modification and a cancellation of the
// first (the second may trade at once), logoff.
int tws_script_default(tws_step_struct *steps, int capacity);

// Connects as user_id and runs the steps; KI_SUCCESS when every step got its answer and the
// gateway's frames were intact, KI_ERROR otherwise (result says why).
int tws_client_run_script(const tws_client_config_struct *config, int32_t user_id, const tws_step_struct *steps,
                          int count, tws_script_result_struct *result);
