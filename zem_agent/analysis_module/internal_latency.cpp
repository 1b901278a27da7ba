/*
 * Measures the gateway's internal latency for a day of logs and appends fixed-size records to a
 * request report and a response report. day_step keeps the day's production runs, copies each
 * run's logs into the output directory and runs two passes over the copies. Plain passes pair a
 * host-side record with client-side records across two logs, and nnf passes read one log whose
 * records carry both stamps. pass_base holds the open files, read positions, flag checks and
 * pacing; pairing passes park out-of-order records in a pending_table. Each pass's result goes
 * through reported(), which flushes the report.
 */
#include "analysis_module/internal_latency.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "analysis_module/analysis_market.h"
#include "analysis_module/production_run.h"
#include "byte_order.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "zem_agent_processor/report_file.h"
#include "zem_agent_processor/statistics_request.h"

namespace {

uint32_t truncated_latency(long double microseconds) {
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(std::fabs(microseconds))));
}

// The fwrite result is not looked at here; a failed write leaves the stream's error flag set, and
// reported() turns that into an error through analysis_report_written().
void write_record(FILE *report, const internal_latency_record_struct &record) {
    uint8_t bytes[INTERNAL_LATENCY_RECORD_SIZE];
    internal_latency_record_encode(record, bytes);
    fwrite(bytes, sizeof bytes, 1, report);
}

// Peeks one byte and puts it back, so the next record read still starts at it; a read error
// returns EOF from getc and is taken as the end too.
bool at_end(FILE *file) {
    const int c = getc(file);
    if (c == EOF)
        return true;
    ungetc(c, file);
    return false;
}

// Reads past the file header and returns its base stamp, from which the plain passes measure every
// record's time; a file shorter than the header gives false, which the passes report as
// ANALYSIS_FILE_HEADER_ERROR.
bool read_base(FILE *file, int32_t *seconds, int32_t *nanoseconds) {
    uint8_t header[BINARY_LOG_FILE_HEADER_SIZE];
    if (fread(header, 1, sizeof header, file) != sizeof header)
        return false;
    *seconds = static_cast<int32_t>(get_le32(header + BLFH_SECONDS));
    *nanoseconds = static_cast<int32_t>(get_le32(header + BLFH_NANOSECONDS));
    return true;
}

// The record's own sequence number, while packed_number(i) reads the i-th of the packet's 4-byte
// sequence numbers, e.g. i = 2 reads 8 bytes after BLRH_PACKET_SEQUENCE_NUMBERS.
uint32_t sequence_number(const analysis_record_struct &r) { return get_le32(r.plain_log_header + BLRH_SEQUENCE_NUMBER); }
uint32_t packed_number(const analysis_record_struct &r, int i) {
    return get_le32(r.plain_log_header + BLRH_PACKET_SEQUENCE_NUMBERS + 4 * static_cast<size_t>(i));
}

// The state every pass shares: flags, pacing mark, the open files.
class pass_base {
  public:
    explicit pass_base(internal_latency_context_struct *context) : context_(context) {
        files_.reserve(3);
        buffers_.reserve(3);
        offsets_.reserve(3);
    }
    pass_base(const pass_base &) = delete;
    pass_base &operator=(const pass_base &) = delete;
    // The files are closed in the body, before any member is destroyed, so each buffer given to
    // setvbuf outlives its stream.
    ~pass_base() {
        for (FILE *f : files_)
            if (f)
                fclose(f);
    }
    // A pass that succeeded has every record in its report, or fails as one that cannot write it.
    int reported(int rc) {
        // Only a successful pass that opened a report is flushed and checked; any other code is
        // passed on unchanged, and an unflushed report is still closed by the destructor.
        if (rc == KI_SUCCESS && report_file_ &&
            !analysis_report_written(report_file_, report_path_.c_str(), context_->error_code,
                                     context_->reader ? context_->reader->logger : nullptr))
            return KI_INCOMPLETE;
        return rc;
    }

  protected:
    // Opens the files in order: KI_SUCCESS, or KI_INCOMPLETE with 1202.
    int open(const char *path, const char *mode, FILE **file) {
        *file = report_file_open(path, mode);
        // Files opened before a failing one stay in files_ and are closed by the destructor.
        if (!*file) {
            if (context_->reader && context_->reader->logger)
                KI_LOG(context_->reader->logger, 1, "Error while opening file %s.", path);
            *context_->error_code = ANALYSIS_FILE_OPEN_ERROR;
            return KI_INCOMPLETE;
        }
        // Only the report is opened for appending, so this marks the file reported() flushes; a
        // second "a" file would replace the first as the one checked.
        if (mode[0] == 'a') {
            report_file_ = *file;
            report_path_ = path;
        }
        // Log copies are read forward in large blocks.
        std::unique_ptr<char[]> buffer;
        // setvbuf has to come before any I/O on the stream, so it is done right after opening; if
        // the buffer cannot be allocated the file keeps its default buffering and the pass goes
        // on.
        if (mode[0] == 'r') {
            buffer.reset(new (std::nothrow) char[ANALYSIS_READ_BUFFER_SIZE]);
            if (buffer)
                setvbuf(*file, buffer.get(), _IOFBF, ANALYSIS_READ_BUFFER_SIZE);
        }
        files_.push_back(*file);
        buffers_.push_back(std::move(buffer));
        // The three vectors stay index-aligned with files_; -1 makes the first read ask ftell for
        // the position.
        offsets_.push_back(-1);
        return KI_SUCCESS;
    }
    // KI_SUCCESS while neither flag is raised; the reset flag is looked at first.
    int check_flags() {
        return analysis_check_flags(context_->reset_flag, context_->stop_statistics_flag, context_->error_code);
    }
    void set_pacing_mark() { mark_ = time(nullptr); }
    // The clock is read once per 1024 checks, far less often than once per record.
    void pace() {
        // With pace_calls_ going from 1023 to 1024 the clock is read; the mark moves whether or
        // not pacing is on, so at most one 10 ms sleep happens per second that passes.
        if (++pace_calls_ % 1024 != 0)
            return;
        const time_t now = time(nullptr);
        if (now > mark_) {
            mark_ = now;
            if (context_->pace)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Reads one record, noting where it starts. The position is kept here from record to record, so
    // the file is asked for it (a system call) only after a seek or a read that did not succeed.
    int read(FILE *file, analysis_record_struct *record, long *start, int packet_mode, int login_flag) {
        long &offset = offset_of(file);
        // An unknown position, after a failed seek or read, is fetched once and then kept in step
        // by the length field.
        if (offset < 0)
            offset = ftell(file);
        *start = offset;
        const int rc = analysis_populate_record(context_->reader, file, record, packet_mode, login_flag,
                                                context_->users, context_->session_number);
        // A record read whole is exactly its length field long.
        if (rc == KI_SUCCESS && offset >= 0)
            offset += get_le16(context_->reader->flavour == ANALYSIS_NNF ? record->nnf_log_header
                                                                          : record->plain_log_header);
        else
            offset = -1;
        return rc;
    }
    long &offset_of(FILE *file) {
        size_t i = 0;
        // Linear search over at most the few files a pass opens; a file not found falls through to
        // the last entry, so only files opened through open() belong here.
        while (i + 1 < files_.size() && files_[i] != file)
            ++i;
        return offsets_[i];
    }
    // Moves back to a record's start: 0, or non-zero when the move failed.
    int seek(FILE *file, long start) {
        const int rc = fseek(file, start, SEEK_SET);
        // A failed fseek leaves the position unknown, so -1 forces ftell on the next read.
        offset_of(file) = rc == 0 ? start : -1;
        return rc;
    }

    internal_latency_context_struct *context_;
    std::vector<FILE *> files_;
    std::vector<std::unique_ptr<char[]>> buffers_;  // per file; freed after the files are closed
    std::vector<long> offsets_;                      // per file in files_; -1: not known
    FILE *report_file_ = nullptr;                    // the one opened for appending
    std::string report_path_;
    time_t mark_ = 0;
    unsigned pace_calls_ = 0;
};

// remaining counts the pairings the parked record still takes part in: the packet's message count
// in the response pass, 1 in the request pass.
struct pending_entry {
    analysis_record_struct record;
    int remaining;
};

// Records wait in a pool of slots; the order of arrival is kept as slot numbers, oldest first,
// from head_. An entry leaving the front only moves head_, one leaving the middle moves the
// shorter side of a few bytes per entry, so pairing from a full table never moves whole records.
class pending_table {
  public:
    pending_table() {
        // Live slots never exceed the limit (a new slot is appended only when none is free and
        // callers add below the limit), so these reservations keep slots_ from reallocating and
        // references from at() stay valid.
        slots_.reserve(INTERNAL_LATENCY_TABLE_LIMIT);
        free_.reserve(INTERNAL_LATENCY_TABLE_LIMIT);
        order_.reserve(INTERNAL_LATENCY_TABLE_LIMIT);
    }
    size_t size() const { return order_.size() - head_; }
    bool empty() const { return size() == 0; }
    pending_entry &at(size_t i) { return slots_[order_[head_ + i]]; }
    // Callers add only while the table holds fewer than the limit.
    void add(const analysis_record_struct &record, int remaining) {
        uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
            slots_[slot] = {record, remaining};
        } else {
            slot = static_cast<uint32_t>(slots_.size());
            slots_.push_back({record, remaining});
        }
        // When order_ has used its whole capacity, the consumed prefix before head_ is erased
        // first; since callers add below the limit, head_ is then above zero and the push_back
        // does not reallocate.
        if (order_.size() == order_.capacity()) {
            order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        order_.push_back(slot);
    }
    void remove(size_t i) {
        const auto at = order_.begin() + static_cast<std::ptrdiff_t>(head_ + i);
        free_.push_back(*at);
        // With 6 entries, removing i = 1 shifts the one entry before it right and moves head_ up;
        // removing i = 4 erases it and shifts the one entry after it left. The half is taken from
        // the size before removal.
        if (i < size() / 2) {
            std::move_backward(order_.begin() + static_cast<std::ptrdiff_t>(head_), at, at + 1);
            ++head_;
        } else {
            order_.erase(at);
        }
        // An emptied table starts again at the front of order_, so the prefix does not grow.
        if (empty()) {
            order_.clear();
            head_ = 0;
        }
    }
    void drop_oldest_when_full() {
        // At the limit the DROP oldest entries are given up unmatched: their slots become free and
        // head_ skips them, with no records moved.
        if (size() <= INTERNAL_LATENCY_TABLE_LIMIT - 1)
            return;
        for (size_t i = 0; i < INTERNAL_LATENCY_TABLE_DROP; ++i)
            free_.push_back(order_[head_ + i]);
        head_ += INTERNAL_LATENCY_TABLE_DROP;
    }

  private:
    std::vector<pending_entry> slots_;
    std::vector<uint32_t> free_;
    std::vector<uint32_t> order_;
    size_t head_ = 0;
};

// ---- Response pass: client-side responses, each paired with the host packet it came from.
class response_pass : public pass_base {
  public:
    using pass_base::pass_base;

    // Opens the report, then the host response log, then the client response log, and walks the
    // client log: each response is keyed by the first packet sequence number it carries and paired
    // with the host record having that sequence number.
    int run(const char *host_path, const char *client_path, const char *report_path) {
        int rc;
        if ((rc = open(report_path, "a+b", &report_)) != KI_SUCCESS ||
            (rc = open(host_path, "rb", &host_file_)) != KI_SUCCESS ||
            (rc = open(client_path, "rb", &client_file_)) != KI_SUCCESS)
            return rc;
        if (!read_base(host_file_, &host_s_, &host_ns_) || !read_base(client_file_, &client_s_, &client_ns_)) {
            *context_->error_code = ANALYSIS_FILE_HEADER_ERROR;
            return KI_INCOMPLETE;
        }
        set_pacing_mark();
        for (;;) {
            // The pass ends with the client log; host records left unmatched are not reported.
            if (at_end(client_file_))
                break;
            if ((rc = check_flags()) != KI_SUCCESS)
                return rc;
            if (failed_)
                return KI_ERROR;
            // Client responses whose first packed number is 0 are read past without a report
            // record.
            while (client_key_ == 0) {
                long start;
                rc = read(client_file_, &client_, &start, 0, ANALYSIS_RECORD_LOGINS);
                if (rc == KI_END_OF_FILE)
                    return finish();
                if (rc != KI_SUCCESS)
                    return KI_ERROR;
                client_key_ = packed_number(client_, 0);
            }
            // Once the host log is exhausted, only parked host records can still match, and with
            // none left nothing more can be paired.
            if (host_ended_ && table_.empty())
                break;
            if (!table_.empty()) {
                lookup_pending();
                table_.drop_oldest_when_full();
            }
            if (client_key_ != 0) {
                // A response with the same key as the one just paired belongs to the same host
                // packet, so the host record from that pairing is reused instead of reading on.
                if (client_key_ == last_key_) {
                    buffer_key_ = held_key_;
                    if (buffer_key_ == client_key_)
                        pair_with_buffer();
                    else if (!forward_scan())
                        return KI_ERROR;
                } else {
                    rc = read(host_file_, &host_, &host_start_, ANALYSIS_PACKET_COUNT, 0);
                    if (rc == KI_END_OF_FILE) {
                        if (table_.empty())
                            break;
                        // Parked host records may still match later responses, so the loop goes on
                        // without reading the host log; lookup_pending then discards the responses
                        // that find no match.
                        host_ended_ = true;
                        continue;
                    }
                    if (rc != KI_SUCCESS)
                        return KI_ERROR;
                    buffer_key_ = sequence_number(host_);
                    if (buffer_key_ == client_key_)
                        pair_with_buffer();
                    else if (!forward_scan())
                        return KI_ERROR;
                }
            }
            // A raised flag during forward_scan is returned from here, after the partial scan.
            if (scan_rc_ != KI_SUCCESS)
                return scan_rc_;
            pace();
        }
        return finish();
    }

  private:
    // failed_ records a read error inside a scan, and at the end it turns an otherwise finished
    // pass into KI_ERROR.
    int finish() const { return failed_ ? KI_ERROR : KI_SUCCESS; }

    void write(const analysis_record_struct &host) {
        internal_latency_write_plain(client_, host, client_s_, client_ns_, host_s_, host_ns_, report_,
                                     context_->users, context_->session_number);
    }
    // Remembers the paired key and the host key used, so that a following response with the same
    // key reuses the host record.
    void consume(uint32_t last) {
        last_key_ = last;
        held_key_ = buffer_key_;
        buffer_key_ = 0;
        client_key_ = 0;
    }
    // Pairs the current client response with a parked host record of the same sequence number;
    // pace() per miss keeps long searches through a full table paced.
    void lookup_pending() {
        for (size_t i = 0; i < table_.size(); ++i) {
            pending_entry &entry = table_.at(i);
            if (sequence_number(entry.record) != client_key_) {
                pace();
                continue;
            }
            write(entry.record);
            consume(client_key_);
            // A host record stays parked until as many responses as its packet message count have
            // been paired with it.
            if (--entry.remaining <= 0)
                table_.remove(i);
            return;
        }
        // With the host log exhausted, an unmatched response can never be paired, so it is dropped
        // and the next one is read.
        if (host_ended_) {
            held_key_ = buffer_key_;
            buffer_key_ = 0;
            client_key_ = 0;
        }
    }
    void pair_with_buffer() {
        write(host_);
        consume(client_key_);
    }
    // Leaves the response unpaired and moves on to the next client record, remembering its key as
    // last_key_ and the last host key read as held_key_.
    void give_up(uint32_t record_key) {
        last_key_ = client_key_;
        held_key_ = record_key;
        buffer_key_ = 0;
        client_key_ = 0;
    }
    // Reads the host log on from the buffer's record; false when the step back failed.
    bool forward_scan() {
        // Steps back to the start of the host record in host_, so it is read again and either
        // paired or parked like the records after it.
        if (seek(host_file_, host_start_) != 0)
            return false;
        for (;;) {
            if (at_end(host_file_))
                return true;
            if ((scan_rc_ = check_flags()) != KI_SUCCESS)
                return true;
            const int rc = read(host_file_, &host_, &host_start_, ANALYSIS_PACKET_COUNT, 0);
            if (rc == KI_END_OF_FILE) {
                host_ended_ = true;
                return true;
            }
            if (rc != KI_SUCCESS) {
                failed_ = true;
                return true;
            }
            buffer_key_ = sequence_number(host_);
            if (buffer_key_ == client_key_) {
                pair_with_buffer();
                return true;
            }
            // With the table already full the record is not parked; stepping back to it lets a
            // later scan read it again.
            if (table_.size() >= INTERNAL_LATENCY_TABLE_LIMIT) {
                if (seek(host_file_, host_start_) != 0)
                    failed_ = true;
                give_up(buffer_key_);
                return true;
            }
            // A host record read past is parked with its packet message count as the number of
            // responses it still waits for.
            table_.add(host_, host_.packet_message_count);
            // Filling the table to the limit stops the scan; the next iteration's
            // drop_oldest_when_full() then frees room.
            if (table_.size() == INTERNAL_LATENCY_TABLE_LIMIT) {
                give_up(buffer_key_);
                return true;
            }
        }
    }

    FILE *report_ = nullptr;
    FILE *host_file_ = nullptr;
    FILE *client_file_ = nullptr;
    int32_t host_s_ = 0, host_ns_ = 0, client_s_ = 0, client_ns_ = 0;
    analysis_record_struct client_{};
    analysis_record_struct host_{};
    // Right after the header, which is where read_base leaves the file.
    long host_start_ = BINARY_LOG_FILE_HEADER_SIZE;
    uint32_t client_key_ = 0, buffer_key_ = 0, last_key_ = 0, held_key_ = 0;
    pending_table table_;
    bool host_ended_ = false;
    bool failed_ = false;
    int scan_rc_ = KI_SUCCESS;
};

// ---- Request pass: host request packets, each paired with the client-side requests it carries.
class request_pass : public pass_base {
  public:
    using pass_base::pass_base;

    // Opens the report, then the client request log, then the host request log, and walks the host
    // log: each host packet carries up to ANALYSIS_PACKET_SLOTS client request sequence numbers,
    // each paired with the client request of that number.
    int run(const char *client_path, const char *host_path, const char *report_path) {
        int rc;
        if ((rc = open(report_path, "a+b", &report_)) != KI_SUCCESS ||
            (rc = open(client_path, "rb", &client_file_)) != KI_SUCCESS ||
            (rc = open(host_path, "rb", &host_file_)) != KI_SUCCESS)
            return rc;
        if (!read_base(client_file_, &client_s_, &client_ns_) || !read_base(host_file_, &host_s_, &host_ns_)) {
            *context_->error_code = ANALYSIS_FILE_HEADER_ERROR;
            return KI_INCOMPLETE;
        }
        set_pacing_mark();
        for (;;) {
            if (at_end(host_file_))
                break;
            if ((rc = check_flags()) != KI_SUCCESS)
                return rc;
            if (failed_)
                return KI_ERROR;
            // Set when re-reading a host record in pair_packed hit the end of the host log.
            if (host_ended_)
                return KI_SUCCESS;
            // Host packets whose first packed number is 0 are read past; for the others, every
            // slot's number is loaded, with 0 marking an empty slot.
            while (packed_[0] == 0) {
                rc = read(host_file_, &host_, &host_start_, 0, 0);
                if (rc == KI_END_OF_FILE)
                    return finish();
                if (rc != KI_SUCCESS)
                    return KI_ERROR;
                for (int i = 0; i < ANALYSIS_PACKET_SLOTS; ++i)
                    packed_[i] = packed_number(host_, i);
            }
            if (client_ended_ && table_.empty())
                break;
            if (!table_.empty()) {
                lookup_pending();
                table_.drop_oldest_when_full();
            }
            pair_packed();
            if (scan_rc_ != KI_SUCCESS)
                return scan_rc_;
            pace();
        }
        return finish();
    }

  private:
    int finish() const { return failed_ ? KI_ERROR : KI_SUCCESS; }

    void write(const analysis_record_struct &client) {
        internal_latency_write_plain(client, host_, client_s_, client_ns_, host_s_, host_ns_, report_,
                                     context_->users, context_->session_number);
    }
    // Each non-empty slot is looked for among the parked client requests; a match is written,
    // unparked and its slot cleared.
    void lookup_pending() {
        for (int p = 0; p < ANALYSIS_PACKET_SLOTS; ++p) {
            if (packed_[p] == 0)
                continue;
            for (size_t i = 0; i < table_.size(); ++i) {
                if (sequence_number(table_.at(i).record) != packed_[p]) {
                    pace();
                    continue;
                }
                write(table_.at(i).record);
                table_.remove(i);
                packed_[p] = 0;
                break;
            }
            // With the client log exhausted, no later client record can match, so the slot is
            // cleared whether or not it was paired.
            if (client_ended_) {
                packed_[p] = 0;
                client_key_ = 0;
            }
        }
    }
    // Takes the slots in order and stops at the first empty one; the client log is expected to
    // hold the requests in the same order, and the first mismatch hands the rest to forward_scan.
    void pair_packed() {
        for (int p = 0; p < ANALYSIS_PACKET_SLOTS && packed_[p] != 0; ++p) {
            if (client_key_ == 0) {
                const int rc = read(client_file_, &client_, &client_start_, 0, 0);
                if (rc == KI_END_OF_FILE) {
                    client_ended_ = true;
                    return;
                }
                if (rc != KI_SUCCESS) {
                    failed_ = true;
                    return;
                }
                client_key_ = sequence_number(client_);
            }
            if (client_key_ == packed_[p]) {
                write(client_);
                packed_[p] = 0;
                client_key_ = 0;
                continue;
            }
            // The mismatched slot is cleared before the scan, so it is not looked for again on the
            // next iteration.
            packed_[p] = 0;
            if (seek(host_file_, host_start_) != 0) {
                failed_ = true;
                return;
            }
            long start;
            // The host record is read again with packet decoding, because forward_scan needs each
            // slot's transcode; the local start keeps host_start_ at the record's beginning.
            const int rc = read(host_file_, &host_, &start, ANALYSIS_PACKET_DECODE, 0);
            if (rc == KI_END_OF_FILE) {
                host_ended_ = true;
                return;
            }
            if (rc != KI_SUCCESS) {
                failed_ = true;
                return;
            }
            // Each remaining slot from the mismatched one is scanned for in turn, stopping at an
            // empty slot, a raised flag or a read error.
            for (int q = p; q < ANALYSIS_PACKET_SLOTS; ++q) {
                const uint32_t key = packed_number(host_, q);
                if (key == 0 || !forward_scan(q, key) || failed_)
                    break;
            }
            return;
        }
    }
    // Reads the client log on for one packed request; false when the flags ended the pass.
    bool forward_scan(int slot, uint32_t key) {
        constexpr uint16_t ALTERNATE_SECONDARY_JOURNAL_DOWNLOAD = 7002;
        // A slot whose message has this transcode is not looked for in the client log.
        if (host_.packet_message_slots[slot].transcode == ALTERNATE_SECONDARY_JOURNAL_DOWNLOAD)
            return true;
        // Back to the current client record when it is still unconsumed.
        if (client_key_ != 0 && seek(client_file_, client_start_) != 0) {
            failed_ = true;
            return true;
        }
        for (;;) {
            if (at_end(client_file_))
                return true;
            if ((scan_rc_ = check_flags()) != KI_SUCCESS)
                return false;
            const int rc = read(client_file_, &client_, &client_start_, 0, 0);
            if (rc == KI_END_OF_FILE) {
                client_ended_ = true;
                return true;
            }
            if (rc != KI_SUCCESS) {
                failed_ = true;
                return true;
            }
            if (sequence_number(client_) == key) {
                write(client_);
                client_key_ = 0;
                return true;
            }
            // With the table full, the client record is not parked; stepping back lets a later
            // scan read it again.
            if (table_.size() >= INTERNAL_LATENCY_TABLE_LIMIT) {
                if (seek(client_file_, client_start_) != 0)
                    failed_ = true;
                client_key_ = 0;
                return true;
            }
            // Client requests read past are parked to pair once, with a later host packet that
            // names them.
            table_.add(client_, 1);
            client_key_ = 0;
            if (table_.size() == INTERNAL_LATENCY_TABLE_LIMIT)
                return true;
        }
    }

    FILE *report_ = nullptr;
    FILE *host_file_ = nullptr;
    FILE *client_file_ = nullptr;
    int32_t host_s_ = 0, host_ns_ = 0, client_s_ = 0, client_ns_ = 0;
    analysis_record_struct client_{};
    analysis_record_struct host_{};
    long host_start_ = BINARY_LOG_FILE_HEADER_SIZE;
    long client_start_ = BINARY_LOG_FILE_HEADER_SIZE;
    uint32_t packed_[ANALYSIS_PACKET_SLOTS] = {};
    uint32_t client_key_ = 0;
    pending_table table_;
    bool client_ended_ = false;
    bool host_ended_ = false;
    bool failed_ = false;
    int scan_rc_ = KI_SUCCESS;
};

// ---- nnf pass: every record with a message key gives one report record.
class nnf_pass : public pass_base {
  public:
    using pass_base::pass_base;

    // Opens the report, then the one log, and writes one record per log record that has a non-zero
    // message key, with no pairing.
    int run(const char *log_path, const char *report_path, int kind) {
        int rc;
        FILE *report = nullptr;
        FILE *log = nullptr;
        if ((rc = open(report_path, "a+b", &report)) != KI_SUCCESS || (rc = open(log_path, "rb", &log)) != KI_SUCCESS)
            return rc;
        int32_t seconds, nanoseconds;
        // The base stamp is read only to check the header: nnf stamps are measured from zero in
        // internal_latency_write_nnf.
        if (!read_base(log, &seconds, &nanoseconds)) {
            *context_->error_code = ANALYSIS_FILE_HEADER_ERROR;
            return KI_INCOMPLETE;
        }
        set_pacing_mark();
        analysis_record_struct record{};
        for (;;) {
            if (at_end(log))
                return KI_SUCCESS;
            if ((rc = check_flags()) != KI_SUCCESS)
                return rc;
            // A zero message key means nothing is waiting in record, so records are read until one
            // with a key turns up.
            while (get_le32(record.nnf_log_header + NNF_LRH_MESSAGE_KEY) == 0) {
                long start;
                rc = read(log, &record, &start, ANALYSIS_PACKET_DECODE, ANALYSIS_RECORD_LOGINS);
                if (rc == KI_END_OF_FILE)
                    return KI_SUCCESS;
                if (rc != KI_SUCCESS)
                    return KI_ERROR;
            }
            internal_latency_write_nnf(record, report, kind, context_->users, context_->session_number);
            // Clearing the key after writing makes the next iteration read a new record instead of
            // writing this one again.
            std::memset(record.nnf_log_header + NNF_LRH_MESSAGE_KEY, 0, 4);
            pace();
        }
    }
};

}  // namespace

// fflush pushes out what fwrite buffered and ferror catches any earlier write failure; errno is
// captured before logging can change it.
bool analysis_report_written(FILE *report, const char *path, int32_t *error_code, logger_object_struct *logger) {
    if (fflush(report) == 0 && !ferror(report))
        return true;
    const int error = errno;
    if (logger)
        KI_LOG(logger, 0, "Unable to write output binary file [%s][%d - %s]", path, error, strerror(error));
    *error_code = ANALYSIS_FILE_OPEN_ERROR;
    return false;
}

// 28 bytes, little-endian, no padding: latency at 0, order field at 4, transcode at 8, user id at
// 10, login key at 14, login number at 18 and time as a double at 20.
// internal_latency_record_decode reads the same layout, so a change belongs in both.
void internal_latency_record_encode(const internal_latency_record_struct &record, uint8_t *out) {
    put_le32(out + 0, record.latency);
    put_le32(out + 4, static_cast<uint32_t>(record.order_field));
    put_le16(out + 8, record.transcode);
    put_le32(out + 10, static_cast<uint32_t>(record.user_id));
    put_le32(out + 14, record.login_key);
    put_le16(out + 18, record.login_number);
    put_le_double(out + 20, record.time);
}

internal_latency_record_struct internal_latency_record_decode(const uint8_t *in) {
    internal_latency_record_struct record{};
    record.latency = get_le32(in + 0);
    record.order_field = static_cast<int32_t>(get_le32(in + 4));
    record.transcode = get_le16(in + 8);
    record.user_id = static_cast<int32_t>(get_le32(in + 10));
    record.login_key = get_le32(in + 14);
    record.login_number = get_le16(in + 18);
    record.time = get_le_double(in + 20);
    return record;
}

// The user list ends at the first user id 0 and each login list at the first login key 0; only the
// first user with the id is searched, and a login needs both the handle and the session number to
// match, otherwise {0, 0} comes back.
analysis_login_lookup_struct analysis_user_list_lookup(const analysis_user_list_struct *users, int32_t user_id,
                                                       uint32_t tws_nw_handle, int32_t session_number) {
    if (!users || user_id == 0)
        return {0, 0};
    for (const analysis_user_struct &user : users->users) {
        if (user.user_id == 0)
            break;
        if (user.user_id != user_id)
            continue;
        for (const analysis_login_struct &login : user.logins) {
            if (login.login_key == 0)
                break;
            if (login.login_key == tws_nw_handle && login.session_number == session_number)
                return {login.login_key, static_cast<uint16_t>(login.login_number)};
        }
        break;
    }
    return {0, 0};
}

// Each side's time is its stamp measured from its own log's base; the latency is their absolute
// difference, e.g. 500 µs and 750 µs from the bases give 250, and the record's time is the
// client's value.
void internal_latency_write_plain(const analysis_record_struct &client, const analysis_record_struct &host,
                                  int32_t client_base_seconds, int32_t client_base_nanoseconds,
                                  int32_t host_base_seconds, int32_t host_base_nanoseconds, FILE *report,
                                  const analysis_user_list_struct *users, int32_t session_number) {
    const analysis_log_fields_struct c = analysis_plain_log_fields(client);
    // A client record with sequence number 0 produces no report record.
    if (c.sequence_number == 0)
        return;
    const analysis_log_fields_struct h = analysis_plain_log_fields(host);
    const long double client_time =
        ki_calc_micro_timestamp_diff(client_base_seconds, client_base_nanoseconds, c.stamp_seconds, c.stamp_nanoseconds);
    const long double host_time =
        ki_calc_micro_timestamp_diff(host_base_seconds, host_base_nanoseconds, h.stamp_seconds, h.stamp_nanoseconds);
    const int32_t user_id = client.plain_message_header.user_id;
    const analysis_login_lookup_struct login = analysis_user_list_lookup(users, user_id, c.tws_nw_handle, session_number);
    write_record(report, internal_latency_record_struct{truncated_latency(host_time - client_time),
                                                        client.order_reference, client.plain_message_header.transcode,
                                                        user_id, login.login_key, login.login_number,
                                                        static_cast<double>(client_time)});
}

// One nnf record carries both the request and the response stamp, each measured from zero; the
// latency is their absolute difference, and kind picks which stamp goes into the time field, 0 for
// any other kind.
void internal_latency_write_nnf(const analysis_record_struct &record, FILE *report, int kind,
                                const analysis_user_list_struct *users, int32_t session_number) {
    const analysis_log_fields_struct f = analysis_nnf_log_fields(record);
    const long double response = ki_calc_micro_timestamp_diff(0, 0, f.stamp_seconds, f.stamp_nanoseconds);
    const long double request = ki_calc_micro_timestamp_diff(0, 0, f.request_seconds, f.request_nanoseconds);
    const int32_t user_id = record.nnf_message_header.user_id;
    const analysis_login_lookup_struct login = analysis_user_list_lookup(users, user_id, f.tws_nw_handle, session_number);
    const long double time = kind == INTERNAL_LATENCY_REQUEST ? request : kind == INTERNAL_LATENCY_RESPONSE ? response : 0;
    write_record(report, internal_latency_record_struct{truncated_latency(response - request), record.order_reference,
                                                        record.nnf_message_header.transcode, user_id, login.login_key,
                                                        login.login_number, static_cast<double>(time)});
}

namespace {

// A pairing pass with its pending table, or KI_ERROR when the memory for it cannot be had.
template <typename Pass>
int run_pairing_pass(internal_latency_context_struct *context, const char *first_path, const char *second_path,
                     const char *report_path) {
    // Building the pass also runs the pending table's reservations, so a bad_alloc from those is
    // caught here too and ends as KI_ERROR with a log line.
    std::unique_ptr<Pass> pass;
    try {
        pass = std::make_unique<Pass>(context);
    } catch (const std::bad_alloc &) {
        if (context->reader && context->reader->logger)
            KI_LOG(context->reader->logger, 1, "Error while allocating memory.");
        return KI_ERROR;
    }
    return pass->reported(pass->run(first_path, second_path, report_path));
}

}  // namespace

int internal_latency_response_pass(internal_latency_context_struct *context, const char *host_path,
                                   const char *client_path, const char *report_path) {
    return run_pairing_pass<response_pass>(context, host_path, client_path, report_path);
}

int internal_latency_request_pass(internal_latency_context_struct *context, const char *client_path,
                                  const char *host_path, const char *report_path) {
    return run_pairing_pass<request_pass>(context, client_path, host_path, report_path);
}

int internal_latency_nnf_pass(internal_latency_context_struct *context, const char *log_path,
                              const char *report_path, int kind) {
    // nnf_pass has no pending table and is built on the stack.
    nnf_pass pass(context);
    return pass.reported(pass.run(log_path, report_path, kind));
}

// ---- The day

namespace {

constexpr const char *CLIENT_REQUEST_LOG = "tws_network_handler_thread_request";
constexpr const char *HOST_REQUEST_LOG = "th_network_handler_thread_request";
constexpr const char *HOST_RESPONSE_LOG = "th_network_handler_thread_response";
constexpr const char *CLIENT_RESPONSE_LOG = "tws_network_handler_thread_response";
// The enum order indexes copies and must stay in step with LOG_NAMES.
enum log_index { CLIENT_REQUEST, HOST_REQUEST, HOST_RESPONSE, CLIENT_RESPONSE, LOG_COUNT };
constexpr const char *LOG_NAMES[LOG_COUNT] = {CLIENT_REQUEST_LOG, HOST_REQUEST_LOG, HOST_RESPONSE_LOG,
                                              CLIENT_RESPONSE_LOG};

// The log texts of a pass ending with KI_EXITED, by market and flavour.
const char *exited_text(const analysis_market_struct &market, int flavour, bool response) {
    // The market is matched by address against ANALYSIS_MARKET_CD.
    if (flavour == ANALYSIS_NNF && &market == &ANALYSIS_MARKET_CD)
        return "nnf_cd_calculate_internal_req_resp_latency() returned KI_EXITED.";
    return response ? "calculate_internal_response_latency() returned KI_EXITED."
                    : "calculate_internal_request_latency() returned KI_EXITED.";
}

// Analyses one day: clears earlier output, then for each production run copies its logs, runs the
// two passes and cleans up the copies.
class day_step {
  public:
    explicit day_step(const internal_latency_day_struct &day)
        : day_(day), market_(*day.reader->market), logger_(day.reader->logger) {}

    int run() {
        namespace fs = std::filesystem;
        const std::string out = day_.output_directory;
        const std::string mkt = market_.name;
        const std::string request_report = internal_latency_report_path(out.c_str(), market_.name, day_.date, 1);
        const std::string response_report = internal_latency_report_path(out.c_str(), market_.name, day_.date, 2);
        // The user list is cleared before any run of the day is read.
        analysis_user_list_clear(day_.users);

        std::vector<std::string> names;
        // Log copies left by an earlier analysis are named "<MKT>_<log file>", which this pattern
        // matches, and are removed first.
        int rc = list(out, (mkt + "_*.*.*.*.dat").c_str(), &names);
        if (rc != KI_SUCCESS)
            return rc;
        std::error_code ignored;
        for (const std::string &name : names)
            fs::remove(out + "/" + name, ignored);
        // The derived reports of the date and both latency reports are removed, since the passes
        // append to their reports and would otherwise add to stale files.
        for (const char *derived : {"_rtt_summary.%s.%s.dat", "_rtt_summary.%s.%s.dat.zip", "_rtt_all.%s.%s.dat"}) {
            char file[512];
            snprintf(file, sizeof file, derived, day_.date, "repository");
            fs::remove(out + "/" + mkt + file, ignored);
        }
        fs::remove(request_report, ignored);
        fs::remove(response_report, ignored);

        const bool nnf = day_.reader->flavour == ANALYSIS_NNF;
        std::vector<std::string> runs;
        // Runs are found through one log per flavour: the host request log for nnf, which has no
        // client request copy, and the client request log otherwise.
        const std::string run_pattern = std::string(nnf ? HOST_REQUEST_LOG : CLIENT_REQUEST_LOG) + "." + day_.date + ".*.*.dat";
        if ((rc = list(day_.log_directory, run_pattern.c_str(), &runs)) != KI_SUCCESS)
            return rc;
        bool analysed = false;
        for (const std::string &run : runs) {
            char date[256] = "", time[256] = "", state[256] = "";
            // The first dot-separated field (the log name) is skipped; "A.D.T.S.dat" gives date D,
            // time T and state S, and names with fewer fields are skipped.
            if (sscanf(run.c_str(), "%*[^.].%255[^.].%255[^.].%255[^.]", date, time, state) != 3)
                continue;
            if (!analysis_production_run(market_, day_.log_directory, date, time, state, logger_))
                continue;
            std::vector<std::string> files;
            if ((rc = list(day_.log_directory, (std::string("*.") + date + "." + time + ".*.dat").c_str(), &files)) !=
                KI_SUCCESS)
                return rc;
            std::string copies[LOG_COUNT];
            for (const std::string &file : files)
                for (int i = 0; i < LOG_COUNT; ++i) {
                    if (file.find(LOG_NAMES[i]) == std::string::npos)
                        continue;
                    // The nnf passes read only the client response and host request logs, so the
                    // other two are not copied.
                    if (nnf && (i == CLIENT_REQUEST || i == HOST_RESPONSE))
                        continue;
                    // Copy errors are ignored; a log that is missing or fails to copy leaves its
                    // path empty or unreadable, and the pass opening it reports the failure.
                    copies[i] = out + "/" + mkt + "_" + file;
                    fs::copy_file(std::string(day_.log_directory) + "/" + file, copies[i],
                                  fs::copy_options::overwrite_existing, ignored);
                    report_file_narrow(copies[i].c_str());
                }
            // The run's time field read as a decimal number, e.g. "093000" gives 93000; it is the
            // session number that logins are matched on.
            const int32_t session_number = static_cast<int32_t>(strtol(time, nullptr, 10));
            rc = nnf ? run_nnf(copies, request_report, response_report, session_number)
                     : run_plain(copies, request_report, response_report, session_number);
            // A failing run ends the day: its copies are removed and later runs are not analysed.
            if (rc != KI_SUCCESS) {
                for (const std::string &copy : copies)
                    if (!copy.empty())
                        fs::remove(copy, ignored);
                return rc;
            }
            // After a plain run the host-side copies are removed and the client-side copies are
            // kept; nnf runs keep both.
            if (!nnf) {
                fs::remove(copies[HOST_REQUEST], ignored);
                fs::remove(copies[HOST_RESPONSE], ignored);
            }
            analysed = true;
        }
        if (analysed)
            return KI_SUCCESS;
        if (logger_)
            KI_LOG(logger_, BUSINESS_ERROR, "No production session of the day [%s] in the gateway's log directory [%s]",
                   day_.date, day_.log_directory);
        *day_.error_code = ANALYSIS_NO_PRODUCTION_SESSION;
        return KI_INCOMPLETE;
    }

  private:
    int check_flags() {
        return analysis_check_flags(day_.reset_flag, day_.stop_statistics_flag, day_.error_code);
    }
    // The names in the directory that match the pattern, in ascending order, with the flag check
    // before every entry.
    int list(const std::string &directory, const char *pattern, std::vector<std::string> *names) {
        // An unreadable directory gives ANALYSIS_DIRECTORY_ERROR, and a raised flag stops the
        // listing with the flag's code.
        std::error_code error;
        std::filesystem::directory_iterator it(directory, error);
        if (error) {
            if (logger_)
                KI_LOG(logger_, 0, "opendir failed %s", directory.c_str());
            *day_.error_code = ANALYSIS_DIRECTORY_ERROR;
            return KI_INCOMPLETE;
        }
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            const int rc = check_flags();
            if (rc != KI_SUCCESS)
                return rc;
            const std::string name = it->path().filename().string();
            if (fnmatch(pattern, name.c_str(), 0) == 0)
                names->push_back(name);
            // An error from the last increment ends the listing with the names gathered so far.
            if (error)
                break;
        }
        // For one log name and date, ascending order takes the runs by their time field as text.
        std::sort(names->begin(), names->end());
        return KI_SUCCESS;
    }
    internal_latency_context_struct context(int32_t session_number) const {
        return internal_latency_context_struct{day_.reader, day_.reset_flag, day_.stop_statistics_flag, day_.error_code,
                                               day_.users, session_number, day_.pace};
    }
    // Logs KI_ERROR and KI_EXITED and passes every code on unchanged.
    int outcome(int rc, bool response, bool nnf) {
        if (rc == KI_ERROR && logger_)
            KI_LOG(logger_, 5, response ? "ZEM internal response latency calculation failed"
                                        : "ZEM internal REQUEST latency calculation failed");
        if (rc == KI_EXITED && logger_)
            KI_LOG(logger_, 0, "%s", exited_text(market_, nnf ? ANALYSIS_NNF : ANALYSIS_PLAIN, response));
        return rc;
    }
    // The request pass runs only after the response pass succeeded; both append to the day's
    // reports, so the records of all runs collect in the same two files.
    int run_plain(const std::string (&copies)[LOG_COUNT], const std::string &request_report,
                  const std::string &response_report, int32_t session_number) {
        internal_latency_context_struct c = context(session_number);
        int rc = internal_latency_response_pass(&c, copies[HOST_RESPONSE].c_str(), copies[CLIENT_RESPONSE].c_str(),
                                                response_report.c_str());
        if (rc != KI_SUCCESS)
            return outcome(rc, true, false);
        rc = internal_latency_request_pass(&c, copies[CLIENT_REQUEST].c_str(), copies[HOST_REQUEST].c_str(),
                                           request_report.c_str());
        return outcome(rc, false, false);
    }
    // Response first, then request, with the same early stop as run_plain.
    int run_nnf(const std::string (&copies)[LOG_COUNT], const std::string &request_report,
                const std::string &response_report, int32_t session_number) {
        internal_latency_context_struct c = context(session_number);
        int rc = internal_latency_nnf_pass(&c, copies[CLIENT_RESPONSE].c_str(), response_report.c_str(),
                                           INTERNAL_LATENCY_RESPONSE);
        if (rc != KI_SUCCESS)
            return outcome(rc, true, true);
        rc = internal_latency_nnf_pass(&c, copies[HOST_REQUEST].c_str(), request_report.c_str(),
                                       INTERNAL_LATENCY_REQUEST);
        return outcome(rc, false, true);
    }

    const internal_latency_day_struct &day_;
    const analysis_market_struct &market_;
    logger_object_struct *logger_;
};

}  // namespace

// Output "/out", market "MKT", date D and the request kind give
// "/out/MKT_Request.D.repository.dat"; any other kind gives "_Response.".
std::string internal_latency_report_path(const char *output_directory, const char *market_name, const char *date,
                                         int kind) {
    return std::string(output_directory) + "/" + market_name +
           (kind == INTERNAL_LATENCY_REQUEST ? "_Request." : "_Response.") + date + ".repository.dat";
}

int internal_latency_day(const internal_latency_day_struct &day) {
    day_step step(day);
    return step.run();
}
