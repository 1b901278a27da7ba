// Burst listening over many trader workstation connections in one poll loop.
#include "tws_burst.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "byte_order.h"
#include "ki_status.h"
#include "peer_messages.h"
#include "peer_net.h"

namespace {

// Client states in the order a burst normally runs them. Any failure jumps straight to BURST_DONE,
// and a client in BURST_DONE is left out of the poll set and is never touched again.
enum burst_state : int {
    BURST_ADMISSION,
    BURST_SIGNON,
    BURST_SYSTEM_INFORMATION,
    BURST_LISTEN,
    BURST_COMPLETE,  // the last message of the burst is in; the logoff waits for credit
    BURST_LOGOFF,
    BURST_DONE,
};

struct burst_client_struct {
    tws_session_struct *session;
    int state;
    // Burst messages accepted in order. At the end, per_user minus this is added to the lost
    // count, so numbers that were jumped over and a client that never connected both show up
    // there.
    int delivered;
    int64_t next_number;  // burst number due next
};

// One run's state, shared by every handler below. message is a scratch frame that each request is
// built into and queued from straight away, so one buffer serves all clients.
struct burst_run_struct {
    const tws_client_config_struct *config;
    const tws_burst_config_struct *burst;
    tws_load_report_struct *report;
    std::vector<burst_client_struct> clients;
    // One delivery latency in nanoseconds per accepted message. Space for clients times per_user
    // samples is reserved up front.
    std::vector<int64_t> samples;
    // Set by the first call to announce_ready, even when no ready file is configured, so that call
    // happens at most once per run.
    bool announced;
    // Zero means no message has been accepted yet. After that it holds the smallest send stamp
    // seen.
    int64_t first_stamp_ns;
    int64_t last_stamp_ns;
    int64_t last_delivery_ns;
    uint8_t message[PEER_MAX_FRAME];
};

// Every call increments the error count, but only the first one formats its text into first_error.
// vsnprintf truncates the detail to 159 characters.
__attribute__((format(printf, 3, 4))) void burst_error(burst_run_struct *run, int32_t user, const char *format, ...) {
    if (run->report->errors++ != 0) return;
    char detail[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    std::snprintf(run->report->first_error, sizeof run->report->first_error, "user %d: %s", user, detail);
}

// Builds a sign-on or system information request from the session and config into run->message,
// and builds a logoff for any other transcode. The frame is then queued on the session.
void send_simple(burst_run_struct *run, burst_client_struct *c, uint16_t transcode) {
    tws_session_struct *s = c->session;
    int n = 0;
    if (transcode == TC_USER_SIGNON_REQUEST) {
        n = peer_build_signon(s->market, run->message, s->user_id, run->config->password, run->config->broker_id,
                              run->config->version);
    } else if (transcode == TC_SYSTEM_INFORMATION_IN) {
        n = peer_build_system_information(s->market, run->message, s->user_id);
    } else {
        n = peer_build_logoff(s->market, run->message, s->user_id);
    }
    tws_session_queue(s, run->message, n, false);
}

// Requests that wait for invitation credit: the sign-on after admission, the logoff at the end.
void advance(burst_run_struct *run, burst_client_struct *c) {
    tws_session_struct *s = c->session;
    // Sign-on goes out only once the gateway has admitted the session and granted credit.
    // Otherwise the client stays in admission and is tried again on the next pass of the loop.
    if (c->state == BURST_ADMISSION && s->admitted && s->credit > 0) {
        send_simple(run, c, TC_USER_SIGNON_REQUEST);
        c->state = BURST_SIGNON;
    } else if (c->state == BURST_COMPLETE) {
        if (!run->burst->logoff) {
            c->state = BURST_DONE;
        } else if (s->credit > 0) {
            send_simple(run, c, TC_LOGOFF_REQUEST);
            c->state = BURST_LOGOFF;
        }
    }
}

// Written under a temporary name and renamed, so that a reader never sees it half done.
void announce_ready(burst_run_struct *run) {
    // Marked first, so a run without a ready file also counts as announced and is not checked
    // again.
    run->announced = true;
    if (!run->burst->ready_file) return;
    const std::string temporary = std::string(run->burst->ready_file) + ".tmp";
    FILE *f = std::fopen(temporary.c_str(), "w");
    // The count written is clients_ready, which equals the number of clients when this is called.
    // fclose runs whenever the file opened, even after a failed write. The rename is tried only if
    // the open, the write and the close all succeeded, and any failure is a single error under
    // user 0.
    const bool written = f && std::fprintf(f, "%d\n", run->report->clients_ready) > 0;
    if ((f && std::fclose(f) != 0) || !written || std::rename(temporary.c_str(), run->burst->ready_file) != 0) {
        burst_error(run, 0, "cannot write %s", run->burst->ready_file);
    }
}

void on_burst_message(burst_run_struct *run, burst_client_struct *c, const uint8_t *m, int length, int64_t now) {
    const peer_market_struct *market = c->session->market;
    const int32_t user = c->session->user_id;
    // A burst message must be exactly one trade confirmation long and name this session's own
    // trader. Anything else is counted unexpected and not used.
    if (length != market->trade_length || peer_get_trader(market, m) != user) {
        ++run->report->unexpected;
        burst_error(run, user, "trade of %d bytes for trader %d", length, peer_get_trader(market, m));
        return;
    }
    // The send stamp is big-endian at time stamp 2's offset, and the burst number is the trade's
    // order number read as a double.
    const int64_t stamp = int64_t(get_be64(m + market->time_stamp2_offset));
    const double number = peer_get_double(m + market->trade_order_number_offset);
    // The negated range test also refuses NaN. The floor test refuses fractions, so 2.5 is refused
    // with per_user 1000. A stamp later than the local receive time is refused as well.
    if (stamp <= 0 || stamp > now || !(number >= 1.0 && number <= double(run->burst->per_user)) ||
        number != std::floor(number)) {
        ++run->report->unexpected;
        burst_error(run, user, "trade with burst number %.0f and send stamp %lld", number, (long long)stamp);
        return;
    }
    const int64_t n = int64_t(number);
    // A number below the one due is a repeat. For example, 2 arriving when 3 is due is counted
    // unexpected, and delivered and next_number stay as they were.
    if (n < c->next_number) {
        ++run->report->unexpected;
        burst_error(run, user, "burst message %lld again after %lld", (long long)n, (long long)(c->next_number - 1));
        return;
    }
    // Messages skipped over count as lost at the end.
    if (n > c->next_number) {
        burst_error(run, user, "burst messages %lld to %lld missing", (long long)c->next_number, (long long)(n - 1));
    }
    c->next_number = n + 1;
    ++c->delivered;
    ++run->report->answered;
    ++run->report->trades;
    // The latency is local receive time minus the sender's stamp, in nanoseconds, using the same
    // read time for every message of one read.
    run->samples.push_back(now - stamp);
    if (run->first_stamp_ns == 0 || stamp < run->first_stamp_ns) run->first_stamp_ns = stamp;
    run->last_stamp_ns = std::max(run->last_stamp_ns, stamp);
    run->last_delivery_ns = now;
    // Reaching per_user completes the burst even if earlier numbers were skipped. Anything
    // arriving afterwards finds the client out of BURST_LISTEN and counts as unexpected.
    if (n == run->burst->per_user) c->state = BURST_COMPLETE;
}

// Each answer is taken only in the state that expects it. A sign-on response moves the client on
// to system information, and a system information answer makes it ready to listen. Refusals end
// the client with an error. A known transcode in the wrong state, and every unknown one, falls out
// of the switch into the unexpected count.
void on_message(burst_run_struct *run, burst_client_struct *c, const uint8_t *m, int length, int64_t now) {
    const peer_market_struct *market = c->session->market;
    const uint16_t transcode = get_be16(m + market->transcode_offset);
    const int16_t error = int16_t(get_be16(m + market->error_offset));
    const int32_t user = c->session->user_id;
    switch (transcode) {
        case TC_INVITATION:
            return;
        case TC_USER_SIGNON_RESPONSE:
            if (c->state != BURST_SIGNON) break;
            if (error != 0) {
                burst_error(run, user, "sign-on refused with %d", error);
                c->state = BURST_DONE;
                return;
            }
            send_simple(run, c, TC_SYSTEM_INFORMATION_IN);
            c->state = BURST_SYSTEM_INFORMATION;
            return;
        case TC_SYSTEM_INFORMATION_OUT:
            if (c->state != BURST_SYSTEM_INFORMATION) break;
            if (error != 0) {
                burst_error(run, user, "system information refused with %d", error);
                c->state = BURST_DONE;
                return;
            }
            c->state = BURST_LISTEN;
            // The client leaves BURST_SYSTEM_INFORMATION here, so each client is counted ready at
            // most once.
            ++run->report->clients_ready;
            return;
        case TC_TRADE_CONFIRMATION:
            if (c->state != BURST_LISTEN) break;
            on_burst_message(run, c, m, length, now);
            return;
        default:
            break;
    }
    ++run->report->unexpected;
}

// Nearest-rank pick from sorted nanosecond samples, returned in microseconds. Example: with 1000
// samples and p 0.99, 0.99 × 999 + 0.5 = 989.51 gives index 989. An empty set gives 0.
double percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0.0;
    const size_t index = static_cast<size_t>(p * double(sorted.size() - 1) + 0.5);
    return double(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

}  // namespace

// Zero-initialised first, so ready_file starts null.
tws_burst_config_struct tws_burst_default_config() {
    tws_burst_config_struct b{};
    b.clients = 1;
    b.first_user_id = 1001;
    b.per_user = 1000;
    b.idle_ms = 5000;
    b.logoff = true;
    return b;
}

int tws_client_run_burst(const tws_client_config_struct *config, const tws_burst_config_struct *burst,
                         tws_burst_report_struct *burst_report) {
    *burst_report = tws_burst_report_struct{};
    tws_load_report_struct *report = &burst_report->load;
    // Bad settings are reported through the report, and the function returns before any connection
    // is opened.
    if (burst->clients < 1 || burst->per_user < 1 || burst->idle_ms < 1) {
        std::snprintf(report->first_error, sizeof report->first_error, "invalid burst settings");
        report->errors = 1;
        return KI_ERROR;
    }
    auto *run = new (std::nothrow) burst_run_struct{};
    // If the allocation fails, the report stays zeroed, with no error text.
    if (!run) return KI_ERROR;
    run->config = config;
    run->burst = burst;
    run->report = report;
    run->samples.reserve(size_t(burst->clients) * size_t(burst->per_user));
    run->clients.resize(burst->clients);
    for (int i = 0; i < burst->clients; ++i) {
        burst_client_struct &c = run->clients[i];
        c.next_number = 1;
        c.session = tws_session_connect(config, burst->first_user_id + i);
        // A client that cannot connect starts as done with an error. Its whole burst will count as
        // lost.
        c.state = c.session ? BURST_ADMISSION : BURST_DONE;
        if (!c.session) burst_error(run, burst->first_user_id + i, "cannot connect");
    }
    std::vector<pollfd> fds(burst->clients);
    int64_t last_progress = peer_now_ns();
    for (;;) {
        int active = 0;
        for (int i = 0; i < burst->clients; ++i) {
            burst_client_struct &c = run->clients[i];
            // A finished client gets fd -1 so poll skips it, while fds stays indexed the same way
            // as clients.
            fds[i] = {-1, 0, 0};
            if (c.state == BURST_DONE) continue;
            ++active;
            fds[i].fd = c.session->fd;
            fds[i].events = POLLIN;
            // Writes are watched only while the send buffer holds data. Otherwise a writable
            // socket would wake poll on every pass.
            if (peer_send_buffer_pending(&c.session->out) > 0) fds[i].events |= POLLOUT;
        }
        if (active == 0) break;
        // last_progress moves only when a message arrives, so a stall during sign-on counts too.
        // Integer milliseconds are used: with idle_ms 5000 the run stops after 5001 ms of silence.
        if ((peer_now_ns() - last_progress) / 1000000 > burst->idle_ms) {
            burst_error(run, 0, "no progress within the idle time; stopping");
            break;
        }
        // The 100 ms timeout makes the idle check run even when no socket is active. An
        // interrupted poll just goes round again.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            burst_error(run, 0, "poll failed");
            break;
        }
        for (int i = 0; i < burst->clients; ++i) {
            burst_client_struct &c = run->clients[i];
            if (c.state == BURST_DONE) continue;
            tws_session_struct *s = c.session;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const int rc = tws_session_receive(s, 0);
                // One delivery time per read: what one read brings in arrived together.
                const int64_t now = peer_now_ns();
                const uint8_t *m = nullptr;
                int length = 0;
                while (tws_session_next(s, &m, &length) == KI_SUCCESS) {
                    on_message(run, &c, m, length, now);
                    last_progress = now;
                }
                // Messages already read are handled first. After that, a close is an error unless
                // the client had sent its logoff.
                if (rc == KI_DISCONNECT || s->closed) {
                    if (c.state != BURST_LOGOFF) burst_error(run, s->user_id, "connection closed by the gateway");
                    c.state = BURST_DONE;
                    continue;
                }
            }
            // Runs on every pass whether or not the socket had events. That way credit that came
            // in with a read can release a waiting sign-on or logoff, which flush then pushes out.
            advance(run, &c);
            if (tws_session_flush(s) == KI_DISCONNECT) {
                burst_error(run, s->user_id, "send failed");
                c.state = BURST_DONE;
            }
        }
        // Fires only when every client has reached listening. If any client failed before that, no
        // ready file is ever written.
        if (!run->announced && report->clients_ready == burst->clients) announce_ready(run);
    }
    for (auto &c : run->clients) {
        // The lost count is what was due minus what was accepted in order, whether the gap came
        // from skipped numbers, an early stop or a failed connection.
        report->lost += uint64_t(burst->per_user - c.delivered);
        // Frame faults counted by the session are added to the run's total. A session's text
        // becomes first_error only if the run itself recorded none.
        if (c.session && c.session->errors != 0) {
            if (report->errors == 0) {
                std::snprintf(report->first_error, sizeof report->first_error, "user %d: %.160s", c.session->user_id,
                              c.session->first_error);
            }
            report->errors += c.session->errors;
        }
        tws_session_close(c.session);
    }
    // sent is what the exchange owed: clients × per_user, not a count of anything sent from here.
    report->sent = uint64_t(burst->clients) * uint64_t(burst->per_user);
    // The throughput window runs from the earliest send stamp to the last local delivery. Both
    // come from the monotonic clock, and the window is zero when nothing arrived.
    report->elapsed_seconds =
        run->last_delivery_ns > run->first_stamp_ns ? double(run->last_delivery_ns - run->first_stamp_ns) / 1e9 : 0.0;
    report->throughput = report->elapsed_seconds > 0 ? double(report->answered) / report->elapsed_seconds : 0.0;
    // Spread of the send stamps themselves. It is zero when nothing was accepted.
    burst_report->send_seconds = double(run->last_stamp_ns - run->first_stamp_ns) / 1e9;
    std::sort(run->samples.begin(), run->samples.end());
    report->p50_us = percentile(run->samples, 0.50);
    report->p99_us = percentile(run->samples, 0.99);
    report->p999_us = percentile(run->samples, 0.999);
    report->max_us = run->samples.empty() ? 0.0 : double(run->samples.back()) / 1000.0;
    // Success needs no errors, no losses, no unexpected messages, every due message delivered, and
    // every client having reached listening.
    const bool ok = report->errors == 0 && report->lost == 0 && report->unexpected == 0 &&
                    report->answered == report->sent && report->clients_ready == burst->clients;
    delete run;
    return ok ? KI_SUCCESS : KI_ERROR;
}

void tws_burst_print(const tws_burst_report_struct *report, FILE *out) {
    tws_load_print(&report->load, out);
    std::fprintf(out, "burst sent over %.3f s\n", report->send_seconds);
}
