// Summaries: percentiles, the minute and day records of the round trips, the machine-wise records
// and the internal latency records, with their refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "analysis_module/latency_summary.h"
#include "analysis_module/round_trip.h"
#include "analysis_module/internal_latency.h"
#include "ki_status.h"

namespace {

using agent_test::AgentDir;
using agent_test::from_hex;

TEST(SummaryPercentile, TruncatedIndexOfTheLevel) {
    std::vector<double> ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back(i);
    // With ten values the first level yields 5 and the last yields the maximum 10, while every
    // level from the third through the seventh lands on the ninth value, 9.
    const double expected[] = {5, 8, 9, 9, 9, 9, 9, 10};
    for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
        EXPECT_EQ(summary_percentile(ten, SUMMARY_PERCENTILE_LEVELS[i]), expected[i]) << i;
    std::vector<double> thousand;
    for (int i = 1; i <= 1000; ++i)
        thousand.push_back(i);
    // Level 6 gives 999 rather than the maximum 1000 once there are enough values to tell them
    // apart, so it sits just below the top level. A single value is returned whatever the level.
    EXPECT_EQ(summary_percentile(thousand, SUMMARY_PERCENTILE_LEVELS[6]), 999);
    EXPECT_EQ(summary_percentile({7.0}, SUMMARY_PERCENTILE_LEVELS[0]), 7);
}

// Fixture whose reset and stop flags and result code are members, so a test can raise a flag
// before a summary call and read the code after it. It owns every temporary file it hands out and
// closes them all at teardown.
class LatencySummary : public AgentDir {
  protected:
    // The context holds pointers to the fixture's own members, which stay valid for the whole
    // test.
    summary_context_struct context() { return summary_context_struct{&reset_, &stop_, &code_, logger()}; }
    // A temporary file holding the bytes, at its start.
    FILE *file_of(const std::vector<uint8_t> &bytes) {
        FILE *f = tmpfile();
        if (!bytes.empty())
            fwrite(bytes.data(), 1, bytes.size(), f);
        // Rewinding lets the summary read from the first record rather than from the end of what
        // was written.
        rewind(f);
        files_.push_back(f);
        return f;
    }
    std::vector<uint8_t> contents(FILE *f) {
        // Flushing makes the summary's buffered writes visible before they are read back; the read
        // leaves the file positioned at its end.
        fflush(f);
        rewind(f);
        std::vector<uint8_t> out;
        for (int c; (c = getc(f)) != EOF;)
            out.push_back(static_cast<uint8_t>(c));
        return out;
    }
    // Appends one encoded round-trip record. The default transcode 2073 with machine 1 is a pair
    // that the machine-wise summary accepts.
    static void add_rtt(std::vector<uint8_t> *bytes, const char *time, int32_t rtt, int16_t transcode = 2073,
                        uint8_t machine = 1) {
        rtt_record_struct r{};
        r.rtt = rtt;
        // Only the characters are copied. The zero-initialised record leaves the bytes after the
        // text as zeros.
        std::memcpy(r.response_host_time, time, std::strlen(time));
        r.response_transcode = transcode;
        r.machine_number = machine;
        uint8_t out[RTT_RECORD_SIZE];
        rtt_record_encode(r, out);
        bytes->insert(bytes->end(), out, out + sizeof out);
    }
    void TearDown() override {
        for (FILE *f : files_)
            fclose(f);
        AgentDir::TearDown();
    }

    std::atomic<int16_t> reset_{0};
    std::atomic<int16_t> stop_{0};
    int32_t code_ = 0;
    std::vector<FILE *> files_;
};

TEST_F(LatencySummary, MinutesInArrivalOrderThenTheDay) {
    std::vector<uint8_t> rtt;
    // The first answer opens minute 9:15, and 09:16:00 opens 9:16. 09:16:10 joins 9:16, and
    // 09:15:30, though earlier, also joins the current minute 9:16, which so holds 20, 30 and 40.
    add_rtt(&rtt, "09:15:59", 10);
    add_rtt(&rtt, "09:16:00", 20);
    add_rtt(&rtt, "09:16:10", 30);
    add_rtt(&rtt, "09:15:30", 40);  // earlier than the minute: joins it
    FILE *out = file_of({});
    ASSERT_EQ(rtt_day_summary(context(), file_of(rtt), out, 4), KI_SUCCESS);
    const std::vector<uint8_t> data = contents(out);
    // Two minute records are followed by the day record, which is written last.
    ASSERT_EQ(data.size(), 3 * MINUTE_SUMMARY_RECORD_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + MINUTE_SUMMARY_RECORD_SIZE),
              from_hex("393a31353a30300000393a31353a353900000100000000000000000024400000000000002440000000000000"
                       "2440000000000000000000000000000024400000000000002440000000000000244000000000000024400000"
                       "000000002440000000000000244000000000000024400000000000002440"));
    const minute_summary_record_struct second = minute_summary_record_decode(data.data() + MINUTE_SUMMARY_RECORD_SIZE);
    // Hours and minutes are written without leading zeros.
    EXPECT_STREQ(second.from, "9:16:00");
    EXPECT_EQ(second.count, 3);
    EXPECT_EQ(second.minimum, 20);
    EXPECT_EQ(second.maximum, 40);
    const minute_summary_record_struct day = minute_summary_record_decode(data.data() + 2 * MINUTE_SUMMARY_RECORD_SIZE);
    // The day runs from the first minute's start to the end of the last minute.
    EXPECT_STREQ(day.from, "9:15:00");
    EXPECT_STREQ(day.to, "9:16:59");
    EXPECT_EQ(day.count, 4);
    EXPECT_EQ(day.mean, 25);
    // The day's mean is (10+20+30+40)/4 = 25. The squared deviations 225, 25, 25 and 225 average
    // to 125, a deviation over the count rather than count minus one.
    EXPECT_DOUBLE_EQ(day.deviation, std::sqrt(125.0));
    const double percentiles[] = {20, 30, 30, 30, 30, 30, 30, 40};
    for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
        EXPECT_EQ(day.percentiles[i], percentiles[i]) << i;

    // An empty day writes nothing, and says so for the minute and for the day.
    FILE *empty = file_of({});
    // A count of zero with no records still succeeds and writes nothing, but the zero-count
    // message is logged once for the minute and once for the day.
    EXPECT_EQ(rtt_day_summary(context(), file_of({}), empty, 0), KI_SUCCESS);
    EXPECT_TRUE(contents(empty).empty());
    const std::string text = log();
    const std::string none = "No. of records [0] for given range are not greater than zero";
    size_t said = 0;
    for (size_t at = text.find(none); at != std::string::npos; at = text.find(none, at + 1))
        ++said;
    EXPECT_EQ(said, 2u);
    // A count of 10,000,001 is refused with KI_INCOMPLETE and the too-many-records code.
    EXPECT_EQ(rtt_day_summary(context(), file_of(rtt), empty, 10000001), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_TOO_MANY_RECORDS);
    // A raised stop flag makes the call return KI_INCOMPLETE with its own code, and the call
    // lowers the flag again, as the next check shows.
    stop_ = 1;
    EXPECT_EQ(rtt_day_summary(context(), file_of(rtt), empty, 4), KI_INCOMPLETE);
    EXPECT_EQ(code_, 1201);
    EXPECT_EQ(stop_.load(), 0);
}

// A log day west of the exchange holds the exchange's midnight: an answer more than an hour
// before the current minute's start is of the next exchange day, whose minutes start anew; one
// less late joins the current minute.
TEST_F(LatencySummary, AnAnswerMoreThanAnHourBeforeTheMinuteIsOfTheNextExchangeDay) {
    const struct {
        const char *name;
        std::vector<const char *> times;
        // Each pair is a minute's start as written and its count. The last entry's start is also
        // the day's start.
        std::vector<std::pair<const char *, int32_t>> minutes;  // from and count, then the day's to
        const char *day_to;
    } cases[] = {
        {"across midnight",
         {"23:59:10", "23:59:58", "00:00:01", "00:00:30", "00:01:05"},
         {{"23:59:00", 2}, {"0:0:00", 2}, {"0:1:00", 1}},
         "0:1:59"},
        {"an afternoon, then the next morning (UTC-05:00)",
         {"15:29:10", "15:30:40", "09:14:05", "09:14:50", "09:15:20"},
         {{"15:29:00", 1}, {"15:30:00", 1}, {"9:14:00", 2}, {"9:15:00", 1}},
         "9:15:59"},
        {"a straggler at midnight joins the next day's first minute",
         {"23:59:58", "00:00:01", "23:59:59", "00:00:05", "00:01:00"},
         {{"23:59:00", 1}, {"0:0:00", 3}, {"0:1:00", 1}},
         "0:1:59"},
        {"back an hour from the minute's start: a late answer", {"20:00:30", "19:00:00"}, {{"20:0:00", 2}},
         "20:0:59"},
        {"back a second more: the next exchange day", {"20:00:30", "18:59:59"}, {{"20:0:00", 1}, {"18:59:00", 1}},
         "18:59:59"},
        {"counted from the minute's start, not the last answer",
         {"10:00:00", "10:00:59", "09:00:30"},
         {{"10:0:00", 3}},
         "10:0:59"},
        {"the morning, then the afternoon (east of the exchange)",
         {"09:15:10", "15:29:30", "15:28:40"},
         {{"9:15:00", 1}, {"15:29:00", 2}},
         "15:29:59"},
        {"the next exchange day's minute met before", {"09:15:10", "23:59:59", "09:15:20"},
         {{"9:15:00", 1}, {"23:59:00", 1}, {"9:15:00", 1}}, "9:15:59"},
    };
    // Every answer in a case has the value 10, so only the grouping into minutes is under test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rtt;
        for (const char *time : c.times)
            add_rtt(&rtt, time, 10);
        FILE *out = file_of({});
        const auto count = static_cast<int32_t>(c.times.size());
        EXPECT_EQ(rtt_day_summary(context(), file_of(rtt), out, count), KI_SUCCESS);
        const std::vector<uint8_t> data = contents(out);
        // A wrong record count is reported once, and the case is skipped so that decoding never
        // reads past the data.
        if (data.size() != (c.minutes.size() + 1) * MINUTE_SUMMARY_RECORD_SIZE) {
            ADD_FAILURE() << data.size() / MINUTE_SUMMARY_RECORD_SIZE << " records";
            continue;
        }
        for (size_t i = 0; i < c.minutes.size(); ++i) {
            const minute_summary_record_struct r =
                minute_summary_record_decode(data.data() + i * MINUTE_SUMMARY_RECORD_SIZE);
            EXPECT_STREQ(r.from, c.minutes[i].first) << i;
            EXPECT_EQ(r.count, c.minutes[i].second) << i;
        }
        const minute_summary_record_struct day =
            minute_summary_record_decode(data.data() + c.minutes.size() * MINUTE_SUMMARY_RECORD_SIZE);
        // The "counted from the minute's start" case shows the rule. 09:00:30 is 59.5 minutes
        // before the 10:00:00 start and joins that minute, even though it is more than an hour
        // before the last answer, 10:00:59.
        EXPECT_STREQ(day.from, c.minutes.front().first);
        EXPECT_STREQ(day.to, c.day_to);
        EXPECT_EQ(day.count, count);
    }
}

// A minute keeps at most min(N, 180,000) values; the values beyond count only for the day.
TEST_F(LatencySummary, MinuteCapacityOfTheDay) {
    // N = 200,000: 10,000 records at 09:15, then 190,000 at 09:16 whose last 10,000 are the
    // largest of the day.
    std::vector<uint8_t> rtt;
    // Reserving room for all 200,000 records avoids repeated growth while appending.
    rtt.reserve(200000 * RTT_RECORD_SIZE);
    for (int i = 0; i < 200000; ++i)
        add_rtt(&rtt, i < 10000 ? "09:15:30" : "09:16:30", i < 190000 ? 1 + i % 1000 : 5000);
    FILE *out = file_of({});
    ASSERT_EQ(rtt_day_summary(context(), file_of(rtt), out, 200000), KI_SUCCESS);
    std::vector<uint8_t> data = contents(out);
    ASSERT_EQ(data.size(), 3 * MINUTE_SUMMARY_RECORD_SIZE);
    const minute_summary_record_struct first = minute_summary_record_decode(data.data());
    const minute_summary_record_struct full = minute_summary_record_decode(data.data() + MINUTE_SUMMARY_RECORD_SIZE);
    const minute_summary_record_struct day = minute_summary_record_decode(data.data() + 2 * MINUTE_SUMMARY_RECORD_SIZE);
    EXPECT_EQ(first.count, 10000);
    EXPECT_STREQ(full.from, "9:16:00");
    // Minute 9:16 received 190,000 answers but keeps only 180,000, so none of the 5000s reach its
    // maximum or top percentile.
    EXPECT_EQ(full.count, 180000);
    EXPECT_EQ(full.maximum, 1000);
    EXPECT_EQ(full.percentiles[7], 1000);
    // The day counts every record, including the 5000s that the minute dropped.
    EXPECT_EQ(day.count, 200000);
    EXPECT_EQ(day.maximum, 5000);
    EXPECT_EQ(day.percentiles[7], 5000);
    EXPECT_TRUE(logged("Total records processed for rtt [200000] is greater than or equal to records allowed per "
                       "minute [180000] for summary calculation"));

    // N below 180,000 is the capacity of the minute and the day: with N = 3 the fourth record of
    // the minute counts nowhere.
    std::vector<uint8_t> four;
    for (int32_t value : {10, 20, 30, 40})
        add_rtt(&four, "09:15:00", value);
    out = file_of({});
    // With N = 3, the value 40 is dropped from both the minute and the day.
    ASSERT_EQ(rtt_day_summary(context(), file_of(four), out, 3), KI_SUCCESS);
    data = contents(out);
    ASSERT_EQ(data.size(), 2 * MINUTE_SUMMARY_RECORD_SIZE);
    // Offset zero is the minute record and the second offset is the day record; they agree.
    for (size_t at : {size_t{0}, MINUTE_SUMMARY_RECORD_SIZE}) {
        const minute_summary_record_struct r = minute_summary_record_decode(data.data() + at);
        EXPECT_EQ(r.count, 3);
        EXPECT_EQ(r.maximum, 30);
    }
    EXPECT_TRUE(logged("Total records processed for rtt [3] is less than max records allowed per minute [180000] for "
                       "summary calculation"));
}

TEST_F(LatencySummary, MachineWiseThenInternalLatencies) {
    std::vector<uint8_t> rtt;
    // Machine 2 is given first, yet its record comes third. The records expected below are ordered
    // by machine, then by transcode.
    add_rtt(&rtt, "09:15:00", 20236, 20231, 2);
    add_rtt(&rtt, "09:15:00", 10, 2073, 1);
    add_rtt(&rtt, "09:15:00", 7, 2231, 1);
    add_rtt(&rtt, "09:15:00", 20, 2073, 1);
    FILE *out = file_of({});
    ASSERT_EQ(machinewise_summary(context(), file_of(rtt), out), KI_SUCCESS);
    std::vector<uint8_t> request;
    for (uint32_t latency : {3u, 1u, 2u}) {
        uint8_t r[INTERNAL_LATENCY_RECORD_SIZE];
        internal_latency_record_encode(internal_latency_record_struct{latency, 0, 2000, 1, 0, 0, 0.0}, r);
        request.insert(request.end(), r, r + sizeof r);
    }
    // The internal summary appends to the same output, after the three machine-wise records.
    ASSERT_EQ(internal_latency_summary(context(), file_of(request), out, INTERNAL_REQUEST_KIND), KI_SUCCESS);
    const std::vector<uint8_t> data = contents(out);
    ASSERT_EQ(data.size(), 4 * LATENCY_SUMMARY_RECORD_SIZE);
    struct Expected {
        int16_t machine, transcode;
        int32_t count;
        double mean, minimum, maximum, median;
    } expected[] = {{1, 2073, 2, 15, 10, 20, 10}, {1, 2231, 1, 7, 7, 7, 7}, {2, 20231, 1, 20236, 20236, 20236, 20236},
                    {100, 0, 3, 2, 1, 3, 1}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const latency_summary_record_struct r = latency_summary_record_decode(data.data() + i * LATENCY_SUMMARY_RECORD_SIZE);
        EXPECT_EQ(r.machine, expected[i].machine);
        EXPECT_EQ(r.transcode, expected[i].transcode);
        EXPECT_EQ(r.count, expected[i].count);
        EXPECT_EQ(r.mean, expected[i].mean);
        EXPECT_EQ(r.minimum, expected[i].minimum);
        EXPECT_EQ(r.maximum, expected[i].maximum);
        EXPECT_EQ(r.percentiles[0], expected[i].median);
        // In every record the top percentile equals the maximum.
        EXPECT_EQ(r.percentiles[7], expected[i].maximum);
    }
}

TEST_F(LatencySummary, MachineWiseRefusals) {
    struct Case {
        const char *name;
        int16_t transcode;
        uint8_t machine;
        int32_t code;
    } cases[] = {{"machine 0", 2073, 0, ANALYSIS_INVALID_MACHINE},
                 {"machine 11", 2073, 11, ANALYSIS_INVALID_MACHINE},
                 {"request transcode", 2040, 1, ANALYSIS_INVALID_TRANSCODE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rtt;
        add_rtt(&rtt, "09:15:00", 10, c.transcode, c.machine);
        FILE *out = file_of({});
        EXPECT_EQ(machinewise_summary(context(), file_of(rtt), out), KI_INCOMPLETE);
        EXPECT_EQ(code_, c.code);
        // A refused single-record input leaves the output empty.
        EXPECT_TRUE(contents(out).empty());
    }
    FILE *out = file_of({});
    // Unlike the day summary, which succeeds on a zero count, the internal summary refuses an
    // empty input with KI_INCOMPLETE and the no-records code.
    EXPECT_EQ(internal_latency_summary(context(), file_of({}), out, INTERNAL_RESPONSE_KIND), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_NO_RECORDS);
    reset_ = 1;
    // A raised reset flag gives KI_EXITED, a status distinct from the KI_INCOMPLETE that the stop
    // flag produces.
    EXPECT_EQ(machinewise_summary(context(), file_of({}), out), KI_EXITED);
}

}  // namespace
