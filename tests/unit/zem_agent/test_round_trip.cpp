// Round trips of one session: the record layout, the pairing rules and the session pass over
// generated request and response logs with known times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/internal_latency.h"
#include "analysis_module/round_trip.h"
#include "binary_log_generator.h"
#include "ki_status.h"

namespace {

using agent_test::AgentDir;
using agent_test::from_hex;
using agent_test::read_file;
using agent_test::write_file;
using binlog_gen::bytes;

constexpr int32_t USER = 120;
constexpr uint32_t HANDLE = 7;
constexpr uint32_t LOG_TIME = 1400000000u;

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

// The first length bytes of a big log, in one write.
void write_prefix(const std::string &path, const bytes &b, size_t length) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(b.data()),
                                                                   static_cast<std::streamsize>(length));
}

TEST(RoundTripRecord, LayoutIsPackedLittleEndian) {
    rtt_record_struct r{};
    r.rtt = -2;
    std::memcpy(r.response_host_time, "09:15:00", 9);
    r.user_id = 120;
    r.request_transcode = 2000;
    r.response_transcode = 2073;
    r.order_reference = 5;
    r.order_number = 1.5;
    r.login_key = 7;
    r.login_number = 1;
    r.request_time = 2.0;
    r.response_time = 0.5;
    r.machine_number = 3;
    uint8_t out[RTT_RECORD_SIZE];
    rtt_record_encode(r, out);
    EXPECT_EQ(bytes(out, out + sizeof out),
              from_hex("feffffff" "30393a31353a30300000" "78000000" "d007" "1908" "05000000" "000000000000f83f"
                       "07000000" "0100" "0000000000000040" "000000000000e03f" "03" "00"));
    const rtt_record_struct back = rtt_record_decode(out);
    EXPECT_EQ(back.rtt, -2);
    EXPECT_EQ(back.response_time, 0.5);
    EXPECT_EQ(back.machine_number, 3);
}

rtt_entry_struct entry(int16_t transcode, int32_t reference, int32_t user, uint32_t handle, double number,
                       double time = 0.0) {
    rtt_entry_struct e{};
    e.time = time;
    e.transcode = transcode;
    e.order_reference = reference;
    e.user_id = user;
    e.tws_nw_handle = handle;
    e.order_number = number;
    return e;
}

TEST(RoundTripRules, PairingAndTakenTranscodes) {
    struct Case {
        rtt_entry_struct request, response;
        bool pairs;
    } cases[] = {
        {entry(2000, 1, 5, 7, 1.0), entry(2073, 1, 5, 7, 9.0), true},   // order number not compared
        {entry(2000, 1, 5, 7, 1.0), entry(2073, 1, 5, 8, 1.0), false},  // other connection
        {entry(2000, 1, 5, 7, 1.0), entry(2073, 1, 6, 7, 1.0), false},
        {entry(2000, 1, 5, 7, 1.0), entry(2074, 1, 5, 7, 1.0), false},  // not an answer to it
        {entry(20000, 1, 5, 7, 1.0), entry(20231, 1, 5, 7, 1.0), true},
        {entry(2040, 1, 5, 7, 4.0), entry(2074, 2, 6, 8, 4.0), true},   // only the order number
        {entry(2040, 1, 5, 7, 4.0), entry(2074, 1, 5, 7, 4.5), false},
        {entry(2070, 0, 0, 0, 4.0), entry(20075, 0, 0, 0, 4.0), true},
        {entry(2104, 3, 5, 7, 0.0), entry(2156, 3, 5, 7, 0.0), true},
        {entry(2118, 0, 0, 0, 4.0), entry(2136, 0, 0, 0, 4.0), true},
        {entry(2118, 0, 0, 0, 4.0), entry(2127, 0, 0, 0, 4.0), false},
        // An answer logged before the request answers something else: the exchange's own
        // cancellation before the trader's cancel, a confirmation a fraction of a microsecond early.
        {entry(2070, 0, 0, 0, 4.0, 2500100.0), entry(2075, 0, 0, 0, 4.0, 100.0), false},
        {entry(2070, 0, 0, 0, 4.0, 2500100.0), entry(2072, 0, 0, 0, 4.0, 2500400.0), true},
        {entry(2000, 1, 5, 7, 1.0, 10.5), entry(2073, 1, 5, 7, 1.0, 10.4), false},
        {entry(2040, 1, 5, 7, 4.0, 10.5), entry(2074, 1, 5, 7, 4.0, 10.5), true},  // logged in the same instant
        // An answer logged more than the bound after the request answers a later one.
        {entry(2040, 1, 5, 7, 4.0, 10.5), entry(2074, 1, 5, 7, 4.0, 10.5 + RTT_MAX_PAIRING_US), true},
        {entry(2040, 1, 5, 7, 4.0, 10.5), entry(2074, 1, 5, 7, 4.0, 11.5 + RTT_MAX_PAIRING_US), false},
        {entry(2040, 1, 5, 7, 4.0, 10.5), entry(2074, 1, 5, 7, 4.0, 10.5 + 70 * 60e6), false},  // 70 minutes
        {entry(2000, 1, 5, 7, 1.0, 10.5), entry(2073, 1, 5, 7, 1.0, 10.5 + RTT_MAX_PAIRING_US), true},
        {entry(2000, 1, 5, 7, 1.0, 10.5), entry(2073, 1, 5, 7, 1.0, 11.5 + RTT_MAX_PAIRING_US), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rtt_pairs(cases[i].request, cases[i].response), cases[i].pairs) << i;
    EXPECT_TRUE(rtt_request_taken(ANALYSIS_PLAIN, 2118));
    EXPECT_FALSE(rtt_request_taken(ANALYSIS_PLAIN, 20000));
    EXPECT_TRUE(rtt_request_taken(ANALYSIS_NNF, 20070));
    EXPECT_FALSE(rtt_response_taken(ANALYSIS_PLAIN, 2231, 16308));
    EXPECT_TRUE(rtt_response_taken(ANALYSIS_PLAIN, 2231, 16307));
    EXPECT_FALSE(rtt_response_taken(ANALYSIS_PLAIN, 20073, 0));
    EXPECT_TRUE(rtt_response_taken(ANALYSIS_NNF, 20231, 16308));
    EXPECT_FALSE(rtt_response_taken(ANALYSIS_NNF, 2222, 0));
}

class RoundTrip : public AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        reader_ = analysis_reader_make(ANALYSIS_MARKET_FO, ANALYSIS_PLAIN, logger());
        reader_.pause = false;
        state_.reader = &reader_;
        state_.reset_flag = &reset_;
        state_.stop_statistics_flag = &stop_;
        state_.users = nullptr;
        state_.pace = false;
        state_.record_count = 0;
    }
    const binlog_gen::market_layout &fields() const { return binlog_gen::market(1); }
    bytes answer(uint16_t trimmed, double number, uint32_t reference, uint16_t error = 0) const {
        return binlog_gen::untrim(fields(),
                                  binlog_gen::trimmed_response(fields(), trimmed, USER, number, reference, '3', LOG_TIME, error));
    }
    // Records at whole microseconds after the files' base time 0.
    static bytes at(int64_t microseconds, const bytes &message, uint32_t sequence) {
        return binlog_gen::plain_record({0, sequence, sequence, static_cast<int32_t>(microseconds / 1000000),
                                         static_cast<int32_t>(microseconds % 1000000 * 1000), HANDLE, message});
    }
    int run(std::vector<rtt_record_struct> *records) {
        FILE *file = fopen(path("rtt").c_str(), "wb");
        const int rc = rtt_session_pass(&state_, path("requests").c_str(), path("responses").c_str(), &code_, 91500, file);
        fclose(file);
        const std::string data = read_file(path("rtt"));
        for (size_t i = 0; i + RTT_RECORD_SIZE <= data.size(); i += RTT_RECORD_SIZE)
            records->push_back(rtt_record_decode(reinterpret_cast<const uint8_t *>(data.data() + i)));
        return rc;
    }
    // The session pass over logs of these records, the day's count started afresh.
    int runOn(const std::vector<bytes> &requests, const std::vector<bytes> &responses,
              std::vector<rtt_record_struct> *records) {
        write_file(path("requests"), text(binlog_gen::log_file(0, 0, requests)));
        write_file(path("responses"), text(binlog_gen::log_file(0, 0, responses)));
        state_.record_count = 0;
        return run(records);
    }

    analysis_reader_struct reader_{};
    rtt_day_state_struct state_{};
    std::atomic<int16_t> reset_{0};
    std::atomic<int16_t> stop_{0};
    int32_t code_ = 0;
};

// An entry answered twice, two modifications of one order, an error that is never taken.
TEST_F(RoundTrip, SessionPairsFirstAnswersInOrder) {
    write_file(path("requests"),
               text(binlog_gen::log_file(
                   0, 0,
                   {at(10, binlog_gen::order(fields(), 2000, USER, 0.0, 1, 0, 0), 1),
                    at(20, binlog_gen::order(fields(), 2040, USER, 500.0, 1, 0, 0), 2),
                    at(30, binlog_gen::order(fields(), 2040, USER, 500.0, 1, 0, 0), 3),
                    at(40, binlog_gen::order(fields(), 2000, USER, 0.0, 2, 0, 0), 4)})));
    write_file(path("responses"),
               text(binlog_gen::log_file(0, 0,
                                         {at(110, answer(20073, 500.0, 1), 1), at(115, answer(20231, 500.0, 1), 2),
                                          at(220, answer(20074, 500.0, 1), 3), at(330, answer(20074, 500.0, 1), 4),
                                          at(400, answer(20231, 500.0, 2, 16308), 5)})));
    std::vector<rtt_record_struct> records;
    ASSERT_EQ(run(&records), KI_SUCCESS);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].rtt, 100);
    EXPECT_EQ(records[0].request_transcode, 2000);
    EXPECT_EQ(records[0].response_transcode, 2073);
    EXPECT_EQ(records[0].user_id, USER);
    EXPECT_EQ(records[0].order_reference, 1);
    EXPECT_EQ(records[0].machine_number, 3);
    EXPECT_EQ(records[0].login_key, 0);
    EXPECT_EQ(records[0].request_time, 10.0);
    EXPECT_EQ(records[0].response_time, 110.0);
    EXPECT_EQ(records[1].rtt, 200);
    EXPECT_EQ(records[2].rtt, 300);
    EXPECT_EQ(state_.record_count, 3);
}

// Hundreds of orders: batches of 96 on each side, the response log's batches running ahead.
TEST_F(RoundTrip, GeneratedSessionAcrossBatches) {
    const auto logs = binlog_gen::session(fields(), 100, 4);
    write_file(path("requests"), text(logs.files[0].second));
    write_file(path("responses"), text(logs.files[1].second));
    std::vector<rtt_record_struct> records;
    ASSERT_EQ(run(&records), KI_SUCCESS);
    ASSERT_EQ(records.size(), 300u);
    for (const auto &r : records)
        EXPECT_NEAR(r.rtt, 750, 1);
}

// Round 1 leaves an old 2040 pending with 95 unanswered orders against 96 unanswered answers;
// round 2 brings a second 2040 of the same order number and both answers. The pending request
// pairs first. Fractions of microseconds are kept in the times and truncated from the rtt. The
// 2070's cancellation, logged before it, is not its answer; its refusal is.
TEST_F(RoundTrip, PendingRequestsPairFirstAndRttTruncates) {
    const auto at_ns = [](int32_t nanoseconds, const bytes &message, uint32_t sequence) {
        return binlog_gen::plain_record({0, sequence, sequence, 0, nanoseconds, HANDLE, message});
    };
    std::vector<bytes> requests = {at_ns(10000, binlog_gen::order(fields(), 2040, USER, 500.0, 1, 0, 0), 1)};
    std::vector<bytes> responses;
    for (uint32_t i = 0; i < 96; ++i) {
        if (i < 95)
            requests.push_back(at_ns(20000, binlog_gen::order(fields(), 2000, USER, 0.0, 1000 + i, 0, 0), 2 + i));
        responses.push_back(at_ns(30000, answer(20073, 0.0, 2000 + i), 1 + i));
    }
    requests.push_back(at_ns(1000000, binlog_gen::order(fields(), 2040, USER, 500.0, 1, 0, 0), 97));
    requests.push_back(at_ns(5000700, binlog_gen::order(fields(), 2070, USER, 600.0, 1, 0, 0), 98));
    responses.push_back(at_ns(2000000, answer(20074, 500.0, 1), 97));
    responses.push_back(at_ns(3000000, answer(20074, 500.0, 1), 98));
    responses.push_back(at_ns(4998000, answer(20075, 600.0, 1), 99));
    responses.push_back(at_ns(5003400, answer(20072, 600.0, 1, 16273), 100));
    std::vector<rtt_record_struct> records;
    ASSERT_EQ(runOn(requests, responses, &records), KI_SUCCESS);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].rtt, 1990);
    EXPECT_EQ(records[0].request_time, 10.0);
    EXPECT_EQ(records[1].rtt, 2000);
    EXPECT_EQ(records[1].request_time, 1000.0);
    EXPECT_EQ(records[2].request_transcode, 2070);
    EXPECT_EQ(records[2].response_transcode, 2072);
    EXPECT_EQ(records[2].rtt, 2);
    EXPECT_DOUBLE_EQ(records[2].request_time, 5000.7);
    EXPECT_DOUBLE_EQ(records[2].response_time, 5003.4);
}

// The exchange cancels an order on its own (2075); the trader's cancel (2070) comes 2.5 s later
// and is refused (2072). Wherever the batches put the three, the cancel pairs with its refusal
// only: the earlier cancellation is passed over whether it waits in the pending answers, is
// tried first among the current ones, or meets the cancel once that waits itself.
TEST_F(RoundTrip, AnAnswerLoggedBeforeTheRequestStaysUnpaired) {
    constexpr int32_t CANCELLATION = 100, CANCEL = 2500100, REFUSAL = 2500400;
    const struct {
        const char *name;
        uint32_t requests_before;  // unanswered orders ahead of the cancel
        // Confirmations of no order here: ahead of the cancellation, after it, after the refusal.
        uint32_t answers_before, answers_between, answers_after;
    } cases[] = {
        {"all in one batch", 0, 0, 0, 0},
        {"the cancellation pending, the refusal current", RTT_BATCH, 0, RTT_BATCH - 1, 0},
        {"both answers pending", RTT_BATCH, 0, 0, RTT_BATCH - 2},
        {"the cancel pending, both answers current", 0, RTT_BATCH, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> requests, responses;
        uint32_t sequence = 0;
        for (uint32_t i = 0; i < c.requests_before; ++i)
            requests.push_back(at(50, binlog_gen::order(fields(), 2000, USER, 0.0, 1000 + i, 0, 0), ++sequence));
        requests.push_back(at(CANCEL, binlog_gen::order(fields(), 2070, USER, 600.0, 1, 0, 0), ++sequence));
        sequence = 0;
        const auto unasked = [&](uint32_t count, int32_t microseconds) {
            for (uint32_t i = 0; i < count; ++i, ++sequence)
                responses.push_back(at(microseconds, answer(20073, 0.0, 5000 + sequence), sequence + 1));
        };
        unasked(c.answers_before, 50);
        responses.push_back(at(CANCELLATION, answer(20075, 600.0, 1), ++sequence));
        unasked(c.answers_between, 200);
        responses.push_back(at(REFUSAL, answer(20072, 600.0, 1, 16273), ++sequence));
        unasked(c.answers_after, REFUSAL + 100);
        std::vector<rtt_record_struct> records;
        ASSERT_EQ(runOn(requests, responses, &records), KI_SUCCESS);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].request_transcode, 2070);
        EXPECT_EQ(records[0].response_transcode, 2072);
        EXPECT_EQ(records[0].rtt, REFUSAL - CANCEL);
        EXPECT_EQ(state_.record_count, 1);
    }
}

// The workstation went away with a modification in flight: its 2040 was never answered. 70
// minutes later the order is modified again and confirmed (2074). The old 2040 stays unpaired and
// the new one takes its answer, wherever the batches put the three.
TEST_F(RoundTrip, AStaleRequestLeavesALaterAnswerToItsOwnRequest) {
    constexpr int64_t STALE = 1000, FRESH = STALE + 70LL * 60 * 1000000, ANSWER = FRESH + 300;
    const struct {
        const char *name;
        uint32_t requests_between;  // unanswered orders between the two 2040s
        uint32_t answers_before;    // confirmations of no order ahead of the 2074
    } cases[] = {
        {"all in one batch", 0, 0},
        {"the stale request pending, the fresh one and the answer current", RTT_BATCH - 1, RTT_BATCH},
        {"both requests pending, the answer current", RTT_BATCH - 2, RTT_BATCH},
        {"the stale request and the answer pending, the fresh one current", 2 * RTT_BATCH - 1, RTT_BATCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> requests, responses;
        uint32_t sequence = 0;
        requests.push_back(at(STALE, binlog_gen::order(fields(), 2040, USER, 500.0, 1, 0, 0), ++sequence));
        for (uint32_t i = 0; i < c.requests_between; ++i)
            requests.push_back(at(STALE + 10, binlog_gen::order(fields(), 2000, USER, 0.0, 1000 + i, 0, 0), ++sequence));
        requests.push_back(at(FRESH, binlog_gen::order(fields(), 2040, USER, 500.0, 2, 0, 0), ++sequence));
        sequence = 0;
        for (uint32_t i = 0; i < c.answers_before; ++i, ++sequence)
            responses.push_back(at(STALE + 20, answer(20073, 0.0, 5000 + sequence), sequence + 1));
        responses.push_back(at(ANSWER, answer(20074, 500.0, 2), ++sequence));
        std::vector<rtt_record_struct> records;
        ASSERT_EQ(runOn(requests, responses, &records), KI_SUCCESS);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].request_transcode, 2040);
        EXPECT_EQ(records[0].response_transcode, 2074);
        EXPECT_EQ(records[0].request_time, static_cast<double>(FRESH));
        EXPECT_EQ(records[0].rtt, ANSWER - FRESH);
        EXPECT_EQ(state_.record_count, 1);
    }
}

TEST_F(RoundTrip, FilesAndFlags) {
    write_file(path("requests"), text(binlog_gen::log_file(0, 0, {})));
    write_file(path("responses"), "short");
    std::vector<rtt_record_struct> records;
    EXPECT_EQ(run(&records), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_FILE_HEADER_ERROR);
    write_file(path("responses"), text(binlog_gen::log_file(0, 0, {})));
    EXPECT_EQ(run(&records), KI_SUCCESS);
    stop_ = 1;
    EXPECT_EQ(run(&records), KI_INCOMPLETE);
    EXPECT_EQ(code_, 1201);
    EXPECT_EQ(stop_.load(), 0);
    reset_ = 1;
    EXPECT_EQ(run(&records), KI_EXITED);
    std::remove(path("responses").c_str());
    reset_ = 0;
    EXPECT_EQ(run(&records), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_FILE_OPEN_ERROR);
    EXPECT_TRUE(logged("Unable to open input binary file [" + path("responses") + "] in Read mode"));
    EXPECT_TRUE(records.empty());
}

// Unpaired entries of either side fill its pending array: 100,000 are held, the 100,001st ends
// the session. One side's log repeats one record; the other side's log is empty.
TEST_F(RoundTrip, PendingArraysHoldOneHundredThousandASide) {
    struct Side {
        const char *full, *empty, *array;
        bytes record;
    } sides[] = {
        {"requests", "responses", "tws_request_messages_pending_array",
         at(10, binlog_gen::order(fields(), 2000, USER, 0.0, 1, 0, 0), 1)},
        {"responses", "requests", "tws_response_messages_pending_array", at(20, answer(20073, 500.0, 1), 1)},
    };
    for (const Side &side : sides) {
        const bytes header = binlog_gen::log_file(0, 0, {});
        bytes log = header;
        log.reserve(header.size() + (RTT_PENDING_LIMIT + 1) * side.record.size());
        for (size_t i = 0; i <= RTT_PENDING_LIMIT; ++i)
            log.insert(log.end(), side.record.begin(), side.record.end());
        write_file(path(side.empty), text(header));
        for (size_t count : {RTT_PENDING_LIMIT, RTT_PENDING_LIMIT + 1}) {
            SCOPED_TRACE(std::string(side.full) + " " + std::to_string(count));
            write_prefix(path(side.full), log, header.size() + count * side.record.size());
            code_ = 0;
            std::vector<rtt_record_struct> records;
            const std::string full_text =
                std::string(side.array) + " is already full, but we have more data to add into array";
            if (count == RTT_PENDING_LIMIT) {
                EXPECT_EQ(run(&records), KI_SUCCESS);
                EXPECT_EQ(code_, 0);
                EXPECT_FALSE(logged(full_text));
            } else {
                EXPECT_EQ(run(&records), KI_INCOMPLETE);
                EXPECT_EQ(code_, ANALYSIS_PENDING_FULL);
                EXPECT_TRUE(logged(full_text));
            }
            EXPECT_TRUE(records.empty());
        }
    }
}

// A day takes 49 sessions; the 50th pair of copies ends it with 1209 before its session pass and
// before any join, leaving the 49 session files and that pair behind.
TEST_F(RoundTrip, DayTakesAtMostFortyNineSessions) {
    const std::string date = "20261213";
    for (int sessions : {49, 50}) {
        SCOPED_TRACE(sessions);
        const std::string out = path("out" + std::to_string(sessions));
        std::filesystem::create_directory(out);
        std::vector<std::string> expected = {"FO_rtt_all." + date + ".repository.dat"};
        // Session i opens its logs at 09:00 + i minutes; its one round trip takes i + 1 us.
        for (int i = 0; i < sessions; ++i) {
            char time[16];
            std::snprintf(time, sizeof time, "%06d", 90000 + 100 * i);
            const std::string suffix = "." + date + "." + time + ".repository.dat";
            const uint32_t reference = static_cast<uint32_t>(i + 1);
            write_file(out + "/FO_tws_network_handler_thread_request" + suffix,
                       text(binlog_gen::log_file(
                           0, 0, {at(10, binlog_gen::order(fields(), 2000, USER, 0.0, reference, 0, 0), 1)})));
            write_file(out + "/FO_tws_network_handler_thread_response" + suffix,
                       text(binlog_gen::log_file(0, 0, {at(11 + i, answer(20073, 500.0, reference), 1)})));
            if (sessions == 50 && i < 49)
                expected.push_back("FO_rtt_all." + date + "." + std::to_string(90000 + 100 * i) + ".repository.dat");
            if (sessions == 50 && i == 49) {
                expected.push_back("FO_tws_network_handler_thread_request" + suffix);
                expected.push_back("FO_tws_network_handler_thread_response" + suffix);
            }
        }
        code_ = 0;
        state_.record_count = -1;
        const int rc = rtt_make_day_file(&state_, out.c_str(), date.c_str(), &code_);
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(out))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        EXPECT_EQ(state_.record_count, 49);
        const std::string day = read_file(out + "/FO_rtt_all." + date + ".repository.dat");
        if (sessions == 49) {
            EXPECT_EQ(rc, KI_SUCCESS);
            EXPECT_EQ(code_, 0);
            ASSERT_EQ(day.size(), 49 * RTT_RECORD_SIZE);
            for (int i = 0; i < 49; ++i)
                EXPECT_EQ(rtt_record_decode(reinterpret_cast<const uint8_t *>(day.data()) + i * RTT_RECORD_SIZE).rtt,
                          i + 1);
            EXPECT_FALSE(logged("To Many ZEM Sessios"));
        } else {
            EXPECT_EQ(rc, KI_INCOMPLETE);
            EXPECT_EQ(code_, ANALYSIS_TOO_MANY_SESSIONS);
            EXPECT_TRUE(day.empty());
            EXPECT_TRUE(logged("To Many ZEM Sessios [50]"));
        }
    }
}

// Work arrays that cannot be had are logged by name and end the day's step in order, with no
// code set and no session read; the process goes on.
TEST_F(RoundTrip, DayWithoutMemoryForItsWorkArraysEndsInOrder) {
    if (agent_test::SANITIZER_ALLOCATOR)
        GTEST_SKIP() << "a sanitizer's allocator does not run under an address-space limit";
    const std::string date = "20261213", out = path("out");
    std::filesystem::create_directory(out);
    const std::string empty = text(binlog_gen::log_file(0, 0, {}));
    const std::string request =
        out + "/FO_tws_network_handler_thread_request." + date + ".091500.repository.dat";
    write_file(request, empty);
    write_file(out + "/FO_tws_network_handler_thread_response." + date + ".091500.repository.dat", empty);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Room for part of one pending array, then for one of them but not both.
    const struct {
        size_t room;
        const char *text;
    } cases[] = {
        {RTT_PENDING_LIMIT * sizeof(rtt_entry_struct) / 2,
         "Error while allocating Memory fortws_request_messages_pending_array "},
        {RTT_PENDING_LIMIT * sizeof(rtt_entry_struct) * 3 / 2,
         "Error while allocating Memory fortws_response_messages_pending_array "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EXIT(
            {
                const int rc = [&] {
                    const agent_test::AddressSpaceLimit limit(c.room);
                    return rtt_make_day_file(&state_, out.c_str(), date.c_str(), &code_);
                }();
                _exit(rc == KI_ERROR && code_ == 0 && logged(c.text) &&
                              state_.pending_requests.capacity() == 0 && std::filesystem::exists(request)
                          ? 0
                          : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A session whose copies hold no pair counts as analysed: an empty day file and success. A
// request copy without its response copy is passed over and stays; alone it is no session.
TEST_F(RoundTrip, DayCountsSessionsWithoutPairs) {
    const std::string date = "20261213", out = path("out");
    std::filesystem::create_directory(out);
    const std::string empty = text(binlog_gen::log_file(0, 0, {}));
    const std::string orphan = "FO_tws_network_handler_thread_request." + date + ".100000.repository.dat";
    write_file(out + "/" + orphan, empty);
    write_file(out + "/FO_tws_network_handler_thread_request." + date + ".091500.repository.dat", empty);
    write_file(out + "/FO_tws_network_handler_thread_response." + date + ".091500.repository.dat", empty);
    const std::string day = "FO_rtt_all." + date + ".repository.dat";
    for (int run : {1, 2}) {
        SCOPED_TRACE(run);
        code_ = 0;
        const int rc = rtt_make_day_file(&state_, out.c_str(), date.c_str(), &code_);
        EXPECT_EQ(rc, run == 1 ? KI_SUCCESS : KI_INCOMPLETE);
        EXPECT_EQ(code_, run == 1 ? 0 : ANALYSIS_NO_PRODUCTION_SESSION);
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(out))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{day, orphan}));
        EXPECT_TRUE(read_file(out + "/" + day).empty());
    }
}

}  // namespace
