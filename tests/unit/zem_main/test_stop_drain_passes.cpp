// The stop in each thread's own pass: a long batch taken once the thread's time is up is passed
// on only up to the pass's first look at its time; the rest is counted in the thread's line and
// its ways are given up.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "business_processing_layer/response_data_processing.h"
#include "byte_order.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/stop_drain.h"
#include "fix_network_handle/fix_nw_info_api.h"
#include "fix_network_handle/fix_send_thread.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "packet_test_support.h"
#include "pipeline_test_support.h"
#include "session_layer/th_session/host_session.h"
#include "session_layer/user_session/user_session.h"
#include "user_session_test_support.h"

namespace {

using pipeline_test::TestGlobal;

constexpr uint32_t TAKEN = 1000;
// Past every way's time and the grace for its feeders: each way a thread is on is up at once.
constexpr uint32_t OVERDUE_MS =
    ZEM_STOP_DRAIN_LIMIT_MS + ZEM_STOP_ANSWER_MARGIN_MS + ZEM_STOP_FEEDER_GRACE_MS;

// One worker thread's pass on a small global object.
class PassRig {
  public:
    virtual ~PassRig() = default;
    virtual TestGlobal &g() = 0;
    // The batch comes on the thread's input all at once, its wake-up posted once.
    virtual void arrive(uint32_t count) = 0;
    virtual int pass() = 0;
    // What the pass handed on, and what it left of the batch in its private queue.
    virtual size_t handed() = 0;
    virtual uint32_t left() = 0;

  protected:
    static void insert(shared_queue_struct *queue, queue_struct *batch, ki_sync_info_struct *semaphore) {
        EXPECT_EQ(semaphore != nullptr ? shared_queue_insert_with_sempost(queue, batch, semaphore)
                                       : shared_queue_insert(queue, batch),
                  KI_SUCCESS);
        queue_destroy(batch);
    }
};

int32_t handle_of(const box_comm_info_struct *records, uint16_t link_index) {
    return reinterpret_cast<const int32_t *>(records)[link_index];
}

// Host answers in sequence on the link's current connection, each passed on to response processing.
class HostSessionRig : public PassRig {
  public:
    HostSessionRig() {
        ki_global_struct *global = g_.global();
        container_ = host_session_info_container_create(
            g_.config_path().c_str(), 1, reinterpret_cast<const box_comm_info_struct *>(handles_), handle_of,
            global->recovery_queue_overflow, &global->base_box_rate_control_count,
            global->session_recovery_flag, g_.logger(MAIN_LOGGER_INDEX));
        args()->container = container_;
        args()->timeout = -1;
        for (auto &queue : q_)
            queue = queue_create();
    }
    ~HostSessionRig() override {
        multiple_message_queues_destroy(q_, TH_SESSION_LOCAL_QUEUE_COUNT);
        host_session_info_container_destroy(container_);
    }
    TestGlobal &g() override { return g_; }
    void arrive(uint32_t count) override {
        queue_struct *batch = queue_create();
        for (uint32_t sequence = 1; sequence <= count; ++sequence) {
            std::vector<uint8_t> data(10, 0);
            put_be16(data.data(), 20073);
            message_struct *answer = pipeline_test::make_message(data).release();
            answer->network_sequence_number = static_cast<int32_t>(sequence);
            answer->th_nw_handle = handles_[0];
            queue_append(batch, answer);
        }
        insert(g_.queue(QUEUE_HOST_RECV_VALIDATOR_TO_HOST_SESSION), batch,
               g_.semaphore(SEMAPHORE_HOST_SESSION));
    }
    int pass() override { return th_session_module_pass(args(), q_); }
    size_t handed() override { return g_.take(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING).size(); }
    uint32_t left() override { return queue_getcount(q_[TH_SESSION_FROM_HOST]); }

  private:
    th_session_module_thread_args *args() { return g_.records().th_session_module; }
    TestGlobal g_;
    int32_t handles_[1] = {42};
    host_session_info_container_struct *container_ = nullptr;
    queue_struct *q_[TH_SESSION_LOCAL_QUEUE_COUNT] = {};
};

// Host packets of one message each, every one untrimmed for the user session.
class ResponseProcessingRig : public PassRig {
  public:
    ResponseProcessingRig() {
        container_ = response_data_proc_info_container_create(logger());
        container_->mkt_config_info = g_.global()->mkt_config_info;
        args()->container = container_;
        args()->timeout = -1;
        for (auto &queue : q_)
            queue = queue_create();
    }
    ~ResponseProcessingRig() override {
        multiple_message_queues_destroy(q_, RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT);
        response_data_proc_info_container_destroy(container_, logger());
    }
    TestGlobal &g() override { return g_; }
    void arrive(uint32_t count) override {
        queue_struct *batch = queue_create();
        for (uint32_t sequence = 1; sequence <= count; ++sequence)
            queue_append(
                batch, packet_test::host_packet_of(packet_test::trimmed_message(1601, 120, 4711), sequence));
        insert(g_.queue(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING), batch, nullptr);
    }
    int pass() override { return response_data_processing_pass(args(), q_); }
    size_t handed() override { return g_.take(QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION).size(); }
    uint32_t left() override { return queue_getcount(q_[RESPONSE_PROCESSING_INPUT]); }

  private:
    response_data_processing_thread_args *args() { return g_.records().response_data_processing; }
    logger_object_struct *logger() const { return g_.logger(RESPONSE_DATA_PROCESSING_THREAD_INDEX); }
    TestGlobal g_;
    response_data_proc_info_container_struct *container_ = nullptr;
    queue_struct *q_[RESPONSE_PROCESSING_LOCAL_QUEUE_COUNT] = {};
};

// Answers for a trader logged on at a workstation, each passed on to its client.
class UserSessionRig : public PassRig {
  public:
    UserSessionRig() {
        bench_.logon(0, TRADER);
        bench_.global().records().user_session->timeout = -1;
        for (auto &queue : q_)
            queue = queue_create();
    }
    ~UserSessionRig() override { multiple_message_queues_destroy(q_, USER_SESSION_LOCAL_QUEUE_COUNT); }
    TestGlobal &g() override { return bench_.global(); }
    void arrive(uint32_t count) override {
        queue_struct *batch = queue_create();
        for (uint32_t i = 0; i < count; ++i)
            queue_append(batch, bench_.response(TRADER, 2073).release());
        insert(g().queue(QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION), batch,
               g().semaphore(SEMAPHORE_USER_SESSION));
    }
    int pass() override { return user_session_pass(g().records().user_session, q_); }
    size_t handed() override { return bench_.to_client().size(); }
    uint32_t left() override { return queue_getcount(q_[USER_SESSION_FROM_RESPONSE]); }

  private:
    static constexpr int32_t TRADER = 1001;
    user_session_test::Bench bench_;
    queue_struct *q_[USER_SESSION_LOCAL_QUEUE_COUNT] = {};
};

// Logoff flushes for a FIX client whose connection is gone: each goes back up to the user session.
// Its pass is the work on what its loop took.
class FixSendRig : public PassRig {
  public:
    FixSendRig() {
        ki_global_struct *global = g_.global();
        object_ = fix_nw_info_create(
            global->FLOW_CONTROL_COUNT, "", nullptr, g_.queue(QUEUE_FIX_TO_USER_SESSION),
            g_.queue(QUEUE_BOX_CONTROLLER_NOTIFICATIONS), g_.queue(QUEUE_INTERFACE_EVENTS),
            global->MAX_TWS_CLIENTS, &global->reset_flag, global->allow_invitations_flag,
            global->recovery_queue_overflow, &global->abnormal_state_flag, global->session_recovery_flag,
            global->user_logoff_in_progress, &global->day_change_flag[FIX_NW_HANDLER_RECV_INDEX],
            g_.semaphore(SEMAPHORE_USER_SESSION), g_.semaphore(SEMAPHORE_BOX_CONTROLLER),
            g_.logger(FIX_NW_HANDLER_RECV_INDEX));
        EXPECT_NE(object_, nullptr);
        args()->fix_nw_info = object_;
        from_box_ = queue_create();
        from_user_session_ = queue_create();
    }
    ~FixSendRig() override {
        message_queue_destroy(from_box_);
        message_queue_destroy(from_user_session_);
        fix_nw_info_destory(object_);
    }
    TestGlobal &g() override { return g_; }
    void arrive(uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            message_struct *flush = message_create(0, USER_LOGOFF_FLUSH);
            flush->tws_index = g_.global()->MAX_TWS_CLIENTS;  // its first FIX client
            flush->tws_nw_handle = 77;
            flush->message_type = USER_TYPE_FIX;
            queue_append(from_user_session_, flush);
        }
    }
    int pass() override { return fix_send_thread_do_work(args(), from_box_, from_user_session_); }
    size_t handed() override { return g_.take(QUEUE_FIX_TO_USER_SESSION).size(); }
    uint32_t left() override { return queue_getcount(from_user_session_); }

  private:
    fix_nw_handler_send_thread_args *args() { return g_.records().fix_nw_handler_send; }
    TestGlobal g_;
    FixNwInfoClass *object_ = nullptr;
    queue_struct *from_box_ = nullptr;
    queue_struct *from_user_session_ = nullptr;
};

// The stop comes, seen by the thread so long ago that its time on every way it is on is up.
void stop_long_ago(ki_global_struct *global, int thread) {
    global->stop_drain.stop_seen_tick[thread] = ki_get_tick_count() - OVERDUE_MS;
    global->reset_flag = 1;
}

// The pass begins before the stop and waits for its input (its log renewed for a day change shows
// it past its top); meanwhile the stop comes, and then the batch.
int pass_across_the_stop(PassRig &rig, int thread) {
    ki_global_struct *global = rig.g().global();
    global->day_change_flag[thread] = 1;
    auto pass = std::async(std::launch::async, [&rig] { return rig.pass(); });
    EXPECT_TRUE(pipeline_test::wait_until([&] { return global->day_change_flag[thread].load() == 0; }));
    stop_long_ago(global, thread);
    rig.arrive(TAKEN);
    return pass.get();
}

size_t lines_matching(const std::vector<std::string> &lines, const std::string &pattern) {
    const std::regex line(pattern);
    size_t found = 0;
    for (const std::string &message : lines)
        found += std::regex_match(message, line) ? 1 : 0;
    return found;
}

// A batch taken when the thread's time is already up: its pass hands on what it made up to its
// first look at its time (ZEM_DRAIN_CHECK_INTERVAL messages), counts the rest in its line and
// gives up its ways; the rest stays in its private queue, freed as it ends.
TEST(StopDrain, EachThreadsOwnPassOverALongBatchEndsAtItsFirstLookOnceItsTimeIsUp) {
    struct Case {
        const char *name;
        int thread;
        bool waits;      // the pass begins and waits for its input itself
        bool both_ways;  // also on the way to the host: that line too
        std::unique_ptr<PassRig> (*rig)();
    } const cases[] = {
        {"host session", TH_SESSION_MODULE_THREAD_INDEX, true, true,
         [] { return std::unique_ptr<PassRig>(new HostSessionRig); }},
        {"response processing", RESPONSE_DATA_PROCESSING_THREAD_INDEX, true, false,
         [] { return std::unique_ptr<PassRig>(new ResponseProcessingRig); }},
        {"user session", USER_SESSION_THREAD_INDEX, true, true,
         [] { return std::unique_ptr<PassRig>(new UserSessionRig); }},
        {"FIX send thread", FIX_NW_HANDLER_SEND_THREAD_INDEX, false, false,
         [] { return std::unique_ptr<PassRig>(new FixSendRig); }},
    };
    const std::string back_line =
        R"(Ending \[\d+\] ms after the stop with messages not yet passed on to the clients: \[)" +
        std::to_string(TAKEN - ZEM_DRAIN_CHECK_INTERVAL) + R"(\] in its input queues)";
    const std::string host_line =
        R"(Ending \[\d+\] ms after the stop with nothing of its own left to pass on to the host link)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PassRig> rig = c.rig();
        ki_global_struct *global = rig->g().global();
        int status = KI_ERROR;
        if (c.waits) {
            status = pass_across_the_stop(*rig, c.thread);
        } else {
            stop_long_ago(global, c.thread);
            rig->arrive(TAKEN);
            status = rig->pass();
        }
        EXPECT_EQ(status, KI_SUCCESS);
        EXPECT_EQ(rig->handed(), ZEM_DRAIN_CHECK_INTERVAL);
        EXPECT_EQ(rig->left(), TAKEN - ZEM_DRAIN_CHECK_INTERVAL);
        const zem_stop_drain_struct &drain = global->stop_drain;
        EXPECT_EQ(drain.done[ZEM_DRAIN_TO_CLIENTS][c.thread].load(), 1);
        EXPECT_EQ(drain.done[ZEM_DRAIN_TO_HOST][c.thread].load(), c.both_ways ? 1 : 0);

        const std::vector<std::string> lines = rig->g().log_messages(c.thread);
        EXPECT_EQ(lines_matching(lines, back_line), 1u);
        EXPECT_EQ(lines_matching(lines, host_line), c.both_ways ? 1u : 0u);
    }
}

}  // namespace
