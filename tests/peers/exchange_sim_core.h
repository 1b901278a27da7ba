// The simulated exchange: gateway router and trading host on loopback in one single-threaded
// engine. A connection plays the router or the host by the first transcode it receives (2400 or
// 23000); in passthrough form every connection is a trader workstation spoken to directly with the
// client-side protocol (admission, invitations, untrimmed messages), which gives the floor that the
// gateway's benchmark is measured against. Besides the logon it answers single orders, spreads,
// exercise requests and journal downloads, refuses some on request, and sends news, give-ups and
// other unsolicited messages on command. It keeps each order it confirmed by number, and its
// confirmations carry what remains of the order, what was filled, the price and the exchange's
// own times; a modification or cancellation of an order it has cancelled, filled in full or does
// not know is refused. With a journal it keeps the latest SIM_JOURNAL_KEPT answers about each
// user's business (the oldest dropped first) and replays them to a journal download from the time
// it asks. Its answers to a user's requests can be held for a while and spaced out, and reading
// of the host links can be paused and resumed. Every frame goes through the recorder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "peer_recorder.h"

// Logon steps at which the exchange can refuse with an error code.
enum sim_step : int {
    SIM_STEP_ROUTER = 0,              // 2401
    SIM_STEP_BOX_SIGNON = 1,          // 23001
    SIM_STEP_USER_SIGNON = 2,         // 2301
    SIM_STEP_SYSTEM_INFORMATION = 3,  // 1601
    SIM_STEP_LOGOFF = 4,              // 2321
    SIM_STEPS = 5,
};

enum sim_fault_kind : int {
    SIM_FAULT_NONE = 0,
    SIM_FAULT_BAD_LENGTH = 1,      // the frame's length field says 2
    SIM_FAULT_BAD_CHECKSUM = 2,    // one digest byte flipped
    SIM_FAULT_SHORT_FRAME = 3,     // a 10-byte frame instead
    SIM_FAULT_SEQUENCE_GAP = 4,    // the frame skips one sequence number
    SIM_FAULT_SILENCE = 5,         // nothing more is sent on the connection
    SIM_FAULT_CLOSE = 6,           // the connection is closed instead
};

// A fault hits the frame that would carry this sequence number: 0 is the router's answer, 1 and
// up the frames of a host (or passthrough client) connection. Each fault fires once.
struct sim_fault_struct {
    int kind;
    uint32_t sequence;
};

// Error code of the refusal (2042, 2072; spreads 2133, 2127) of a modification or cancellation of
// an order that is not open: cancelled, expired, filled in full, or not known to the exchange.
constexpr int16_t SIM_NO_SUCH_ORDER_ERROR = 16273;

constexpr int SIM_MAX_FAULTS = 4;
constexpr int SIM_MAX_REPLAY_KINDS = 48;
constexpr int SIM_MAX_JOURNAL_RECORDS = 200;
// Answers kept per user for the journal (about 2 MB at most per user, taken as it fills).
constexpr int SIM_JOURNAL_KEPT = 4096;

struct exchange_sim_config_struct {
    char bind_address[16];
    uint16_t port;              // 0: any free port
    bool second_port;           // also listen on a host port, announced by the router
    uint16_t host_port;         // that port (0: any free port)
    char announced_address[16]; // trading-host address in the router's answer
    int market_type;
    int user_id_size;
    bool passthrough;
    int16_t flow_control_count; // passthrough: messages per invitation
    int16_t box_id;             // 0: answer with the box id the gateway sent
    int16_t base_rate;
    int16_t max_users;
    uint8_t signon_key[8];
    int16_t refusal[SIM_STEPS]; // error code per logon step, 0 accepts
    int compress_every;         // compress every Nth user response (0 never, 1 all)
    int trade_every;            // fill every Nth order entry with a trade
    sim_fault_struct faults[SIM_MAX_FAULTS];
    int fault_count;
    int accept_delay_ms;
    bool router_close;          // the router closes its connection after answering
    bool echo_password;         // the sign-on answer (2301) keeps the user's password
    // System information requests (1600) wait unanswered until exchange_sim_release_system_information,
    // one per user for as many users as the exchange keeps; one past those is a protocol error.
    bool hold_system_information;
    // Every order entry's user and order reference is kept for exchange_sim_entry_references
    // (memory grows with the orders: for tests that count them).
    bool record_entry_references;
    int machine_number;         // 0 to 9, carried in every order response
    // Journal download: the stream count the system information answer announces (0 to 255).
    // With journal_records 0 the exchange keeps what it answers about each user's business (orders,
    // spreads, exercise requests, their refusals and fills, and the events sent on command, though
    // not news or burst trades), the latest SIM_JOURNAL_KEPT per user, and a download request of the
    // stream machine_number replays those whose host time (time stamp 2) is at or after the start
    // time it asks, oldest first, between header 7011 and trailer 7031; other streams get none.
    // Otherwise every announced stream gets journal_records made-up records (up to
    // SIM_MAX_JOURNAL_RECORDS): record i wraps a message of kind journal_replay[i % count] (any
    // transcode exchange_sim_send_event takes; none given: 2073) about the user's latest order.
    // The sign-on answer carries the host time of the user's first sign-on of the day in this run,
    // where a journal may start.
    int journal_streams;
    int journal_records;
    uint16_t journal_replay[SIM_MAX_REPLAY_KINDS];
    int journal_replay_count;
    // Refusals with reject_error: a single order, spread or exercise request whose volume (or, for
    // a spread, filled volume) equals reject_volume (0: none), and every reject_every-th of them
    // (0: none). Entry 2231, modification 2042, cancellation 2072; spreads 2154/2155/2156, 2133
    // (modification), 2127 (cancellation); an exercise request comes back as itself (4000, 4005, 4008).
    // A refused entry carries its whole volume as remaining; a refused change of an open order
    // comes back as asked. A change of an order that is not open gets SIM_NO_SUCH_ORDER_ERROR.
    int32_t reject_volume;
    int reject_every;
    int16_t reject_error;
    // Answers to a user's requests on a host link go out this many milliseconds after the request
    // was taken, in the order taken, while the engine goes on with its other work (0: at once).
    // Those still held when the link ends are not sent (a journal still has them).
    int answer_delay_ms;
    // Each answer held on a host link is also due at least this many milliseconds after the one
    // held before it, so that the host trickles its answers out (0: no spacing).
    int answer_spacing_ms;
    // Receive buffer (SO_RCVBUF) of the listening socket the host links come to, so that a paused
    // host soon shuts its window (0: the system's).
    int host_receive_buffer;
    FILE *trace;                // each frame in readable form, or null
};

struct exchange_sim_struct;

exchange_sim_config_struct exchange_sim_default_config();
// Parses "bad-length@3", "silence@0" ... into a fault; false when malformed.
bool exchange_sim_parse_fault(const char *text, sim_fault_struct *fault);
// Parses "router=16001", "user=16042" ... into a refusal of the configuration.
bool exchange_sim_parse_refusal(const char *text, exchange_sim_config_struct *config);
// The same into the step (a sim_step) and its code.
bool exchange_sim_parse_step_refusal(const char *text, int *step, int16_t *code);

// Binds the listening port(s); null when that fails or the market is not served.
exchange_sim_struct *exchange_sim_create(const exchange_sim_config_struct *config);
void exchange_sim_destroy(exchange_sim_struct *sim);
// 0: the main port; 1: the host port (the main port when there is no second one).
uint16_t exchange_sim_port(const exchange_sim_struct *sim, int which);

// One pass: waits up to timeout_ms for sockets, accepts, answers, flushes. KI_SUCCESS or KI_ERROR.
// Not to be called while the engine runs on its own thread.
int exchange_sim_do_work(exchange_sim_struct *sim, int timeout_ms);
// Runs passes on a thread of its own until exchange_sim_stop.
int exchange_sim_start(exchange_sim_struct *sim);
void exchange_sim_stop(exchange_sim_struct *sim);

// Commands, taken by the engine's next pass (safe from any thread). They act on the latest host
// connection; with none they are recorded as protocol errors.
void exchange_sim_send_rate_control(exchange_sim_struct *sim, int16_t percent);
void exchange_sim_send_box_signoff(exchange_sim_struct *sim, int16_t error);
void exchange_sim_close_host(exchange_sim_struct *sim);
// Pausing stops reading every host connection: nothing more is read or answered on them (answers
// held by answer_delay_ms and a journal going out wait too) until reading resumes, and then each is
// read to its end, even when the gateway has closed it meanwhile. Other connections go on.
void exchange_sim_pause_reading(exchange_sim_struct *sim);
void exchange_sim_resume_reading(exchange_sim_struct *sim);
// From now on the logon step (a sim_step) is refused with the error code; 0 accepts it again.
void exchange_sim_refuse(exchange_sim_struct *sim, int step, int16_t error);
// Sends per_user unsolicited trade confirmations to every user signed on when the command is taken:
// on the latest host link in host form (trimmed, compressed as compress_every says), or on each
// signed-on client connection in passthrough form. They go out over the next passes as fast as the
// sockets take them, round by round over the users. Each trade fills one lot of the user's latest
// single order at its price, with a fill number of its own, and carries the order's broker,
// account, side, contract and what remains of it; once that order is filled, or when the user has
// no open one, the exchange books a buy order of the made-up contract (FUTIDX ACMEIDX, account
// CL0001) for the rest of the user's burst, as if the user had entered it earlier, and the trades
// fill that. In place of the order number each carries its number in the burst (1 to per_user),
// and its send time (peer_now_ns, the monotonic clock) in time stamp 2, which the gateway passes
// through unchanged. A burst asked for while one still runs on the connection is a protocol error.
// Acts without a host connection in passthrough form. With user_id, only that user's trades (when
// it is signed on).
void exchange_sim_send_burst(exchange_sim_struct *sim, int per_user, int32_t user_id = 0);

// News to every user signed on when the command is taken: a broadcast (6501, 6511, 6521, 6531,
// 6571) or a control message (5295) with a 3-character label and up to 239 bytes of text.
void exchange_sim_send_news(exchange_sim_struct *sim, uint16_t transcode, const char *label, const char *text);
// A give-up (4506 or 4507) about the user's latest order.
void exchange_sim_send_giveup(exchange_sim_struct *sim, int32_t user_id, uint16_t transcode);
// Answers the system information requests held by hold_system_information on the latest host
// link, one per user, and answers later ones at once.
void exchange_sim_release_system_information(exchange_sim_struct *sim);
// One unsolicited message to the user (0: every user signed on), about the user's latest order,
// spread or exercise request (a made-up one where there is none): order events 2012, 2042, 2072,
// 2073, 2074, 2075, 2170, 2231, 9002; trades 2212, 2222; spread answers 2124 to 2156; exercise
// answers 4000 to 4010; give-ups 4506, 4507; news 6501 to 6571 and 5295 with a text of its own.
// An event carries the order as the exchange keeps it and its own time (host seconds and time
// stamp 1). A trade 2222 takes the next fill number (no two fills share one) and fills what
// remains of the order; a cancellation (2075, 2130 to 2132) or expiry (9002) ends the order.
// Each goes to the latest host link in host form, or to the user's connection in passthrough form.
// A user who is not signed on, or a transcode the exchange does not build, is a protocol error.
void exchange_sim_send_event(exchange_sim_struct *sim, int32_t user_id, uint16_t transcode);
// True for the transcodes exchange_sim_send_event and journal_replay take.
bool exchange_sim_builds(uint16_t transcode);

peer_recorder_struct *exchange_sim_recorder(exchange_sim_struct *sim);
// Users signed on at the trading host right now.
int exchange_sim_users_signed_on(const exchange_sim_struct *sim);
// Host connections whose box sign-on was answered with box parameters.
int exchange_sim_box_logons(const exchange_sim_struct *sim);
// The order references (4 bytes read big-endian) of the order entries the user's requests
// brought, in the order they came; empty unless record_entry_references.
std::vector<uint32_t> exchange_sim_entry_references(exchange_sim_struct *sim, int32_t user_id);
