// The analysis threads' side of the queues: the answer to each statistics request (routing
// fields, transcode plus one, code), the gateway version as the thread reads it, requests it
// discards, and the lines of a step that ends the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/analysis_record.h"
#include "analysis_module/analysis_request.h"
#include "analysis_module/internal_latency.h"
#include "ki_status.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_agent_main/analysis_thread.h"
#include "zem_agent_processor/statistics_request.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

using agent_test::AgentDir;
using agent_test::write_file;

// A market's analysis thread over an output directory "out" (with a file of another market in it)
// and a gateway log directory "gw" that does not exist.
class AnalysisThread : public AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        std::filesystem::create_directory(path("out"));
        write_file(path("out/CM_Request.20261213.repository.dat"), "other");
        requests_ = shared_queue_create(0);
        responses_ = shared_queue_create(0);
        semaphore_ = ki_sync_info_create(KI_SEMAPHORE, 1);
        batch_ = queue_create();
        ASSERT_TRUE(requests_ && responses_ && semaphore_ && batch_);
    }
    void TearDown() override {
        message_queue_destroy(batch_);
        shared_queue_destroy(requests_);
        shared_queue_destroy(responses_);
        ki_sync_info_destroy(semaphore_);
        AgentDir::TearDown();
    }

    // Starts the thread, queues the requests and collects answers until `expected` came (or a
    // generous deadline passed), then stops the thread; the thread's result.
    int run(int (*thread_main)(void *), const char *version, std::initializer_list<message_struct *> requests,
            size_t expected) {
        zem_info_struct info{};
        std::snprintf(info.version, sizeof info.version, "%s", version);
        std::snprintf(info.log_file_path, sizeof info.log_file_path, "%s", path("gw").c_str());
        std::atomic<int16_t> day_change{0};
        processing_thread_args_struct args{};
        args.request_queue = requests_;
        args.response_queue = responses_;
        args.reset_flag = &reset_;
        args.day_change_flag = &day_change;
        args.timeout = 10;
        args.zem_info = &info;
        std::snprintf(args.log_file_path, sizeof args.log_file_path, "%s", path("out").c_str());
        args.semaphore = semaphore_;
        args.logger = logger();
        args.stop_statistics_flag = &stop_;
        int result = 0;
        std::thread thread([&] { result = thread_main(&args); });
        for (message_struct *request : requests)
            EXPECT_EQ(shared_queue_insert_single_element(requests_, request), KI_SUCCESS);
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             answers_.size() < expected && std::chrono::steady_clock::now() < deadline;) {
            shared_queue_get_elements_from_single_queue(responses_, batch_, 100);
            while (auto *answer = static_cast<message_struct *>(queue_getnext(batch_)))
                answers_.emplace_back(answer, &message_destroy);
        }
        // The reset, and a foreign request that wakes the thread from its wait to see it.
        reset_ = 1;
        EXPECT_EQ(shared_queue_insert_single_element(requests_, request(0, 0)), KI_SUCCESS);
        thread.join();
        reset_ = 0;
        queue_struct *left = queue_create();
        shared_queue_get_elements_from_single_queue(requests_, left, 0);
        message_queue_destroy(left);
        return result;
    }
    static message_struct *request(int16_t transcode, int32_t market_index,
                                   const char *body = "20261213|1|1|") {
        message_struct *m = agent_test::message_of(agent_test::bytes_of(body));
        m->transcode = transcode;
        m->fe_nw_handle = 11;
        m->agent_nw_handle = 12;
        m->header_fe_nw_handle = 13;
        m->fe_thread_id = 14;
        m->session_id = 15;
        m->market_index = market_index;
        return m;
    }

    shared_queue_struct *requests_ = nullptr;
    shared_queue_struct *responses_ = nullptr;
    ki_sync_info_struct *semaphore_ = nullptr;
    queue_struct *batch_ = nullptr;
    std::atomic<int16_t> reset_{0};
    std::atomic<int16_t> stop_{0};
    std::vector<std::unique_ptr<message_struct, void (*)(message_struct *)>> answers_;
};

// Every answer carries the request's routing fields back (the processing thread takes it up by
// fe_nw_handle and market_index); a request of a foreign transcode is dropped unanswered.
TEST_F(AnalysisThread, AnswersCarryTheRequestsRoutingAndCode) {
    EXPECT_EQ(run(fo_processing_thread, "7.2",
                  {request(2056, MARKET_INDEX_FO),
                   request(MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST, MARKET_INDEX_FO)},
                  1),
              KI_EXITED);
    ASSERT_EQ(answers_.size(), 1u);
    const message_struct *answer = answers_[0].get();
    EXPECT_EQ(answer->transcode, MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST + 1);
    EXPECT_EQ(answer->fe_nw_handle, 11);
    EXPECT_EQ(answer->agent_nw_handle, 12);
    EXPECT_EQ(answer->header_fe_nw_handle, 13);
    EXPECT_EQ(answer->fe_thread_id, 14);
    EXPECT_EQ(answer->session_id, 15);
    EXPECT_EQ(answer->market_index, MARKET_INDEX_FO);
    EXPECT_EQ(answer->error_code, ANALYSIS_DIRECTORY_ERROR);  // no gateway log directory
    EXPECT_EQ(answer->tag, NORMAL_MESSAGE);
    EXPECT_TRUE(logged("Unexpected message received. transcode [2056]. Discarding message"));
    EXPECT_TRUE(logged("Received statistic request [2065] "));
    // The answer semaphore was posted for it.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(semaphore_, 0), KI_SUCCESS);
}

// The version is the leading decimal number of the registry text; anything else counts as 0.0,
// which a CD gateway refuses (1210). A stop raised before the request is answered 1201 and lowered.
TEST_F(AnalysisThread, VersionTextAndStopBeforeTheRequest) {
    struct Case {
        const char *version;
        int16_t stop;
        int32_t code;
    } cases[] = {
        {"3.99", 0, ANALYSIS_OLD_VERSION},    {"", 0, ANALYSIS_OLD_VERSION},
        {"abc", 0, ANALYSIS_OLD_VERSION},     {"nan", 0, ANALYSIS_OLD_VERSION},
        {"inf", 0, ANALYSIS_OLD_VERSION},     {"0x5", 0, ANALYSIS_OLD_VERSION},
        {"4.0", 0, ANALYSIS_DIRECTORY_ERROR}, {"8.01x", 0, ANALYSIS_DIRECTORY_ERROR},
        {"4.1", 1, ANALYSIS_STOPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        answers_.clear();
        stop_ = c.stop;
        EXPECT_EQ(run(cd_processing_thread, c.version,
                      {request(SUMMARY_STATISTICS_DOWNLOAD_REQUEST, MARKET_INDEX_CD)}, 1),
                  KI_EXITED);
        ASSERT_EQ(answers_.size(), 1u);
        EXPECT_EQ(answers_[0]->error_code, c.code);
        EXPECT_EQ(stop_.load(), 0);
    }
}

// Without its argument record the thread says so on standard error and fails.
TEST(AnalysisThreadStart, NoArgumentRecord) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fo_processing_thread(nullptr), KI_ERROR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Thread arguments not available"),
              std::string::npos);
}

// A reset that the internal latency step finds raised ends the request with KI_EXITED and the
// thread's line for that step.
TEST_F(AnalysisThread, ResetDuringTheInternalLatencyStep) {
    const std::string gw = path("gw"), out = path("out");
    analysis_user_list_struct *users = analysis_user_list_create();
    ASSERT_NE(users, nullptr);
    reset_ = 1;
    const analysis_request_struct request{&ANALYSIS_MARKET_FO,
                                          7.2,
                                          gw.c_str(),
                                          out.c_str(),
                                          "20261213",
                                          SUMMARY_STATISTICS_DOWNLOAD_REQUEST,
                                          &reset_,
                                          &stop_,
                                          users,
                                          logger(),
                                          false};
    analysis_answer_struct answer;
    EXPECT_EQ(analysis_run_request(request, &answer), KI_EXITED);
    EXPECT_TRUE(logged("calculate_internal_latency() returned KI_EXITED."));
    EXPECT_FALSE(logged("start_rtt_analysis()"));
    analysis_user_list_destroy(users);
}

}  // namespace
