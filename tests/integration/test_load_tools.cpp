// The timed load tools through the real gateway while the exchange drops the host link: the
// workstations (tws_client --reconnect) and the FIX sessions (fix_load) lose their connections,
// give up what was in flight, sign on again and carry on, with a window line every second.
#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway_end_to_end_support.h"
#include "peer_messages.h"

namespace {

using namespace e2e;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int RUN_SECONDS = 12;

// A child program with its standard output in a file; its exit status once reaped.
class Program {
  public:
    Program(const std::vector<std::string> &arguments, std::string out) : out_(std::move(out)) {
        std::vector<std::string> copy = arguments;
        std::vector<char *> argv;
        // execv takes mutable char pointers, so the arguments are copied and the copies must
        // outlive the exec; argv[0] is used as a path with no search, and a failed exec ends the
        // child with status 127 instead of returning into the test.
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The child's standard output and standard error both go to the truncated out file; if
            // the open fails the child keeps the test's own streams.
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // Only a child that wait never reaped is killed, so a timed-out wait, which leaves status_
    // unset, still ends with the program killed and reaped here.
    ~Program() {
        if (pid_ > 0 && status_ == NOT_REAPED) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // The exit status within limit, or -1 (the program is killed then).
    int wait(std::chrono::seconds limit) {
        const bool ended = eventually(
            [&] {
                int raw = 0;
                if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                // A child ended by a signal reports -2, which stays apart from the -1 of a wait
                // that ran out of time.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
                return true;
            },
            limit);
        return ended ? status_ : -1;
    }
    std::string output() const { return zem_test::read_file(out_); }

  private:
    // Lies outside both 0 to 255 and -2, so it can only mean the child was never reaped.
    static constexpr int NOT_REAPED = -100;
    std::string out_;
    pid_t pid_ = -1;
    int status_ = NOT_REAPED;
};

// Sums of the window lines of a load tool's output, and how many windows after the first close
// answered something.
struct windows_seen {
    int lines = 0;
    uint64_t sent = 0, answered = 0, unanswered = 0, doubled = 0, closes = 0;
    int answering_after_close = 0;
};

// Only lines starting "window " count, and a field that is absent counts as 0. For "window sent=5
// answered=4 closes=1", field("answered") finds " answered=" and skips the name plus its space and
// '=', so stoull reads "4 closes=1" and yields 4.
windows_seen read_windows(const std::string &text) {
    windows_seen seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("window ", 0) != 0) continue;
        auto field = [&](const std::string &name) -> uint64_t {
            const size_t at = line.find(" " + name + "=");
            return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
        };
        ++seen.lines;
        // This runs before the line's own closes are added, so the window that first reports a
        // close is not itself counted; only windows after it are.
        if (seen.closes > 0 && field("answered") > 0) ++seen.answering_after_close;
        seen.sent += field("sent");
        seen.answered += field("answered");
        seen.unanswered += field("unanswered");
        seen.doubled += field("doubled");
        seen.closes += field("closes");
    }
    return seen;
}

// A directory of the test with the gateway's FIX settings for the session of trader 2001.
class FixDir {
  public:
    // The process id keeps directories of test processes running at once apart. The settings make
    // the gateway accept FIX 4.2 on the reserved port for the one session of trader 2001.
    FixDir() : root_(::testing::TempDir() + "zem_load_tools_" + std::to_string(getpid())), port_(peer_ports::reserve()) {
        std::filesystem::create_directories(root_);
        std::ofstream(settings()) << "[DEFAULT]\nConnectionType=acceptor\nSocketAcceptPort=" << port_
                                  << "\nFileStorePath=" << root_ << "/store\nFileLogPath=" << root_
                                  << "/log\nStartTime=00:00:00\nEndTime=00:00:00\nUseDataDictionary=N\n\n[SESSION]\n"
                                  << "BeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=2001,MEMB1,1\n";
    }
    ~FixDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FixDir(const FixDir &) = delete;
    FixDir &operator=(const FixDir &) = delete;

    const std::string &root() const { return root_; }
    std::string settings() const { return root_ + "/fix.cfg"; }
    int port() const { return port_; }

  private:
    std::string root_;
    int port_;
};

TEST(LoadTools, TimedRunsRideOutAHostLinkDrop) {
    FixDir fixdir;
    const std::string &dir = fixdir.root();
    const int fix_port = fixdir.port();
    ASSERT_GT(fix_port, 0);
    GatewayRun run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fixdir.settings()}, {"FLOW_CONTROL_COUNT", "10"}});
    ASSERT_TRUE(run.started());
    // The FIX tool must not be started until the gateway listens on the port written to the
    // settings.
    ASSERT_TRUE(eventually([&] { return listening(fix_port); })) << run.log_text("main");

    const std::string seconds = std::to_string(RUN_SECONDS);
    Program workstations({TWS_CLIENT_BINARY, "--port", std::to_string(run.client().port), "--market", "FO", "--load",
                          "--clients", "2", "--window", "2", "--duration", seconds, "--report-every", "1",
                          "--reconnect"},
                         dir + "/ws.out");
    Program fix({FIX_LOAD_BINARY, "--port", std::to_string(fix_port), "--rate", "50", "--duration", seconds,
                 "--report-every", "1"},
                dir + "/fix.out");
    // Once both trade, the exchange drops the host link.
    ASSERT_TRUE(eventually([&] {
        // Each poll reads both output files again from the start, so the sums always cover
        // everything written so far.
        return read_windows(workstations.output()).answered > 0 && read_windows(fix.output()).answered > 0;
    })) << workstations.output()
        << fix.output();
    exchange_sim_close_host(run.sim());

    // The tools run for RUN_SECONDS on their own, so the extra 40 seconds only bounds a tool that
    // fails to stop.
    const auto limit = std::chrono::seconds(RUN_SECONDS + 40);
    EXPECT_EQ(workstations.wait(limit), 0) << workstations.output();
    EXPECT_EQ(fix.wait(limit), 0) << fix.output();
    for (const std::string &out : {workstations.output(), fix.output()}) {
        const windows_seen seen = read_windows(out);
        // About one window line a second over the run; one short of RUN_SECONDS leaves room for a
        // partial first or last window.
        EXPECT_GE(seen.lines, RUN_SECONDS - 1) << out;
        EXPECT_GE(seen.closes, 1u) << out;
        EXPECT_GE(seen.answering_after_close, 1) << "no answers after the drop\n" << out;
        EXPECT_EQ(seen.doubled, 0u) << out;
        // Each request sent is either answered or given up as unanswered, with none lost from the
        // counts.
        EXPECT_EQ(seen.sent, seen.answered + seen.unanswered) << out;
    }
    EXPECT_NE(fix.output().find("reconnects "), std::string::npos);
}

TEST(LoadTools, FixLoadCountsASecondExecutionReportAsDoubledAndFails) {
    FixDir fixdir;
    ASSERT_GT(fixdir.port(), 0);
    GatewayRun run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fixdir.settings()}, {"FLOW_CONTROL_COUNT", "10"}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return listening(fixdir.port()); })) << run.log_text("main");
    Program fix({FIX_LOAD_BINARY, "--port", std::to_string(fixdir.port()), "--rate", "20", "--duration", "4",
                 "--report-every", "1"},
                fixdir.root() + "/fix.out");
    // Once orders are answered, the exchange confirms the trader's latest order once more.
    ASSERT_TRUE(eventually([&] { return read_windows(fix.output()).answered > 0; })) << fix.output();
    // The extra confirmation reuses the trader's latest order, so fix_load must see a second
    // execution report for it, count it as doubled exactly once and exit with 1.
    exchange_sim_send_event(run.sim(), 2001, TC_ORDER_CONFIRMATION_OUT);
    EXPECT_EQ(fix.wait(std::chrono::seconds(40)), 1) << fix.output();
    EXPECT_EQ(read_windows(fix.output()).doubled, 1u) << fix.output();
    EXPECT_NE(fix.output().find(" doubled 1 "), std::string::npos) << fix.output();
}

}  // namespace
