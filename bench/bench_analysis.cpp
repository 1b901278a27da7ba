// Analysis of one generated CM trading session as the agent answers a summary request: the
// internal latency passes, the session's round trips and the day summary.
//   bench_analysis generate DIRECTORY ORDERS   writes the session's logs (gateway directory)
//   bench_analysis analyse DIRECTORY PACE      analyses them (PACE 1: with the pacing sleeps)
// One line of figures: seconds (and CPU seconds), MB of binary log, MB/s, peak RSS in MB. Each run is
// a process of its own so that the peak RSS is the analysis' alone.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "analysis_module/analysis_market.h"
#include "analysis_module/analysis_record.h"
#include "analysis_module/analysis_request.h"
#include "binary_log_generator.h"
#include "ki_status.h"
#include "logger.h"
#include "zem_agent_processor/agent_protocol.h"

namespace {

// Date and time stamp written into every generated file name; analyse passes the same DATE in its
// request, so it looks for the files that generate wrote.
constexpr const char *DATE = "20240105";
constexpr const char *TIME = "091500";

// Truncates any existing file; the returned stream state turns false if either the open or the
// write failed, so callers see both failures as one false.
bool write_file(const std::string &path, const void *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// Returns 1 at the first file it cannot write, leaving the files written before it in place, and 0
// once all are written and the counts printed; ORDERS comes through atoi, so a non-numeric
// argument gives 0 orders.
int generate(const std::string &directory, int orders) {
    std::filesystem::create_directories(directory + "/gw");
    const std::string main_log = "ZEM configured to connect to|main\nEnvironment type: PRIMARY|main\n";
    if (!write_file(directory + "/gw/main_text." + DATE + "." + TIME + ".repository.txt", main_log.data(),
                    main_log.size()))
        return 1;
    const binlog_gen::session_logs logs = binlog_gen::session(binlog_gen::market(0), orders, 1);
    // Each generated log keeps its name and gets the same date, time and gw directory as the text
    // log, with ".repository.dat" in place of ".repository.txt".
    for (const auto &[name, data] : logs.files)
        if (!write_file(directory + "/gw/" + name + "." + DATE + "." + TIME + ".repository.dat", data.data(),
                        data.size()))
            return 1;
    std::printf("%d orders, %d records\n", orders, logs.records);
    return 0;
}

int analyse(const std::string &directory, bool pace) {
    const std::string gw = directory + "/gw", out = directory + "/out";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(directory + "/logs");
    double megabytes = 0;
    // Only ".dat" files count toward the megabytes, so the text log stays outside the MB and MB/s
    // figures; the iterator is built without an error code, so a missing gw directory throws.
    for (const auto &entry : std::filesystem::directory_iterator(gw))
        if (entry.path().extension() == ".dat")
            megabytes += static_cast<double>(entry.file_size()) / 1e6;
    const std::string config = directory + "/logger.cfg";
    const std::string settings = "LOG_FILE_PATH=" + directory + "/logs\nSYSTEM_LOGGING_LEVEL=ERROR\n";
    if (!write_file(config, settings.data(), settings.size()))
        return 1;
    const char *names[] = {"bench"};
    // One logger named "bench", created from the file just written; it is the logger the request
    // is given.
    logger_object_container_struct *loggers = logger_object_container_create(config.c_str(), names, 1);
    analysis_user_list_struct *users = analysis_user_list_create();
    if (!loggers || !users)
        return 1;
    // Both flags start at 0, and nothing in this function changes them during the run.
    std::atomic<int16_t> reset{0}, stop{0};
    const analysis_request_struct request{&ANALYSIS_MARKET_CM, 7.5, gw.c_str(), out.c_str(), DATE,
                                          SUMMARY_STATISTICS_DOWNLOAD_REQUEST, &reset, &stop, users,
                                          loggers->loggers[0], pace};
    analysis_answer_struct answer;
    // The clock brackets only the request, so directory setup, the size count and logger creation
    // stay out of the seconds and the MB/s.
    const auto start = std::chrono::steady_clock::now();
    const int rc = analysis_run_request(request, &answer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    // RUSAGE_SELF covers the whole process; on Linux ru_maxrss is in kilobytes, hence the division
    // by 1024 in the printout.
    getrusage(RUSAGE_SELF, &usage);
    // Freed before the result is checked, so the failure return leaves neither object behind.
    analysis_user_list_destroy(users);
    logger_object_container_destroy(loggers);
    if (rc != KI_SUCCESS || answer.error_code != 0) {
        std::fprintf(stderr, "bench_analysis: analysis answered %d (code %d)\n", rc, answer.error_code);
        return 1;
    }
    // Turns a timeval into seconds; for example, 3 s and 250000 µs give 3.25.
    const auto cpu = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::printf("pace %d: %.3f s (cpu user %.3f s, sys %.3f s), %.1f MB of binary log, %.1f MB/s, peak RSS %.1f MB\n",
                pace ? 1 : 0, seconds, cpu(usage.ru_utime), cpu(usage.ru_stime), megabytes, megabytes / seconds,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Exit status 2 for a wrong command line, otherwise the chosen mode's 0 or 1; any nonzero
    // PACE, such as 2, turns pacing on.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "generate")
        return generate(argv[2], std::atoi(argv[3]));
    if (argc == 4 && mode == "analyse")
        return analyse(argv[2], std::atoi(argv[3]) != 0);
    std::fprintf(stderr, "usage: bench_analysis generate DIRECTORY ORDERS | analyse DIRECTORY PACE\n");
    return 2;
}
