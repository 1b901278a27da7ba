// The text header: its writer and its two readers.
#include "zem_agent_processor/zem_agent_header.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_message.h"
#include "ki_status.h"
#include "logger.h"

namespace {

// The seventh and last field, the body length, is the only one read as unsigned; the other six are
// read as signed longs.
constexpr int HEADER_FIELD_COUNT = 7;

// One field as a "%d"-style scan reads it (blanks, sign, digits), then its "|".
bool parse_field(const char *&cursor, bool is_unsigned, long *value) {
    char *end = nullptr;
    errno = 0;
    *value = is_unsigned ? static_cast<long>(std::strtoul(cursor, &end, 10)) : std::strtol(cursor, &end, 10);
    // strtol and strtoul skip leading blanks, so " 12|" parses, but a field needs at least one
    // digit and must be followed directly by '|'. For example, "12 |" fails because the scan stops
    // on the blank.
    if (end == cursor || *end != '|') {
        return false;
    }
    cursor = end + 1;
    return true;
}

}  // namespace

bool zem_agent_header_parse(const uint8_t *data, uint16_t length, zem_agent_header_fields_struct *fields,
                            int *consumed) {
    // The header is scanned from a terminated copy of at most 160 bytes, so the scan cannot run
    // past the received data. A header longer than that loses its last '|' and fails to parse.
    char copy[ZEM_AGENT_HEADER_SCAN_LIMIT + 1];
    const size_t n = length < ZEM_AGENT_HEADER_SCAN_LIMIT ? length : ZEM_AGENT_HEADER_SCAN_LIMIT;
    std::memcpy(copy, data, n);
    copy[n] = '\0';
    long values[HEADER_FIELD_COUNT];
    const char *cursor = copy;
    for (int i = 0; i < HEADER_FIELD_COUNT; ++i) {
        // i == 6 selects the unsigned reading for the body length only.
        if (!parse_field(cursor, i == HEADER_FIELD_COUNT - 1, &values[i])) {
            return false;
        }
    }
    // Each value is narrowed to its field's width, so an out-of-range number keeps only the bits
    // that fit; nothing rejects it.
    fields->transcode = static_cast<int16_t>(values[0]);
    fields->session_id = static_cast<int32_t>(values[1]);
    fields->fe_nw_handle = static_cast<int32_t>(values[2]);
    fields->fe_thread_id = values[3];
    fields->time = values[4];
    fields->error_code = static_cast<int16_t>(values[5]);
    fields->body_length = static_cast<uint16_t>(values[6]);
    *consumed = static_cast<int>(cursor - copy);
    return true;
}

int zem_agent_header_print(const zem_agent_header_fields_struct &f, char *text, int size) {
    const int n = std::snprintf(text, static_cast<size_t>(size), "%d|%d|%d|%ld|%ld|%d|%u|", f.transcode,
                                f.session_id, f.fe_nw_handle, f.fe_thread_id, f.time, f.error_code,
                                static_cast<unsigned>(f.body_length));
    // snprintf returns the length it would have written, so n >= size means the text was cut
    // short.
    return n < 0 || n >= size ? -1 : n;
}

int zem_agent_extract_message(message_struct *message, int mode, logger_object_struct *logger) {
    if (mode == ZEM_AGENT_HEADER_ADD) {
        const zem_agent_header_fields_struct fields{
            message->transcode,    message->session_id, message->header_fe_nw_handle,
            message->fe_thread_id, message->time,       static_cast<int16_t>(message->error_code),
            message->buffer_length};
        char text[ZEM_AGENT_HEADER_SCAN_LIMIT];
        const int n = zem_agent_header_print(fields, text, sizeof text);
        // On this failure the message is not freed here; the caller still owns it.
        if (n < 0 || message_lalloc(message, static_cast<uint16_t>(n)) == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "message_lalloc failed.");
            return KI_ERROR;
        }
        // Only the n characters are copied; the terminating '\0' is not.
        std::memcpy(message->data, text, static_cast<size_t>(n));
        return KI_SUCCESS;
    }
    if (mode == ZEM_AGENT_HEADER_REMOVE) {
        zem_agent_header_fields_struct fields{};
        int consumed = 0;
        if (!zem_agent_header_parse(message->data, message->buffer_length, &fields, &consumed)) {
            KI_LOG(logger, SYSTEM_ERROR, "sscanf failed for message buffer");
            message_destroy(message);
            return KI_ERROR;
        }
        message->transcode = fields.transcode;
        message->session_id = fields.session_id;
        message->fe_thread_id = static_cast<int32_t>(fields.fe_thread_id);
        message->time = static_cast<int32_t>(fields.time);
        message->error_code = fields.error_code;
        // A header with session id -1 leaves fe_nw_handle at 0, whatever handle it carries.
        message->fe_nw_handle = fields.session_id == -1 ? 0 : fields.fe_nw_handle;
        // Every body the server sends ends with one byte more.
        if (message_ltrim(message, static_cast<uint16_t>(consumed)) == nullptr ||
            (fields.body_length != 0 && message_rtrim(message, 1) == nullptr)) {
            KI_LOG(logger, SYSTEM_ERROR, "message_ltrim() failed.");
            message_destroy(message);
            return KI_ERROR;
        }
        return KI_SUCCESS;
    }
    KI_LOG(logger, SYSTEM_ERROR, "Incorrect Operation on message");
    message_destroy(message);
    return KI_ERROR;
}

// The mode is ignored.
int zem_agent_nw_handle_extract_message(message_struct *message, int /*mode*/, logger_object_struct *logger) {
    zem_agent_header_fields_struct fields{};
    int consumed = 0;
    if (!zem_agent_header_parse(message->data, message->buffer_length, &fields, &consumed)) {
        KI_LOG(logger, SYSTEM_ERROR, "sscanf failed for message buffer.");
        return KI_INCOMPLETE;
    }
    message->tag = NORMAL_MESSAGE;
    message->transcode = fields.transcode;
    message->session_id = fields.session_id;
    message->header_fe_nw_handle = fields.fe_nw_handle;
    message->fe_thread_id = static_cast<int32_t>(fields.fe_thread_id);
    message->error_code = fields.error_code;
    message->receive_counter = 0;
    char text[ZEM_AGENT_HEADER_SCAN_LIMIT];
    const int n = zem_agent_header_print(fields, text, sizeof text);
    // The length is that of the header as printed again from the parsed fields. It differs from
    // consumed when the received text had blanks, a '+' sign or leading zeros; for example, "+5|"
    // reprints as "5|", one byte shorter.
    message->header_length = static_cast<uint16_t>(n < 0 ? 0 : n);
    return KI_SUCCESS;
}
