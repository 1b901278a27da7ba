// Out of memory in the engine callbacks, the slow-client mark and the response delivery: each
// allocation made with the FIX application object's critical section held fails in turn, and
// every time the section is left afterwards, so FIX delivery goes on (or the gateway stops in
// order); nothing leaks.
#include <pthread.h>

#include <new>

#include "failing_allocation.h"
#include "fix_network_handle/fix_send_thread.h"
#include "fix_nw_info_test_support.h"
#include "fix_send_test_support.h"

namespace {

bool holds_lock(const void *object) {
    const ki_sync_info_struct *section = static_cast<const FixNwInfoClass *>(object)->fix_critical_section;
    return section->critical_section_count.load() > 0 &&
           pthread_equal(section->critical_section_owner.load(), pthread_self());
}

// Runs call with its nth allocation under the object's critical section failing, for n = 1, 2,
// ... until a run makes fewer; after each run check() is called. The number of runs in which an
// allocation failed.
template <typename Call, typename Check>
int with_each_allocation_failing(const FixNwInfoClass *object, Call call, Check check) {
    int failed_runs = 0;
    for (long n = 1; n < 10000; ++n) {
        fail_allocation_after(n, holds_lock, object);
        try {
            call();
        } catch (std::bad_alloc &) {
            // let through by the callee: what matters is what it left behind
        }
        const bool failed = !disarm_allocation_failure();
        check();
        if (!failed) break;
        ++failed_runs;
    }
    return failed_runs;
}

int lock_count(FixNwInfoClass *object) { return object->fix_critical_section->critical_section_count.load(); }

class CallbackLocks : public fix_nw_info_test::FixNwInfoFixture {
protected:
    // A client in state 2 (ready) on an engine session of its own.
    void ready(const std::string &client) {
        open(client);
        fix->fromAdmin(logon(client), sessionId(client));
        uint16_t slot = 0;
        ASSERT_EQ(fix->fix_client_list->fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY,
                                                                       sessionId(client), 0, &slot, logger()),
                  KI_SUCCESS);
        fix_session_info_struct &record = fix->fix_client_list->fix_session_info[slot];
        record.state = FIX_CLIENT_READY;
        record.signon_pending = 0;
        message_destroy(record.signon_request);
        record.signon_request = nullptr;
        record.link_index = 0;
        slot_ = slot;
        handle_ = record.fix_nw_handle;
    }
    fix_session_info_struct &record() { return fix->fix_client_list->fix_session_info[slot_]; }
    // After a run: the lock is free; the stop flag and the queues are cleared for the next.
    void settle() {
        EXPECT_EQ(lock_count(fix), 0);
        reset_flag = 0;
        for (shared_queue_struct *queue : {userSessionQueue(), boxQueue(), interfaceQueue()})
            for (message_struct *message : drain(queue)) message_destroy(message);
    }

    uint16_t slot_ = 0;
    int handle_ = -1;
};

TEST_F(CallbackLocks, ApplicationMessagesLeaveTheLock) {
    ready("6101,AB,0");
    int seq = 2;
    // News has no handler: admitted, cracked, refused by the cracker, logged.
    const int failed = with_each_allocation_failing(
        fix, [&] { fix->fromApp(appMessage("6101,AB,0", "B", seq++), sessionId("6101,AB,0")); },
        [&] {
            settle();
            record().in_flight_count = 0;
        });
    EXPECT_GT(failed, 0);
}

TEST_F(CallbackLocks, LogoutsAndTheSlowClientMarkLeaveTheLock) {
    ready("6201,AB,0");
    with_each_allocation_failing(fix, [&] { fix->fixNwInfoMarkSlowClient(sessionId("6201,AB,0")); },
                                 [&] { settle(); });
    const int failed = with_each_allocation_failing(
        fix, [&] { fix->onLogout(sessionId("6201,AB,0")); },
        [&] {
            settle();
            // The client logged on again, as far as the record goes.
            record().cleanup_in_progress = 0;
            FIX::setSessionNwHandle(sessionId("6201,AB,0"), handle_);
        });
    EXPECT_GT(failed, 0);
}

class DeliveryLocks : public fix_send_test::FixSendFixture {};

TEST_F(DeliveryLocks, ResponseDeliveryLeavesTheLockAndStopsInOrder) {
    const uint16_t slot = add_client("C1", 4711);
    int stops = 0;
    // The last journal trailer builds and sends a TradingSessionStatus.
    const int failed = with_each_allocation_failing(
        object_,
        [&] {
            record(slot).stream_count = 1;
            message_struct *trailer = response(7031, 40, slot);
            if (fix_nw_info_send_mesg(object_, trailer, logger()) == KI_ERROR) ++stops;
        },
        [&] { EXPECT_EQ(lock_count(object_), 0); });
    EXPECT_GT(stops, 0);
    EXPECT_LE(stops, failed);
}

}  // namespace
