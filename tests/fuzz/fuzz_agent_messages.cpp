// Fuzz target of what the agent reads in the QUELM server's messages once a frame has passed the
// link: the text header (read by the link, taken off by the processing thread) and, by
// transcode, the statistics request body (also when the agent is busy), the upload
// confirmation, the logon answer (whose body the target can encipher with the agent's receive
// key, so that the input chooses the deciphered text) and the market details answer. One
// message per input goes through the processing thread's handler in a session state the input
// picks. Whatever the bytes: the handler fails only on a logon answer it cannot use, every
// answer carries a header that reads back with its body's length, only valid requests for
// installed CM and FO reach the analyses, and a session id taken from a logon answer is the one
// in the session file. The body readers also run on exact copies, so that an over-read trips
// the sanitizer.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_message.h"
#include "fuzz_require.h"
#include "fuzz_temp_dir.h"
#include "ki_status.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/box_status.h"
#include "zem_agent_processor/encryption_util.h"
#include "zem_agent_processor/fe_client_session_info.h"
#include "zem_agent_processor/statistics_request.h"
#include "zem_agent_processor/zem_agent_data_proc.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

constexpr const char *SEND_KEY = "quelm-send-key-of-the-fuzz-agent";
constexpr const char *RECEIVE_KEY = "quelm-receive-key-of-fuzz-agent!";
constexpr int32_t AGENT_NW_HANDLE = 3;
// The longest payload a frame carries.
constexpr size_t MAX_PAYLOAD = 2045;

struct harness {
    harness() {
        const std::string config = fuzz_temp_dir() + "/zem_agent.cfg";
        std::ofstream(config) << "QUELM_SEND_KEY=" << SEND_KEY << "\nQUELM_RECEIVE_KEY=" << RECEIVE_KEY << "\n";
        session_file = fuzz_temp_dir() + "/zem_agent_session.dat";
        proc = zem_agent_data_proc_info_create(config.c_str(), &allow_invitations, session_file.c_str(), nullptr);
        fuzz_require(proc != nullptr);
        // CM and FO installed, CD not.
        markets.market_count = ZEM_AGENT_MARKET_COUNT;
        markets.zem_info = records;
        for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) records[i].market_index = -1;
        for (int i : {MARKET_INDEX_CM, MARKET_INDEX_FO}) {
            records[i] = zem_info_struct{i, static_cast<int16_t>(10 + i), "127.0.0.1", "12345", "", "8.1", "", 1};
            ++markets.installed_market_count;
        }
        proc->zem_info_container = &markets;
        for (int i = 0; i < ANALYSED_MARKET_COUNT; ++i) proc->zem_agent_session_info->stop_statistics_flag[i] = &stop[i];
        for (auto &queue : request_queues) {
            queue = shared_queue_create(0);
            fuzz_require(queue != nullptr);
        }
    }

    std::string session_file;
    std::atomic<int16_t> allow_invitations{1};
    std::atomic<int16_t> stop[ANALYSED_MARKET_COUNT] = {};
    zem_info_struct records[ZEM_AGENT_MARKET_COUNT] = {};
    zem_info_container_struct markets{};
    zem_agent_data_proc_info_struct *proc = nullptr;
    shared_queue_struct *request_queues[PROCESSING_REQUEST_QUEUE_COUNT] = {};
};

harness &the_harness() {
    static harness *h = new harness;
    return *h;
}

// The message's header reads back, and its length field is the body's.
int check_answer_header(const message_struct *message, zem_agent_header_fields_struct *fields) {
    int consumed = 0;
    fuzz_require(zem_agent_header_parse(message->data, message->buffer_length, fields, &consumed));
    fuzz_require(fields->body_length == message->buffer_length - consumed);
    return consumed;
}

// A statistics answer's body: "count|" then "index|code|" pairs with the one code, then one zero byte.
void check_statistics_answer(const uint8_t *body, size_t length, int32_t code) {
    fuzz_require(length > 0 && body[length - 1] == '\0');
    const std::string text(reinterpret_cast<const char *>(body), length - 1);
    fuzz_require(text.find('\0') == std::string::npos && !text.empty() && text.back() == '|');
    std::vector<std::string> fields;
    for (size_t start = 0, bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(text.substr(start, bar - start));
    fuzz_require(fields.size() % 2 == 1);
    for (size_t i = 2; i < fields.size(); i += 2) fuzz_require(fields[i] == std::to_string(code));
}

// The body readers on an exact copy: nothing read past the end, what they report is consistent.
void check_body_readers(const uint8_t *body, size_t length) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    if (length > 0)
        std::memcpy(exact.get(), body, length);
    statistics_request_struct request{};
    statistics_request_parse(exact.get(), length, &request);
    fuzz_require(request.fields >= 0 && request.fields <= 2);
    fuzz_require(std::memchr(request.date, '\0', sizeof request.date) != nullptr);
    fuzz_require(request.date_length <= length && std::strlen(request.date) <= request.date_length);
    fuzz_require(request.fields == 2 || (request.count == 0 && request.index_count == 0));
    fuzz_require(request.index_count >= 0 && (request.index_count == 0 || request.index_count <= request.count));
    char small[40];
    const int n = statistics_answer_body(request, INVALID_MARKET_INDEX, small, sizeof small);
    fuzz_require(n < static_cast<int>(sizeof small) && std::memchr(small, '\0', sizeof small) != nullptr);
    if (n >= 0)
        fuzz_require(std::strlen(small) == static_cast<size_t>(n));
}

std::vector<uint8_t> enciphered(const uint8_t *plain, size_t length) {
    std::vector<uint8_t> out(length / ENCRYPTION_BLOCK_SIZE * ENCRYPTION_BLOCK_SIZE + 32);
    int out_length = 0;
    fuzz_require(encrypt_write_to_string(out.data(), static_cast<int>(out.size()), plain, static_cast<int>(length),
                                         RECEIVE_KEY, &out_length) == KI_SUCCESS);
    out.resize(static_cast<size_t>(out_length));
    return out;
}

}  // namespace

// Input: form byte (bits 0-1: the session idle waiting for the logon answer, waiting for the
// market details answer, or logged on (twice); bit 2 a statistics transaction runs; bit 3 the
// body is enciphered; bit 4 the session id is 7, else none), with bit 3 a header length byte;
// then the payload: the text header and its body (with bit 3: the header of that length, then
// the plain body, which the target enciphers and follows by the one byte every body ends with).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness &h = the_harness();
    if (size < 2)
        return 0;
    const uint8_t form = data[0];
    ++data;
    --size;
    std::vector<uint8_t> payload;
    if ((form & 8) != 0) {
        const size_t header = std::min<size_t>(data[0], size - 1);
        payload.assign(data + 1, data + 1 + header);
        const std::vector<uint8_t> body = enciphered(data + 1 + header, size - 1 - header);
        payload.insert(payload.end(), body.begin(), body.end());
        payload.push_back(0);
    } else {
        payload.assign(data, data + size);
    }
    if (payload.size() > MAX_PAYLOAD)
        return 0;

    zem_agent_data_proc_info_struct *proc = h.proc;
    zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    const int32_t states[] = {SESSION_LOGON_SENT, SESSION_MARKET_DETAILS_SENT, SESSION_LOGGED_ON, SESSION_LOGGED_ON};
    const int32_t expected[] = {AGENT_LOGON_RESPONSE, AGENT_MARKET_DETAILS_RESPONSE, -1, -1};
    session->session_state = states[form & 3];
    session->expected_transcode = expected[form & 3];
    session->session_id = (form & 16) != 0 ? 7 : -1;
    session->agent_nw_handle = AGENT_NW_HANDLE;
    const bool busy = (form & 4) != 0;
    if (busy)
        fe_client_session_info_set(proc->fe_client_session_info, 21, 22, nullptr);
    const int32_t id_before = session->session_id;

    // As the link delivers it.
    message_struct *message = message_create(static_cast<uint16_t>(payload.size()), NORMAL_MESSAGE);
    fuzz_require(message != nullptr);
    if (!payload.empty())
        std::memcpy(message->data, payload.data(), payload.size());
    message->agent_nw_handle = AGENT_NW_HANDLE;
    zem_agent_nw_handle_extract_message(message, ZEM_AGENT_HEADER_REMOVE, nullptr);
    const int16_t transcode = message->transcode;
    zem_agent_header_fields_struct header{};
    int consumed = 0;
    const bool has_header = zem_agent_header_parse(payload.data(), static_cast<uint16_t>(payload.size()), &header,
                                                   &consumed);
    if (has_header)
        check_body_readers(payload.data() + consumed, payload.size() - static_cast<size_t>(consumed));

    queue_struct *input = queue_create();
    queue_struct *output = queue_create();
    fuzz_require(input != nullptr && output != nullptr && queue_append(input, message) == KI_SUCCESS);
    const int status = zem_agent_data_proc_info_input_request_messages(proc, input, output, h.request_queues, nullptr);
    // KI_ERROR only ends the pass; of the server's messages only a logon answer that cannot be
    // used may give it.
    const bool logon_answer = has_header && transcode == AGENT_LOGON_RESPONSE && header.error_code == 0 &&
                              (form & 3) == 0;
    fuzz_require(status == 0 || (status == KI_RESTART && has_header && transcode == AGENT_RESTART_REQUEST) ||
                 (status == KI_ERROR && logon_answer));
    fuzz_require(queue_getcount(input) == 0);

    // The answers.
    const bool statistics = transcode == SUMMARY_STATISTICS_DOWNLOAD_REQUEST ||
                            transcode == DETAILED_STATISTICS_DOWNLOAD_REQUEST ||
                            transcode == MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST;
    bool market_list_sent = false;
    while (auto *answer = static_cast<message_struct *>(queue_getnext(output))) {
        zem_agent_header_fields_struct fields{};
        const int at = check_answer_header(answer, &fields);
        fuzz_require(answer->tag == NORMAL_MESSAGE || answer->tag == AGENT_LOGOFF_FLUSH);
        if (answer->tag == NORMAL_MESSAGE && statistics && fields.transcode == transcode + 1) {
            const int32_t code = answer->error_code;
            fuzz_require(code == AGENT_BUSY || code == INVALID_REQUEST_FORMAT || code == INVALID_MARKET_INDEX ||
                         code == MARKET_NOT_INSTALLED || code == ANALYSIS_ERROR);
            fuzz_require(busy == (code == AGENT_BUSY) || (busy && code == INVALID_REQUEST_FORMAT));
            if (code != INVALID_REQUEST_FORMAT || busy)
                check_statistics_answer(answer->data + at, answer->buffer_length - static_cast<size_t>(at), code);
        }
        if (fields.transcode == AGENT_MARKET_DETAILS) {
            market_list_sent = true;
            fuzz_require(fields.session_id == session->session_id);
        }
        message_destroy(answer);
    }
    fuzz_require(market_list_sent == (session->session_state == SESSION_MARKET_DETAILS_SENT &&
                                      session->expected_transcode == AGENT_MARKET_DETAILS_RESPONSE &&
                                      (form & 3) == 0));
    // A new session id is in the session file.
    if (session->session_id != id_before) {
        fuzz_require(market_list_sent);
        zem_agent_session_info_struct *reread =
            zem_agent_session_info_create(SEND_KEY, RECEIVE_KEY, h.session_file.c_str(), nullptr);
        fuzz_require(reread != nullptr && reread->session_id == session->session_id);
        zem_agent_session_info_destroy(reread);
    }

    // Requests handed to the analyses: valid ones only, for installed markets.
    int requested = 0;
    queue_struct *batch = queue_create();
    for (int i = 0; i < PROCESSING_REQUEST_QUEUE_COUNT; ++i) {
        shared_queue_retrieve_elements(h.request_queues[i], batch);
        while (auto *request = static_cast<message_struct *>(queue_getnext(batch))) {
            fuzz_require(statistics && !busy && request->market_index == i);
            fuzz_require(i == MARKET_INDEX_CM || i == MARKET_INDEX_FO);
            fuzz_require(proc->market_request_state[i] == STATISTICS_REQUESTED);
            statistics_request_struct body{};
            statistics_request_parse(request->data, request->buffer_length, &body);
            fuzz_require(statistics_date_valid(body) && body.count >= 1 && body.count <= STATISTICS_MAX_INDEXES);
            ++requested;
            message_destroy(request);
        }
    }
    queue_destroy(batch);
    fuzz_require(requested == proc->pending_response_count);
    fuzz_require(requested == 0 || proc->fe_client_session_info->active == 1);

    // Back to no transaction for the next input.
    zem_agent_data_proc_info_reset_transaction(proc, nullptr);
    fe_client_session_info_reset(proc->fe_client_session_info, nullptr);
    box_status_reset_default(proc->box_status);
    proc->file_upload_confirmation_flag = 1;
    queue_destroy(input);
    queue_destroy(output);
    return 0;
}
