// FIX Logon: checks and their Logouts and console events, registration with the held sign-on
// request, duplicate and full-table refusals, the 2300 and 1600 layouts, and a Logon through
// the gated acceptor from an engine initiator.
#include "fix_nw_info_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <quickfix/ThreadedSocketInitiator.h>

#include "common/message_tags.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "peer_ports.h"

namespace fix_nw_info_test {
namespace {

// kClient is a SenderCompID of trader, member and branch in that order: as SenderCompIdParsing
// shows, "1234,AB,7" parses to trader 1234, member "AB" padded with blanks to five bytes, and
// branch 7.
const std::string kClient = "1234,AB,7";

// Feeds Logons straight into the application's fromAdmin on the test thread, with no socket, so
// each check runs and finishes before the assertions read what the session sent.
class FixLogon : public FixNwInfoFixture {
protected:
    // The Logon of kClient with changes; returns what its session sent.
    std::vector<FIX::Message> logonWith(const std::map<int, std::string> &changes, const std::string &client = kClient) {
        // Opening the session when none exists gives sent() a session to read the reply from.
        FIX::Session *session = sessionFor(client);
        // fromAdmin is the hook the engine calls for an inbound admin message, so calling it
        // directly runs the same Logon checks a real connection would.
        fix->fromAdmin(logon(client, changes), sessionId(client));
        return sent(session);
    }
    // Reusing a live session makes a second Logon for the same client land on the session that
    // already holds the first, which the duplicate test depends on.
    FIX::Session *sessionFor(const std::string &client) {
        FIX::Session *session = FIX::Session::lookupSession(sessionId(client));
        return session != nullptr ? session : open(client);
    }
    // The explicit length keeps embedded zero bytes, so substrings at fixed offsets can be
    // compared even where the layout holds binary fields.
    static std::string bytes(const message_struct *message) {
        return std::string(reinterpret_cast<const char *>(message->data), message->buffer_length);
    }
};

// Each case fails a different check. user_id is the value the console event carries: the trader as
// far as it was parsed, so -1 when the trader part is empty and 0 when it is zero.
TEST_F(FixLogon, RefusedLogonsGetALogoutAndConsoleReason11026) {
    struct Case {
        std::string client;
        std::map<int, std::string> changes;
        std::string text;
        int user_id;
    } const cases[] = {
        {"1234", {}, "BranchID is Invalid", 1234},
        {",AB,0", {}, "TraderID is Invalid", -1},
        {"0,AB,0", {}, "TraderID is Invalid", 0},
        {"1234,,0", {}, "BranchID is Invalid", 1234},
        {"1234,ABCDEF,0", {}, "MemberID is Invalid", 1234},
        {kClient, {{108, "29"}}, "Invalid value for field id 108", 1234},
        {kClient, {{108, "31"}}, "Invalid value for field id 108", 1234},
        {kClient, {{141, "N"}}, "ResetSeqNumFlag is Invalid", 1234},
        {kClient, {{98, "1"}}, "Invalid value for field id 98", 1234},
        {kClient, {{95, "4"}}, "Invalid value for field id 95", 1234},
        {kClient, {{95, "8"}}, "Invalid value for field id 95", 1234},
        {kClient, {{96, "12a456"}}, "Front End Version is Invalid", 1234},
        {kClient, {{554, "123456789"}}, "Invalid Length for field id 554", 1234},
        {kClient, {{925, ""}}, "Invalid Length for field id 925", 1234},
        {kClient, {{554, "-"}}, "Field not found 554", 1234},
        // A typed field that does not convert is refused, naming the field.
        {kClient, {{108, "x"}}, "Incorrect data format for field id 108", 1234},
        {kClient, {{141, "X"}}, "Incorrect data format for field id 141", 1234},
        {kClient, {{98, "z"}}, "Incorrect data format for field id 98", 1234},
        {kClient, {{95, "five"}}, "Incorrect data format for field id 95", 1234},
    };
    // All cases share one fixture, so every refusal must leave the client table and the box
    // controller queue untouched for the final checks to hold.
    for (const Case &c : cases) {
        const auto out = logonWith(c.changes, c.client);
        ASSERT_EQ(out.size(), 1u) << c.text;
        // MsgType "5" is a Logout, so a refused Logon ends the session and carries its reason in
        // Text rather than in a Reject.
        EXPECT_EQ(out[0].getHeader().getField(FIX::FIELD::MsgType), "5");
        EXPECT_EQ(out[0].getField(FIX::FIELD::Text), c.text);
        EXPECT_EQ(consoleEvents(), (std::vector<std::pair<int, int>>{{11026, c.user_id}})) << c.text;
    }
    // After nineteen refusals, no record was registered and nothing was queued for the box
    // controller.
    EXPECT_EQ(fix->fix_client_list->active_count, 0);
    EXPECT_TRUE(drain(boxQueue()).empty());
}

TEST_F(FixLogon, AcceptedLogonHoldsTheSignOnAndNotifiesTheBoxController) {
    // ResetSeqNumFlag Y passes the check that refuses N; acceptance means silence, because the
    // Logon reply waits for the exchange.
    EXPECT_TRUE(logonWith({{141, "Y"}}).empty());  // no FIX message to the client yet
    EXPECT_TRUE(consoleEvents().empty());

    ASSERT_EQ(fix->fix_client_list->active_count, 1);
    const fix_session_info_struct &record = fix->fix_client_list->fix_session_info[0];
    // Handle 1 is stored both in the record and on the engine session, so either side can find the
    // other.
    EXPECT_EQ(record.fix_nw_handle, 1);
    EXPECT_EQ(FIX::getSessionNwHandle(sessionId(kClient)), 1);
    EXPECT_EQ(record.user_id, 1234);
    EXPECT_EQ(record.branch_id, 7);
    // member_id is a fixed five-byte field padded with blanks and has no terminator, hence the
    // explicit length.
    EXPECT_EQ(std::string(record.member_id, 5), "AB   ");
    EXPECT_EQ(record.state, FIX_CLIENT_LOGON_IN_PROGRESS);
    EXPECT_EQ(record.heart_bt_int, 30);
    // signon_pending and the held signon_request together mark a Logon that is waiting for the
    // exchange's answer.
    EXPECT_EQ(record.signon_pending, 1);
    EXPECT_EQ(record.cleanup_in_progress, 0);
    ASSERT_NE(record.signon_request, nullptr);
    const message_struct *request = record.signon_request;
    EXPECT_EQ(request->tws_index, kClients + 0);
    EXPECT_EQ(request->tws_nw_handle, 1);
    EXPECT_EQ(request->message_type, 1);
    EXPECT_EQ(request->user_id, 1234);
    // Offsets 52, 68 and 106 are where SignOnRequestGoldenBytes places password, new password and
    // member, so the held request uses the 2300 layout.
    EXPECT_EQ(bytes(request).substr(52, 8), "pass1234");
    // The builder leaves zero bytes here when given no new password, so blanks show that the Logon
    // path passes eight blanks when tag 925 is absent.
    EXPECT_EQ(bytes(request).substr(68, 8), "        ");  // no NewPassword
    EXPECT_EQ(bytes(request).substr(106, 5), "AB   ");

    // The box controller gets only an empty notification; the sign-on request itself stays in the
    // record.
    const auto notifications = drain(boxQueue());
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0]->tag, INCOMING_CLIENT_CONNECTION);
    EXPECT_EQ(notifications[0]->message_type, 1);
    EXPECT_EQ(notifications[0]->buffer_length, 0);
    message_destroy(notifications[0]);
}

TEST_F(FixLogon, RepeatedLogonIsRejectedAndLeavesTheClientAlone) {
    logonWith({});
    // The first Logon's notification is drained so the emptiness check below sees only what the
    // repeat produced.
    for (message_struct *message : drain(boxQueue())) message_destroy(message);
    FIX::Session *session = sessionFor(kClient);
    // The third argument is the Logon's MsgSeqNum, as the RefSeqNum of 5 in the reply shows.
    fix->fromAdmin(logon(kClient, {}, 5), sessionId(kClient));
    const auto out = sent(session);
    ASSERT_EQ(out.size(), 1u);
    // MsgType "3" is a session-level Reject rather than a Logout, so the already logged-on client
    // keeps its session and record.
    EXPECT_EQ(out[0].getHeader().getField(FIX::FIELD::MsgType), "3");
    EXPECT_EQ(out[0].getField(FIX::FIELD::Text), "This is duplicate login message.");
    EXPECT_EQ(out[0].getField(FIX::FIELD::RefSeqNum), "5");
    EXPECT_EQ(out[0].getField(FIX::FIELD::RefMsgType), "A");
    EXPECT_EQ(fix->fix_client_list->fix_session_info[0].fix_nw_handle, 1);
    EXPECT_EQ(fix->fix_client_list->active_count, 1);
    EXPECT_TRUE(drain(boxQueue()).empty());
    EXPECT_TRUE(consoleEvents().empty());

    // The previous incarnation still being cleaned up.
    fix->fix_client_list->fix_session_info[0].cleanup_in_progress = 1;
    // With cleanup pending, the same Logon is refused as "Duplicate Session" with console event
    // 11000, which carries user 0 rather than the trader.
    const auto again = logonWith({});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].getField(FIX::FIELD::Text), "Duplicate Session");
    EXPECT_EQ(consoleEvents(), (std::vector<std::pair<int, int>>{{11000, 0}}));
}

TEST_F(FixLogon, FullTableRefusesWithReason11013) {
    // Distinct traders starting at 100 fill all kClients slots, so the next distinct trader can
    // only fail on table size.
    for (int i = 0; i < kClients; ++i) logonWith({}, std::to_string(100 + i) + ",AB,0");
    for (message_struct *message : drain(boxQueue())) message_destroy(message);
    const auto out = logonWith({}, "200,AB,0");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].getField(FIX::FIELD::Text), "Max Number of connection exceeds");
    // Unlike 11026, event 11013 carries user 0, not the trader of the refused Logon.
    EXPECT_EQ(consoleEvents(), (std::vector<std::pair<int, int>>{{11013, 0}}));
    EXPECT_TRUE(drain(boxQueue()).empty());
}

TEST_F(FixLogon, SenderCompIdParsing) {
    struct Case {
        const char *text;
        const char *error;  // null: accepted
        long trader;
        short branch;
        const char *member;
    } const cases[] = {
        {"12,AB,0", nullptr, 12, 0, "AB   "},
        {"12,ABCDE,3", nullptr, 12, 3, "ABCDE"},
        {"12", "BranchID is Invalid", 12, -1, "     "},
        {"", "TraderID is Invalid", -1, -1, "     "},
        {"0,AB,1", "TraderID is Invalid", 0, 1, "     "},
        {"2147483648,AB,1", "TraderID is Invalid", 2147483648L, 1, "     "},
        {"12,,1", "BranchID is Invalid", 12, -1, "     "},
        {"12,AB,-1", "BranchID is Invalid", 12, -1, "     "},
        {"12,ABCDEF,1", "MemberID is Invalid", 12, 1, "     "},
        {"12,ABCDEFGHIJKLMNOPQRSTUVWXYZ,1", "MemberID is Invalid", 12, 1, "     "},
    };
    // The outputs start at -1 and blanks so each case shows what the parser wrote before it threw.
    // For example, "0,AB,1" leaves trader 0 and branch 1 written, while member stays blank in
    // every refused case, so member is copied only once all three parts pass. "2147483648" is one
    // past the 32-bit maximum: it is kept in the long but refused.
    for (const Case &c : cases) {
        long trader = -1;
        short branch = -1;
        char member[5];
        memset(member, ' ', sizeof member);
        std::string error;
        try {
            fix->fixNwInfoValidateSenderCompID(c.text, &trader, member, &branch);
        } catch (LogException &e) {
            // what() holds the same text that the Logout carries in Text in the first test.
            error = e.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "") << c.text;
        EXPECT_EQ(trader, c.trader) << c.text;
        EXPECT_EQ(branch, c.branch) << c.text;
        EXPECT_EQ(std::string(member, 5), c.member) << c.text;
    }
}

TEST(FixLogonBuilders, SignOnRequestGoldenBytes) {
    message_struct *request = create_user_signon_request(0x01020304, "pass1234", "newpw   ", "AB123", -2, nullptr);
    ASSERT_NE(request, nullptr);
    // The expected image starts as 278 zero bytes and only the listed ranges are overwritten, so
    // every other byte of the request must come out zero.
    std::string expected(278, '\0');
    auto put = [&](int offset, const std::string &text) { expected.replace(offset, text.size(), text); };
    // The distinct bytes of 0x01020304 make the byte order visible: the user id is written
    // big-endian at offset 0 and again at 40.
    put(0, std::string("\x01\x02\x03\x04", 4));
    put(8, "  ");
    put(10, std::string("\x08\xfc", 2));  // 2300
    put(38, std::string("\x01\x16", 2));  // 278
    put(40, std::string("\x01\x02\x03\x04", 4));
    put(52, "pass1234");
    put(68, "newpw   ");
    put(76, std::string(26, ' '));
    put(106, "AB123");
    // The -2 argument appears as four big-endian two's-complement bytes at offset 114.
    put(114, std::string("\xff\xff\xff\xfe", 4));
    put(122, std::string(51, ' '));
    put(198, "  ");
    put(204, std::string(26, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(request->data), request->buffer_length), expected);
    EXPECT_EQ(request->tag, NORMAL_MESSAGE);
    EXPECT_EQ(request->message_type, 1);
    EXPECT_EQ(request->user_id, 0x01020304);
    EXPECT_EQ(request->transcode, 2300);
    EXPECT_EQ(request->weight, 1);
    message_destroy(request);

    // Without a new password its eight bytes stay zero.
    request = create_user_signon_request(5, "pw      ", nullptr, "A    ", 1, nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(request->data) + 68, 8), std::string(8, '\0'));
    message_destroy(request);
}

TEST(FixLogonBuilders, SystemInformationRequestGoldenBytes) {
    message_struct *request = create_system_info_request(1234, nullptr);
    ASSERT_NE(request, nullptr);
    // 1234 is 0x04d2, so the trader is big-endian at offset 0, and 0x002c at offset 38 is 44, the
    // buffer length, just as 278 sits at 38 in the sign-on request.
    const std::string expected = std::string("\x00\x00\x04\xd2\x00\x00\x00\x00  \x06\x40", 12) + std::string(26, '\0') +
                                 std::string("\x00\x2c\x00\x00\x00\x00", 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(request->data), request->buffer_length), expected);
    EXPECT_EQ(request->tag, NORMAL_MESSAGE);
    EXPECT_EQ(request->transcode, 1600);
    EXPECT_EQ(request->weight, 1);
    EXPECT_EQ(request->message_type, 0);
    EXPECT_EQ(request->user_id, 0);
    message_destroy(request);

    uint8_t area[44];
    // Prefilling with 0xAA shows which bytes set_system_info writes: -1 becomes four 0xff bytes,
    // four zero bytes follow, then "XY" and the same two transcode bytes as in the built request.
    memset(area, 0xAA, sizeof area);
    set_system_info(area, -1, 1600, 44, "XY", 0x0A0B0C0D);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area), 12), std::string("\xff\xff\xff\xff\0\0\0\0XY\x06\x40", 12));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area) + 40, 4), "\x0a\x0b\x0c\x0d");
}

// ---- End to end: an engine initiator logs on through the gated acceptor.

// A loopback port reserved for this test (see peer_ports.h).
int freeLoopbackPort() { return peer_ports::reserve(); }

// The client: sends the Logon fields of the exchange, keeps what it receives.
class Initiator : public FIX::Application {
public:
    explicit Initiator(const std::string &password) : password_(password) {}
    void onCreate(const FIX::SessionID &) {}
    void onLogon(const FIX::SessionID &) { logged_on = true; }
    void onLogout(const FIX::SessionID &) {}
    // Only the Logon gets the exchange fields. A nine-character password such as "password9" fails
    // the length check on tag 554, while "pass1234" passes.
    void toAdmin(FIX::Message &message, const FIX::SessionID &) {
        if (message.getHeader().getField(FIX::FIELD::MsgType) != "A") return;
        message.setField(FIX::RawDataLength(6));
        message.setField(FIX::RawData("123456"));
        message.setField(FIX::Password(password_));
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        // Only a Logout with Text is recorded, because the refused end-to-end test compares that
        // text.
        if (message.getHeader().getField(FIX::FIELD::MsgType) == "5" && message.isSetField(FIX::FIELD::Text)) {
            logout_text = message.getField(FIX::FIELD::Text);
            got_logout = true;
        }
    }
    void fromApp(const FIX::Message &, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {}
#pragma GCC diagnostic pop

    std::atomic<bool> logged_on{false};
    std::string logout_text;  // written before got_logout is raised
    std::atomic<bool> got_logout{false};

private:
    std::string password_;
};

class FixLogonEndToEnd : public FixNwInfoFixture {
protected:
    // The port is reserved first because the settings file name and the store and log directory
    // both include it, so concurrent runs use separate files.
    std::string settings_path() override {
        port_ = freeLoopbackPort();
        const std::string path = ::testing::TempDir() + "fix_logon_acceptor_" + std::to_string(port_) + ".cfg";
        dir_ = ::testing::TempDir() + "fix_logon_files_" + std::to_string(port_);
        // The acceptor's SenderCompID and TargetCompID are the initiator's pair reversed, so the
        // initiator's Logon matches this single session.
        std::ofstream(path.c_str())
            << "[DEFAULT]\nConnectionType=acceptor\nHeartBtInt=30\nStartTime=00:00:00\nEndTime=00:00:00\n"
               "UseDataDictionary=N\nFileStorePath=" << dir_ << "/store\nFileLogPath=" << dir_ << "/log\n"
            << "SocketAcceptPort=" << port_ << "\nNicIpAddress=127.0.0.1\n"
            << "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=" << kClient << "\n";
        settings_file_ = path;
        return path;
    }
    // The initiator and its threads stop before the base fixture tears down the acceptor; the
    // files and directory go last, once nothing is writing them.
    void TearDown() override {
        if (initiator_) initiator_->stop(true);
        initiator_.reset();
        FixNwInfoFixture::TearDown();
        std::remove(settings_file_.c_str());
        std::remove(initiator_file_.c_str());
        removeTree(dir_);
    }
    // The initiator keeps its messages in memory, so only its settings file needs removing at
    // TearDown.
    Initiator &startInitiator(const std::string &password) {
        client_.reset(new Initiator(password));
        initiator_file_ = settings_file_ + ".initiator";
        std::ofstream(initiator_file_.c_str())
            << "[DEFAULT]\nConnectionType=initiator\nHeartBtInt=30\nReconnectInterval=60\nStartTime=00:00:00\n"
               "EndTime=00:00:00\nUseDataDictionary=N\nSocketConnectHost=127.0.0.1\nSocketConnectPort="
            << port_ << "\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=" << kClient << "\nTargetCompID=ZEM\n";
        initiator_settings_ = FIX::SessionSettings(initiator_file_);
        initiator_.reset(new FIX::ThreadedSocketInitiator(*client_, initiator_store_, initiator_settings_));
        initiator_->start();
        return *client_;
    }
    // Waits (with margin) for a message on queue, or for a condition.
    message_struct *waitFor(shared_queue_struct *queue) {
        // Makes up to ten timed reads and stops at the first one that yields a message; the result
        // is null when every read came back empty.
        queue_struct *batch = queue_create();
        for (int i = 0; i < 10 && queue_getcount(batch) == 0; ++i)
            shared_queue_get_elements_from_single_queue(queue, batch, 1000);
        auto *message = static_cast<message_struct *>(queue_getnext(batch));
        message_queue_destroy(batch);  // anything beyond the first
        return message;
    }

    int port_ = 0;
    std::string dir_;
    std::string settings_file_;
    std::string initiator_file_;
    FIX::SessionSettings initiator_settings_;
    FIX::MemoryStoreFactory initiator_store_;
    std::unique_ptr<Initiator> client_;  // outlives the initiator's threads
    std::unique_ptr<FIX::ThreadedSocketInitiator> initiator_;
};

TEST_F(FixLogonEndToEnd, AcceptedLogonGetsNoReplyUntilTheExchangeAnswers) {
    ASSERT_EQ(fix_nw_info_start_acceptor(fix, logger()), KI_SUCCESS);
    // The count of 1 matches the single [SESSION] in the acceptor settings.
    EXPECT_EQ(fix->session_id_count, 1);
    Initiator &client = startInitiator("pass1234");
    // The box notification arrives only once the Logon has passed every check and been registered.
    message_struct *notification = waitFor(boxQueue());
    ASSERT_NE(notification, nullptr);
    EXPECT_EQ(notification->tag, INCOMING_CLIENT_CONNECTION);
    message_destroy(notification);

    // The acceptor's threads write the client table, so it is read under fix_critical_section.
    ASSERT_EQ(ki_sync_info_enter_critical_section(fix->fix_critical_section), KI_SUCCESS);
    EXPECT_EQ(fix->fix_client_list->active_count, 1);
    EXPECT_EQ(fix->fix_client_list->fix_session_info[0].signon_pending, 1);
    EXPECT_EQ(FIX::getSessionNwHandle(sessionId(kClient)), 1);
    ASSERT_EQ(ki_sync_info_leave_critical_section(fix->fix_critical_section), KI_SUCCESS);
    EXPECT_FALSE(client.logged_on.load());  // the gate holds the engine's own Logon reply
}

TEST_F(FixLogonEndToEnd, RefusedLogonReachesTheClientAsLogout) {
    ASSERT_EQ(fix_nw_info_start_acceptor(fix, logger()), KI_SUCCESS);
    Initiator &client = startInitiator("password9");
    // The refusal produces console event 11026 with trader 1234, just as in
    // RefusedLogonsGetALogoutAndConsoleReason11026.
    message_struct *event = waitFor(interfaceQueue());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->reason_code, 11026);
    EXPECT_EQ(event->user_id, 1234);
    message_destroy(event);
    // Polls for at most 200 times 50 ms, ten seconds, for the Logout to reach the client.
    for (int i = 0; i < 200 && !client.got_logout.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.got_logout.load());
    EXPECT_EQ(client.logout_text, "Invalid Length for field id 554");
    EXPECT_FALSE(client.logged_on.load());
}

}  // namespace
}  // namespace fix_nw_info_test
