// The console side of the console ports: the frame reader against split, short and bad frames,
// the request layouts, the version rules and the version check against a stand-in gateway, the
// status by connection, the process lookups by executable name and by path, and the restart of
// all gateways.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_console_gateway.h"
#include "peer_ports.h"
#include "vesk_globals.h"
#include "vesk_helper.h"
#include "vesk_linux.h"
#include "vesk_registry.h"
#include "vesk_test_support.h"
#include "vesk_unit_support.h"

namespace {

using namespace std::chrono_literals;
using fake_console::bytes;
using vesk_test::TempDir;

// A console object whose log goes to a temporary directory, published in the globals.
class ConsoleFixture : public ::testing::Test {
  protected:
    // A unique broker per test keeps the gateway executable names apart. The registry file is
    // written before CVESKLinux is built, because its logger reads it.
    void SetUp() override {
        vesk::SetRegistryDirectory(dir.dir("reg"));
        broker = vesk_test::unique_broker_id();
        vesk_test::write_file(dir.path("reg/" + broker),
                              "[ROOT]\nVESK_LOG_FILES_PATH=" + dir.dir("logs") + "\n");
        console = std::make_unique<vesk::CVESKLinux>(broker);
        vesk::cVESKLinux = console.get();
        vesk::pcLoggerObject = console->logger;
        // compatible() sets these global flags, so each test starts them at 0 instead of
        // inheriting values from an earlier test.
        vesk::FO_USERID_INCREASE_FLAG = vesk::IPO_USERID_INCREASE_FLAG = vesk::CD_USERID_INCREASE_FLAG =
            vesk::SLBM_USERID_INCREASE_FLAG = 0;
    }
    // The globals are cleared before the logger is deleted, so nothing reaches it through them.
    // The logger is deleted here, while the console goes later with the fixture's unique_ptr.
    void TearDown() override {
        vesk::cVESKLinux = nullptr;
        vesk::pcLoggerObject = nullptr;
        delete console->logger;
    }
    // The message field of each line in the console's current log file, in order.
    std::vector<std::string> messages() {
        return vesk_test::log_messages(console->logger->current_file_path());
    }
    std::string last_message() {
        const auto all = messages();
        return all.empty() ? "" : all.back();
    }

    TempDir dir;
    std::string broker;
    std::unique_ptr<vesk::CVESKLinux> console;
};

using VeskFrameReader = ConsoleFixture;

// Sends the pieces on one end of a socket pair, pause apart, then closes it (unless keep_open).
struct piece_sender {
    // ends[0] is read by the code under test, and ends[1] is written by the thread.
    int ends[2] = {-1, -1};
    std::thread thread;
    // Each piece, the first included, waits one pause before it is sent. An empty piece only
    // waits, which keeps the connection idle. MSG_NOSIGNAL turns a write to a closed peer into an
    // error instead of SIGPIPE.
    piece_sender(std::vector<bytes> pieces, std::chrono::milliseconds pause, bool keep_open = false) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        thread = std::thread([this, pieces, pause, keep_open] {
            for (const bytes &piece : pieces) {
                std::this_thread::sleep_for(pause);
                if (!piece.empty()) {
                    EXPECT_EQ(send(ends[1], piece.data(), piece.size(), MSG_NOSIGNAL),
                              static_cast<ssize_t>(piece.size()));
                }
            }
            // Shutting down the write side gives the reader end of stream while both descriptors
            // stay open.
            if (!keep_open)
                shutdown(ends[1], SHUT_WR);
        });
    }
    // Joining first keeps the thread from sending on a closed descriptor.
    ~piece_sender() {
        thread.join();
        close(ends[0]);
        close(ends[1]);
    }
    int reader() const { return ends[0]; }
};

// Bytes [from, to) of frame.
bytes slice(const bytes &frame, size_t from, size_t to) {
    return bytes(frame.begin() + from, frame.begin() + to);
}

// A frame starts with a 2-byte little-endian length that counts itself. {2, 0} is a frame with no
// body, and the version frame is 34 bytes, split below as 0..2 and 2..34. ReceivePacket returns 0
// for a whole frame and 200 otherwise. Lengths 0 and 1, a single length byte, and 6001 (over the
// buffer) are refused with a logged reason. A body cut at 20 of 34 bytes fails with no message.
TEST_F(VeskFrameReader, ReadsWholeFramesAcrossPiecesAndRefusesBadOnes) {
    const bytes version = fake_console::version_frame(31204);
    std::vector<bytes> bytewise;
    for (uint8_t b : version)
        bytewise.push_back({b});
    const struct {
        const char *name;
        std::vector<bytes> pieces;
        int result;
        const char *logged;  // last log message, or null for none expected
    } cases[] = {
        {"whole", {version}, 0, nullptr},
        {"byte by byte", bytewise, 0, nullptr},
        {"length, then body", {slice(version, 0, 2), slice(version, 2, 34)}, 0, nullptr},
        {"empty body", {{2, 0}}, 0, nullptr},
        {"length 1", {{1, 0}}, 200, "Error in length field of Recieved Packet"},
        {"length 0", {{0, 0}}, 200, "Error in length field of Recieved Packet"},
        {"length over the buffer", {{0x71, 0x17}}, 200, "Buffer is shorter then receive length."},  // 6001
        {"half a length field", {{34}}, 200, "Error in length field of Recieved Packet"},
        {"closed", {}, 200, "recv failed due to connection reset by peer."},
        {"body cut short", {slice(version, 0, 20)}, 200, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that should log nothing are checked by the message count staying the same.
        const size_t logged_before = messages().size();
        piece_sender sender(c.pieces, 5ms);
        uint8_t buffer[vesk::RECEIVE_BUFFER_SIZE] = {};
        vesk::CVESKHelper helper(console->logger);
        EXPECT_EQ(helper.ReceivePacket(sender.reader(), buffer, vesk::RECEIVE_BUFFER_SIZE), c.result);
        // The buffer is compared only when the first piece carries more than the length field,
        // which here is only the "whole" case.
        if (c.result == 0 && c.pieces.size() > 0 && c.pieces[0].size() > 2) {
            EXPECT_EQ(bytes(buffer, buffer + version.size()), version);
        }
        if (c.logged) {
            EXPECT_EQ(last_message(), c.logged);
        } else {
            EXPECT_EQ(messages().size(), logged_before);
        }
    }
}

// keep_open leaves the socket open after 10 of 34 bytes, so no end of stream ends the read.
// ReceivePacket must give up on its own, after at least 1.9 s here.
TEST_F(VeskFrameReader, APauseInsideAFrameIsBounded) {
    const bytes version = fake_console::version_frame(70202);
    piece_sender sender({slice(version, 0, 10), {}}, 10ms, true);
    uint8_t buffer[vesk::RECEIVE_BUFFER_SIZE];
    vesk::CVESKHelper helper(console->logger);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(helper.ReceivePacket(sender.reader(), buffer, vesk::RECEIVE_BUFFER_SIZE), 200);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
}

// A request is all zero bytes except two places. Byte 0 holds the total length: 40 for the long
// layout, 38 for the short. Bytes 20–21 hold the transcode, little-endian.
TEST(VeskConsoleRequests, GoldenBytes) {
    vesk::CVESKHelper helper(nullptr);
    bytes long_request(40, 0);
    long_request[0] = 40;
    long_request[20] = 0x41;  // 8001 = 0x1F41
    long_request[21] = 0x1F;
    EXPECT_EQ(helper.BuildRequest(8001, true), long_request);
    bytes short_request(38, 0);
    short_request[0] = 38;
    short_request[20] = 0x64;  // 6500 = 0x1964
    short_request[21] = 0x19;
    EXPECT_EQ(helper.BuildRequest(6500, false), short_request);
}

using VeskVersionRules = ConsoleFixture;

// compatible() also sets the type's USERID_INCREASE_FLAG global and logs it. UsesLongLayout
// follows that flag for types 2, 4, 5 and 6: type 4 gives true after 31204 and false after 31104,
// so it must be called after compatible(). Type 2 logs "Non FIX Phase" for 40502 and 40902 and
// "FIX Phase" for 50302 and 50402. The flag is set even when the version is incompatible, as with
// 99901. Types 1, 3, 7 and 8 log nothing.
TEST_F(VeskVersionRules, CompatibilityAndUserIdWidth) {
    const struct {
        int type;
        int box_version;
        int compatible;
        bool long_layout;
        const char *logged;  // null: nothing logged
    } cases[] = {
        {4, 31204, 1, true, "IPO_USERID_INCREASE_FLAG = TRUE"},
        {4, 31104, 1, false, "IPO_USERID_INCREASE_FLAG = FALSE"},
        {4, 30804, 0, false, "IPO_USERID_INCREASE_FLAG = FALSE"},
        {2, 40502, 1, false, "Non FIX Phase. FO_USERID_INCREASE_FLAG = FALSE"},
        {2, 40902, 1, true, "Non FIX Phase. FO_USERID_INCREASE_FLAG = TRUE"},
        {2, 50302, 1, false, "FIX Phase. FO_USERID_INCREASE_FLAG = FALSE"},
        {2, 50402, 1, true, "FIX Phase. FO_USERID_INCREASE_FLAG = TRUE"},
        {2, 30802, 1, true, "FO_USERID_INCREASE_FLAG = TRUE"},
        {2, 70202, 1, true, "FO_USERID_INCREASE_FLAG = TRUE"},
        {2, 99901, 0, true, "FO_USERID_INCREASE_FLAG = TRUE"},  // another market's gateway
        {5, 70105, 1, false, "CD_USERID_INCREASE_FLAG = FALSE"},
        {5, 70205, 1, true, "CD_USERID_INCREASE_FLAG = TRUE"},
        {6, 30906, 1, false, "SLBM_USERID_INCREASE_FLAG = FALSE"},
        {6, 31006, 1, true, "SLBM_USERID_INCREASE_FLAG = TRUE"},
        {3, 30803, 0, false, nullptr},
        {3, 99903, 1, false, nullptr},
        {1, 10101, 1, true, nullptr},
        {1, 10001, 0, true, nullptr},
        {7, 30107, 1, false, nullptr},
        {8, 70108, 1, false, nullptr},
        {8, 70008, 0, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box_version);
        const size_t logged_before = messages().size();
        EXPECT_EQ(console->compatible(c.box_version, vesk::REQUIRED_VERSION_BY_TYPE[c.type], c.type),
                  c.compatible);
        EXPECT_EQ(vesk::UsesLongLayout(c.type), c.long_layout);
        if (c.logged) {
            EXPECT_EQ(last_message(), c.logged);
        } else {
            EXPECT_EQ(messages().size(), logged_before);
        }
    }
}

using VeskVersionCheck = ConsoleFixture;

// The gateway sends two other frames before the version, all in 7-byte pieces, so GetZEMVersion
// must skip frames and rejoin split ones. On success it returns the version, marks
// version_check_state at index type − 1, and applies the version rule, which here sets
// IPO_USERID_INCREASE_FLAG.
TEST_F(VeskVersionCheck, SkipsFramesBeforeTheVersionAndMarksTheMarketChecked) {
    fake_console::config settings;
    settings.box_version = 31204;
    settings.before_version = {fake_console::bare_frame(40, 6501), fake_console::bare_frame(2, 0)};
    settings.piece_size = 7;
    fake_console::gateway gateway(settings);
    ASSERT_TRUE(gateway.start());
    EXPECT_EQ(console->GetZEMVersion(gateway.realtime_port(), 4), 31204);
    EXPECT_EQ(console->version_check_state[3], vesk::VERSION_CHECKED);
    EXPECT_EQ(vesk::IPO_USERID_INCREASE_FLAG, 1);
    EXPECT_TRUE(vesk_test::contains(messages(), "Received market version is 31204"));
    // A type outside 1..8 reads the version but has no rule.
    EXPECT_EQ(console->GetZEMVersion(gateway.realtime_port(), 9), 200);
}

// Each failure returns 200. A refused connection logs errno 111. A gateway that never answers
// takes at least 4.9 s. A first frame claiming 6001 bytes logs the buffer message and leaves the
// FO slot, index 1, unchecked.
TEST_F(VeskVersionCheck, FailsOnRefusalSilenceAndBadLength) {
    // A port nothing listens on: reserved for this test and never bound.
    const int unused = peer_ports::reserve();
    EXPECT_EQ(console->GetZEMVersion(unused, 2), 200);
    EXPECT_EQ(last_message(), "Unable to connect. Error [111] - Connection refused");

    fake_console::config silent;
    silent.silent = true;
    fake_console::gateway quiet(silent);
    ASSERT_TRUE(quiet.start());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(console->GetZEMVersion(quiet.realtime_port(), 2), 200);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 15s);

    fake_console::config bad;
    bad.before_version = {{0x71, 0x17, 0, 0}};
    fake_console::gateway garbled(bad);
    ASSERT_TRUE(garbled.start());
    EXPECT_EQ(console->GetZEMVersion(garbled.realtime_port(), 2), 200);
    EXPECT_EQ(last_message(), "Buffer is shorter then receive length.");
    EXPECT_EQ(console->version_check_state[1], vesk::VERSION_NOT_CHECKED);
}

// With version_check_state reset, kill_zem_exe first reads the version on the realtime port. It
// then sends one request on the interactive port, with a 40- or 38-byte layout that follows the
// version rule, and logs a market-specific sent text. The last logged line reports that the
// gateway closed the connection.
TEST_F(VeskVersionCheck, RequestsTakeTheMarketsLayout) {
    const struct {
        int type;
        int box_version;
        size_t request_size;
        const char *sent_text;
    } cases[] = {
        {4, 31204, 40, "Request to kill IPO zem sent."}, {4, 31104, 38, "Request to kill zem sent."},
        {2, 40502, 38, "Request to kill zem sent."},     {2, 50402, 40, "Request to kill FO zem sent."},
        {1, 10101, 40, "Request to kill CM zem sent."},  {3, 99903, 38, "Request to kill zem sent."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.box_version);
        fake_console::config settings;
        settings.box_version = c.box_version;
        fake_console::gateway gateway(settings);
        ASSERT_TRUE(gateway.start());
        // The reset makes the version be read again here instead of taken from an earlier case.
        // Both arrays are indexed by type − 1.
        console->version_check_state[c.type - 1] = vesk::VERSION_NOT_CHECKED;
        console->realtime_port[c.type - 1] = gateway.realtime_port();
        vesk::kill_zem_exe(c.type, static_cast<uint16_t>(gateway.interactive_port()), 8000, console->logger);
        const auto frames = gateway.interactive_frames();
        ASSERT_EQ(frames.size(), 1u);
        vesk::CVESKHelper helper(nullptr);
        EXPECT_EQ(frames[0], helper.BuildRequest(8000, c.request_size == 40));
        EXPECT_EQ(frames[0].size(), c.request_size);
        EXPECT_EQ(gateway.stop_requests(), std::vector<uint16_t>{8000});
        const auto all = messages();
        EXPECT_TRUE(vesk_test::contains(all, c.sent_text));
        EXPECT_EQ(all.back(),
                  std::string("ZEM ") + vesk::MARKET_NAME_BY_TYPE[c.type].data() + " closed the connection.");
    }
}

// Port 1 refuses, so nothing is sent. The tail of the log shows the restart transcode announced,
// two refused connections, and 7000 reported as an unknown transcode.
TEST_F(VeskVersionCheck, RequestToAStoppedGatewaySendsNothing) {
    console->realtime_port[1] = 1;  // nothing listens on port 1
    vesk::kill_zem_exe(2, 1, 8000, console->logger);
    vesk::kill_zem_exe(2, 1, 7000, console->logger);
    const auto all = messages();
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[all.size() - 5], "Sending ZEM_APPLICATION_RESTART_TRANSCODE to ZEM FO");
    EXPECT_EQ(all[all.size() - 4], "Unable to connect. Error [111] - Connection refused");
    EXPECT_EQ(all[all.size() - 3], "Establishing connection to 127.0.0.1:1");
    EXPECT_EQ(all[all.size() - 2], "Can not connect. Error [111] - Connection refused");
    EXPECT_EQ(all.back(), "Unknown transcode received to send to ZEM FO");
}

using VeskProcessLookup = ConsoleFixture;

// GatewayExecutableName is a per-type prefix plus the broker, with an empty prefix for type 9.
// zem_status_query finds a process whose executable file name equals it, without regard to case. A
// ".old" suffix does not match, and once the running executable's file is deleted the process no
// longer counts.
TEST_F(VeskProcessLookup, ByExecutableFileNameWithoutRegardToCase) {
    TempDir bin;
    EXPECT_EQ(console->GatewayExecutableName(2), "zem_ip_fo_" + broker);
    EXPECT_EQ(console->GatewayExecutableName(9), "_" + broker);
    EXPECT_EQ(console->zem_status_query(2), 0);

    vesk_test::StandInProcess upper(bin.root(), "ZEM_IP_FO_" + broker);
    EXPECT_EQ(console->GetProcessIDSafe("zem_ip_fo_" + broker), upper.pid());
    EXPECT_EQ(console->zem_status_query(2), 1);
    EXPECT_EQ(last_message(), "zem_ip_fo_" + broker + " status is running.");

    vesk_test::StandInProcess old(bin.root(), "zem_ip_cm_" + broker + ".old");
    EXPECT_EQ(console->zem_status_query(1), 0);

    // An executable replaced while it runs no longer counts.
    vesk_test::StandInProcess replaced(bin.root(), "zem_ip_cd_" + broker);
    EXPECT_EQ(console->zem_status_query(5), 1);
    vesk_test::fs::remove(replaced.path());
    EXPECT_EQ(console->zem_status_query(5), 0);
}

// GetProcessIDUnsafe matches the text case-sensitively anywhere in the first 235 characters of the
// executable path, and returns 0 when there is no match. A hit logs the message in field 1 and the
// function name in field 3.
TEST_F(VeskProcessLookup, ByTextAnywhereInTheFirst235CharactersOfThePath) {
    TempDir bin;
    const std::string name = "zem_ip_fo_" + broker;
    vesk_test::StandInProcess near(bin.root(), name);
    // Deep enough that the file name starts past the 235 characters that count.
    const std::string deep = bin.dir(std::string(230, 'd'));
    vesk_test::StandInProcess far(deep, "zem_ip_cm_" + broker);
    const struct {
        const char *name;
        std::string text;
        int pid;
    } cases[] = {
        {"whole path", near.path(), near.pid()},
        {"file name", name, near.pid()},
        {"part of the name", "_fo_" + broker, near.pid()},
        {"with case", "ZEM_IP_FO_" + broker, 0},
        {"beyond 235 characters", "zem_ip_cm_" + broker, 0},
        {"within the first 235", deep.substr(0, 200), far.pid()},
        {"nowhere", "no such gateway " + broker, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console->GetProcessIDUnsafe(c.text), c.pid);
        if (c.pid != 0) {
            const auto lines = vesk_test::log_lines(console->logger->current_file_path());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back()[1],
                      "[" + c.text + "] Found. PROCESS ID is [" + std::to_string(c.pid) + "]");
            EXPECT_EQ(lines.back()[3], "CVESKLinux::GetProcessIDUnsafe");
        }
    }
    // The lookup by file name still finds the deep one.
    EXPECT_EQ(console->GetProcessIDSafe("zem_ip_cm_" + broker), far.pid());
}

using VeskProcessControl = ConsoleFixture;

// Status here means connecting to realtime_port[1]. The port of a gateway that was started and
// then stopped is expected to refuse. The log lines carry zem_status_query as the function name,
// although zem_status_query_using_socket_connection is the one called.
TEST_F(VeskProcessControl, StatusByConnectionToTheRealtimePort) {
    fake_console::gateway gateway(fake_console::config{});
    ASSERT_TRUE(gateway.start());
    const int closed = [] {
        fake_console::gateway gone(fake_console::config{});
        EXPECT_TRUE(gone.start());
        const int port = gone.realtime_port();
        gone.stop();
        return port;
    }();
    const struct {
        const char *name;
        int port;
        int result;
        std::vector<std::string> logged;
    } cases[] = {
        {"listening", gateway.realtime_port(), 1, {"Connection successful", "FO market is running."}},
        {"refused",
         closed,
         0,
         {"Unable to connect. Error [111] - Connection refused", "FO market is not running."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        console->realtime_port[1] = c.port;
        const size_t before = messages().size();
        EXPECT_EQ(console->zem_status_query_using_socket_connection(2), c.result);
        std::vector<std::string> expected = {
            "Checking status for FO.", "Establishing connection to 127.0.0.1:" + std::to_string(c.port)};
        expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        const auto all = messages();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), expected);
        EXPECT_EQ(vesk_test::log_lines(console->logger->current_file_path()).back()[3],
                  "CVESKLinux::zem_status_query");
    }
}

// RestartAllZEMs prompts once per call. On "n" nothing is sent or run. On "y" it sends the restart
// request, then runs run_zem.sh from the working directory, which here creates "started". Only FO
// has a running process, so across both answers FO gets the 40-byte restart with transcode 8000
// once, and CM gets no connection.
TEST_F(VeskProcessControl, RestartAllAsksRunningGatewaysToRestartThenRunsTheScript) {
    // FO runs and answers; CM is installed but has no process.
    fake_console::gateway fo(fake_console::config{}), cm(fake_console::config{});
    ASSERT_TRUE(fo.start() && cm.start());
    // Slots 0 and 1 hold market types 1 and 2, and each slot's realtime and interactive ports are
    // set to match.
    console->market_type[0] = 1;
    console->market_type[1] = 2;
    console->realtime_port[0] = cm.realtime_port();
    console->interactive_port[0] = cm.interactive_port();
    console->realtime_port[1] = fo.realtime_port();
    console->interactive_port[1] = fo.interactive_port();
    TempDir bin;
    vesk_test::StandInProcess process(bin.root(), "zem_ip_fo_" + broker);
    TempDir work;
    vesk_test::write_file(work.path("run_zem.sh"), "#!/bin/sh\n: > started\n");
    chmod(work.path("run_zem.sh").c_str(), 0755);
    const auto here = vesk_test::fs::current_path();
    // The script is run from the working directory, which is set back after the loop.
    vesk_test::fs::current_path(work.root());

    // "n" runs first, so a "started" file can only come from the "y" answer.
    for (const char *answer : {"n\n", "y\n"}) {
        SCOPED_TRACE(answer);
        vesk_test::PipedInput input(answer);
        vesk_test::CapturedOutput out;
        console->RestartAllZEMs(input.input());
        EXPECT_EQ(out.Stop(), "All ZEMs will restart. Do you want to continue (Y/N)? : ");
        EXPECT_EQ(vesk_test::fs::exists(work.path("started")), answer[0] == 'y');
    }
    vesk_test::fs::current_path(here);

    bytes restart(40, 0);
    restart[0] = 40;
    // 0x40 0x1f is 8000 little-endian, at the same bytes 20–21 that BuildRequest uses.
    std::memcpy(restart.data() + 20, "\x40\x1f", 2);  // 8000
    EXPECT_EQ(fo.interactive_connections(), std::vector<bytes>{restart});
    EXPECT_TRUE(cm.interactive_connections().empty());
    const auto all = messages();
    EXPECT_TRUE(vesk_test::contains(all, "User has typed n. Not restarting ZEMs"));
    EXPECT_TRUE(vesk_test::contains(all, "User has typed y. Restarting all ZEMs"));
    EXPECT_TRUE(vesk_test::contains(all, "kill_zem_exe executed for FO market."));
    EXPECT_FALSE(vesk_test::contains(all, "kill_zem_exe executed for CM market."));
    EXPECT_EQ(all.back(), "After running start_zem_command getcwd op is " + work.root());
}

}  // namespace
