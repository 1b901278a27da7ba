// Hostile peers on the gateway's FIX port, through the real zem: connections that never log on,
// a huge BodyLength, garbage, and a logged-on client that stops reading while answers pile up.
// None of them costs the gateway a thread or unbounded memory, and afterwards it still serves a
// FIX client and a trader workstation.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fix_wire_client.h"
#include "gateway_end_to_end_support.h"

namespace {

using namespace e2e;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int32_t TRADER = 2001;
constexpr const char *COMP_ID = "2001,12345,1";  // the sample settings' user
constexpr const char *OTHER_COMP_ID = "2002,12345,1";
constexpr int WAIT_MS = 15000;
constexpr const char *LOGON = "98=0|108=30|141=Y|95=6|96=100000|554=secret1";
// The acceptor's bounds.
constexpr int PENDING_LOGON_CAP = 32;
constexpr int LOGON_SECONDS = 10;

// The gateway's FIX settings: the sample file of config/ with this run's port, files and
// dictionary, and a second user.
class FixSettings {
  public:
    FixSettings() : port_(fixwire::free_port()) {
        std::string pattern = ::testing::TempDir() + "zem_fix_hostile_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        const std::map<std::string, std::string> values = {
            {"SocketAcceptPort", std::to_string(port_)},
            {"FileStorePath", root_ + "/store"},
            {"FileLogPath", root_ + "/log"},
            {"DataDictionary", std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml"},
        };
        std::istringstream sample(zem_test::read_file(std::string(ZEM_SOURCE_DIR) + "/config/zem_fo_fix.cfg"));
        std::ofstream out(path());
        std::string line;
        while (std::getline(sample, line)) {
            const auto value = values.find(line.substr(0, line.find('=')));
            out << (value == values.end() ? line : value->first + "=" + value->second) << "\n";
        }
        out << "\n#BeginSession_2002\n[SESSION]\nTargetCompID=" << OTHER_COMP_ID << "\n#EndSession_2002\n";
    }
    ~FixSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FixSettings(const FixSettings &) = delete;
    FixSettings &operator=(const FixSettings &) = delete;

    std::string path() const { return root_ + "/fix.cfg"; }
    std::string root() const { return root_; }
    int port() const { return port_; }

  private:
    int port_;
    std::string root_;
};

struct FixRun {
    FixRun() : run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fix.path()}}) {}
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

// An order of the index future.
std::string order(int clordid) {
    return "21=1|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|204=1|54=1|38=50|40=2|44=21000.50|59=0|376=0|11=" +
           std::to_string(clordid);
}

// Logs the client on, opens trading and has one order answered; empty on success, else what failed.
std::string trade_once(int port, const std::string &comp_id) {
    fixwire::Client client(port, comp_id);
    if (!client.send("A", LOGON)) return "not connected";
    const std::string logon = client.read_type("A", WAIT_MS);
    if (logon.empty()) return "no Logon reply";
    const int streams = std::atoi(fixwire::field(logon, 6014).c_str());
    std::string journal = "335=1|263=0|6015=" + std::to_string(streams);
    for (int i = 0; i < streams; ++i) journal += "|6001=20261213-03:45:00";
    if (!client.send("g", journal) || client.read_type("h", WAIT_MS).empty()) return "no trading session status";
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

TEST(FixHostile, SilentAndMalformedPeersCostNoThreadAndNoMemory) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    const pid_t zem = zem_pid();
    ASSERT_GT(zem, 0);
    const long threads = status_value(zem, "Threads:");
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

    // Beyond the cap of connections that have not logged on, the gateway closes at once.
    constexpr int extra = 8;
    std::vector<int> silent;
    for (int i = 0; i < PENDING_LOGON_CAP + extra; ++i) silent.push_back(connect_raw(f.fix.port()));
    for (int fd : silent) ASSERT_GE(fd, 0);
    EXPECT_TRUE(f.logged("connections have not logged on")) << f.logs();
    int refused = 0;
    for (int fd : silent) refused += closed_within(fd, 200) ? 1 : 0;
    EXPECT_GE(refused, extra);
    EXPECT_LE(status_value(zem, "Threads:"), threads);

    // The silent ones go after the time allowed for the first Logon.
    for (int fd : silent) {
        EXPECT_TRUE(closed_within(fd, (LOGON_SECONDS + 15) * 1000));
        ::close(fd);
    }
    EXPECT_TRUE(f.logged("no Logon within [" + std::to_string(LOGON_SECONDS) + "] seconds")) << f.logs();

    // Both kinds of client are served as before.
    EXPECT_EQ(trade_once(f.fix.port(), COMP_ID), "") << f.logs();
    EXPECT_EQ(workstation_session(f.run, 1001), "");
    EXPECT_TRUE(f.run.zem_running());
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

}  // namespace
