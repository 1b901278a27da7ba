// The log reader over binary logs that zem wrote while trading (tests/fixtures/gateway_logs):
// every file read to its last byte, and every order, answer, trade and login where it belongs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "analysis_module/analysis_market.h"
#include "analysis_module/log_record_reader.h"
#include "ki_status.h"

namespace {

namespace fs = std::filesystem;

// Pairs a fixture subdirectory with the market description that the reader decodes its records by.
struct fixture_case {
    const char *directory;
    const analysis_market_struct *market;
};
const fixture_case FIXTURES[] = {{"cm", &ANALYSIS_MARKET_CM}, {"fo", &ANALYSIS_MARKET_FO}, {"cd", &ANALYSIS_MARKET_CD}};

class GatewayLogFixtures : public ::testing::TestWithParam<fixture_case> {};

// Reads every .dat file of one market's directory. It tallies transcodes per kind, and collects
// (user, reference) pairs of entered orders and their 2073 answers. Logins are recorded into one
// shared user list. Totals are sums and sets, so the order in which the directory is listed does
// not matter.
TEST_P(GatewayLogFixtures, EveryRecordIsWhereTheTradingPutIt) {
    const std::string directory = std::string(ZEM_SOURCE_DIR) + "/tests/fixtures/gateway_logs/" + GetParam().directory;
    analysis_user_list_struct *users = analysis_user_list_create();
    ASSERT_NE(users, nullptr);
    std::map<std::string, std::map<uint16_t, int>> transcodes;
    std::map<std::string, std::set<std::pair<int32_t, uint32_t>>> orders;  // (user, reference) by kind
    int files = 0;
    for (const auto &entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename();
        if (entry.path().extension() != ".dat")
            continue;
        SCOPED_TRACE(name);
        ++files;
        // Example: "th_x_request.y.dat" is a "host request", and any name without the "th_" prefix
        // or "_request." is a client one or a response.
        const std::string kind = std::string(name.rfind("th_", 0) == 0 ? "host " : "client ") +
                                 (name.find("_request.") != std::string::npos ? "request" : "response");
        FILE *file = std::fopen(entry.path().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // Records start after the binary log's file header, so the reader is placed past it first.
        ASSERT_EQ(std::fseek(file, BINARY_LOG_FILE_HEADER_SIZE, SEEK_SET), 0);
        analysis_reader_struct reader = analysis_reader_make(*GetParam().market, ANALYSIS_PLAIN, nullptr);
        analysis_record_struct r{};
        int status;
        // The number passed last reappears as the session number of the logins recorded into
        // users.
        while ((status = analysis_populate_record(&reader, file, &r, ANALYSIS_PACKET_DECODE, ANALYSIS_RECORD_LOGINS,
                                                  users, 225755)) == KI_SUCCESS) {
            const analysis_message_header_struct &h = r.plain_message_header;
            ASSERT_NE(h.transcode, 0);
            transcodes[kind][h.transcode] += 1;
            uint32_t reference = 0;
            // Takes the first four bytes of order_reference, whatever its declared type, as the
            // reference.
            std::memcpy(&reference, &r.order_reference, 4);
            if (h.transcode == 2000 || h.transcode == 2073)
                orders[kind + " " + std::to_string(h.transcode)].insert({h.user_id, reference});
            if (h.transcode == 2073 || h.transcode == 2074 || h.transcode == 2075 || h.transcode == 2222) {
                EXPECT_GT(r.order_number, 0.0);
                EXPECT_EQ(r.machine_number, 7);
            }
        }
        // The read must end with KI_END_OF_FILE, not an error. It must also stop exactly at the
        // file size, so no trailing bytes are left unread.
        EXPECT_EQ(status, KI_END_OF_FILE);
        EXPECT_EQ(std::ftell(file), static_cast<long>(fs::file_size(entry.path())));
        std::fclose(file);
    }
    EXPECT_EQ(files, 4);
    // The eight orders the clients entered must appear as the same (user, reference) pairs in the
    // host requests and in the 2073 answers on both sides.
    const std::set<std::pair<int32_t, uint32_t>> &entered = orders["client request 2000"];
    EXPECT_EQ(entered.size(), 8u);
    EXPECT_EQ(orders["host request 2000"], entered);
    EXPECT_EQ(orders["host response 2073"], entered);
    EXPECT_EQ(orders["client response 2073"], entered);
    for (const char *kind : {"client response", "host response"}) {
        EXPECT_EQ(transcodes[kind][2074], 2) << kind;
        EXPECT_EQ(transcodes[kind][2075], 2) << kind;
        EXPECT_EQ(transcodes[kind][2222], 4) << kind;
    }
    EXPECT_EQ(transcodes["host request"][23000], 1);  // the box sign-on, named only
    // The logins of the two users, from the system information answers to the workstations.
    EXPECT_EQ(users->users[0].user_id, 1101);
    EXPECT_EQ(users->users[1].user_id, 1102);
    EXPECT_EQ(users->users[0].login_count, 1);
    EXPECT_EQ(users->users[1].logins[0].session_number, 225755);
    EXPECT_NE(users->users[1].logins[0].login_key, 0u);
    analysis_user_list_destroy(users);
}

// Names each instance after its market, so a failure shows which market's logs broke.
INSTANTIATE_TEST_SUITE_P(Markets, GatewayLogFixtures, ::testing::ValuesIn(FIXTURES),
                         [](const ::testing::TestParamInfo<fixture_case> &info) {
                             return std::string(info.param.market->name);
                         });

}  // namespace
