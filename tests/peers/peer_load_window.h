// What the load tools (tws_client --load and bench/fix_load) count per report window of a timed
// run, and the one line they print for it, which bench/soak.sh reads:
//   window end=<unix time, ms> seconds=<length> sent=N answered=N refused=N unanswered=N doubled=N
//          late=N closes=N p50_us=X p99_us=Y
// Round trips go into a log-linear histogram of fixed size (about 3% resolution), so a run of
// any length keeps its percentiles without storing samples. Header only: C++14, for fix_load too.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Round trips in nanoseconds: exact below 64 ns, then 32 buckets per power of two.
struct peer_latency_histogram_struct {
    static constexpr int SUB_BITS = 5;
    static constexpr int SUB = 1 << SUB_BITS;
    static constexpr int BUCKETS = 64 * SUB;
    uint64_t counts[BUCKETS];
    uint64_t total;
    int64_t max_ns;
};

inline int peer_latency_bucket(int64_t ns) {
    const uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    if (v < 2 * peer_latency_histogram_struct::SUB) return static_cast<int>(v);
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - peer_latency_histogram_struct::SUB_BITS;
    return (shift + 1) * peer_latency_histogram_struct::SUB +
           static_cast<int>((v >> shift) - peer_latency_histogram_struct::SUB);
}

// The middle of the bucket, in nanoseconds.
inline double peer_latency_bucket_value(int bucket) {
    const int sub = peer_latency_histogram_struct::SUB;
    if (bucket < 2 * sub) return bucket;
    const int shift = bucket / sub - 1;
    const double low = static_cast<double>(static_cast<uint64_t>(bucket % sub + sub) << shift);
    return low + static_cast<double>(uint64_t(1) << shift) / 2.0;
}

inline void peer_latency_clear(peer_latency_histogram_struct *h) { std::memset(h, 0, sizeof *h); }

inline void peer_latency_add(peer_latency_histogram_struct *h, int64_t ns) {
    ++h->counts[peer_latency_bucket(ns)];
    ++h->total;
    if (ns > h->max_ns) h->max_ns = ns;
}

inline void peer_latency_merge(peer_latency_histogram_struct *into, const peer_latency_histogram_struct *from) {
    for (int i = 0; i < peer_latency_histogram_struct::BUCKETS; ++i) into->counts[i] += from->counts[i];
    into->total += from->total;
    if (from->max_ns > into->max_ns) into->max_ns = from->max_ns;
}

// The p-quantile (0 to 1) in microseconds; 0 when empty. The top bucket reports the maximum.
inline double peer_latency_percentile_us(const peer_latency_histogram_struct *h, double p) {
    if (h->total == 0) return 0.0;
    const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(h->total - 1) + 0.5) + 1;
    uint64_t seen = 0;
    for (int i = 0; i < peer_latency_histogram_struct::BUCKETS; ++i) {
        seen += h->counts[i];
        if (seen >= rank) {
            const double value = peer_latency_bucket_value(i);
            const double max = static_cast<double>(h->max_ns);
            return (value < max ? value : max) / 1000.0;
        }
    }
    return static_cast<double>(h->max_ns) / 1000.0;
}

struct peer_window_counts_struct {
    uint64_t sent;
    uint64_t answered;    // answers to requests still outstanding, refusals included
    uint64_t refused;     // answers that refuse the request
    uint64_t unanswered;  // requests given up: outstanding at a close or logout, or past the answer time-out
    uint64_t doubled;     // a further answer to a request already answered
    uint64_t late;        // an answer to a request already given up
    uint64_t closes;      // signed-on connections or logged-on sessions lost
};

inline void peer_window_add(peer_window_counts_struct *into, const peer_window_counts_struct *from) {
    into->sent += from->sent;
    into->answered += from->answered;
    into->refused += from->refused;
    into->unanswered += from->unanswered;
    into->doubled += from->doubled;
    into->late += from->late;
    into->closes += from->closes;
}

// Wall-clock milliseconds, for lining up the windows of several processes.
inline int64_t peer_wall_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

inline void peer_window_print(FILE *out, int64_t end_wall_ms, double seconds, const peer_window_counts_struct *c,
                              const peer_latency_histogram_struct *h) {
    std::fprintf(out,
                 "window end=%lld.%03lld seconds=%.3f sent=%llu answered=%llu refused=%llu unanswered=%llu "
                 "doubled=%llu late=%llu closes=%llu p50_us=%.1f p99_us=%.1f\n",
                 static_cast<long long>(end_wall_ms / 1000), static_cast<long long>(end_wall_ms % 1000), seconds,
                 static_cast<unsigned long long>(c->sent), static_cast<unsigned long long>(c->answered),
                 static_cast<unsigned long long>(c->refused), static_cast<unsigned long long>(c->unanswered),
                 static_cast<unsigned long long>(c->doubled), static_cast<unsigned long long>(c->late),
                 static_cast<unsigned long long>(c->closes), peer_latency_percentile_us(h, 0.50),
                 peer_latency_percentile_us(h, 0.99));
    std::fflush(out);
}
