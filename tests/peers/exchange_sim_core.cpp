// Simulated gateway router and trading host (and the passthrough client side) on one poll loop.
#include "exchange_sim_core.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "ki_status.h"
#include "peer_frame.h"
#include "peer_lzo.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "peer_net.h"
#include "peer_responses.h"

namespace {

constexpr int SIM_MAX_CONNECTIONS = 1024;
constexpr int SIM_RECEIVE_CAPACITY = 64 * 1024;
constexpr int SIM_SEND_CAPACITY = 512 * 1024;
// Free send space kept before the next request is answered: room for a few answers.
constexpr int SIM_ANSWER_ROOM = 4 * (PEER_MAX_FRAME + 128);
constexpr int SIM_USER_SLOTS = 4096;
constexpr int SIM_MAX_COMMANDS = 64;
constexpr double SIM_FIRST_ORDER_NUMBER = 1000000000000001.0;
constexpr int SIM_MESSAGE_CAPACITY = 4096;
// Burst messages framed per connection and pass: a short batch keeps the send stamps close to the
// write and lets the other connections of a pass take their turn.
constexpr int SIM_BURST_BATCH = 16;

// Room kept per journal record frame: header, record header and the longest wrapped message.
constexpr int SIM_RECORD_ROOM = 512;
constexpr int SIM_IMAGE_SIZE = 512;
constexpr int16_t SIM_DEFAULT_REJECT_ERROR = 16004;
constexpr uint16_t SIM_DEFAULT_REPLAY = 2073;
// Orders whose state the exchange keeps, by number: a later order takes the slot of the one this
// many numbers before it.
constexpr int SIM_ORDERS_KEPT = 1 << 16;
// Volume and client account of the order the exchange makes up for a user without one.
constexpr int32_t SIM_MADE_UP_VOLUME = 25;
constexpr char SIM_MADE_UP_ACCOUNT[] = "CL0001    ";
constexpr int SIM_ACCOUNT_SIZE = 10;
static_assert(sizeof SIM_MADE_UP_ACCOUNT == SIM_ACCOUNT_SIZE + 1, "blank-padded account");
// Answers a host connection holds while answer_delay_ms runs; a full list holds back new requests.
constexpr int SIM_DUE_SLOTS = 2048;
// Host days begin at the exchange's midnight, as host time does.
constexpr int64_t HOST_JIFFIES_PER_DAY = int64_t(86400) * 65536;
// Longest held answer: a user message of the host link, journal records included.
constexpr int SIM_DUE_MESSAGE = SIM_RECORD_ROOM;

enum sim_command_kind : int {
    SIM_COMMAND_RATE,
    SIM_COMMAND_SIGNOFF,
    SIM_COMMAND_CLOSE_HOST,
    SIM_COMMAND_BURST,
    SIM_COMMAND_NEWS,
    SIM_COMMAND_EVENT,
    SIM_COMMAND_REFUSE,  // value: the error code, transcode: the logon step
    SIM_COMMAND_RELEASE_SYSTEM_INFORMATION,
    SIM_COMMAND_PAUSE_READING,
    SIM_COMMAND_RESUME_READING,
};

// Users whose system information request waits while hold_system_information is set: one for
// each user the exchange keeps.
constexpr int SIM_HELD_SYSTEM_INFORMATION = SIM_USER_SLOTS;

struct sim_command_struct {
    int kind;
    int32_t value;  // user id of an event
    int32_t user;   // the one user of a burst, 0 for every signed-on user
    uint16_t transcode;
    char label[4];
    char text[NEWS_TEXT_SIZE + 1];
};

// How sim_emit treats a message: user answers are trimmed (untrimmed again for a passthrough
// client, maybe compressed on the host link), box messages go as they are, raw ones too.
enum sim_emit_form : int { SIM_EMIT_USER, SIM_EMIT_BOX, SIM_EMIT_RAW };

// A journal download from the kept answers: the user's answers numbered next to end whose host
// time is at or after start.
struct sim_replay_struct {
    int32_t user;
    int32_t login_count;
    int stream;
    int64_t start;
    uint64_t next;
    uint64_t end;
    int32_t records;  // told in the header and trailer
};

// An answer held until due_ms: a user message in the host link's form, or (length 0) the start of
// a journal download.
struct sim_due_struct {
    int64_t due_ms;
    int length;
    sim_replay_struct replay;
    uint8_t message[SIM_DUE_MESSAGE];
};

struct sim_connection_struct {
    int fd;
    peer_link_kind link;
    uint32_t expected_in;  // next sequence number due from the peer
    uint32_t next_out;     // sequence number of our next numbered frame
    int since_invitation;  // passthrough: frames received since the last invitation
    bool client_signed_on; // passthrough: the connection began with a sign-on
    int32_t client_user;   // passthrough: the user signed on over this connection
    bool silent;
    bool close_now;
    bool close_after_flush;
    bool read_closed;      // the peer's end has been read
    bool write_closed;     // the peer takes nothing more: what would go out is dropped
    bool dead;
    bool deferring;        // answering a request whose answers are held until taken_ms + answer_delay_ms
    int64_t taken_ms;
    int64_t last_due_ms;   // due time of the latest answer held
    sim_due_struct *due;   // SIM_DUE_SLOTS, made at the first answer held
    int due_first;
    int due_count;
    bool replaying;        // a journal download goes out, ahead of everything else answered
    sim_replay_struct replay;
    int64_t burst_left;    // burst messages still to frame on this connection
    int64_t burst_next;    // number of the next one from 0: user and round of the burst
    int32_t burst_per_user;  // burst messages due to each user
    peer_frame_reader_struct in;
    peer_send_buffer_struct out;
};

// What the exchange keeps of a user's business: the latest of each kind, as confirmed, so that
// journals, trades and unsolicited messages speak of it.
struct sim_user_book_struct {
    uint8_t order[SIM_IMAGE_SIZE];
    uint8_t spread[SIM_IMAGE_SIZE];
    uint8_t exercise[SIM_IMAGE_SIZE];
    bool has_order;
    bool has_spread;
    bool has_exercise;
    uint16_t spread_family;  // entry transcode of the latest spread: 2100, 2102 or 2104
    int32_t last_fill;       // number of the user's latest fill, 0: none yet
};

// A confirmed order: its family (entry transcode: 2000 for a single order, 2100, 2102 or 2104)
// and its state, which later answers about it carry.
struct sim_order_struct {
    double number;  // 0: a free slot
    uint16_t family;
    peer_order_state_struct state;
};

// An answer kept for the journal: its host time (time stamp 2) and its untrimmed form.
struct sim_kept_struct {
    int64_t host_time;
    int length;
    uint8_t message[SIM_IMAGE_SIZE];
};

// The user's latest answers: answer n (counted from 0) lies in kept[n % SIM_JOURNAL_KEPT].
struct sim_journal_struct {
    uint64_t total;
    sim_kept_struct kept[SIM_JOURNAL_KEPT];
};

struct sim_user_struct {
    int32_t user_id;
    int32_t login_count;
    bool signed_on;
    int64_t first_signon;         // host jiffies of the first sign-on of the day, 0: none yet
    sim_user_book_struct *book;   // made at the user's first order
    sim_journal_struct *journal;  // made at the user's first answer kept
};

// The families of messages the exchange builds on its own.
enum sim_event_kind : int { SIM_EVENT_NONE, SIM_EVENT_ORDER, SIM_EVENT_TRADE, SIM_EVENT_SPREAD, SIM_EVENT_EXERCISE,
                            SIM_EVENT_GIVEUP, SIM_EVENT_NEWS };

struct sim_event_struct {
    uint16_t transcode;
    sim_event_kind kind;
    bool refusal;       // carries the reject error
    uint16_t family;    // spreads: the entry transcode the message belongs to
    bool closes;        // sent on command, it ends the order (cancelled, expired)
};

constexpr sim_event_struct sim_events[] = {
    {2012, SIM_EVENT_ORDER, false, 0, false},     {2042, SIM_EVENT_ORDER, true, 0, false},
    {2072, SIM_EVENT_ORDER, true, 0, false},      {2073, SIM_EVENT_ORDER, false, 0, false},
    {2074, SIM_EVENT_ORDER, false, 0, false},     {2075, SIM_EVENT_ORDER, false, 0, true},
    {2170, SIM_EVENT_ORDER, false, 0, false},     {2231, SIM_EVENT_ORDER, true, 0, false},
    {9002, SIM_EVENT_ORDER, false, 0, true},      {2212, SIM_EVENT_TRADE, false, 0, false},
    {2222, SIM_EVENT_TRADE, false, 0, false},     {2124, SIM_EVENT_SPREAD, false, 2100, false},
    {2130, SIM_EVENT_SPREAD, false, 2100, true},  {2136, SIM_EVENT_SPREAD, false, 2100, false},
    {2154, SIM_EVENT_SPREAD, true, 2100, false},  {2127, SIM_EVENT_SPREAD, true, 2100, false},
    {2133, SIM_EVENT_SPREAD, true, 2100, false},  {2125, SIM_EVENT_SPREAD, false, 2102, false},
    {2131, SIM_EVENT_SPREAD, false, 2102, true},  {2155, SIM_EVENT_SPREAD, true, 2102, false},
    {2126, SIM_EVENT_SPREAD, false, 2104, false}, {2132, SIM_EVENT_SPREAD, false, 2104, true},
    {2156, SIM_EVENT_SPREAD, true, 2104, false},  {4000, SIM_EVENT_EXERCISE, true, 0, false},
    {4005, SIM_EVENT_EXERCISE, true, 0, false},   {4008, SIM_EVENT_EXERCISE, true, 0, false},
    {4002, SIM_EVENT_EXERCISE, false, 0, false},  {4007, SIM_EVENT_EXERCISE, false, 0, false},
    {4010, SIM_EVENT_EXERCISE, false, 0, false},  {4506, SIM_EVENT_GIVEUP, false, 0, false},
    {4507, SIM_EVENT_GIVEUP, false, 0, false},    {6501, SIM_EVENT_NEWS, false, 0, false},
    {6511, SIM_EVENT_NEWS, false, 0, false},      {6521, SIM_EVENT_NEWS, false, 0, false},
    {6531, SIM_EVENT_NEWS, false, 0, false},      {6571, SIM_EVENT_NEWS, false, 0, false},
    {5295, SIM_EVENT_NEWS, false, 0, false},
};

const sim_event_struct *find_event(uint16_t transcode) {
    for (const auto &e : sim_events) {
        if (e.transcode == transcode) return &e;
    }
    return nullptr;
}

// The exchange's answers to the requests of the header form: to the spread, two-leg and
// three-leg orders (by family where a cancellation depends on it) and to exercise requests.
struct sim_answer_struct {
    uint16_t request;
    uint16_t family;    // 0: any
    uint16_t accepted;
    uint16_t refused;
};

constexpr sim_answer_struct sim_answers[] = {
    {2100, 0, 2124, 2154},    {2102, 0, 2125, 2155},    {2104, 0, 2126, 2156},
    {2106, 2102, 2131, 2127}, {2106, 2104, 2132, 2127}, {2106, 0, 2130, 2127}, {2118, 0, 2136, 2133},
    {4000, 0, 4002, 4000},    {4005, 0, 4007, 4005},    {4008, 0, 4010, 4008},
};

const sim_answer_struct *find_answer(uint16_t request, uint16_t family) {
    for (const auto &a : sim_answers) {
        if (a.request == request && (a.family == 0 || a.family == family)) return &a;
    }
    return nullptr;
}

}  // namespace

struct exchange_sim_struct {
    exchange_sim_config_struct config;
    const peer_market_struct *market;
    peer_recorder_struct *recorder;
    peer_lzo_struct *lzo;
    int listen_fd[2];
    uint16_t ports[2];
    int listener_count;
    int64_t accept_at_ms[2];  // delayed accept: when the waiting connections are taken
    int wake_read;
    int wake_write;
    sim_connection_struct *connections[SIM_MAX_CONNECTIONS];
    int connection_count;
    sim_connection_struct *host;  // latest host connection, target of the commands
    sim_user_struct users[SIM_USER_SLOTS];
    int32_t burst_users[SIM_USER_SLOTS];  // host form: users signed on when the burst began
    int burst_user_count;
    std::atomic<int> users_signed_on;
    std::atomic<int> box_logons;
    double next_order_number;
    sim_order_struct *orders;  // SIM_ORDERS_KEPT slots
    int32_t fills;             // fill numbers given so far, across all users
    uint64_t user_responses;
    uint64_t entries;
    uint64_t refusable;      // requests counted for reject_every
    int answer_room;         // free send space kept before the next request is answered
    int due_room;            // free held-answer slots kept before the next request is taken
    bool keeps_answers;      // the journal replays the kept answers
    bool reading_paused;     // host connections are not read
    bool fault_fired[SIM_MAX_FAULTS];
    int16_t gateway_box_id;
    uint8_t broker_id[BROKER_ID_SIZE];
    int32_t held_system_information[SIM_HELD_SYSTEM_INFORMATION];
    int held_system_information_count;
    std::mutex entries_mutex;
    std::vector<std::pair<int32_t, uint32_t>> entries_seen;  // user, order reference
    std::mutex command_mutex;
    sim_command_struct commands[SIM_MAX_COMMANDS];
    int command_count;
    std::thread thread;
    std::atomic<bool> stop;
    bool running;
    uint8_t request[SIM_MESSAGE_CAPACITY];
    uint8_t image[SIM_MESSAGE_CAPACITY];
    uint8_t answer[SIM_MESSAGE_CAPACITY];
    uint8_t wire[SIM_MESSAGE_CAPACITY];
    uint8_t event[SIM_MESSAGE_CAPACITY];
    uint8_t record[SIM_MESSAGE_CAPACITY];
    uint8_t base[SIM_MESSAGE_CAPACITY];
};

namespace {

int16_t box_id_to_send(const exchange_sim_struct *sim) {
    return sim->config.box_id != 0 ? sim->config.box_id : sim->gateway_box_id;
}

sim_user_struct *find_user(exchange_sim_struct *sim, int32_t user_id, bool add) {
    if (user_id == 0) return nullptr;
    uint32_t slot = (static_cast<uint32_t>(user_id) * 2654435761u) % SIM_USER_SLOTS;
    for (int probe = 0; probe < SIM_USER_SLOTS; ++probe, slot = (slot + 1) % SIM_USER_SLOTS) {
        sim_user_struct &u = sim->users[slot];
        if (u.user_id == user_id) return &u;
        if (u.user_id == 0) {
            if (!add) return nullptr;
            u.user_id = user_id;
            u.login_count = 0;
            u.signed_on = false;
            u.first_signon = 0;
            u.book = nullptr;
            u.journal = nullptr;
            return &u;
        }
    }
    return nullptr;
}

void set_signed_on(exchange_sim_struct *sim, sim_user_struct *user, bool on) {
    if (!user || user->signed_on == on) return;
    user->signed_on = on;
    sim->users_signed_on.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
}

const char *link_name(peer_link_kind link) {
    switch (link) {
        case PEER_LINK_ROUTER: return "router";
        case PEER_LINK_HOST: return "host";
        case PEER_LINK_CLIENT: return "client";
        default: return "new";
    }
}

void trace_frame(exchange_sim_struct *sim, const sim_connection_struct *c, const char *direction,
                 const uint8_t *frame, int length) {
    if (!sim->config.trace || length < PEER_HEADER_SIZE + 2) return;
    const uint8_t *body = frame + PEER_HEADER_SIZE;
    const int body_length = length - PEER_HEADER_SIZE;
    char text[256];
    if (c->link == PEER_LINK_CLIENT) {
        peer_describe(sim->market, body, body_length, text, sizeof text);
    } else {
        const uint16_t transcode = get_be16(body);
        std::snprintf(text, sizeof text, "%u %s len %d", transcode,
                      int16_t(transcode) < 0 ? "COMPRESSED" : peer_transcode_name(transcode), body_length);
    }
    std::fprintf(sim->config.trace, "sim %s %s seq %u %s\n", link_name(c->link), direction,
                 get_be32(frame + PEER_SEQUENCE_OFFSET), text);
    std::fflush(sim->config.trace);
}

int due_fault(exchange_sim_struct *sim, const sim_connection_struct *c, uint32_t sequence) {
    for (int i = 0; i < sim->config.fault_count; ++i) {
        const sim_fault_struct &f = sim->config.faults[i];
        if (sim->fault_fired[i]) continue;
        const bool router_frame = c->link == PEER_LINK_ROUTER;
        if ((f.sequence == 0 && router_frame) || (f.sequence != 0 && !router_frame && f.sequence == sequence)) {
            sim->fault_fired[i] = true;
            return f.kind;
        }
    }
    return SIM_FAULT_NONE;
}

// A free slot at the end of the connection's held answers, due answer_delay_ms after the request
// being answered was taken and answer_spacing_ms after the answer held before it; null (recorded,
// the connection closed) when there is none.
sim_due_struct *hold_slot(exchange_sim_struct *sim, sim_connection_struct *c) {
    if (!c->due) c->due = new (std::nothrow) sim_due_struct[SIM_DUE_SLOTS];
    if (!c->due || c->due_count == SIM_DUE_SLOTS) {
        peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "no room to hold an answer");
        c->close_now = true;
        return nullptr;
    }
    sim_due_struct *slot = &c->due[(c->due_first + c->due_count++) % SIM_DUE_SLOTS];
    slot->due_ms = std::max(c->taken_ms + sim->config.answer_delay_ms,
                            c->last_due_ms + sim->config.answer_spacing_ms);
    c->last_due_ms = slot->due_ms;
    return slot;
}

void hold_answer(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *message, int length) {
    if (length > SIM_DUE_MESSAGE) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot hold an answer of %d bytes", length);
        return;
    }
    sim_due_struct *slot = hold_slot(sim, c);
    if (!slot) return;
    slot->length = length;
    std::memcpy(slot->message, message, length);
}

// Frames one message for the connection and queues it for the next flush; an answer to a request
// being taken under answer_delay_ms is held instead.
void sim_emit(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *message, int length,
              sim_emit_form form) {
    if (c->silent || c->close_now || c->write_closed) return;
    if (c->deferring && form == SIM_EMIT_USER) {
        hold_answer(sim, c, message, length);
        return;
    }
    const uint8_t *body = message;
    int body_length = length;
    bool compressed = false;
    uint16_t transcode = get_be16(message);
    if (c->link == PEER_LINK_CLIENT && form == SIM_EMIT_USER) {
        // The gateway closes a client's connection on the host's logoff answer instead of passing it on.
        if (transcode == TC_LOGOFF_RESPONSE) {
            c->close_after_flush = true;
            return;
        }
        body_length = peer_untrim(sim->market, message, length, sim->wire, sizeof sim->wire);
        body = sim->wire;
        if (body_length > 0) transcode = get_be16(body + sim->market->transcode_offset);
    } else if (c->link == PEER_LINK_CLIENT) {
        transcode = get_be16(message + sim->market->transcode_offset);
    } else if (form == SIM_EMIT_USER && sim->config.compress_every > 0 &&
               ++sim->user_responses % uint64_t(sim->config.compress_every) == 0) {
        body_length = peer_lzo_pack(sim->lzo, message, length, sim->wire, sizeof sim->wire);
        body = sim->wire;
        compressed = true;
    }
    if (body_length <= 0 || body_length > PEER_MAX_BODY) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot send transcode %u of %d bytes", transcode,
                            length);
        return;
    }
    uint32_t sequence = c->link == PEER_LINK_ROUTER ? 0 : c->next_out++;
    const int fault = due_fault(sim, c, sequence);
    if (fault == SIM_FAULT_CLOSE) {
        c->close_now = true;
        return;
    }
    if (fault == SIM_FAULT_SILENCE) {
        c->silent = true;
        return;
    }
    if (fault == SIM_FAULT_SHORT_FRAME) {
        uint8_t *frame = peer_send_buffer_reserve(&c->out, 10);
        if (frame) {
            std::memset(frame, 0, 10);
            put_be16(frame, 10);
            put_be32(frame + PEER_SEQUENCE_OFFSET, sequence);
        }
        return;
    }
    if (fault == SIM_FAULT_SEQUENCE_GAP) sequence = c->next_out++;
    uint8_t *frame = peer_send_buffer_reserve(&c->out, PEER_HEADER_SIZE + body_length);
    if (!frame) {
        peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "send buffer of a %s connection full",
                            link_name(c->link));
        c->close_now = true;
        return;
    }
    std::memcpy(frame + PEER_HEADER_SIZE, body, body_length);
    peer_frame_seal(frame, body_length, sequence);
    if (fault == SIM_FAULT_BAD_LENGTH) put_be16(frame, 2);
    if (fault == SIM_FAULT_BAD_CHECKSUM) frame[PEER_CHECKSUM_OFFSET] ^= 0xFF;
    peer_recorder_count_response(sim->recorder, transcode, compressed);
    trace_frame(sim, c, "->", frame, PEER_HEADER_SIZE + body_length);
}

// Header of a trimmed message in the header form: transcode first, trader id behind the alpha char.
void put_trimmed_header(const peer_market_struct *market, uint8_t *out, int32_t trader, uint16_t transcode,
                        int length) {
    std::memset(out, 0, market->header_size);
    put_be16(out, transcode);
    out[PEER_TRIMMED_ALPHA_OFFSET] = ' ';
    out[PEER_TRIMMED_ALPHA_OFFSET + 1] = ' ';
    if (market->user_id_size == 2) {
        put_be16(out + market->trimmed_trader_offset, static_cast<uint16_t>(trader));
    } else {
        put_be32(out + market->trimmed_trader_offset, static_cast<uint32_t>(trader));
    }
    put_be16(out + market->length_offset, static_cast<uint16_t>(length));
}

int32_t trimmed_trader(const peer_market_struct *market, const uint8_t *trimmed) {
    return market->user_id_size == 2 ? int16_t(get_be16(trimmed + market->trimmed_trader_offset))
                                     : int32_t(get_be32(trimmed + market->trimmed_trader_offset));
}

bool header_form_ok(exchange_sim_struct *sim, const uint8_t *body, int length) {
    if (length >= sim->market->header_size && get_be16(body + sim->market->length_offset) == length) return true;
    peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "message of %d bytes with length field %u", length,
                        length >= sim->market->header_size ? get_be16(body + sim->market->length_offset) : 0);
    return false;
}

void answer_signon(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    if (!header_form_ok(sim, body, length) || length < m->signon_new_password_offset + 8) return;
    const int32_t user_id = m->user_id_size == 2 ? int16_t(get_be16(body + m->signon_user_offset))
                                                 : int32_t(get_be32(body + m->signon_user_offset));
    const int16_t error = sim->config.refusal[SIM_STEP_USER_SIGNON];
    std::memcpy(sim->answer, body, length);
    put_be16(sim->answer, TC_USER_SIGNON_RESPONSE);
    put_be16(sim->answer + m->error_offset, static_cast<uint16_t>(error));
    put_be32(sim->answer + PEER_TRIMMED_LOG_TIME_OFFSET, static_cast<uint32_t>(peer_host_seconds()));
    if (!sim->config.echo_password) std::memset(sim->answer + m->signon_password_offset, ' ', 8);
    std::memset(sim->answer + m->signon_new_password_offset, ' ', 8);
    // The sign-on's host time, where journal downloads of the user start at the earliest: that of
    // the user's first sign-on of the day, so that a client signing on again can recover the day.
    const int64_t now = peer_host_jiffies();
    sim_user_struct *user = error == 0 ? find_user(sim, user_id, true) : nullptr;
    if (user && (user->first_signon == 0 || user->first_signon / HOST_JIFFIES_PER_DAY != now / HOST_JIFFIES_PER_DAY))
        user->first_signon = now;
    put_be64(sim->answer + m->signon_password_offset + 124, static_cast<uint64_t>(user ? user->first_signon : now));
    if (error == 0) {
        set_signed_on(sim, user, true);
        if (c->link == PEER_LINK_CLIENT) c->client_user = user_id;
    }
    sim_emit(sim, c, sim->answer, length, SIM_EMIT_USER);
    if (error != 0 && c->link == PEER_LINK_CLIENT) c->close_after_flush = true;
}

void serve(exchange_sim_struct *sim, sim_connection_struct *c);
void emit_system_information(exchange_sim_struct *sim, sim_connection_struct *c, int32_t trader);

void answer_system_information(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body,
                               int length) {
    if (!header_form_ok(sim, body, length)) return;
    const int32_t trader = trimmed_trader(sim->market, body);
    if (sim->config.hold_system_information) {
        for (int i = 0; i < sim->held_system_information_count; ++i)
            if (sim->held_system_information[i] == trader)
                return;
        if (sim->held_system_information_count < SIM_HELD_SYSTEM_INFORMATION)
            sim->held_system_information[sim->held_system_information_count++] = trader;
        else
            peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL,
                                "more than %d system information requests held: user %d's goes unanswered",
                                SIM_HELD_SYSTEM_INFORMATION, trader);
        return;
    }
    emit_system_information(sim, c, trader);
}

void release_system_information(exchange_sim_struct *sim) {
    sim->config.hold_system_information = false;
    sim_connection_struct *host = sim->host;
    for (int i = 0; i < sim->held_system_information_count && host && !host->dead; ++i)
        emit_system_information(sim, host, sim->held_system_information[i]);
    sim->held_system_information_count = 0;
    if (host && !host->dead)
        serve(sim, host);
}

void emit_system_information(exchange_sim_struct *sim, sim_connection_struct *c, int32_t trader) {
    const peer_market_struct *m = sim->market;
    const int16_t error = sim->config.refusal[SIM_STEP_SYSTEM_INFORMATION];
    sim_user_struct *user = find_user(sim, trader, true);
    if (error == 0 && user) ++user->login_count;
    const int answer_length = m->header_size + 8;
    put_trimmed_header(m, sim->answer, trader, TC_SYSTEM_INFORMATION_OUT, answer_length);
    // The alpha char carries the number of journal streams.
    sim->answer[PEER_TRIMMED_ALPHA_OFFSET] = static_cast<uint8_t>(sim->config.journal_streams);
    sim->answer[PEER_TRIMMED_ALPHA_OFFSET + 1] = 0;
    put_be16(sim->answer + m->error_offset, static_cast<uint16_t>(error));
    put_be32(sim->answer + PEER_TRIMMED_LOG_TIME_OFFSET, static_cast<uint32_t>(peer_host_seconds()));
    put_be64(sim->answer + m->login_count_offset - 4, static_cast<uint64_t>(user ? user->login_count : 0));
    std::memset(sim->answer + m->header_size, 0, 8);
    put_be16(sim->answer + m->header_size, 1);  // market status: open
    sim_emit(sim, c, sim->answer, answer_length, SIM_EMIT_USER);
    if (error != 0 && c->link == PEER_LINK_CLIENT) c->close_after_flush = true;
}

void answer_logoff(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    if (!header_form_ok(sim, body, length)) return;
    const int32_t trader = trimmed_trader(m, body);
    const int16_t error = sim->config.refusal[SIM_STEP_LOGOFF];
    if (error == 0) set_signed_on(sim, find_user(sim, trader, false), false);
    put_trimmed_header(m, sim->answer, trader, TC_LOGOFF_RESPONSE, m->header_size);
    put_be16(sim->answer + m->error_offset, static_cast<uint16_t>(error));
    sim_emit(sim, c, sim->answer, m->header_size, SIM_EMIT_USER);
}

void answer_user_query(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    if (!header_form_ok(sim, body, length)) return;
    const sim_user_struct *user = find_user(sim, trimmed_trader(m, body), false);
    std::memcpy(sim->answer, body, length);
    put_be16(sim->answer, TC_USER_QUERY_RESPONSE);
    // State byte where the query carries its 'A': I = logged off at the host.
    sim->answer[m->time_stamp1_offset] = user && user->signed_on ? 'L' : 'I';
    sim_emit(sim, c, sim->answer, length, SIM_EMIT_USER);
}

// An untrimmed message to the user behind the connection, in the host link's form.
void deliver(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *untrimmed, int length) {
    const int n = peer_trim(sim->market, untrimmed, length, sim->answer, sizeof sim->answer);
    if (n < 0) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot trim transcode %u of %d bytes",
                            get_be16(untrimmed + sim->market->transcode_offset), length);
        return;
    }
    sim_emit(sim, c, sim->answer, n, SIM_EMIT_USER);
}

// An answer about the user's business (untrimmed) into the user's journal, when the journal
// replays kept answers; the oldest goes when SIM_JOURNAL_KEPT are kept.
void keep_answer(exchange_sim_struct *sim, const uint8_t *untrimmed, int length) {
    if (!sim->keeps_answers || length <= 0) return;
    const peer_market_struct *m = sim->market;
    sim_user_struct *user = find_user(sim, peer_get_trader(m, untrimmed), true);
    if (!user) return;
    if (length > SIM_IMAGE_SIZE) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot keep transcode %u of %d bytes",
                            get_be16(untrimmed + m->transcode_offset), length);
        return;
    }
    if (!user->journal) {
        // Left uninitialised: its pages are taken as answers come.
        user->journal = new (std::nothrow) sim_journal_struct;
        if (!user->journal) return;
        user->journal->total = 0;
    }
    sim_journal_struct *journal = user->journal;
    sim_kept_struct &kept = journal->kept[journal->total++ % SIM_JOURNAL_KEPT];
    kept.host_time = int64_t(get_be64(untrimmed + m->time_stamp2_offset));
    kept.length = length;
    std::memcpy(kept.message, untrimmed, length);
}

// An answer kept for the journal and delivered to the user behind the connection.
void deliver_kept(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *untrimmed, int length) {
    keep_answer(sim, untrimmed, length);
    deliver(sim, c, untrimmed, length);
}

sim_user_book_struct *book_of(exchange_sim_struct *sim, int32_t user_id) {
    sim_user_struct *user = find_user(sim, user_id, true);
    if (!user) return nullptr;
    if (!user->book) user->book = new (std::nothrow) sim_user_book_struct{};
    return user->book;
}

// The slot of an order number the exchange gives, or null for any other number.
sim_order_struct *order_slot(exchange_sim_struct *sim, double number) {
    const double index = number - SIM_FIRST_ORDER_NUMBER;
    if (!(index >= 0.0 && index < 1e15) || index != double(int64_t(index))) return nullptr;
    return &sim->orders[int64_t(index) % SIM_ORDERS_KEPT];
}

// The kept order of that number, or null.
sim_order_struct *find_order(exchange_sim_struct *sim, double number) {
    sim_order_struct *order = order_slot(sim, number);
    return order && order->number == number ? order : nullptr;
}

enum sim_change : int { SIM_CHANGE_ENTRY, SIM_CHANGE_MODIFICATION, SIM_CHANGE_CANCELLATION };

// The kept order of that number and family, or null.
sim_order_struct *known_order(exchange_sim_struct *sim, double number, uint16_t family) {
    sim_order_struct *order = find_order(sim, number);
    return order && order->family == family ? order : nullptr;
}

// The exchange's side of a confirmed change of an order of the family, into its stamped untrimmed
// answer: an entry is kept under the number it was given, a modification or cancellation changes
// the kept order (open: the caller made sure), and the answer carries the order's state. The kept
// order.
sim_order_struct *confirm_change(exchange_sim_struct *sim, uint8_t *answer, sim_change change, uint16_t family,
                                 double number, sim_order_struct *order) {
    const peer_market_struct *m = sim->market;
    const int64_t now = peer_host_jiffies();
    peer_order_state_struct asked;
    peer_order_read(m, answer, family != TC_ORDER_ENTRY_IN, now, &asked);
    if (change == SIM_CHANGE_ENTRY) {
        order = order_slot(sim, number);
        order->number = number;
        order->family = family;
        order->state = asked;
    } else if (change == SIM_CHANGE_MODIFICATION) {
        peer_order_modify(&order->state, &asked);
    }
    peer_put_order_state(m, answer, &order->state, now);
    // The cancellation tells what was left; after it nothing is.
    if (change == SIM_CHANGE_CANCELLATION) peer_order_close(&order->state);
    return order;
}

// What a refusal tells of the order, into its stamped untrimmed answer, the times left as asked:
// a refused entry its whole volume remaining; a change of an order that is not open what the
// exchange kept of it (the request's quantities for an order it does not know) with nothing
// remaining. A refused change of an open order comes back as asked.
void put_refusal(const peer_market_struct *m, uint8_t *answer, sim_change change, bool multileg, bool open,
                 const sim_order_struct *order) {
    if (change != SIM_CHANGE_ENTRY && open) return;
    peer_order_state_struct state;
    peer_order_read(m, answer, multileg, 0, &state);
    if (change != SIM_CHANGE_ENTRY) {
        if (order) state = order->state;
        peer_order_close(&state);
    }
    peer_put_order_quantities(m, answer, &state);
}

// Whether a request is refused: its volume is the magic one, or it is the reject_every-th.
bool refused(exchange_sim_struct *sim, const int32_t *volumes, int count) {
    const exchange_sim_config_struct &k = sim->config;
    const bool every = k.reject_every > 0 && ++sim->refusable % uint64_t(k.reject_every) == 0;
    if (every) return true;
    for (int i = 0; k.reject_volume != 0 && i < count; ++i) {
        if (volumes[i] == k.reject_volume) return true;
    }
    return false;
}

// A made-up order as the exchange would have confirmed its entry just now.
void put_entered_state(const peer_market_struct *m, uint8_t *order, bool multileg) {
    const int64_t now = peer_host_jiffies();
    peer_order_state_struct state;
    peer_order_read(m, order, multileg, now, &state);
    peer_put_order_state(m, order, &state, now);
}

// The contract the exchange makes up for a user without business of that kind: a client's buy
// order under the next order number.
void made_up_order(exchange_sim_struct *sim, int32_t user_id, uint8_t *out,
                   int32_t volume = SIM_MADE_UP_VOLUME) {
    peer_order_struct o{};
    o.transcode = TC_ORDER_ENTRY_IN;
    o.user_id = user_id;
    o.order_number = sim->next_order_number;
    o.buy_sell = 1;
    o.volume = volume;
    o.price = 10050;
    o.security_id = 35001;
    o.symbol = "ACMEIDX";
    o.broker_id = reinterpret_cast<const char *>(sim->broker_id);
    o.branch_id = 1;
    peer_build_order(sim->market, out, &o);
    // The account lies in front of the book type.
    uint8_t *account = out + sim->market->book_type_offset - SIM_ACCOUNT_SIZE;
    std::memcpy(account, SIM_MADE_UP_ACCOUNT, SIM_ACCOUNT_SIZE);
    peer_put_contract(sim->market, out, "FUTIDX", peer_host_seconds(), -1, "XX");
    // An order the exchange knows has its number, not the entry's zero, and its state.
    peer_put_double(out + sim->market->order_number_offset, o.order_number);
    put_entered_state(sim->market, out, false);
}

void made_up_spread(exchange_sim_struct *sim, int32_t user_id, uint16_t family, uint8_t *out) {
    peer_spread_struct s{};
    s.transcode = family;
    s.user_id = user_id;
    s.order_number = sim->next_order_number;
    s.price_difference = family == TC_SPREAD_ORDER_ENTRY_IN ? 250 : 0;
    s.broker_id = reinterpret_cast<const char *>(sim->broker_id);
    s.branch_id = 1;
    s.legs = family == TC_THREE_LEG_ORDER_ENTRY_IN ? 3 : 2;
    for (int i = 0; i < s.legs; ++i) s.leg[i] = {35001 + i, "FUTIDX", "ACMEIDX", int16_t(1 + i % 2), 25, 0, 10050};
    peer_build_spread(sim->market, out, &s);
    put_entered_state(sim->market, out, true);
}

void made_up_exercise(exchange_sim_struct *sim, int32_t user_id, uint8_t *out) {
    peer_exercise_struct e{};
    e.transcode = TC_EXERCISE_ENTRY_IN;
    e.user_id = user_id;
    e.security_id = 35001;
    e.instrument = "OPTIDX";
    e.symbol = "ACMEIDX";
    e.volume = 75;
    e.report_number = sim->next_order_number;
    e.request_id = "1";
    e.transaction = 1;
    e.broker_id = reinterpret_cast<const char *>(sim->broker_id);
    e.branch_id = 1;
    peer_build_exercise(sim->market, out, &e);
}

// The next fill number: no two fills of the exchange share one.
int32_t next_fill(exchange_sim_struct *sim, sim_user_book_struct *book) {
    ++sim->fills;
    if (book) book->last_fill = sim->fills;
    return sim->fills;
}

// The open single order of the user that a burst trade fills: the user's latest one while it is
// open, else one the exchange books now as if the user had entered it earlier, made up with lots
// for the rest of the user's burst.
sim_order_struct *burst_order(exchange_sim_struct *sim, sim_user_book_struct *book, int32_t user_id,
                              int32_t lots) {
    const peer_market_struct *m = sim->market;
    if (book->has_order) {
        sim_order_struct *order = known_order(sim, peer_order_number(m, book->order), TC_ORDER_ENTRY_IN);
        if (order && peer_order_open(&order->state)) return order;
    }
    made_up_order(sim, user_id, book->order, lots);
    const double number = sim->next_order_number;
    sim->next_order_number += 1.0;
    book->has_order = true;
    return confirm_change(sim, book->order, SIM_CHANGE_ENTRY, TC_ORDER_ENTRY_IN, number, nullptr);
}

// A burst trade: one lot of the user's open order at its price, with the next fill number, the
// order's side, account and contract. Its number in the burst stands in the order number and its
// send time (peer_now_ns) in time stamp 2, for the burst listener. lots: the user's burst trades
// left, this one included.
void emit_trade(exchange_sim_struct *sim, sim_connection_struct *c, int32_t trader, int64_t number,
                int32_t lots) {
    const peer_market_struct *m = sim->market;
    uint8_t *trade = sim->image + SIM_MESSAGE_CAPACITY / 2;
    sim_user_book_struct *book = book_of(sim, trader);
    sim_order_struct *order = book ? burst_order(sim, book, trader, lots) : nullptr;
    const int64_t now = peer_host_jiffies();
    const uint8_t *image = sim->base;
    if (order) {
        peer_put_order_state(m, book->order, &order->state, now);
        image = book->order;
    } else {
        made_up_order(sim, trader, sim->base, lots);
    }
    const peer_fill_struct fill = {next_fill(sim, book), 1, int32_t(get_be32(image + m->price_offset))};
    peer_build_trade(m, trade, TC_TRADE_CONFIRMATION, image, &fill, sim->config.machine_number);
    if (order) {
        peer_order_fill(&order->state, fill.volume);
        peer_put_order_state(m, book->order, &order->state, now);
    }
    peer_put_double(trade + m->trade_order_number_offset, double(number));
    put_be64(trade + m->time_stamp2_offset, static_cast<uint64_t>(peer_now_ns()));
    peer_layout_trim(m->trade, trade, sim->answer);
    sim_emit(sim, c, sim->answer, m->trade->trimmed_length, SIM_EMIT_USER);
}

// One message the exchange builds on its own for the user, about the user's latest business of
// its kind, into out. Live (sent on command), it is an event of now: it carries the kept order's
// state and the time of now, a trade (2222) takes the next fill number and fills what remains of
// the order, and a cancellation or expiry ends the order. Replayed in a journal, it is the
// message as it was: a trade carries the user's latest fill number. Its length, or -1 for a
// transcode the exchange does not build.
int build_event(exchange_sim_struct *sim, int32_t user_id, uint16_t transcode, bool live, int stream, uint8_t *out) {
    const peer_market_struct *m = sim->market;
    const sim_event_struct *event = find_event(transcode);
    if (!event) return -1;
    sim_user_book_struct *book = book_of(sim, user_id);
    const int16_t error = event->refusal ? sim->config.reject_error : 0;
    const int64_t now = peer_host_jiffies();
    uint8_t *base = sim->base;
    sim_order_struct *order = nullptr;
    int length = 0;
    switch (event->kind) {
        case SIM_EVENT_ORDER:
        case SIM_EVENT_TRADE:
        case SIM_EVENT_GIVEUP:
            if (book && book->has_order) {
                std::memcpy(base, book->order, m->order_length);
                if (live) order = known_order(sim, peer_order_number(m, base), TC_ORDER_ENTRY_IN);
            } else {
                made_up_order(sim, user_id, base);
            }
            if (event->kind == SIM_EVENT_GIVEUP) return peer_build_giveup(m, out, transcode, base, 1, stream);
            if (order) peer_put_order_state(m, base, &order->state, now);
            if (event->kind == SIM_EVENT_TRADE) {
                // What remains of the order is filled; a trigger is no fill and takes no number.
                const bool fill_now = live && transcode == TC_TRADE_CONFIRMATION;
                int32_t number = book ? book->last_fill : 0;
                if (transcode == TC_TRADE_CONFIRMATION && (live || number == 0)) number = next_fill(sim, book);
                const peer_fill_struct fill = {number, int32_t(get_be32(base + m->remaining_offset)),
                                               int32_t(get_be32(base + m->price_offset))};
                const int n = peer_build_trade(m, out, transcode, base, &fill, stream);
                if (order && fill_now) {
                    peer_order_fill(&order->state, fill.volume);
                    peer_put_order_state(m, book->order, &order->state, now);
                }
                return n;
            }
            length = m->order_length;
            break;
        case SIM_EVENT_SPREAD:
            length = peer_body(m, SPREAD_LENGTH);
            if (book && book->has_spread && book->spread_family == event->family) {
                std::memcpy(base, book->spread, length);
                const uint8_t *body = base + m->header_size - PEER_LONG_HEADER;
                if (live) order = known_order(sim, peer_get_double(body + SPREAD_ORDER_NUMBER_OFFSET), event->family);
            } else {
                made_up_spread(sim, user_id, event->family, base);
            }
            if (order) peer_put_order_state(m, base, &order->state, now);
            break;
        case SIM_EVENT_EXERCISE:
            length = peer_body(m, EXERCISE_LENGTH);
            if (book && book->has_exercise) {
                std::memcpy(base, book->exercise, length);
            } else {
                made_up_exercise(sim, user_id, base);
            }
            if (live) {
                uint8_t *body = base + m->header_size - PEER_LONG_HEADER;
                put_be32(body + EXERCISE_TIME_OFFSET, static_cast<uint32_t>(now / 65536));
            }
            break;
        case SIM_EVENT_NEWS:
            return peer_build_news(m, out, transcode, user_id, "SIM", peer_transcode_name(transcode), stream);
        case SIM_EVENT_NONE:
            return -1;
    }
    // The message tells what was left; after a cancellation or expiry nothing is.
    if (order && event->closes) peer_order_close(&order->state);
    std::memcpy(out, base, length);
    peer_stamp_answer(m, out, transcode, error, stream);
    return length;
}

// A user's request in the header form, untrimmed into sim->image; its length or -1 (recorded).
int untrim_request(exchange_sim_struct *sim, const uint8_t *body, int length, int due) {
    if (!header_form_ok(sim, body, length)) return -1;
    const int n = peer_untrim(sim->market, body, length, sim->image, sizeof sim->image / 2);
    if (n != due) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "transcode %u of %d bytes, %d due", get_be16(body),
                            n, due);
        return -1;
    }
    return n;
}

// Spread, two-leg and three-leg orders: confirmation, cancellation or modification, the order
// carried over with the legs' quantities and prices and the times the exchange keeps of it, or
// their refusals; an entry gets the next order number. A change of an order that is not open is
// refused with SIM_NO_SUCH_ORDER_ERROR.
void answer_spread(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    const int n = untrim_request(sim, body, length, peer_body(m, SPREAD_LENGTH));
    if (n < 0) return;
    uint8_t *image = sim->image;
    const uint8_t *b = image + m->header_size - PEER_LONG_HEADER;
    const uint16_t request = get_be16(image + m->transcode_offset);
    const int32_t user_id = peer_get_trader(m, image);
    sim_user_book_struct *book = book_of(sim, user_id);
    const bool entry = request != TC_SPREAD_ORDER_CANCEL_IN && request != TC_SPREAD_ORDER_MOD_IN;
    double number = peer_get_double(b + SPREAD_ORDER_NUMBER_OFFSET);
    // A change of a multi-leg order is answered in the family of its entry; unknown: a spread's.
    sim_order_struct *known = entry ? nullptr : find_order(sim, number);
    const uint16_t family = entry ? request
                            : known && known->family != TC_ORDER_ENTRY_IN ? known->family
                                                                          : uint16_t(TC_SPREAD_ORDER_ENTRY_IN);
    sim_order_struct *order = known && known->family == family ? known : nullptr;
    const sim_change change = entry                                  ? SIM_CHANGE_ENTRY
                              : request == TC_SPREAD_ORDER_CANCEL_IN ? SIM_CHANGE_CANCELLATION
                                                                     : SIM_CHANGE_MODIFICATION;
    const bool open = entry || (order && peer_order_open(&order->state));
    const int32_t volumes[] = {int32_t(get_be32(b + SPREAD_VOLUME_COPY_OFFSET)),
                               int32_t(get_be32(b + SPREAD_FILLED_OFFSET))};
    const bool refuse = refused(sim, volumes, 2);
    const int16_t error = !open ? SIM_NO_SUCH_ORDER_ERROR : refuse ? sim->config.reject_error : 0;
    const sim_answer_struct *answer = find_answer(request, family);
    if (entry && error == 0) {
        number = sim->next_order_number;
        peer_put_double(image + m->header_size - PEER_LONG_HEADER + SPREAD_ORDER_NUMBER_OFFSET, number);
        sim->next_order_number += 1.0;
    }
    peer_stamp_answer(m, image, error != 0 ? answer->refused : answer->accepted, error, sim->config.machine_number);
    if (error != 0) {
        put_refusal(m, image, change, true, open, order);
    } else {
        confirm_change(sim, image, change, family, number, order);
    }
    if (book && error == 0 && request != TC_SPREAD_ORDER_CANCEL_IN) {
        std::memcpy(book->spread, image, n);
        book->has_spread = true;
        book->spread_family = family;
    }
    deliver_kept(sim, c, image, n);
}

// Exercise requests: confirmed as 4002, 4007 or 4010 (an entry numbered by the exchange), or
// returned as they came with the reject error.
void answer_exercise(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    const int n = untrim_request(sim, body, length, peer_body(m, EXERCISE_LENGTH));
    if (n < 0) return;
    uint8_t *image = sim->image;
    uint8_t *b = image + m->header_size - PEER_LONG_HEADER;
    const uint16_t request = get_be16(image + m->transcode_offset);
    const int32_t volume = int32_t(get_be32(b + EXERCISE_VOLUME_OFFSET));
    const bool refuse = refused(sim, &volume, 1);
    const sim_answer_struct *answer = find_answer(request, 0);
    if (request == TC_EXERCISE_ENTRY_IN && !refuse) {
        peer_put_double(b + EXERCISE_REPORT_NUMBER_OFFSET, sim->next_order_number);
        sim->next_order_number += 1.0;
    }
    put_be32(b + EXERCISE_TIME_OFFSET, static_cast<uint32_t>(peer_host_seconds()));
    peer_stamp_answer(m, image, refuse ? answer->refused : answer->accepted, refuse ? sim->config.reject_error : 0,
                      sim->config.machine_number);
    sim_user_book_struct *book = book_of(sim, peer_get_trader(m, image));
    if (book && !refuse) {
        std::memcpy(book->exercise, image, n);
        book->has_exercise = true;
    }
    deliver_kept(sim, c, image, n);
}

// Journal records of the download going out, while the send buffer has room for one; then its
// trailer. True when something went out.
bool continue_replay(exchange_sim_struct *sim, sim_connection_struct *c) {
    const peer_market_struct *m = sim->market;
    sim_replay_struct &r = c->replay;
    const sim_user_struct *user = find_user(sim, r.user, false);
    const sim_journal_struct *journal = user ? user->journal : nullptr;
    bool progress = false;
    while (c->replaying && !c->close_now && !c->write_closed && peer_send_buffer_room(&c->out) >= PEER_MAX_FRAME) {
        if (!journal || r.next == r.end) {
            const int n = peer_build_journal_mark(m, sim->event, TC_JOURNAL_TRAILER, r.user, r.login_count, r.stream,
                                                  r.records);
            deliver(sim, c, sim->event, n);
            c->replaying = false;
            return true;
        }
        const uint64_t number = r.next++;
        const sim_kept_struct &kept = journal->kept[number % SIM_JOURNAL_KEPT];
        // An answer dropped from the store since the download began is passed over.
        if (number + SIM_JOURNAL_KEPT < journal->total || kept.host_time < r.start) continue;
        const int n = peer_build_journal_record(m, sim->event, sizeof sim->event, r.user, r.login_count, r.stream,
                                                kept.message, kept.length);
        if (n < 0) {
            peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot replay an answer of %d bytes", kept.length);
            continue;
        }
        deliver(sim, c, sim->event, n);
        progress = true;
    }
    if (c->write_closed) c->replaying = false;
    return progress;
}

// Begins a download of kept answers on the connection: its header with the count of records, the
// records as the send buffer takes them.
void start_replay(exchange_sim_struct *sim, sim_connection_struct *c, const sim_replay_struct &replay) {
    const sim_user_struct *user = find_user(sim, replay.user, false);
    const sim_journal_struct *journal = user ? user->journal : nullptr;
    sim_replay_struct &r = c->replay;
    r = replay;
    r.records = 0;
    // The oldest answers may have gone since the request was taken.
    const uint64_t oldest = journal && journal->total > SIM_JOURNAL_KEPT ? journal->total - SIM_JOURNAL_KEPT : 0;
    r.next = !journal ? r.end : std::min(std::max(r.next, oldest), r.end);
    for (uint64_t i = r.next; i < r.end; ++i) r.records += journal->kept[i % SIM_JOURNAL_KEPT].host_time >= r.start;
    const int n = peer_build_journal_mark(sim->market, sim->event, TC_JOURNAL_HEADER, r.user, r.login_count, r.stream,
                                          r.records);
    deliver(sim, c, sim->event, n);
    c->replaying = true;
    continue_replay(sim, c);
}

// A journal download request of one stream: header, the records, trailer, each with the user's
// login count. The kept answers of the stream (held under answer_delay_ms like any answer), or
// the configured made-up records; a stream the exchange did not announce gets no records.
void answer_journal(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    const int n = untrim_request(sim, body, length, peer_body(m, JOURNAL_REQUEST_LENGTH));
    if (n < 0) return;
    const int32_t user_id = peer_get_trader(m, sim->image);
    const int stream = peer_journal_stream(m, sim->image);
    const sim_user_struct *user = find_user(sim, user_id, false);
    const int32_t login_count = user ? user->login_count : 0;
    const exchange_sim_config_struct &k = sim->config;
    if (sim->keeps_answers) {
        sim_replay_struct replay{};
        replay.user = user_id;
        replay.login_count = login_count;
        replay.stream = stream;
        replay.start = int64_t(get_be64(sim->image + peer_body(m, JOURNAL_START_TIME_OFFSET)));
        // The download covers what was answered before the request.
        if (stream == k.machine_number && stream >= 1 && stream <= k.journal_streams && user && user->journal)
            replay.end = user->journal->total;
        sim_due_struct *slot = c->deferring ? hold_slot(sim, c) : nullptr;
        if (slot) {
            slot->length = 0;
            slot->replay = replay;
        } else if (!c->deferring) {
            start_replay(sim, c, replay);
        }
        return;
    }
    const int records = stream >= 1 && stream <= k.journal_streams ? k.journal_records : 0;
    int count = peer_build_journal_mark(m, sim->event, TC_JOURNAL_HEADER, user_id, login_count, stream, records);
    deliver(sim, c, sim->event, count);
    for (int i = 0; i < records; ++i) {
        const uint16_t kind = k.journal_replay_count > 0 ? k.journal_replay[i % k.journal_replay_count]
                                                          : SIM_DEFAULT_REPLAY;
        const int inner = build_event(sim, user_id, kind, false, stream, sim->record);
        count = inner < 0 ? -1
                          : peer_build_journal_record(m, sim->event, sizeof sim->event, user_id, login_count, stream,
                                                      sim->record, inner);
        if (count < 0) {
            peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot replay transcode %u", kind);
            continue;
        }
        deliver(sim, c, sim->event, count);
    }
    count = peer_build_journal_mark(m, sim->event, TC_JOURNAL_TRAILER, user_id, login_count, stream, records);
    deliver(sim, c, sim->event, count);
}

// Order entry, modification and cancellation, compact or in the header form: answered with the
// matching confirmation in the same form, the order fields carried over with the quantities, price
// and times the exchange keeps of the order, or refused (2231, 2042, 2072) with the reject error,
// a change of an order that is not open (cancelled, filled in full, not known) with
// SIM_NO_SUCH_ORDER_ERROR; a confirmed entry may be filled at once.
void answer_order(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    const uint16_t transcode = get_be16(body);
    const peer_layout_struct *layout = peer_trimmed_layout(m, transcode);
    if (layout ? length != layout->trimmed_length : !header_form_ok(sim, body, length)) {
        if (layout) {
            peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "transcode %u of %d bytes, %d due", transcode,
                                length, layout->trimmed_length);
        }
        return;
    }
    const int image_length = peer_untrim(m, body, length, sim->image, sizeof sim->image / 2);
    if (image_length < m->order_length) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "order transcode %u of %d bytes is short", transcode,
                            length);
        return;
    }
    uint8_t *image = sim->image;
    sim_change change = SIM_CHANGE_ENTRY;
    uint16_t confirmed = TC_ORDER_CONFIRMATION_OUT;
    uint16_t refusal = TC_ORDER_ERROR_OUT;
    switch (get_be16(image + m->transcode_offset)) {
        case TC_ORDER_ENTRY_IN: break;
        case TC_ORDER_MOD_IN:
            change = SIM_CHANGE_MODIFICATION;
            confirmed = TC_ORDER_MOD_CONFIRMATION_OUT;
            refusal = TC_ORDER_MOD_REJECT_OUT;
            break;
        case TC_ORDER_CANCEL_IN:
            change = SIM_CHANGE_CANCELLATION;
            confirmed = TC_ORDER_CANCEL_CONFIRMATION_OUT;
            refusal = TC_ORDER_CANCEL_REJECT_OUT;
            break;
        default: return;
    }
    if (change == SIM_CHANGE_ENTRY && sim->config.record_entry_references) {
        const std::lock_guard<std::mutex> hold(sim->entries_mutex);
        sim->entries_seen.emplace_back(peer_get_trader(m, image), peer_order_reference(m, image));
    }
    double number = peer_order_number(m, image);
    sim_order_struct *order = change == SIM_CHANGE_ENTRY ? nullptr : known_order(sim, number, TC_ORDER_ENTRY_IN);
    const bool open = change == SIM_CHANGE_ENTRY || (order && peer_order_open(&order->state));
    const int32_t volume = int32_t(get_be32(image + m->volume_offset));
    const bool refuse = refused(sim, &volume, 1);
    const int16_t error = !open ? SIM_NO_SUCH_ORDER_ERROR : refuse ? sim->config.reject_error : 0;
    const uint16_t answer_transcode = error != 0 ? refusal : confirmed;
    peer_stamp_answer(m, image, answer_transcode, error, sim->config.machine_number);
    if (error != 0) {
        put_refusal(m, image, change, false, open, order);
    } else {
        if (change == SIM_CHANGE_ENTRY) {
            number = sim->next_order_number;
            peer_put_double(image + m->order_number_offset, number);
            sim->next_order_number += 1.0;
        }
        order = confirm_change(sim, image, change, TC_ORDER_ENTRY_IN, number, order);
    }
    keep_answer(sim, image, image_length);
    const int answer_length = peer_trim(m, image, image_length, sim->answer, sizeof sim->answer);
    if (answer_length < 0) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot build the answer to transcode %u", transcode);
        return;
    }
    sim_emit(sim, c, sim->answer, answer_length, SIM_EMIT_USER);
    if (error != 0 || answer_transcode == TC_ORDER_CANCEL_CONFIRMATION_OUT) return;
    sim_user_book_struct *book = book_of(sim, peer_get_trader(m, image));
    if (book) {
        std::memcpy(book->order, image, m->order_length);
        book->has_order = true;
    }
    if (answer_transcode == TC_ORDER_CONFIRMATION_OUT && layout && sim->config.trade_every > 0 &&
        ++sim->entries % uint64_t(sim->config.trade_every) == 0) {
        // The whole order trades at its price.
        const peer_fill_struct fill = {next_fill(sim, book), order->state.leg[0].remaining, order->state.leg[0].price};
        const int n = peer_build_trade(m, sim->event, TC_TRADE_CONFIRMATION, image, &fill, sim->config.machine_number);
        peer_order_fill(&order->state, fill.volume);
        if (book) peer_put_order_state(m, book->order, &order->state, peer_host_jiffies());
        deliver_kept(sim, c, sim->event, n);
    }
}

// A user's request in its trimmed form, from the host link or trimmed from a passthrough client.
void answer_user(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    switch (get_be16(body)) {
        case TC_USER_SIGNON_REQUEST: answer_signon(sim, c, body, length); break;
        case TC_SYSTEM_INFORMATION_IN: answer_system_information(sim, c, body, length); break;
        case TC_LOGOFF_REQUEST: answer_logoff(sim, c, body, length); break;
        case TC_USER_QUERY_REQUEST: answer_user_query(sim, c, body, length); break;
        case TC_ORDER_ENTRY_IN:
        case TC_ORDER_MOD_IN:
        case TC_ORDER_CANCEL_IN:
        case TC_ORDER_ENTRY_IN_TR:
        case TC_ORDER_MOD_IN_TR:
        case TC_ORDER_CANCEL_IN_TR:
            answer_order(sim, c, body, length);
            break;
        case TC_SPREAD_ORDER_ENTRY_IN:
        case TC_TWO_LEG_ORDER_ENTRY_IN:
        case TC_THREE_LEG_ORDER_ENTRY_IN:
        case TC_SPREAD_ORDER_CANCEL_IN:
        case TC_SPREAD_ORDER_MOD_IN:
            answer_spread(sim, c, body, length);
            break;
        case TC_EXERCISE_ENTRY_IN:
        case TC_EXERCISE_MOD_IN:
        case TC_EXERCISE_CANCEL_IN:
            answer_exercise(sim, c, body, length);
            break;
        case TC_JOURNAL_DOWNLOAD_REQUEST: answer_journal(sim, c, body, length); break;
        default:
            break;
    }
}

void on_router_frame(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    // A router connection left open long enough carries the gateway's heart beats too.
    if (get_be16(body) == TC_HEART_BEAT && length == 2) return;
    if (get_be16(body) != TC_GR_REQUEST || length != GR_REQUEST_LENGTH) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "router got transcode %u of %d bytes", get_be16(body),
                            length);
        return;
    }
    sim->gateway_box_id = int16_t(get_be16(body + GR_BOX_ID_OFFSET));
    const char *address = sim->config.announced_address[0] ? sim->config.announced_address : sim->config.bind_address;
    const int n = peer_build_gr_response(sim->answer, sim->config.refusal[SIM_STEP_ROUTER], sim->config.signon_key,
                                         box_id_to_send(sim), address, sim->ports[sim->listener_count - 1]);
    sim_emit(sim, c, sim->answer, n, SIM_EMIT_BOX);
    if (sim->config.router_close) c->close_after_flush = true;
}

void on_box_signon(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    if (length != BOX_SIGNON_LENGTH) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "box sign-on of %d bytes", length);
        return;
    }
    if (body[BOX_SIGNON_MARKER_OFFSET] != 'A' ||
        std::memcmp(body + BOX_SIGNON_KEY_OFFSET, sim->config.signon_key, SIGNON_KEY_SIZE) != 0) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "box sign-on without the marker or sign-on value");
    }
    sim->gateway_box_id = int16_t(get_be16(body + BOX_SIGNON_BOX_ID_OFFSET));
    std::memcpy(sim->broker_id, body + BOX_SIGNON_BROKER_OFFSET, BROKER_ID_SIZE);
    const int16_t error = sim->config.refusal[SIM_STEP_BOX_SIGNON];
    int n = peer_build_box_answer(sim->answer, TC_BOX_SIGN_ON_RESPONSE, error, box_id_to_send(sim), sim->broker_id);
    sim_emit(sim, c, sim->answer, n, SIM_EMIT_BOX);
    if (error != 0) return;
    n = peer_build_box_parameters(sim->answer, sim->config.base_rate, sim->config.max_users, box_id_to_send(sim));
    sim_emit(sim, c, sim->answer, n, SIM_EMIT_BOX);
    sim->host = c;
    sim->box_logons.fetch_add(1, std::memory_order_relaxed);
}

void on_host_frame(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const uint16_t transcode = get_be16(body);
    if (int16_t(transcode) < 0) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "compressed packet from the gateway");
        return;
    }
    switch (transcode) {
        case TC_BOX_SIGN_ON_REQUEST: on_box_signon(sim, c, body, length); break;
        case TC_HEART_BEAT:
        case TC_RATE_CONTROL_HEART_BEAT:
            if (length != (transcode == TC_HEART_BEAT ? 2 : 4)) {
                peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "transcode %u of %d bytes", transcode, length);
            }
            break;
        default:
            if (sim->config.answer_delay_ms > 0 || sim->config.answer_spacing_ms > 0) {
                c->deferring = true;
                c->taken_ms = peer_now_ms();
            }
            answer_user(sim, c, body, length);
            c->deferring = false;
            break;
    }
}

void on_client_frame(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *body, int length) {
    const peer_market_struct *m = sim->market;
    if (!header_form_ok(sim, body, length)) return;
    // The invitation goes out at once, ahead of the answer, as the gateway's would on an idle link.
    if (++c->since_invitation == sim->config.flow_control_count) {
        const int n = peer_build_invitation(m, sim->answer, sim->config.flow_control_count);
        sim_emit(sim, c, sim->answer, n, SIM_EMIT_RAW);
        c->since_invitation = 0;
    }
    const uint16_t transcode = get_be16(body + m->transcode_offset);
    if (!c->client_signed_on && transcode != TC_USER_SIGNON_REQUEST) {
        peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "first client message is %u, not a sign-on", transcode);
        c->close_now = true;
        return;
    }
    c->client_signed_on = true;
    const int trimmed = peer_trim(m, body, length, sim->request, sizeof sim->request);
    if (trimmed < 0) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "cannot trim client transcode %u", transcode);
        return;
    }
    answer_user(sim, c, sim->request, trimmed);
}

void on_frame(exchange_sim_struct *sim, sim_connection_struct *c, const uint8_t *frame, int length) {
    if (c->link == PEER_LINK_UNKNOWN) {
        // The first request names the role: the router's 2400 or the host's box sign-on.
        const uint16_t first = length >= PEER_HEADER_SIZE + 2 ? get_be16(frame + PEER_HEADER_SIZE) : 0;
        if (first == TC_GR_REQUEST) {
            c->link = PEER_LINK_ROUTER;
        } else if (first == TC_BOX_SIGN_ON_REQUEST) {
            c->link = PEER_LINK_HOST;
        } else {
            peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "connection opened with transcode %u", first);
            c->close_now = true;
            return;
        }
    }
    trace_frame(sim, c, "<-", frame, length);
    if (!peer_recorder_check_frame(sim->recorder, c->link, &c->expected_in, frame, length)) return;
    const uint8_t *body = frame + PEER_HEADER_SIZE;
    const int body_length = length - PEER_HEADER_SIZE;
    if (body_length < 2) {
        peer_recorder_error(sim->recorder, PEER_ERROR_MESSAGE, "frame without a transcode");
        return;
    }
    const uint16_t transcode =
        c->link == PEER_LINK_CLIENT && body_length >= sim->market->header_size
            ? get_be16(body + sim->market->transcode_offset)
            : get_be16(body);
    peer_recorder_count_request(sim->recorder, transcode);
    switch (c->link) {
        case PEER_LINK_ROUTER: on_router_frame(sim, c, body, body_length); break;
        case PEER_LINK_HOST: on_host_frame(sim, c, body, body_length); break;
        case PEER_LINK_CLIENT: on_client_frame(sim, c, body, body_length); break;
        default: break;
    }
}

void receive(sim_connection_struct *c) {
    for (;;) {
        int room = 0;
        uint8_t *space = peer_frame_reader_space(&c->in, &room);
        if (room == 0) return;
        const ssize_t n = recv(c->fd, space, room, 0);
        if (n > 0) {
            peer_frame_reader_commit(&c->in, static_cast<int>(n));
            if (n < room) return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // What arrived before the peer's end has been read: the connection goes once it is served.
            c->read_closed = true;
            return;
        }
    }
}

// Frames the next batch of the connection's burst once its send buffer has gone out: trade
// confirmations numbered 1, 2 ... per user, each filling a lot of the user's open order.
void fill_burst(exchange_sim_struct *sim, sim_connection_struct *c) {
    if (c->burst_left == 0 || c->close_now || peer_send_buffer_pending(&c->out) > 0) return;
    const bool host = c->link != PEER_LINK_CLIENT;
    // A host burst belongs to the host connection it began on, while it takes what is sent.
    if (c->write_closed || (host && (c != sim->host || sim->burst_user_count == 0))) {
        c->burst_left = 0;
        return;
    }
    for (int i = 0; i < SIM_BURST_BATCH && c->burst_left > 0; ++i, --c->burst_left, ++c->burst_next) {
        const int32_t user = host ? sim->burst_users[c->burst_next % sim->burst_user_count] : c->client_user;
        const int64_t round = host ? c->burst_next / sim->burst_user_count : c->burst_next;
        emit_trade(sim, c, user, round + 1, int32_t(c->burst_per_user - round));
    }
}

bool reading_paused(const exchange_sim_struct *sim, const sim_connection_struct *c) {
    return sim->reading_paused && c->link == PEER_LINK_HOST;
}

// Whether the next request can be taken: reading goes on, no journal is going out, and there is
// room for its answers.
bool can_take(const exchange_sim_struct *sim, const sim_connection_struct *c) {
    return !c->close_now && !c->replaying && !reading_paused(sim, c) &&
           peer_send_buffer_room(&c->out) >= sim->answer_room &&
           (c->link != PEER_LINK_HOST || SIM_DUE_SLOTS - c->due_count >= sim->due_room);
}

// Held answers whose time has come, in the order held, while there is room to send them; a
// journal download among them goes out whole before the next. True when something went out.
bool send_due_answers(exchange_sim_struct *sim, sim_connection_struct *c) {
    if (c->due_count == 0 || reading_paused(sim, c)) return false;
    const int64_t now = peer_now_ms();
    bool progress = false;
    while (c->due_count > 0 && !c->replaying && !c->close_now && peer_send_buffer_room(&c->out) >= PEER_MAX_FRAME) {
        const sim_due_struct &due = c->due[c->due_first];
        if (due.due_ms > now) break;
        c->due_first = (c->due_first + 1) % SIM_DUE_SLOTS;
        --c->due_count;
        if (due.length == 0) {
            start_replay(sim, c, due.replay);
        } else {
            sim_emit(sim, c, due.message, due.length, SIM_EMIT_USER);
        }
        progress = true;
    }
    return progress;
}

// Answers what has arrived while there is room to answer, after the held answers that are due and
// a journal going out; continues a burst, and flushes.
void serve(exchange_sim_struct *sim, sim_connection_struct *c) {
    for (;;) {
        bool progress = false;
        if (!reading_paused(sim, c)) {
            if (c->replaying) progress = continue_replay(sim, c);
            progress = send_due_answers(sim, c) || progress;
        }
        while (can_take(sim, c)) {
            const uint8_t *frame = nullptr;
            int length = 0;
            const peer_next_result r = peer_frame_reader_next(&c->in, &frame, &length);
            if (r == PEER_NEXT_NEED_MORE) break;
            if (r == PEER_NEXT_BAD_LENGTH) {
                peer_recorder_error(sim->recorder, PEER_ERROR_LENGTH, "%s stream lost: length field out of range",
                                    link_name(c->link));
                c->close_now = true;
                break;
            }
            on_frame(sim, c, frame, length);
            progress = true;
        }
        fill_burst(sim, c);
        if (peer_send_buffer_pending(&c->out) > 0 && peer_send_buffer_flush(&c->out, c->fd) == KI_DISCONNECT) {
            // The peer takes nothing more, but what it sent before its end is still read and taken.
            c->write_closed = true;
            c->out.begin = c->out.end = 0;
        }
        const bool more = (peer_frame_reader_has_frame(&c->in) && can_take(sim, c)) ||
                          (c->replaying && !reading_paused(sim, c) && peer_send_buffer_room(&c->out) >= PEER_MAX_FRAME);
        if (!progress || !more) break;
    }
    if (c->close_now || (c->close_after_flush && peer_send_buffer_pending(&c->out) == 0) ||
        (c->read_closed && !peer_frame_reader_has_frame(&c->in))) {
        c->dead = true;
    }
}

void close_connection(exchange_sim_struct *sim, sim_connection_struct *c) {
    if (sim->host == c) {
        sim->host = nullptr;
        // The host forgets the box's users with its connection.
        for (auto &u : sim->users) set_signed_on(sim, &u, false);
    }
    if (c->link == PEER_LINK_CLIENT) set_signed_on(sim, find_user(sim, c->client_user, false), false);
    peer_close(c->fd);
    peer_frame_reader_free(&c->in);
    peer_send_buffer_free(&c->out);
    delete[] c->due;
    delete c;
}

void accept_all(exchange_sim_struct *sim, int listener) {
    for (;;) {
        const int fd = peer_accept(sim->listen_fd[listener]);
        if (fd < 0) return;
        if (sim->connection_count == SIM_MAX_CONNECTIONS) {
            peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "more than %d connections", SIM_MAX_CONNECTIONS);
            peer_close(fd);
            continue;
        }
        auto *c = new (std::nothrow) sim_connection_struct{};
        if (!c || peer_frame_reader_init(&c->in, SIM_RECEIVE_CAPACITY) != KI_SUCCESS ||
            peer_send_buffer_init(&c->out, SIM_SEND_CAPACITY) != KI_SUCCESS) {
            if (c) {
                peer_frame_reader_free(&c->in);
                delete c;
            }
            peer_close(fd);
            continue;
        }
        c->fd = fd;
        c->link = sim->config.passthrough ? PEER_LINK_CLIENT : PEER_LINK_UNKNOWN;
        c->expected_in = 1;
        c->next_out = 1;
        sim->connections[sim->connection_count++] = c;
        if (c->link == PEER_LINK_CLIENT) {
            // Admission: the first invitation.
            const int n = peer_build_invitation(sim->market, sim->answer, sim->config.flow_control_count);
            sim_emit(sim, c, sim->answer, n, SIM_EMIT_RAW);
            serve(sim, c);
        }
    }
}

bool burst_running(exchange_sim_struct *sim, const sim_connection_struct *c) {
    if (c->burst_left == 0) return false;
    peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "burst while the last one still runs");
    return true;
}

// Host form: per_user messages for each user signed on now, taken round by round on the host link.
void start_host_burst(exchange_sim_struct *sim, sim_connection_struct *host, int32_t per_user, int32_t only_user) {
    if (burst_running(sim, host)) return;
    sim->burst_user_count = 0;
    for (const auto &u : sim->users) {
        if (u.user_id != 0 && u.signed_on && (only_user == 0 || u.user_id == only_user))
            sim->burst_users[sim->burst_user_count++] = u.user_id;
    }
    host->burst_left = int64_t(per_user) * sim->burst_user_count;
    host->burst_next = 0;
    host->burst_per_user = per_user;
}

// Passthrough form: per_user messages on each client connection whose user is signed on.
void start_client_bursts(exchange_sim_struct *sim, int32_t per_user, int32_t only_user) {
    for (int i = 0; i < sim->connection_count; ++i) {
        sim_connection_struct *c = sim->connections[i];
        const sim_user_struct *user = find_user(sim, c->client_user, false);
        if (c->dead || c->close_now || !user || !user->signed_on || (only_user != 0 && c->client_user != only_user) ||
            burst_running(sim, c))
            continue;
        c->burst_left = per_user;
        c->burst_next = 0;
        c->burst_per_user = per_user;
    }
}

// The connection that reaches a signed-on user: the latest host link, or the user's own client
// connection in passthrough form; null when there is none.
sim_connection_struct *connection_of(exchange_sim_struct *sim, int32_t user_id) {
    const sim_user_struct *user = find_user(sim, user_id, false);
    if (!user || !user->signed_on) return nullptr;
    if (!sim->config.passthrough) return sim->host && !sim->host->dead ? sim->host : nullptr;
    for (int i = 0; i < sim->connection_count; ++i) {
        sim_connection_struct *c = sim->connections[i];
        if (!c->dead && !c->close_now && c->client_user == user_id) return c;
    }
    return nullptr;
}

// News to every signed-on user, or one built message to one user (or to all).
void run_event_command(exchange_sim_struct *sim, const sim_command_struct &command) {
    int32_t targets[SIM_USER_SLOTS];
    int count = 0;
    if (command.kind == SIM_COMMAND_EVENT && command.value != 0) {
        targets[count++] = command.value;
    } else {
        for (const auto &u : sim->users) {
            if (u.user_id != 0 && u.signed_on) targets[count++] = u.user_id;
        }
    }
    const sim_event_struct *event = find_event(command.transcode);
    if (!event || (command.kind == SIM_COMMAND_NEWS && event->kind != SIM_EVENT_NEWS)) {
        peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "no message of transcode %u to send",
                            command.transcode);
        return;
    }
    if (count == 0) peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "no signed-on user to send to");
    for (int i = 0; i < count; ++i) {
        sim_connection_struct *c = connection_of(sim, targets[i]);
        if (!c) {
            peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "user %d is not signed on", targets[i]);
            continue;
        }
        const int n = command.kind == SIM_COMMAND_NEWS
                          ? peer_build_news(sim->market, sim->record, command.transcode, targets[i], command.label,
                                            command.text, sim->config.machine_number)
                          : build_event(sim, targets[i], command.transcode, true, sim->config.machine_number,
                                        sim->record);
        if (event->kind == SIM_EVENT_NEWS) {
            deliver(sim, c, sim->record, n);
        } else {
            deliver_kept(sim, c, sim->record, n);
        }
        serve(sim, c);
    }
}

void run_commands(exchange_sim_struct *sim) {
    sim_command_struct taken[SIM_MAX_COMMANDS];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(sim->command_mutex);
        count = sim->command_count;
        std::memcpy(taken, sim->commands, sizeof(sim_command_struct) * count);
        sim->command_count = 0;
    }
    for (int i = 0; i < count; ++i) {
        if (taken[i].kind == SIM_COMMAND_NEWS || taken[i].kind == SIM_COMMAND_EVENT) {
            run_event_command(sim, taken[i]);
            continue;
        }
        if (taken[i].kind == SIM_COMMAND_RELEASE_SYSTEM_INFORMATION) {
            release_system_information(sim);
            continue;
        }
        if (taken[i].kind == SIM_COMMAND_PAUSE_READING || taken[i].kind == SIM_COMMAND_RESUME_READING) {
            sim->reading_paused = taken[i].kind == SIM_COMMAND_PAUSE_READING;
            continue;
        }
        if (taken[i].kind == SIM_COMMAND_REFUSE) {
            sim->config.refusal[taken[i].transcode] = static_cast<int16_t>(taken[i].value);
            continue;
        }
        if (taken[i].kind == SIM_COMMAND_BURST && sim->config.passthrough) {
            start_client_bursts(sim, taken[i].value, taken[i].user);
            continue;
        }
        sim_connection_struct *host = sim->host;
        if (!host || host->dead) {
            peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "command without a host connection");
            continue;
        }
        int n = 0;
        switch (taken[i].kind) {
            case SIM_COMMAND_RATE:
                n = peer_build_rate_control_update(sim->answer, taken[i].value);
                sim_emit(sim, host, sim->answer, n, SIM_EMIT_BOX);
                break;
            case SIM_COMMAND_SIGNOFF:
                n = peer_build_box_answer(sim->answer, TC_BOX_SIGN_OFF_RESPONSE, taken[i].value, box_id_to_send(sim),
                                          sim->broker_id);
                sim_emit(sim, host, sim->answer, n, SIM_EMIT_BOX);
                break;
            case SIM_COMMAND_CLOSE_HOST:
                host->close_now = true;
                break;
            case SIM_COMMAND_BURST:
                start_host_burst(sim, host, taken[i].value, taken[i].user);
                break;
        }
        serve(sim, host);
    }
}

void post_command(exchange_sim_struct *sim, int kind, int32_t value, uint16_t transcode = 0,
                  const char *label = nullptr, const char *text = nullptr, int32_t user = 0) {
    {
        std::lock_guard<std::mutex> lock(sim->command_mutex);
        if (sim->command_count == SIM_MAX_COMMANDS) return;
        sim_command_struct &command = sim->commands[sim->command_count++];
        command = {};
        command.kind = kind;
        command.value = value;
        command.user = user;
        command.transcode = transcode;
        if (label) std::strncpy(command.label, label, sizeof command.label - 1);
        if (text) std::strncpy(command.text, text, sizeof command.text - 1);
    }
    const char byte = 'c';
    [[maybe_unused]] ssize_t n = write(sim->wake_write, &byte, 1);
}

bool parse_int(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace

exchange_sim_config_struct exchange_sim_default_config() {
    exchange_sim_config_struct c{};
    std::strcpy(c.bind_address, "127.0.0.1");
    c.market_type = PEER_MARKET_FO;
    c.user_id_size = 4;
    c.flow_control_count = 10;
    c.base_rate = 1000;
    c.max_users = 16;
    std::memcpy(c.signon_key, "SIMKEY01", SIGNON_KEY_SIZE);
    c.machine_number = 1;
    c.reject_error = SIM_DEFAULT_REJECT_ERROR;
    return c;
}

bool exchange_sim_parse_fault(const char *text, sim_fault_struct *fault) {
    static constexpr struct {
        const char *name;
        int kind;
    } kinds[] = {{"bad-length", SIM_FAULT_BAD_LENGTH}, {"bad-md5", SIM_FAULT_BAD_CHECKSUM},
                 {"short-frame", SIM_FAULT_SHORT_FRAME}, {"seq-gap", SIM_FAULT_SEQUENCE_GAP},
                 {"silence", SIM_FAULT_SILENCE},        {"close", SIM_FAULT_CLOSE}};
    const char *at = std::strchr(text, '@');
    long sequence = 0;
    if (!at || !parse_int(at + 1, 0, 0x7FFFFFFF, &sequence)) return false;
    for (const auto &k : kinds) {
        if (std::strlen(k.name) == size_t(at - text) && std::strncmp(k.name, text, at - text) == 0) {
            fault->kind = k.kind;
            fault->sequence = static_cast<uint32_t>(sequence);
            return true;
        }
    }
    return false;
}

bool exchange_sim_parse_step_refusal(const char *text, int *step, int16_t *code) {
    static constexpr const char *steps[SIM_STEPS] = {"router", "box", "user", "sysinfo", "logoff"};
    const char *eq = std::strchr(text, '=');
    long value = 0;
    if (!eq || !parse_int(eq + 1, -32768, 32767, &value)) return false;
    for (int i = 0; i < SIM_STEPS; ++i) {
        if (std::strlen(steps[i]) == size_t(eq - text) && std::strncmp(steps[i], text, eq - text) == 0) {
            *step = i;
            *code = static_cast<int16_t>(value);
            return true;
        }
    }
    return false;
}

bool exchange_sim_parse_refusal(const char *text, exchange_sim_config_struct *config) {
    int step = 0;
    int16_t code = 0;
    if (!exchange_sim_parse_step_refusal(text, &step, &code)) return false;
    config->refusal[step] = code;
    return true;
}

exchange_sim_struct *exchange_sim_create(const exchange_sim_config_struct *config) {
    const peer_market_struct *market = peer_market_get(config->market_type, config->user_id_size);
    if (!market || config->flow_control_count < 1 || config->machine_number < 0 || config->machine_number > 9 ||
        config->journal_streams < 0 || config->journal_streams > 255 || config->journal_records < 0 ||
        config->journal_records > SIM_MAX_JOURNAL_RECORDS || config->journal_replay_count < 0 ||
        config->journal_replay_count > SIM_MAX_REPLAY_KINDS || config->answer_delay_ms < 0 ||
        config->answer_spacing_ms < 0 || config->host_receive_buffer < 0) {
        return nullptr;
    }
    for (int i = 0; i < config->journal_replay_count; ++i) {
        if (!find_event(config->journal_replay[i])) return nullptr;
    }
    auto *sim = new (std::nothrow) exchange_sim_struct();
    if (!sim) return nullptr;
    sim->config = *config;
    sim->market = market;
    sim->listen_fd[0] = sim->listen_fd[1] = -1;
    sim->wake_read = sim->wake_write = -1;
    sim->next_order_number = SIM_FIRST_ORDER_NUMBER;
    sim->orders = new (std::nothrow) sim_order_struct[SIM_ORDERS_KEPT]();
    // A journal answer goes out whole: room for all its records before the request is taken.
    sim->answer_room = SIM_ANSWER_ROOM;
    if ((config->journal_records + 2) * SIM_RECORD_ROOM > sim->answer_room) {
        sim->answer_room = (config->journal_records + 2) * SIM_RECORD_ROOM;
    }
    // Held answers of one request: an order's answer and its fill, or a made-up journal whole.
    sim->due_room = config->journal_records + 2 > 2 ? config->journal_records + 2 : 2;
    sim->keeps_answers = config->journal_streams > 0 && config->journal_records == 0;
    sim->recorder = peer_recorder_create();
    sim->lzo = peer_lzo_create();
    int pipe_fds[2];
    if (!sim->recorder || !sim->lzo || !sim->orders || pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        exchange_sim_destroy(sim);
        return nullptr;
    }
    sim->wake_read = pipe_fds[0];
    sim->wake_write = pipe_fds[1];
    // The host links come to the second port when there is one.
    const int host_buffer = config->host_receive_buffer;
    sim->listen_fd[0] = peer_listen(config->bind_address, config->port, &sim->ports[0],
                                    config->second_port ? 0 : host_buffer);
    sim->listener_count = 1;
    if (config->second_port) {
        sim->listen_fd[1] = peer_listen(config->bind_address, config->host_port, &sim->ports[1], host_buffer);
        sim->listener_count = 2;
    }
    if (sim->listen_fd[0] < 0 || (config->second_port && sim->listen_fd[1] < 0)) {
        exchange_sim_destroy(sim);
        return nullptr;
    }
    return sim;
}

void exchange_sim_destroy(exchange_sim_struct *sim) {
    if (!sim) return;
    exchange_sim_stop(sim);
    for (int i = 0; i < sim->connection_count; ++i) close_connection(sim, sim->connections[i]);
    peer_close(sim->listen_fd[0]);
    peer_close(sim->listen_fd[1]);
    peer_close(sim->wake_read);
    peer_close(sim->wake_write);
    peer_lzo_destroy(sim->lzo);
    peer_recorder_destroy(sim->recorder);
    for (auto &u : sim->users) {
        delete u.book;
        delete u.journal;
    }
    delete[] sim->orders;
    delete sim;
}

uint16_t exchange_sim_port(const exchange_sim_struct *sim, int which) {
    return sim->ports[which == 1 && sim->listener_count == 2 ? 1 : 0];
}

int exchange_sim_do_work(exchange_sim_struct *sim, int timeout_ms) {
    pollfd fds[3 + SIM_MAX_CONNECTIONS];
    int count = 0;
    fds[count++] = {sim->wake_read, POLLIN, 0};
    int64_t now = peer_now_ms();
    int listener_slot[2] = {-1, -1};
    for (int l = 0; l < sim->listener_count; ++l) {
        if (sim->accept_at_ms[l] == 0) {
            listener_slot[l] = count;
            fds[count++] = {sim->listen_fd[l], POLLIN, 0};
        } else {
            const int64_t wait = sim->accept_at_ms[l] - now;
            if (wait < timeout_ms) timeout_ms = wait < 0 ? 0 : static_cast<int>(wait);
        }
    }
    const int first_connection = count;
    const int polled = sim->connection_count;
    for (int i = 0; i < polled; ++i) {
        sim_connection_struct *c = sim->connections[i];
        const bool paused = reading_paused(sim, c);
        short events = 0;
        int room = 0;
        peer_frame_reader_space(&c->in, &room);
        if (room > 0 && !c->read_closed && !paused) events |= POLLIN;
        if (peer_send_buffer_pending(&c->out) > 0) events |= POLLOUT;
        // Frames left over for want of send room wait for POLLOUT; otherwise they are served at once.
        if (peer_frame_reader_has_frame(&c->in) && can_take(sim, c)) timeout_ms = 0;
        // A burst goes on as soon as its last batch has been written, a journal as soon as there is room.
        if (c->burst_left > 0 && peer_send_buffer_pending(&c->out) == 0) timeout_ms = 0;
        if (c->replaying && !paused && peer_send_buffer_room(&c->out) >= PEER_MAX_FRAME) timeout_ms = 0;
        // The pass wakes up when the first held answer is due (for want of room, when it can go).
        if (c->due_count > 0 && !paused && !c->replaying && peer_send_buffer_room(&c->out) >= PEER_MAX_FRAME) {
            const int64_t wait = c->due[c->due_first].due_ms - now;
            if (wait < timeout_ms) timeout_ms = wait < 0 ? 0 : static_cast<int>(wait);
        }
        // A paused or ended connection is left out unless it has something to send: a hang-up,
        // always reported, would wake every pass.
        fds[count++] = {events == 0 && (paused || c->read_closed) ? -1 : c->fd, events, 0};
    }
    if (poll(fds, count, timeout_ms) < 0 && errno != EINTR) return KI_ERROR;
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(sim->wake_read, drain, sizeof drain) > 0) {
        }
    }
    run_commands(sim);
    now = peer_now_ms();
    for (int l = 0; l < sim->listener_count; ++l) {
        if (sim->accept_at_ms[l] != 0) {
            if (now >= sim->accept_at_ms[l]) {
                sim->accept_at_ms[l] = 0;
                accept_all(sim, l);
            }
        } else if (listener_slot[l] >= 0 && (fds[listener_slot[l]].revents & POLLIN)) {
            if (sim->config.accept_delay_ms > 0) {
                sim->accept_at_ms[l] = now + sim->config.accept_delay_ms;
            } else {
                accept_all(sim, l);
            }
        }
    }
    for (int i = 0; i < polled; ++i) {
        sim_connection_struct *c = sim->connections[i];
        if (c->dead) continue;
        if ((fds[first_connection + i].revents & (POLLIN | POLLHUP | POLLERR)) && !reading_paused(sim, c)) receive(c);
        serve(sim, c);
    }
    int kept = 0;
    for (int i = 0; i < sim->connection_count; ++i) {
        sim_connection_struct *c = sim->connections[i];
        if (c->dead) {
            close_connection(sim, c);
        } else {
            sim->connections[kept++] = c;
        }
    }
    sim->connection_count = kept;
    return KI_SUCCESS;
}

int exchange_sim_start(exchange_sim_struct *sim) {
    if (sim->running) return KI_ERROR;
    sim->stop.store(false);
    try {
        sim->thread = std::thread([sim] {
            while (!sim->stop.load(std::memory_order_relaxed)) {
                if (exchange_sim_do_work(sim, 100) != KI_SUCCESS) break;
            }
        });
    } catch (...) {
        return KI_ERROR;
    }
    sim->running = true;
    return KI_SUCCESS;
}

void exchange_sim_stop(exchange_sim_struct *sim) {
    if (!sim->running) return;
    sim->stop.store(true);
    const char byte = 's';
    [[maybe_unused]] ssize_t n = write(sim->wake_write, &byte, 1);
    sim->thread.join();
    sim->running = false;
}

void exchange_sim_send_rate_control(exchange_sim_struct *sim, int16_t percent) {
    post_command(sim, SIM_COMMAND_RATE, percent);
}

void exchange_sim_send_box_signoff(exchange_sim_struct *sim, int16_t error) {
    post_command(sim, SIM_COMMAND_SIGNOFF, error);
}

void exchange_sim_close_host(exchange_sim_struct *sim) { post_command(sim, SIM_COMMAND_CLOSE_HOST, 0); }

void exchange_sim_pause_reading(exchange_sim_struct *sim) { post_command(sim, SIM_COMMAND_PAUSE_READING, 0); }

void exchange_sim_resume_reading(exchange_sim_struct *sim) { post_command(sim, SIM_COMMAND_RESUME_READING, 0); }

void exchange_sim_refuse(exchange_sim_struct *sim, int step, int16_t error) {
    if (step >= 0 && step < SIM_STEPS) post_command(sim, SIM_COMMAND_REFUSE, error, static_cast<uint16_t>(step));
}

void exchange_sim_send_burst(exchange_sim_struct *sim, int per_user, int32_t user_id) {
    if (per_user > 0) post_command(sim, SIM_COMMAND_BURST, per_user, 0, nullptr, nullptr, user_id);
}

void exchange_sim_send_news(exchange_sim_struct *sim, uint16_t transcode, const char *label, const char *text) {
    post_command(sim, SIM_COMMAND_NEWS, 0, transcode, label, text);
}

void exchange_sim_send_giveup(exchange_sim_struct *sim, int32_t user_id, uint16_t transcode) {
    if (transcode != TC_GIVEUP_4506_OUT && transcode != TC_GIVEUP_4507_OUT) {
        peer_recorder_error(sim->recorder, PEER_ERROR_PROTOCOL, "transcode %u is no give-up", transcode);
        return;
    }
    post_command(sim, SIM_COMMAND_EVENT, user_id, transcode);
}

void exchange_sim_release_system_information(exchange_sim_struct *sim) {
    post_command(sim, SIM_COMMAND_RELEASE_SYSTEM_INFORMATION, 0);
}

void exchange_sim_send_event(exchange_sim_struct *sim, int32_t user_id, uint16_t transcode) {
    post_command(sim, SIM_COMMAND_EVENT, user_id, transcode);
}

bool exchange_sim_builds(uint16_t transcode) { return find_event(transcode) != nullptr; }

peer_recorder_struct *exchange_sim_recorder(exchange_sim_struct *sim) { return sim->recorder; }

int exchange_sim_users_signed_on(const exchange_sim_struct *sim) {
    return sim->users_signed_on.load(std::memory_order_relaxed);
}

int exchange_sim_box_logons(const exchange_sim_struct *sim) { return sim->box_logons.load(std::memory_order_relaxed); }

std::vector<uint32_t> exchange_sim_entry_references(exchange_sim_struct *sim, int32_t user_id) {
    const std::lock_guard<std::mutex> hold(sim->entries_mutex);
    std::vector<uint32_t> references;
    for (const auto &[user, reference] : sim->entries_seen) {
        if (user == user_id) references.push_back(reference);
    }
    return references;
}
