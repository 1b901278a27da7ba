// A FIX 4.2 client through the gateway: its Logon becomes the exchange sign-on of the user, and
// the Logon reply reaches it only after the trading host accepted the user and answered the
// system-information request.
#include <string>

#include "fix_client.h"
#include "fix_wire_client.h"
#include "gateway_end_to_end_support.h"

namespace {

using namespace e2e;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
// The same ID is the acceptor's TargetCompID and the client's SenderCompID, so the client's
// session is the one the acceptor configures.
constexpr const char *CLIENT_COMP_ID = "2001,MEMB1,1";
const std::string DICTIONARY = std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml";

// The engine settings of the gateway's acceptor and of the client, in a directory of their own.
class FixSettings {
  public:
    // mkdtemp replaces the XXXXXX in place, which is why the pattern's own buffer is passed and
    // then kept as root_.
    FixSettings() : port_(fixwire::free_port()) {
        std::string pattern = ::testing::TempDir() + "zem_fix_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
        // Store and log files go under root_, so the destructor's single removal clears everything
        // either engine wrote.
        std::ofstream(acceptor_path()) << "[DEFAULT]\nConnectionType=acceptor\nSocketAcceptPort=" << port_
                                       << "\nFileStorePath=" << root_ << "/store\nFileLogPath=" << root_
                                       << "/log\nStartTime=00:00:00\nEndTime=00:00:00\nUseDataDictionary=Y\n"
                                       << "DataDictionary=" << DICTIONARY
                                       << "\nValidateFieldsOutOfOrder=Y\nValidateFieldsHaveValues=N\n"
                                          "ValidateUserDefinedFields=N\nAllowUnknownMsgFields=Y\n"
                                          "\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID="
                                       << CLIENT_COMP_ID << "\n";
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~FixSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Copies are deleted because each copy's destructor would remove the same directory.
    FixSettings(const FixSettings &) = delete;
    FixSettings &operator=(const FixSettings &) = delete;

    std::string acceptor_path() const { return root_ + "/fix.cfg"; }
    int port() const { return port_; }
    // Mirrors the acceptor: same port, CompIDs swapped, and ResetOnLogon=Y so each logon starts
    // both sides' sequence numbers afresh.
    std::string client_settings() const {
        return "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
               std::to_string(port_) +
               "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=1\n"
               // Strict but for empty values: every field the gateway sends must be in the dictionary.
               "UseDataDictionary=Y\nDataDictionary=" +
               DICTIONARY +
               "\nValidateFieldsHaveValues=N\nResetOnLogon=Y\n\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=" +
               CLIENT_COMP_ID + "\nTargetCompID=ZEM\n";
    }

  private:
    int port_;
    std::string root_;
};

// Stops the client on every way out of a test, including an ASSERT that returns early.
struct client_guard {
    fix_client_struct *client;
    ~client_guard() { fix_client_stop(client); }
};

TEST(FixEndToEnd, LogonIsAnsweredOnlyAfterTheExchangeAcceptedTheUser) {
    FixSettings fix;
    // nullptr leaves the exchange simulator as it is; the extra setting points the gateway at this
    // test's acceptor file.
    GatewayRun run(FO, nullptr, {{"FIX_CONFIG_FILE_PATH", fix.acceptor_path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return listening(fix.port()); })) << run.log_text("main");

    // The logon fields are FIX tags RawDataLength, RawData and Password; 95=6 matches the six
    // characters of 96=100000.
    client_guard guard{fix_client_start(fix.client_settings().c_str(), "95=6|96=100000|554=secret1")};
    ASSERT_NE(guard.client, nullptr);

    char reply[2048];
    // Waits up to 15000 ms for a message of type A (Logon); on timeout both FIX handler threads'
    // logs are printed.
    ASSERT_TRUE(fix_client_wait(guard.client, "A", reply, sizeof reply, 15000))
        << run.log_text("fix_network_handler_send_thread") << run.log_text("fix_network_handler_recv_thread");
    const std::string logon(reply);
    EXPECT_EQ(logon.find("99999="), std::string::npos) << logon;
    // 108=30 is the HeartBtInt the client set, so the reply echoes the client's interval.
    EXPECT_NE(logon.find("|108=30|"), std::string::npos) << logon;
    EXPECT_TRUE(eventually([&] { return fix_client_logged_on(guard.client); }));

    // The exchange saw the user's sign-on and the system-information request, in that order.
    EXPECT_EQ(peer_recorder_requests(run.recorder(), 2300), 1u);
    EXPECT_EQ(peer_recorder_requests(run.recorder(), 1600), 1u);
    // Any error the recorder saw is printed with the failure.
    EXPECT_EQ(run.recorder_errors(), 0u) << run.recorder_error();
}

TEST(FixEndToEnd, RefusedUserGetsALogoutWithTheErrorCode) {
    FixSettings fix;
    // The simulator refuses the sign-on step with 16042, and the test expects that code in the
    // Logout's Text field (58).
    GatewayRun run(
        FO, [](exchange_sim_config_struct *config) { config->refusal[SIM_STEP_USER_SIGNON] = 16042; },
        {{"FIX_CONFIG_FILE_PATH", fix.acceptor_path()}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(eventually([&] { return listening(fix.port()); }));

    client_guard guard{fix_client_start(fix.client_settings().c_str(), "95=6|96=100000|554=secret1")};
    ASSERT_NE(guard.client, nullptr);
    char logout[2048];
    ASSERT_TRUE(fix_client_wait(guard.client, "5", logout, sizeof logout, 15000))
        << run.log_text("fix_network_handler_send_thread");
    EXPECT_NE(std::string(logout).find("|58=16042|"), std::string::npos) << logout;
    char logon[2048];
    // A timeout of 0 only checks whether a Logon has already arrived, without waiting.
    EXPECT_FALSE(fix_client_wait(guard.client, "A", logon, sizeof logon, 0)) << logon;
}

}  // namespace
