// The stop of the threads on the way to the host link: a thread ends once its feeders have ended,
// its inputs are empty and it keeps nothing on that way, or once the drain time is up; the user
// session closes the FIX front end's intake first. Every other thread ends at the stop.
#include <gtest/gtest.h>

#include <atomic>

#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/stop_drain.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

namespace {

struct DrainFixture {
    DrainFixture() {
        for (auto &queue : queues) queue = shared_queue_create(0);
        zem_stop_drain_init(&drain, queues, nullptr, [](void *count) { ++*static_cast<int *>(count); }, &intake_closed);
    }
    ~DrainFixture() {
        queue_struct *left = queue_create();
        for (auto *queue : queues) {
            shared_queue_retrieve_elements(queue, left);
            shared_queue_destroy(queue);
        }
        while (auto *message = static_cast<message_struct *>(queue_getnext(left))) message_destroy(message);
        queue_destroy(left);
    }
    void put(int queue) { shared_queue_insert_single_element(queues[queue], message_create(0, NORMAL_MESSAGE)); }
    int begin(int thread, bool holds = false) {
        return zem_drain_pass_begin({&drain, thread}, &reset, &day_change, nullptr,
                                    [](const void *kept) { return *static_cast<const bool *>(kept); }, &holds);
    }

    shared_queue_struct *queues[ZEM_SHARED_QUEUE_COUNT] = {};
    zem_stop_drain_struct drain{};
    int intake_closed = 0;
    std::atomic<int16_t> reset{0};
    std::atomic<int16_t> day_change{0};
};

TEST(StopDrain, AThreadOnTheWayEndsOnceItsFeedersHaveEndedAndNothingIsLeftForIt) {
    struct Case {
        const char *name;
        int thread;
        int feeder_ended[2];  // thread indexes raised before the pass; -1 none
        int queued;           // a message in this queue; -1 none
        bool holds;
        int expected;
    } const cases[] = {
        {"feeder still running", TH_SESSION_MODULE_THREAD_INDEX, {-1, -1}, -1, false, KI_SUCCESS},
        {"feeder ended, input empty", TH_SESSION_MODULE_THREAD_INDEX, {REQUEST_DATA_PROCESSING_THREAD_INDEX, -1}, -1,
         false, KI_EXITED},
        {"feeder ended, input waiting", TH_SESSION_MODULE_THREAD_INDEX, {REQUEST_DATA_PROCESSING_THREAD_INDEX, -1},
         QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION, false, KI_SUCCESS},
        {"a queue it does not drain", TH_SESSION_MODULE_THREAD_INDEX, {REQUEST_DATA_PROCESSING_THREAD_INDEX, -1},
         QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION, false, KI_EXITED},
        {"keeps a request of its own", REQUEST_DATA_PROCESSING_THREAD_INDEX, {USER_SESSION_THREAD_INDEX, -1}, -1, true,
         KI_SUCCESS},
        {"client receive validator", TWS_RECEIVE_VALIDATOR_THREAD_INDEX, {TWS_NW_HANDLER_THREAD_INDEX, -1},
         QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR, false, KI_SUCCESS},
        {"user session, client side still running", USER_SESSION_THREAD_INDEX, {-1, -1}, -1, false, KI_SUCCESS},
        {"user session, FIX requests waiting", USER_SESSION_THREAD_INDEX, {TWS_RECEIVE_VALIDATOR_THREAD_INDEX, -1},
         QUEUE_FIX_TO_USER_SESSION, false, KI_SUCCESS},
        {"user session, all fed", USER_SESSION_THREAD_INDEX, {TWS_RECEIVE_VALIDATOR_THREAD_INDEX, -1}, -1, false,
         KI_EXITED},
        {"host network after the send validator", TH_NW_HANDLER_THREAD_INDEX, {TH_SEND_VALIDATOR_THREAD_INDEX, -1},
         -1, false, KI_EXITED},
        {"host network with frames unsent", TH_NW_HANDLER_THREAD_INDEX, {TH_SEND_VALIDATOR_THREAD_INDEX, -1}, -1, true,
         KI_SUCCESS},
        {"off the way", BOX_COMM_THREAD_INDEX, {-1, -1}, QUEUE_HOST_SESSION_TO_BOX_CONTROLLER, true, KI_EXITED},
        {"response side", RESPONSE_DATA_PROCESSING_THREAD_INDEX, {-1, -1}, QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING,
         false, KI_EXITED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DrainFixture f;
        EXPECT_EQ(f.begin(c.thread, c.holds), KI_SUCCESS);  // before the stop every thread runs on
        f.reset = 1;
        for (int feeder : c.feeder_ended) {
            if (feeder >= 0) f.drain.ended[feeder] = 1;
        }
        if (c.queued >= 0) f.put(c.queued);
        EXPECT_EQ(f.begin(c.thread, c.holds), c.expected);
        // Only the user session closes the FIX intake, once, and counts it as a feeder that ended.
        const bool closes = c.thread == USER_SESSION_THREAD_INDEX;
        EXPECT_EQ(f.intake_closed, closes ? 1 : 0);
        EXPECT_EQ(f.drain.ended[FIX_NW_HANDLER_RECV_INDEX].load(), closes ? 1 : 0);
        f.begin(c.thread, c.holds);
        EXPECT_EQ(f.intake_closed, closes ? 1 : 0);
    }
}

TEST(StopDrain, WhatCannotMoveIsLeftOnceTheDrainTimeIsUp) {
    DrainFixture f;
    f.reset = 1;
    f.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING);
    EXPECT_EQ(f.begin(REQUEST_DATA_PROCESSING_THREAD_INDEX, true), KI_SUCCESS);
    f.drain.stop_seen_tick[REQUEST_DATA_PROCESSING_THREAD_INDEX] -= ZEM_STOP_DRAIN_LIMIT_MS - 1000;
    EXPECT_EQ(f.begin(REQUEST_DATA_PROCESSING_THREAD_INDEX, true), KI_SUCCESS);
    f.drain.stop_seen_tick[REQUEST_DATA_PROCESSING_THREAD_INDEX] -= 1000;
    EXPECT_EQ(f.begin(REQUEST_DATA_PROCESSING_THREAD_INDEX, true), KI_EXITED);
}

TEST(StopDrain, WithoutADrainEveryThreadEndsAtTheStop) {
    std::atomic<int16_t> reset{1};
    std::atomic<int16_t> day_change{0};
    EXPECT_EQ(zem_drain_pass_begin({nullptr, USER_SESSION_THREAD_INDEX}, &reset, &day_change, nullptr), KI_EXITED);
}

}  // namespace
