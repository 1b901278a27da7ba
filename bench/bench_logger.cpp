// Cost of one text log line, of a line filtered by the level threshold, and of one binary
// record, each through a logger writing into a temporary directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "logger.h"
#include "message.h"

namespace {

// A container with one logger "bench" in a fresh temporary directory, removed at the end.
struct bench_logger_struct {
    std::string directory;
    logger_object_container_struct *container = nullptr;

    explicit bench_logger_struct(const char *extra_config) {
        char pattern[] = "/tmp/bench_logger_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        directory = pattern;
        std::string config = directory + "/bench.cfg";
        std::ofstream(config) << "LOG_FILE_PATH=" << directory << "\n" << extra_config;
        const char *names[] = {"bench"};
        container = logger_object_container_create(config.c_str(), names, 1);
    }
    ~bench_logger_struct() {
        logger_object_container_destroy(container);
        std::error_code ignored;
        if (!directory.empty())
            std::filesystem::remove_all(directory, ignored);
    }
    logger_object_struct *logger() const { return container != nullptr ? container->loggers[0] : nullptr; }
};

void BM_TextLine(benchmark::State &state) {
    bench_logger_struct bench("");
    if (bench.logger() == nullptr) {
        state.SkipWithError("logger container not made");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        KI_LOG(bench.logger(), EVENT, "Order [%d] of user [%s] sent on link [%u]", ++i, "TRADER01", 0u);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextLine);

void BM_TextLineFilteredOut(benchmark::State &state) {
    bench_logger_struct bench("");
    if (bench.logger() == nullptr) {
        state.SkipWithError("logger container not made");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        KI_LOG(bench.logger(), DEBUG, "Order [%d] of user [%s] sent on link [%u]", ++i, "TRADER01", 0u);
    }
}
BENCHMARK(BM_TextLineFilteredOut);

// A 278-byte client request with its 22-byte network header.
void BM_BinaryRecord(benchmark::State &state) {
    bench_logger_struct bench("");
    message_struct *message = message_create(300, NORMAL_MESSAGE);
    if (bench.logger() == nullptr || message == nullptr) {
        state.SkipWithError("logger container or message not made");
        message_destroy(message);
        return;
    }
    std::memset(message->data, 'x', message->buffer_length);
    for (auto _ : state) {
        ++message->sequence_number;
        logger_object_log_binary_message(bench.logger(), message, LOG_SOURCE_CLIENT, LOG_KIND_REQUEST, 0, 1,
                                         0);
    }
    state.SetItemsProcessed(state.iterations());
    message_destroy(message);
}
BENCHMARK(BM_BinaryRecord);

}  // namespace

BENCHMARK_MAIN();
