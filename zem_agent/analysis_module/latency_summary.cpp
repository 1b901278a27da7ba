/*
 * Turns fixed-size binary records into summary records: round-trip records into per-minute and
 * whole-day statistics, round-trip records into per-machine, per-transcode statistics, and
 * internal latency report records into one summary record. Each figure is gathered in an
 * accumulator, which keeps count, minimum, maximum and a running mean, and keeps values only for
 * percentiles and deviation. The machine-wise and internal latency summaries read their input
 * twice: the first pass counts, the vectors are reserved to exactly those counts, then the file is
 * rewound and the values are stored. The reset and stop flags are checked before every record, and
 * output records are written little-endian at fixed offsets.
 */
#include "analysis_module/latency_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "analysis_module/round_trip.h"
#include "byte_order.h"
#include "exchange_clock.h"
#include "ki_status.h"
#include "logger.h"
#include "zem_agent_processor/statistics_request.h"

// The percentile levels, in the order they fill each summary record's percentile array.
const float SUMMARY_PERCENTILE_LEVELS[SUMMARY_PERCENTILES] = {50.0f, 85.0f, 90.0f, 95.0f, 98.0f, 99.0f, 99.9f, 100.0f};

namespace {

// Machine numbers 1 to 10 map to rows 0 to 9; a slot is an index into SLOT_TRANSCODES.
constexpr int MACHINES = 10;
constexpr int SLOTS = 25;
// The slot of each response transcode; 20231 takes the first slot left free.
constexpr uint16_t SLOT_TRANSCODES[] = {2073, 2231, 2170, 2074, 2124, 2072, 2075, 2154, 2125, 2155, 2126, 2156,
                                        2042, 2133, 2136, 2127, 2130, 20073, 20074, 20072, 20075, 20042, 20231};
// A machine-wise or internal latency total above this ends the summary with
// ANALYSIS_TOO_MANY_RECORDS.
constexpr int32_t MACHINEWISE_MAX_RECORDS = 9999999;
// The size of one internal latency report record, whose first four bytes are the latency.
constexpr size_t INTERNAL_RECORD_SIZE = 28;
// How far before the current minute's start an answer is still a late one of that minute; one
// earlier is of the next exchange day.
constexpr int64_t LATE_ANSWER_SECONDS = 3600;

// Minimum, maximum, running mean and the values of one range.
struct accumulator {
    int32_t count = 0;
    // -1 marks "no value yet", so the first value noted always becomes the minimum.
    double minimum = -1;
    double maximum = 0;
    double mean = 0;
    std::vector<double> values;

    // The statistics of a value, without keeping it.
    void note(double value) {
        if (minimum == -1 || minimum > value)
            minimum = value;
        if (value > maximum)
            maximum = value;
        // Incremental mean: with a mean of 10 over 2 values, noting 16 gives (2*10+16)/3 = 12.
        mean = (count * mean + value) / (count + 1);
        ++count;
    }
    void add(double value) {
        note(value);
        values.push_back(value);
    }
    void clear() {
        count = 0;
        minimum = -1;
        maximum = 0;
        mean = 0;
        values.clear();
    }
    // Sorts the stored values in place, so percentiles cover only values kept with add or pushed
    // directly, not those only noted.
    void percentiles(double (&out)[SUMMARY_PERCENTILES]) {
        std::sort(values.begin(), values.end());
        for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
            out[i] = summary_percentile(values, SUMMARY_PERCENTILE_LEVELS[i]);
    }
};

// Room for exactly count values, taken once; false when memory is short.
bool reserve_values(std::vector<double> *values, size_t count) {
    try {
        // reserve reports a failure by throwing, either std::bad_alloc or std::length_error, and
        // both are caught here.
        values->reserve(count);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

int check_flags(const summary_context_struct &c) {
    return analysis_check_flags(c.reset_flag, c.stop_statistics_flag, c.error_code);
}

// One pass over a file of fixed-size records, the flags checked before each; each whole record
// goes to take (KI_SUCCESS to go on). A short read ends the pass with KI_SUCCESS.
template <size_t Size, typename Take>
int each_record(const summary_context_struct &c, FILE *file, Take take) {
    uint8_t record[Size];
    for (;;) {
        int rc = check_flags(c);
        if (rc != KI_SUCCESS)
            return rc;
        // A trailing partial record is dropped without error, just like the end of the file.
        if (fread(record, 1, sizeof record, file) != sizeof record)
            return KI_SUCCESS;
        rc = take(record);
        if (rc != KI_SUCCESS)
            return rc;
    }
}

void write_minute(FILE *out, const char *from, const char *to, accumulator &range,
                  logger_object_struct *logger) {
    // Writes nothing for an empty range, so an empty minute or day leaves no record in the summary
    // file.
    if (range.count <= 0) {
        if (logger)
            KI_LOG(logger, 2, "No. of records [%d] for given range are not greater than zero", range.count);
        return;
    }
    minute_summary_record_struct r{};
    // r is zero-filled, so a label shorter than the field stays terminated; a label that fills the
    // field is copied without a terminator.
    std::memcpy(r.from, from, strnlen(from, sizeof r.from));
    std::memcpy(r.to, to, strnlen(to, sizeof r.to));
    r.count = range.count;
    r.minimum = range.minimum;
    r.maximum = range.maximum;
    r.mean = range.mean;
    range.percentiles(r.percentiles);
    double sum = 0;
    for (double v : range.values)
        sum += (v - range.mean) * (v - range.mean);
    // Population standard deviation about the running mean: for the values 2 and 4 the mean is 3,
    // the sum is 2, and sqrt(2/2) = 1.
    r.deviation = std::sqrt(sum / range.count);
    uint8_t bytes[MINUTE_SUMMARY_RECORD_SIZE];
    minute_summary_record_encode(r, bytes);
    fwrite(bytes, sizeof bytes, 1, out);
}

// count is passed in separately from the range; this record carries no deviation.
void write_latency(FILE *out, int16_t machine, int16_t transcode, int32_t count, accumulator &range) {
    latency_summary_record_struct r{};
    r.machine = machine;
    r.transcode = transcode;
    r.count = count;
    r.mean = range.mean;
    r.minimum = range.minimum;
    r.maximum = range.maximum;
    range.percentiles(r.percentiles);
    uint8_t bytes[LATENCY_SUMMARY_RECORD_SIZE];
    latency_summary_record_encode(r, bytes);
    fwrite(bytes, sizeof bytes, 1, out);
}

// "HH:MM:SS": each part up to its ':' (at most two characters) as a decimal number.
void time_parts(const char *text, int (&parts)[3]) {
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        char digits[3] = {};
        // Takes at most two characters of each part and skips the rest up to ':'; "123:4:5" gives
        // 12, 4, 5.
        for (int k = 0; k < 2 && *p && *p != ':'; ++k)
            digits[k] = *p++;
        // An empty part yields 0 through atoi.
        parts[i] = std::atoi(digits);
        while (*p && *p != ':')
            ++p;
        if (*p == ':')
            ++p;
    }
}

int limit_checks(const summary_context_struct &c, uint64_t total) {
    // Checked before zero, so only totals from 1 to 9999999 go on.
    if (total > static_cast<uint64_t>(MACHINEWISE_MAX_RECORDS)) {
        if (c.logger)
            KI_LOG(c.logger, 1, "The Total number of transactions[%lu] are grater than[%lu].",
                   static_cast<unsigned long>(total), 10000000ul);
        *c.error_code = ANALYSIS_TOO_MANY_RECORDS;
        return KI_INCOMPLETE;
    }
    if (total == 0) {
        if (c.logger)
            KI_LOG(c.logger, 1, "The Total number of transactions[%lu] are less than or equal to zero ", 0ul);
        *c.error_code = ANALYSIS_NO_RECORDS;
        return KI_INCOMPLETE;
    }
    return KI_SUCCESS;
}

}  // namespace

double summary_percentile(const std::vector<double> &sorted, float level) {
    if (sorted.empty())
        return 0;
    // Index is floor(n*level/100)-1, clamped to the array. For n=10: 50 gives index 4, 99.9 gives
    // 8, 100 gives 9 (the maximum). For n=1 at 50 the result -1 is raised to 0.
    long index = static_cast<long>(static_cast<double>(sorted.size()) * static_cast<double>(level) / 100.0) - 1;
    if (index < 0)
        index = 0;
    return sorted[std::min(static_cast<size_t>(index), sorted.size() - 1)];
}

void minute_summary_record_encode(const minute_summary_record_struct &r, uint8_t *out) {
    // Zeroes the whole record first, so any bytes not written below are zero.
    std::memset(out, 0, MINUTE_SUMMARY_RECORD_SIZE);
    // Layout: from at 0 and to at 8+1, each 9 bytes; count at 18; minimum, maximum, mean and
    // deviation at 22, 30, 38, 46; percentiles from 54 in steps of 8.
    std::memcpy(out, r.from, 9);
    std::memcpy(out + 9, r.to, 9);
    put_le32(out + 18, static_cast<uint32_t>(r.count));
    put_le_double(out + 22, r.minimum);
    put_le_double(out + 30, r.maximum);
    put_le_double(out + 38, r.mean);
    put_le_double(out + 46, r.deviation);
    for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
        put_le_double(out + 54 + 8 * i, r.percentiles[i]);
}

minute_summary_record_struct minute_summary_record_decode(const uint8_t *in) {
    minute_summary_record_struct r{};
    std::memcpy(r.from, in, 9);
    std::memcpy(r.to, in + 9, 9);
    r.count = static_cast<int32_t>(get_le32(in + 18));
    r.minimum = get_le_double(in + 22);
    r.maximum = get_le_double(in + 30);
    r.mean = get_le_double(in + 38);
    r.deviation = get_le_double(in + 46);
    for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
        r.percentiles[i] = get_le_double(in + 54 + 8 * i);
    return r;
}

void latency_summary_record_encode(const latency_summary_record_struct &r, uint8_t *out) {
    std::memset(out, 0, LATENCY_SUMMARY_RECORD_SIZE);
    // Layout: machine at 0, transcode at 2, count at 4, then mean, minimum and maximum at 8, 16,
    // 24, and percentiles from 32 in steps of 8.
    put_le16(out, static_cast<uint16_t>(r.machine));
    put_le16(out + 2, static_cast<uint16_t>(r.transcode));
    put_le32(out + 4, static_cast<uint32_t>(r.count));
    put_le_double(out + 8, r.mean);
    put_le_double(out + 16, r.minimum);
    put_le_double(out + 24, r.maximum);
    for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
        put_le_double(out + 32 + 8 * i, r.percentiles[i]);
}

latency_summary_record_struct latency_summary_record_decode(const uint8_t *in) {
    latency_summary_record_struct r{};
    r.machine = static_cast<int16_t>(get_le16(in));
    r.transcode = static_cast<int16_t>(get_le16(in + 2));
    r.count = static_cast<int32_t>(get_le32(in + 4));
    r.mean = get_le_double(in + 8);
    r.minimum = get_le_double(in + 16);
    r.maximum = get_le_double(in + 24);
    for (int i = 0; i < SUMMARY_PERCENTILES; ++i)
        r.percentiles[i] = get_le_double(in + 32 + 8 * i);
    return r;
}

int rtt_day_summary(const summary_context_struct &c, FILE *rtt_all, FILE *summary, int32_t record_count) {
    // Checked before any reading, against the count the caller supplies, not against the file's
    // length.
    if (record_count > RTT_SUMMARY_MAX_RECORDS) {
        if (c.logger)
            KI_LOG(c.logger, 0,
                   "Total records processed for rtt [%ld] is greater than max records allowed [%ld] for summary "
                   "calculation",
                   static_cast<long>(record_count), static_cast<long>(RTT_SUMMARY_MAX_RECORDS));
        *c.error_code = ANALYSIS_TOO_MANY_RECORDS;
        return KI_INCOMPLETE;
    }
    // Each minute keeps at most this many values; when record_count is below the per-minute limit,
    // record_count bounds every minute.
    const int32_t per_minute = std::min(record_count, RTT_SUMMARY_MAX_PER_MINUTE);
    if (c.logger) {
        if (record_count < RTT_SUMMARY_MAX_PER_MINUTE)
            KI_LOG(c.logger, 2,
                   "Total records processed for rtt [%ld] is less than max records allowed per minute [%ld] for summary "
                   "calculation",
                   static_cast<long>(record_count), static_cast<long>(RTT_SUMMARY_MAX_PER_MINUTE));
        else
            KI_LOG(c.logger, 2,
                   "Total records processed for rtt [%ld] is greater than or equal to records allowed per minute [%ld] "
                   "for summary calculation",
                   static_cast<long>(record_count), static_cast<long>(RTT_SUMMARY_MAX_PER_MINUTE));
        KI_LOG(c.logger, 5, "Setting records_per_minute to [%ld]", static_cast<long>(per_minute));
    }
    accumulator minute, day;
    // A negative count reserves nothing and is not rejected here.
    if (!reserve_values(&minute.values, static_cast<size_t>(std::max(per_minute, 0)))) {
        if (c.logger)
            KI_LOG(c.logger, 0, "Malloc failed for records_per_minute [%ld] of double type",
                   static_cast<long>(per_minute));
        return KI_ERROR;
    }
    if (!reserve_values(&day.values, static_cast<size_t>(std::max(record_count, 0)))) {
        if (c.logger)
            KI_LOG(c.logger, 0, "Malloc failed for total_records_processed_for_rtt [%ld] of double type",
                   static_cast<long>(record_count));
        return KI_ERROR;
    }
    // A log day is the gateway machine's date, which west of the exchange holds the exchange's
    // midnight (at UTC-05:00 an afternoon, then the next morning). Host times go on a running
    // scale from the first day's midnight: at most an hour before the current minute's start (a
    // late answer, which joins that minute) and less than a day after it; one that falls back
    // further is of the next exchange day.
    char minute_from[16] = "", minute_to[16] = "", day_from[16] = "";
    int64_t minute_start = 0, minute_end = -1;  // running seconds
    bool first = true;
    uint8_t record[RTT_RECORD_SIZE];
    for (;;) {
        const int rc = check_flags(c);
        if (rc != KI_SUCCESS)
            return rc;
        if (fread(record, 1, sizeof record, rtt_all) != sizeof record)
            break;
        const rtt_record_struct r = rtt_record_decode(record);
        char host_time[RTT_HOST_TIME_SIZE + 1] = {};
        std::memcpy(host_time, r.response_host_time, RTT_HOST_TIME_SIZE);
        int parts[3];
        time_parts(host_time, parts);
        // Seconds since midnight from the response host time: "10:02:30" gives 36150.
        const int64_t t = parts[0] * 3600 + parts[1] * 60 + parts[2];
        int64_t running = t;
        if (!first) {
            const int64_t earliest = minute_start - LATE_ANSWER_SECONDS;
            // Brings t into [earliest, earliest+86400). With the current minute at 23:59:00
            // (86340), earliest is 82740: an answer at 00:00:05 (t=5) maps to 86405 and opens a
            // new minute starting at 86400, while one at 23:58:30 maps to 86310 and stays in the
            // 23:59 minute.
            running = earliest + ((t - earliest) % KI_SECONDS_PER_DAY + KI_SECONDS_PER_DAY) % KI_SECONDS_PER_DAY;
        }
        // A late answer, even though it is earlier than minute_start, is not past minute_end and
        // joins the current minute.
        if (first || running > minute_end) {
            if (!first) {
                write_minute(summary, minute_from, minute_to, minute, c.logger);
                minute.clear();
            }
            // The minute starts on the running scale, so after midnight it keeps climbing past
            // 86400 instead of falling back.
            minute_start = running - parts[2];
            minute_end = minute_start + 59;
            // Labels are not zero-padded: 9:05 is written as "9:5:00".
            snprintf(minute_from, sizeof minute_from, "%d:%d:00", parts[0], parts[1]);
            snprintf(minute_to, sizeof minute_to, "%d:%d:59", parts[0], parts[1]);
            if (first)
                std::memcpy(day_from, minute_from, sizeof day_from);
            first = false;
        }
        const double value = static_cast<double>(static_cast<uint32_t>(r.rtt));
        // Records beyond either cap are skipped entirely, not even counted, so count and stored
        // values always match.
        if (minute.count < per_minute)
            minute.add(value);
        if (day.count < record_count)
            day.add(value);
    }
    // An empty day writes nothing here, but says so for the minute and for the day.
    write_minute(summary, minute_from, minute_to, minute, c.logger);
    // The day record runs from the first minute's start to the last minute's end and covers every
    // value kept for the day.
    write_minute(summary, day_from, minute_to, day, c.logger);
    return KI_SUCCESS;
}

int machinewise_summary(const summary_context_struct &c, FILE *rtt_all, FILE *out) {
    // One accumulator per machine and transcode slot.
    accumulator table[MACHINES][SLOTS];
    // The slot of a record, after the checks of both passes; KI_INCOMPLETE with its code.
    const auto slot_of = [&c](const rtt_record_struct &r, int *machine, int *slot) {
        // Any out-of-range machine or unknown transcode fails the lambda, and each_record then
        // ends the pass with KI_INCOMPLETE.
        if (r.machine_number < 1 || r.machine_number > MACHINES) {
            if (c.logger)
                KI_LOG(c.logger, 1, "Invalid Machine Number.");
            *c.error_code = ANALYSIS_INVALID_MACHINE;
            return KI_INCOMPLETE;
        }
        const uint16_t transcode = static_cast<uint16_t>(r.response_transcode);
        const auto found = std::find(std::begin(SLOT_TRANSCODES), std::end(SLOT_TRANSCODES), transcode);
        if (found == std::end(SLOT_TRANSCODES)) {
            if (c.logger)
                KI_LOG(c.logger, 1, "Invalid Transcode Number[%d].", static_cast<int>(r.response_transcode));
            *c.error_code = ANALYSIS_INVALID_TRANSCODE;
            return KI_INCOMPLETE;
        }
        *machine = r.machine_number - 1;
        *slot = static_cast<int>(found - std::begin(SLOT_TRANSCODES));
        return KI_SUCCESS;
    };
    // First pass: the statistics and the count of every slot; the values wait for the second.
    uint64_t total = 0;
    // The first pass only notes values, so its statistics are complete before any memory is
    // reserved.
    int rc = each_record<RTT_RECORD_SIZE>(c, rtt_all, [&](const uint8_t *record) {
        const rtt_record_struct r = rtt_record_decode(record);
        int machine = 0, slot = 0;
        const int found = slot_of(r, &machine, &slot);
        if (found == KI_SUCCESS) {
            table[machine][slot].note(static_cast<double>(static_cast<uint32_t>(r.rtt)));
            ++total;
        }
        return found;
    });
    if (rc != KI_SUCCESS)
        return rc;
    rc = limit_checks(c, total);
    if (rc != KI_SUCCESS)
        return rc;
    uint64_t counted = 0;
    for (auto &machine : table)
        for (accumulator &slot : machine)
            counted += static_cast<uint64_t>(slot.count);
    // Compares the per-cell counts summed over the table with the number of accepted records.
    if (counted != total) {
        if (c.logger)
            KI_LOG(c.logger, 1, "Total transaction [%lu] are not matched with transcode wise total count[%lu].",
                   static_cast<unsigned long>(total), static_cast<unsigned long>(counted));
        *c.error_code = ANALYSIS_COUNT_MISMATCH;
        return KI_INCOMPLETE;
    }
    for (auto &machine : table)
        for (accumulator &slot : machine)
            if (!reserve_values(&slot.values, static_cast<size_t>(slot.count))) {
                if (c.logger)
                    KI_LOG(c.logger, 0, "Memory allocation is failed");
                return KI_ERROR;
            }
    // Second pass: the values into the arrays sized by the first.
    rewind(rtt_all);
    rc = each_record<RTT_RECORD_SIZE>(c, rtt_all, [&](const uint8_t *record) {
        const rtt_record_struct r = rtt_record_decode(record);
        int machine = 0, slot = 0;
        const int found = slot_of(r, &machine, &slot);
        if (found == KI_SUCCESS) {
            accumulator &cell = table[machine][slot];
            // Stops at the first pass's count, so records appended between the passes never go
            // past the reserved size.
            if (cell.values.size() < static_cast<size_t>(cell.count))
                cell.values.push_back(static_cast<double>(static_cast<uint32_t>(r.rtt)));
        }
        return found;
    });
    if (rc != KI_SUCCESS)
        return rc;
    // Writes machine by machine in slot order, skipping empty cells; machine is written 1-based.
    for (int m = 0; m < MACHINES; ++m)
        for (int s = 0; s < SLOTS; ++s)
            if (table[m][s].count > 0)
                write_latency(out, static_cast<int16_t>(m + 1), static_cast<int16_t>(SLOT_TRANSCODES[s]),
                              table[m][s].count, table[m][s]);
    return KI_SUCCESS;
}

int internal_latency_summary(const summary_context_struct &c, FILE *report, FILE *out, int16_t kind) {
    // First pass: the whole records, counted only.
    uint64_t total = 0;
    // Counts whole records only; a partial tail is not counted.
    int rc = each_record<INTERNAL_RECORD_SIZE>(c, report, [&](const uint8_t *) {
        ++total;
        return KI_SUCCESS;
    });
    if (rc != KI_SUCCESS)
        return rc;
    rc = limit_checks(c, total);
    if (rc != KI_SUCCESS)
        return rc;
    accumulator range;
    if (!reserve_values(&range.values, static_cast<size_t>(total))) {
        if (c.logger)
            KI_LOG(c.logger, 0, "Memory allocation is failed");
        return KI_ERROR;
    }
    // Second pass: the statistics and the values, at most as many as counted.
    rewind(report);
    rc = each_record<INTERNAL_RECORD_SIZE>(c, report, [&](const uint8_t *record) {
        // The latency is the first four bytes read as unsigned little-endian; the guard caps
        // values at the first pass's count.
        if (range.values.size() < total)
            range.add(static_cast<double>(get_le32(record)));
        return KI_SUCCESS;
    });
    if (rc != KI_SUCCESS)
        return rc;
    // The kind goes in the machine field and 0 in the transcode, so one record summarises the
    // whole report.
    write_latency(out, kind, 0, static_cast<int32_t>(total), range);
    return KI_SUCCESS;
}
