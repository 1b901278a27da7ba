// The stand-in loop that keeps a not-yet-built module's thread alive: it drains its inputs by
// each kind of wake-up, renews its log at a day change and ends promptly on the stop flag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "common/message_tags.h"
#include "zem_main/module_stand_ins.h"
#include "zem_main/thread_args.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;

enum class wake_up { common_semaphore, pipe, own_semaphore };

struct stand_in_case {
    const char *name;
    wake_up kind;
    int queue_count;
};

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ModuleStandIn, DrainsItsInputsRenewsItsLogAndStops) {
    const stand_in_case cases[] = {
        {"two queues, common semaphore", wake_up::common_semaphore, 2},
        {"two queues, wake-up pipes", wake_up::pipe, 2},
        {"one queue, its own semaphore", wake_up::own_semaphore, 1},
        {"no input", wake_up::own_semaphore, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory and config per case keeps each case's log files apart, so the count of
        // two at the end sees only this case's logs.
        zem_test::GatewayDir dir;
        const std::string path = dir.write_config();
        const char *names[] = {"stand_in"};
        auto *container = logger_object_container_create(path.c_str(), names, 1);
        ASSERT_NE(container, nullptr);

        shared_queue_struct *queues[2] = {shared_queue_create(0), shared_queue_create(0)};
        ki_sync_info_struct *semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        ki_pipe_struct *pipes[2] = {ki_sync_info_create_pipe(0), ki_sync_info_create_pipe(3)};
        // Value-initialised, so both counts start at zero and the semaphore is null unless set;
        // each loop appends at the current count, so two queues end with queue_count 2.
        module_stand_in_inputs_struct inputs{};
        for (int i = 0; i < c.queue_count; ++i) inputs.queues[inputs.queue_count++] = queues[i];
        if (c.kind == wake_up::common_semaphore) inputs.semaphore = semaphore;
        if (c.kind == wake_up::pipe) {
            for (auto *pipe : pipes) inputs.pipe_read_descriptors[inputs.pipe_count++] = pipe->read_descriptor;
        }

        std::atomic<int16_t> reset_flag{0};
        std::atomic<int16_t> day_change_flag{0};
        // std::launch::async forces a separate thread, and the lambda captures by reference, so
        // inputs, both flags and the container must outlive it; this holds because run.get()
        // returns before any of them is destroyed.
        auto run = std::async(std::launch::async, [&] {
            return module_stand_in_run("test", &reset_flag, &day_change_flag, 100, &inputs, container->loggers[0]);
        });

        // Producers insert as the queue plan says; the stand-in takes and destroys everything.
        for (int i = 0; i < c.queue_count; ++i) {
            for (int n = 0; n < 3; ++n) {
                message_struct *message = message_create(10, NORMAL_MESSAGE);
                if (c.kind == wake_up::common_semaphore) {
                    shared_queue_insert_single_element_with_sempost(queues[i], message, semaphore);
                } else if (c.kind == wake_up::pipe) {
                    shared_queue_insert_single_element_with_pipe(queues[i], message, pipes[i]->write_descriptor);
                } else {
                    shared_queue_insert_single_element(queues[i], message);
                }
            }
        }
        EXPECT_TRUE(wait_until([&] {
            return shared_queue_getcount(queues[0]) == 0 && shared_queue_getcount(queues[1]) == 0;
        }));

        day_change_flag = 1;
        EXPECT_TRUE(wait_until([&] { return day_change_flag.load() == 0; }));

        reset_flag = 1;
        ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(run.get(), KI_EXITED);

        logger_object_container_destroy(container);
        // The log before and the log after the day change.
        EXPECT_EQ(dir.log_files_with("stand_in_text.").size(), 2u);
        for (auto *queue : queues) shared_queue_destroy(queue);
        ki_sync_info_destroy(semaphore);
        for (auto *pipe : pipes) ki_sync_info_destroy_pipe(pipe);
    }
}

}  // namespace

namespace {

// Without a FIX front end the FIX send thread still returns the box logoff flush to the user
// session (queue 20, semaphore 0) and drops everything else.
TEST(FixSendWithoutFix, ReturnsBoxLogoffFlushAndDropsTheRest) {
    zem_test::GatewayDir dir;
    const std::string path = dir.write_config();
    const char *names[] = {"fix_send"};
    auto *container = logger_object_container_create(path.c_str(), names, 1);
    ASSERT_NE(container, nullptr);

    std::atomic<int16_t> reset_flag{0};
    std::atomic<int16_t> day_change_flag{0};
    fix_nw_handler_send_thread_args args{};
    args.user_session_queue = shared_queue_create(0);
    args.box_comm_queue = shared_queue_create(0);
    args.user_session_return_queue = shared_queue_create(0);
    args.semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
    args.user_session_semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
    args.timeout = 100;
    args.reset_flag = &reset_flag;
    args.day_change_flag = &day_change_flag;
    args.logger = container->loggers[0];
    auto run = std::async(std::launch::async, [&] { return fix_nw_handler_send_thread(&args); });

    message_struct *flush = message_create(0, BOX_LOGOFF_FLUSH);
    flush->link_index = 0;
    // The CONNECTION_ACCEPT on the box queue is the message expected to be dropped; both inserts
    // post the one semaphore the send thread waits on.
    shared_queue_insert_single_element_with_sempost(args.box_comm_queue, message_create(0, CONNECTION_ACCEPT),
                                                    args.semaphore);
    shared_queue_insert_single_element_with_sempost(args.user_session_queue, flush, args.semaphore);

    // The send thread is expected to post the user session semaphore when it hands the flush back;
    // 100 bounds the wait.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(args.user_session_semaphore, 100), KI_SUCCESS);
    queue_struct *out = queue_create();
    ASSERT_EQ(shared_queue_retrieve_elements(args.user_session_return_queue, out), KI_SUCCESS);
    // Exactly one element shows the CONNECTION_ACCEPT was not returned, and the pointer comparison
    // shows the same flush object came back, so the test owns and destroys it.
    ASSERT_EQ(queue_getcount(out), 1u);
    EXPECT_EQ(queue_getnext(out), flush);
    message_destroy(flush);
    queue_destroy(out);

    reset_flag = 1;
    // get() blocks until the send thread has returned, so the queues and semaphores it used can be
    // destroyed afterwards.
    EXPECT_EQ(run.get(), KI_EXITED);
    shared_queue_destroy(args.user_session_queue);
    shared_queue_destroy(args.box_comm_queue);
    shared_queue_destroy(args.user_session_return_queue);
    ki_sync_info_destroy(args.semaphore);
    ki_sync_info_destroy(args.user_session_semaphore);
    logger_object_container_destroy(container);
}

}  // namespace
