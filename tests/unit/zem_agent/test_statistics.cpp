// Statistics requests and transactions of the processing thread: the request body, the busy
// agent whose requester's handle is -1, the intake of the analyses' answers, and the paced
// upload of a report (packets, stop, missing or linked file, zip of a name that starts with "-").
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_agent_processor/fe_client_session_info.h"
#include "zem_agent_processor/log_file_transfer.h"
#include "zem_agent_processor/statistics_request.h"
#include "zem_agent_processor/zem_agent_data_proc.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

using agent_test::bytes_of;
using agent_test::message_of;

// Copies exactly buffer_length bytes, so a trailing NUL stays part of the text.
std::string text_of(const message_struct *m) {
    return std::string(m->data, m->data + m->buffer_length);
}

// A request body is date|count|index|...; the parse records how many of the first two fields it
// read, the declared count and the indexes it kept.
TEST(StatisticsRequest, BodiesAreReadAndAnswered) {
    // Seventeen indexes: sixteen are kept, and the answer's count is the sixteen it lists.
    std::string seventeen = "20240105|17|";
    std::string sixteen_answered = "16|";
    for (int i = 0; i < 17; ++i) {
        // i % 5 repeats the indexes 0 to 4, so the seventeen include duplicates, and all of them
        // are kept as given up to the limit.
        seventeen += std::to_string(i % 5) + "|";
        if (i < 16)
            sixteen_answered += std::to_string(i % 5) + "|9|";
    }
    // The cases show the answer echoing the declared count even when fewer indexes follow (3 with
    // two indexes, -3 with none), and listing each kept index with the code.
    const struct {
        std::string body;
        int fields;
        int32_t count;
        int32_t indexes;
        bool date_valid;
        std::string answer;  // with code 9
    } cases[] = {
        {seventeen, 2, 17, 17, true, sixteen_answered},
        {"20240105|2|0|4|", 2, 2, 2, true, "2|0|9|4|9|"},
        {"20240105|2|0|4", 2, 2, 2, true, "2|0|9|4|9|"},
        {"20240105|3|0|4|", 2, 3, 2, true, "3|0|9|4|9|"},
        {"20240105|0|", 2, 0, 0, true, "0|"},
        {"20240105", 1, 0, 0, true, "0|"},
        {"2024010|1|1|", 2, 1, 1, false, "1|1|9|"},
        {"2024010a|1|1|", 2, 1, 1, false, "1|1|9|"},
        {"|1|1|", 0, 0, 0, false, "0|"},
        {"20240105|x|1|", 1, 0, 0, true, "0|"},
        {"20240105|-3|0|", 2, -3, 0, true, "-3|"},
        {"20240105|2|0|y|", 2, 2, 1, true, "2|0|9|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        statistics_request_struct request{};
        const std::string &body = c.body;
        // A seven-digit date, or one with a letter in it, only fails the date check; the count and
        // the indexes are still read, as in "2024010a|1|1|".
        statistics_request_parse(reinterpret_cast<const uint8_t *>(body.data()), body.size(), &request);
        EXPECT_EQ(request.fields, c.fields);
        EXPECT_EQ(request.count, c.count);
        EXPECT_EQ(request.index_count, c.indexes);
        EXPECT_EQ(statistics_date_valid(request), c.date_valid);
        char text[128];
        ASSERT_GE(statistics_answer_body(request, 9, text, sizeof text), 0);
        EXPECT_EQ(text, c.answer);
    }
}

// The session is forced to logged-on with id 4711, so requests are handled without going through a
// logon; records 0 and 1 make markets 0 and 1 installed.
class Statistics : public agent_test::AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        // The processing info is created from this file; only the two key lines are written into
        // it.
        agent_test::write_file(path("agent.cfg"), "QUELM_SEND_KEY=S\nQUELM_RECEIVE_KEY=R\n");
        proc_ = zem_agent_data_proc_info_create(path("agent.cfg").c_str(), allow_, path("session.dat").c_str(),
                                                logger());
        ASSERT_NE(proc_, nullptr);
        for (auto &record : records_)
            record.market_index = -1;
        records_[0] = zem_info_struct{0, 12, "10.1.1.1", "12345", "/cm.cfg", "7.5", "/logs/cm", 1};
        records_[1] = zem_info_struct{1, 13, "10.1.1.1", "12345", "/fo.cfg", "7.5", "/logs/fo", 1};
        proc_->zem_info_container = &markets_;
        proc_->reset_flag = &reset_;
        for (int i = 0; i < 3; ++i)
            proc_->zem_agent_session_info->stop_statistics_flag[i] = &stop_[i];
        session()->session_state = SESSION_LOGGED_ON;
        session()->session_id = 4711;
        session()->agent_nw_handle = 3;
        // There is one request queue for each processing queue; the tests expect a request for
        // market 0 in requests_[0] and one for market 1 in requests_[1].
        for (auto &queue : requests_)
            queue = shared_queue_create(0);
        input_ = queue_create();
        output_ = queue_create();
        link_ = shared_queue_create(0);
        pipe_ = ki_sync_info_create_pipe();
        flow_ = ki_sync_info_create(KI_SEMAPHORE, 100);
        proc_->flow_control_semaphore = flow_;
    }
    // Every shared queue is emptied into one local queue before it is destroyed, so leftover
    // messages go with that queue.
    void TearDown() override {
        queue_struct *rest = queue_create();
        for (auto *queue : requests_) {
            shared_queue_retrieve_elements(queue, rest);
            shared_queue_destroy(queue);
        }
        shared_queue_retrieve_elements(link_, rest);
        shared_queue_destroy(link_);
        message_queue_destroy(rest);
        message_queue_destroy(input_);
        message_queue_destroy(output_);
        zem_agent_data_proc_info_destroy(proc_, logger());
        ki_sync_info_destroy_pipe(pipe_);
        ki_sync_info_destroy(flow_);
        AgentDir::TearDown();
    }
    zem_agent_session_info_struct *session() { return proc_->zem_agent_session_info; }

    // A request as the link delivers it (header parsed, still in front).
    void request(const std::string &header, const std::string &body) {
        // The NUL is part of the body the header's length counts: "20240105|2|0|1|" is 15
        // characters, which with the NUL gives the 16 below.
        message_struct *m = message_of(bytes_of(header + body + '\0'));
        zem_agent_nw_handle_extract_message(m, ZEM_AGENT_HEADER_REMOVE, logger());
        queue_append(input_, m);
    }
    int handle() {
        return zem_agent_data_proc_info_input_request_messages(proc_, input_, output_, requests_, logger());
    }
    message_struct *next_output() { return static_cast<message_struct *>(queue_getnext(output_)); }
    // The messages the upload handed to the link, as texts.
    std::vector<message_struct *> sent() {
        queue_struct *taken = queue_create();
        shared_queue_retrieve_elements(link_, taken);
        std::vector<message_struct *> out;
        while (auto *m = static_cast<message_struct *>(queue_getnext(taken)))
            out.push_back(m);
        queue_destroy(taken);
        return out;
    }
    int upload(const std::string &file, int32_t *code) {
        // The path is set before each start, and the flow-control semaphore is released by 10
        // first.
        log_file_transfer_set_path(proc_->log_file_transfer, file.c_str(), static_cast<int>(file.size()));
        ki_sync_info_release_semaphore(flow_, 10);
        return zem_agent_data_proc_info_file_transfer_start(proc_, link_, 0, code, pipe_->write_descriptor, logger());
    }

    std::atomic<int16_t> allow_[1] = {1};
    std::atomic<int16_t> reset_{0};
    std::atomic<int16_t> stop_[3] = {0, 0, 0};
    zem_info_struct records_[7] = {};
    zem_info_container_struct markets_{7, records_, 2};
    zem_agent_data_proc_info_struct *proc_ = nullptr;
    shared_queue_struct *requests_[PROCESSING_REQUEST_QUEUE_COUNT] = {};
    queue_struct *input_ = nullptr;
    queue_struct *output_ = nullptr;
    shared_queue_struct *link_ = nullptr;
    ki_pipe_struct *pipe_ = nullptr;
    ki_sync_info_struct *flow_ = nullptr;
};

// Handle -1 in the third field is the requester's own handle here, and it is stored as
// fe_nw_handle like any other handle.
TEST_F(Statistics, ARequesterWithHandleMinusOneKeepsTheAgentBusy) {
    request("2061|4711|-1|8|0|0|16|", "20240105|2|0|1|");
    ASSERT_EQ(handle(), 0);
    EXPECT_EQ(shared_queue_getcount(requests_[0]), 1u);
    EXPECT_EQ(shared_queue_getcount(requests_[1]), 1u);
    // One request goes to each of the two markets named in the body, and both answers are then
    // awaited.
    EXPECT_EQ(proc_->pending_response_count, 2);
    EXPECT_EQ(proc_->fe_client_session_info->fe_nw_handle, -1);
    message_struct *status = next_output();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->transcode, 3040);
    message_destroy(status);

    request("2055|4711|6|2|0|0|12|", "20240106|1|0|");
    ASSERT_EQ(handle(), 0);
    message_struct *busy = next_output();
    ASSERT_NE(busy, nullptr);
    // The second request, from handle 6, is answered at once with 2056 and error 505, and its
    // single index 0 is listed with that code.
    EXPECT_EQ(text_of(busy).substr(0, 14), "2056|4711|6|2|");
    EXPECT_EQ(busy->error_code, 505);
    EXPECT_EQ(text_of(busy).substr(text_of(busy).size() - 9), std::string("1|0|505|") + '\0');
    message_destroy(busy);

    // Answers are matched on the handle the request carried; others are dropped.
    const auto answer = [&](int32_t handle_value, int market, int16_t transcode) {
        message_struct *m = message_create(0, NORMAL_MESSAGE);
        m->header_fe_nw_handle = handle_value;
        m->market_index = market;
        m->transcode = transcode;
        m->error_code = 1207;
        queue_append(input_, m);
    };
    // Only the last answer matches: the first has handle 5, the second names market 4, which was
    // not asked for, and the third has transcode 2058.
    answer(5, 0, 2062);
    answer(-1, 4, 2062);  // CD was not asked for
    answer(-1, 0, 2058);  // no answer transcode
    answer(-1, 0, 2062);
    ASSERT_EQ(zem_agent_data_proc_info_input_response_messages(proc_, input_, logger()), 0);
    EXPECT_EQ(queue_getcount(proc_->response_queue), 1u);
    // CM failed, FO still open: no final answer yet.
    ASSERT_EQ(zem_agent_data_proc_info_process_transactions(proc_, link_, pipe_->write_descriptor, logger()), 0);
    // Error 1207 marks market 0 as failed; market 1 still owes its answer, so nothing goes to the
    // link and the transaction stays active.
    EXPECT_EQ(proc_->market_request_state[0], STATISTICS_FAILED);
    EXPECT_EQ(proc_->pending_response_count, 1);
    EXPECT_EQ(shared_queue_getcount(link_), 0u);
    EXPECT_EQ(proc_->fe_client_session_info->active, 1);
}

// A malformed request gets its own body back with the refusal, also one that filled the
// message: the answer's header then takes the room of the request's, and what does not fit is cut.
TEST_F(Statistics, AMalformedRequestIsRefusedWhateverItsSize) {
    // The larger size, with the 20-character header, makes the request fill the data area up to
    // its last 4 bytes.
    for (const size_t body_size : {size_t{9}, size_t{AGENT_MESSAGE_DATA_AREA_SIZE} - 24}) {
        SCOPED_TRACE(body_size);
        const std::string header = "2055|4711|6|2|0|0|0|";
        // The header's body length 0 keeps every byte after it as the body, as the header tests
        // show, so all the x's count.
        request(header, std::string(body_size - 1, 'x'));
        ASSERT_EQ(handle(), 0);
        message_struct *answer = next_output();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->error_code, 10143);
        const std::string text = text_of(answer);
        // The answer's header carries time 0 and error 10143, and it is shorter than the data area
        // because the echoed body is cut to fit.
        EXPECT_EQ(text.substr(0, 22), "2056|4711|6|2|0|10143|") << text.substr(0, 40);
        EXPECT_NE(text.find("|xxxxxxxx"), std::string::npos);
        EXPECT_LT(answer->buffer_length, AGENT_MESSAGE_DATA_AREA_SIZE);
        message_destroy(answer);
    }
}

TEST_F(Statistics, AMarketNamedTwiceIsAskedAndAwaitedOnce) {
    // Market 0 appears twice among the three indexes, but only markets 0 and 1 are queued and
    // awaited.
    request("2061|4711|5|8|0|0|18|", "20240105|3|0|0|1|");
    ASSERT_EQ(handle(), 0);
    EXPECT_EQ(shared_queue_getcount(requests_[0]), 1u);
    EXPECT_EQ(shared_queue_getcount(requests_[1]), 1u);
    EXPECT_EQ(proc_->pending_response_count, 2);
    message_destroy(next_output());  // the box status

    // Each market answers its one request; the second answer completes the transaction.
    for (const int market : {0, 1}) {
        message_struct *m = message_create(0, NORMAL_MESSAGE);
        m->header_fe_nw_handle = 5;
        m->market_index = market;
        m->transcode = 2062;
        m->error_code = 1207;
        queue_append(input_, m);
    }
    ASSERT_EQ(zem_agent_data_proc_info_input_response_messages(proc_, input_, logger()), 0);
    // Both answers have arrived, and two passes of the transactions are enough to send the final
    // answer and the status 3040.
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_EQ(zem_agent_data_proc_info_process_transactions(proc_, link_, pipe_->write_descriptor, logger()), 0);
    std::vector<message_struct *> messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->transcode, 2062);
    EXPECT_EQ(messages[0]->error_code, 1207);
    const std::string final_answer = text_of(messages[0]);
    // The final answer lists each market once with its code, so its count is 2 rather than the
    // request's 3.
    EXPECT_EQ(final_answer.substr(final_answer.size() - 16), "2|0|1207|1|1207|");
    EXPECT_EQ(messages[1]->transcode, 3040);
    EXPECT_EQ(proc_->fe_client_session_info->active, 0);
    for (auto *m : messages)
        message_destroy(m);
}

// Packets are at most 512 bytes long and the last one is a 3054: 1000 bytes split into 512 and
// 488, 511 bytes fit in one 3054, and 1024 or 0 bytes end with an empty 3054.
TEST_F(Statistics, UploadPacketsStopAndMissingReport) {
    const struct {
        size_t size;
        std::vector<uint16_t> lengths;  // of the 3052 bodies and the 3054 body
    } cases[] = {{1000, {512, 488}}, {1024, {512, 512, 0}}, {0, {0}}, {511, {511}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string file = path("r" + std::to_string(c.size) + ".zip");
        agent_test::write_file(file, std::string(c.size, 'z'));
        int32_t code = -1;
        ASSERT_EQ(upload(file, &code), 0);
        EXPECT_EQ(code, 0);
        std::vector<message_struct *> messages = sent();
        ASSERT_EQ(messages.size(), c.lengths.size() + 1);
        const std::string header = text_of(messages[0]);
        EXPECT_NE(header.find("3050|4711|-1|-1|"), std::string::npos);
        // The 3050 body is 12345|12|0|name|size, with the 12345 and 12 of market 0, and the bare
        // file name without its folder.
        const std::string header_body = "12345|12|0|r" + std::to_string(c.size) + ".zip|" + std::to_string(c.size);
        EXPECT_EQ(header.substr(header.size() - header_body.size() - 1), header_body + '\0');
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            const bool last = i + 1 == c.lengths.size();
            EXPECT_EQ(messages[i + 1]->transcode, last ? 3054 : 3052);
            const std::string text = text_of(messages[i + 1]);
            zem_agent_header_fields_struct fields{};
            int consumed = 0;
            // consumed is the length of the header, so what follows it must be exactly the body
            // length the header gives; the packets carry no NUL.
            ASSERT_TRUE(zem_agent_header_parse(messages[i + 1]->data, messages[i + 1]->buffer_length, &fields,
                                               &consumed));
            EXPECT_EQ(fields.body_length, c.lengths[i]);
            EXPECT_EQ(text.size() - static_cast<size_t>(consumed), c.lengths[i]);
        }
        for (auto *m : messages)
            message_destroy(m);
    }

    // A stop flag ends the upload before its next packet, without a trailer.
    agent_test::write_file(path("stopped.zip"), std::string(2000, 's'));
    // Raising stop flag 1 ends the upload after the 3050 header with code 1201 and no 3054.
    stop_[1] = 1;
    int32_t code = 0;
    EXPECT_EQ(upload(path("stopped.zip"), &code), UPLOAD_FAILED);
    EXPECT_EQ(code, 1201);
    std::vector<message_struct *> messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->transcode, 3050);
    message_destroy(messages[0]);
    stop_[1] = 0;

    // The agent's stop flag: KI_EXITED. A missing report: nothing sent, 10115.
    reset_ = 1;
    // With the reset flag set, the start returns KI_EXITED; whatever it sent is cleared away
    // before the next check.
    EXPECT_EQ(upload(path("stopped.zip"), &code), KI_EXITED);
    for (auto *m : sent())
        message_destroy(m);
    reset_ = 0;
    // Missing is the file's own name: this report was never written.
    EXPECT_EQ(upload(path("missing.zip"), &code), UPLOAD_FAILED);
    EXPECT_EQ(code, 10115);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("Can not open log file [" + path("missing.zip") + "]."));
    // A report that is a link is not followed, whether sent as it is or zipped first.
    for (const char *name : {"linked.zip", "linked.dat"}) {
        SCOPED_TRACE(name);
        // Each link points at a real file, so only refusing to follow the link explains the 10115
        // and the empty link queue.
        ASSERT_EQ(symlink(path("stopped.zip").c_str(), path(name).c_str()), 0);
        code = 0;
        EXPECT_EQ(upload(path(name), &code), UPLOAD_FAILED);
        EXPECT_EQ(code, 10115);
        EXPECT_TRUE(sent().empty());
        // The .dat report would be zipped first; no archive appears next to the link.
        EXPECT_FALSE(std::filesystem::exists(path(name) + ".zip"));
    }
}

TEST_F(Statistics, ReportsAreZippedWithoutAShell) {
    const std::string previous = std::filesystem::current_path();
    // Working inside root_ lets the relative name "-r.txt" be used as it is, a name that starts
    // with "-".
    std::filesystem::current_path(root_);
    // The contents hold shell syntax; the check that no "hacked" file exists shows they were never
    // run.
    agent_test::write_file("-r.txt", "report; $(touch hacked)\n");
    log_file_transfer_set_path(proc_->log_file_transfer, "-r.txt", 6);
    EXPECT_EQ(log_file_transfer_create_zip(proc_->log_file_transfer, logger()), 0);
    EXPECT_STREQ(proc_->log_file_transfer->file_path, "-r.txt.zip");
    // A zip archive begins with the bytes "PK", so this checks that a real archive was written.
    EXPECT_EQ(agent_test::read_file("-r.txt.zip").substr(0, 2), "PK");
    EXPECT_FALSE(std::filesystem::exists("hacked"));
    // An archive is sent as it is.
    EXPECT_EQ(log_file_transfer_create_zip(proc_->log_file_transfer, logger()), 0);
    // Zipping again keeps the path as it is: a .zip is not zipped a second time.
    EXPECT_STREQ(proc_->log_file_transfer->file_path, "-r.txt.zip");
    EXPECT_TRUE(logged("Log file [-r.txt] successfully zipped into the file [-r.txt.zip]"));
    // The checks above are EXPECTs, not ASSERTs, so this restore of the working directory is
    // always reached.
    std::filesystem::current_path(previous);
}

}  // namespace
