// The FIX session layer through the real zem, with the FIX engine's own initiator as the client:
// a resend from 1 answered over the stored Logon reply, garbled messages that leave a logged-on
// session up, the Logon reply ahead of every other message, and an answer that the gateway's
// store cannot take.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "binary_log_test_support.h"
#include "byte_order.h"
#include "fix_client.h"
#include "fix_gateway_settings.h"
#include "fix_relay.h"
#include "fix_wire_client.h"
#include "gateway_end_to_end_support.h"
#include "log_file_name.h"
#include "logger.h"

namespace {

using namespace e2e;
using fixwire::field;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int32_t TRADER = 2001;
constexpr const char *COMP_ID = "2001,12345,1";  // the sample settings' user
constexpr const char *SESSION = "FIX.4.2:ZEM->2001,12345,1";
constexpr int WAIT_MS = 15000;
constexpr uint16_t ORDER_CONFIRMATION = 2073;
constexpr auto STOP_LIMIT = std::chrono::seconds(40);

// The gateway gets a small filesystem of its own for the FIX store: a tmpfs mounted in a mount
// namespace of its process, which the test reaches through /proc/<pid>/root. System calls only.
bool mount_small_store(const char *path) {
    return (mkdir(path, 0700) == 0 || errno == EEXIST) && unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("zem_fix_store", path, "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
}

bool small_store_possible(const std::string &path) {
    const pid_t child = fork();
    if (child == 0) _exit(mount_small_store(path.c_str()) ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FixRun {
    explicit FixRun(void (*adjust)(exchange_sim_config_struct *) = nullptr,
                    std::map<std::string, std::optional<std::string>> changes = {}, bool small_store = false)
        : run(FO, adjust, with_fix_settings(changes, fix.path()),
              small_store ? in_small_store(fix.store()) : std::function<void()>()) {}
    bool ready() { return run.started() && eventually([&] { return listening(fix.port()); }); }
    std::string recv_log() const { return run.log_text("fix_network_handler_recv_thread"); }
    std::string send_log() const { return run.log_text("fix_network_handler_send_thread"); }
    std::string logs() const { return recv_log() + send_log(); }
    static std::function<void()> in_small_store(const std::string &store) {
        return [store] {
            if (!mount_small_store(store.c_str())) _exit(125);
        };
    }
    static std::map<std::string, std::optional<std::string>> with_fix_settings(
        std::map<std::string, std::optional<std::string>> changes, const std::string &path) {
        changes["FIX_CONFIG_FILE_PATH"] = path;
        return changes;
    }
    fixgw::FixSettings fix;
    GatewayRun run;
};

// Settings of the engine's initiator for the user; extra lines go into its session.
std::string client_settings(int port, const std::string &session_extra) {
    return "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
           std::to_string(port) +
           "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=1\nResetOnLogon=N\n"
           "SocketNodelay=Y\nUseDataDictionary=Y\nDataDictionary=" +
           std::string(ZEM_SOURCE_DIR) +
           "/config/zem_fix42.xml\nValidateFieldsHaveValues=N\n\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=" +
           COMP_ID + "\nTargetCompID=ZEM\n" + session_extra;
}

// The engine's own initiator, stopped (with a Logout when logged on) at the end of its scope.
class Client {
  public:
    explicit Client(const std::string &settings)
        : client_(fix_client_start(settings.c_str(), "95=6|96=100000|554=secret1")) {}
    ~Client() { fix_client_stop(client_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool started() const { return client_ != nullptr; }
    bool send(const char *type, const std::string &fields) { return fix_client_send(client_, type, fields.c_str()); }
    // The next unread message of type, '|' between the fields; empty after limit_ms.
    std::string next(const char *type, int limit_ms = WAIT_MS) {
        static char text[16384];
        return fix_client_wait(client_, type, text, sizeof text, limit_ms) ? std::string(text) : std::string();
    }
    int logons() { return fix_client_logons(client_); }
    bool logged_on() { return fix_client_logged_on(client_); }

  private:
    fix_client_struct *client_;
};

std::string order(int clordid) {
    return "21=1|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|204=1|54=1|38=50|40=2|44=21000.50|59=0|376=0|11=" +
           std::to_string(clordid);
}

// The journal request that opens trading after the Logon reply; true once it is answered.
bool open_trading(Client &client, const std::string &logon) {
    const int streams = std::atoi(field(logon, 6014).c_str());
    std::string journal = "335=1|263=0|6015=" + std::to_string(streams);
    for (int i = 0; i < streams; ++i) journal += "|6001=20261213-03:45:00";
    return client.send("g", journal) && !client.next("h").empty();
}

// An order entered and confirmed; empty on success, else what came (or did not).
std::string trade(Client &client, int clordid) {
    if (!client.send("D", order(clordid))) return "not sent";
    const std::string report = client.next("8");
    return field(report, 150) == "0" && field(report, 11) == std::to_string(clordid) ? "" : "report: " + report;
}

bool has_event(const GatewayRun &run, int32_t user, uint16_t reason) {
    for (const auto &[who, code] : run.events())
        if (who == user && code == reason) return true;
    return false;
}

TEST(FixSessionLayer, ResendFromOneIsAnsweredWithAGapFillOverTheStoredLogonReply) {
    // The exchange echoes the password into the sign-on answer, so the Logon reply carries it
    // and the gateway's stored copy is blanked.
    FixRun f([](exchange_sim_config_struct *config) { config->echo_password = true; });
    ASSERT_TRUE(f.ready());
    const std::string store = "FileStorePath=" + f.fix.root() + "/client_store\n";
    {
        Client first(client_settings(f.fix.port(), store));
        ASSERT_TRUE(first.started());
        const std::string logon = first.next("A");
        ASSERT_EQ(field(logon, 554), "secret1 ") << logon << f.logs();  // the 8-byte field, blank-padded
        ASSERT_TRUE(open_trading(first, logon)) << f.logs();
        ASSERT_EQ(trade(first, 31), "");
    }
    ASSERT_TRUE(f.run.wait_reasons({REASON_USER_LOGOFF_REQUESTED})) << codes_text(f.run.reasons());

    // The client comes back having lost what it received: the Logon reply is numbered too high
    // for it, and it asks for everything from 1.
    Client again(client_settings(f.fix.port(), store + "NextTargetMsgSeqNum=1\n"));
    ASSERT_TRUE(again.started());
    const std::string logon = again.next("A");
    ASSERT_FALSE(logon.empty()) << f.logs();
    const std::string gap_fill = again.next("4");
    EXPECT_EQ(field(gap_fill, 34), "1") << gap_fill << f.logs();
    EXPECT_EQ(field(gap_fill, 123), "Y");
    EXPECT_EQ(field(gap_fill, 36), "2") << gap_fill;
    const std::string resent = again.next("8");
    EXPECT_EQ(field(resent, 43), "Y") << resent;
    EXPECT_EQ(field(resent, 11), "31");
    ASSERT_EQ(field(again.next("h"), 43), "Y");  // the first session's, resent
    ASSERT_TRUE(open_trading(again, logon)) << f.logs();
    EXPECT_EQ(trade(again, 32), "");
    EXPECT_EQ(again.logons(), 1);
}

TEST(FixSessionLayer, GarbledMessagesAreIgnoredAndTheGapIsFilled) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixrelay::Relay relay(f.fix.port());
    ASSERT_NE(relay.port(), 0);
    Client client(client_settings(relay.port(), ""));
    ASSERT_TRUE(client.started());
    const std::string logon = client.next("A");
    ASSERT_TRUE(open_trading(client, logon)) << f.logs();

    // The first order reaches the gateway garbled; the second shows the gap, the client sends
    // the first again and both are answered in order.
    const struct {
        const char *name;
        fixrelay::Garble kind;
    } cases[] = {{"BodyLength too short", fixrelay::Garble::SHORT_BODY_LENGTH},
                 {"BodyLength far too long", fixrelay::Garble::LONG_BODY_LENGTH},
                 {"begins with 35=", fixrelay::Garble::NO_HEADER}};
    int clordid = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        relay.garble_next("D", c.kind);
        ASSERT_TRUE(client.send("D", order(clordid)));
        ASSERT_TRUE(eventually([&] { return relay.garbled(); }));
        ASSERT_TRUE(client.send("D", order(clordid + 1)));
        for (int expected : {clordid, clordid + 1}) {
            const std::string report = client.next("8");
            EXPECT_EQ(field(report, 11), std::to_string(expected)) << report << f.logs();
            EXPECT_EQ(field(report, 150), "0");
        }
        clordid += 2;
    }

    // Bytes on the line that declare a BodyLength far beyond themselves do not hold up the good
    // TestRequest behind them: its Heartbeat comes at once, not after the heartbeat time-out.
    std::string garbage = "8=FIX.4.2|9=4000|35=0|34=999|49=" + std::string(COMP_ID) + "|56=ZEM|10=000|";
    for (char &c : garbage)
        if (c == '|')
            c = '\001';
    relay.inject(garbage);
    ASSERT_TRUE(eventually([&] { return relay.injected(); }));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send("1", "112=good"));
    std::string heartbeat;
    do
        heartbeat = client.next("0", 5000);
    while (!heartbeat.empty() && field(heartbeat, 112) != "good");
    EXPECT_EQ(field(heartbeat, 112), "good") << heartbeat << f.logs();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));

    EXPECT_EQ(client.logons(), 1);
    EXPECT_TRUE(client.logged_on());
    EXPECT_NE(f.recv_log().find("Ignored bytes that are not a FIX message from [127.0.0.1:"), std::string::npos)
        << f.logs();
}

TEST(FixSessionLayer, LogonNumberedTooHighGetsTheLogonReplyBeforeItsResendRequest) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixrelay::Relay relay(f.fix.port());
    ASSERT_NE(relay.port(), 0);
    Client client(client_settings(relay.port(), "NextSenderMsgSeqNum=10\n"));
    ASSERT_TRUE(client.started());
    const std::string logon = client.next("A");
    ASSERT_FALSE(logon.empty()) << f.logs();
    EXPECT_EQ(field(client.next("2"), 7), "1");

    const std::vector<std::string> sent = relay.from_gateway();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(field(sent[0], 35), "A") << sent[0];
    EXPECT_EQ(field(sent[0], 34), "1");
    EXPECT_EQ(field(sent[1], 35), "2") << sent[1];
    EXPECT_EQ(field(sent[1], 34), "2");
    // The client keeps no store: what it sends before its answer to the ResendRequest would be
    // covered by that answer's gap fill, so trading opens once the gap fill has gone.
    ASSERT_TRUE(eventually([&] {
        for (const std::string &message : relay.from_client())
            if (field(message, 35) == "4") return true;
        return false;
    })) << f.logs();
    ASSERT_TRUE(open_trading(client, logon)) << f.logs();
    EXPECT_EQ(trade(client, 51), "");
    EXPECT_EQ(client.logons(), 1);
}

// Fills the filesystem with one file; its size.
size_t fill(const std::string &file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string chunk(64 * 1024, 'b');
    size_t size = 0;
    for (ssize_t n = 1; fd >= 0 && n > 0; size += n > 0 ? static_cast<size_t>(n) : 0)
        n = ::write(fd, chunk.data(), chunk.size());
    if (fd >= 0) ::close(fd);
    return size;
}

// Order confirmations that the FIX side's binary logs record as sent.
uint64_t confirmations_logged(const GatewayRun &run) {
    uint64_t count = 0;
    for (const auto &name : run.dir().log_files()) {
        log_file_name_struct parsed{};
        if (name.rfind("fix_network_handler_send_thread_", 0) != 0 ||
            log_file_name_parse(name.c_str(), &parsed) != KI_SUCCESS || parsed.kind != LOG_KIND_RESPONSE)
            continue;
        const binary_log log = read_binary_log(run.dir().logs() + "/" + name, name, parsed.kind);
        EXPECT_EQ(log.fault, "") << name;
        for (size_t i = 0; i < log.headers.size(); ++i) {
            const std::string &data = log.data[i];
            if (log.headers[i].source == LOG_SOURCE_FIX && data.size() >= 12 &&
                get_be16(reinterpret_cast<const uint8_t *>(data.data()) + 10) == ORDER_CONFIRMATION)
                ++count;
        }
    }
    return count;
}

TEST(FixSessionLayer, AnswerTheStoreCannotTakeLogsTheClientOutAndIsNotLoggedAsSent) {
    {
        fixgw::FixSettings probe;
        if (!small_store_possible(probe.store())) GTEST_SKIP() << "no mount namespace here for a small filesystem";
    }
    FixRun f(nullptr, {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}}, true);
    ASSERT_TRUE(f.ready()) << f.logs();
    Client client(client_settings(f.fix.port(), ""));
    ASSERT_TRUE(client.started());
    std::string logon = client.next("A");
    ASSERT_TRUE(open_trading(client, logon)) << f.logs();
    int confirmed = 0;
    ASSERT_EQ(trade(client, 1), "");
    ++confirmed;

    // The store's filesystem fills up; orders go on, one at a time, until one is not answered.
    const std::string ballast = "/proc/" + std::to_string(f.run.pid()) + "/root" + f.fix.store() + "/ballast";
    ASSERT_GT(fill(ballast), 0u);
    bool unanswered = false;
    for (int clordid = 100; clordid < 2100 && !unanswered; ++clordid) {
        ASSERT_TRUE(client.send("D", order(clordid)));
        const std::string report = client.next("8", 10000);
        unanswered = report.empty();
        if (!unanswered) ++confirmed;
    }
    ASSERT_TRUE(unanswered);
    EXPECT_TRUE(eventually([&] {
        const std::string log = f.send_log();
        const size_t at = log.find("Delivery of transcode [2073] failed for session [" + std::string(SESSION) + "]");
        return at != std::string::npos &&
               log.find("/FIX.4.2-ZEM-2001,12345,1.body: No space left on device]. Logging the client out.", at) !=
                   std::string::npos;
    })) << f.send_log();
    EXPECT_TRUE(eventually([&] {
        return f.recv_log().find("of session [" + std::string(SESSION) +
                                 "]: an answer to the client could not be delivered") != std::string::npos;
    })) << f.recv_log();
    EXPECT_TRUE(eventually([&] { return has_event(f.run, TRADER, REASON_CLIENT_DISCONNECTED); }))
        << codes_text(f.run.reasons());

    // With room again the client, which reconnects on its own, logs on and trades.
    ASSERT_EQ(::unlink(ballast.c_str()), 0);
    logon = client.next("A", 30000);
    ASSERT_FALSE(logon.empty()) << f.logs();
    ASSERT_TRUE(open_trading(client, logon)) << f.logs();
    ASSERT_EQ(trade(client, 3000), "");
    ++confirmed;

    // The binary log holds exactly the confirmations the client received.
    ASSERT_TRUE(f.run.signal_gateway(SIGTERM));
    ASSERT_EQ(f.run.wait_exit(STOP_LIMIT), KI_TERMINATE & 0xFF) << f.run.log_text("main");
    EXPECT_EQ(confirmations_logged(f.run), static_cast<uint64_t>(confirmed));
}

// What the gateway has for a client before its Logon reply (here the refusal of an order sent
// too early) waits for the reply and follows it; when the client goes first it is dropped and
// said in the log, and it takes no sequence number.
TEST(FixSessionLayer, AnswerHeldForTheLogonReplyFollowsItOrIsDroppedWithALine) {
    FixRun f([](exchange_sim_config_struct *config) { config->hold_system_information = true; });
    ASSERT_TRUE(f.ready());
    const std::string refused = "user logon is in progress for Session id [" + std::string(SESSION) + "]";
    // Logs on while the exchange holds the system information, then sends an order too early.
    const auto early_order = [&](fixwire::Client &client, size_t nth) -> std::string {
        if (!client.send("A", "98=0|108=30|141=Y|95=6|96=100000|554=secret1"))
            return "Logon not sent";
        if (!eventually([&] { return peer_recorder_requests(f.run.recorder(), 1600) == nth; }))
            return "no system information request";
        if (!client.send("D", order(70 + static_cast<int>(nth))))
            return "order not sent";
        if (!eventually([&] { return count_of(f.recv_log(), refused) == nth; }))
            return "order not refused";
        return "";
    };
    {
        fixwire::Client client(f.fix.port(), COMP_ID);
        ASSERT_EQ(early_order(client, 1), "") << f.logs();
    }
    EXPECT_TRUE(eventually([&] {
        return f.recv_log().find("Dropped held message [1] of type [j] for session [" + std::string(SESSION) +
                                 "]: the connection ended before it could be sent") != std::string::npos;
    })) << f.recv_log();
    ASSERT_TRUE(eventually([&] { return has_event(f.run, TRADER, REASON_CLIENT_DISCONNECTED); }));
    ASSERT_TRUE(eventually([&] { return peer_recorder_requests(f.run.recorder(), 2320) == 1u; }));

    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_EQ(early_order(client, 2), "") << f.logs();
    EXPECT_EQ(client.read(500), "");  // nothing before the Logon reply
    exchange_sim_release_system_information(f.run.sim());
    const std::string logon = client.read(WAIT_MS);
    EXPECT_EQ(field(logon, 35), "A") << logon << f.logs();
    EXPECT_EQ(field(logon, 34), "1");
    const std::string reject = client.read(WAIT_MS);
    EXPECT_EQ(field(reject, 35), "j") << reject;
    EXPECT_EQ(field(reject, 34), "2") << reject;
    EXPECT_EQ(field(reject, 58), "User Logon is in Progress") << reject;
    EXPECT_EQ(count_of(f.recv_log(), "Dropped held message"), 1u) << f.recv_log();
}

}  // namespace
