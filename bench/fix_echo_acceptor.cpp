// fix_echo_acceptor: the engine's stock threaded socket acceptor with its file store and file log,
// for comparison with the gateway's FIX front end. It answers every NewOrderSingle at once with an
// ExecutionReport New that carries the order's fields back (the same fields the gateway's order
// confirmation report carries), and every TradingSessionStatusRequest with a TradingSessionStatus
// "open". Sessions, port, store, log and dictionary come from the engine settings file. On
// "burst N" on its standard input it sends N trade ExecutionReports (the fields of the gateway's
// trade report) to every session logged on, as fast as the engine sends them, on a thread of its
// own, and prints "burst N sent S failed F over X s" once done. Runs until SIGINT or SIGTERM,
// then prints what it answered.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications
#include <quickfix/Application.h>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSocketAcceptor.h>

namespace {

// Order fields that the report carries back unchanged when the order has them.
constexpr int ECHOED_TAGS[] = {FIX::FIELD::ClOrdID,          FIX::FIELD::Account,       FIX::FIELD::Symbol,
                               FIX::FIELD::SecurityType,     FIX::FIELD::Product,       FIX::FIELD::MaturityMonthYear,
                               FIX::FIELD::MaturityDay,      FIX::FIELD::StrikePrice,   FIX::FIELD::PutOrCall,
                               FIX::FIELD::OptAttribute,     FIX::FIELD::Side,          FIX::FIELD::OrderQty,
                               FIX::FIELD::OrdType,          FIX::FIELD::Price,         FIX::FIELD::TimeInForce,
                               FIX::FIELD::ClearingAccount,  FIX::FIELD::CustomerOrFirm, FIX::FIELD::SecurityID};

// Each logged-on session sits in logged_on_, which the engine's threads change and the burst
// thread reads under sessions_mutex_. The answer and logon tallies are atomics, so the engine's
// threads and main can read them without a lock.
class echo_application : public FIX::Application {
  public:
    void onCreate(const FIX::SessionID &) {}
    // Every logon is counted, including a session that logs on again. The set keeps at most one
    // entry per session id.
    void onLogon(const FIX::SessionID &id) {
        logons_.fetch_add(1);
        std::lock_guard<std::mutex> hold(sessions_mutex_);
        logged_on_.insert(id);
    }
    // A burst that is already running keeps the list it copied at its start, so it goes on
    // addressing this session.
    void onLogout(const FIX::SessionID &id) {
        std::lock_guard<std::mutex> hold(sessions_mutex_);
        logged_on_.erase(id);
    }
    void toAdmin(FIX::Message &, const FIX::SessionID &) {}
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &, const FIX::SessionID &) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                                       FIX::IncorrectTagValue, FIX::RejectLogon) {}
    // MsgType D goes to answer_order and g goes to answer_status_request. Any other application
    // type is thrown back to the engine as UnsupportedMessageType.
    void fromApp(const FIX::Message &message, const FIX::SessionID &id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {
        const std::string &type = message.getHeader().getField(FIX::FIELD::MsgType);
        if (type == "D") {
            answer_order(message, id);
        } else if (type == "g") {
            answer_status_request(message, id);
        } else {
            throw FIX::UnsupportedMessageType();
        }
    }

    // Returns a copy, so a caller can send to each session without holding the mutex.
    std::vector<FIX::SessionID> logged_on() {
        std::lock_guard<std::mutex> hold(sessions_mutex_);
        return std::vector<FIX::SessionID>(logged_on_.begin(), logged_on_.end());
    }

    // Sends count trade reports to each session logged on, fills of one order numbered 1, 2 ...;
    // stops early once stop is set. Prints what went out.
    void send_burst(long count, const std::atomic<bool> &stop) {
        // The list is taken once. A session that logs on during the burst gets no reports from it.
        const std::vector<FIX::SessionID> sessions = logged_on();
        const auto start = std::chrono::steady_clock::now();
        unsigned long sent = 0, failed = 0;
        // stop is only checked between fill rounds, so once it is set each session of the current
        // round still gets its report.
        for (long fill = 1; fill <= count && !stop.load(); ++fill) {
            for (const FIX::SessionID &id : sessions) {
                FIX::Message report;
                trade_report(fill, count, report);
                bool ok = false;
                try {
                    ok = FIX::Session::sendToTarget(report, id);
                } catch (const FIX::Exception &) {
                    ok = false;
                }
                // Tallies are kept per message. For example, "burst 1000" with three sessions
                // logged on ends with sent + failed = 3000 unless it is stopped.
                ++(ok ? sent : failed);
            }
        }
        // The time covers building the reports and handing them to the engine, not their arrival
        // at the peer.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("burst %ld sent %lu failed %lu over %.3f s\n", count, sent, failed, seconds);
        std::fflush(stdout);
    }

    unsigned long logons() const { return logons_.load(); }
    unsigned long reports() const { return reports_.load(); }
    unsigned long failed() const { return failed_.load(); }

  private:
    // Answers one NewOrderSingle with an ExecutionReport New on the session it came from. The
    // counter is shared by all sessions, so order numbers run 1, 2, 3 … across the whole process.
    // The counter is atomic because the acceptor's threads can answer sessions at the same time.
    void answer_order(const FIX::Message &order, const FIX::SessionID &id) {
        const unsigned long long number = next_order_.fetch_add(1) + 1;
        const std::string now = FIX::UtcTimeStampConvertor::convert(FIX::UtcTimeStamp());
        FIX::Message report;
        report.getHeader().setField(FIX::FIELD::MsgType, "8");
        report.getHeader().setField(FIX::FIELD::OnBehalfOfSendingTime, now);
        report.getHeader().setField(FIX::FIELD::OnBehalfOfLocationID, "0");
        // Only fields the order carries are copied. An absent field is left out of the report
        // rather than filled with a default.
        for (int tag : ECHOED_TAGS) {
            if (order.isSetField(tag)) report.setField(tag, order.getField(tag));
        }
        // 24 bytes hold any unsigned long long in decimal: 20 digits plus the terminator.
        char order_id[24];
        std::snprintf(order_id, sizeof order_id, "%llu", number);
        char exec_id[64];
        // %016llu pads the order number to 16 digits, so order 7 gives 0000000000000007. %.20s
        // then appends at most 20 characters of the ClOrdID, or nothing when the order has none.
        std::snprintf(exec_id, sizeof exec_id, "2073OE%016llu%.20s", number,
                      order.isSetField(FIX::FIELD::ClOrdID) ? order.getField(FIX::FIELD::ClOrdID).c_str() : "");
        // Nothing is filled yet, so LeavesQty is the whole OrderQty, or "0" when the order has no
        // OrderQty.
        const std::string quantity =
            order.isSetField(FIX::FIELD::OrderQty) ? order.getField(FIX::FIELD::OrderQty) : std::string("0");
        report.setField(FIX::FIELD::OrderID, order_id);
        report.setField(FIX::FIELD::ExecID, exec_id);
        report.setField(FIX::FIELD::ExecTransType, "0");
        report.setField(FIX::FIELD::IDSource, "8");
        report.setField(FIX::FIELD::OpenClose, "O");
        report.setField(FIX::FIELD::ExecType, "0");
        report.setField(FIX::FIELD::OrdStatus, "0");
        report.setField(FIX::FIELD::LeavesQty, quantity);
        report.setField(FIX::FIELD::CumQty, "0");
        report.setField(FIX::FIELD::AvgPx, "0");
        report.setField(FIX::FIELD::StopPx, "0");
        report.setField(FIX::FIELD::TransactTime, now);
        report.setField(FIX::FIELD::HandlInst, "1");
        report.setField(FIX::FIELD::MaxFloor, "0");
        send(report, id);
    }

    // The gateway's trade report of a fill of a future: one lot at a time of an order of count lots.
    static void trade_report(long fill, long count, FIX::Message &report) {
        const std::string now = FIX::UtcTimeStampConvertor::convert(FIX::UtcTimeStamp());
        const bool partial = fill < count;
        report.getHeader().setField(FIX::FIELD::MsgType, "8");
        report.getHeader().setField(FIX::FIELD::OnBehalfOfSendingTime, now);
        report.getHeader().setField(FIX::FIELD::OnBehalfOfLocationID, "0");
        char exec_id[64];
        // Precision on an integer conversion pads with zeros. Fill 5 gives sixteen digits ending
        // in 5, followed by ten zeros from %.10d of 0.
        std::snprintf(exec_id, sizeof exec_id, "2222TB%.16ld%.10d", fill, 0);
        report.setField(FIX::FIELD::OrderID, "1");
        report.setField(FIX::FIELD::ExecID, exec_id);
        report.setField(FIX::FIELD::ExecTransType, "0");
        report.setField(FIX::FIELD::IDSource, "8");
        report.setField(FIX::FIELD::OpenClose, "O");
        report.setField(FIX::FIELD::HandlInst, "1");
        report.setField(FIX::FIELD::ExecType, partial ? "1" : "2");
        report.setField(FIX::FIELD::OrdStatus, partial ? "1" : "2");
        report.setField(6007, std::to_string(fill));
        report.setField(FIX::FIELD::Account, "12345");
        report.setField(FIX::FIELD::Symbol, "VELDX");
        report.setField(FIX::FIELD::SecurityType, "FUT");
        report.setField(FIX::FIELD::MaturityMonthYear, "202612");
        report.setField(FIX::FIELD::MaturityDay, "31");
        report.setField(FIX::FIELD::Side, "1");
        report.setField(FIX::FIELD::OrderQty, std::to_string(count));
        report.setField(FIX::FIELD::LeavesQty, std::to_string(count - fill));
        report.setField(FIX::FIELD::CumQty, std::to_string(fill));
        report.setField(FIX::FIELD::OrdType, "2");
        report.setField(FIX::FIELD::Price, "21000.5");
        report.setField(FIX::FIELD::AvgPx, "0");
        report.setField(FIX::FIELD::TimeInForce, "0");
        report.setField(FIX::FIELD::LastShares, "1");
        report.setField(FIX::FIELD::LastPx, "21000.5");
        report.setField(FIX::FIELD::TransactTime, now);
        report.setField(FIX::FIELD::MaxFloor, "0");
        report.setField(FIX::FIELD::CustomerOrFirm, "1");
        report.setField(FIX::FIELD::SecurityID, "35001");
    }

    void answer_status_request(const FIX::Message &request, const FIX::SessionID &id) {
        FIX::Message status;
        status.getHeader().setField(FIX::FIELD::MsgType, "h");
        // The request's TradSesReqID is copied back when present, so the requester can match the
        // answer to its request.
        if (request.isSetField(FIX::FIELD::TradSesReqID))
            status.setField(FIX::FIELD::TradSesReqID, request.getField(FIX::FIELD::TradSesReqID));
        status.setField(FIX::FIELD::TradingSessionID, "1");
        status.setField(FIX::FIELD::TradSesStatus, "2");
        send(status, id);
    }

    // Adds one to reports_ when the engine takes the message and to failed_ otherwise. An engine
    // exception counts as a failure instead of leaving fromApp.
    void send(FIX::Message &message, const FIX::SessionID &id) {
        bool ok = false;
        try {
            ok = FIX::Session::sendToTarget(message, id);
        } catch (const FIX::Exception &) {
            ok = false;
        }
        (ok ? reports_ : failed_).fetch_add(1);
    }

    std::atomic<unsigned long long> next_order_{0};
    std::atomic<unsigned long> logons_{0}, reports_{0}, failed_{0};
    std::mutex sessions_mutex_;
    std::set<FIX::SessionID> logged_on_;
};

// A command line from standard input: "burst N" starts a burst on burster unless one runs.
void run_command(char *line, echo_application &app, std::thread &burster, std::atomic<bool> &bursting,
                 std::atomic<bool> &stop_burst) {
    char *save = nullptr;
    // strtok_r writes terminators into line. Any words after the second are ignored.
    const char *verb = strtok_r(line, " \t\r\n", &save);
    const char *arg = strtok_r(nullptr, " \t\r\n", &save);
    if (!verb) return;
    char *end = nullptr;
    const long count = arg ? std::strtol(arg, &end, 10) : 0;
    // *end != 0 rejects a count with trailing characters such as "10x". The accepted range is 1 to
    // 100000000.
    if (std::strcmp(verb, "burst") != 0 || !arg || *end != 0 || count < 1 || count > 100000000) {
        std::fprintf(stderr, "fix_echo_acceptor: unknown command: %s\n", verb);
        return;
    }
    // bursting is set before the thread starts and cleared by the thread when it finishes, so a
    // command arriving meanwhile is turned away.
    if (bursting.load()) {
        std::fprintf(stderr, "fix_echo_acceptor: a burst still runs\n");
        return;
    }
    // The previous, finished thread must be joined first, because assigning to a joinable
    // std::thread calls std::terminate.
    if (burster.joinable()) burster.join();
    bursting.store(true);
    // The captured references point into main's frame. main joins this thread before it returns.
    burster = std::thread([&app, &bursting, &stop_burst, count] {
        app.send_burst(count, stop_burst);
        bursting.store(false);
    });
}

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: fix_echo_acceptor --settings PATH [--ready-file PATH]\n"
                 "  --settings PATH    engine settings file (acceptor sessions, port, FileStorePath, FileLogPath)\n"
                 "  --ready-file PATH  written once the acceptor listens\n"
                 "standard input: burst N   N trade reports to every session logged on\n");
}

}  // namespace

int main(int argc, char **argv) {
    const char *settings_path = nullptr;
    const char *ready_path = nullptr;
    static const option options[] = {{"settings", required_argument, nullptr, 's'},
                                     {"ready-file", required_argument, nullptr, 'r'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    int c = 0;
    // The short-option string is empty, so only the long options are accepted.
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
            case 's': settings_path = optarg; break;
            case 'r': ready_path = optarg; break;
            case 'h': usage(stdout); return 0;
            default: usage(stderr); return 2;
        }
    }
    // --settings is required, and positional arguments are refused.
    if (!settings_path || optind != argc) {
        usage(stderr);
        return 2;
    }
    // The engine's threads inherit the mask, so the signals reach only the wait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // With SIGPIPE ignored, a write to a closed socket fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // The signalfd is never read. Its readiness alone ends the main loop.
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "fix_echo_acceptor: signalfd failed\n");
        return 1;
    }

    echo_application app;
    std::unique_ptr<FIX::SessionSettings> settings;
    std::unique_ptr<FIX::FileStoreFactory> store;
    std::unique_ptr<FIX::FileLogFactory> logs;
    std::unique_ptr<FIX::ThreadedSocketAcceptor> acceptor;
    try {
        // The engine objects are held in declaration order. The acceptor is therefore destroyed
        // first, before the log factory, store factory and settings it was built from.
        settings.reset(new FIX::SessionSettings(settings_path));
        store.reset(new FIX::FileStoreFactory(*settings));
        logs.reset(new FIX::FileLogFactory(*settings));
        acceptor.reset(new FIX::ThreadedSocketAcceptor(app, *store, *settings, *logs));
        acceptor->start();
    } catch (const FIX::Exception &e) {
        std::fprintf(stderr, "fix_echo_acceptor: the engine refused to start: %s\n", e.what());
        return 1;
    }
    if (ready_path) {
        // Writing a temporary file and renaming it means a watcher sees the ready file only once
        // it is complete, never empty or half written.
        const std::string temporary = std::string(ready_path) + ".tmp";
        FILE *f = std::fopen(temporary.c_str(), "w");
        if (!f || std::fprintf(f, "ready\n") < 0 || std::fclose(f) != 0 ||
            std::rename(temporary.c_str(), ready_path) != 0) {
            std::fprintf(stderr, "fix_echo_acceptor: cannot write %s\n", ready_path);
            acceptor->stop(true);
            return 1;
        }
    }
    std::thread burster;
    std::atomic<bool> bursting{false}, stop_burst{false};
    bool stdin_open = true;
    char line[256];
    size_t used = 0;
    for (;;) {
        // A descriptor of -1 makes poll skip that entry. Once standard input has ended, the loop
        // waits only for a signal.
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
        // A failed poll, for example one interrupted with EINTR, is simply retried.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        // POLLHUP is included so that a closed input is read, returns 0 and is marked closed.
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        // One byte is always kept free for the terminator written below.
        const ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
        // End of input or a read error only stops command reading. The acceptor keeps running
        // until SIGINT or SIGTERM.
        if (n <= 0) {
            stdin_open = false;
            continue;
        }
        used += size_t(n);
        line[used] = 0;
        // Each complete line is run, then the remainder is moved to the front. For "burst 5\nbur"
        // with used 11, the newline is at 7, rest is 3, four bytes move including the terminator,
        // and used becomes 3.
        for (char *newline = std::strchr(line, '\n'); newline; newline = std::strchr(line, '\n')) {
            *newline = 0;
            run_command(line, app, burster, bursting, stop_burst);
            const size_t rest = used - size_t(newline + 1 - line);
            std::memmove(line, newline + 1, rest + 1);
            used = rest;
        }
        if (used == sizeof line - 1) used = 0;  // an overlong line is dropped
    }
    // The burst is told to stop before the acceptor stops, so its loop ends at the next round and
    // the join below returns.
    stop_burst.store(true);
    try {
        // Engine exceptions while stopping are swallowed so the summary still prints.
        acceptor->stop();
    } catch (const FIX::Exception &) {
    }
    if (burster.joinable()) burster.join();
    close(signal_fd);
    std::printf("logons %lu answers %lu failed sends %lu\n", app.logons(), app.reports(), app.failed());
    // Only failed answers decide the exit status. Burst failures are printed by the burst and are
    // not counted here.
    return app.failed() == 0 ? 0 : 1;
}
#pragma GCC diagnostic pop
