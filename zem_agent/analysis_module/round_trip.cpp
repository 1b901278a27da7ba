/*
 * Measures a day's round-trip times by pairing logged client requests with their responses. For
 * each session, found by the names of its request and response logs, session_pass reads both files
 * in batches of up to RTT_BATCH timed entries and pairs them through rtt_pairs. It keeps the
 * unpaired entries in pending arrays for later batches and writes each pair as an encoded record
 * to a session file. day_sessions then appends the session files, in ascending session order, to
 * the day file and deletes them. The four work arrays live in rtt_day_state_struct and are
 * reserved once by rtt_make_day_file before any pass.
 */
#include "analysis_module/round_trip.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "analysis_module/analysis_market.h"
#include "analysis_module/internal_latency.h"
#include "byte_order.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "zem_agent_processor/report_file.h"
#include "zem_agent_processor/statistics_request.h"

namespace {

constexpr uint16_t ORDER_ERROR_OUT = 2231;
constexpr uint16_t ORDER_ERROR_OUT_TR = 20231;
// A 2231 carrying this error code is not timed (see rtt_response_taken); the translated 20231 has
// no such exception.
constexpr uint16_t ORDER_ERROR_NOT_TAKEN = 16308;

bool in(uint16_t transcode, std::initializer_list<uint16_t> set) {
    return std::find(set.begin(), set.end(), transcode) != set.end();
}

enum pair_group { BY_ORDER_NUMBER, BY_REFERENCE };
// Lists end at the first 0.
struct pairing_row {
    uint16_t requests[2];
    pair_group group;
    uint16_t responses[5];
};
// Zero slots are skipped, so transcode 0 is never listed, and a short row's zero-filled tail
// matches nothing.
template <size_t N>
bool listed(uint16_t transcode, const uint16_t (&list)[N]) {
    for (uint16_t t : list)
        if (t != 0 && t == transcode)
            return true;
    return false;
}
// Each row holds the requests it times, how a response is tied to one, and the responses that
// answer them. Each request transcode here appears in exactly one row.
const pairing_row PAIRING[] = {
    {{2000, 20000}, BY_REFERENCE, {2073, 2170, 2231, 20073, 20231}},
    {{2040, 20040}, BY_ORDER_NUMBER, {2042, 2074, 20042, 20074}},
    {{2070, 20070}, BY_ORDER_NUMBER, {2072, 2075, 20072, 20075}},
    {{2100}, BY_REFERENCE, {2124, 2154}},
    {{2102}, BY_REFERENCE, {2125, 2155}},
    {{2104}, BY_REFERENCE, {2126, 2156}},
    {{2106}, BY_ORDER_NUMBER, {2127, 2130}},
    {{2118}, BY_ORDER_NUMBER, {2133, 2136}},
};

uint16_t transcode_of(const analysis_record_struct &r, int flavour) {
    return flavour == ANALYSIS_NNF ? r.nnf_message_header.transcode : r.plain_message_header.transcode;
}

// Turns a timed record into a pairing entry, with times in microseconds from
// ki_calc_micro_timestamp_diff. nnf requests use the logged request stamp and nnf responses the
// stamp, both against a zero base. Plain records use the stamp against their own file header's
// base. The entry starts zeroed, so matched is 0.
void fill_entry(const analysis_record_struct &r, int flavour, int kind, int32_t base_seconds,
                int32_t base_nanoseconds, rtt_entry_struct *entry) {
    *entry = rtt_entry_struct{};
    const analysis_message_header_struct &h = flavour == ANALYSIS_NNF ? r.nnf_message_header : r.plain_message_header;
    if (flavour == ANALYSIS_NNF) {
        const analysis_log_fields_struct f = analysis_nnf_log_fields(r);
        // Every caller here passes one of the two latency kinds; any other kind would leave time
        // at 0.
        if (kind == INTERNAL_LATENCY_REQUEST)
            entry->time = static_cast<double>(ki_calc_micro_timestamp_diff(0, 0, f.request_seconds, f.request_nanoseconds));
        else if (kind == INTERNAL_LATENCY_RESPONSE)
            entry->time = static_cast<double>(ki_calc_micro_timestamp_diff(0, 0, f.stamp_seconds, f.stamp_nanoseconds));
        entry->tws_nw_handle = f.tws_nw_handle;
    } else {
        const analysis_log_fields_struct f = analysis_plain_log_fields(r);
        entry->time = static_cast<double>(
            ki_calc_micro_timestamp_diff(base_seconds, base_nanoseconds, f.stamp_seconds, f.stamp_nanoseconds));
        entry->tws_nw_handle = f.tws_nw_handle;
    }
    // At most RTT_HOST_TIME_SIZE - 1 bytes go into the zeroed entry, so host_time always ends in a
    // zero byte.
    const size_t host_time_length = strnlen(r.host_time, RTT_HOST_TIME_SIZE - 1);
    std::memcpy(entry->host_time, r.host_time, host_time_length);
    entry->user_id = h.user_id;
    // Stored as int16_t; rtt_pairs casts it back to uint16_t, and every listed transcode (up to
    // 20231) fits both.
    entry->transcode = static_cast<int16_t>(h.transcode);
    entry->order_reference = r.order_reference;
    entry->order_number = r.order_number;
    entry->machine_number = r.machine_number;
}


// One pass over a session's request and response logs, writing its pairs to rtt_file. It works in
// the shared day state's arrays, which run clears first, and owns the two log streams, which its
// destructor closes; copying is deleted for that reason.
class session_pass {
  public:
    session_pass(rtt_day_state_struct *state, int32_t *error_code, int32_t session_number, FILE *rtt_file)
        : s_(*state), error_code_(error_code), session_number_(session_number), rtt_file_(rtt_file),
          flavour_(state->reader->flavour), logger_(state->reader->logger) {}
    session_pass(const session_pass &) = delete;
    session_pass &operator=(const session_pass &) = delete;
    ~session_pass() {
        if (requests_)
            fclose(requests_);
        if (responses_)
            fclose(responses_);
    }

    // Returns KI_SUCCESS when both logs have been read to their end, or KI_INCOMPLETE on an open,
    // header or pending-limit failure (error_code set). It returns KI_ERROR when a record cannot
    // be unpacked, or whatever non-success the flag check gives.
    int run(const char *request_path, const char *response_path) {
        s_.current_requests.clear();
        s_.current_responses.clear();
        s_.pending_requests.clear();
        s_.pending_responses.clear();
        if (!open(request_path, &requests_, &request_buffer_) || !open(response_path, &responses_, &response_buffer_))
            return KI_INCOMPLETE;
        // Each file's header supplies the base time that plain stamps are measured from; a file
        // shorter than the header is a header error.
        if (!read_base(requests_, &request_base_) || !read_base(responses_, &response_base_)) {
            *error_code_ = ANALYSIS_FILE_HEADER_ERROR;
            return KI_INCOMPLETE;
        }
        time_t mark = time(nullptr);
        bool requests_ended = false, responses_ended = false;
        // Each round fills both current arrays, pairs them, then carries the unpaired entries
        // forward. Pending entries still unpaired when both files end are dropped unwritten.
        for (;;) {
            const int flags = analysis_check_flags(s_.reset_flag, s_.stop_statistics_flag, error_code_);
            if (flags != KI_SUCCESS)
                return flags;
            // Responses of nnf FO and CD are decoded as host packets (mode 5); CM's nnf responses
            // and all plain ones use mode 0 and are left undecoded. Requests use 5 for nnf and 0
            // for plain.
            const int response_mode =
                flavour_ == ANALYSIS_NNF && s_.reader->market != &ANALYSIS_MARKET_CM ? ANALYSIS_PACKET_DECODE : 0;
            if (batch(requests_, &requests_ended, INTERNAL_LATENCY_REQUEST, flavour_ == ANALYSIS_NNF ? 5 : 0,
                      request_base_, &s_.current_requests) != KI_SUCCESS ||
                batch(responses_, &responses_ended, INTERNAL_LATENCY_RESPONSE, response_mode, response_base_,
                      &s_.current_responses) != KI_SUCCESS)
                return KI_ERROR;
            // Older entries pair first: pending requests claim current responses before current
            // requests can. Pending is never matched against pending, because each such pair was
            // already tried in the round when the later of the two arrived, and matched flags only
            // ever get set.
            match(s_.pending_requests, s_.current_responses);
            match(s_.current_requests, s_.pending_responses);
            match(s_.current_requests, s_.current_responses);
            // Matched pending entries are removed before unmatched current ones are appended,
            // which keeps pending within RTT_PENDING_LIMIT and within its reserved capacity.
            compact(&s_.pending_requests);
            compact(&s_.pending_responses);
            if (!move(s_.current_requests, &s_.pending_requests, "tws_request_messages_pending_array") ||
                !move(s_.current_responses, &s_.pending_responses, "tws_response_messages_pending_array"))
                return KI_INCOMPLETE;
            s_.current_requests.clear();
            s_.current_responses.clear();
            const time_t now = time(nullptr);
            // At most one 10 ms sleep per wall-clock second, and only when pace is set.
            if (now > mark) {
                mark = now;
                if (s_.pace)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The batch that reached each file's end has already been paired above before this
            // return.
            if (requests_ended && responses_ended)
                return KI_SUCCESS;
        }
    }

  private:
    struct base_time {
        int32_t seconds = 0, nanoseconds = 0;
    };

    // Update mode requires the file to exist and be writable. The buffer is set before any read,
    // as setvbuf requires. If the buffer cannot be allocated, the stream keeps its default
    // buffering and the open still succeeds.
    bool open(const char *path, FILE **file, std::unique_ptr<char[]> *buffer) {
        *file = fopen(path, "rb+");
        if (*file) {
            buffer->reset(new (std::nothrow) char[ANALYSIS_READ_BUFFER_SIZE]);
            if (*buffer)
                setvbuf(*file, buffer->get(), _IOFBF, ANALYSIS_READ_BUFFER_SIZE);
            return true;
        }
        if (logger_)
            KI_LOG(logger_, 0, "Unable to open input binary file [%s] in Read mode", path);
        *error_code_ = ANALYSIS_FILE_OPEN_ERROR;
        return false;
    }
    // Consumes the file header that analysis_populate_record expects the caller to have read,
    // leaving the stream at the first record.
    static bool read_base(FILE *file, base_time *base) {
        uint8_t header[BINARY_LOG_FILE_HEADER_SIZE];
        if (fread(header, 1, sizeof header, file) != sizeof header)
            return false;
        base->seconds = static_cast<int32_t>(get_le32(header + BLFH_SECONDS));
        base->nanoseconds = static_cast<int32_t>(get_le32(header + BLFH_NANOSECONDS));
        return true;
    }
    // Appends timed entries until current holds RTT_BATCH or the file ends; with the reserve made
    // by rtt_make_day_file, emplace_back does not reallocate. Records that rtt_request_taken or
    // rtt_response_taken rejects are read and dropped. KI_END_OF_FILE ends this file's reading for
    // the rest of the pass.
    int batch(FILE *file, bool *ended, int kind, int packet_mode, const base_time &base,
              std::vector<rtt_entry_struct> *current) {
        while (!*ended && current->size() < static_cast<size_t>(RTT_BATCH)) {
            record_ = analysis_record_struct{};
            const int rc = analysis_populate_record(s_.reader, file, &record_, packet_mode, 0, nullptr, 0);
            if (rc == KI_ERROR)
                return KI_ERROR;
            if (rc == KI_END_OF_FILE) {
                *ended = true;
                break;
            }
            const uint16_t transcode = transcode_of(record_, flavour_);
            const uint16_t error = flavour_ == ANALYSIS_NNF ? record_.nnf_message_header.error_code
                                                            : record_.plain_message_header.error_code;
            const bool taken = kind == INTERNAL_LATENCY_REQUEST ? rtt_request_taken(flavour_, transcode)
                                                                : rtt_response_taken(flavour_, transcode, error);
            if (!taken)
                continue;
            current->emplace_back();
            fill_entry(record_, flavour_, kind, base.seconds, base.nanoseconds, &current->back());
        }
        return KI_SUCCESS;
    }
    // Each unmatched request takes the first unmatched response, in vector order, that rtt_pairs
    // accepts. Both are then marked so neither pairs again, and each pair is written and counted
    // in record_count exactly once.
    void match(std::vector<rtt_entry_struct> &requests, std::vector<rtt_entry_struct> &responses) {
        for (rtt_entry_struct &request : requests) {
            if (request.matched)
                continue;
            for (rtt_entry_struct &response : responses) {
                if (response.matched || !rtt_pairs(request, response))
                    continue;
                write(request, response);
                request.matched = 1;
                response.matched = 1;
                ++s_.record_count;
                break;
            }
        }
    }
    void write(const rtt_entry_struct &request, const rtt_entry_struct &response) {
        rtt_record_struct r{};
        // The microsecond difference, truncated toward zero: 1500.7 - 200.2 = 1300.5 gives 1300.
        r.rtt = static_cast<int32_t>(static_cast<int64_t>(response.time - request.time));
        // Nine bytes hold the HH:MM:SS text and its terminator; the rest of the field stays zero
        // from r{}.
        std::memcpy(r.response_host_time, response.host_time, 9);
        r.user_id = response.user_id;
        r.request_transcode = request.transcode;
        r.response_transcode = response.transcode;
        r.order_reference = response.order_reference;
        r.order_number = response.order_number;
        // Login key and number come from the day's user list, looked up by the response's user,
        // network handle and this session's number.
        const analysis_login_lookup_struct login =
            analysis_user_list_lookup(s_.users, response.user_id, response.tws_nw_handle, session_number_);
        r.login_key = static_cast<int32_t>(login.login_key);
        r.login_number = static_cast<int16_t>(login.login_number);
        r.request_time = request.time;
        r.response_time = response.time;
        r.machine_number = response.machine_number;
        uint8_t bytes[RTT_RECORD_SIZE];
        rtt_record_encode(r, bytes);
        fwrite(bytes, sizeof bytes, 1, rtt_file_);
    }
    // Erase-remove keeps the unmatched entries in their order, so older ones still get first claim
    // in later rounds.
    static void compact(std::vector<rtt_entry_struct> *pending) {
        pending->erase(std::remove_if(pending->begin(), pending->end(), [](const rtt_entry_struct &e) { return e.matched; }),
                       pending->end());
    }
    // Appends the unmatched current entries. Reaching RTT_PENDING_LIMIT fails the pass with
    // ANALYSIS_PENDING_FULL rather than growing past the reserve, and entries already appended
    // stay.
    bool move(const std::vector<rtt_entry_struct> &current, std::vector<rtt_entry_struct> *pending, const char *name) {
        for (const rtt_entry_struct &entry : current) {
            if (entry.matched)
                continue;
            if (pending->size() >= RTT_PENDING_LIMIT) {
                if (logger_)
                    KI_LOG(logger_, 1, "%s is already full, but we have more data to add into array", name);
                *error_code_ = ANALYSIS_PENDING_FULL;
                return false;
            }
            pending->push_back(entry);
        }
        return true;
    }

    rtt_day_state_struct &s_;
    int32_t *error_code_;
    int32_t session_number_;
    FILE *rtt_file_;
    int flavour_;
    logger_object_struct *logger_;
    FILE *requests_ = nullptr;
    FILE *responses_ = nullptr;
    std::unique_ptr<char[]> request_buffer_, response_buffer_;  // outlive the files (closed first)
    base_time request_base_, response_base_;
    analysis_record_struct record_{};
};

}  // namespace

// Packed little-endian layout with no padding: rtt at 0, host time from 4 (RTT_HOST_TIME_SIZE
// bytes), user at 14, and the two transcodes at 18 and 20. Then come the order reference at 22,
// the order number as a double at 26, the login key at 34, the login number at 38, the request and
// response times at 40 and 48, and the machine number at 56. Any bytes after 56 up to
// RTT_RECORD_SIZE are zero.
void rtt_record_encode(const rtt_record_struct &r, uint8_t *out) {
    std::memset(out, 0, RTT_RECORD_SIZE);
    put_le32(out + 0, static_cast<uint32_t>(r.rtt));
    std::memcpy(out + 4, r.response_host_time, RTT_HOST_TIME_SIZE);
    put_le32(out + 14, static_cast<uint32_t>(r.user_id));
    put_le16(out + 18, static_cast<uint16_t>(r.request_transcode));
    put_le16(out + 20, static_cast<uint16_t>(r.response_transcode));
    put_le32(out + 22, static_cast<uint32_t>(r.order_reference));
    put_le_double(out + 26, r.order_number);
    put_le32(out + 34, static_cast<uint32_t>(r.login_key));
    put_le16(out + 38, static_cast<uint16_t>(r.login_number));
    put_le_double(out + 40, r.request_time);
    put_le_double(out + 48, r.response_time);
    out[56] = r.machine_number;
}

// The inverse of rtt_record_encode over the same offsets; in must hold a whole record.
rtt_record_struct rtt_record_decode(const uint8_t *in) {
    rtt_record_struct r{};
    r.rtt = static_cast<int32_t>(get_le32(in + 0));
    std::memcpy(r.response_host_time, in + 4, RTT_HOST_TIME_SIZE);
    r.user_id = static_cast<int32_t>(get_le32(in + 14));
    r.request_transcode = static_cast<int16_t>(get_le16(in + 18));
    r.response_transcode = static_cast<int16_t>(get_le16(in + 20));
    r.order_reference = static_cast<int32_t>(get_le32(in + 22));
    r.order_number = get_le_double(in + 26);
    r.login_key = static_cast<int32_t>(get_le32(in + 34));
    r.login_number = static_cast<int16_t>(get_le16(in + 38));
    r.request_time = get_le_double(in + 40);
    r.response_time = get_le_double(in + 48);
    r.machine_number = in[56];
    return r;
}

bool rtt_pairs(const rtt_entry_struct &request, const rtt_entry_struct &response) {
    // An answer logged before the request (the exchange's own cancellation of the order, say)
    // answers some other request or none.
    if (response.time < request.time)
        return false;
    // Nor does one logged past the bound: that request never had its answer, a later one did.
    if (response.time - request.time > RTT_MAX_PAIRING_US)
        return false;
    const uint16_t rq = static_cast<uint16_t>(request.transcode);
    const uint16_t rs = static_cast<uint16_t>(response.transcode);
    // The first row listing the request decides, and a response outside that row never pairs.
    // Request 2040 with response 2074 pairs if the order numbers are equal; with response 2073 it
    // never does, since 2073 belongs to the 2000 row.
    for (const pairing_row &row : PAIRING) {
        if (!listed(rq, row.requests))
            continue;
        if (!listed(rs, row.responses))
            return false;
        // Order-number rows compare only the order number, a double compared exactly; reference
        // rows need reference, user and network handle all equal.
        if (row.group == BY_ORDER_NUMBER)
            return request.order_number == response.order_number;
        return request.order_reference == response.order_reference && request.user_id == response.user_id &&
               request.tws_nw_handle == response.tws_nw_handle;
    }
    return false;
}

// Plain logs time only the eight 2xxx requests; nnf logs also time 20000, 20040 and 20070.
bool rtt_request_taken(int flavour, uint16_t transcode) {
    if (in(transcode, {2000, 2040, 2070, 2100, 2102, 2104, 2106, 2118}))
        return true;
    return flavour == ANALYSIS_NNF && in(transcode, {20000, 20040, 20070});
}

// 2231 is timed unless it carries error 16308; the nnf 20231 is timed whatever its error code.
bool rtt_response_taken(int flavour, uint16_t transcode, uint16_t error_code) {
    if (transcode == ORDER_ERROR_OUT)
        return error_code != ORDER_ERROR_NOT_TAKEN;
    if (in(transcode, {2042, 2072, 2073, 2074, 2075, 2124, 2125, 2126, 2127, 2130, 2133, 2136, 2154, 2155, 2156, 2170}))
        return true;
    return flavour == ANALYSIS_NNF && in(transcode, {20042, 20072, 20073, 20074, 20075, ORDER_ERROR_OUT_TR});
}

int rtt_session_pass(rtt_day_state_struct *state, const char *request_path, const char *response_path,
                     int32_t *error_code, int32_t session_number, FILE *rtt_file) {
    session_pass pass(state, error_code, session_number, rtt_file);
    return pass.run(request_path, response_path);
}

// ---- The day

namespace {

// Chosen by the market object's address; any market other than FO and CD gets the generic text.
const char *rtt_all_sessions_failed_text(const analysis_market_struct &market) {
    if (&market == &ANALYSIS_MARKET_FO)
        return "fo_calulate_latency_for_all_sessions() failed";
    if (&market == &ANALYSIS_MARKET_CD)
        return "cd_calulate_latency_for_all_sessions() failed";
    return "calulate_latency_for_all_sessions() failed";
}

// Walks one day's sessions in the output directory. It runs a pass over each request/response log
// pair into its own session file, then joins the session files in ascending session order into the
// day file.
class day_sessions {
  public:
    day_sessions(rtt_day_state_struct *state, const char *output_directory, const char *date, int32_t *error_code)
        : s_(*state), out_(output_directory), date_(date), error_code_(error_code), logger_(state->reader->logger),
          mkt_(state->reader->market->name) {}

    int run(FILE *day_file) {
        const bool nnf = s_.reader->flavour == ANALYSIS_NNF;
        // nnf request logs carry the th_ prefix and plain ones tws_; the two wildcards after the
        // date take the time and one further name part.
        const std::string request_pattern = mkt_ +
                                            (nnf ? "_th_network_handler_thread_request." : "_tws_network_handler_thread_request.") +
                                            date_ + ".*.*.dat";
        std::vector<std::string> requests;
        int rc = list(request_pattern, &requests);
        if (rc != KI_SUCCESS)
            return rc;
        std::vector<int32_t> sessions;
        for (const std::string &request : requests) {
            char date[256] = "", time[256] = "";
            // The name's second and third dot-separated parts are the date and time:
            // "x_request.d.0915.2.dat" gives date "d" and time "0915". Names lacking either part
            // are skipped.
            if (sscanf(request.c_str(), "%*[^.].%255[^.].%255[^.]", date, time) != 2)
                continue;
            std::vector<std::string> responses;
            // Response names always carry the tws prefix and must share the request's date and
            // time; each match is one session.
            if ((rc = list(mkt_ + "_tws_network_handler_thread_response." + date + "." + time + ".*.dat", &responses)) !=
                KI_SUCCESS)
                return rc;
            for (const std::string &response : responses) {
                // The session number is the time part read as a decimal: "0915" gives 915.
                const int32_t session_number = static_cast<int32_t>(strtol(time, nullptr, 10));
                sessions.push_back(session_number);
                // Checked after the push, so reaching RTT_MAX_SESSIONS already fails: at most
                // RTT_MAX_SESSIONS - 1 sessions are processed.
                if (sessions.size() >= static_cast<size_t>(RTT_MAX_SESSIONS)) {
                    if (logger_)
                        KI_LOG(logger_, 0, "To Many ZEM Sessios [%d]", RTT_MAX_SESSIONS);
                    *error_code_ = ANALYSIS_TOO_MANY_SESSIONS;
                    return KI_INCOMPLETE;
                }
                const std::string session_path = session_file(session_number);
                std::remove(session_path.c_str());
                FILE *session_rtt = report_file_open(session_path.c_str(), "wb");
                if (!session_rtt) {
                    if (logger_)
                        KI_LOG(logger_, 0, "Unable to open output binary file [%s] in Write mode", session_path.c_str());
                    *error_code_ = ANALYSIS_FILE_OPEN_ERROR;
                    return KI_INCOMPLETE;
                }
                const std::string request_path = out_ + "/" + request, response_path = out_ + "/" + response;
                rc = rtt_session_pass(&s_, request_path.c_str(), response_path.c_str(), error_code_, session_number,
                                      session_rtt);
                // Even a pass that succeeded fails the session if analysis_report_written rejects
                // the session file.
                if (rc == KI_SUCCESS && !analysis_report_written(session_rtt, session_path.c_str(), error_code_, logger_))
                    rc = KI_INCOMPLETE;
                // Both logs are deleted whatever the pass returned. On failure the partial session
                // file is deleted too, and the day stops.
                remove_logged(request_path);
                remove_logged(response_path);
                fclose(session_rtt);
                if (rc != KI_SUCCESS) {
                    std::remove(session_path.c_str());
                    return rc;
                }
            }
        }
        // A day without a single matching request/response pair is incomplete.
        if (sessions.empty()) {
            *error_code_ = ANALYSIS_NO_PRODUCTION_SESSION;
            return KI_INCOMPLETE;
        }
        // Numeric order, not name order: session 930 joins before 1000, though "1000" sorts first
        // as text.
        std::sort(sessions.begin(), sessions.end());
        for (int32_t session_number : sessions)
            if ((rc = join(session_number, day_file)) != KI_SUCCESS)
                return rc;
        const std::string day_path = rtt_day_file_path(out_.c_str(), mkt_.c_str(), date_.c_str());
        return analysis_report_written(day_file, day_path.c_str(), error_code_, logger_) ? KI_SUCCESS : KI_INCOMPLETE;
    }

  private:
    int check_flags() {
        return analysis_check_flags(s_.reset_flag, s_.stop_statistics_flag, error_code_);
    }
    // The matching names of the output directory in ascending order, the flags checked before each.
    int list(const std::string &pattern, std::vector<std::string> *names) {
        std::error_code error;
        std::filesystem::directory_iterator it(out_, error);
        if (error) {
            if (logger_)
                KI_LOG(logger_, 0, "opendir failed %s", out_.c_str());
            *error_code_ = ANALYSIS_DIRECTORY_ERROR;
            return KI_INCOMPLETE;
        }
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            const int rc = check_flags();
            if (rc != KI_SUCCESS)
                return rc;
            const std::string name = it->path().filename().string();
            if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
                names->push_back(name);
            if (error)
                break;
        }
        std::sort(names->begin(), names->end());
        return KI_SUCCESS;
    }
    std::string session_file(int32_t session_number) const {
        return out_ + "/" + mkt_ + "_rtt_all." + date_ + "." + std::to_string(session_number) + ".repository.dat";
    }
    void remove_logged(const std::string &path) {
        if (std::remove(path.c_str()) != 0 && logger_) {
            const int error = errno;
            KI_LOG(logger_, 0, "Error in removing file[%s][%d - %s]", path.c_str(), error, strerror(error));
        }
    }
    // Copies whole records from a session file into the day file, then deletes the session file. A
    // trailing partial record is not copied, and a flag stop returns with the session file left in
    // place.
    int join(int32_t session_number, FILE *day_file) {
        const std::string path = session_file(session_number);
        FILE *session_rtt = fopen(path.c_str(), "rb");
        if (!session_rtt) {
            if (logger_)
                KI_LOG(logger_, 0, "Unable to open output binary file [%s] in Read mode", path.c_str());
            *error_code_ = ANALYSIS_FILE_OPEN_ERROR;
            return KI_INCOMPLETE;
        }
        uint8_t record[RTT_RECORD_SIZE];
        for (;;) {
            // Peeks one byte so the flags are checked only while data remain; ungetc puts it back
            // for the fread.
            const int c = getc(session_rtt);
            if (c == EOF)
                break;
            ungetc(c, session_rtt);
            const int rc = check_flags();
            if (rc != KI_SUCCESS) {
                fclose(session_rtt);
                return rc;
            }
            if (fread(record, 1, sizeof record, session_rtt) != sizeof record)
                break;
            fwrite(record, sizeof record, 1, day_file);
        }
        fclose(session_rtt);
        std::remove(path.c_str());
        return KI_SUCCESS;
    }

    rtt_day_state_struct &s_;
    std::string out_;
    std::string date_;
    int32_t *error_code_;
    logger_object_struct *logger_;
    std::string mkt_;
};

}  // namespace

std::string rtt_day_file_path(const char *output_directory, const char *market_name, const char *date) {
    return std::string(output_directory) + "/" + market_name + "_rtt_all." + date + ".repository.dat";
}

int rtt_all_sessions(rtt_day_state_struct *state, const char *output_directory, const char *date,
                     int32_t *error_code, FILE *day_file) {
    day_sessions step(state, output_directory, date, error_code);
    return step.run(day_file);
}

namespace {

// The day's work arrays, reserved whole so that no session pass allocates; false (logged, none
// kept) when the memory cannot be had.
bool allocate_work_arrays(rtt_day_state_struct *state) {
    const struct {
        std::vector<rtt_entry_struct> *array;
        size_t size;
        const char *text;
    } arrays[] = {
        {&state->current_requests, RTT_BATCH,
         "Error while allocating Memory fortws_request_messages_current_array"},
        {&state->current_responses, RTT_BATCH,
         "Error while allocating Memory fortws_response_messages_current_array "},
        {&state->pending_requests, RTT_PENDING_LIMIT,
         "Error while allocating Memory fortws_request_messages_pending_array "},
        {&state->pending_responses, RTT_PENDING_LIMIT,
         "Error while allocating Memory fortws_response_messages_pending_array "},
    };
    // reserve either succeeds or throws. On the first failure, all four arrays, those already
    // reserved included, are swapped with empty vectors so their memory is released.
    for (const auto &a : arrays) {
        try {
            a.array->reserve(a.size);
        } catch (const std::bad_alloc &) {
            if (state->reader->logger)
                KI_LOG(state->reader->logger, 0, "%s", a.text);
            for (const auto &made : arrays)
                std::vector<rtt_entry_struct>().swap(*made.array);
            return false;
        }
    }
    return true;
}

}  // namespace

// Builds the day's RTT file: it removes any previous one, reserves the work arrays, runs every
// session and closes the file. record_count restarts at 0 for the day. Only a KI_ERROR result gets
// the market's failure line logged here.
int rtt_make_day_file(rtt_day_state_struct *state, const char *output_directory, const char *date,
                      int32_t *error_code) {
    const std::string path = rtt_day_file_path(output_directory, state->reader->market->name, date);
    std::remove(path.c_str());
    FILE *day_file = report_file_open(path.c_str(), "wb");
    if (!day_file) {
        if (state->reader->logger)
            KI_LOG(state->reader->logger, 0, "Unable to open output binary file [%s] in Write mode", path.c_str());
        *error_code = ANALYSIS_FILE_OPEN_ERROR;
        return KI_INCOMPLETE;
    }
    state->record_count = 0;
    if (!allocate_work_arrays(state)) {
        fclose(day_file);
        return KI_ERROR;
    }
    const int rc = rtt_all_sessions(state, output_directory, date, error_code, day_file);
    fclose(day_file);
    if (rc == KI_ERROR && state->reader->logger)
        KI_LOG(state->reader->logger, 0, "%s", rtt_all_sessions_failed_text(*state->reader->market));
    return rc;
}
