// Hostile peers on the gateway's FIX port, through the real zem: connections that never log on,
// from one address by the hundred, a huge BodyLength, garbage, a logged-on client that stops
// reading while answers or trades pile up, and requests on the status pages that would change a
// session. None of them costs the gateway a thread or unbounded memory, keeps another client
// out or changes a session, and meanwhile it serves FIX clients and trader workstations.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fix_client.h"
#include "fix_gateway_settings.h"
#include "fix_trading_support.h"
#include "fix_wire_client.h"
#include "gateway_end_to_end_support.h"
#include "peer_messages.h"

namespace {

using namespace e2e;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int32_t TRADER = 2001;
constexpr const char *COMP_ID = "2001,12345,1";  // the sample settings' user
constexpr const char *OTHER_COMP_ID = "2002,12345,1";
constexpr int WAIT_MS = 15000;
constexpr const char *LOGON = "98=0|108=30|141=Y|95=6|96=100000|554=secret1";
// The acceptor's bounds.
constexpr int PENDING_PER_ADDRESS = 8;
constexpr int LOGON_SECONDS = 5;
constexpr long OUTPUT_CAP = 4 * 1024 * 1024;
// Trades sent to each signed-on user per round, at most so many rounds (the cap is reached in
// about 30; all of them would queue some 100 MB of reports), and how far the gateway's memory
// may grow meanwhile.
constexpr int BURST_TRADES = 1000;
constexpr int BURST_ROUNDS = 400;
constexpr long RSS_GROWTH_LIMIT_KB = 64 * 1024;
// A stream for one trader, sent in chunks as fast as the host link takes them, faster than the
// FIX side passes them on.
constexpr int STREAM_TRADES = 60000;
constexpr int STREAM_CHUNK = 2000;
// A burst whose reports all fit under the cap (about 300 bytes each), for a client that reads
// 64 KiB every 50 ms through a receive buffer of 64 KiB.
constexpr int PACED_TRADES = 8000;
constexpr size_t PACED_READ_BYTES = 64 * 1024;
constexpr int PACED_READ_INTERVAL_MS = 50;

using fixgw::FixSettings;

struct FixRun {
    explicit FixRun(const std::string &defaults = "", int users = 2)
        : fix(defaults, users), run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fix.path()}}) {}
    bool ready() { return run.started() && eventually([&] { return listening(fix.port()); }); }
    std::string logs() {
        return run.log_text("fix_network_handler_recv_thread") + run.log_text("fix_network_handler_send_thread");
    }
    // True once a line of the FIX receiving side's log contains part.
    bool logged(const std::string &part) {
        return eventually([&] { return run.log_text("fix_network_handler_recv_thread").find(part) != std::string::npos; });
    }
    FixSettings fix;
    GatewayRun run;
};

// The zem child of this test process (there is one at a time).
pid_t zem_pid() {
    char wanted[PATH_MAX];
    if (realpath(ZEM_BINARY, wanted) == nullptr) return -1;
    DIR *proc = opendir("/proc");
    pid_t found = -1;
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        char exe[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        if (readlink(link.c_str(), exe, sizeof exe - 1) <= 0 || std::string(exe) != wanted) continue;
        std::istringstream stat(zem_test::read_file("/proc/" + std::to_string(pid) + "/stat"));
        std::string skip;
        pid_t parent = 0;
        stat >> skip >> skip >> skip >> parent;
        if (parent == getpid()) found = pid;
    }
    if (proc) closedir(proc);
    return found;
}

// A number of /proc/<pid>/status ("Threads:", "VmRSS:" in kB).
long status_value(pid_t pid, const std::string &key) {
    std::istringstream status(zem_test::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

// The gateway's thread count once it has stayed the same for half a second (the FIX acceptor
// listens just before its thread starts).
long steady_threads(pid_t pid) {
    long threads = status_value(pid, "Threads:");
    eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long now = status_value(pid, "Threads:");
        const bool steady = now == threads;
        threads = now;
        return steady;
    });
    return threads;
}

// A plain connection to the FIX port, with a small receive buffer when asked.
int connect_raw(int port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the gateway has closed fd (what it sent is read and dropped) within timeout_ms.
bool closed_within(int fd, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[65536];
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// True when the gateway has closed fd already (nothing read waits).
bool closed_now(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Sends up to size bytes of filler after head; stops when the gateway closes the connection.
size_t send_flood(int fd, const std::string &head, size_t size) {
    size_t sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0 ? head.size() : 0;
    const std::string chunk(64 * 1024, 'x');
    while (sent < size) {
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

using fixtrade::journal_request;
using fixtrade::open_trading;
using fixtrade::order;

// Logs the client on, opens trading and has one order answered; empty on success, else what failed.
std::string trade_once(int port, const std::string &comp_id) {
    fixwire::Client client(port, comp_id);
    const std::string opened = open_trading(client);
    if (!opened.empty()) return opened;
    if (!client.send("D", order(77))) return "order not sent";
    const std::string report = client.read_type("8", WAIT_MS);
    if (fixwire::field(report, 150) != "0") return "order not entered: " + report + client.skipped();
    client.send("5", "");
    client.read_type("5", WAIT_MS);
    return "";
}

// A trader workstation's whole default script.
std::string workstation_session(const GatewayRun &run, int32_t user) {
    tws_step_struct steps[TWS_MAX_STEPS];
    const int count = tws_script_default(steps, TWS_MAX_STEPS);
    const tws_client_config_struct client = run.client();
    tws_script_result_struct result{};
    if (tws_client_run_script(&client, user, steps, count, &result) != KI_SUCCESS || result.errors != 0)
        return std::string("workstation failed: ") + result.first_error;
    return "";
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d))
            if (entry->d_name[0] != '.') names.push_back(dir + "/" + entry->d_name);
        closedir(d);
    }
    return names;
}

TEST(FixHostile, MalformedPeersCostNoThreadAndNoMemory) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    const pid_t zem = zem_pid();
    ASSERT_GT(zem, 0);
    const long threads = steady_threads(zem);
    ASSERT_GT(threads, 0);

    // A huge BodyLength and garbage are dropped at once, without buffering what follows.
    const long rss = status_value(zem, "VmRSS:");
    const int huge = connect_raw(f.fix.port());
    send_flood(huge, std::string("8=FIX.4.2\0019=900000000\00135=A\001", 27), 64u << 20);
    EXPECT_TRUE(closed_within(huge, WAIT_MS));
    ::close(huge);
    const int garbage = connect_raw(f.fix.port());
    send_flood(garbage, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 1u << 20);
    EXPECT_TRUE(closed_within(garbage, WAIT_MS));
    ::close(garbage);
    EXPECT_LT(status_value(zem, "VmRSS:") - rss, 16 * 1024) << "kB";
    EXPECT_TRUE(f.logged("BodyLength [900000000] beyond [65536] bytes")) << f.logs();
    EXPECT_TRUE(f.logged("bytes that are not a FIX message")) << f.logs();
    EXPECT_LE(status_value(zem, "Threads:"), threads);

    // Both kinds of client are served as before.
    EXPECT_EQ(trade_once(f.fix.port(), COMP_ID), "") << f.logs();
    EXPECT_EQ(workstation_session(f.run, 1001), "");
    EXPECT_TRUE(f.run.zem_running());
}

// Silent connections from 127.0.0.1: 200 at once, and each one the gateway closes opened again
// at once, until stopped.
class SilentFlood {
  public:
    SilentFlood(int port, int count) : port_(port), fds_(count, -1) {
        for (int &fd : fds_) fd = connect_raw(port_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (int &fd : fds_) {
                    if (fd >= 0 && !closed_now(fd)) continue;
                    if (fd >= 0) {
                        ::close(fd);
                        ++closed_;
                    }
                    fd = connect_raw(port_);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    ~SilentFlood() {
        stop_.store(true);
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    SilentFlood(const SilentFlood &) = delete;
    SilentFlood &operator=(const SilentFlood &) = delete;

    // Connections the gateway has closed so far.
    long closed() const { return closed_.load(); }

  private:
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> closed_{0};
    std::thread thread_;
};

// The engine's own initiator for user comp_id, connecting from source; within a test's waits it
// tries once.
class EngineClient {
  public:
    EngineClient(int port, const std::string &comp_id, const std::string &source) {
        const std::string settings =
            "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
            std::to_string(port) + "\nSocketConnectSourceHost=" + source +
            "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=60\nResetOnLogon=Y\n"
            "UseDataDictionary=Y\nDataDictionary=" +
            std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml\nValidateFieldsHaveValues=N\n\n[SESSION]\n"
            "BeginString=FIX.4.2\nSenderCompID=" + comp_id + "\nTargetCompID=ZEM\n";
        client_ = fix_client_start(settings.c_str(), "95=6|96=100000|554=secret1");
    }
    ~EngineClient() { fix_client_stop(client_); }
    EngineClient(const EngineClient &) = delete;
    EngineClient &operator=(const EngineClient &) = delete;

    bool started() const { return client_ != nullptr; }
    bool send(const char *type, const std::string &fields) { return fix_client_send(client_, type, fields.c_str()); }
    // The next unread message of type (with '|' separators), empty after WAIT_MS.
    std::string next(const char *type) {
        static char text[16384];
        return fix_client_wait(client_, type, text, sizeof text, WAIT_MS) ? std::string(text) : std::string();
    }

  private:
    fix_client_struct *client_ = nullptr;
};

TEST(FixHostile, SilentConnectionsFromOneAddressKeepNoOtherClientOut) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    const pid_t zem = zem_pid();
    ASSERT_GT(zem, 0);
    const long threads = steady_threads(zem);
    ASSERT_GT(threads, 0);

    {
        SilentFlood flood(f.fix.port(), 200);
        // Refused at connect: its address's connections with places and those waiting, as many.
        EXPECT_TRUE(f.logged("]: [" + std::to_string(2 * PENDING_PER_ADDRESS) +
                             "] connections from its address have not logged on"))
            << f.logs();

        // All the while a client from another address logs on and trades.
        EngineClient client(f.fix.port(), COMP_ID, "127.0.0.2");
        ASSERT_TRUE(client.started());
        const std::string logon = client.next("A");
        ASSERT_FALSE(logon.empty()) << f.logs();
        ASSERT_TRUE(client.send("g", journal_request(logon)));
        ASSERT_FALSE(client.next("h").empty()) << f.logs();
        ASSERT_TRUE(client.send("D", order(41)));
        const std::string report = client.next("8");
        EXPECT_EQ(fixwire::field(report, 150), "0") << report << f.logs();
        EXPECT_EQ(fixwire::field(report, 11), "41") << report;
        EXPECT_TRUE(f.logged("FIX connection from [127.0.0.2:")) << f.logs();
        EXPECT_TRUE(f.logged("] logged on to session [FIX.4.2:ZEM->" + std::string(COMP_ID) + "]")) << f.logs();

        // The flood's own places time out and are taken by the flood again.
        EXPECT_TRUE(f.logged("no Logon within [" + std::to_string(LOGON_SECONDS) + "] seconds")) << f.logs();
        EXPECT_TRUE(f.logged("] more FIX connections beyond the places for connections that have not logged on"))
            << f.logs();
        EXPECT_LE(status_value(zem, "Threads:"), threads);

        // The refusals are counted, not written one a line.
        const std::string log = f.run.log_text("fix_network_handler_recv_thread");
        const long closed = flood.closed();
        EXPECT_GE(closed, 200 - PENDING_PER_ADDRESS);
        EXPECT_LT(count_of(log, "Refused"), static_cast<size_t>(closed) / 10) << closed << "\n" << log;
    }

    // Both kinds of client are served as before, from the flood's address too once the flood's
    // last connections, accepted after it closed them, are gone.
    std::string traded;
    EXPECT_TRUE(eventually([&] { return (traded = trade_once(f.fix.port(), OTHER_COMP_ID)).empty(); }))
        << traded << "\n" << f.logs();
    EXPECT_EQ(workstation_session(f.run, 1001), "");
    EXPECT_TRUE(f.run.zem_running());
}

// A host whose FIX engine connects twelve sessions at once, more than its address has places,
// gets them all on while another address keeps 40 silent connections open: that address holds
// its 8 places and 8 of the waiting ones, and the rest of its connections are refused.
TEST(FixHostile, SilentConnectionsOfOneAddressLeaveAnotherHostWaitingPlacesForItsSessions) {
    constexpr int SESSIONS = 12;
    FixRun f("", SESSIONS);
    ASSERT_TRUE(f.ready());
    SilentFlood flood(f.fix.port(), 40);
    // The gateway takes the flood's connections first; their 5 seconds have only begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Every session connects before any sends its Logon; the pause lets the gateway take them all.
    std::vector<std::unique_ptr<fixwire::Client>> host;
    for (int i = 0; i < SESSIONS; ++i) {
        host.emplace_back(
            new fixwire::Client(f.fix.port(), std::to_string(TRADER + i) + ",12345,1", "ZEM", 0, "127.0.0.2"));
        ASSERT_TRUE(host.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto &client : host) ASSERT_TRUE(client->send("A", LOGON));
    for (const auto &client : host) EXPECT_FALSE(client->read_type("A", WAIT_MS).empty()) << f.logs();
    EXPECT_TRUE(eventually([&] { return count_of(f.logs(), "] logged on to session [") == SESSIONS; })) << f.logs();
    EXPECT_EQ(f.logs().find("Refused FIX connection from [127.0.0.2:"), std::string::npos) << f.logs();
    EXPECT_TRUE(f.logged("Refused FIX connection from [127.0.0.1:")) << f.logs();
}

TEST(FixHostile, ClientThatStopsReadingIsDisconnectedWithReason11012) {
    FixRun f;
    ASSERT_TRUE(f.ready());

    // Logged on, it reads the Logon reply, then sends TestRequests with long ids (each answered
    // by a Heartbeat that echoes the id) and never reads again.
    const int stalled = connect_raw(f.fix.port(), 4096);
    ASSERT_GE(stalled, 0);
    const std::string logon = fixwire::frame("A", 1, COMP_ID, "ZEM", LOGON);
    ASSERT_EQ(::send(stalled, logon.data(), logon.size(), MSG_NOSIGNAL), static_cast<ssize_t>(logon.size()));
    std::string received;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(WAIT_MS);
    while (received.find("\00135=A\001") == std::string::npos && clock_type::now() < deadline) {
        pollfd p{stalled, POLLIN, 0};
        char chunk[4096];
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::recv(stalled, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    ASSERT_NE(received.find("\00135=A\001"), std::string::npos) << received << f.logs();
    const std::string test_request_id(60000, 'T');
    int sent = 0;
    for (int seq = 2; seq < 2000; ++seq, ++sent) {
        const std::string message = fixwire::frame("1", seq, COMP_ID, "ZEM", "112=" + test_request_id);
        if (::send(stalled, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
            break;
    }
    EXPECT_TRUE(f.logged("Disconnecting FIX client of session [FIX.4.2:ZEM->" + std::string(COMP_ID) + "] at [127.0.0.1:"))
        << "test requests sent " << sent << "\n" << f.logs();
    EXPECT_TRUE(eventually([&] {
        for (const auto &[user, reason] : f.run.events())
            if (user == TRADER && reason == REASON_PENDING_MESSAGES_EXCEEDED) return true;
        return false;
    })) << codes_text(f.run.reasons());
    ::close(stalled);

    // Both kinds of client are served as before, the stalled user's session included.
    EXPECT_EQ(trade_once(f.fix.port(), OTHER_COMP_ID), "") << f.logs();
    EXPECT_EQ(trade_once(f.fix.port(), COMP_ID), "") << f.logs();
    EXPECT_EQ(workstation_session(f.run, 1001), "");

    // The password reached the gateway, but no log or store file holds it; the files are private.
    const std::vector<std::string> logs = files_in(f.fix.root() + "/log");
    const std::vector<std::string> stores = files_in(f.fix.root() + "/store");
    ASSERT_FALSE(logs.empty());
    ASSERT_FALSE(stores.empty());
    bool blanked = false;
    for (const std::string &name : logs) {
        const std::string text = zem_test::read_file(name);
        EXPECT_EQ(text.find("secret1"), std::string::npos) << name;
        blanked = blanked || text.find("\001554=       \001") != std::string::npos;
        struct stat info {};
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    }
    EXPECT_TRUE(blanked);
    for (const std::string &name : stores) {
        EXPECT_EQ(zem_test::read_file(name).find("secret1"), std::string::npos) << name;
        struct stat info {};
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

// Samples the gateway's resident memory until stopped; the largest value seen, in kB.
class RssWatch {
  public:
    explicit RssWatch(pid_t pid) : thread_([this, pid] {
        while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), status_value(pid, "VmRSS:")));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
    ~RssWatch() { stop(); }
    long stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// The number in brackets that follows text in the log, or -1.
long number_after(const std::string &log, const std::string &text) {
    const size_t at = log.find(text);
    return at == std::string::npos ? -1 : std::atol(log.c_str() + at + text.size());
}

// Reads trade confirmations (the burst's reports) on its own thread and counts them: all that
// come, or, paced, PACED_READ_BYTES every PACED_READ_INTERVAL_MS through a small receive buffer.
class TradeReader {
  public:
    explicit TradeReader(int port, bool paced = false)
        : client_(port, OTHER_COMP_ID, "ZEM", paced ? static_cast<int>(PACED_READ_BYTES) : 0), paced_(paced) {}
    ~TradeReader() { stop(); }
    TradeReader(const TradeReader &) = delete;
    TradeReader &operator=(const TradeReader &) = delete;

    std::string open() {
        const std::string opened = open_trading(client_);
        if (!opened.empty()) return opened;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (paced_) {
                    bytes_ += static_cast<long>(client_.receive_now(PACED_READ_BYTES));
                    for (std::string message = client_.read(0); !message.empty(); message = client_.read(0))
                        count(message);
                    std::this_thread::sleep_for(std::chrono::milliseconds(PACED_READ_INTERVAL_MS));
                } else {
                    count(client_.read(100));
                }
            }
        });
        return "";
    }
    bool send_order() { return client_.send("D", order(55)); }
    long trades() const { return trades_.load(); }
    bool order_answered() const { return ordered_.load(); }
    // Bytes a paced reader has taken.
    long bytes() const { return bytes_.load(); }
    bool closed() const { return client_.fd() < 0; }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

  private:
    void count(const std::string &message) {
        if (fixwire::field(message, 35) != "8") return;
        if (fixwire::field(message, 11) == "55")
            ordered_.store(true);  // the report of its own order
        else
            ++trades_;
    }

    fixwire::Client client_;
    const bool paced_;
    std::atomic<bool> stop_{false};
    std::atomic<long> trades_{0};
    std::atomic<long> bytes_{0};
    std::atomic<bool> ordered_{false};
    std::thread thread_;
};

// One FIX client stops reading once trading is open (its receive buffer is small); another
// reads on. The gateway's resident memory is the baseline from then on.
class FixStalledReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(f.ready());
        zem = zem_pid();
        ASSERT_GT(zem, 0);
        stalled = std::make_unique<fixwire::Client>(f.fix.port(), COMP_ID, "ZEM", 4096);
        ASSERT_EQ(open_trading(*stalled), "") << f.logs();
        reader = std::make_unique<TradeReader>(f.fix.port());
        ASSERT_EQ(reader->open(), "") << f.logs();
        rss = status_value(zem, "VmRSS:");
        ASSERT_GT(rss, 0);
    }

    bool cut() const { return f.run.log_text("fix_network_handler_recv_thread").find(disconnecting) != std::string::npos; }
    // The line that cut the stalled client, and what it says it charged: bytes at its connection
    // and bytes of its responses in the gateway's queue (0 when none, or not counted).
    std::string cut_line() const {
        const std::string log = f.run.log_text("fix_network_handler_recv_thread");
        const size_t at = log.find(disconnecting);
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
    static long at_connection(const std::string &line) { return number_after(line, "]: ["); }
    static long in_gateway(const std::string &line) {
        return std::max(0L, number_after(line, "bytes wait to be sent and ["));
    }

    // The stalled user was logged out for its backlog and its connection closed; it logs on again
    // and trades, and the gateway runs on.
    void expect_stalled_user_let_go_and_back() {
        const std::string line = cut_line();
        EXPECT_GT(at_connection(line) + in_gateway(line), OUTPUT_CAP) << line;
        EXPECT_NE(line.find(", beyond [" + std::to_string(OUTPUT_CAP) + "]"), std::string::npos) << line;
        EXPECT_TRUE(eventually([&] {
            for (const auto &[user, reason] : f.run.events())
                if (user == TRADER && reason == REASON_PENDING_MESSAGES_EXCEEDED) return true;
            return false;
        })) << codes_text(f.run.reasons());
        EXPECT_TRUE(closed_within(stalled->fd(), WAIT_MS));
        reader->stop();
        EXPECT_EQ(trade_once(f.fix.port(), COMP_ID), "") << f.logs();
        EXPECT_TRUE(f.run.zem_running());
    }

    // In a sanitizer build the gateway's freed memory would wait in a large quarantine and count
    // as its own; a small one keeps the figure the gateway's (other builds ignore the setting).
    struct SmallQuarantine {
        SmallQuarantine() {
            const char *asan = std::getenv("ASAN_OPTIONS");
            const std::string options = asan ? asan : "";
            if (options.find("quarantine_size_mb=") == std::string::npos)
                setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
        }
    } quarantine;
    FixRun f;
    pid_t zem = -1;
    long rss = 0;
    std::unique_ptr<fixwire::Client> stalled;
    std::unique_ptr<TradeReader> reader;
    const std::string disconnecting =
        "Disconnecting FIX client of session [FIX.4.2:ZEM->" + std::string(COMP_ID) + "] at [127.0.0.1:";
};

TEST_F(FixStalledReader, TradesFlowingRoundByRoundLogItOutAtTheCap) {
    // Trades for both, a round at a time as the reader takes them, until the gateway gives up
    // on the stalled client; the reader trades in between.
    RssWatch watch(zem);
    long sent = 0;
    for (int round = 0; round < BURST_ROUNDS && !cut(); ++round) {
        exchange_sim_send_burst(f.run.sim(), BURST_TRADES);
        sent += BURST_TRADES;
        ASSERT_TRUE(eventually([&] { return reader->trades() >= sent; })) << reader->trades() << " of " << sent;
        if (round == 2) {
            ASSERT_TRUE(reader->send_order());
        }
    }
    const long peak = watch.stop();
    ASSERT_TRUE(cut()) << sent << " trades each\n" << f.logs();
    EXPECT_TRUE(reader->order_answered());

    // Cut at the cap, the connection's part by less than one more report; meanwhile the gateway
    // held the cap and the trades in flight, not all it was given.
    EXPECT_LT(at_connection(cut_line()), OUTPUT_CAP + 4096) << cut_line();
    EXPECT_LT(peak - rss, RSS_GROWTH_LIMIT_KB) << "kB, from " << rss << " kB; " << sent << " trades each";
    EXPECT_EQ(workstation_session(f.run, 1001), "");
    expect_stalled_user_let_go_and_back();
}

TEST_F(FixStalledReader, AStreamForItsTraderLogsItOutWhileItsResponsesWaitInTheGateway) {
    // The stalled client only sends Heartbeats while the host streams trades for its trader,
    // chunk after chunk, as fast as the host link takes them and faster than the FIX side passes
    // them on; the reader and a workstation trade meanwhile.
    std::string workstation = "not run";
    std::thread trading([&] { workstation = workstation_session(f.run, 1001); });
    long sent = 0;
    for (int chunk = 0; chunk < STREAM_TRADES / STREAM_CHUNK && !cut(); ++chunk) {
        exchange_sim_send_burst(f.run.sim(), STREAM_CHUNK, TRADER);
        sent += STREAM_CHUNK;
        // The chunk is out, or the trader is gone and the rest of it with him.
        const bool out = eventually([&] {
            return peer_recorder_responses(f.run.recorder(), TC_TRADE_CONFIRMATION_TR) >= static_cast<uint64_t>(sent) ||
                   cut();
        });
        stalled->send("0", "");
        if (chunk == 0) {
            EXPECT_TRUE(reader->send_order());
        }
        if (!out) break;
    }
    trading.join();
    ASSERT_TRUE(eventually([&] { return cut(); })) << sent << " trades\n" << f.logs();

    // Cut while the stream ran, its responses still waiting in the gateway's queue counted: it had
    // stopped taking.
    EXPECT_GT(in_gateway(cut_line()), 0) << cut_line();
    EXPECT_EQ(cut_line().find("not counted"), std::string::npos) << cut_line();
    EXPECT_TRUE(eventually([&] { return reader->order_answered(); }));
    EXPECT_EQ(workstation, "");
    expect_stalled_user_let_go_and_back();
}

// A client that reads in pauses is slower than a burst but takes what waits for it: through a
// burst whose reports all fit under the cap it is never cut, and it gets every trade.
TEST(FixPacedReader, GetsEveryTradeOfABurstUnderTheCapUncut) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    TradeReader paced(f.fix.port(), true);
    ASSERT_EQ(paced.open(), "") << f.logs();
    exchange_sim_send_burst(f.run.sim(), PACED_TRADES, TRADER + 1);
    EXPECT_TRUE(eventually([&] { return paced.trades() >= PACED_TRADES || paced.closed(); }, std::chrono::seconds(120)))
        << paced.trades() << " of " << PACED_TRADES;
    EXPECT_EQ(paced.trades(), PACED_TRADES);
    EXPECT_LT(paced.bytes(), OUTPUT_CAP) << "the burst's reports do not fit under the cap";
    ASSERT_TRUE(paced.send_order());
    EXPECT_TRUE(eventually([&] { return paced.order_answered(); }));
    EXPECT_EQ(f.logs().find("Disconnecting FIX client"), std::string::npos) << f.logs();
}

// The whole answer to one request on the status port of address, or empty.
std::string http_answer(const char *address, int port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &peer.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(WAIT_MS);
        char chunk[4096];
        while (clock_type::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

TEST(FixHostile, StatusPagesShowTheSessionsAndChangeNone) {
    const int http_port = zem_test::free_loopback_port();
    FixRun f("HttpAcceptPort=" + std::to_string(http_port) + "\n");
    ASSERT_TRUE(f.ready());
    ASSERT_TRUE(eventually([&] { return listening(http_port); }));

    // A FIX client trading while the status port is tried.
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_EQ(open_trading(client), "") << f.logs();

    const std::string session = "BeginString=FIX.4.2&SenderCompID=ZEM&TargetCompID=" + std::string(COMP_ID);
    const std::string page = http_answer("127.0.0.1", http_port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u) << page;
    EXPECT_NE(page.find(COMP_ID), std::string::npos) << page;
    const std::string detail = http_answer("127.0.0.1", http_port, "GET /session?" + session + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(detail.rfind("HTTP/1.1 200 OK", 0), 0u) << detail;

    // Every command that would reset, refresh, disable or change a session is refused and logged.
    const std::vector<std::string> commands = {"/resetSessions?confirm=1",
                                               "/refreshSessions?confirm=1",
                                               "/disableSessions?confirm=1",
                                               "/resetSession?" + session + "&confirm=1",
                                               "/session?" + session + "&Enabled=0",
                                               "/session?" + session + "&Next%20Outgoing=1"};
    for (const std::string &target : commands) {
        const std::string answer = http_answer("127.0.0.1", http_port, "GET " + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << target << "\n" << answer;
        EXPECT_TRUE(f.logged("] for [" + target + "]: the status pages are read-only")) << f.logs();
    }
    // Garbage gets no page; the port is not on the other loopback address (NicIpAddress).
    EXPECT_EQ(http_answer("127.0.0.1", http_port, "\x16\x03\x01\x02\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_EQ(http_answer("127.0.0.2", http_port, "GET / HTTP/1.1\r\n\r\n"), "");

    // The client trades on in the same session, never logged out.
    ASSERT_TRUE(client.send("D", order(61)));
    const std::string report = client.read_type("8", WAIT_MS);
    EXPECT_EQ(fixwire::field(report, 150), "0") << report << client.skipped() << f.logs();
    EXPECT_EQ(fixwire::field(report, 11), "61") << report;
    EXPECT_EQ(client.skipped().find("35=5"), std::string::npos) << client.skipped();
    for (const auto &[user, reason] : f.run.events()) EXPECT_NE(user, TRADER) << reason;
}

}  // namespace
