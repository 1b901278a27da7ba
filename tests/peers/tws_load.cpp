// Load generation over many trader workstation connections in one poll loop.
#include "tws_load.h"

#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "byte_order.h"
#include "ki_status.h"
#include "peer_messages.h"
#include "peer_net.h"

namespace {

// Outstanding requests per client, indexed by reference; also the bound on its window.
constexpr uint32_t LOAD_SLOTS = 1 << 16;
// A timed run tries a closed connection again after this pause.
constexpr int64_t RECONNECT_PAUSE_NS = 100000000;
// ... and looks for requests past their answer time-out this often.
constexpr int64_t TIMEOUT_SCAN_NS = 100000000;

// A client moves from admission through sign-on and system information to ready. It leaves by
// logoff or by being done, or by waiting to reconnect in a timed run that reconnects.
enum load_state : int {
    LOAD_ADMISSION,
    LOAD_SIGNON,
    LOAD_SYSTEM_INFORMATION,
    LOAD_READY,
    LOAD_LOGOFF,
    LOAD_RECONNECT,
    LOAD_DONE
};

// A slot given up stays distinct from a free one, so an answer that still arrives is counted late,
// not unexpected.
enum slot_state : uint8_t { SLOT_FREE, SLOT_OUTSTANDING, SLOT_ANSWERED, SLOT_GIVEN_UP };

// A request's slot is its reference modulo LOAD_SLOTS. The stored reference shows whether a slot
// still belongs to the current use or to one 65536 references earlier.
struct load_slot_struct {
    int64_t start_ns;
    uint32_t reference;
    uint16_t transcode;
    uint8_t state;
    bool traded;  // a change whose order traded before its answer came: the exchange refuses it
};

// A follow-up request of the cycle: modify or cancel an order once the previous step is confirmed.
// One whose order traded before it went out is dropped (transcode 0).
struct load_follow_struct {
    double order_number;
    uint16_t transcode;
};

// Each client owns three heap arrays of LOAD_SLOTS entries. follow_head and follow_tail are
// free-running indices into the follows ring, and the ring is empty when the two are equal.
struct load_client_struct {
    tws_session_struct *session;
    int32_t user_id;
    int state;
    bool ever_ready;
    int sent;                   // order requests sent (follow-ups included)
    int outstanding;
    uint32_t next_reference;
    uint32_t oldest_reference;  // no request before it is outstanding
    int64_t next_send_ns;       // rate mode: the scheduled time of the next request
    int64_t closed_ns;          // when the connection closed, until the client is ready again
    int64_t next_connect_ns;
    load_slot_struct *slots;
    double *numbers;            // cycle: the order number of each outstanding change, by reference
    load_follow_struct *follows;
    uint32_t follow_head;
    uint32_t follow_tail;
};

struct load_run_struct {
    const tws_client_config_struct *config;
    const tws_load_config_struct *load;
    tws_load_report_struct *report;
    std::vector<load_client_struct> clients;
    std::vector<int64_t> samples;  // a counted run's round trips, for exact percentiles
    // interval_ns is clients divided by the total rate. For example, rate 1000 with 4 clients
    // gives 4 ms between one client's requests.
    int64_t interval_ns;     // rate mode: between two requests of one client
    int64_t first_order_ns;  // throughput runs from the first request to the last answer
    int64_t last_answer_ns;
    bool timed;
    bool sending_over;       // timed run: the time is up, only answers are awaited
    int64_t end_sending_ns;
    int64_t next_timeout_scan_ns;
    peer_window_counts_struct window;
    peer_latency_histogram_struct window_latency;
    peer_latency_histogram_struct total_latency;
    int64_t window_start_ns;
    int64_t next_report_ns;
    uint8_t message[PEER_MAX_FRAME];
};

// Counts every error but keeps only the first text in first_error.
void load_error(load_run_struct *run, const char *text, int32_t user) {
    if (run->report->errors++ != 0) return;
    std::snprintf(run->report->first_error, sizeof run->report->first_error, "user %d: %s", user, text);
}

// Maps a request to its confirmation transcode. Any request that is neither entry nor modify is
// treated as a cancel.
uint16_t answer_of(uint16_t request) {
    switch (request) {
        case TC_ORDER_ENTRY_IN: return TC_ORDER_CONFIRMATION_OUT;
        case TC_ORDER_MOD_IN: return TC_ORDER_MOD_CONFIRMATION_OUT;
        default: return TC_ORDER_CANCEL_CONFIRMATION_OUT;
    }
}

// A timed run keeps sending until its time is up, and a counted run until the client has sent its
// share. Follow-ups count against that share.
bool wants_more(const load_run_struct *run, const load_client_struct *c) {
    return run->timed ? !run->sending_over : c->sent < run->load->messages_per_client;
}

// Wraps 0xFFFFFFFF to 1, skipping 0, because on_answer treats reference 0 as invalid.
uint32_t next_of(uint32_t reference) { return reference + 1 == 0 ? 1 : reference + 1; }

// Refuses when the next reference's slot is still outstanding, which would mean 65536 requests are
// in flight. Orders are fixed apart from side and price: odd references buy (1), even ones sell
// (2), and the price is 10000 plus reference mod 100. Example: reference 7 buys at 10007.
bool send_order(load_run_struct *run, load_client_struct *c, uint16_t transcode, double order_number,
                int64_t start_ns) {
    tws_session_struct *s = c->session;
    const uint32_t reference = c->next_reference;
    load_slot_struct &slot = c->slots[reference % LOAD_SLOTS];
    if (slot.state == SLOT_OUTSTANDING) return false;  // the window is full
    peer_order_struct order{};
    order.transcode = transcode;
    order.user_id = s->user_id;
    order.reference = reference;
    order.order_number = order_number;
    order.buy_sell = (reference & 1) ? 1 : 2;
    order.volume = 10;
    order.price = 10000 + static_cast<int32_t>(reference % 100);
    order.security_id = 35001;
    order.symbol = "ACMEIDX";
    order.broker_id = run->config->broker_id;
    order.branch_id = run->config->branch_id;
    const int n = peer_build_order(s->market, run->message, &order);
    // If queueing fails, nothing is counted and the reference is not used up.
    if (tws_session_queue(s, run->message, n, false) != KI_SUCCESS) return false;
    // With nothing in flight, the oldest reference jumps forward to this one, so give_up_older
    // never walks over references that were already settled.
    if (c->outstanding == 0) c->oldest_reference = reference;
    c->next_reference = next_of(reference);
    // Stamped when the first order of the whole run is queued, not per client.
    if (run->first_order_ns == 0) run->first_order_ns = peer_now_ns();
    slot = {start_ns, reference, transcode, SLOT_OUTSTANDING, false};
    if (c->numbers) c->numbers[reference % LOAD_SLOTS] = order_number;
    ++c->outstanding;
    ++c->sent;
    ++run->report->sent;
    ++run->window.sent;
    return true;
}

// A given-up request leaves the client's outstanding count. Any answer that still comes for it is
// counted late in on_answer.
void give_up(load_run_struct *run, load_client_struct *c, load_slot_struct *slot) {
    slot->state = SLOT_GIVEN_UP;
    --c->outstanding;
    ++run->report->unanswered;
    ++run->window.unanswered;
}

// Gives up the client's outstanding requests sent before limit_ns (all of them with INT64_MAX).
void give_up_older(load_run_struct *run, load_client_struct *c, int64_t limit_ns) {
    // Walks forward from oldest_reference. Slots that are answered, or that hold a different
    // reference, are passed over. The walk stops at the first outstanding request sent at or after
    // limit_ns, and oldest_reference is left pointing at it.
    while (c->outstanding > 0 && c->oldest_reference != c->next_reference) {
        load_slot_struct &slot = c->slots[c->oldest_reference % LOAD_SLOTS];
        if (slot.reference == c->oldest_reference && slot.state == SLOT_OUTSTANDING) {
            if (slot.start_ns >= limit_ns) return;
            give_up(run, c, &slot);
        }
        c->oldest_reference = next_of(c->oldest_reference);
    }
}

// Adds the frame faults of a session to the run's before it goes.
void collect_errors(load_run_struct *run, tws_session_struct *s) {
    // A null session or one without faults adds nothing. Otherwise its faults are added to the
    // run's count, and its text is kept only if the run has none yet.
    if (!s || s->errors == 0) return;
    if (run->report->errors == 0) {
        std::snprintf(run->report->first_error, sizeof run->report->first_error, "user %d: %.160s", s->user_id,
                      s->first_error);
    }
    run->report->errors += s->errors;
}

// The connection is gone (closed by the gateway, or dropped here): what was outstanding is given
// up, and a timed run that reconnects tries again after a pause.
void drop_connection(load_run_struct *run, load_client_struct *c, int64_t now_ns, bool closed_by_gateway) {
    // Whether the client was ready is taken before anything is torn down, because that decides
    // below if a lost connection is counted.
    const bool was_ready = c->state == LOAD_READY;
    give_up_older(run, c, INT64_MAX);
    // Queued follow-ups are dropped, since they refer to orders of the connection being closed.
    c->follow_head = c->follow_tail;
    collect_errors(run, c->session);
    tws_session_close(c->session);
    c->session = nullptr;
    // A connection refused on its way in is no lost connection.
    if (closed_by_gateway && was_ready) {
        ++run->report->closes;
        ++run->window.closes;
    }
    if (run->timed && run->load->reconnect && !run->sending_over) {
        c->state = LOAD_RECONNECT;
        // closed_ns is kept from the first close, through repeated failed tries, so back_max_ms
        // covers the whole outage up to the next ready.
        if (c->closed_ns == 0) c->closed_ns = now_ns;
        c->next_connect_ns = now_ns + RECONNECT_PAUSE_NS;
    } else {
        c->state = LOAD_DONE;
    }
}

// Once sending is over, a waiting client gives up. Before its pause ends it does nothing. A failed
// connect sets a new pause from the time after the attempt.
void reconnect(load_run_struct *run, load_client_struct *c, int64_t now_ns) {
    if (run->sending_over) {
        c->state = LOAD_DONE;
        return;
    }
    if (now_ns < c->next_connect_ns) return;
    c->session = tws_session_connect(run->config, c->user_id);
    if (c->session) {
        c->state = LOAD_ADMISSION;
    } else {
        c->next_connect_ns = peer_now_ns() + RECONNECT_PAUSE_NS;
    }
}

// Same request building as in burst mode: sign-on, system information, or a logoff for any other
// transcode, queued from run->message.
void send_simple(load_run_struct *run, load_client_struct *c, uint16_t transcode) {
    tws_session_struct *s = c->session;
    const peer_market_struct *m = s->market;
    int n = 0;
    if (transcode == TC_USER_SIGNON_REQUEST) {
        n = peer_build_signon(m, run->message, s->user_id, run->config->password, run->config->broker_id,
                              run->config->version);
    } else if (transcode == TC_SYSTEM_INFORMATION_IN) {
        n = peer_build_system_information(m, run->message, s->user_id);
    } else {
        n = peer_build_logoff(m, run->message, s->user_id);
    }
    tws_session_queue(s, run->message, n, false);
}

// Sends what the client's state, invitation credit and window or schedule allow.
void advance(load_run_struct *run, load_client_struct *c, int64_t now_ns) {
    // Only admission and ready do anything here. Sign-on needs admission and credit. Every other
    // state waits for an answer or the end.
    tws_session_struct *s = c->session;
    switch (c->state) {
        case LOAD_ADMISSION:
            if (!s->admitted || s->credit <= 0) return;
            send_simple(run, c, TC_USER_SIGNON_REQUEST);
            c->state = LOAD_SIGNON;
            return;
        case LOAD_READY:
            break;
        default:
            return;
    }
    // Each request uses one unit of invitation credit. The loop is bounded by the schedule in rate
    // mode, by the window in closed loop, and by the client's share.
    while (s->credit > 0 && wants_more(run, c)) {
        // Follow-ups go ahead of new entries, so an order's modify and cancel are sent before more
        // orders.
        const bool follow = c->follow_head != c->follow_tail;
        if (run->interval_ns > 0) {
            if (now_ns < c->next_send_ns) break;
        } else if (c->outstanding >= run->load->window) {
            break;
        }
        // Rate mode measures from the scheduled time, so that a stalled gateway shows in the tail.
        const int64_t start = run->interval_ns > 0 ? c->next_send_ns : now_ns;
        bool ok = false;
        if (follow) {
            const load_follow_struct &f = c->follows[c->follow_head % LOAD_SLOTS];
            // A follow-up emptied because its order traded is passed over without using credit or
            // the schedule.
            if (f.transcode == 0) {
                ++c->follow_head;
                continue;
            }
            ok = send_order(run, c, f.transcode, f.order_number, start);
            if (ok) ++c->follow_head;
        } else {
            ok = send_order(run, c, TC_ORDER_ENTRY_IN, 0.0, start);
        }
        // A full ring or a failed queue stops the pass without moving the schedule on, so the same
        // slot time is tried again next pass.
        if (!ok) break;
        // The schedule moves one interval per request. A client that has fallen behind sends
        // several requests in one pass until it catches up with now. Example: 3 intervals late
        // sends 3 requests, credit permitting.
        if (run->interval_ns > 0) c->next_send_ns += run->interval_ns;
    }
    // Follow-ups beyond the client's share of requests are dropped.
    if (!wants_more(run, c)) c->follow_head = c->follow_tail;
    // Logoff waits until every answer is in and credit is available. Without logoff the client
    // simply ends.
    if (!wants_more(run, c) && c->outstanding == 0) {
        if (!run->load->logoff) {
            c->state = LOAD_DONE;
        } else if (s->credit > 0) {
            send_simple(run, c, TC_LOGOFF_REQUEST);
            c->state = LOAD_LOGOFF;
        }
    }
}

// A refused sign-on or system information request: an error, or in a timed run that reconnects,
// another try after a pause.
void logon_refused(load_run_struct *run, load_client_struct *c, const char *text, int64_t now_ns) {
    // In a timed run that reconnects, a refusal is counted and the client tries again after a
    // pause. Otherwise it is an error that ends the client.
    if (run->timed && run->load->reconnect) {
        ++run->report->signon_refusals;
        drop_connection(run, c, now_ns, false);
        return;
    }
    load_error(run, text, c->user_id);
    c->state = LOAD_DONE;
}

void on_answer(load_run_struct *run, load_client_struct *c, const uint8_t *m, uint16_t transcode, int16_t error,
               int64_t now_ns) {
    const peer_market_struct *market = c->session->market;
    // The reference is read back from the answer and picks the slot, just as send_order chose it.
    const uint32_t reference = peer_order_reference(market, m);
    load_slot_struct &slot = c->slots[reference % LOAD_SLOTS];
    // References below first_reference belong to an earlier run under the same user, so the answer
    // is late rather than unexpected.
    if (reference != 0 && reference < run->load->first_reference) {
        // For a request of an earlier run under the same user, given up when that run ended.
        ++run->report->late;
        ++run->window.late;
        return;
    }
    // Reference 0, a slot that now holds another reference, or a slot never used all mean the
    // answer matches nothing sent.
    if (reference == 0 || slot.reference != reference || slot.state == SLOT_FREE) {
        ++run->report->unexpected;
        return;
    }
    // A second answer is counted doubled, and one after a give-up is counted late. The slot is
    // then marked answered, so a third copy also counts as doubled.
    if (slot.state != SLOT_OUTSTANDING) {
        if (slot.state == SLOT_ANSWERED) {
            ++run->report->doubled;
            ++run->window.doubled;
        } else {
            ++run->report->late;
            ++run->window.late;
        }
        slot.state = SLOT_ANSWERED;
        return;
    }
    // Confirmed means the transcode answers the request and the error is 0. A refusal of a change
    // whose order had traded goes to traded_refused instead of rejected.
    const bool confirmed = transcode == answer_of(slot.transcode) && error == 0;
    if (!confirmed && slot.traded) {
        ++run->report->traded_refused;
    } else if (!confirmed) {
        ++run->report->rejected;
        ++run->window.refused;
    }
    // Refusals get a round trip too, measured from start_ns. In rate mode that is the scheduled
    // time, not the actual send time.
    const int64_t rtt = now_ns - slot.start_ns;
    if (!run->timed) run->samples.push_back(rtt);
    peer_latency_add(&run->window_latency, rtt);
    peer_latency_add(&run->total_latency, rtt);
    run->last_answer_ns = now_ns;
    ++run->report->answered;
    ++run->window.answered;
    --c->outstanding;
    slot.state = SLOT_ANSWERED;
    const uint16_t asked = slot.transcode;
    // In cycle mode, a confirmed entry queues a modify and a confirmed modify queues a cancel.
    // Both use the order number the answer carries.
    if (run->load->cycle && confirmed && asked != TC_ORDER_CANCEL_IN) {
        load_follow_struct &f = c->follows[c->follow_tail++ % LOAD_SLOTS];
        f.order_number = peer_order_number(market, m);
        f.transcode = asked == TC_ORDER_ENTRY_IN ? TC_ORDER_MOD_IN : TC_ORDER_CANCEL_IN;
    }
}

// Cycle: the order traded (in full, as the exchange fills). Its follow-up still to go is dropped;
// one on its way is marked, so that its refusal is not counted as a rejection.
void on_trade(load_client_struct *c, double order_number) {
    // Empties every queued follow-up for this order, so advance passes over it.
    for (uint32_t i = c->follow_head; i != c->follow_tail; ++i) {
        load_follow_struct &f = c->follows[i % LOAD_SLOTS];
        if (f.order_number == order_number) f.transcode = 0;
    }
    // The outstanding requests, newest first, up to the last of them (or a whole ring of slots).
    int seen = 0;
    uint32_t r = c->next_reference;
    for (uint32_t n = 0; seen < c->outstanding && n < LOAD_SLOTS; ++n) {
        // Steps back through references, going from 1 to 0xFFFFFFFF and so skipping 0, as next_of
        // does. The scan stops once all outstanding requests are seen, or after 65536 steps.
        r = r == 1 ? 0xFFFFFFFFu : r - 1;
        load_slot_struct &slot = c->slots[r % LOAD_SLOTS];
        if (slot.reference != r || slot.state != SLOT_OUTSTANDING) continue;
        ++seen;
        // Only modifies and cancels of the traded order are marked. An outstanding entry is not.
        if (slot.transcode != TC_ORDER_ENTRY_IN && c->numbers[r % LOAD_SLOTS] == order_number) slot.traded = true;
    }
}

// Handles sign-on and system information answers by state, counts trades, and passes order answers
// with a full-length frame to on_answer.
void on_message(load_run_struct *run, load_client_struct *c, const uint8_t *m, int length, int64_t now_ns) {
    const peer_market_struct *market = c->session->market;
    const uint16_t transcode = get_be16(m + market->transcode_offset);
    const int16_t error = int16_t(get_be16(m + market->error_offset));
    switch (transcode) {
        case TC_INVITATION:
            return;
        case TC_USER_SIGNON_RESPONSE:
            if (c->state != LOAD_SIGNON) break;
            if (error != 0) {
                logon_refused(run, c, "sign-on refused", now_ns);
                return;
            }
            send_simple(run, c, TC_SYSTEM_INFORMATION_IN);
            c->state = LOAD_SYSTEM_INFORMATION;
            return;
        case TC_SYSTEM_INFORMATION_OUT:
            if (c->state != LOAD_SYSTEM_INFORMATION) break;
            if (error != 0) {
                logon_refused(run, c, "system information refused", now_ns);
                return;
            }
            c->state = LOAD_READY;
            // clients_ready counts distinct clients, not logins. A reconnect instead records how
            // long the client was away.
            if (!c->ever_ready) ++run->report->clients_ready;
            c->ever_ready = true;
            if (c->closed_ns != 0) {
                const double back_ms = double(now_ns - c->closed_ns) / 1e6;
                run->report->back_max_ms = std::max(run->report->back_max_ms, back_ms);
                ++run->report->reconnects;
                c->closed_ns = 0;
            }
            // The schedule restarts at the moment the client becomes ready, so the time spent away
            // is not made up in a burst.
            c->next_send_ns = now_ns;
            return;
        case TC_TRADE_CONFIRMATION:
            // Trades are counted in any state. They reach on_trade only in cycle mode and only
            // when the frame holds the 8-byte order number.
            ++run->report->trades;
            if (c->numbers && length >= market->trade_order_number_offset + 8) {
                on_trade(c, peer_get_double(m + market->trade_order_number_offset));
            }
            return;
        default:
            break;
    }
    // Order answers are the three confirmations plus the refusal transcodes that tws_client's
    // usage text gives for modify (2042), cancel (2072) and entry (2231).
    if (transcode != TC_ORDER_CONFIRMATION_OUT && transcode != TC_ORDER_MOD_CONFIRMATION_OUT &&
        transcode != TC_ORDER_CANCEL_CONFIRMATION_OUT && transcode != 2042 && transcode != 2072 && transcode != 2231) {
        ++run->report->unexpected;
        return;
    }
    // A frame shorter than an order message is refused before on_answer reads a reference from it.
    if (length < market->order_length) {
        ++run->report->unexpected;
        return;
    }
    on_answer(run, c, m, transcode, error, now_ns);
}

// Nearest-rank pick from sorted nanosecond samples, returned in microseconds. Example: 200 samples
// at p 0.5 gives index 100, and an empty set gives 0.
double percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0.0;
    size_t index = static_cast<size_t>(p * double(sorted.size() - 1) + 0.5);
    return double(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

// Prints the window that ends now and starts the next.
void report_window(load_run_struct *run, int64_t now_ns) {
    // The window's length is measured from the recorded start. The counts and the window histogram
    // are then cleared for the next window, while the run total is kept.
    const double seconds = double(now_ns - run->window_start_ns) / 1e9;
    peer_window_print(run->load->report_out, peer_wall_ms(), seconds, &run->window, &run->window_latency);
    run->window = peer_window_counts_struct{};
    peer_latency_clear(&run->window_latency);
    run->window_start_ns = now_ns;
}

// The client's socket is readable or closed: takes what came and acts on it.
void receive(load_run_struct *run, load_client_struct *c, int64_t now_ns, int64_t *last_progress) {
    // Reads once, then handles every complete message the read produced, all with the same now_ns.
    tws_session_struct *s = c->session;
    const int rc = tws_session_receive(s, 0);
    const uint8_t *m = nullptr;
    int length = 0;
    // on_message can drop the connection after a refused logon, which closes and clears the
    // session. Comparing against s stops the loop from using a closed session.
    while (c->session == s && tws_session_next(s, &m, &length) == KI_SUCCESS) {
        on_message(run, c, m, length, now_ns);
        *last_progress = now_ns;
    }
    if (c->session != s) return;  // dropped after a refused logon
    if (rc == KI_DISCONNECT || s->closed) {
        // A close after logoff is the normal end. Otherwise it means reconnecting in a timed run,
        // or an error.
        if (c->state == LOAD_LOGOFF) {
            c->state = LOAD_DONE;
        } else if (run->timed && run->load->reconnect) {
            drop_connection(run, c, now_ns, true);
        } else {
            load_error(run, "connection closed by the gateway", s->user_id);
            c->state = LOAD_DONE;
        }
    }
}

}  // namespace

// Zero-initialised first, so rate 0 means closed loop and duration 0 means a counted run.
tws_load_config_struct tws_load_default_config() {
    tws_load_config_struct l{};
    l.clients = 1;
    l.messages_per_client = 1000;
    l.first_user_id = 1001;
    l.window = 1;
    l.drain_ms = 5000;
    l.logoff = true;
    l.report_out = stdout;
    l.first_reference = 1;
    l.answer_timeout_ms = 10000;
    return l;
}

int tws_client_run_load(const tws_client_config_struct *config, const tws_load_config_struct *load,
                        tws_load_report_struct *report) {
    *report = tws_load_report_struct{};
    // The window must stay below LOAD_SLOTS so two requests in flight never share a slot.
    // first_reference must not be 0, because 0 marks an invalid answer.
    if (load->clients < 1 || load->messages_per_client < 0 || load->window < 1 ||
        uint32_t(load->window) >= LOAD_SLOTS || load->duration_ms < 0 || load->report_interval_ms < 0 ||
        (load->report_interval_ms > 0 && !load->report_out) || load->first_reference == 0 ||
        load->answer_timeout_ms < 1) {
        std::snprintf(report->first_error, sizeof report->first_error, "invalid load settings");
        report->errors = 1;
        return KI_ERROR;
    }
    auto *run = new (std::nothrow) load_run_struct{};
    if (!run) return KI_ERROR;
    run->config = config;
    run->load = load;
    run->report = report;
    run->timed = load->duration_ms > 0;
    // The rate is a total across clients, so each client's interval scales with the number of
    // clients.
    run->interval_ns = load->rate > 0 ? static_cast<int64_t>(1e9 * load->clients / load->rate) : 0;
    // Only counted runs keep every sample. Timed runs, which can be long, rely on the histograms.
    if (!run->timed) run->samples.reserve(size_t(load->clients) * size_t(load->messages_per_client));
    run->clients.resize(load->clients);
    for (int i = 0; i < load->clients; ++i) {
        load_client_struct &c = run->clients[i];
        c.user_id = load->first_user_id + i;
        c.next_reference = load->first_reference;
        c.oldest_reference = load->first_reference;
        // Value-initialised, so every slot starts free with reference 0.
        c.slots = new load_slot_struct[LOAD_SLOTS]();
        c.numbers = load->cycle ? new double[LOAD_SLOTS]() : nullptr;
        c.follows = new load_follow_struct[LOAD_SLOTS]();
        c.session = tws_session_connect(config, c.user_id);
        c.state = c.session ? LOAD_ADMISSION : LOAD_DONE;
        if (!c.session) load_error(run, "cannot connect", c.user_id);
    }
    // Rate mode wakes for each scheduled request; the default timer slack would make every one late.
    if (run->interval_ns > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<pollfd> fds(load->clients);
    const int64_t started = peer_now_ns();
    const int64_t report_every_ns = int64_t(load->report_interval_ms) * 1000000;
    run->end_sending_ns = started + int64_t(load->duration_ms) * 1000000;
    run->window_start_ns = started;
    run->next_report_ns = started + report_every_ns;
    run->next_timeout_scan_ns = started + TIMEOUT_SCAN_NS;
    int64_t last_progress = started;
    for (;;) {
        int active = 0;
        // A cap of 100 ms on the wait, lowered below by reconnect times, send schedules, the next
        // report and the end of sending.
        int64_t next_timeout_ns = 100000000;
        const int64_t now_before = peer_now_ns();
        // When sending ends, the drain timer is reset so the drain time counts from here.
        if (run->timed && !run->sending_over && now_before >= run->end_sending_ns) {
            run->sending_over = true;
            last_progress = now_before;  // the drain time runs from here
        }
        if (report_every_ns > 0 && now_before >= run->next_report_ns) {
            report_window(run, now_before);
            // Normally the next report is due one interval later. If the loop is running late, it
            // is due 1 ns from now instead. Example: every 1 s, due at 10 s, now 13.5 s gives 13.5
            // s plus 1 ns.
            run->next_report_ns = std::max(run->next_report_ns + report_every_ns, now_before + 1);
        }
        if (run->timed && now_before >= run->next_timeout_scan_ns) {
            for (auto &c : run->clients) {
                // Every 100 ms of a timed run, requests older than answer_timeout_ms are given up.
                give_up_older(run, &c, now_before - int64_t(load->answer_timeout_ms) * 1000000);
            }
            run->next_timeout_scan_ns = now_before + TIMEOUT_SCAN_NS;
        }
        for (int i = 0; i < load->clients; ++i) {
            load_client_struct &c = run->clients[i];
            fds[i] = {-1, 0, 0};
            // A reconnect is tried before the poll set is built, so a client that succeeds is
            // polled in this same pass.
            if (c.state == LOAD_RECONNECT) reconnect(run, &c, now_before);
            if (c.state == LOAD_DONE) continue;
            ++active;
            if (c.state == LOAD_RECONNECT) {
                // A client still waiting only shortens the wait until its connect time, and it has
                // no fd to poll.
                next_timeout_ns = std::clamp<int64_t>(c.next_connect_ns - now_before, 0, next_timeout_ns);
                continue;
            }
            fds[i].fd = c.session->fd;
            fds[i].events = POLLIN;
            if (peer_send_buffer_pending(&c.session->out) > 0) fds[i].events |= POLLOUT;
            // In rate mode, a ready client with credit and work left wakes the loop at its next
            // scheduled send.
            if (run->interval_ns > 0 && c.state == LOAD_READY && wants_more(run, &c) && c.session->credit > 0) {
                next_timeout_ns = std::clamp<int64_t>(c.next_send_ns - now_before, 0, next_timeout_ns);
            }
        }
        if (active == 0) break;
        // The drain time-out runs from the last answer or request; a timed run stalls only at its end.
        if ((!run->timed || run->sending_over) && (now_before - last_progress) / 1000000 > load->drain_ms) {
            load_error(run, "no progress within the drain time; stopping", 0);
            break;
        }
        if (report_every_ns > 0) {
            next_timeout_ns = std::clamp<int64_t>(run->next_report_ns - now_before, 0, next_timeout_ns);
        }
        if (run->timed && !run->sending_over) {
            next_timeout_ns = std::clamp<int64_t>(run->end_sending_ns - now_before, 0, next_timeout_ns);
        }
        // The wait is split into seconds and nanoseconds for ppoll, which gives the wait the finer
        // resolution rate mode needs.
        const timespec wait{time_t(next_timeout_ns / 1000000000), long(next_timeout_ns % 1000000000)};
        ppoll(fds.data(), fds.size(), &wait, nullptr);
        const int64_t now = peer_now_ns();
        for (int i = 0; i < load->clients; ++i) {
            load_client_struct &c = run->clients[i];
            // Clients that were done or waiting when the set was built have fd -1 and are skipped.
            if (c.state == LOAD_DONE || c.state == LOAD_RECONNECT || fds[i].fd < 0) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) receive(run, &c, now, &last_progress);
            if (c.state == LOAD_DONE || c.state == LOAD_RECONNECT) continue;
            // Requests sent also count as progress, not only answers received.
            const uint64_t sent_before = run->report->sent;
            advance(run, &c, now);
            if (run->report->sent != sent_before) last_progress = now;
            if (tws_session_flush(c.session) == KI_DISCONNECT) {
                if (run->timed && load->reconnect) {
                    drop_connection(run, &c, now, true);
                } else {
                    load_error(run, "send failed", c.user_id);
                    c.state = LOAD_DONE;
                }
            }
        }
    }
    // What is still outstanding is lost; the last window holds it.
    for (auto &c : run->clients) {
        // Taken before give_up_older turns these requests into unanswered, so each one is counted
        // both lost and unanswered.
        report->lost += uint64_t(c.outstanding);
        give_up_older(run, &c, INT64_MAX);
        collect_errors(run, c.session);
        tws_session_close(c.session);
        delete[] c.slots;
        delete[] c.numbers;
        delete[] c.follows;
    }
    // The final, partial window also contains the give-ups made just above.
    if (report_every_ns > 0) report_window(run, peer_now_ns());
    report->elapsed_seconds =
        run->last_answer_ns > run->first_order_ns ? double(run->last_answer_ns - run->first_order_ns) / 1e9 : 0.0;
    report->throughput = report->elapsed_seconds > 0 ? double(report->answered) / report->elapsed_seconds : 0.0;
    // A timed run reads its percentiles from the whole-run histogram, and a counted run from its
    // exact sorted samples.
    if (run->timed) {
        report->p50_us = peer_latency_percentile_us(&run->total_latency, 0.50);
        report->p99_us = peer_latency_percentile_us(&run->total_latency, 0.99);
        report->p999_us = peer_latency_percentile_us(&run->total_latency, 0.999);
        report->max_us = double(run->total_latency.max_ns) / 1000.0;
    } else {
        std::sort(run->samples.begin(), run->samples.end());
        report->p50_us = percentile(run->samples, 0.50);
        report->p99_us = percentile(run->samples, 0.99);
        report->p999_us = percentile(run->samples, 0.999);
        report->max_us = run->samples.empty() ? 0.0 : double(run->samples.back()) / 1000.0;
    }
    const uint64_t expected = uint64_t(load->clients) * uint64_t(load->messages_per_client);
    // A timed run tolerates refusals and does not need its answers to match a fixed count. A
    // counted run needs every expected answer, with none rejected.
    const bool clean = report->errors == 0 && report->lost == 0 && report->unexpected == 0 && report->doubled == 0;
    const bool ok = run->timed ? clean : clean && report->rejected == 0 && report->answered == expected;
    delete run;
    return ok ? KI_SUCCESS : KI_ERROR;
}

void tws_load_print(const tws_load_report_struct *r, FILE *out) {
    std::fprintf(out, "clients %d sent %llu answered %llu lost %llu rejected %llu unexpected %llu trades %llu errors %llu\n",
                 r->clients_ready, static_cast<unsigned long long>(r->sent),
                 static_cast<unsigned long long>(r->answered), static_cast<unsigned long long>(r->lost),
                 static_cast<unsigned long long>(r->rejected), static_cast<unsigned long long>(r->unexpected),
                 static_cast<unsigned long long>(r->trades), static_cast<unsigned long long>(r->errors));
    // The second line appears only when one of the counts it shows, other than reconnects, is
    // non-zero.
    if (r->unanswered + r->doubled + r->late + r->closes + r->signon_refusals > 0) {
        std::fprintf(out,
                     "unanswered %llu doubled %llu late %llu closes %llu reconnects %llu sign-on refusals %llu "
                     "back within %.1f ms\n",
                     static_cast<unsigned long long>(r->unanswered), static_cast<unsigned long long>(r->doubled),
                     static_cast<unsigned long long>(r->late), static_cast<unsigned long long>(r->closes),
                     static_cast<unsigned long long>(r->reconnects),
                     static_cast<unsigned long long>(r->signon_refusals), r->back_max_ms);
    }
    if (r->traded_refused > 0) {
        std::fprintf(out, "changes of traded orders refused %llu\n", static_cast<unsigned long long>(r->traded_refused));
    }
    std::fprintf(out, "elapsed %.3f s throughput %.0f msg/s\n", r->elapsed_seconds, r->throughput);
    std::fprintf(out, "rtt us p50 %.1f p99 %.1f p99.9 %.1f max %.1f\n", r->p50_us, r->p99_us, r->p999_us, r->max_us);
    if (r->first_error[0]) std::fprintf(out, "first error: %s\n", r->first_error);
}
