// FIX send thread: admission and refusal of the clients waiting for the box logon, logoff flush
// and drop of one client with the console event, link updates, tags a queue does not carry,
// the box logoff flush, and the thread's start and stop.
#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "common/message_tags.h"
#include "fix_network_handle/fix_engine_acceptor.h"
#include "fix_network_handle/fix_send_thread.h"
#include "fix_network_handle/fix_waiting_responses.h"
#include "fix_send_test_support.h"
#include "zem_main/thread_args.h"

namespace fix_send_test {
namespace {

// Connects the thread arguments to the fixture: console events arrive on Q19, and messages for the
// user session module return on Q20. The two batch queues are plain queues that one pass fills and
// hands to fix_send_thread_do_work.
class FixSendThread : public FixSendFixture {
protected:
    void SetUp() override {
        FixSendFixture::SetUp();
        args_.user_session_queue = shared_queue_create(0);
        args_.interface_queue = queues_[Q19];
        args_.box_comm_queue = shared_queue_create(0);
        args_.timeout = 100;
        args_.day_change_flag = &day_change_;
        args_.fix_nw_info = object_;
        args_.NUMBER_OF_LINKS = kLinks;
        args_.reset_flag = &reset_flag_;
        args_.semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        args_.logger = logger();
        args_.user_session_return_queue = queues_[Q20];
        args_.user_session_semaphore = user_session_semaphore_;
        box_batch_ = queue_create();
        user_batch_ = queue_create();
    }
    void TearDown() override {
        message_queue_destroy(box_batch_);
        message_queue_destroy(user_batch_);
        // Leftover messages are destroyed before their shared queues, so a case that stops early
        // does not leave them behind.
        for (auto *queue : {args_.user_session_queue, args_.box_comm_queue}) {
            std::vector<message_struct *> left = drain(queue);
            destroy(left);
            shared_queue_destroy(queue);
        }
        ki_sync_info_destroy(args_.semaphore);
        FixSendFixture::TearDown();
    }

    // One pass over what the box controller and the user session module sent.
    int pass(std::vector<message_struct *> from_box, std::vector<message_struct *> from_user_session) {
        for (auto *m : from_box) queue_append(box_batch_, m);
        for (auto *m : from_user_session) queue_append(user_batch_, m);
        return fix_send_thread_do_work(&args_, box_batch_, user_batch_);
    }
    message_struct *notification(uint16_t tag) { return message_create(0, tag); }
    // A logoff flush or drop of the client of slot with its handle.
    message_struct *client_end(uint16_t tag, uint16_t slot, uint16_t reason) {
        message_struct *m = addressed(tag, 0, slot);
        m->reason_code = reason;
        return m;
    }
    struct console_event {
        uint16_t reason;
        int32_t user_id;
    };
    // Each message on Q19 must be a VESK_MESSAGE. Only its reason and user id are kept, and the
    // messages are destroyed.
    std::vector<console_event> console_events() {
        std::vector<message_struct *> events = drain(queues_[Q19]);
        std::vector<console_event> out;
        for (auto *e : events) {
            EXPECT_EQ(e->tag, VESK_MESSAGE);
            out.push_back({e->reason_code, e->user_id});
        }
        destroy(events);
        return out;
    }

    fix_nw_handler_send_thread_args args_{};
    std::atomic<int16_t> day_change_{0};
    queue_struct *box_batch_ = nullptr;
    queue_struct *user_batch_ = nullptr;
};

// A plain Logout is the only message sent and carries no tag 58, unlike the error Logouts that
// answer a refused sign-on.
bool is_logout(const std::vector<FIX::Message> &sent) {
    return sent.size() == 1 && header_field(sent[0], 35) == "5" && body_field(sent[0], 58) == "<absent>";
}

// A rejected box logon sends a plain Logout to every client still waiting and frees its slot and
// held sign-on request. A client already released is left alone.
TEST_F(FixSendThread, RefusedBoxLogonLogsOutEveryWaitingClientOnly) {
    const uint16_t a = add_waiting_client("A", 1);
    const uint16_t released = add_client("R", 2);
    const uint16_t b = add_waiting_client("B", 3);
    const uint16_t c = add_waiting_client("C", 4);

    ASSERT_EQ(pass({notification(NEW_CONNECTION_REJECT)}, {}), KI_SUCCESS);
    for (const char *client : {"A", "B", "C"}) EXPECT_TRUE(is_logout(sent(client))) << client;
    for (uint16_t slot : {a, b, c}) {
        EXPECT_EQ(record(slot).fix_nw_handle, FIX_NO_NW_HANDLE);
        EXPECT_EQ(record(slot).signon_request, nullptr);
    }
    EXPECT_TRUE(sent("R").empty());
    EXPECT_EQ(record(released).user_id, 2);
    EXPECT_EQ(table().active_count, 1);
    const std::vector<console_event> events = console_events();
    ASSERT_EQ(events.size(), 1u);
    // Only one console event is raised for the whole rejection, with user id -1 rather than one
    // event per client.
    EXPECT_EQ(events[0].reason, 11016);
    EXPECT_EQ(events[0].user_id, -1);
    EXPECT_TRUE(drain(queues_[Q20]).empty());
}

TEST_F(FixSendThread, AcceptedBoxLogonReleasesHeldSignOnsInRegistrationOrder) {
    // Nobody waiting: nothing goes to the user session module.
    add_client("R", 9);
    ASSERT_EQ(pass({notification(CONNECTION_ACCEPT)}, {}), KI_SUCCESS);
    // With no client waiting, an accepted box logon posts nothing to the user session module.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(user_session_semaphore_, 0), KI_WAIT_TIME_OUT);
    EXPECT_TRUE(drain(queues_[Q20]).empty());

    const uint16_t first = add_waiting_client("A", 1);
    const uint16_t second = add_waiting_client("B", 2);
    message_struct *first_request = record(first).signon_request;
    message_struct *second_request = record(second).signon_request;
    ASSERT_EQ(pass({notification(CONNECTION_ACCEPT)}, {}), KI_SUCCESS);
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(user_session_semaphore_, 0), KI_SUCCESS);
    std::vector<message_struct *> released = drain(queues_[Q20]);
    ASSERT_EQ(released.size(), 2u);
    // The held requests themselves are released, in the order their clients were added.
    EXPECT_EQ(released[0], first_request);
    EXPECT_EQ(released[1], second_request);
    destroy(released);
    for (uint16_t slot : {first, second}) {
        EXPECT_EQ(record(slot).signon_pending, 0);
        EXPECT_EQ(record(slot).signon_request, nullptr);
    }
    EXPECT_EQ(app_.total(), 0u);
    EXPECT_TRUE(console_events().empty());
}

TEST_F(FixSendThread, LogoffFlushAndDropFreeTheClientAndTellTheConsole) {
    struct end_case {
        const char *name;
        uint16_t tag;
        int16_t cleanup_in_progress;
        bool logout;
        bool flush_returned;
    };
    // Both kinds of end free the slot and raise one console event. A flush goes back to Q20 even
    // when the client is already being cleaned up, and only then is no Logout sent. A drop sends a
    // Logout and is not returned.
    const end_case cases[] = {
        {"flush of a logged-on client", USER_LOGOFF_FLUSH, 0, true, true},
        {"flush of a client already gone", USER_LOGOFF_FLUSH, 1, false, true},
        {"drop of a logged-on client", DROP_CLIENT, 0, true, false},
    };
    int n = 0;
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string client = "E" + std::to_string(n++);
        const uint16_t slot = add_client(client, 500 + n);
        record(slot).cleanup_in_progress = c.cleanup_in_progress;
        message_struct *end = client_end(c.tag, slot, 11007);
        ASSERT_EQ(pass({}, {end}), KI_SUCCESS);

        EXPECT_EQ(sent(client).size(), c.logout ? 1u : 0u);
        EXPECT_EQ(is_logout(sent(client)), c.logout);
        EXPECT_EQ(record(slot).fix_nw_handle, FIX_NO_NW_HANDLE);
        std::vector<message_struct *> back = drain(queues_[Q20]);
        ASSERT_EQ(back.size(), c.flush_returned ? 1u : 0u);
        if (c.flush_returned) {
            EXPECT_EQ(back[0], end);
        }
        destroy(back);
        const std::vector<console_event> events = console_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].reason, 11007);
        EXPECT_EQ(events[0].user_id, 500 + n);
    }
}

// A drop or flush whose handle does not match, or whose index lies beyond the table, leaves the
// slot unchanged. It still raises its console event, in arrival order.
TEST_F(FixSendThread, EndOfAnUnknownClientLeavesTheTableAlone) {
    const uint16_t slot = add_client("C1", 77);
    const int32_t handle = record(slot).fix_nw_handle;
    message_struct *stale_drop = client_end(DROP_CLIENT, slot, 11001);
    stale_drop->tws_nw_handle = handle + 1;
    message_struct *stale_flush = client_end(USER_LOGOFF_FLUSH, slot, 11002);
    stale_flush->tws_nw_handle = handle + 1;
    message_struct *beyond = client_end(USER_LOGOFF_FLUSH, slot, 11003);
    beyond->tws_index = 2 * kClients;

    ASSERT_EQ(pass({}, {stale_drop, stale_flush, beyond}), KI_SUCCESS);
    EXPECT_EQ(record(slot).fix_nw_handle, handle);
    EXPECT_EQ(record(slot).user_id, 77);
    EXPECT_EQ(app_.total(), 0u);
    // Only the flush of a mismatching handle still goes back to complete the user's logoff.
    std::vector<message_struct *> back = drain(queues_[Q20]);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], stale_flush);
    destroy(back);
    const std::vector<console_event> events = console_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].reason, 11001);
    EXPECT_EQ(events[1].reason, 11002);
    EXPECT_EQ(events[2].reason, 11003);
}

TEST_F(FixSendThread, LinkIndexIsStoredOnlyForAValidLinkAndClient) {
    const uint16_t slot = add_client("C1", 77);
    struct link_case {
        const char *name;
        uint16_t link;
        int32_t handle_offset;
        int32_t expected_link;
    };
    // A link index must be below NUMBER_OF_LINKS, and the handle must match the slot's client.
    // Otherwise the stored link index stays 1.
    const link_case cases[] = {
        {"link equal to NUMBER_OF_LINKS", kLinks, 0, 1},
        {"handle of another client", 0, 1, 1},
        {"valid link", 0, 0, 0},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Setting the link index back to 1 each round shows whether this round's update was taken.
        record(slot).link_index = 1;
        message_struct *update = addressed(UPDATE_LINK_INDEX, 0, slot);
        update->link_index = c.link;
        update->tws_nw_handle += c.handle_offset;
        ASSERT_EQ(pass({}, {update}), KI_SUCCESS);
        EXPECT_EQ(record(slot).link_index, c.expected_link);
    }
    EXPECT_TRUE(drain(queues_[Q20]).empty());
}

TEST_F(FixSendThread, EachQueueCarriesOnlyItsOwnTags) {
    const uint16_t slot = add_waiting_client("W", 5);
    // Wrong queue: logged and destroyed, the waiting client untouched, the pass goes on.
    message_struct *flush = notification(BOX_LOGOFF_FLUSH);
    flush->link_index = 1;
    // A BOX_LOGOFF_FLUSH from the box queue and a CONNECTION_ACCEPT from the user session queue
    // are each logged once and destroyed. The pass then carries on with the flush.
    ASSERT_EQ(pass({notification(BOX_LOGOFF_FLUSH)}, {notification(CONNECTION_ACCEPT), flush}), KI_SUCCESS);
    // The client is still waiting, so the accept that came on the wrong queue released nothing.
    EXPECT_EQ(record(slot).signon_pending, 1);
    // The box logoff flush on its own queue passes through unchanged.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(user_session_semaphore_, 0), KI_SUCCESS);
    std::vector<message_struct *> back = drain(queues_[Q20]);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], flush);
    EXPECT_EQ(back[0]->link_index, 1);
    destroy(back);

    const std::vector<std::string> lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid message tag [3]"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid message tag [6]"), 1);
}

TEST_F(FixSendThread, ResponsesReachTheDelivery) {
    const uint16_t slot = add_client("C1", 77);
    message_struct *signon = response(2301, 278, slot);
    message_struct *journal = response(7003, 60, slot);
    journal->tag = SECONDARY_JOURNAL_DOWNLOAD_REQUEST;
    // Responses from the user session queue go to the delivery. The sign-on response is held and
    // sends its 1600 request first, and the journal download then comes back as itself.
    ASSERT_EQ(pass({}, {signon, journal}), KI_SUCCESS);
    EXPECT_EQ(record(slot).user_logon_resp_msg, signon);
    std::vector<message_struct *> back = drain(queues_[Q20]);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->transcode, 1600);
    EXPECT_EQ(back[1], journal);
    destroy(back);
}

TEST_F(FixSendThread, ThreadWakesOnItsSemaphoreAndStopsOnTheStopFlag) {
    auto run = std::async(std::launch::async, [this] { return fix_nw_handler_send_thread(&args_); });
    message_struct *flush = notification(BOX_LOGOFF_FLUSH);
    // The thread sleeps on args_.semaphore, so the flush is queued and the semaphore posted
    // together.
    shared_queue_insert_single_element_with_sempost(args_.user_session_queue, flush, args_.semaphore);
    ASSERT_EQ(ki_sync_info_wait_for_semaphore(user_session_semaphore_, 5000), KI_SUCCESS);
    std::vector<message_struct *> back = drain(queues_[Q20]);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], flush);
    destroy(back);

    // Raising the reset flag stops the running thread with KI_EXITED.
    reset_flag_ = 1;
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(run.get(), KI_EXITED);

    // Raised before the first pass: nothing more is taken.
    shared_queue_insert_single_element_with_sempost(args_.user_session_queue, notification(BOX_LOGOFF_FLUSH),
                                                    args_.semaphore);
    // Once the flag is up, the thread exits before its first pass and leaves the queued flush
    // where it is.
    EXPECT_EQ(fix_nw_handler_send_thread(&args_), KI_EXITED);
    EXPECT_EQ(shared_queue_getcount(args_.user_session_queue), 1u);
    EXPECT_EQ(fix_nw_handler_send_thread(nullptr), KI_ERROR);
}

TEST_F(FixSendThread, EndsWithTheGatewayWhenTheFixAcceptorHasStopped) {
    // Outlive the acceptor, which the object deletes.
    static FIX::NullApplication application;
    static FIX::MemoryStoreFactory stores;
    std::istringstream text(
        "[DEFAULT]\nConnectionType=acceptor\nSocketAcceptPort=0\nNicIpAddress=127.0.0.1\nStartTime=00:00:00\n"
        "EndTime=00:00:00\nUseDataDictionary=N\n[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\n"
        "TargetCompID=SEND_THREAD_IDLE\n");
    FIX::SessionSettings settings(text);
    FIX::ExtSocketAcceptor *acceptor = new FIX::ExtSocketAcceptor(application, stores, settings);
    acceptor->start();
    object_->acceptor = acceptor;
    // Until acceptor_started is set, the check passes even for a running acceptor. After that,
    // only a stopped acceptor fails it.
    EXPECT_EQ(fix_nw_info_check_fix_recv_thread_status(object_), KI_SUCCESS);  // not started by the object
    object_->acceptor_started.store(true);
    EXPECT_EQ(fix_nw_info_check_fix_recv_thread_status(object_), KI_SUCCESS);
    acceptor->stop(true);
    EXPECT_EQ(fix_nw_info_check_fix_recv_thread_status(object_), KI_ERROR);

    // Seeing the acceptor stopped, the send thread returns KI_ERROR and raises the reset flag, so
    // the rest of the gateway ends with it.
    EXPECT_EQ(fix_nw_handler_send_thread(&args_), KI_ERROR);
    EXPECT_EQ(reset_flag_.load(), 1);
    const std::vector<std::string> lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FIX acceptor has stopped: FIX clients can no longer connect"),
              lines.end());
}

// A slot that a cut client leaves: the next client of the slot starts at nothing waiting, and the
// old client's backlog, taken or still coming, is never charged to it.
TEST(FixWaitingResponses, ASlotsCountBelongsToTheClientHoldingIt) {
    // Counts the waiting responses per slot, in units of RESPONSE_COST. Each count belongs to the
    // network handle that holds the slot, so a handle that does not hold it reads 0, and its add
    // and take leave the holder's count alone.
    FixWaitingResponses waiting;
    waiting.resize(2);
    const size_t cost = FixWaitingResponses::RESPONSE_COST;
    constexpr uint16_t SLOT = 1;
    constexpr int32_t CUT = 7;
    constexpr int32_t NEXT = 12;
    for (int i = 0; i < 3; ++i) waiting.add(SLOT, CUT);
    EXPECT_EQ(waiting.bytes(SLOT, CUT), 3 * cost);
    EXPECT_EQ(waiting.bytes(0, CUT), 0u);
    EXPECT_EQ(waiting.bytes(SLOT, NEXT), 0u);  // the next client, before anything of its own

    // The first add for NEXT gives the slot to the new handle, starting from nothing. The cut
    // client's three earlier adds are not carried over.
    waiting.add(SLOT, NEXT);
    waiting.add(SLOT, CUT);  // still coming for the cut client: not counted
    EXPECT_EQ(waiting.bytes(SLOT, NEXT), cost);
    EXPECT_EQ(waiting.bytes(SLOT, CUT), 0u);
    // Four takes for CUT against NEXT's slot leave NEXT's count as it was.
    for (int i = 0; i < 4; ++i) waiting.take(SLOT, CUT);  // the cut client's backlog handed on
    EXPECT_EQ(waiting.bytes(SLOT, NEXT), cost);

    waiting.take(SLOT, NEXT);
    // The second take stops at zero instead of wrapping the unsigned count.
    waiting.take(SLOT, NEXT);
    EXPECT_EQ(waiting.bytes(SLOT, NEXT), 0u);
    // Slots outside the table count nothing.
    waiting.add(2, NEXT);
    waiting.take(2, NEXT);
    EXPECT_EQ(waiting.bytes(2, NEXT), 0u);
}

}  // namespace
}  // namespace fix_send_test
