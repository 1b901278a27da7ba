// A day of an nnf-flavour gateway (version 8.0 and above) through the three statistics requests:
// the host-side request logs and client-side response logs of its production runs, both stamps
// of each message in one record, the round trips of trimmed orders and answers, the summaries,
// and the detail archive with its three report files. The version alone picks the flavour.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/analysis_request.h"
#include "analysis_module/internal_latency.h"
#include "analysis_module/latency_summary.h"
#include "analysis_module/log_record_reader.h"
#include "analysis_module/round_trip.h"
#include "binary_log_generator.h"
#include "command_output.h"
#include "ki_status.h"

namespace {

using agent_test::AgentDir;
using agent_test::read_file;
using agent_test::write_file;

constexpr const char *DATE = "20261213";

template <typename Record, typename Decode>
std::vector<Record> records(const std::string &path, size_t size, Decode decode) {
    const std::string data = read_file(path);
    EXPECT_EQ(data.size() % size, 0u) << path;
    std::vector<Record> out;
    for (size_t at = 0; at + size <= data.size(); at += size)
        out.push_back(decode(reinterpret_cast<const uint8_t *>(data.data() + at)));
    return out;
}

// The FO gateway's day: production runs at 14:00:00 (BCP) and 09:15:00 (PRIMARY), a development
// run at 12:00:00. The same workstation user signs on in both production runs.
class NnfDay : public AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        users_ = analysis_user_list_create();
        ASSERT_NE(users_, nullptr);
        std::filesystem::create_directory(path("gw"));
        std::filesystem::create_directory(path("out"));
        session("140000", "BCP", 3, 51);
        session("091500", "PRIMARY", 4, 1);
        session("120000", "DEVELOPMENT", 2, 3);
        gw_ = path("gw");
        out_ = path("out");
    }
    void TearDown() override {
        analysis_user_list_destroy(users_);
        AgentDir::TearDown();
    }
    void session(const std::string &time, const std::string &environment, int orders, uint32_t seed) {
        write_file(path("gw/main_text." + std::string(DATE) + "." + time + ".repository.txt"),
                   "ZEM configured to connect to|main\nEnvironment type: " + environment + "|main\n");
        for (const auto &[name, data] : binlog_gen::nnf_session(binlog_gen::market(1), orders, seed).files)
            write_file(path("gw/" + name + "." + DATE + "." + time + ".repository.dat"),
                       std::string(data.begin(), data.end()));
    }
    analysis_request_struct request(uint16_t transcode, double version) {
        return analysis_request_struct{&ANALYSIS_MARKET_FO, version, gw_.c_str(), out_.c_str(), DATE,
                                       transcode,           &reset_, &stop_,      users_,       logger(),
                                       false};
    }
    std::string report(const char *kind) const {
        return out_ + "/FO_" + kind + "." + DATE + ".repository.dat";
    }

    std::string gw_, out_;
    analysis_user_list_struct *users_ = nullptr;
    std::atomic<int16_t> reset_{0};
    std::atomic<int16_t> stop_{0};
};

TEST_F(NnfDay, DetailArchiveHoldsTheDaysReports) {
    analysis_answer_struct answer;
    ASSERT_EQ(analysis_run_request(request(DETAILED_STATISTICS_DOWNLOAD_REQUEST, 8.0), &answer), KI_SUCCESS);
    ASSERT_EQ(answer.error_code, 0);
    EXPECT_EQ(answer.path, out_ + "/FO_dl_rpt." + DATE + ".repository.zip");

    // Requests: sign-on, 1600 and three per order; responses add a trade for every other order.
    // The 09:15 run comes first whatever the listing's order.
    const auto requests = records<internal_latency_record_struct>(report("Request"), INTERNAL_LATENCY_RECORD_SIZE,
                                                                  internal_latency_record_decode);
    const auto responses = records<internal_latency_record_struct>(report("Response"), INTERNAL_LATENCY_RECORD_SIZE,
                                                                   internal_latency_record_decode);
    ASSERT_EQ(requests.size(), size_t{(2 + 3 * 4) + (2 + 3 * 3)});
    ASSERT_EQ(responses.size(), size_t{(2 + 3 * 4 + 2) + (2 + 3 * 3 + 2)});
    for (const auto &r : requests)
        EXPECT_EQ(r.latency, 250u);
    for (const auto &r : responses)
        EXPECT_EQ(r.latency, 250u);
    // Times are the records' own stamps counted from zero: the request's arrival, the answer's
    // departure. Seed 1 starts at 1000 s + 1 us.
    EXPECT_DOUBLE_EQ(requests[0].time, 1000.0 * 1e6 + 1.0 + 250.0);
    EXPECT_DOUBLE_EQ(responses[0].time, 1000.0 * 1e6 + 1.0 + 1000.0);
    EXPECT_EQ(requests[2].transcode, 20000);
    EXPECT_EQ(responses[2].transcode, 20073);
    // Logins come from the response log: the user's first login at 09:15 on handle 6, the
    // second at 14:00 on handle 7.
    EXPECT_EQ(responses[1].transcode, 1601);
    EXPECT_EQ(responses[1].login_key, 6u);
    EXPECT_EQ(responses[1].login_number, 1);
    EXPECT_EQ(responses[17].transcode, 1601);
    EXPECT_EQ(responses[17].login_key, 7u);
    EXPECT_EQ(responses[17].login_number, 2);

    // Round trips: every order, modification and cancellation, 750 us, with its run's login.
    const auto trips = records<rtt_record_struct>(report("rtt_all"), RTT_RECORD_SIZE, rtt_record_decode);
    ASSERT_EQ(trips.size(), size_t{3 * 4 + 3 * 3});
    for (size_t i = 0; i < trips.size(); ++i) {
        SCOPED_TRACE(i);
        const bool morning = i < 12;
        EXPECT_EQ(trips[i].rtt, 750);
        constexpr int16_t asked[] = {20000, 20040, 20070};
        constexpr int16_t answered[] = {20073, 20074, 20075};
        EXPECT_EQ(trips[i].request_transcode, asked[i % 3]);
        EXPECT_EQ(trips[i].response_transcode, answered[i % 3]);
        EXPECT_EQ(trips[i].order_number,
                  (morning ? 1001000.0 : 1051000.0) + static_cast<double>((morning ? i : i - 12) / 3));
        EXPECT_EQ(trips[i].login_key, morning ? 6 : 7);
        EXPECT_EQ(trips[i].login_number, morning ? 1 : 2);
    }
    const auto summary = records<minute_summary_record_struct>(report("rtt_summary"), MINUTE_SUMMARY_RECORD_SIZE,
                                                               minute_summary_record_decode);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary.back().count, 21);
    EXPECT_EQ(summary.back().minimum, 750);
    EXPECT_EQ(summary.back().maximum, 750);

    // The archive: the three report files in this order, without their directory, byte for byte.
    std::string listing;
    for (const char *kind : {"Request", "Response", "rtt_all"}) {
        SCOPED_TRACE(kind);
        const std::string member = std::string("FO_") + kind + "." + DATE + ".repository.dat";
        listing += member + "\n";
        EXPECT_EQ(command_output("unzip -p '" + answer.path + "' '" + member + "'"), read_file(report(kind)));
    }
    EXPECT_EQ(command_output("unzip -Z1 '" + answer.path + "'"), listing);
    // The session copies are used up; only the reports and the archive stay.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(out_))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 5u);
}

TEST_F(NnfDay, MachineWiseAndTheVersionThatPicksTheFlavour) {
    analysis_answer_struct answer;
    ASSERT_EQ(analysis_run_request(request(MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST, 8.0), &answer), KI_SUCCESS);
    ASSERT_EQ(answer.error_code, 0);
    const auto machines = records<latency_summary_record_struct>(answer.path, LATENCY_SUMMARY_RECORD_SIZE,
                                                                 latency_summary_record_decode);
    // Machines 1 to 4 answered the morning's orders, 1 to 3 the afternoon's; each slot holds
    // its response transcode; then the two internal-latency records.
    int32_t counted = 0;
    for (size_t i = 0; i + 2 < machines.size(); ++i) {
        EXPECT_GE(machines[i].machine, 1);
        EXPECT_LE(machines[i].machine, 4);
        EXPECT_EQ(machines[i].maximum, 750);
        counted += machines[i].count;
    }
    EXPECT_EQ(counted, 21);
    ASSERT_GE(machines.size(), 2u);
    EXPECT_EQ(machines[machines.size() - 2].machine, INTERNAL_REQUEST_KIND);
    EXPECT_EQ(machines[machines.size() - 2].count, 25);
    EXPECT_EQ(machines.back().machine, INTERNAL_RESPONSE_KIND);
    EXPECT_EQ(machines.back().count, 29);

    // Below 8.0 the day is read as the plain flavour, which finds no client-side request logs.
    EXPECT_EQ(analysis_run_request(request(SUMMARY_STATISTICS_DOWNLOAD_REQUEST, 7.99), &answer), KI_INCOMPLETE);
    EXPECT_EQ(answer.error_code, ANALYSIS_NO_PRODUCTION_SESSION);
    ASSERT_EQ(analysis_run_request(request(SUMMARY_STATISTICS_DOWNLOAD_REQUEST, 8.0), &answer), KI_SUCCESS);
    EXPECT_EQ(answer.path, report("rtt_summary"));
}

}  // namespace
