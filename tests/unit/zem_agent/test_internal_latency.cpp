// Internal latency: the report record, the response and request pairing passes over generated
// logs with known times (out of order, shared host packets, missing partners, gateway-made
// messages), the nnf pass, and the answers to missing files, short headers and raised flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <atomic>
#include <filesystem>
#include <fstream>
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
#include "ki_status.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_agent_main/analysis_thread.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

using agent_test::AgentDir;
using agent_test::from_hex;
using agent_test::read_file;
using agent_test::write_file;
using binlog_gen::bytes;

constexpr int32_t USER = 120;
constexpr uint32_t HANDLE = 7;
constexpr uint32_t LOG_TIME = 1400000000u;
// Client-side logs start at 1000 s, host-side logs at 2000 s.
constexpr int32_t CLIENT_BASE = 1000;
constexpr int32_t HOST_BASE = 2000;

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

std::vector<internal_latency_record_struct> report(const std::string &path) {
    const std::string data = read_file(path);
    EXPECT_EQ(data.size() % INTERNAL_LATENCY_RECORD_SIZE, 0u);
    std::vector<internal_latency_record_struct> out;
    for (size_t at = 0; at + INTERNAL_LATENCY_RECORD_SIZE <= data.size(); at += INTERNAL_LATENCY_RECORD_SIZE)
        out.push_back(internal_latency_record_decode(reinterpret_cast<const uint8_t *>(data.data() + at)));
    return out;
}

TEST(InternalLatencyRecord, LayoutIsPackedLittleEndian) {
    const internal_latency_record_struct r{0x01020304u, -2, 2073, 120, 7, 1, 1.5};
    uint8_t out[INTERNAL_LATENCY_RECORD_SIZE];
    internal_latency_record_encode(r, out);
    EXPECT_EQ(bytes(out, out + sizeof out),
              from_hex("04030201" "feffffff" "1908" "78000000" "07000000" "0100" "000000000000f83f"));
    const internal_latency_record_struct back = internal_latency_record_decode(out);
    EXPECT_EQ(back.latency, r.latency);
    EXPECT_EQ(back.order_field, r.order_field);
    EXPECT_EQ(back.time, r.time);
}

class InternalLatency : public AgentDir {
  protected:
    void SetUp() override {
        AgentDir::SetUp();
        users_ = analysis_user_list_create();
        ASSERT_NE(users_, nullptr);
        reader_ = analysis_reader_make(ANALYSIS_MARKET_FO, ANALYSIS_PLAIN, logger());
        reader_.pause = false;
    }
    void TearDown() override {
        analysis_user_list_destroy(users_);
        AgentDir::TearDown();
    }
    internal_latency_context_struct context() {
        return internal_latency_context_struct{&reader_, &reset_, &stop_, &code_, users_, 91500, false};
    }
    const binlog_gen::market_layout &fields() const { return binlog_gen::market(1); }
    bytes host_answer(uint32_t reference) const {
        return binlog_gen::trimmed_response(fields(), 20073, USER, 5000.0 + reference, reference, '1', LOG_TIME);
    }
    bytes client_answer(uint32_t reference) const { return binlog_gen::untrim(fields(), host_answer(reference)); }

    analysis_user_list_struct *users_ = nullptr;
    analysis_reader_struct reader_{};
    std::atomic<int16_t> reset_{0};
    std::atomic<int16_t> stop_{0};
    int32_t code_ = 0;
};

// Host packets 9 (the 1601), 10, 11 (three answers) and 12; client responses 1601, 12, one the
// gateway made itself, 11 three times, 99 (whose packet never came) and 10.
TEST_F(InternalLatency, ResponsePassPairsOutOfOrderSharedAndMissing) {
    using binlog_gen::plain_record;
    const bytes info_host = binlog_gen::trimmed_header_form(1601, 120, USER, LOG_TIME);
    const bytes info_client = binlog_gen::untrimmed(1601, 120, USER, LOG_TIME);
    const bytes three = binlog_gen::join({host_answer(11), host_answer(11), host_answer(11)});
    // Host stamps at 2001 s + key ms; client stamps at 1001 s + key ms + the latency.
    const auto host = [&](uint32_t key, const bytes &packet) {
        return plain_record({3, key, key, HOST_BASE + 1, static_cast<int32_t>(key * 1000000), 0, packet});
    };
    const auto client = [&](uint32_t key, int32_t latency_us, const bytes &message) {
        return plain_record({0, 500 + key, key, CLIENT_BASE + 1, static_cast<int32_t>(key * 1000000 + latency_us * 1000),
                             HANDLE, message});
    };
    write_file(path("host"), text(binlog_gen::log_file(HOST_BASE, 0, {host(9, info_host), host(10, host_answer(10)),
                                                                      host(11, three), host(12, host_answer(12))})));
    write_file(path("client"),
               text(binlog_gen::log_file(CLIENT_BASE, 0,
                                         {client(9, 40, info_client), client(12, 120, client_answer(12)),
                                          client(0, 5, client_answer(13)), client(11, 111, client_answer(11)),
                                          client(11, 112, client_answer(11)), client(11, 113, client_answer(11)),
                                          client(99, 1, client_answer(99)), client(10, 100, client_answer(10))})));
    internal_latency_context_struct c = context();
    ASSERT_EQ(internal_latency_response_pass(&c, path("host").c_str(), path("client").c_str(), path("rep").c_str()),
              KI_SUCCESS);
    const auto records = report(path("rep"));
    const uint32_t expected[] = {40, 120, 111, 112, 113, 100};
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].latency, expected[i]);
        EXPECT_EQ(records[i].user_id, USER);
        EXPECT_EQ(records[i].login_key, HANDLE);
        EXPECT_EQ(records[i].login_number, 1);
    }
    EXPECT_EQ(records[0].transcode, 1601);
    EXPECT_EQ(records[1].transcode, 2073);
    EXPECT_EQ(records[1].time, 1000000.0 + 12000.0 + 120.0);
    // Appending: a second pass over the same logs doubles the report.
    ASSERT_EQ(internal_latency_response_pass(&c, path("host").c_str(), path("client").c_str(), path("rep").c_str()),
              KI_SUCCESS);
    EXPECT_EQ(report(path("rep")).size(), 2 * std::size(expected));
}

// The pending table: host packets 1 to 100,003, one record each; client responses in the order
// below. Searching for a missing packet reads the host log ahead until the table holds 100,000
// entries, then gives the response up; a lookup that misses a full table drops its oldest 10,000.
TEST_F(InternalLatency, ResponsePassTableFullGivesUpAndDropsOldest) {
    using binlog_gen::plain_record;
    constexpr uint32_t HOST_PACKETS = 100003;
    const bytes packet = host_answer(1);
    bytes host_log = binlog_gen::log_file(HOST_BASE, 0, {});
    // Host stamps at 2001 s + key us.
    const auto host = [&](uint32_t key) {
        return plain_record({3, key, key, HOST_BASE + 1, static_cast<int32_t>(key * 1000), 0, packet});
    };
    host_log.reserve(host_log.size() + HOST_PACKETS * host(1).size());
    for (uint32_t key = 1; key <= HOST_PACKETS; ++key) {
        const bytes r = host(key);
        host_log.insert(host_log.end(), r.begin(), r.end());
    }
    std::ofstream(path("host"), std::ios::binary)
        .write(reinterpret_cast<const char *>(host_log.data()), static_cast<std::streamsize>(host_log.size()));
    const uint32_t keys[] = {
        999999,  // missing: 1 to 100,000 go into the table, the response is given up
        100000,  // the newest entry of the full table: paired, and nothing is dropped
        1,       // the oldest: still there
        888888,  // missing: 100,001 and 100,002 fill the table again
        100003,  // misses the full table, which drops 2 to 10,001; read from the host log
        10001,   // dropped: missing once the host log has ended
        10002,   // the oldest entry left
        100002,  // the newest
    };
    // Client stamps at 1001 s + key us + latency: the i-th response's latency is 100 + i us.
    std::vector<bytes> client;
    for (uint32_t i = 0; i < std::size(keys); ++i)
        client.push_back(plain_record({0, 500 + i, keys[i], CLIENT_BASE + 1,
                                       static_cast<int32_t>((keys[i] + 100 + i) * 1000), HANDLE, client_answer(1)}));
    write_file(path("client"), text(binlog_gen::log_file(CLIENT_BASE, 0, client)));
    internal_latency_context_struct c = context();
    ASSERT_EQ(internal_latency_response_pass(&c, path("host").c_str(), path("client").c_str(), path("rep").c_str()),
              KI_SUCCESS);
    const auto records = report(path("rep"));
    const uint32_t paired[] = {1, 2, 4, 6, 7};
    ASSERT_EQ(records.size(), std::size(paired));
    for (size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(records[r].latency, 100 + paired[r]);
        EXPECT_EQ(records[r].time, 1000000.0 + keys[paired[r]] + 100 + paired[r]);
    }
}

// Host packets 1, 2, 1 again, 4 and 5 with distinct stamps; client responses 5 (the others wait in
// the table), 2 (leaves from the table's front half), then 1, 1 and 4: the two packets 1 are
// taken oldest first.
TEST_F(InternalLatency, ResponsePassTakesPendingEntriesOldestFirst) {
    using binlog_gen::plain_record;
    // Host stamps at 2001 s + stamp ms; client stamps at 1001 s + 10 ms.
    const auto host = [&](uint32_t key, int32_t stamp_ms) {
        return plain_record({3, key, key, HOST_BASE + 1, stamp_ms * 1000000, 0, host_answer(key)});
    };
    write_file(path("host"), text(binlog_gen::log_file(HOST_BASE, 0,
                                                       {host(1, 11), host(2, 12), host(1, 13), host(4, 14), host(5, 15)})));
    std::vector<bytes> client;
    for (const uint32_t key : {5u, 2u, 1u, 1u, 4u})
        client.push_back(plain_record({0, 500 + key, key, CLIENT_BASE + 1, 10000000, HANDLE, client_answer(key)}));
    write_file(path("client"), text(binlog_gen::log_file(CLIENT_BASE, 0, client)));
    internal_latency_context_struct c = context();
    ASSERT_EQ(internal_latency_response_pass(&c, path("host").c_str(), path("client").c_str(), path("rep").c_str()),
              KI_SUCCESS);
    std::vector<uint32_t> latencies;
    for (const auto &r : report(path("rep")))
        latencies.push_back(r.latency);
    EXPECT_EQ(latencies, (std::vector<uint32_t>{5000, 2000, 1000, 3000, 4000}));
}

// A pass whose pending table cannot be had logs it and fails before it opens a file.
TEST_F(InternalLatency, PassWithoutMemoryForItsTableFails) {
    if (agent_test::SANITIZER_ALLOCATOR)
        GTEST_SKIP() << "a sanitizer's allocator does not run under an address-space limit";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EXIT(
            {
                internal_latency_context_struct c = context();
                const std::string none = path("none");
                const int rc = [&] {
                    // Room for 16 MB more than the process has mapped; the table needs more.
                    const agent_test::AddressSpaceLimit limit(16u << 20);
                    return pass == 0
                               ? internal_latency_response_pass(&c, none.c_str(), none.c_str(), path("rep").c_str())
                               : internal_latency_request_pass(&c, none.c_str(), none.c_str(), path("rep").c_str());
                }();
                _exit(rc == KI_ERROR && code_ == 0 && logged("Error while allocating memory.") &&
                              !std::filesystem::exists(path("rep"))
                          ? 0
                          : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Client requests 1, 2, 3, one without a number and 4; host packets carry 2, 1, 4 and 3.
TEST_F(InternalLatency, RequestPassPairsOutOfOrderRequests) {
    using binlog_gen::plain_record;
    const bytes request = binlog_gen::order(fields(), 2000, USER, 0.0, 0x01020304u, 0, 0);
    const bytes trimmed = binlog_gen::trim_request(fields(), request);
    ASSERT_FALSE(trimmed.empty());
    const auto client = [&](uint32_t key, int32_t ms) {
        return plain_record({0, key, 0, CLIENT_BASE + 1, ms * 1000000, HANDLE, request});
    };
    const auto host = [&](uint32_t key, int32_t latency_us) {
        return plain_record(
            {3, 700 + key, key, HOST_BASE + 1, static_cast<int32_t>(key * 1000000 + latency_us * 1000), HANDLE, trimmed});
    };
    write_file(path("client"),
               text(binlog_gen::log_file(CLIENT_BASE, 0, {client(1, 1), client(2, 2), client(3, 3), client(0, 4),
                                                          client(4, 4)})));
    write_file(path("host"),
               text(binlog_gen::log_file(HOST_BASE, 0, {host(2, 20), host(1, 10), host(4, 40), host(3, 30)})));
    internal_latency_context_struct c = context();
    ASSERT_EQ(internal_latency_request_pass(&c, path("client").c_str(), path("host").c_str(), path("rep").c_str()),
              KI_SUCCESS);
    const auto records = report(path("rep"));
    const uint32_t expected[] = {20, 10, 40, 30};
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].latency, expected[i]) << i;
        EXPECT_EQ(records[i].transcode, 2000);
        EXPECT_EQ(records[i].order_field, 0x01020304);
        EXPECT_EQ(records[i].login_key, 0u);             // no login recorded
    }
    EXPECT_EQ(records[0].time, 1000000.0 + 2000.0);
    EXPECT_EQ(read_file(path("rep")).substr(0, INTERNAL_LATENCY_RECORD_SIZE),
              text(from_hex("14000000" "04030201" "d007" "78000000" "00000000" "0000" "0000000020942e41")));
}

TEST_F(InternalLatency, NnfPassTakesBothStampsOfOneRecord) {
    reader_ = analysis_reader_make(ANALYSIS_MARKET_FO, ANALYSIS_NNF, logger());
    reader_.pause = false;
    const bytes request = binlog_gen::order(fields(), 2000, USER, 0.0, 7, 0, 0);
    // Response stamp 10 s + 5 ms; request stamp 10 s + 2 ms; then one without a message key.
    write_file(path("log"),
               text(binlog_gen::log_file(
                   0, 0,
                   {binlog_gen::nnf_record({0, 1, 0, 10, 5000000, HANDLE, request}, 10, 2000000),
                    binlog_gen::nnf_record({0, 0, 0, 10, 9000000, HANDLE, request}, 10, 1000000),
                    binlog_gen::nnf_record({0, 2, 0, 4295, 0, HANDLE, request}, 0, 0)})));
    for (int kind : {INTERNAL_LATENCY_REQUEST, INTERNAL_LATENCY_RESPONSE}) {
        const std::string rep = path("rep" + std::to_string(kind));
        internal_latency_context_struct c = context();
        ASSERT_EQ(internal_latency_nnf_pass(&c, path("log").c_str(), rep.c_str(), kind), KI_SUCCESS);
        const auto records = report(rep);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].latency, 3000u);
        EXPECT_EQ(records[0].time, kind == INTERNAL_LATENCY_REQUEST ? 10002000.0 : 10005000.0);
        // 4295 s is past 2^32 us: the low 32 bits of the truncated value.
        EXPECT_EQ(records[1].latency, static_cast<uint32_t>(4295000000ull));
    }
    // Records that never reach the report fail the pass as a report file it cannot have.
    internal_latency_context_struct c = context();
    EXPECT_EQ(internal_latency_nnf_pass(&c, path("log").c_str(), "/dev/full", INTERNAL_LATENCY_REQUEST), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_FILE_OPEN_ERROR);
    EXPECT_TRUE(logged("Unable to write output binary file [/dev/full][" + std::to_string(ENOSPC) + " - "));
}

TEST_F(InternalLatency, MissingFilesShortHeadersAndFlags) {
    write_file(path("empty"), "");
    write_file(path("log"), text(binlog_gen::log_file(0, 0, {binlog_gen::plain_record({0, 1, 1, 1, 0, 0, {}})})));
    struct Case {
        const char *name;
        const char *first;
        const char *second;
        int16_t reset, stop;
        int result;
        int32_t code;
    } cases[] = {
        {"missing", "log", "nothing", 0, 0, KI_INCOMPLETE, ANALYSIS_FILE_OPEN_ERROR},
        {"short header", "log", "empty", 0, 0, KI_INCOMPLETE, ANALYSIS_FILE_HEADER_ERROR},
        {"stop", "log", "log", 0, 1, KI_INCOMPLETE, 1201},
        {"reset first", "log", "log", 1, 1, KI_EXITED, 0},
    };
    for (const Case &k : cases) {
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(std::string(k.name) + " pass " + std::to_string(pass));
            reset_ = k.reset;
            stop_ = k.stop;
            code_ = 0;
            internal_latency_context_struct c = context();
            const std::string a = path(k.first), b = path(k.second), rep = path("rep");
            const int rc = pass == 0   ? internal_latency_response_pass(&c, a.c_str(), b.c_str(), rep.c_str())
                           : pass == 1 ? internal_latency_request_pass(&c, a.c_str(), b.c_str(), rep.c_str())
                                       : internal_latency_nnf_pass(&c, b.c_str(), rep.c_str(), 1);
            EXPECT_EQ(rc, k.result);
            EXPECT_EQ(code_, k.code);
            EXPECT_EQ(stop_.load(), k.reset == 1 ? k.stop : 0);
        }
    }
    EXPECT_TRUE(logged("Error while opening file " + path("nothing") + "."));
}

// A day of the FO gateway: production runs at 14:00:00 (BCP) and 09:15:00 (PRIMARY), a
// development run at 12:00:00, and leftovers of an earlier request in the output directory.
class InternalLatencyDay : public InternalLatency {
  protected:
    void SetUp() override {
        InternalLatency::SetUp();
        std::filesystem::create_directory(path("gw"));
        std::filesystem::create_directory(path("out"));
        session("140000", "BCP", 3, 51);
        session("091500", "PRIMARY", 4, 1);
        session("120000", "DEVELOPMENT", 2, 3);
        write_file(path("out/FO_tws_network_handler_thread_request.20261212.091500.repository.dat"), "old");
        write_file(path("out/FO_rtt_all.20261213.repository.dat"), "old");
        write_file(path("out/FO_Request.20261213.repository.dat"), "old");
    }
    void session(const std::string &time, const std::string &environment, int orders, uint32_t seed) {
        write_file(path("gw/main_text.20261213." + time + ".repository.txt"),
                   "ZEM configured to connect to|main\nEnvironment type: " + environment + "|main\n");
        for (const auto &[name, data] : binlog_gen::session(fields(), orders, seed).files)
            write_file(path("gw/" + name + ".20261213." + time + ".repository.dat"), text(data));
    }
    int run(const char *date) {
        const std::string gw = path("gw"), out = path("out");
        return internal_latency_day(
            internal_latency_day_struct{&reader_, &reset_, &stop_, &code_, users_, gw.c_str(), out.c_str(), date, false});
    }
    std::vector<std::string> outputs() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path("out")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(InternalLatencyDay, ProductionRunsInSessionOrder) {
    ASSERT_EQ(run("20261213"), KI_SUCCESS);
    EXPECT_EQ(outputs(), (std::vector<std::string>{
                             "FO_Request.20261213.repository.dat",
                             "FO_Response.20261213.repository.dat",
                             "FO_tws_network_handler_thread_request.20261213.091500.repository.dat",
                             "FO_tws_network_handler_thread_request.20261213.140000.repository.dat",
                             "FO_tws_network_handler_thread_response.20261213.091500.repository.dat",
                             "FO_tws_network_handler_thread_response.20261213.140000.repository.dat",
                         }));
    // Per session: sign-on, 1601 and three exchanges per order; responses add a trade for every
    // other order and a batch. Requests go out 250 us after arrival, answers 250 us after the
    // host's (less the files' 1 ns difference of base time).
    const auto requests = report(path("out/FO_Request.20261213.repository.dat"));
    const auto responses = report(path("out/FO_Response.20261213.repository.dat"));
    ASSERT_EQ(requests.size(), size_t{(2 + 3 * 4) + (2 + 3 * 3)});
    ASSERT_EQ(responses.size(), size_t{(2 + 3 * 4 + 2 + 1) + (2 + 3 * 3 + 2 + 1)});
    for (const auto &r : requests)
        EXPECT_EQ(r.latency, 249u);
    for (const auto &r : responses)
        EXPECT_EQ(r.latency, 250u);
    // The 09:15 run first; the user's login there is the first of the day, the 14:00 one the second.
    EXPECT_EQ(responses[1].transcode, 1601);
    EXPECT_EQ(responses[1].login_key, 6u);
    EXPECT_EQ(responses[1].login_number, 1);
    EXPECT_EQ(responses[18].transcode, 1601);
    EXPECT_EQ(responses[18].login_key, 7u);
    EXPECT_EQ(responses[18].login_number, 2);
    EXPECT_EQ(requests[14].login_number, 2);

    // Asked again over the same logs: the same reports.
    const std::string first = read_file(path("out/FO_Response.20261213.repository.dat"));
    ASSERT_EQ(run("20261213"), KI_SUCCESS);
    EXPECT_EQ(read_file(path("out/FO_Response.20261213.repository.dat")), first);
}

TEST_F(InternalLatencyDay, NoProductionRunMissingDirectoryAndStop) {
    EXPECT_EQ(run("20261214"), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_NO_PRODUCTION_SESSION);
    // Leftover log copies go; the files of another day stay.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"FO_Request.20261213.repository.dat",
                                                   "FO_rtt_all.20261213.repository.dat"}));

    std::filesystem::remove(path("gw/th_network_handler_thread_response.20261213.091500.repository.dat"));
    code_ = 0;
    EXPECT_EQ(run("20261213"), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_FILE_OPEN_ERROR);

    stop_ = 1;
    code_ = 0;
    EXPECT_EQ(run("20261213"), KI_INCOMPLETE);
    EXPECT_EQ(code_, 1201);
    EXPECT_EQ(stop_.load(), 0);

    std::filesystem::remove_all(path("gw"));
    code_ = 0;
    EXPECT_EQ(run("20261213"), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_DIRECTORY_ERROR);
    EXPECT_TRUE(logged("opendir failed " + path("gw")));
}

// The round trips of the day from the copies that the internal latency step left.
TEST_F(InternalLatencyDay, RoundTripsJoinSessionsInOrder) {
    ASSERT_EQ(run("20261213"), KI_SUCCESS);
    rtt_day_state_struct state{};
    state.reader = &reader_;
    state.reset_flag = &reset_;
    state.stop_statistics_flag = &stop_;
    state.users = users_;
    ASSERT_EQ(rtt_make_day_file(&state, path("out").c_str(), "20261213", &code_), KI_SUCCESS);
    EXPECT_EQ(outputs(), (std::vector<std::string>{"FO_Request.20261213.repository.dat",
                                                   "FO_Response.20261213.repository.dat",
                                                   "FO_rtt_all.20261213.repository.dat"}));
    const std::string data = read_file(path("out/FO_rtt_all.20261213.repository.dat"));
    ASSERT_EQ(data.size(), (3u * 4 + 3u * 3) * RTT_RECORD_SIZE);
    EXPECT_EQ(state.record_count, 21);
    for (size_t i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        const rtt_record_struct r = rtt_record_decode(reinterpret_cast<const uint8_t *>(data.data()) + i * RTT_RECORD_SIZE);
        const bool morning = i < 12;
        EXPECT_NEAR(r.rtt, 750, 1);
        EXPECT_EQ(r.order_number, (morning ? 1001000.0 : 1051000.0) + static_cast<double>((morning ? i : i - 12) / 3));
        EXPECT_EQ(r.login_key, morning ? 6 : 7);
        EXPECT_EQ(r.login_number, morning ? 1 : 2);
    }
    // The copies are used up.
    EXPECT_EQ(rtt_make_day_file(&state, path("out").c_str(), "20261213", &code_), KI_INCOMPLETE);
    EXPECT_EQ(code_, ANALYSIS_NO_PRODUCTION_SESSION);
}

// The three statistics requests over the day, as the analysis thread runs them.
TEST_F(InternalLatencyDay, RequestsAnswerWithTheirReportFiles) {
    const std::string gw = path("gw"), out = path("out");
    analysis_request_struct request{&ANALYSIS_MARKET_FO, 7.5, gw.c_str(), out.c_str(), "20261213",
                                    SUMMARY_STATISTICS_DOWNLOAD_REQUEST, &reset_, &stop_, users_, logger(), false};
    analysis_answer_struct answer;
    ASSERT_EQ(analysis_run_request(request, &answer), KI_SUCCESS);
    EXPECT_EQ(answer.error_code, 0);
    EXPECT_EQ(answer.path, out + "/FO_rtt_summary.20261213.repository.dat");
    const std::string summary = read_file(answer.path);
    ASSERT_EQ(summary.size() % MINUTE_SUMMARY_RECORD_SIZE, 0u);
    ASSERT_GE(summary.size(), 2 * MINUTE_SUMMARY_RECORD_SIZE);
    const minute_summary_record_struct day = minute_summary_record_decode(
        reinterpret_cast<const uint8_t *>(summary.data()) + summary.size() - MINUTE_SUMMARY_RECORD_SIZE);
    EXPECT_EQ(day.count, 21);
    EXPECT_GE(day.minimum, 749);
    EXPECT_LE(day.maximum, 750);

    request.transcode = MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST;
    ASSERT_EQ(analysis_run_request(request, &answer), KI_SUCCESS);
    EXPECT_EQ(answer.error_code, 0);
    EXPECT_EQ(answer.path, out + "/FO_machinewise_summary.20261213.repository.dat");
    const std::string machinewise = read_file(answer.path);
    ASSERT_EQ(machinewise.size() % LATENCY_SUMMARY_RECORD_SIZE, 0u);
    const latency_summary_record_struct last = latency_summary_record_decode(
        reinterpret_cast<const uint8_t *>(machinewise.data()) + machinewise.size() - LATENCY_SUMMARY_RECORD_SIZE);
    EXPECT_EQ(last.machine, INTERNAL_RESPONSE_KIND);
    EXPECT_EQ(last.maximum, 250);

    request.transcode = DETAILED_STATISTICS_DOWNLOAD_REQUEST;
    ASSERT_EQ(analysis_run_request(request, &answer), KI_SUCCESS);
    EXPECT_EQ(answer.error_code, 0);
    EXPECT_EQ(answer.path, out + "/FO_dl_rpt.20261213.repository.zip");
    EXPECT_TRUE(std::filesystem::exists(answer.path));
    // Without zip on the PATH the detail archive is answered 1200, why said in words, none left.
    const std::string archive = answer.path;
    const char *saved = std::getenv("PATH");
    const std::string path_before = saved != nullptr ? saved : "";
    setenv("PATH", root_.c_str(), 1);
    EXPECT_EQ(analysis_run_request(request, &answer), KI_INCOMPLETE);
    setenv("PATH", path_before.c_str(), 1);
    EXPECT_EQ(answer.error_code, ANALYSIS_ERROR);
    EXPECT_TRUE(logged("failed with system Error code [" + std::to_string(ENOENT) + "]: zip not found on the PATH"));
    EXPECT_FALSE(std::filesystem::exists(archive));

    // A CD gateway older than 4.0 is refused; a day without runs answers 1207.
    request.market = &ANALYSIS_MARKET_CD;
    request.version = 3.9;
    EXPECT_EQ(analysis_run_request(request, &answer), KI_INCOMPLETE);
    EXPECT_EQ(answer.error_code, ANALYSIS_OLD_VERSION);
    request.market = &ANALYSIS_MARKET_FO;
    request.date = "20261214";
    EXPECT_EQ(analysis_run_request(request, &answer), KI_INCOMPLETE);
    EXPECT_EQ(answer.error_code, ANALYSIS_NO_PRODUCTION_SESSION);
}

// A summary that cannot be written is no answer: the step fails with 1202 and names the file. A
// link at its name (here to a full device) is not written through.
TEST_F(InternalLatencyDay, SummaryThatCannotBeWrittenFailsTheStep) {
    const std::string gw = path("gw"), out = path("out");
    const analysis_request_struct request{&ANALYSIS_MARKET_FO, 7.5, gw.c_str(), out.c_str(), "20261213",
                                          SUMMARY_STATISTICS_DOWNLOAD_REQUEST, &reset_, &stop_, users_, logger(), false};
    analysis_answer_struct answer;
    ASSERT_EQ(analysis_run_request(request, &answer), KI_SUCCESS);
    const std::string summary = answer.path;
    std::filesystem::remove(summary);
    std::filesystem::create_symlink("/dev/full", summary);
    answer = analysis_answer_struct{};
    EXPECT_EQ(analysis_summary_step(request, 21, &answer), KI_INCOMPLETE);
    EXPECT_EQ(answer.error_code, ANALYSIS_FILE_OPEN_ERROR);
    EXPECT_TRUE(answer.path.empty());
    EXPECT_TRUE(logged("Unable to open output binary file [" + summary + "] in Write mode"));
    EXPECT_TRUE(std::filesystem::is_symlink(summary));
}

// The FO analysis thread: a 2055 request on its queue is answered with the summary's path.
TEST_F(InternalLatencyDay, ThreadAnswersFromItsQueue) {
    shared_queue_struct *requests = shared_queue_create(0);
    shared_queue_struct *responses = shared_queue_create(0);
    ki_sync_info_struct *semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
    ASSERT_TRUE(requests && responses && semaphore);
    zem_info_struct info{};
    std::snprintf(info.version, sizeof info.version, "7.2");
    std::snprintf(info.log_file_path, sizeof info.log_file_path, "%s", path("gw").c_str());
    std::atomic<int16_t> day_change{0};
    processing_thread_args_struct args{};
    args.request_queue = requests;
    args.response_queue = responses;
    args.reset_flag = &reset_;
    args.day_change_flag = &day_change;
    args.timeout = 10;
    args.zem_info = &info;
    std::snprintf(args.log_file_path, sizeof args.log_file_path, "%s", path("out").c_str());
    args.semaphore = semaphore;
    args.logger = logger();
    args.stop_statistics_flag = &stop_;
    int result = 0;
    std::thread thread([&] { result = fo_processing_thread(&args); });

    message_struct *request = agent_test::message_of(agent_test::bytes_of("20261213|1|0|"));
    request->transcode = SUMMARY_STATISTICS_DOWNLOAD_REQUEST;
    request->session_id = 77;
    ASSERT_EQ(shared_queue_insert_single_element(requests, request), KI_SUCCESS);
    queue_struct *batch = queue_create();
    message_struct *answer = nullptr;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !answer && std::chrono::steady_clock::now() < deadline;) {
        shared_queue_get_elements_from_single_queue(responses, batch, 100);
        answer = static_cast<message_struct *>(queue_getnext(batch));
    }
    reset_ = 1;
    thread.join();
    EXPECT_EQ(result, KI_EXITED);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->transcode, SUMMARY_STATISTICS_DOWNLOAD_REQUEST + 1);
    EXPECT_EQ(answer->session_id, 77);
    EXPECT_EQ(answer->error_code, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(answer->data), answer->buffer_length),
              path("out") + "/FO_rtt_summary.20261213.repository.dat");
    message_destroy(answer);
    message_queue_destroy(batch);
    shared_queue_destroy(requests);
    shared_queue_destroy(responses);
    ki_sync_info_destroy(semaphore);
}

}  // namespace
