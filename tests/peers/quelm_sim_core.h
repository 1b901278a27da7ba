// The simulated QUELM monitoring server: one single-threaded engine on loopback that accepts the
// agent's connections, answers its logon (accept, server time pending, logged off for today, a
// refusal, a plain text of its own, or silence, chosen per logon) and its market list (or stays
// silent), sends requests and commands on demand, receives uploads and confirms each with 3055
// (unless told not to), and records every frame it receives, checking its length, sequence number,
// checksum and header. Commands and inspection are safe from any thread while
// the engine runs on its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quelm_protocol.h"

enum quelm_logon_answer_kind : int {
    QUELM_LOGON_ACCEPT = 0,
    QUELM_LOGON_TIME_PENDING = 1,  // error 10006 with a server time
    QUELM_LOGON_LOGGED_OFF = 2,    // error 10002
    QUELM_LOGON_REFUSE = 3,        // another error code
    QUELM_LOGON_GARBLED = 4,       // error 0 with a body that is no session id
    QUELM_LOGON_TEXT = 5,          // error 0 with the given plain text as body
    QUELM_LOGON_SILENT = 6,        // no answer at all
};

constexpr int QUELM_LOGON_TEXT_SIZE = 64;

struct quelm_logon_answer_struct {
    int kind;
    int32_t value;                     // the server time of TIME_PENDING, the error code of REFUSE
    char text[QUELM_LOGON_TEXT_SIZE];  // the plain body of TEXT
};

constexpr int QUELM_MAX_LOGON_ANSWERS = 8;
constexpr int QUELM_KEY_SIZE = 257;

struct quelm_sim_config_struct {
    char bind_address[16];
    uint16_t port;                     // 0: any free port
    char send_key[QUELM_KEY_SIZE];     // the agent's send key: opens the logon and the market list
    char receive_key[QUELM_KEY_SIZE];  // the agent's receive key: closes the logon answer
    int32_t session_id;                // handed out at every accepted logon
    // Answer of the n-th logon (from 0); logons beyond the list are accepted.
    quelm_logon_answer_struct logon_answers[QUELM_MAX_LOGON_ANSWERS];
    int logon_answer_count;
    int16_t market_details_error;  // 0 accepts the market list
    bool answer_market_details;    // false: the market list is never answered
    bool confirm_uploads;          // 3055 after every trailer
    FILE *trace;                   // every frame in readable form, or null
};

// Faulty frames the server can send: each drops the link on the agent's side.
enum quelm_fault_kind : int {
    QUELM_FAULT_SEQUENCE = 0,  // skips one sequence number
    QUELM_FAULT_CHECKSUM = 1,  // checksum of other bytes
    QUELM_FAULT_LENGTH = 2,    // length field 2048
    QUELM_FAULT_SHORT = 3,     // a 5-byte frame
};

// One frame received from the agent.
struct quelm_received_struct {
    int connection;              // 1, 2, 3 ... in order of acceptance
    std::vector<uint8_t> frame;  // as received
    bool header_ok;
    quelm_header_struct header;
    std::vector<uint8_t> body;  // the payload after the header
    std::string plain;          // logon and market list: the deciphered text
};

struct quelm_upload_struct {
    int connection;
    std::string header;         // body of 3050 up to its zero byte
    std::vector<uint8_t> data;  // 3052 bodies and the 3054 body, in order
    int data_packets;
    int16_t trailer_error;
    bool complete;
};

struct quelm_sim_counts_struct {
    int connections;
    int logons;
    uint64_t frames_received;
    uint64_t errors;
    std::string first_error;
};

struct quelm_sim_struct;

quelm_sim_config_struct quelm_sim_default_config();
// Parses "accept", "pending:T", "off", "refuse:CODE", "garbled", "text:TEXT" or "silent".
bool quelm_sim_parse_logon_answer(const char *text, quelm_logon_answer_struct *answer);

// Binds the listening port; null when that fails.
quelm_sim_struct *quelm_sim_create(const quelm_sim_config_struct *config);
void quelm_sim_destroy(quelm_sim_struct *sim);
uint16_t quelm_sim_port(const quelm_sim_struct *sim);
// One pass: waits up to timeout_ms for the sockets, accepts, reads, answers, writes. 0 or -1.
int quelm_sim_do_work(quelm_sim_struct *sim, int timeout_ms);
// Runs passes on a thread of its own until quelm_sim_stop.
int quelm_sim_start(quelm_sim_struct *sim);
void quelm_sim_stop(quelm_sim_struct *sim);

// Commands, taken by the next pass; they act on the latest open connection (none: a recorded
// error). body gets the one zero byte that ends every body the server sends (none for an empty
// body); the header carries the session id handed out last.
void quelm_sim_send(quelm_sim_struct *sim, int16_t transcode, int16_t error_code, const std::string &body,
                    int32_t fe_nw_handle = 0, int32_t fe_thread_id = 0);
void quelm_sim_send_fault(quelm_sim_struct *sim, int kind);
void quelm_sim_close(quelm_sim_struct *sim);

// Copies of what was received so far.
std::vector<quelm_received_struct> quelm_sim_received(quelm_sim_struct *sim);
std::vector<quelm_upload_struct> quelm_sim_uploads(quelm_sim_struct *sim);
quelm_sim_counts_struct quelm_sim_counts(quelm_sim_struct *sim);
// Connections the agent holds open right now.
int quelm_sim_open_connections(quelm_sim_struct *sim);
