// Cost of one trim and one untrim of a typical order entry (FO and CM), through the dispatcher
// as the packet processing calls it, and of the header converter for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "business_processing_layer/codec_dispatch.h"
#include "byte_order.h"
#include "ki_status.h"

namespace {

// One benchmarked message: the market selector and user id size as handed to the dispatcher, the
// buffer lengths before and after trimming, and where a 16-bit field set to 1 sits.
struct order_case {
    int market;
    int user_id_size;
    uint16_t untrimmed_length;
    uint16_t trimmed_length;
    uint16_t book_type_offset;
};

// trimmed_length sizes the output buffer of each trim, which is also the input of each untrim.
constexpr order_case fo_entry{CODEC_MARKET_FO, 4, 316, 158, 116};
constexpr order_case cm_entry{CODEC_MARKET_CM, 4, 290, 136, 92};

// Fills an untrimmed message with a varying byte pattern (i*31+7 kept to its low 8 bits, so byte 9
// is 30). It then writes three big-endian fields over it: 2000 at offset 10, the same number the
// trim hands to the dispatcher; the untrimmed length at offset 38; and 1 at book_type_offset.
std::vector<uint8_t> order_entry(const order_case &c) {
    std::vector<uint8_t> u(c.untrimmed_length);
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<uint8_t>(i * 31 + 7);
    put_be16(u.data() + 10, 2000);
    put_be16(u.data() + 38, c.untrimmed_length);
    put_be16(u.data() + c.book_type_offset, 1);
    return u;
}

// Both buffers are built once, outside the timed loop, so each iteration measures only the
// dispatcher call; DoNotOptimize on the status and the output, plus ClobberMemory, keep the
// compiler from dropping the call or its writes.
void trim(benchmark::State &state, const order_case &c) {
    std::vector<uint8_t> u = order_entry(c);
    std::vector<uint8_t> t(c.trimmed_length);
    for (auto _ : state) {
        int status = data_proc_info_process_messages(2000, u, t, CODEC_OP_TRIM, nullptr, c.market,
                                                     c.user_id_size, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(t.data());
        benchmark::ClobberMemory();
    }
}

void untrim(benchmark::State &state, const order_case &c) {
    std::vector<uint8_t> u = order_entry(c);
    std::vector<uint8_t> t(c.trimmed_length);
    // One untimed trim fills t, so each timed untrim reads a trimmed message and writes its result
    // back into u.
    data_proc_info_process_messages(2000, u, t, CODEC_OP_TRIM, nullptr, c.market, c.user_id_size, nullptr);
    for (auto _ : state) {
        int status = data_proc_info_process_messages(20000, u, t, CODEC_OP_UNTRIM, nullptr, c.market,
                                                     c.user_id_size, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(u.data());
        benchmark::ClobberMemory();
    }
}

void BM_TrimFoOrderEntry(benchmark::State &state) {
    trim(state, fo_entry);
}
void BM_UntrimFoOrderEntry(benchmark::State &state) {
    untrim(state, fo_entry);
}
void BM_TrimCmOrderEntry(benchmark::State &state) {
    trim(state, cm_entry);
}
void BM_UntrimCmOrderEntry(benchmark::State &state) {
    untrim(state, cm_entry);
}

// A 1600 request of 40 + 60 bytes through the long header converter.
void BM_TrimHeaderConverter(benchmark::State &state) {
    // Every byte is 0x41 except the two fields written next: 1600 at offset 10 and the total
    // length 100 at offset 38; t is as large as the input.
    std::vector<uint8_t> u(100, 0x41);
    put_be16(u.data() + 10, 1600);
    put_be16(u.data() + 38, 100);
    std::vector<uint8_t> t(100);
    for (auto _ : state) {
        int status =
            data_proc_info_process_messages(1600, u, t, CODEC_OP_TRIM, nullptr, CODEC_MARKET_FO, 4, nullptr);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_TrimFoOrderEntry);
BENCHMARK(BM_UntrimFoOrderEntry);
BENCHMARK(BM_TrimCmOrderEntry);
BENCHMARK(BM_UntrimCmOrderEntry);
BENCHMARK(BM_TrimHeaderConverter);

}  // namespace

// Supplies main, which runs the five benchmarks registered above.
BENCHMARK_MAIN();
