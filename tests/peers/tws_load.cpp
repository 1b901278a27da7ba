// Load generation over many trader workstation connections in one poll loop.
#include "tws_load.h"

#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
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

enum load_state : int { LOAD_ADMISSION, LOAD_SIGNON, LOAD_SYSTEM_INFORMATION, LOAD_READY, LOAD_LOGOFF, LOAD_DONE };

struct load_slot_struct {
    int64_t start_ns;
    uint32_t reference;  // 0: free
    uint16_t transcode;
};

// A follow-up request of the cycle: modify or cancel an order once the previous step is confirmed.
struct load_follow_struct {
    double order_number;
    uint16_t transcode;
};

struct load_client_struct {
    tws_session_struct *session;
    int state;
    int sent;                // order requests sent (follow-ups included)
    int outstanding;
    uint32_t next_reference;
    int64_t next_send_ns;    // rate mode: the scheduled time of the next request
    load_slot_struct *slots;
    load_follow_struct *follows;
    uint32_t follow_head;
    uint32_t follow_tail;
};

struct load_run_struct {
    const tws_client_config_struct *config;
    const tws_load_config_struct *load;
    tws_load_report_struct *report;
    std::vector<load_client_struct> clients;
    std::vector<int64_t> samples;
    int64_t interval_ns;     // rate mode: between two requests of one client
    int64_t first_order_ns;  // throughput runs from the first request to the last answer
    int64_t last_answer_ns;
    uint8_t message[PEER_MAX_FRAME];
};

void load_error(load_run_struct *run, const char *text, int32_t user) {
    if (run->report->errors++ != 0) return;
    std::snprintf(run->report->first_error, sizeof run->report->first_error, "user %d: %s", user, text);
}

uint16_t answer_of(uint16_t request) {
    switch (request) {
        case TC_ORDER_ENTRY_IN: return TC_ORDER_CONFIRMATION_OUT;
        case TC_ORDER_MOD_IN: return TC_ORDER_MOD_CONFIRMATION_OUT;
        default: return TC_ORDER_CANCEL_CONFIRMATION_OUT;
    }
}

bool send_order(load_run_struct *run, load_client_struct *c, uint16_t transcode, double order_number,
                int64_t start_ns) {
    tws_session_struct *s = c->session;
    const uint32_t reference = c->next_reference;
    load_slot_struct &slot = c->slots[reference % LOAD_SLOTS];
    if (slot.reference != 0) return false;  // the window is full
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
    if (tws_session_queue(s, run->message, n, false) != KI_SUCCESS) return false;
    c->next_reference = reference + 1 == 0 ? 1 : reference + 1;
    if (run->first_order_ns == 0) run->first_order_ns = peer_now_ns();
    slot = {start_ns, reference, transcode};
    ++c->outstanding;
    ++c->sent;
    ++run->report->sent;
    return true;
}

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
    tws_session_struct *s = c->session;
    const int total = run->load->messages_per_client;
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
    while (s->credit > 0 && c->sent < total) {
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
            ok = send_order(run, c, f.transcode, f.order_number, start);
            if (ok) ++c->follow_head;
        } else {
            ok = send_order(run, c, TC_ORDER_ENTRY_IN, 0.0, start);
        }
        if (!ok) break;
        if (run->interval_ns > 0) c->next_send_ns += run->interval_ns;
    }
    // Follow-ups beyond the client's share of requests are dropped.
    if (c->sent >= total) c->follow_head = c->follow_tail;
    if (c->sent >= total && c->outstanding == 0) {
        if (!run->load->logoff) {
            c->state = LOAD_DONE;
        } else if (s->credit > 0) {
            send_simple(run, c, TC_LOGOFF_REQUEST);
            c->state = LOAD_LOGOFF;
        }
    }
}

void on_message(load_run_struct *run, load_client_struct *c, const uint8_t *m, int length, int64_t now_ns) {
    const peer_market_struct *market = c->session->market;
    const uint16_t transcode = get_be16(m + market->transcode_offset);
    const int16_t error = int16_t(get_be16(m + market->error_offset));
    const int32_t user = c->session->user_id;
    switch (transcode) {
        case TC_INVITATION:
            return;
        case TC_USER_SIGNON_RESPONSE:
            if (c->state != LOAD_SIGNON) break;
            if (error != 0) {
                load_error(run, "sign-on refused", user);
                c->state = LOAD_DONE;
                return;
            }
            send_simple(run, c, TC_SYSTEM_INFORMATION_IN);
            c->state = LOAD_SYSTEM_INFORMATION;
            return;
        case TC_SYSTEM_INFORMATION_OUT:
            if (c->state != LOAD_SYSTEM_INFORMATION) break;
            if (error != 0) {
                load_error(run, "system information refused", user);
                c->state = LOAD_DONE;
                return;
            }
            c->state = LOAD_READY;
            ++run->report->clients_ready;
            c->next_send_ns = now_ns;
            return;
        case TC_TRADE_CONFIRMATION:
            ++run->report->trades;
            return;
        default:
            break;
    }
    if (transcode != TC_ORDER_CONFIRMATION_OUT && transcode != TC_ORDER_MOD_CONFIRMATION_OUT &&
        transcode != TC_ORDER_CANCEL_CONFIRMATION_OUT && transcode != 2042 && transcode != 2072 && transcode != 2231) {
        ++run->report->unexpected;
        return;
    }
    if (length < market->order_length) {
        ++run->report->unexpected;
        return;
    }
    const uint32_t reference = peer_order_reference(market, m);
    load_slot_struct &slot = c->slots[reference % LOAD_SLOTS];
    if (slot.reference != reference || reference == 0) {
        ++run->report->unexpected;
        return;
    }
    const bool confirmed = transcode == answer_of(slot.transcode) && error == 0;
    if (!confirmed) ++run->report->rejected;
    run->samples.push_back(now_ns - slot.start_ns);
    run->last_answer_ns = now_ns;
    ++run->report->answered;
    --c->outstanding;
    const uint16_t asked = slot.transcode;
    slot.reference = 0;
    if (run->load->cycle && confirmed && asked != TC_ORDER_CANCEL_IN) {
        load_follow_struct &f = c->follows[c->follow_tail++ % LOAD_SLOTS];
        f.order_number = peer_order_number(market, m);
        f.transcode = asked == TC_ORDER_ENTRY_IN ? TC_ORDER_MOD_IN : TC_ORDER_CANCEL_IN;
    }
}

double percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0.0;
    size_t index = static_cast<size_t>(p * double(sorted.size() - 1) + 0.5);
    return double(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

}  // namespace

tws_load_config_struct tws_load_default_config() {
    tws_load_config_struct l{};
    l.clients = 1;
    l.messages_per_client = 1000;
    l.first_user_id = 1001;
    l.window = 1;
    l.drain_ms = 5000;
    l.logoff = true;
    return l;
}

int tws_client_run_load(const tws_client_config_struct *config, const tws_load_config_struct *load,
                        tws_load_report_struct *report) {
    *report = tws_load_report_struct{};
    if (load->clients < 1 || load->messages_per_client < 0 || load->window < 1 ||
        uint32_t(load->window) >= LOAD_SLOTS) {
        std::snprintf(report->first_error, sizeof report->first_error, "invalid load settings");
        report->errors = 1;
        return KI_ERROR;
    }
    auto *run = new (std::nothrow) load_run_struct{};
    if (!run) return KI_ERROR;
    run->config = config;
    run->load = load;
    run->report = report;
    run->interval_ns = load->rate > 0 ? static_cast<int64_t>(1e9 * load->clients / load->rate) : 0;
    run->samples.reserve(size_t(load->clients) * size_t(load->messages_per_client));
    run->clients.resize(load->clients);
    for (int i = 0; i < load->clients; ++i) {
        load_client_struct &c = run->clients[i];
        c.next_reference = 1;
        c.slots = new load_slot_struct[LOAD_SLOTS]();
        c.follows = new load_follow_struct[LOAD_SLOTS]();
        c.session = tws_session_connect(config, load->first_user_id + i);
        c.state = c.session ? LOAD_ADMISSION : LOAD_DONE;
        if (!c.session) load_error(run, "cannot connect", load->first_user_id + i);
    }
    // Rate mode wakes for each scheduled request; the default timer slack would make every one late.
    if (run->interval_ns > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<pollfd> fds(load->clients);
    const int64_t started = peer_now_ns();
    int64_t last_progress = started;
    for (;;) {
        int active = 0;
        int64_t next_timeout_ns = 100000000;
        const int64_t now_before = peer_now_ns();
        for (int i = 0; i < load->clients; ++i) {
            load_client_struct &c = run->clients[i];
            fds[i] = {-1, 0, 0};
            if (c.state == LOAD_DONE) continue;
            ++active;
            fds[i].fd = c.session->fd;
            fds[i].events = POLLIN;
            if (peer_send_buffer_pending(&c.session->out) > 0) fds[i].events |= POLLOUT;
            if (run->interval_ns > 0 && c.state == LOAD_READY && c.sent < load->messages_per_client &&
                c.session->credit > 0) {
                next_timeout_ns = std::clamp<int64_t>(c.next_send_ns - now_before, 0, next_timeout_ns);
            }
        }
        if (active == 0) break;
        // The drain time-out runs from the last answer or request.
        if ((now_before - last_progress) / 1000000 > load->drain_ms) {
            load_error(run, "no progress within the drain time; stopping", 0);
            break;
        }
        const timespec wait{time_t(next_timeout_ns / 1000000000), long(next_timeout_ns % 1000000000)};
        ppoll(fds.data(), fds.size(), &wait, nullptr);
        const int64_t now = peer_now_ns();
        for (int i = 0; i < load->clients; ++i) {
            load_client_struct &c = run->clients[i];
            if (c.state == LOAD_DONE) continue;
            tws_session_struct *s = c.session;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const int rc = tws_session_receive(s, 0);
                const uint8_t *m = nullptr;
                int length = 0;
                while (tws_session_next(s, &m, &length) == KI_SUCCESS) {
                    on_message(run, &c, m, length, now);
                    last_progress = now;
                }
                if (rc == KI_DISCONNECT || s->closed) {
                    if (c.state != LOAD_LOGOFF) load_error(run, "connection closed by the gateway", s->user_id);
                    c.state = LOAD_DONE;
                    continue;
                }
            }
            const uint64_t sent_before = run->report->sent;
            advance(run, &c, now);
            if (run->report->sent != sent_before) last_progress = now;
            if (tws_session_flush(s) == KI_DISCONNECT) {
                load_error(run, "send failed", s->user_id);
                c.state = LOAD_DONE;
            }
        }
    }
    for (auto &c : run->clients) {
        report->lost += uint64_t(c.outstanding);
        if (c.session && c.session->errors != 0) {
            if (report->errors == 0) {
                std::snprintf(report->first_error, sizeof report->first_error, "user %d: %.160s", c.session->user_id,
                              c.session->first_error);
            }
            report->errors += c.session->errors;
        }
        tws_session_close(c.session);
        delete[] c.slots;
        delete[] c.follows;
    }
    report->elapsed_seconds =
        run->last_answer_ns > run->first_order_ns ? double(run->last_answer_ns - run->first_order_ns) / 1e9 : 0.0;
    report->throughput = report->elapsed_seconds > 0 ? double(report->answered) / report->elapsed_seconds : 0.0;
    std::sort(run->samples.begin(), run->samples.end());
    report->p50_us = percentile(run->samples, 0.50);
    report->p99_us = percentile(run->samples, 0.99);
    report->p999_us = percentile(run->samples, 0.999);
    report->max_us = run->samples.empty() ? 0.0 : double(run->samples.back()) / 1000.0;
    const uint64_t expected = uint64_t(load->clients) * uint64_t(load->messages_per_client);
    const bool ok = report->errors == 0 && report->lost == 0 && report->rejected == 0 && report->unexpected == 0 &&
                    report->answered == expected;
    delete run;
    return ok ? KI_SUCCESS : KI_ERROR;
}

void tws_load_print(const tws_load_report_struct *r, FILE *out) {
    std::fprintf(out, "clients %d sent %llu answered %llu lost %llu rejected %llu unexpected %llu trades %llu errors %llu\n",
                 r->clients_ready, static_cast<unsigned long long>(r->sent),
                 static_cast<unsigned long long>(r->answered), static_cast<unsigned long long>(r->lost),
                 static_cast<unsigned long long>(r->rejected), static_cast<unsigned long long>(r->unexpected),
                 static_cast<unsigned long long>(r->trades), static_cast<unsigned long long>(r->errors));
    std::fprintf(out, "elapsed %.3f s throughput %.0f msg/s\n", r->elapsed_seconds, r->throughput);
    std::fprintf(out, "rtt us p50 %.1f p99 %.1f p99.9 %.1f max %.1f\n", r->p50_us, r->p99_us, r->p999_us, r->max_us);
    if (r->first_error[0]) std::fprintf(out, "first error: %s\n", r->first_error);
}
