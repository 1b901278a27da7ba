// The agent's log reader over the binary logs that the real gateway writes: zem trades with
// scripted workstations against the simulated exchange (answers compressed every other time,
// trades, machine number 7) in CM, FO and CD, stops on SIGTERM, and binary_log_decode reads
// every record of its four binary logs. Each record is accounted for: the reader reaches the last
// byte of every file, the records agree with an independent count, and the orders, answers and
// trades carry the references, order numbers, users and machine number that were traded.
// With ZEM_GATEWAY_LOG_FIXTURES=<dir> the logs are also copied to <dir>/<market>/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "binary_log_layout.h"
#include "byte_order.h"
#include "gateway_end_to_end_support.h"
#include "logger.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The two workstation users. Each runs the same script, so every per-user count doubles: 2 users ×
// 4 orders gives the 8 references and 8 transcode-2000 records checked at the end.
constexpr int32_t USERS[] = {1101, 1102};
// Given to the simulator in `sim_settings`. Every 2073 and 2222 record must then carry this
// machine number.
constexpr int MACHINE = 7;

// Pairs the gateway's market case with the market name that `binary_log_decode` takes as its first
// argument. The same name becomes the test's suffix.
struct gateway_case {
    e2e::market_case market;
    const char *agent_market;
};
const gateway_case CASES[] = {
    {{"cm", 1, 4, 2}, "CM"},
    {{"fo", 2, 4, 2}, "FO"},
    {{"cd", 5, 4, 2}, "CD"},
};
// Lets gtest print a parameter as its market name instead of raw bytes.
void PrintTo(const gateway_case &c, std::ostream *out) {
    *out << c.agent_market;
}

// With `trade_every` at 2 and 8 orders entered, each response side is expected to hold 4 trade
// records (transcode 2222).
void sim_settings(exchange_sim_config_struct *config) {
    config->trade_every = 2;
    config->machine_number = MACHINE;
}

// One decoded record as binary_log_decode prints it.
struct decoded {
    // Filled in the order of the decoder's "record" line. Each value follows a key word that is
    // read and thrown away.
    unsigned source = 0;
    unsigned transcode = 0;
    long user = 0;
    unsigned error = 0;
    std::string reference;
    double number = 0;
    unsigned machine = 0;
    std::string time;
    unsigned packet = 0;
};
struct decoded_file {
    std::vector<decoded> records;
    // `read` and `size` start at different values, so a file the decoder never reported fails the
    // check `f.read == f.size`.
    long read = -1;
    long size = -2;
};

// Runs the decoder on the files; its output by file name, and its exit status.
int run_decoder(const std::string &market, const std::vector<std::string> &files, const std::string &out_path,
                std::map<std::string, decoded_file> *out) {
    // The child sends its stdout into `out_path` and runs the decoder with the market, then each
    // file. It exits 126 if the output file cannot be opened and 127 if `execv` fails.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            _exit(126);
        dup2(fd, STDOUT_FILENO);
        std::vector<char *> argv{const_cast<char *>(BINARY_LOG_DECODE_BINARY), const_cast<char *>(market.c_str())};
        for (const auto &file : files)
            argv.push_back(const_cast<char *>(file.c_str()));
        argv.push_back(nullptr);
        execv(BINARY_LOG_DECODE_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The output is read only after the child has ended. "record" lines pile up in `pending` until
    // the next "file" line, which hands them to that file. This means the decoder must print a
    // file's records before its summary line.
    std::istringstream text(zem_test::read_file(out_path));
    std::string line;
    std::vector<decoded> pending;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "record") {
            decoded d;
            std::string key, n;
            // The first word after "record" (`n`) and every key word are read only to be skipped.
            words >> n >> key >> d.source >> key >> d.transcode >> key >> d.user >> key >> d.error >> key >>
                d.reference >> key >> d.number >> key >> d.machine >> key >> d.time >> key >> d.packet;
            pending.push_back(d);
        } else if (kind == "file") {
            std::string path, key, bytes;
            int records = 0;
            words >> path >> key >> records >> key >> bytes;
            // Keyed by file name alone, which matches how the test looks files up later.
            decoded_file &f = (*out)[fs::path(path).filename()];
            f.records = std::move(pending);
            pending.clear();
            // The bytes field reads "read/size". For example, "4096/4096" gives `read` 4096 and
            // `size` 4096.
            f.read = std::stol(bytes.substr(0, bytes.find('/')));
            f.size = std::stol(bytes.substr(bytes.find('/') + 1));
        }
    }
    // A decoder killed by a signal returns -1, so the caller's check for 0 fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Records and compressed host packets of a log file, counted from the bytes alone.
std::pair<size_t, size_t> count_records(const std::string &path) {
    // Walks record headers from the end of the file header, stepping by each header's length. The
    // walk stops when a header no longer fits or fails to decode, so trailing bytes are not
    // counted.
    const std::string bytes = zem_test::read_file(path);
    const auto *in = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t records = 0, compressed = 0;
    for (size_t at = BINARY_LOG_FILE_HEADER_SIZE; at + BINARY_LOG_RECORD_HEADER_SIZE <= bytes.size();) {
        binary_log_record_header_struct header{};
        if (binary_log_record_header_decode(in + at, bytes.size() - at, &header) != KI_SUCCESS)
            break;
        const size_t data = at + BINARY_LOG_RECORD_HEADER_SIZE;
        // The length check keeps bytes 22 and 23 of the record data inside the record. A packet
        // counts as compressed when that big-endian 16-bit word, read as signed, is negative, that
        // is, when its top bit is set.
        if (header.source == LOG_SOURCE_HOST && header.length >= BINARY_LOG_RECORD_HEADER_SIZE + 24 &&
            static_cast<int16_t>(get_be16(in + data + 22)) < 0) {
            ++compressed;
        }
        ++records;
        at += header.length;
    }
    return {records, compressed};
}

class GatewayLogs : public ::testing::TestWithParam<gateway_case> {};

// The `GatewayRun` lives in the inner block, so every check below runs before the run is torn
// down.
TEST_P(GatewayLogs, EveryRecordTheGatewayWroteIsDecoded) {
    const gateway_case &c = GetParam();
    // The orders the workstations entered: user and reference as the reader prints them.
    std::set<std::pair<long, std::string>> references;
    {
        GatewayRun run(c.market, sim_settings, {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}});
        ASSERT_TRUE(run.started());
        tws_client_config_struct client = run.client();
        tws_step_struct steps[TWS_MAX_STEPS];
        int count = 0;
        char error[128];
        // Per user: four orders, one modify of order 1 and one cancel of order 3. That is why each
        // user expects 4 confirmed orders, and each side sees 2 of every one-per-user transcode.
        const char *script =
            "signon\nsysinfo\norder buy 10 100.00\norder sell 5 101.50\norder buy 7 99.75\norder sell 3 100.50\n"
            "modify 1 20 100.25\ncancel 3\nlogoff\n";
        ASSERT_EQ(tws_script_parse(script, steps, TWS_MAX_STEPS, &count, error, sizeof error), KI_SUCCESS) << error;
        for (int32_t user : USERS) {
            tws_script_result_struct result{};
            ASSERT_EQ(tws_client_run_script(&client, user, steps, count, &result), KI_SUCCESS) << result.first_error;
            EXPECT_EQ(result.orders_confirmed, 4);
        }
        ASSERT_TRUE(run.signal_gateway(SIGTERM));
        // Only the low byte of an exit code reaches the parent, so `KI_TERMINATE` is masked to 8
        // bits.
        EXPECT_EQ(run.wait_exit(40s), KI_TERMINATE & 0xFF);

        std::vector<std::string> files;
        // Only the ".dat" files are binary logs. There must be four: client and host, request and
        // response.
        for (const auto &name : run.dir().log_files()) {
            if (name.size() > 4 && name.substr(name.size() - 4) == ".dat")
                files.push_back(run.dir().logs() + "/" + name);
        }
        ASSERT_EQ(files.size(), 4u);
        // Copying happens before decoding, so fixtures are kept even when later checks fail.
        if (const char *keep = std::getenv("ZEM_GATEWAY_LOG_FIXTURES")) {
            const std::string target = std::string(keep) + "/" + c.market.name;
            fs::create_directories(target);
            for (const auto &file : files)
                fs::copy_file(file, target + "/" + fs::path(file).filename().string(),
                              fs::copy_options::overwrite_existing);
        }

        std::map<std::string, decoded_file> out;
        EXPECT_EQ(run_decoder(c.agent_market, files, run.dir().root() + "/decoded.txt", &out), 0);
        ASSERT_EQ(out.size(), 4u);
        size_t compressed = 0;
        std::map<std::string, std::map<unsigned, int>> transcodes;  // by file kind
        std::map<std::string, std::set<std::pair<long, std::string>>> answered;  // 2073s by file kind
        for (const auto &file : files) {
            const std::string name = fs::path(file).filename();
            SCOPED_TRACE(name);
            const decoded_file &f = out[name];
            // An independent count taken from the raw bytes, compared with what the decoder
            // printed.
            const auto [records, packed] = count_records(file);
            compressed += packed;
            // Equal values mean the decoder reached the last byte of the file.
            EXPECT_EQ(f.read, f.size);
            EXPECT_EQ(f.records.size(), records);
            // A name starting with "th_" and containing "_request." gives "host request". Any
            // other name without "_request." gives a "response" kind.
            const bool host = name.rfind("th_", 0) == 0;
            const std::string kind = std::string(host ? "host " : "client ") +
                                     (name.find("_request.") != std::string::npos ? "request" : "response");
            for (const decoded &d : f.records) {
                // Host records must carry source 3 and client records source 0.
                EXPECT_EQ(d.source, host ? 3u : 0u);
                transcodes[kind][d.transcode] += 1;
                // Every host packet holds one message; box messages and heart-beats are only named.
                EXPECT_NE(d.transcode, 0u);
                // Only host transcodes below 20000 must come one per packet.
                if (host && d.transcode < 20000) {
                    EXPECT_EQ(d.packet, 1u) << d.transcode;
                }
                // Records with these transcodes must belong to one of the two users and carry a
                // reference other than all zeros.
                if (d.transcode == 2000 || d.transcode == 2073 || d.transcode == 2074 || d.transcode == 2075) {
                    EXPECT_TRUE(d.user == USERS[0] || d.user == USERS[1]) << d.user;
                    EXPECT_NE(d.reference, "00000000");
                }
                // References come only from the client's requests. Both response logs must then
                // answer exactly this set.
                if (d.transcode == 2000 && kind == "client request")
                    references.insert({d.user, d.reference});
                if (d.transcode == 2073) {
                    answered[kind].insert({d.user, d.reference});
                    EXPECT_GT(d.number, 0);
                    EXPECT_EQ(d.machine, static_cast<unsigned>(MACHINE));
                    // The time must be exactly 8 characters.
                    EXPECT_EQ(d.time.size(), 8u);
                }
                if (d.transcode == 2222) {
                    EXPECT_GT(d.number, 0);
                    EXPECT_EQ(d.machine, static_cast<unsigned>(MACHINE));
                }
            }
        }
        // Both sides saw the same orders and answers; some answers came compressed.
        EXPECT_GT(compressed, 0u);
        // 8 distinct (user, reference) pairs: 2 users × 4 orders, with no reference reused.
        EXPECT_EQ(references.size(), 8u);
        for (const char *kind : {"client response", "host response"}) {
            SCOPED_TRACE(kind);
            EXPECT_EQ(answered[kind], references);
            // 8 answers to the 8 orders, and 2 each of 2074, 2075 and 1601, which is one per user.
            // 2222 holds the 4 trades.
            EXPECT_EQ(transcodes[kind][2073], 8);
            EXPECT_EQ(transcodes[kind][2074], 2);
            EXPECT_EQ(transcodes[kind][2075], 2);
            EXPECT_EQ(transcodes[kind][2222], 4);
            EXPECT_EQ(transcodes[kind][1601], 2);
        }
        for (const char *kind : {"client request", "host request"}) {
            SCOPED_TRACE(kind);
            // Requests mirror the script: 8 orders (2000), and one 2040, 2070 and 2300 per user on
            // both the client and host side.
            EXPECT_EQ(transcodes[kind][2000], 8);
            EXPECT_EQ(transcodes[kind][2040], 2);
            EXPECT_EQ(transcodes[kind][2070], 2);
            EXPECT_EQ(transcodes[kind][2300], 2);
        }
    }
}

// Tests are named by the agent market, for example
// Markets/GatewayLogs.EveryRecordTheGatewayWroteIsDecoded/CM.
INSTANTIATE_TEST_SUITE_P(Markets, GatewayLogs, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<gateway_case> &info) {
                             return std::string(info.param.agent_market);
                         });

}  // namespace
