// Shared-queue hand-off latency, batch throughput and message create/destroy cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "message.h"
#include "shared_queue.h"

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One message at a time from this thread to a consumer sleeping on the common semaphore;
// reports the one-way latency percentiles from insert to the consumer holding the message.
void BM_HandOffLatency(benchmark::State &state) {
    // The argument 0 and the 1 given to ki_sync_info_create below are passed as they stand; each
    // side of the hand-off posts or waits on this one semaphore.
    shared_queue_struct *shared = shared_queue_create(0);
    ki_sync_info_struct *common = ki_sync_info_create(KI_SEMAPHORE, 1);
    // The consumer reads stop with relaxed ordering because the flag only has to be seen
    // eventually: after setting it, the producer also releases the semaphore so that a blocked
    // consumer wakes and rechecks it.
    std::atomic<bool> stop{false};
    // This is the handshake that keeps exactly one message in flight: the producer spins until
    // consumed equals sent_count, so each iteration times a full round of insert, wake and take.
    std::atomic<uint64_t> consumed{0};
    std::vector<int64_t> latencies;
    // Only the consumer thread touches latencies until join. Reserving 1,048,576 entries, more
    // than the 200,000 iterations, keeps reallocation out of the measured path.
    latencies.reserve(1 << 20);

    std::thread consumer([&] {
        queue_struct *batch = queue_create();
        shared_queue_struct *queues[1] = {shared};
        queue_struct *batches[1] = {batch};
        while (!stop.load(std::memory_order_relaxed)) {
            // When the result is not KI_SUCCESS, draining is skipped and the loop goes back to
            // check stop.
            if (shared_queue_get_elements_from_multiple_queues_with_semwait(queues, 1, batches, 100, common) !=
                KI_SUCCESS) {
                continue;
            }
            while (auto *m = static_cast<message_struct *>(queue_getnext(batch))) {
                int64_t sent;
                // The send stamp sits in the first 8 bytes of data; memcpy reads it without
                // assuming the buffer is aligned for int64_t.
                std::memcpy(&sent, m->data, sizeof sent);
                latencies.push_back(now_ns() - sent);
                // The consumer owns each message once it has taken it, and the producer makes a
                // fresh one every iteration.
                message_destroy(m);
                consumed.fetch_add(1, std::memory_order_release);
            }
        }
        queue_destroy(batch);
    });

    uint64_t sent_count = 0;
    for (auto _ : state) {
        message_struct *m = message_create(8, NORMAL_MESSAGE);
        // The stamp is taken after message_create, so the latency excludes allocation, although
        // the iteration time includes it.
        int64_t t = now_ns();
        std::memcpy(m->data, &t, sizeof t);
        shared_queue_insert_single_element_with_sempost(shared, m, common);
        ++sent_count;
        while (consumed.load(std::memory_order_acquire) != sent_count) {
        }
    }
    stop = true;
    ki_sync_info_release_semaphore(common, 1);
    consumer.join();

    // Sorting gives the percentiles by index: with 200,000 samples, p50 is element 100,000 and p99
    // is element 198,000.
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = static_cast<double>(latencies[latencies.size() / 2]) / 1000.0;
        state.counters["p99_us"] = static_cast<double>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    }
    // These are destroyed only after join, once the consumer can no longer touch them.
    shared_queue_destroy(shared);
    ki_sync_info_destroy(common);
}
// A fixed count gives every run the same number of samples. Real time is used because the cost is
// spread across two threads.
BENCHMARK(BM_HandOffLatency)->UseRealTime()->Iterations(200000);

// Batches of 100 messages through one shared queue to a consumer thread.
void BM_BatchThroughput(benchmark::State &state) {
    // This is set by Arg(100) at the registration below.
    const int batch_size = static_cast<int>(state.range(0));
    shared_queue_struct *shared = shared_queue_create(0);
    ki_sync_info_struct *common = ki_sync_info_create(KI_SEMAPHORE, 1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> consumed{0};

    std::thread consumer([&] {
        queue_struct *batch = queue_create();
        shared_queue_struct *queues[1] = {shared};
        queue_struct *batches[1] = {batch};
        while (!stop.load(std::memory_order_relaxed)) {
            // The return value is ignored; whatever landed in batch, possibly nothing, is drained
            // and counted.
            shared_queue_get_elements_from_multiple_queues_with_semwait(queues, 1, batches, 100, common);
            uint64_t n = 0;
            // The messages are only counted, not destroyed, because they belong to the producer's
            // pool and are appended again on every iteration.
            while (void *m = queue_getnext(batch)) {
                (void)m;
                ++n;
            }
            // There is one atomic add per drained batch rather than one per message.
            consumed.fetch_add(n, std::memory_order_release);
        }
        queue_destroy(batch);
    });

    // Preallocated messages: this measures the queue, not the allocator.
    std::vector<message_struct *> pool(static_cast<size_t>(batch_size));
    for (auto &m : pool) m = message_create(64, NORMAL_MESSAGE);
    queue_struct *out = queue_create();
    uint64_t produced = 0;
    for (auto _ : state) {
        for (auto *m : pool) queue_append(out, m);
        shared_queue_insert_with_sempost(shared, out, common);
        produced += static_cast<uint64_t>(batch_size);
        // Bound the backlog so the consumer keeps up.
        while (produced - consumed.load(std::memory_order_acquire) > 100000) {
        }
    }
    // The producer waits until every message has been consumed before setting stop, so the
    // consumer does not quit while messages are still queued.
    while (consumed.load(std::memory_order_acquire) != produced) {
    }
    stop = true;
    ki_sync_info_release_semaphore(common, 1);
    consumer.join();
    state.SetItemsProcessed(static_cast<int64_t>(produced));
    // The pool is destroyed after join, so the consumer holds none of these messages any more.
    for (auto *m : pool) message_destroy(m);
    queue_destroy(out);
    shared_queue_destroy(shared);
    ki_sync_info_destroy(common);
}
BENCHMARK(BM_BatchThroughput)->Arg(100)->UseRealTime();

void BM_MessageCreateDestroy(benchmark::State &state) {
    for (auto _ : state) {
        message_struct *m = message_create(200, NORMAL_MESSAGE);
        // DoNotOptimize keeps the compiler from removing the create/destroy pair.
        benchmark::DoNotOptimize(m);
        message_destroy(m);
    }
}
BENCHMARK(BM_MessageCreateDestroy);

}  // namespace

BENCHMARK_MAIN();
