// fix_load: FIX 4.2 order load on the engine's threaded socket initiator. N sessions log on, send
// the TradingSessionStatusRequest with one entry per journal stream that the Logon reply names
// (tag 6014), wait for the TradingSessionStatus, then send NewOrderSingle requests at a fixed total
// rate or in a closed loop (a window of outstanding orders per session). Each ExecutionReport is
// matched to its order by ClOrdID; the round trip runs on the monotonic clock (paced orders count
// from their scheduled time, so a stalled peer shows in the tail). Prints percentiles, throughput
// and losses; the exit status is 0 only when every order was answered with a New and nothing failed.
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
};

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

struct session_state {
    FIX::SessionID id;
    int index = 0;
    std::atomic<int> phase{PHASE_CONNECTING};
    std::atomic<int> streams{0};
    std::atomic<int> next_order{0};  // closed loop: the session's next order number
};

class load_application : public FIX::Application {
  public:
    load_application(const load_options &options, std::vector<std::unique_ptr<session_state>> &sessions)
        : options_(options), sessions_(sessions), total_(size_t(options.sessions) * size_t(options.messages)),
          start_ns_(new std::atomic<int64_t>[total_]), rtt_ns_(new std::atomic<int64_t>[total_]) {
        for (size_t i = 0; i < total_; ++i) {
            start_ns_[i].store(0, std::memory_order_relaxed);
            rtt_ns_[i].store(0, std::memory_order_relaxed);
        }
    }

    void onCreate(const FIX::SessionID &) {}
    void onLogon(const FIX::SessionID &id) {
        if (session_state *s = find(id)) set_phase(*s, PHASE_LOGGED_ON, PHASE_CONNECTING);
    }
    void onLogout(const FIX::SessionID &id) {
        session_state *s = find(id);
        if (!s || stopping_.load()) return;
        note_error(id, "session logged out");
        set_phase(*s, PHASE_FAILED, -1);
    }
    void toAdmin(FIX::Message &message, const FIX::SessionID &) {
        if (message.getHeader().getField(FIX::FIELD::MsgType) != "A") return;
        message.setField(FIX::FIELD::RawDataLength, std::to_string(options_.version.size()));
        message.setField(FIX::FIELD::RawData, options_.version);
        message.setField(FIX::FIELD::Password, options_.password);
    }
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        session_state *s = find(id);
        if (!s) return;
        const std::string &type = message.getHeader().getField(FIX::FIELD::MsgType);
        if (type == "A") {
            s->streams.store(message.isSetField(TAG_STREAM_COUNT) ? std::atoi(message.getField(TAG_STREAM_COUNT).c_str())
                                                                  : 0);
        } else if (type == "5") {
            if (!stopping_.load()) note_error(id, "Logout: " + text_of(message));
        } else if (type == "3") {
            note_error(id, "Reject: " + text_of(message));
            if (s->phase.load() != PHASE_READY) set_phase(*s, PHASE_FAILED, -1);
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
            set_phase(*s, PHASE_READY, PHASE_LOGGED_ON);
        } else if (type == "j") {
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
            start_ns_[i].store(0, std::memory_order_release);
            note_error(s.id, "order not sent");
            return false;
        }
        sent_.fetch_add(1);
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

    size_t total() const { return total_; }
    uint64_t sent() const { return sent_.load(); }
    uint64_t answered() const { return answered_.load(); }
    uint64_t rejected() const { return rejected_.load(); }
    uint64_t unexpected() const { return unexpected_.load(); }
    uint64_t errors() const { return errors_.load(); }
    int64_t progress_ns() const { return progress_ns_.load(); }
    int64_t first_send_ns() const { return first_send_ns_.load(); }
    int64_t last_answer_ns() const { return last_answer_ns_.load(); }
    bool any_failed() const {
        for (const auto &s : sessions_)
            if (s->phase.load() == PHASE_FAILED) return true;
        return false;
    }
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

    void set_phase(session_state &s, int phase, int from) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (from >= 0 && s.phase.load() != from) return;
            s.phase.store(phase);
        }
        changed_.notify_all();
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
        const int64_t start = start_ns_[i].load(std::memory_order_acquire);
        int64_t none = 0;
        if (start == 0 || !rtt_ns_[i].compare_exchange_strong(none, std::max<int64_t>(1, now - start))) {
            unexpected_.fetch_add(1);  // never sent, or answered twice
            return;
        }
        const bool is_new = report.isSetField(FIX::FIELD::ExecType) && report.getField(FIX::FIELD::ExecType) == "0" &&
                            report.isSetField(FIX::FIELD::OrdStatus) && report.getField(FIX::FIELD::OrdStatus) == "0";
        if (!is_new) {
            rejected_.fetch_add(1);
            note_error(s.id, "ExecutionReport for ClOrdID " + std::string(text) + " is not New: " + text_of(report));
        }
        answered_.fetch_add(1);
        int64_t last = last_answer_ns_.load();
        while (last < now && !last_answer_ns_.compare_exchange_weak(last, now)) {
        }
        progress_ns_.store(now);
        if (options_.rate <= 0) send_next(s);
    }

    const load_options &options_;
    std::vector<std::unique_ptr<session_state>> &sessions_;
    size_t total_;
    std::unique_ptr<std::atomic<int64_t>[]> start_ns_;  // per order: 0 until sent
    std::unique_ptr<std::atomic<int64_t>[]> rtt_ns_;    // per order: 0 until answered
    std::atomic<uint64_t> sent_{0}, answered_{0}, rejected_{0}, unexpected_{0}, errors_{0};
    std::atomic<int64_t> first_send_ns_{0}, last_answer_ns_{0}, progress_ns_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string first_error_;
};

std::string comp_id(const load_options &o, int i) {
    return std::to_string(o.trader + i) + "," + o.member + "," + std::to_string(o.branch);
}

std::string settings_text(const load_options &o) {
    std::ostringstream s;
    s << "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=" << o.host << "\nSocketConnectPort=" << o.port
      << "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=30\nResetOnLogon=Y\n";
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
                 "  --drain-ms N          wait this long without progress for late answers (default 5000)\n");
}

bool parse_long(const char *text, long long low, long long high, long long *out) {
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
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
            case 'h': usage(stdout); std::exit(0);
            default: ok = false; break;
        }
    }
    if (ok && (o->port == 0 || optind != argc)) ok = false;
    if (ok && o->first_clordid + static_cast<long long>(o->sessions) * o->messages - 1 > MAX_CLORDID) {
        std::fprintf(stderr, "fix_load: the ClOrdIDs would pass %lld\n", MAX_CLORDID);
        ok = false;
    }
    return ok;
}

}  // namespace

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
    load_application app(o, sessions);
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
    if (ready) {
        for (auto &s : sessions) {
            if (!app.send_status_request(*s)) app.note_error(s->id, "TradingSessionStatusRequest not sent");
        }
        ready = app.wait_all(PHASE_READY, o.logon_timeout_ms);
    }
    int streams = 0;
    for (auto &s : sessions) streams = std::max(streams, s->streams.load());
    std::printf("logon sessions %d streams %d %s\n", o.sessions, streams, ready ? "ready" : "NOT READY");
    if (!ready && app.errors() == 0) app.note_error(sessions.front()->id, "no Logon or trading session status in time");

    if (ready) {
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
    const uint64_t lost = app.total() - app.answered();
    const double elapsed =
        app.last_answer_ns() > app.first_send_ns() ? double(app.last_answer_ns() - app.first_send_ns()) / 1e9 : 0.0;
    std::printf("sessions %d sent %llu answered %llu lost %llu rejected %llu unexpected %llu errors %llu\n",
                o.sessions, static_cast<unsigned long long>(app.sent()),
                static_cast<unsigned long long>(app.answered()), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(app.rejected()), static_cast<unsigned long long>(app.unexpected()),
                static_cast<unsigned long long>(app.errors()));
    std::printf("elapsed %.3f s throughput %.0f msg/s\n", elapsed, elapsed > 0 ? double(app.answered()) / elapsed : 0.0);
    std::printf("rtt us p50 %.1f p99 %.1f p99.9 %.1f max %.1f\n", percentile(samples, 0.50), percentile(samples, 0.99),
                percentile(samples, 0.999), samples.empty() ? 0.0 : double(samples.back()) / 1000.0);
    const std::string error = app.first_error();
    if (!error.empty()) std::printf("first error: %s\n", error.c_str());
    std::fflush(stdout);
    const bool ok = ready && lost == 0 && app.errors() == 0 && app.rejected() == 0 && app.unexpected() == 0;
    return ok ? 0 : 1;
}
#pragma GCC diagnostic pop
