// Binary log records of the gateway's messages and their arrival stamps; the logged copy of a
// sign-on request or response has its passwords blanked.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "byte_order.h"
#include "logger.h"
#include "logger_internal.h"
#include "message.h"

static_assert(MESSAGE_DATA_AREA_SIZE <= BINARY_LOG_MAX_DATA_SIZE, "a message's data fits one record");
static_assert(MESSAGE_PACKET_SLOTS == BINARY_LOG_PACKET_SLOTS, "packet slots of a message and a record");

namespace {

constexpr int16_t USER_SIGNON_REQUEST = 2300;
constexpr int16_t USER_SIGNON_RESPONSE = 2301;  // echoes both passwords where the request has them
constexpr uint16_t NETWORK_HEADER_SIZE = 22;
constexpr uint16_t SIGNON_PASSWORD_SIZE = 8;

// Where a sign-on request (and its response) keeps its transcode and passwords. With 2-byte user ids the header
// and the body's user id are 2 bytes shorter each, so the passwords sit 4 bytes earlier. The
// trimmed form (host side) has the transcode first; header size and body are unchanged.
struct signon_form_struct {
    uint16_t untrimmed_transcode;
    uint16_t password;
    uint16_t new_password;
    uint16_t trimmed_trader_id;  // trimmed form: the trader id, a copy of the body's user id
    uint16_t body_user_id;
    uint16_t user_id_size;
};
constexpr signon_form_struct SIGNON_LONG_IDS{10, 52, 68, 8, 40, 4};
constexpr signon_form_struct SIGNON_SHORT_IDS{8, 48, 64, 8, 38, 2};

bool signon_transcode_at(const uint8_t *message, std::size_t size, uint16_t offset) {
    if (size < offset + 2u)
        return false;
    const int16_t transcode = static_cast<int16_t>(get_be16(message + offset));
    return transcode == USER_SIGNON_REQUEST || transcode == USER_SIGNON_RESPONSE;
}

// The user session copies the sign-on's user id into the trader id, so the two agree in the
// form the host link carries.
bool signon_ids_agree(const uint8_t *message, std::size_t size, const signon_form_struct &form) {
    if (size < form.body_user_id + form.user_id_size)
        return false;
    if (form.user_id_size == 4)
        return get_be32(message + form.trimmed_trader_id) == get_be32(message + form.body_user_id);
    return get_be16(message + form.trimmed_trader_id) == get_be16(message + form.body_user_id);
}

constexpr int MAX_SENSITIVE_RANGES = 8;

std::atomic<logger_sensitive_field_locator> sensitive_field_locator{logger_default_sensitive_field_locator};

// Fills the logged copy's sensitive ranges with blanks, clipped to the data.
void blank_sensitive_fields(uint16_t source, uint8_t *data, uint16_t length) {
    logger_sensitive_field_locator locator = sensitive_field_locator.load(std::memory_order_acquire);
    log_byte_range_struct ranges[MAX_SENSITIVE_RANGES];
    int count = locator(source, data, length, ranges, MAX_SENSITIVE_RANGES);
    if (count > MAX_SENSITIVE_RANGES)
        count = MAX_SENSITIVE_RANGES;
    for (int i = 0; i < count; ++i) {
        if (ranges[i].offset >= length)
            continue;
        uint16_t n = ranges[i].length < length - ranges[i].offset
                         ? ranges[i].length
                         : static_cast<uint16_t>(length - ranges[i].offset);
        std::memset(data + ranges[i].offset, ' ', n);
    }
}

// Reference seconds and milliseconds of a tick; zero for a tick of 0 (not set).
void reference_time_of_tick(const logger_time_values_struct &times, uint32_t tick, uint32_t *seconds,
                            uint16_t *milliseconds) {
    *seconds = 0;
    *milliseconds = 0;
    if (tick != 0)
        logger_reference_time(times, tick, seconds, milliseconds);
}

}  // namespace

void logger_set_sensitive_field_locator(logger_sensitive_field_locator locator) {
    sensitive_field_locator.store(locator != nullptr ? locator : logger_default_sensitive_field_locator,
                                  std::memory_order_release);
}

int logger_default_sensitive_field_locator(uint16_t source, const uint8_t *data, uint16_t length,
                                           log_byte_range_struct *ranges, int max_ranges) {
    uint16_t start;
    if (source == LOG_SOURCE_CLIENT || source == LOG_SOURCE_HOST) {
        start = NETWORK_HEADER_SIZE;
    } else if (source == LOG_SOURCE_FIX) {
        start = 0;
    } else {
        return 0;
    }
    if (data == nullptr || max_ranges < 2 || length < start + 2)
        return 0;
    const uint8_t *message = data + start;
    const std::size_t size = length - start;

    const signon_form_struct *forms[2];
    int form_count = 0;
    if (source == LOG_SOURCE_HOST) {
        if (!signon_transcode_at(message, size, 0))
            return 0;
        // Trimmed: the form whose ids agree; both when neither does, so nothing leaks.
        const bool long_ids = signon_ids_agree(message, size, SIGNON_LONG_IDS);
        const bool short_ids = !long_ids && signon_ids_agree(message, size, SIGNON_SHORT_IDS);
        if (!short_ids)
            forms[form_count++] = &SIGNON_LONG_IDS;
        if (!long_ids)
            forms[form_count++] = &SIGNON_SHORT_IDS;
    } else if (signon_transcode_at(message, size, SIGNON_LONG_IDS.untrimmed_transcode)) {
        forms[form_count++] = &SIGNON_LONG_IDS;
    } else if (signon_transcode_at(message, size, SIGNON_SHORT_IDS.untrimmed_transcode)) {
        forms[form_count++] = &SIGNON_SHORT_IDS;
    }

    int count = 0;
    for (int i = 0; i < form_count && count + 2 <= max_ranges; ++i) {
        ranges[count++] =
            log_byte_range_struct{static_cast<uint16_t>(start + forms[i]->password), SIGNON_PASSWORD_SIZE};
        ranges[count++] = log_byte_range_struct{static_cast<uint16_t>(start + forms[i]->new_password),
                                                SIGNON_PASSWORD_SIZE};
    }
    return count;
}

int logger_object_log_binary_message(logger_object_struct *logger, message_struct *message, uint16_t source,
                                     int kind, uint32_t tick, uint32_t value, uint16_t count) {
    if (logger == nullptr || message == nullptr || logger->binary_logging != 1)
        return KI_SUCCESS;
    if (kind != LOG_KIND_REQUEST && kind != LOG_KIND_RESPONSE)
        return KI_ERROR;
    uint16_t length = message->buffer_length;
    const uint8_t *area = message->data_area;
    if (length > MESSAGE_DATA_AREA_SIZE ||
        (length > 0 && (message->data < area || message->data > area + MESSAGE_DATA_AREA_SIZE - length))) {
        return KI_ERROR;
    }
    FILE *stream = logger_object_binary_stream(logger, kind);
    if (stream == nullptr)
        return KI_FILE_OPEN_FAILED;

    const logging_info_struct *info = logger->logging_info;
    logger_time_values_struct times = logging_info_read_times(info);
    if (times.reference_flag == 0)
        message->flags |= MESSAGE_FLAG_NO_REFERENCE_TIME;

    binary_log_record_header_struct header{};
    header.length = static_cast<uint16_t>(BINARY_LOG_RECORD_HEADER_SIZE + length);
    header.source = source;
    header.flags = message->flags;
    header.sequence_number = message->sequence_number;
    for (int i = 0; i < BINARY_LOG_PACKET_SLOTS; ++i) {
        header.packet_sequence_numbers[i] = message->packet_sequence_numbers[i];
        header.packet_message_types[i] = message->packet_message_types[i];
    }
    logger_reference_time(times, info->clock.tick(), &header.log_seconds, &header.log_milliseconds);
    ki_timestamp_struct now{0, 0};
    if (info->micro_flag == 1 && info->clock.micro_stamp(&now) == KI_SUCCESS) {
        header.log_stamp_seconds = now.seconds;
        header.log_stamp_nanoseconds = now.nanoseconds;
    }
    if (message->arrival_tick != 0) {
        reference_time_of_tick(times, message->arrival_tick, &header.arrival_seconds,
                               &header.arrival_milliseconds);
        header.arrival_stamp_seconds = message->arrival_stamp.seconds;
        header.arrival_stamp_nanoseconds = message->arrival_stamp.nanoseconds;
    }
    header.tws_index = message->tws_index;
    header.tws_nw_handle = static_cast<uint32_t>(message->tws_nw_handle);
    header.link_index = message->link_index;
    header.th_nw_handle = static_cast<uint32_t>(message->th_nw_handle);
    uint16_t ignored_milliseconds = 0;
    reference_time_of_tick(times, tick, &header.caller_tick_seconds, &ignored_milliseconds);
    header.count = count;
    header.message_type = static_cast<uint16_t>(message->message_type);
    header.value = value;

    // Header and data in one buffer, blanked there, written with one stream write.
    uint8_t *record = logger->record;
    binary_log_record_header_encode(record, header);
    if (length > 0)
        std::memcpy(record + BINARY_LOG_RECORD_HEADER_SIZE, message->data, length);
    blank_sensitive_fields(source, record + BINARY_LOG_RECORD_HEADER_SIZE, length);
    std::size_t size = header.length;
    if (std::fwrite(record, 1, size, stream) == size)
        return KI_SUCCESS;
    logger_object_say_unwritable(logger, kind, errno);
    return KI_ERROR;
}

uint32_t logger_object_store_arrival_data(logger_object_struct *logger, message_struct *message,
                                          uint32_t value) {
    if (message == nullptr)
        return value;
    const logging_info_struct *info = logger != nullptr ? logger->logging_info : nullptr;
    message->arrival_tick = info != nullptr ? info->clock.tick() : ki_get_tick_count();
    if (info != nullptr && info->micro_flag == 1)
        info->clock.micro_stamp(&message->arrival_stamp);
    message->arrival_value = value;
    return value;
}
