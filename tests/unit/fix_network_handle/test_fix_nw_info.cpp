// FIX application object: creation, session creation, admission of application messages with
// the in-flight limit and its refill, the rejects, and the engine's logouts.
#include "fix_nw_info_test_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/reason_codes.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_single_orders.h"

namespace fix_nw_info_test {
namespace {

// A call run on a thread of its own, which the test sees wait (at a lock) or end.
class Call {
public:
    // The thread starts inside the member initializer; thread_ is declared after tid_ and done_,
    // so both atomics are constructed before the lambda touches them. Declaring thread_ first
    // would let it race on unconstructed members.
    explicit Call(std::function<void()> body)
        : thread_([this, body] {
              // The kernel thread id, not std::thread's, since sleeps() looks the thread up under
              // /proc.
              tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
              body();
              // Set only after body returns, so done() and sleeps() tell a finished call from one
              // still blocked.
              done_.store(true);
          }) {}
    // Joining here makes the end of each enclosing block wait for the call to finish, so queues
    // and replies are read only after both threads are through.
    ~Call() { join(); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    // joinable() keeps the destructor from joining a second time after an explicit join.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool done() const { return done_.load(); }
    // True once the thread sleeps; false if it ends first or has not slept within 20 s. The
    // bodies given here sleep only at a lock.
    bool sleeps() const {
        // Polls the thread's state every millisecond for up to 20 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done_.load()) return false;
            const pid_t tid = tid_.load();
            // A thread that has stored its id and shows state 'S' counts as blocked; done_ is read
            // again because the body may have ended between the two reads.
            if (tid != 0 && state(tid) == 'S') return !done_.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    // Reads the state letter from /proc/self/task/<tid>/stat. The name field sits in parentheses
    // and may itself hold ')', so the last ')' is searched and the state follows one blank later,
    // at end + 2. A missing or short file gives '?'.
    static char state(pid_t tid) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
    }

    // Zero until the thread stores its id; sleeps() skips the state check until then.
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class FixNwInfo : public FixNwInfoFixture {
protected:
    // Registers client with an accepted Logon and puts its record in state.
    FIX::Session *signedOn(const std::string &client, int16_t state, int16_t signon_pending = 0) {
        // The Logon goes through fromAdmin as the engine would deliver it; the record is then
        // forced into the wanted state instead of reaching it by further messages.
        FIX::Session *session = open(client);
        fix->fromAdmin(logon(client), sessionId(client));
        fix_session_info_struct &record = recordOf(client);
        record.state = state;
        record.signon_pending = signon_pending;
        // With no sign-on pending the held sign-on request is freed and cleared, so the record
        // keeps no pointer to a freed message.
        if (signon_pending == 0) {
            message_destroy(record.signon_request);
            record.signon_request = nullptr;
        }
        // Link 0 is the one whose allow, overflow and recovery flags the flow-control cases set.
        record.link_index = 0;
        // Frees what the Logon put on the box controller's queue, so each case starts from an
        // empty queue.
        for (message_struct *message : drain(boxQueue())) message_destroy(message);
        // Discards the Logon's replies, so a later sent() returns only answers to the case's own
        // messages.
        sent(session);
        return session;
    }
    fix_session_info_struct &recordOf(const std::string &client) {
        uint16_t slot = 0;
        // The slot comes from a lookup by session ID; on failure the EXPECT records it and slot
        // 0's record is returned.
        EXPECT_EQ(fix->fix_client_list->fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY,
                                                                        sessionId(client), 0, &slot, logger()),
                  KI_SUCCESS);
        return fix->fix_client_list->fix_session_info[slot];
    }
    // Sends an application message; returns the BusinessMessageReject's reason and text, or
    // {"", ""} when nothing was sent.
    std::pair<std::string, std::string> app(FIX::Session *session, const std::string &client, const char *type,
                                            int seq) {
        fix->fromApp(appMessage(client, type, seq), sessionId(client));
        const auto replies = sent(session);
        if (replies.empty()) return {"", ""};
        // Any reply must be a single BusinessMessageReject naming the type and sequence number
        // just sent.
        EXPECT_EQ(replies.size(), 1u);
        const FIX::Message &reply = replies[0];
        EXPECT_EQ(reply.getHeader().getField(FIX::FIELD::MsgType), "j");
        EXPECT_EQ(reply.getField(FIX::FIELD::RefMsgType), type);
        EXPECT_EQ(reply.getField(FIX::FIELD::RefSeqNum), std::to_string(seq));
        return {reply.getField(FIX::FIELD::BusinessRejectReason), reply.getField(FIX::FIELD::Text)};
    }
    // A NewOrderSingle of client that its handler converts and queues.
    static FIX::Message order(const std::string &client, int seq) {
        FIX::Message message = appMessage(client, "D", seq);
        const std::pair<int, const char *> fields[] = {
            {48, "35001"}, {21, "1"},   {55, "VELDX"}, {460, "7"}, {167, "OPT"},    {202, "125.5"},
            {201, "1"},    {206, "S"},  {200, "202401"}, {205, "25"}, {204, "1"},    {54, "2"},
            {38, "75"},    {40, "2"},   {44, "101.25"}, {376, "1111"}, {11, "42"}};
        for (const auto &field : fields) message.setField(field.first, field.second);
        return message;
    }
};

TEST_F(FixNwInfo, CreationSetsTheObjectUp) {
    // A new object has no current session, no acceptor and no listed sessions; the client list
    // takes its sizes from the fixture's constants.
    EXPECT_EQ(fix->current_session_index, FIX_NO_SESSION_INDEX);
    EXPECT_EQ(fix->acceptor, nullptr);
    EXPECT_EQ(fix->session_id_count, 0);
    ASSERT_NE(fix->fix_client_list, nullptr);
    EXPECT_EQ(fix->fix_client_list->max_sessions, kClients);
    EXPECT_EQ(fix->fix_client_list->max_in_flight, kFlowControlCount);
    EXPECT_EQ(fix_nw_info_start_acceptor(fix, logger()), KI_ERROR);  // no settings file
}

TEST_F(FixNwInfo, OnCreateListsSessionsButNotThePlaceholder) {
    // The placeholder session is not added to session_id_list; a real one is, with no network
    // handle yet (-1).
    open(ZEM_FIX_DUMMY_SESSION);
    EXPECT_EQ(fix->session_id_count, 0);
    open("1001,AB,0");
    ASSERT_EQ(fix->session_id_count, 1);
    EXPECT_EQ(*fix->session_id_list[0], sessionId("1001,AB,0"));
    EXPECT_EQ(FIX::getSessionNwHandle(sessionId("1001,AB,0")), -1);
    EXPECT_TRUE(logged("No FIX session defined in the config file. Hence created the dummy session [000,000000,0]"));
}

// Admission by the client's state, and the BusinessMessageReject of each refusal.
TEST_F(FixNwInfo, AdmissionRefusesByState) {
    struct Case {
        int16_t state;
        int16_t signon_pending;
        const char *type;
        std::string reason;
        std::string text;
    } const cases[] = {
        {3, 1, "D", "4", "System is not ready to accept requests."},
        {3, 0, "D", "0", "User Logon is in Progress"},
        {0, 0, "D", "0", "Message type Invalid, Expecting System Information In(35=g)"},
        {1, 0, "D", "0", "Journal Download In Progress"},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own client number, and its slot is cleaned up at the end of the case.
        const std::string client = std::to_string(2000 + n++) + ",AB,0";
        FIX::Session *session = signedOn(client, c.state, c.signon_pending);
        EXPECT_EQ(app(session, client, c.type, 2), std::make_pair(c.reason, c.text)) << c.state;
        // A refused message never counts toward the in-flight limit.
        EXPECT_EQ(recordOf(client).in_flight_count, 0);
        // The slot index is the record's offset within fix_session_info.
        fix->fix_client_list->fixSessionInfoContainerCleanupSession(
            static_cast<uint16_t>(&recordOf(client) - fix->fix_client_list->fix_session_info), logger());
    }
    // A session that never logged on has no record: it is refused as "Session Not Found" and the
    // current session index is reset afterwards.
    FIX::Session *stranger = open("9999,ZZ,0");
    EXPECT_EQ(app(stranger, "9999,ZZ,0", "D", 1), std::make_pair(std::string("0"), std::string("Session Not Found")));
    EXPECT_EQ(fix->current_session_index, FIX_NO_SESSION_INDEX);
}

TEST_F(FixNwInfo, TradingSessionStatusRequestInStateZeroIsHandledAndNotCounted) {
    // In the same state where type D is refused, type g is admitted; the reject seen here comes
    // from its handler, and it is not counted.
    FIX::Session *session = signedOn("3001,AB,0", FIX_CLIENT_SIGNED_ON);
    // Admitted and handed to its handler, which refuses a request without its stream group.
    EXPECT_EQ(app(session, "3001,AB,0", "g", 2), std::make_pair(std::string("5"), std::string("Field not found 6015")));
    EXPECT_EQ(recordOf("3001,AB,0").in_flight_count, 0);
}

// A value that does not convert passes to the engine, which answers it with a session-level
// Reject naming the tag; the line is logged and the object is left ready for the next message.
TEST_F(FixNwInfo, MalformedValueIsLeftToTheEnginesRejectAndLogged) {
    FIX::Session *session = signedOn("3002,AB,0", FIX_CLIENT_SIGNED_ON);
    FIX::Message request = appMessage("3002,AB,0", "g", 2);
    request.setField(6015, "3x");
    // The conversion error leaves fromApp as FIX::IncorrectDataFormat for the engine to answer;
    // the object itself sends nothing and restores the current session index.
    try {
        fix->fromApp(request, sessionId("3002,AB,0"));
        ADD_FAILURE() << "no exception for the engine";
    } catch (const FIX::IncorrectDataFormat &error) {
        EXPECT_EQ(error.field, 6015);
    }
    EXPECT_TRUE(sent(session).empty());
    EXPECT_EQ(fix->current_session_index, FIX_NO_SESSION_INDEX);
    // The same session's next request is handled normally and the stop flag stays down.
    EXPECT_EQ(app(session, "3002,AB,0", "g", 3),
              std::make_pair(std::string("5"), std::string("Field not found 6015")));
    EXPECT_EQ(reset_flag.load(), 0);
    EXPECT_TRUE(
        logged("Found exception for session [FIX.4.2:ZEM->3002,AB,0], exception message [Incorrect data "
               "format for value: 3x]"));  // closes the logger: last
}

TEST_F(FixNwInfo, InFlightLimitRefillsOnlyWhenTheLinkInvitesAgain) {
    FIX::Session *first = signedOn("4001,AB,0", FIX_CLIENT_READY);
    FIX::Session *second = signedOn("4002,AB,0", FIX_CLIENT_READY);
    // With allow[0] at 0 link 0 never invites again, so no refill can happen.
    allow[0] = 0;
    // News has no handler: logged, not answered, still counted.
    EXPECT_EQ(app(first, "4001,AB,0", "B", 2).first, "");
    EXPECT_EQ(app(first, "4001,AB,0", "B", 3).first, "");
    // Two counted messages reach the limit; the third is refused with reason 4 and not counted,
    // leaving in_flight_count at 2.
    EXPECT_EQ(fix->fix_client_list->flow_limit_reached, 1);
    EXPECT_EQ(app(first, "4001,AB,0", "B", 4),
              std::make_pair(std::string("4"), std::string("System is not ready to accept requests.")));
    EXPECT_EQ(app(second, "4002,AB,0", "B", 2).first, "");  // the other client is not refilled yet
    EXPECT_EQ(recordOf("4001,AB,0").in_flight_count, 2);

    allow[0] = 1;
    EXPECT_EQ(app(second, "4002,AB,0", "B", 3).first, "");  // any client's message refills first
    EXPECT_EQ(recordOf("4001,AB,0").in_flight_count, 0);
    // After the refill counting starts again, at 1.
    EXPECT_EQ(app(first, "4001,AB,0", "B", 5).first, "");
    EXPECT_EQ(recordOf("4001,AB,0").in_flight_count, 1);
}

TEST_F(FixNwInfo, RefillWaitsForEveryInvitationCondition) {
    FIX::Session *session = signedOn("4101,AB,0", FIX_CLIENT_READY);
    app(session, "4101,AB,0", "B", 2);
    app(session, "4101,AB,0", "B", 3);
    const uint16_t slot = static_cast<uint16_t>(&recordOf("4101,AB,0") - fix->fix_client_list->fix_session_info);
    // Each blocker is raised alone and must by itself stop the refill; logoff is indexed by
    // kClients plus the slot, the same formula as tws_index in the disconnect notifications.
    std::atomic<int16_t> *blockers[] = {&overflow[0], &recovery[0], &abnormal, &logoff[kClients + slot]};
    int seq = 4;
    for (std::atomic<int16_t> *blocker : blockers) {
        *blocker = 1;
        EXPECT_EQ(app(session, "4101,AB,0", "B", seq++).first, "4");
        *blocker = 0;
    }
    // With every blocker down the refill happens and the message is admitted.
    EXPECT_EQ(app(session, "4101,AB,0", "B", seq).first, "");
}

// Once the gateway is stopping, what a client sends is refused, never taken in silence: a request
// gets the refusal of one the gateway cannot take now, a Logon a Logout; nothing is queued.
TEST_F(FixNwInfo, AtTheStopRequestsAndLogonsAreRefusedAndNothingIsQueued) {
    FIX::Session *session = signedOn("5001,AB,0", FIX_CLIENT_READY);
    FIX::Session *late = open("5002,AB,0");
    // With reset_flag at 1 the gateway counts as stopping.
    reset_flag = 1;
    EXPECT_EQ(app(session, "5001,AB,0", "D", 2),
              std::make_pair(std::string("4"), std::string("System is not ready to accept requests.")));
    EXPECT_EQ(recordOf("5001,AB,0").in_flight_count, 0);
    // The signed-on client logs out, then the unregistered one tries to log on and gets a Logout
    // (type 5) with the refusal text.
    fix->onLogout(sessionId("5001,AB,0"));
    fix->fromAdmin(logon("5002,AB,0"), sessionId("5002,AB,0"));
    const auto replies = sent(late);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(replies[0].getField(FIX::FIELD::Text), "System is not ready to accept requests.");
    fix->closeIntake();
    EXPECT_TRUE(drain(userSessionQueue()).empty());
    EXPECT_TRUE(drain(boxQueue()).empty());
    // The late Logon adds no client to active_count.
    EXPECT_EQ(fix->fix_client_list->active_count, 1);
}

// The stop flag rises while an order meets the FIX lock, which the test holds: the order is
// refused, or queued before closeIntake returns, so that the user session still carries it on;
// never dropped in silence, never queued once the intake is closed. closeIntake waits for
// whoever holds the lock.
TEST_F(FixNwInfo, AnOrderMeetingTheStopIsRefusedOrQueuedBeforeTheIntakeCloses) {
    // Which lock is held, and for the FIX lock which call is started first.
    enum Held { FIX_LOCK_CLOSE_FIRST, FIX_LOCK_ORDER_FIRST, QUEUE_LOCK };
    struct Case {
        const char *name;
        const char *client;
        Held held;
        bool queued;
    } const cases[] = {
        {"closeIntake, then the order, wait for the FIX lock", "5101,AB,0", FIX_LOCK_CLOSE_FIRST, false},
        {"the order, then closeIntake, wait for the FIX lock", "5102,AB,0", FIX_LOCK_ORDER_FIRST, false},
        {"the order holds the FIX lock, waiting for queue 20's own", "5103,AB,0", QUEUE_LOCK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, since the previous case left it raised.
        reset_flag = 0;
        FIX::Session *session = signedOn(c.client, FIX_CLIENT_READY);
        const FIX::Message request = order(c.client, 2);
        const FIX::SessionID id = sessionId(c.client);
        std::atomic<bool> closed{false};
        std::atomic<int> queued_at_close{-1};
        const auto from_app = [&] { fix->fromApp(request, id); };
        const auto close_intake = [&] {
            fix->closeIntake();
            closed = true;
            // Read right after closeIntake returns; matching the final count shows nothing was
            // queued once the intake closed.
            queued_at_close = static_cast<int>(shared_queue_getcount(userSessionQueue()));
        };
        // In the QUEUE_LOCK case the order gets the FIX lock and blocks on the queue's own lock,
        // while closeIntake waits for the FIX lock behind it.
        ki_sync_info_struct *held = c.held == QUEUE_LOCK ? userSessionQueue()->sync : fix->fix_critical_section;
        ASSERT_EQ(ki_sync_info_enter_critical_section(held), KI_SUCCESS);
        {
            Call first(c.held == FIX_LOCK_CLOSE_FIRST ? std::function<void()>(close_intake) : from_app);
            // The first call must be seen blocked before the second starts, so the order in which
            // they reach the lock is fixed.
            EXPECT_TRUE(first.sleeps());
            Call second(c.held == FIX_LOCK_CLOSE_FIRST ? std::function<void()>(from_app) : close_intake);
            EXPECT_TRUE(second.sleeps());
            EXPECT_FALSE(closed.load()) << "closeIntake returned while the FIX lock was held";
            // The flag rises while both calls are blocked and before the lock is released, so each
            // meets the stop once it gets through.
            reset_flag = 1;
            EXPECT_EQ(ki_sync_info_leave_critical_section(held), KI_SUCCESS);
        }
        const std::vector<message_struct *> queued = drain(userSessionQueue());
        const std::vector<FIX::Message> replies = sent(session);
        // Exactly one outcome: the order was queued or refused, never neither.
        EXPECT_EQ(queued.size() + replies.size(), 1u);
        EXPECT_EQ(queued_at_close.load(), static_cast<int>(queued.size()));
        // Only the order already holding the FIX lock is queued; in both FIX-lock cases it is
        // refused.
        EXPECT_EQ(queued.size(), c.queued ? 1u : 0u);
        for (message_struct *message : queued) {
            EXPECT_EQ(message->buffer_length, FIX_ORDER_REQUEST_LENGTH);
            message_destroy(message);
        }
        for (const FIX::Message &reply : replies) {
            EXPECT_EQ(reply.getHeader().getField(FIX::FIELD::MsgType), "j");
            EXPECT_EQ(reply.getField(FIX::FIELD::RefMsgType), "D");
            EXPECT_EQ(reply.getField(FIX::FIELD::BusinessRejectReason), "4");
            EXPECT_EQ(reply.getField(FIX::FIELD::Text), "System is not ready to accept requests.");
        }
    }
}

// A Logon that waited for the FIX lock while the gateway stopped gets the Logout of the stop: no
// client is registered and the box controller hears of none.
TEST_F(FixNwInfo, ALogonWaitingForTheLockWhenTheGatewayStopsIsRefused) {
    FIX::Session *session = open("5201,AB,0");
    const FIX::Message request = logon("5201,AB,0");
    // The FIX lock is held so the Logon blocks in fromAdmin; the flag rises before the release.
    ASSERT_EQ(ki_sync_info_enter_critical_section(fix->fix_critical_section), KI_SUCCESS);
    {
        Call from_admin([&] { fix->fromAdmin(request, sessionId("5201,AB,0")); });
        EXPECT_TRUE(from_admin.sleeps());
        reset_flag = 1;
        EXPECT_EQ(ki_sync_info_leave_critical_section(fix->fix_critical_section), KI_SUCCESS);
    }
    const auto replies = sent(session);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(replies[0].getField(FIX::FIELD::Text), "System is not ready to accept requests.");
    // Nothing reaches the box controller's queue and no client is counted.
    EXPECT_TRUE(drain(boxQueue()).empty());
    EXPECT_EQ(fix->fix_client_list->active_count, 0);
}

TEST_F(FixNwInfo, LogoutWithSignOnHeldFreesTheClientAtOnce) {
    // signon_pending 1 keeps the sign-on request on the record.
    signedOn("6001,AB,0", FIX_CLIENT_LOGON_IN_PROGRESS, 1);
    fix->onLogout(sessionId("6001,AB,0"));
    // The record is freed at once: no active client and handle -1 in both record and engine
    // session, one console event carrying 11009 and client number 6001, nothing for the user
    // session.
    EXPECT_EQ(fix->fix_client_list->active_count, 0);
    EXPECT_EQ(fix->fix_client_list->fix_session_info[0].fix_nw_handle, -1);
    EXPECT_EQ(FIX::getSessionNwHandle(sessionId("6001,AB,0")), -1);
    EXPECT_EQ(consoleEvents(), (std::vector<std::pair<int, int>>{{11009, 6001}}));
    EXPECT_TRUE(drain(userSessionQueue()).empty());
}

TEST_F(FixNwInfo, LogoutOfASignedOnClientNotifiesTheUserSession) {
    struct Case {
        const char *client;
        bool client_logout;
        bool slow;  // the acceptor disconnects it for not reading
        int reason;
    } const cases[] = {{"7001,AB,0", true, false, 11007},
                       {"7002,AB,0", false, false, 11009},
                       {"7003,AB,0", false, true, 11012},
                       {"7004,AB,0", true, true, 11007}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.client);
        const std::string client = c.client;
        signedOn(client, FIX_CLIENT_READY);
        fix_session_info_struct &record = recordOf(client);
        const int handle = record.fix_nw_handle;
        // tws_index places FIX records after the first kClients entries, so the expected value is
        // kClients plus the slot.
        const int index = kClients + static_cast<int>(&record - fix->fix_client_list->fix_session_info);
        if (c.client_logout) fix->fromAdmin(appMessage(client, "5", 2), sessionId(client));
        if (c.slow) fix->fixNwInfoMarkSlowClient(sessionId(client));
        fix->onLogout(sessionId(client));
        fix->onLogout(sessionId(client));  // cleanup already running: nothing more

        const auto notifications = drain(userSessionQueue());
        // One notification despite two onLogout calls.
        ASSERT_EQ(notifications.size(), 1u);
        EXPECT_EQ(notifications[0]->tag, CLIENT_DISCONNECTED);
        EXPECT_EQ(notifications[0]->message_type, 1);
        EXPECT_EQ(notifications[0]->tws_nw_handle, handle);
        EXPECT_EQ(notifications[0]->tws_index, index);
        EXPECT_EQ(notifications[0]->reason_code, c.reason);
        message_destroy(notifications[0]);
        EXPECT_EQ(record.cleanup_in_progress, 1);
        EXPECT_EQ(record.fix_nw_handle, handle);  // freed by the user session's flush
        EXPECT_EQ(FIX::getSessionNwHandle(sessionId(client)), -1);
        // The cleanup frees the slot for the next case's client.
        fix->fix_client_list->fixSessionInfoContainerCleanupSession(
            static_cast<uint16_t>(&record - fix->fix_client_list->fix_session_info), logger());
    }
    // Signed-on clients raise no console event, unlike the pending sign-on case.
    EXPECT_TRUE(consoleEvents().empty());
    // The first case's second onLogout is logged as cleanup in progress.
    EXPECT_TRUE(logged("Session cleanup is in progress for Session id [FIX.4.2:ZEM->7001,AB,0],"));
}

TEST_F(FixNwInfo, SendersBuildTheirMessages) {
    FIX::Session *session = open("8001,AB,0");
    // Logout and session-level Reject go out in call order, carrying the given text, type and
    // sequence number.
    fix->fixNwInfoLogoutTheUser(sessionId("8001,AB,0"), FIX::Text("bye"));
    fix->fixNwInfoSendAdminReject(sessionId("8001,AB,0"), FIX::MsgType("A"), FIX::MsgSeqNum(7), FIX::Text("dup"));
    const auto out = sent(session);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(out[0].getField(FIX::FIELD::Text), "bye");
    EXPECT_EQ(out[1].getHeader().getField(FIX::FIELD::MsgType), "3");
    EXPECT_EQ(out[1].getField(FIX::FIELD::RefSeqNum), "7");
    EXPECT_EQ(out[1].getField(FIX::FIELD::RefMsgType), "A");
    EXPECT_EQ(out[1].getField(FIX::FIELD::Text), "dup");

    FIX::MsgSeqNum bad;
    bad.setString("x7");
    // A sequence number that does not convert throws out of the business reject sender instead of
    // being logged.
    EXPECT_THROW(fix->fixNwInfoSendBusinessReject(sessionId("8001,AB,0"), FIX::MsgType("D"), bad, FIX::Text("t"),
                                                  FIX::BusinessRejectReason(0)),
                 FIX::IncorrectDataFormat);
    // No session: logged, nothing thrown.
    fix->fixNwInfoLogoutTheUser(sessionId("8999,AB,0"), FIX::Text("bye"));
    EXPECT_TRUE(logged("Send logout failed for session[FIX.4.2:ZEM->8999,AB,0] exception message[Session Not "
                       "Found]logout reason [bye]"));
}

}  // namespace
}  // namespace fix_nw_info_test
