// Logs the gateway can no longer write (here a file size limit, set on the running gateway, as a
// full disk would): trading goes on, standard error says it once, and the text log of the thread
// whose binary log failed says it too.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway_end_to_end_support.h"

namespace {

constexpr e2e::market_case FO = {"fo", PEER_MARKET_FO, 4, 0};

// Orders from one workstation signed on as user: true when each was answered without error.
bool trade(const e2e::GatewayRun &run, int32_t user, int orders, tws_load_report_struct *report) {
    const tws_client_config_struct client = run.client();
    tws_load_config_struct load = tws_load_default_config();
    load.clients = 1;
    load.messages_per_client = orders;
    load.first_user_id = user;
    load.window = 4;
    *report = tws_load_report_struct{};
    return tws_client_run_load(&client, &load, report) == KI_SUCCESS &&
           report->answered == static_cast<uint64_t>(orders);
}

uintmax_t size_of(const std::string &path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The lines of text that hold part.
std::vector<std::string> lines_with(const std::string &text, const std::string &part) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TEST(GatewayUnwritableLogs, TradingGoesOnAndTheFailureIsSaidOnce) {
    // The gateway inherits SIGXFSZ ignored: a write past its limit fails (EFBIG) instead of ending it.
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
    e2e::GatewayRun run(FO, nullptr, {{"SYSTEM_LOGGING_LEVEL", "SYSTEM_ERROR"}});
    sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_TRUE(run.started());

    tws_load_report_struct report{};
    ASSERT_TRUE(trade(run, 2001, 1000, &report)) << report.first_error;

    // A limit well above every text file and the event log, and below the binary logs, which fail
    // at their next flush.
    const std::string root = run.dir().root();
    const std::string standard_error = root + "/zem_text_log_default.txt";
    uintmax_t text_files = std::max(size_of(standard_error), size_of(root + "/vesk_events.dat"));
    uintmax_t smallest_binary = UINTMAX_MAX;
    for (const std::string &name : run.dir().log_files()) {
        const uintmax_t size = size_of(run.dir().logs() + "/" + name);
        if (name.find("_text.") != std::string::npos)
            text_files = std::max(text_files, size);
        else if (name.find("tws_network_handler_thread_re") != std::string::npos)
            smallest_binary = std::min(smallest_binary, size);
    }
    const uintmax_t limit = text_files + 64 * 1024;
    ASSERT_NE(smallest_binary, UINTMAX_MAX);
    ASSERT_GT(smallest_binary, limit + 16 * 1024) << "the binary logs are smaller than expected";
    const rlimit file_size{limit, limit};
    ASSERT_EQ(prlimit(run.pid(), RLIMIT_FSIZE, &file_size, nullptr), 0);

    EXPECT_TRUE(trade(run, 2002, 200, &report)) << report.first_error;
    ASSERT_TRUE(e2e::eventually([&] { return !lines_with(zem_test::read_file(standard_error), "Log file [").empty(); }))
        << zem_test::read_file(standard_error);
    // Said, and the gateway still answers.
    EXPECT_TRUE(trade(run, 2003, 20, &report)) << report.first_error;

    const std::vector<std::string> said = lines_with(zem_test::read_file(standard_error), "Log file [");
    ASSERT_EQ(said.size(), 1u) << zem_test::read_file(standard_error);
    const std::string &notice = said[0];
    EXPECT_EQ(notice.rfind("Log file [" + run.dir().logs() + "/", 0), 0u) << notice;
    EXPECT_NE(notice.find(".current.dat] cannot be written: " + std::string(std::strerror(EFBIG)) + "."),
              std::string::npos)
        << notice;
    // The same words, once, as a System Error in the text log of that thread.
    int in_text_logs = 0;
    for (const std::string &name : run.dir().log_files_with("_text."))
        for (const zem_test::log_line &line : run.dir().log_lines(name))
            if (line.message == notice) {
                ++in_text_logs;
                EXPECT_EQ(line.level, "System Error");
                EXPECT_NE(notice.find(name.substr(0, name.find("_text."))), std::string::npos) << name;
            }
    EXPECT_EQ(in_text_logs, 1);
}

}  // namespace
