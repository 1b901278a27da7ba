// fix_load: FIX 4.2 order load on the engine's threaded socket initiator. N sessions log on, send
// the TradingSessionStatusRequest with one entry per journal stream that the Logon reply names
// (tag 6014), wait for the TradingSessionStatus, then send NewOrderSingle requests at a fixed total
// rate or in a closed loop (a window of outstanding orders per session). Each ExecutionReport is
// matched to its order by ClOrdID; the round trip runs on the monotonic clock (paced orders count
// from their scheduled time, so a stalled peer shows in the tail). Prints percentiles, throughput
// and losses; the exit status is 0 only when every order was answered with a New and nothing failed.
// With --duration it sends at its rate for that time, prints a window line every --report-every
// seconds (tests/peers/peer_load_window.h), and rides out lost sessions: the engine logs on again,
// the trading session status is asked again, orders are sent again once it is open. Orders
// outstanding at a Logout or past the answer time-out are given up and counted unanswered; a
// BusinessMessageReject or Reject of an order (RefSeqNum) answers it as refused. The exit status
// of a timed run is 0 without doubled or unexpected answers and without orders lost at the end.
#include <getopt.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_load_window.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications
#include <quickfix/Application.h>
#include <quickfix/FileLog.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSocketInitiator.h>

namespace {

constexpr int TAG_STREAM_COUNT = 6014;
constexpr int TAG_NO_ON_BEHALF_OF_LOCATION_ID = 6015;
constexpr int TAG_LAST_HOST_MESSAGE_TIME = 6001;
// The gateway carries ClOrdID as a 32-bit integer and refuses values above this.
constexpr long long MAX_CLORDID = 2000000000;
// Sent messages per session whose sequence number maps back to an order, for rejects.
constexpr uint32_t SEQUENCE_RING = 1u << 16;
constexpr uint32_t NO_ORDER = 0xFFFFFFFFu;
constexpr int64_t HOUSEKEEPING_NS = 10000000;
constexpr int64_t STATUS_RETRY_NS = 500000000;

struct load_options {
    std::string host = "127.0.0.1";
    int port = 0;
    int sessions = 1;
    long trader = 2001;  // trader id of the first session; the others count up from it
    std::string member = "MEMB1";
    int branch = 1;
    std::string target = "ZEM";
    int messages = 1000;  // orders per session
    double rate = 0;      // total orders per second; 0 runs the closed loop
    int window = 1;       // closed loop: outstanding orders per session
    long long first_clordid = 1;
    std::string password = "secret1";
    std::string version = "100000";
    std::string dictionary;              // data dictionary; validation is on when given
    std::vector<std::string> settings;   // further engine settings, KEY=VALUE (SocketNodelay=Y unless given)
    std::string log_dir;                 // engine file log of the initiator, for a look afterwards
    int logon_timeout_ms = 20000;
    int drain_ms = 5000;
    int duration_s = 0;          // timed run; 0 counts --messages
    int report_every_s = 0;      // a window line every this often; 0 none
    int answer_timeout_ms = 10000;
};

bool timed(const load_options &o) { return o.duration_s > 0; }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_until_ns(int64_t when) {
    const timespec at{time_t(when / 1000000000), long(when % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

enum session_phase : int { PHASE_CONNECTING, PHASE_LOGGED_ON, PHASE_READY, PHASE_FAILED };
enum order_state : uint8_t { ORDER_UNSENT, ORDER_OUTSTANDING, ORDER_ANSWERED, ORDER_GIVEN_UP };

struct session_state {
    FIX::SessionID id;
    int index = 0;
    std::atomic<int> phase{PHASE_CONNECTING};
    std::atomic<int> streams{0};
    std::atomic<int> next_order{0};  // closed loop: the session's next order number
    std::atomic<int64_t> status_due_ns{0};  // timed run: when to ask the trading session status; 0 never
    std::atomic<int64_t> down_ns{0};        // timed run: when the session was lost, until ready again
    // Sequence number (high half) and order index (low half) of sent application messages.
    std::unique_ptr<std::atomic<uint64_t>[]> sequences{new std::atomic<uint64_t>[SEQUENCE_RING]};
    session_state() { clear_sequences(); }
    void clear_sequences() {
        for (uint32_t i = 0; i < SEQUENCE_RING; ++i) sequences[i].store(0, std::memory_order_relaxed);
    }
};

// Counters that the engine's threads and the sending thread add to.
struct shared_counts {
    std::atomic<uint64_t> sent{0}, answered{0}, refused{0}, unanswered{0}, doubled{0}, late{0}, closes{0};
    peer_window_counts_struct take() {
        peer_window_counts_struct c{};
        c.sent = sent.exchange(0);
        c.answered = answered.exchange(0);
        c.refused = refused.exchange(0);
        c.unanswered = unanswered.exchange(0);
        c.doubled = doubled.exchange(0);
        c.late = late.exchange(0);
        c.closes = closes.exchange(0);
        return c;
    }
};

class load_application : public FIX::Application {
  public:
    load_application(const load_options &options, std::vector<std::unique_ptr<session_state>> &sessions,
                     size_t total)
        : options_(options), sessions_(sessions), total_(total), start_ns_(new std::atomic<int64_t>[total_]),
          rtt_ns_(new std::atomic<int64_t>[total_]), state_(new std::atomic<uint8_t>[total_]) {
        for (size_t i = 0; i < total_; ++i) {
            start_ns_[i].store(0, std::memory_order_relaxed);
            rtt_ns_[i].store(0, std::memory_order_relaxed);
            state_[i].store(ORDER_UNSENT, std::memory_order_relaxed);
        }
        peer_latency_clear(&window_latency_);
        peer_latency_clear(&total_latency_);
    }

    void onCreate(const FIX::SessionID &) {}
    void onLogon(const FIX::SessionID &id) {
        session_state *s = find(id);
        if (!s) return;
        if (timed(options_)) {
            // The engine numbers from 1 again: what the old numbers named is gone.
            s->clear_sequences();
            s->status_due_ns.store(now_ns());
            set_phase(*s, PHASE_LOGGED_ON, -1);
        } else {
            set_phase(*s, PHASE_LOGGED_ON, PHASE_CONNECTING);
        }
    }
    void onLogout(const FIX::SessionID &id) {
        session_state *s = find(id);
        if (!s || stopping_.load()) return;
        if (timed(options_)) {
            const int was = s->phase.exchange(PHASE_CONNECTING);
            s->status_due_ns.store(0);
            if (was == PHASE_LOGGED_ON || was == PHASE_READY) {
                int64_t none = 0;
                s->down_ns.compare_exchange_strong(none, now_ns());
                counts_.closes.fetch_add(1);
                total_closes_.fetch_add(1);
            }
            give_up_session(s->index, INT64_MAX);
            changed_.notify_all();
            return;
        }
        note_error(id, "session logged out");
        set_phase(*s, PHASE_FAILED, -1);
    }
    void toAdmin(FIX::Message &message, const FIX::SessionID &) {
        if (message.getHeader().getField(FIX::FIELD::MsgType) != "A") return;
        message.setField(FIX::FIELD::RawDataLength, std::to_string(options_.version.size()));
        message.setField(FIX::FIELD::RawData, options_.version);
        message.setField(FIX::FIELD::Password, options_.password);
    }
    // Called as each application message goes out, numbered: its number names the order in rejects.
    void toApp(FIX::Message &message, const FIX::SessionID &id) throw(FIX::DoNotSend) {
        session_state *s = find(id);
        if (!s) return;
        const FIX::Header &header = message.getHeader();
        if (!header.isSetField(FIX::FIELD::MsgSeqNum)) return;
        const uint32_t seq = static_cast<uint32_t>(std::atoi(header.getField(FIX::FIELD::MsgSeqNum).c_str()));
        uint32_t order = NO_ORDER;
        if (header.getField(FIX::FIELD::MsgType) == "D" && message.isSetField(FIX::FIELD::ClOrdID)) {
            const long long i = std::atoll(message.getField(FIX::FIELD::ClOrdID).c_str()) - options_.first_clordid;
            if (i >= 0 && static_cast<unsigned long long>(i) < total_) order = static_cast<uint32_t>(i);
        }
        s->sequences[seq % SEQUENCE_RING].store(uint64_t(seq) << 32 | order);
    }
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        const int64_t now = now_ns();
        session_state *s = find(id);
        if (!s) return;
        const std::string &type = message.getHeader().getField(FIX::FIELD::MsgType);
        if (type == "A") {
            s->streams.store(message.isSetField(TAG_STREAM_COUNT) ? std::atoi(message.getField(TAG_STREAM_COUNT).c_str())
                                                                  : 0);
        } else if (type == "5") {
            if (!stopping_.load() && !timed(options_)) note_error(id, "Logout: " + text_of(message));
        } else if (type == "3") {
            if (on_reject(*s, message, now)) return;
            note_error(id, "Reject: " + text_of(message));
            if (s->phase.load() != PHASE_READY && !timed(options_)) set_phase(*s, PHASE_FAILED, -1);
        }
    }
    void fromApp(const FIX::Message &message, const FIX::SessionID &id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {
        const int64_t now = now_ns();
        session_state *s = find(id);
        if (!s) return;
        const std::string &type = message.getHeader().getField(FIX::FIELD::MsgType);
        if (type == "8") {
            on_execution_report(*s, message, now);
        } else if (type == "h") {
            if (set_phase(*s, PHASE_READY, PHASE_LOGGED_ON)) {
                const int64_t down = s->down_ns.exchange(0);
                if (down != 0) note_back(now - down);
            }
        } else if (type == "j") {
            if (on_reject(*s, message, now)) return;
            if (timed(options_)) {
                // A refused status request: asked again shortly.
                if (s->phase.load() == PHASE_LOGGED_ON) s->status_due_ns.store(now + STATUS_RETRY_NS);
                return;
            }
            note_error(id, "BusinessMessageReject: " + text_of(message));
            if (s->phase.load() != PHASE_READY) set_phase(*s, PHASE_FAILED, -1);
        }
        // News and other reports are not part of the round trip.
    }

    // Waits until every session has reached the phase; false on failure or time-out.
    bool wait_all(int phase, int timeout_ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool all = true;
            for (const auto &s : sessions_) {
                const int p = s->phase.load();
                if (p == PHASE_FAILED) return false;
                if (p < phase) all = false;
            }
            if (all) return true;
            if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) return false;
        }
    }

    // One NewOrderSingle; order index i carries ClOrdID first_clordid + i. start is the time its
    // round trip counts from.
    bool send_order(session_state &s, size_t i, int64_t start) {
        FIX::Message order;
        order.getHeader().setField(FIX::FIELD::MsgType, "D");
        char clordid[24];
        std::snprintf(clordid, sizeof clordid, "%lld", options_.first_clordid + static_cast<long long>(i));
        char price[24];
        std::snprintf(price, sizeof price, "%.2f", 100.0 + double(i % 100) * 0.05);
        order.setField(FIX::FIELD::ClOrdID, clordid);
        order.setField(FIX::FIELD::HandlInst, "1");
        order.setField(FIX::FIELD::OrderQty, "50");
        order.setField(FIX::FIELD::OrdType, "2");
        order.setField(FIX::FIELD::Price, price);
        order.setField(FIX::FIELD::SecurityID, "35001");
        order.setField(FIX::FIELD::Side, (i & 1) ? "1" : "2");
        order.setField(FIX::FIELD::Symbol, "VELDX");
        order.setField(FIX::FIELD::TimeInForce, "0");
        order.setField(FIX::FIELD::TransactTime, FIX::UtcTimeStampConvertor::convert(FIX::UtcTimeStamp()));
        order.setField(FIX::FIELD::SecurityType, "FUT");
        order.setField(FIX::FIELD::MaturityMonthYear, "202612");
        order.setField(FIX::FIELD::CustomerOrFirm, "1");
        order.setField(FIX::FIELD::MaturityDay, "31");
        order.setField(FIX::FIELD::ComplianceID, "0");
        order.setField(FIX::FIELD::Product, "7");
        start_ns_[i].store(start, std::memory_order_release);
        outstanding_.fetch_add(1);
        state_[i].store(ORDER_OUTSTANDING, std::memory_order_release);
        int64_t expected = 0;
        first_send_ns_.compare_exchange_strong(expected, now_ns());
        bool ok = false;
        try {
            FIX::Session *session = FIX::Session::lookupSession(s.id);
            ok = session != nullptr && session->send(order);
        } catch (const FIX::Exception &) {
            ok = false;
        }
        if (!ok) {
            uint8_t outstanding = ORDER_OUTSTANDING;
            if (state_[i].compare_exchange_strong(outstanding, ORDER_UNSENT)) outstanding_.fetch_sub(1);
            // A timed run counts only what went out; a session that just went down is no fault.
            if (!timed(options_)) note_error(s.id, "order not sent");
            return false;
        }
        sent_.fetch_add(1);
        counts_.sent.fetch_add(1);
        progress_ns_.store(now_ns());
        return true;
    }

    // Closed loop: the session's next order, if it has one left.
    void send_next(session_state &s) {
        const int n = s.next_order.fetch_add(1);
        if (n >= options_.messages) return;
        send_order(s, size_t(s.index) * size_t(options_.messages) + size_t(n), now_ns());
    }

    bool send_status_request(session_state &s) {
        FIX::Message request;
        request.getHeader().setField(FIX::FIELD::MsgType, "g");
        request.setField(FIX::FIELD::TradSesReqID, std::to_string(s.index + 1));
        request.setField(FIX::FIELD::SubscriptionRequestType, "0");
        const int streams = s.streams.load();
        const std::string now = FIX::UtcTimeStampConvertor::convert(FIX::UtcTimeStamp());
        for (int i = 0; i < streams; ++i) {
            FIX::Group entry(TAG_NO_ON_BEHALF_OF_LOCATION_ID, TAG_LAST_HOST_MESSAGE_TIME);
            entry.setField(TAG_LAST_HOST_MESSAGE_TIME, now);
            request.addGroup(entry);
        }
        if (streams == 0) request.setField(TAG_NO_ON_BEHALF_OF_LOCATION_ID, "0");
        try {
            FIX::Session *session = FIX::Session::lookupSession(s.id);
            return session != nullptr && session->send(request);
        } catch (const FIX::Exception &) {
            return false;
        }
    }

    // Timed run: asks the trading session status of sessions logged on again.
    void ask_status_where_due(int64_t now) {
        for (auto &s : sessions_) {
            const int64_t due = s->status_due_ns.load();
            if (due == 0 || now < due || s->phase.load() != PHASE_LOGGED_ON) continue;
            int64_t expected = due;
            if (s->status_due_ns.compare_exchange_strong(expected, 0) && !send_status_request(*s)) {
                s->status_due_ns.store(now + STATUS_RETRY_NS);
            }
        }
    }

    // Gives up the outstanding orders of the session (all sessions: -1) sent before limit_ns.
    void give_up_session(int session, int64_t limit_ns) {
        const size_t end = std::min(total_, size_t(sent_high_.load()));
        for (size_t i = scan_low_.load(); i < end; ++i) {
            if (session >= 0 && session_of(i) != session) continue;
            if (state_[i].load() != ORDER_OUTSTANDING || start_ns_[i].load() >= limit_ns) continue;
            uint8_t outstanding = ORDER_OUTSTANDING;
            if (state_[i].compare_exchange_strong(outstanding, ORDER_GIVEN_UP)) note_given_up();
        }
    }

    // Gives up orders past the answer time-out and moves the scan's start past settled orders.
    void give_up_late(int64_t now) {
        const int64_t limit = now - int64_t(options_.answer_timeout_ms) * 1000000;
        const size_t end = std::min(total_, size_t(sent_high_.load()));
        size_t i = scan_low_.load();
        for (; i < end; ++i) {
            if (state_[i].load() != ORDER_OUTSTANDING) continue;
            if (start_ns_[i].load() >= limit) break;
            uint8_t outstanding = ORDER_OUTSTANDING;
            if (state_[i].compare_exchange_strong(outstanding, ORDER_GIVEN_UP)) note_given_up();
        }
        scan_low_.store(i);
    }
    // The orders of the timed schedule up to i are placed (sent or skipped).
    void placed_up_to(size_t i) { sent_high_.store(int64_t(i)); }

    // The window that ends now, printed; the next starts.
    void report_window(int64_t now, int64_t *window_start) {
        const peer_window_counts_struct c = counts_.take();
        std::lock_guard<std::mutex> hold(latency_mutex_);
        peer_window_print(stdout, peer_wall_ms(), double(now - *window_start) / 1e9, &c, &window_latency_);
        peer_latency_clear(&window_latency_);
        *window_start = now;
    }

    size_t total() const { return total_; }
    uint64_t sent() const { return sent_.load(); }
    uint64_t answered() const { return answered_.load(); }
    uint64_t rejected() const { return rejected_.load(); }
    uint64_t unexpected() const { return unexpected_.load(); }
    uint64_t errors() const { return errors_.load(); }
    uint64_t total_unanswered() const { return total_unanswered_.load(); }
    uint64_t total_doubled() const { return total_doubled_.load(); }
    uint64_t total_late() const { return total_late_.load(); }
    uint64_t total_closes() const { return total_closes_.load(); }
    uint64_t reconnects() const { return reconnects_.load(); }
    double back_max_ms() const { return double(back_max_ns_.load()) / 1e6; }
    int64_t progress_ns() const { return progress_ns_.load(); }
    int64_t first_send_ns() const { return first_send_ns_.load(); }
    int64_t last_answer_ns() const { return last_answer_ns_.load(); }
    bool any_failed() const {
        for (const auto &s : sessions_)
            if (s->phase.load() == PHASE_FAILED) return true;
        return false;
    }
    // Orders sent and neither answered nor given up.
    int64_t outstanding() const { return outstanding_.load(); }
    std::string first_error() {
        std::lock_guard<std::mutex> hold(mutex_);
        return first_error_;
    }
    void stopping() { stopping_.store(true); }
    void note_error(const FIX::SessionID &id, const std::string &text) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (errors_.fetch_add(1) == 0) first_error_ = id.getSenderCompID().getValue() + ": " + text;
    }
    // Round trips of the answered orders, sorted, in nanoseconds.
    std::vector<int64_t> samples() const {
        std::vector<int64_t> out;
        out.reserve(answered_.load());
        for (size_t i = 0; i < total_; ++i) {
            const int64_t v = rtt_ns_[i].load(std::memory_order_acquire);
            if (v > 0) out.push_back(v);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    static std::string text_of(const FIX::Message &message) {
        return message.isSetField(FIX::FIELD::Text) ? message.getField(FIX::FIELD::Text) : std::string("(no text)");
    }

    session_state *find(const FIX::SessionID &id) {
        for (auto &s : sessions_)
            if (s->id == id) return s.get();
        return nullptr;
    }

    // The session an order index belongs to: round robin at a rate, blocks in the closed loop.
    int session_of(size_t i) const {
        return options_.rate > 0 ? int(i % sessions_.size()) : int(i / size_t(options_.messages));
    }

    bool set_phase(session_state &s, int phase, int from) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (from >= 0 && s.phase.load() != from) return false;
            s.phase.store(phase);
        }
        changed_.notify_all();
        return true;
    }

    void note_given_up() {
        outstanding_.fetch_sub(1);
        counts_.unanswered.fetch_add(1);
        total_unanswered_.fetch_add(1);
    }
    void note_back(int64_t ns) {
        reconnects_.fetch_add(1);
        int64_t longest = back_max_ns_.load();
        while (longest < ns && !back_max_ns_.compare_exchange_weak(longest, ns)) {
        }
    }

    // Settles order i by an answer; false when it is not outstanding (counted as what it is).
    bool settle(size_t i) {
        uint8_t was = ORDER_OUTSTANDING;
        if (state_[i].compare_exchange_strong(was, ORDER_ANSWERED)) {
            outstanding_.fetch_sub(1);
            return true;
        }
        if (was == ORDER_ANSWERED) {
            counts_.doubled.fetch_add(1);
            total_doubled_.fetch_add(1);
        } else if (was == ORDER_GIVEN_UP) {
            state_[i].store(ORDER_ANSWERED);
            counts_.late.fetch_add(1);
            total_late_.fetch_add(1);
        } else {
            unexpected_.fetch_add(1);  // never sent
        }
        return false;
    }

    void note_answer(size_t i, int64_t now, bool refused) {
        const int64_t rtt = std::max<int64_t>(1, now - start_ns_[i].load(std::memory_order_acquire));
        rtt_ns_[i].store(rtt, std::memory_order_release);
        {
            std::lock_guard<std::mutex> hold(latency_mutex_);
            peer_latency_add(&window_latency_, rtt);
            peer_latency_add(&total_latency_, rtt);
        }
        if (refused) {
            rejected_.fetch_add(1);
            counts_.refused.fetch_add(1);
        }
        answered_.fetch_add(1);
        counts_.answered.fetch_add(1);
        int64_t last = last_answer_ns_.load();
        while (last < now && !last_answer_ns_.compare_exchange_weak(last, now)) {
        }
        progress_ns_.store(now);
    }

    // A Reject or BusinessMessageReject that names an order by its sequence number answers it as
    // refused; false when it names no order.
    bool on_reject(session_state &s, const FIX::Message &reject, int64_t now) {
        if (!reject.isSetField(FIX::FIELD::RefSeqNum)) return false;
        const uint32_t seq = static_cast<uint32_t>(std::atoi(reject.getField(FIX::FIELD::RefSeqNum).c_str()));
        const uint64_t entry = s.sequences[seq % SEQUENCE_RING].load();
        const uint32_t order = static_cast<uint32_t>(entry);
        if (uint32_t(entry >> 32) != seq || entry == 0 || order == NO_ORDER) return false;
        if (settle(order)) note_answer(order, now, true);
        if (options_.rate <= 0) send_next(s);
        return true;
    }

    void on_execution_report(session_state &s, const FIX::Message &report, int64_t now) {
        const char *text = report.isSetField(FIX::FIELD::ClOrdID) ? report.getField(FIX::FIELD::ClOrdID).c_str() : "";
        char *end = nullptr;
        const long long clordid = std::strtoll(text, &end, 10);
        const long long i = clordid - options_.first_clordid;
        if (end == text || *end != 0 || i < 0 || static_cast<unsigned long long>(i) >= total_) {
            unexpected_.fetch_add(1);
            return;
        }
        if (!settle(size_t(i))) return;
        const bool is_new = report.isSetField(FIX::FIELD::ExecType) && report.getField(FIX::FIELD::ExecType) == "0" &&
                            report.isSetField(FIX::FIELD::OrdStatus) && report.getField(FIX::FIELD::OrdStatus) == "0";
        if (!is_new && !timed(options_)) {
            note_error(s.id, "ExecutionReport for ClOrdID " + std::string(text) + " is not New: " + text_of(report));
        }
        note_answer(size_t(i), now, !is_new);
        if (options_.rate <= 0) send_next(s);
    }

    const load_options &options_;
    std::vector<std::unique_ptr<session_state>> &sessions_;
    size_t total_;
    std::unique_ptr<std::atomic<int64_t>[]> start_ns_;  // per order: when its round trip starts
    std::unique_ptr<std::atomic<int64_t>[]> rtt_ns_;    // per order: 0 until answered
    std::unique_ptr<std::atomic<uint8_t>[]> state_;     // per order: an order_state
    std::atomic<uint64_t> sent_{0}, answered_{0}, rejected_{0}, unexpected_{0}, errors_{0};
    std::atomic<uint64_t> total_unanswered_{0}, total_doubled_{0}, total_late_{0}, total_closes_{0}, reconnects_{0};
    std::atomic<int64_t> first_send_ns_{0}, last_answer_ns_{0}, progress_ns_{0}, back_max_ns_{0};
    std::atomic<int64_t> outstanding_{0};
    std::atomic<size_t> scan_low_{0};   // no order below it is outstanding
    std::atomic<int64_t> sent_high_{0};  // timed run: orders placed so far; else all
    std::atomic<bool> stopping_{false};
    shared_counts counts_;
    std::mutex latency_mutex_;
    peer_latency_histogram_struct window_latency_;
    peer_latency_histogram_struct total_latency_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string first_error_;
};

std::string comp_id(const load_options &o, int i) {
    return std::to_string(o.trader + i) + "," + o.member + "," + std::to_string(o.branch);
}

std::string settings_text(const load_options &o) {
    std::ostringstream s;
    // A timed run logs on again soon after a lost session.
    s << "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=" << o.host << "\nSocketConnectPort=" << o.port
      << "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=" << (timed(o) ? 1 : 30)
      << "\nResetOnLogon=Y\n";
    bool nodelay_given = false;
    for (const std::string &setting : o.settings) nodelay_given |= setting.rfind("SocketNodelay=", 0) == 0;
    if (!nodelay_given) s << "SocketNodelay=Y\n";
    if (o.dictionary.empty()) {
        s << "UseDataDictionary=N\n";
    } else {
        s << "UseDataDictionary=Y\nDataDictionary=" << o.dictionary << "\n";
    }
    if (!o.log_dir.empty()) s << "FileLogPath=" << o.log_dir << "\n";
    for (const std::string &setting : o.settings) s << setting << "\n";
    for (int i = 0; i < o.sessions; ++i) {
        s << "\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=" << comp_id(o, i) << "\nTargetCompID=" << o.target << "\n";
    }
    return s.str();
}

double percentile(const std::vector<int64_t> &sorted, double p) {
    if (sorted.empty()) return 0.0;
    const size_t index = static_cast<size_t>(p * double(sorted.size() - 1) + 0.5);
    return double(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: fix_load --port N [options]\n"
                 "  --host ADDRESS        acceptor address (default 127.0.0.1)\n"
                 "  --port N              acceptor port\n"
                 "  --sessions N          FIX sessions (default 1)\n"
                 "  --trader N            trader id of the first session, counted up for the others (default 2001)\n"
                 "  --member ID           member id in the SenderCompID (default MEMB1)\n"
                 "  --branch N            branch id in the SenderCompID (default 1)\n"
                 "  --target ID           TargetCompID (default ZEM)\n"
                 "  --messages N          orders per session (default 1000)\n"
                 "  --rate R              total orders per second; without it the closed loop runs\n"
                 "  --window N            closed loop: outstanding orders per session (default 1)\n"
                 "  --first-clordid N     ClOrdID of the first order (default 1)\n"
                 "  --password TEXT       Logon password (default secret1)\n"
                 "  --version DIGITS      front-end version sent as RawData (default 100000)\n"
                 "  --dictionary PATH     data dictionary (turns validation on)\n"
                 "  --setting KEY=VALUE   further engine setting for every session (repeatable)\n"
                 "  --log-dir DIR         engine file log of the initiator\n"
                 "  --logon-timeout-ms N  time for Logon and trading session status (default 20000)\n"
                 "  --drain-ms N          wait this long without progress for late answers (default 5000)\n"
                 "  --duration S          send at --rate for S seconds instead of --messages per session\n"
                 "  --report-every S      print a window line every S seconds\n"
                 "  --answer-timeout-ms N timed run: give an order up after N ms without answer (default 10000)\n");
}

bool parse_long(const char *text, long long low, long long high, long long *out) {
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

// Orders the run can send: per session in the closed loop, by rate and time (with room) when timed.
size_t order_count(const load_options &o) {
    if (timed(o)) return static_cast<size_t>(o.rate * o.duration_s * 1.01) + size_t(o.sessions);
    return size_t(o.sessions) * size_t(o.messages);
}

bool parse_options(int argc, char **argv, load_options *o) {
    static const option options[] = {
        {"host", required_argument, nullptr, 'H'},         {"port", required_argument, nullptr, 'p'},
        {"sessions", required_argument, nullptr, 's'},     {"trader", required_argument, nullptr, 't'},
        {"member", required_argument, nullptr, 'm'},       {"branch", required_argument, nullptr, 'b'},
        {"target", required_argument, nullptr, 'T'},       {"messages", required_argument, nullptr, 'n'},
        {"rate", required_argument, nullptr, 'r'},         {"window", required_argument, nullptr, 'w'},
        {"first-clordid", required_argument, nullptr, 'c'}, {"password", required_argument, nullptr, 'P'},
        {"version", required_argument, nullptr, 'V'},      {"dictionary", required_argument, nullptr, 'D'},
        {"setting", required_argument, nullptr, 'S'},      {"log-dir", required_argument, nullptr, 'L'},
        {"logon-timeout-ms", required_argument, nullptr, 'l'}, {"drain-ms", required_argument, nullptr, 'd'},
        {"duration", required_argument, nullptr, 'U'},     {"report-every", required_argument, nullptr, 'E'},
        {"answer-timeout-ms", required_argument, nullptr, 'A'},
        {"help", no_argument, nullptr, 'h'},               {nullptr, 0, nullptr, 0}};
    int c = 0;
    long long v = 0;
    bool ok = true;
    while (ok && (c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
            case 'H': o->host = optarg; break;
            case 'p': ok = parse_long(optarg, 1, 65535, &v) && (o->port = int(v), true); break;
            case 's': ok = parse_long(optarg, 1, 1000, &v) && (o->sessions = int(v), true); break;
            case 't': ok = parse_long(optarg, 1, 2000000000, &v) && (o->trader = long(v), true); break;
            case 'm': o->member = optarg; ok = !o->member.empty() && o->member.size() <= 5; break;
            case 'b': ok = parse_long(optarg, 0, 32767, &v) && (o->branch = int(v), true); break;
            case 'T': o->target = optarg; break;
            case 'n': ok = parse_long(optarg, 1, 100000000, &v) && (o->messages = int(v), true); break;
            case 'r': o->rate = std::atof(optarg); ok = o->rate > 0; break;
            case 'w': ok = parse_long(optarg, 1, 100000, &v) && (o->window = int(v), true); break;
            case 'c': ok = parse_long(optarg, 0, MAX_CLORDID, &v) && (o->first_clordid = v, true); break;
            case 'P': o->password = optarg; break;
            case 'V': o->version = optarg; break;
            case 'D': o->dictionary = optarg; break;
            case 'S': o->settings.push_back(optarg); ok = std::strchr(optarg, '=') != nullptr; break;
            case 'L': o->log_dir = optarg; break;
            case 'l': ok = parse_long(optarg, 1, 3600000, &v) && (o->logon_timeout_ms = int(v), true); break;
            case 'd': ok = parse_long(optarg, 1, 3600000, &v) && (o->drain_ms = int(v), true); break;
            case 'U': ok = parse_long(optarg, 1, 86400, &v) && (o->duration_s = int(v), true); break;
            case 'E': ok = parse_long(optarg, 1, 86400, &v) && (o->report_every_s = int(v), true); break;
            case 'A': ok = parse_long(optarg, 1, 3600000, &v) && (o->answer_timeout_ms = int(v), true); break;
            case 'h': usage(stdout); std::exit(0);
            default: ok = false; break;
        }
    }
    if (ok && (o->port == 0 || optind != argc)) ok = false;
    if (ok && timed(*o) && o->rate <= 0) {
        std::fprintf(stderr, "fix_load: --duration needs --rate\n");
        ok = false;
    }
    if (ok && o->first_clordid + static_cast<long long>(order_count(*o)) - 1 > MAX_CLORDID) {
        std::fprintf(stderr, "fix_load: the ClOrdIDs would pass %lld\n", MAX_CLORDID);
        ok = false;
    }
    return ok;
}

}  // namespace

// Timed run: orders at the rate, round robin over the sessions that are open, for the duration;
// window lines, time-outs and status requests in between; then the wait for the last answers.
// Returns the orders still outstanding at the end, given up.
uint64_t run_timed(load_application &app, std::vector<std::unique_ptr<session_state>> &sessions,
                   const load_options &o) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const double interval = 1e9 / o.rate;
    const int64_t t0 = now_ns() + 1000000;
    const int64_t end = t0 + int64_t(o.duration_s) * 1000000000;
    const int64_t report_every = int64_t(o.report_every_s) * 1000000000;
    int64_t window_start = now_ns(), next_report = window_start + report_every, next_housekeeping = t0;
    auto housekeeping = [&](int64_t now) {
        if (now < next_housekeeping) return;
        next_housekeeping = now + HOUSEKEEPING_NS;
        app.ask_status_where_due(now);
        app.give_up_late(now);
        if (report_every > 0 && now >= next_report) {
            app.report_window(now, &window_start);
            next_report = std::max(next_report + report_every, now + 1);
        }
    };
    for (size_t k = 0; k < app.total(); ++k) {
        const int64_t due = t0 + static_cast<int64_t>(double(k) * interval);
        if (due >= end) break;
        for (;;) {
            const int64_t now = now_ns();
            housekeeping(now);
            if (now >= due) break;
            sleep_until_ns(std::min(due, next_housekeeping));
        }
        session_state &s = *sessions[k % sessions.size()];
        if (s.phase.load() == PHASE_READY) app.send_order(s, k, due);
        app.placed_up_to(k + 1);
    }
    const int64_t sending_over = now_ns();
    for (;;) {
        const int64_t now = now_ns();
        housekeeping(now);
        if (app.outstanding() <= 0) break;
        if ((now - std::max(app.progress_ns(), sending_over)) / 1000000 > o.drain_ms) {
            app.note_error(sessions.front()->id, "no progress within the drain time; stopping");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint64_t lost = uint64_t(std::max<int64_t>(0, app.outstanding()));
    app.give_up_session(-1, INT64_MAX);
    if (report_every > 0) app.report_window(now_ns(), &window_start);
    return lost;
}

int main(int argc, char **argv) {
    load_options o;
    if (!parse_options(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    std::vector<std::unique_ptr<session_state>> sessions;
    for (int i = 0; i < o.sessions; ++i) {
        sessions.emplace_back(new session_state);
        sessions.back()->id = FIX::SessionID("FIX.4.2", comp_id(o, i), o.target);
        sessions.back()->index = i;
    }
    load_application app(o, sessions, order_count(o));
    std::unique_ptr<FIX::SessionSettings> settings;
    std::unique_ptr<FIX::MemoryStoreFactory> store(new FIX::MemoryStoreFactory());
    std::unique_ptr<FIX::FileLogFactory> logs;
    std::unique_ptr<FIX::ThreadedSocketInitiator> initiator;
    try {
        std::istringstream in(settings_text(o));
        settings.reset(new FIX::SessionSettings(in));
        if (!o.log_dir.empty()) {
            logs.reset(new FIX::FileLogFactory(*settings));
            initiator.reset(new FIX::ThreadedSocketInitiator(app, *store, *settings, *logs));
        } else {
            initiator.reset(new FIX::ThreadedSocketInitiator(app, *store, *settings));
        }
        initiator->start();
    } catch (const FIX::Exception &e) {
        std::fprintf(stderr, "fix_load: the engine refused to start: %s\n", e.what());
        return 1;
    }

    bool ready = app.wait_all(PHASE_LOGGED_ON, o.logon_timeout_ms);
    if (ready && timed(o)) {
        // Each session asks its status once logged on (and again when refused), as after a loss.
        const int64_t deadline = now_ns() + int64_t(o.logon_timeout_ms) * 1000000;
        ready = false;
        while (!ready && now_ns() < deadline) {
            app.ask_status_where_due(now_ns());
            ready = app.wait_all(PHASE_READY, 10);
        }
    } else if (ready) {
        for (auto &s : sessions) {
            if (!app.send_status_request(*s)) app.note_error(s->id, "TradingSessionStatusRequest not sent");
        }
        ready = app.wait_all(PHASE_READY, o.logon_timeout_ms);
    }
    int streams = 0;
    for (auto &s : sessions) streams = std::max(streams, s->streams.load());
    std::printf("logon sessions %d streams %d %s\n", o.sessions, streams, ready ? "ready" : "NOT READY");
    std::fflush(stdout);
    if (!ready && app.errors() == 0) app.note_error(sessions.front()->id, "no Logon or trading session status in time");

    uint64_t lost = 0;
    if (ready && timed(o)) {
        lost = run_timed(app, sessions, o);
    } else if (ready) {
        // Paced orders wake at their scheduled times; the default timer slack would make each late.
        if (o.rate > 0) {
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            const double interval = 1e9 / o.rate;
            const int64_t t0 = now_ns() + 1000000;
            for (size_t k = 0; k < app.total() && !app.any_failed(); ++k) {
                const int64_t due = t0 + static_cast<int64_t>(double(k) * interval);
                sleep_until_ns(due);
                app.send_order(*sessions[k % sessions.size()], k, due);
            }
        } else {
            for (int w = 0; w < o.window; ++w)
                for (auto &s : sessions) app.send_next(*s);
        }
        // Until every order is answered, a session fails, or nothing moves for the drain time.
        for (;;) {
            if (app.answered() >= app.total()) break;
            if (app.any_failed()) break;
            if ((now_ns() - app.progress_ns()) / 1000000 > o.drain_ms) {
                app.note_error(sessions.front()->id, "no progress within the drain time; stopping");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    app.stopping();
    try {
        initiator->stop();
    } catch (const FIX::Exception &) {
    }

    const std::vector<int64_t> samples = app.samples();
    if (!timed(o)) lost = app.total() - app.answered();
    const double elapsed =
        app.last_answer_ns() > app.first_send_ns() ? double(app.last_answer_ns() - app.first_send_ns()) / 1e9 : 0.0;
    std::printf("sessions %d sent %llu answered %llu lost %llu rejected %llu unexpected %llu errors %llu\n",
                o.sessions, static_cast<unsigned long long>(app.sent()),
                static_cast<unsigned long long>(app.answered()), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(app.rejected()), static_cast<unsigned long long>(app.unexpected()),
                static_cast<unsigned long long>(app.errors()));
    if (timed(o)) {
        std::printf("unanswered %llu doubled %llu late %llu closes %llu reconnects %llu back within %.1f ms\n",
                    static_cast<unsigned long long>(app.total_unanswered()),
                    static_cast<unsigned long long>(app.total_doubled()),
                    static_cast<unsigned long long>(app.total_late()),
                    static_cast<unsigned long long>(app.total_closes()),
                    static_cast<unsigned long long>(app.reconnects()), app.back_max_ms());
    }
    std::printf("elapsed %.3f s throughput %.0f msg/s\n", elapsed, elapsed > 0 ? double(app.answered()) / elapsed : 0.0);
    std::printf("rtt us p50 %.1f p99 %.1f p99.9 %.1f max %.1f\n", percentile(samples, 0.50), percentile(samples, 0.99),
                percentile(samples, 0.999), samples.empty() ? 0.0 : double(samples.back()) / 1000.0);
    const std::string error = app.first_error();
    if (!error.empty()) std::printf("first error: %s\n", error.c_str());
    std::fflush(stdout);
    const bool clean = ready && lost == 0 && app.errors() == 0 && app.unexpected() == 0;
    const bool ok = timed(o) ? clean && app.total_doubled() == 0 : clean && app.rejected() == 0;
    return ok ? 0 : 1;
}
#pragma GCC diagnostic pop
