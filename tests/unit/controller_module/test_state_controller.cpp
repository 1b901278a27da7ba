// Queue watchdog: the threshold and its boundary, one message per transition, the lowest
// stalled queue named, and the thread reporting a stall and its recovery on queue 19.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/reason_codes.h"
#include "controller_module/state_controller.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/ki_global.h"
#include "zem_main/thread_args.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh watchdog over ZEM_SHARED_QUEUE_COUNT empty shared queues, logging to its
// own gateway directory, with the abnormal flag and base count as fields it can change between
// checks.
class StateController : public ::testing::Test {
  protected:
    void SetUp() override {
        // The one logger named here writes the state_controller_thread_text files that messages()
        // reads back.
        const std::string config = dir_.write_config("fo");
        const char *names[] = {"state_controller_thread"};
        container_ = logger_object_container_create(config.c_str(), names, 1);
        ASSERT_NE(container_, nullptr);
        for (auto &queue : queues_) queue = shared_queue_create(0);
        // Set before the info is created, so its threshold starts at 100 × 100 = 10000 ms, as the
        // first test asserts.
        base_count_ = 100;
        // The info is given the addresses of abnormal_ and base_count_, so a value the test stores
        // there is what the next check sees.
        info_ = state_controller_info_create(&abnormal_, &base_count_, queues_, logger());
        ASSERT_NE(info_, nullptr);
        // Collects the messages one check produces; check_by empties it each time.
        outgoing_ = queue_create();
    }
    // The info is destroyed while the queues it was given still exist; each queue is then emptied
    // of what stall() left before it goes.
    void TearDown() override {
        message_queue_destroy(outgoing_);
        state_controller_info_destroy(info_, logger());
        for (auto *queue : queues_) {
            queue_struct *left = queue_create();
            shared_queue_retrieve_elements(queue, left);
            message_queue_destroy(left);
            shared_queue_destroy(queue);
        }
        logger_object_container_destroy(container_);
    }
    // The container was made with a single name, so index 0 is its only logger.
    logger_object_struct *logger() const { return container_->loggers[0]; }

    // A message waiting in the queue since the tick.
    void stall(int index, uint32_t since) {
        // insertion_tick is overwritten after the insert, so the queue looks filled at `since`
        // whatever the real clock read.
        shared_queue_insert_single_element(queues_[index], message_create(0, NORMAL_MESSAGE));
        queues_[index]->insertion_tick = since;
    }
    // Empties the queue and frees its messages, so the next check finds it idle.
    void drain(int index) {
        queue_struct *taken = queue_create();
        shared_queue_retrieve_elements(queues_[index], taken);
        message_queue_destroy(taken);
    }
    // Reason codes of the messages one check produced; each checked for its fixed fields.
    std::vector<uint16_t> check(uint32_t now) {
        // The captureless lambda reads the time through the context pointer, so every reading in
        // this check returns `now`; `now` lives until check_by returns.
        const shared_queue_clock fixed{[](void *at) { return *static_cast<uint32_t *>(at); }, &now};
        return check_by(fixed);
    }
    std::vector<uint16_t> check_by(const shared_queue_clock &clock) {
        // One monitoring pass; any message it produces lands in outgoing_.
        EXPECT_EQ(state_controller_info_monitor_squeue_by(info_, outgoing_, clock, logger()), KI_SUCCESS);
        std::vector<uint16_t> reasons;
        // Drains outgoing_ until it is empty, checking that every message is a VESK_MESSAGE with
        // no buffer and user id and extra info of -1.
        while (auto *m = static_cast<message_struct *>(queue_getnext(outgoing_))) {
            EXPECT_EQ(m->tag, VESK_MESSAGE);
            EXPECT_EQ(m->buffer_length, 0);
            EXPECT_EQ(m->user_id, -1);
            EXPECT_EQ(m->extra_info, -1);
            reasons.push_back(m->reason_code);
            message_destroy(m);
        }
        return reasons;
    }
    // Message fields of every text log file of this logger, in file order.
    std::vector<std::string> messages() const {
        std::vector<std::string> all;
        for (const auto &file : dir_.log_files_with("state_controller_thread_text.")) {
            for (const auto &line : dir_.log_lines(file)) all.push_back(line.message);
        }
        return all;
    }

    zem_test::GatewayDir dir_;
    logger_object_container_struct *container_ = nullptr;
    shared_queue_struct *queues_[ZEM_SHARED_QUEUE_COUNT] = {};
    // Held by the info through a pointer; 1 while a stall has been reported and not yet its
    // recovery.
    std::atomic<int16_t> abnormal_{0};
    std::atomic<int16_t> base_count_{100};
    state_controller_info_struct *info_ = nullptr;
    queue_struct *outgoing_ = nullptr;
};

// An element exactly threshold ms old is still normal; one ms more is a build-up. With base count
// 100 and start 50000, a check at 60000 says nothing and one at 60001 sends REASON_QUEUE_BUILD_UP.
TEST_F(StateController, ThresholdIsTheBaseCountTimesAHundredMilliseconds) {
    EXPECT_EQ(info_->threshold, 10000);
    const uint32_t start = 50000;
    const struct {
        int16_t base_count;
        uint32_t age;
        bool abnormal;
    } cases[] = {
        {100, 10000, false},
        {100, 10001, true},
        {40, 4000, false},  // a count granted by the host counts at the next check
        {40, 4001, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.base_count) + " / " + std::to_string(c.age));
        // The new count takes effect at the very next check: 40 gives a threshold of 4000, so an
        // age of 4001 is abnormal.
        base_count_ = c.base_count;
        // Every case stalls and then drains the same queue, so each starts from the normal state.
        stall(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, start);
        EXPECT_EQ(check(start + c.age), c.abnormal ? std::vector<uint16_t>{REASON_QUEUE_BUILD_UP}
                                                   : std::vector<uint16_t>{});
        EXPECT_EQ(abnormal_.load(), c.abnormal ? 1 : 0);
        EXPECT_EQ(info_->threshold, c.base_count * 100);
        drain(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING);
        // The recovery message comes only after a reported build-up; a case that never went
        // abnormal sends nothing on draining.
        EXPECT_EQ(check(start + c.age), c.abnormal ? std::vector<uint16_t>{REASON_QUEUE_NORMAL}
                                                   : std::vector<uint16_t>{});
        EXPECT_EQ(abnormal_.load(), 0);
    }
    // Nothing waiting anywhere: nothing to say.
    EXPECT_TRUE(check(start).empty());
}

// Both stalls are 20000 ms old, twice the threshold, yet only one REASON_QUEUE_BUILD_UP is sent,
// and the log names queue 6, the lower of the two stalled indices.
TEST_F(StateController, OneMessagePerTransitionWithTheLowestStalledQueueNamed) {
    const uint32_t start = 1000;
    stall(QUEUE_INTERFACE_EVENTS, start);
    stall(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, start);
    EXPECT_EQ(check(start + 20000), std::vector<uint16_t>{REASON_QUEUE_BUILD_UP});
    EXPECT_EQ(abnormal_.load(), 1);
    // Still stalled 10 ms later: the state has not changed, so no second message.
    EXPECT_TRUE(check(start + 20010).empty());

    drain(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING);  // one recovers, the other does not
    // One queue still stalled keeps the state abnormal and says nothing.
    EXPECT_TRUE(check(start + 20020).empty());
    EXPECT_EQ(abnormal_.load(), 1);
    drain(QUEUE_INTERFACE_EVENTS);
    // Only when no queue is stalled does REASON_QUEUE_NORMAL go out, once.
    EXPECT_EQ(check(start + 20030), std::vector<uint16_t>{REASON_QUEUE_NORMAL});
    EXPECT_TRUE(check(start + 20040).empty());

    const auto lines = messages();
    EXPECT_TRUE(zem_test::contains(lines, "ZEM application is in Abnormal State"));
    // The logged tick is the stall time (start) and the threshold is 10000.
    EXPECT_TRUE(zem_test::contains(lines, "Shared Queue [6] is not functioning properly . Timestamp in the shared "
                                          "queue is [1000ld]. Threshold Timestamp Value [10000]"));
    EXPECT_TRUE(zem_test::contains(lines, "ZEM application is now in Normal State"));
    EXPECT_TRUE(zem_test::contains(lines, "Sent VESK_MESSAGE to Interface Thread with reason code [13001]"));
    EXPECT_TRUE(zem_test::contains(lines, "Sent VESK_MESSAGE to Interface Thread with reason code [13002]"));
}

// A producer fills a later queue while the check runs, after its first reading of the clock: the
// element is young, not 2^32 ms old. A tick still ahead of the clock counts as young too.
TEST_F(StateController, QueueFilledDuringTheCheckIsYoung) {
    using fixture = std::remove_pointer_t<decltype(this)>;
    // Context of the clock below: the fixture to stall a queue with, the base time and how many
    // times the clock has been read.
    struct producer_clock {
        fixture *test;
        uint32_t now;
        int reads;
    } clock{this, 50000, 0};
    stall(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, clock.now - 5);  // waiting 5 ms, seen first
    // Reading one returns 50000 and stalls queue 19 at 50001; reading two returns 50002. Measured
    // against the first reading, that element's age would wrap to nearly 2^32 ms; against the
    // second it is 1 ms.
    const shared_queue_clock filling{[](void *context) {
                                         auto *c = static_cast<producer_clock *>(context);
                                         // The producer takes its tick 1 ms after this reading.
                                         if (c->reads++ == 0)
                                             c->test->stall(QUEUE_INTERFACE_EVENTS, c->now + 1);
                                         return c->now + 2 * (c->reads - 1);
                                     },
                                     &clock};
    // Queue 19 is only 1 ms old and the other queue only 5 ms, so no message.
    EXPECT_TRUE(check_by(filling).empty());
    // The check reads the clock exactly twice in this case.
    EXPECT_EQ(clock.reads, 2);
    EXPECT_EQ(abnormal_.load(), 0);

    drain(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING);
    // The clock reads 50000 while queue 19's element has tick 50001: a tick ahead of the clock
    // counts as young, not as a wrapped age.
    EXPECT_TRUE(check(clock.now).empty());  // the element of queue 19 is 1 ms in the future
    EXPECT_EQ(abnormal_.load(), 0);
    EXPECT_FALSE(zem_test::contains(messages(), "ZEM application is in Abnormal State"));
}

TEST_F(StateController, ThreadReportsAStallAndItsRecoveryOnQueue19) {
    ki_global_struct global{};
    // A zeroed global, so reset_flag is 0 and the thread keeps running until it is set below.
    state_controller_thread_args args{info_, queues_[QUEUE_INTERFACE_EVENTS], ZEM_THREAD_WAIT_TIMEOUT, &global,
                                      &global.day_change_flag[11], logger()};
    // The thread runs on its own, with queue 19 as the queue it reports to.
    auto run = std::async(std::launch::async, [&args] { return state_controller_thread(&args); });

    // Reason codes that reach queue 19 within the limit.
    auto next_event = [this](std::chrono::milliseconds limit) -> int {
        // Polls queue 19 until a message arrives or the limit passes, returning its reason code,
        // or -1 if none came.
        queue_struct *taken = queue_create();
        int reason = -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (reason < 0 && std::chrono::steady_clock::now() < deadline) {
            shared_queue_get_elements_from_single_queue(queues_[QUEUE_INTERFACE_EVENTS], taken, 100);
            if (auto *m = static_cast<message_struct *>(queue_getnext(taken))) reason = m->reason_code, message_destroy(m);
        }
        message_queue_destroy(taken);
        return reason;
    };

    // Backdated 10001 ms from the real tick, one ms past the 10000 threshold.
    stall(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, ki_get_tick_count() - 10001);
    EXPECT_EQ(next_event(5s), REASON_QUEUE_BUILD_UP);
    EXPECT_EQ(abnormal_.load(), 1);  // no more invitations while it is set
    drain(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING);
    EXPECT_EQ(next_event(5s), REASON_QUEUE_NORMAL);
    EXPECT_EQ(abnormal_.load(), 0);

    // Setting reset_flag makes the thread return, which must happen within 5 s with KI_EXITED.
    global.reset_flag = 1;
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(run.get(), KI_EXITED);
}

}  // namespace
