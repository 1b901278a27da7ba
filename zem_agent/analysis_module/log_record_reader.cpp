// The binary log reader: records, client messages of both header orders, trimmed messages,
// host packets and 7777 batches, with the market's tables.
#include "analysis_module/log_record_reader.h"

#include <lzo/lzo1z.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent_message.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/log_packet_unpack.h"
#include "byte_order.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"

namespace {

// Transcodes whose plain or nnf header is read but which get only body decoding.
constexpr uint16_t USER_QUERY_REQUEST = 23002;
constexpr uint16_t USER_QUERY_RESPONSE = 23003;
// The transcode of a batch of compressed untrimmed messages; decoded as a batch only in markets
// with batches.
constexpr uint16_t INTERACTIVE_COMPRESSION_RESPONSE = 7777;
constexpr uint16_t SYSTEM_INFORMATION_OUT = 1601;
// Both untrimmed and trimmed headers are 40 bytes, with the message length at offset 38.
constexpr size_t MESSAGE_HEADER_SIZE = 40;
constexpr size_t MACHINE_NUMBER_BYTE = 37;  // last byte of time stamp 3 as logged
// Written, with its terminator, for host packets, where no log time is decoded.
constexpr char NO_HOST_TIME[] = "00:00:00";

// The first n bytes of message (zero beyond length) into out[n].
void bounded_copy(const uint8_t *message, size_t length, uint8_t *out, size_t n) {
    // Zeroing first lets every fixed-offset reader run on a short message. Example: a 30-byte
    // message copied into a 40-byte header buffer leaves bytes 30 to 39 as zero.
    std::memset(out, 0, n);
    std::memcpy(out, message, length < n ? length : n);
}

// memcpy reads a double at any alignment without breaking aliasing rules.
double host_double(const uint8_t *p) {
    double value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The byte order is reversed unconditionally, so this reads a big-endian double correctly on a
// little-endian host.
double be_double(const uint8_t *p) {
    uint8_t reversed[8];
    for (int i = 0; i < 8; ++i)
        reversed[i] = p[7 - i];
    return host_double(reversed);
}

// Picks the header copy that the reader's flavour fills.
analysis_message_header_struct &flavour_header(const analysis_reader_struct *reader, analysis_record_struct *record) {
    return reader->flavour == ANALYSIS_NNF ? record->nnf_message_header : record->plain_message_header;
}

// The machine number of a trimmed row from the converted copy (or the digit as logged).
uint8_t machine_from_copy(const analysis_layout_struct &layout, const uint8_t *copy, uint16_t offset) {
    // Three forms. A raw digit byte is taken as it is. A double is truncated and its low byte
    // kept, so 3.7 gives 3, and NaN or anything outside int16 gives 0. Otherwise an ASCII digit is
    // used, so '7' gives 7.
    if (layout.digit_offset == offset)
        return copy[offset];
    if (layout.digit_double_offset == offset) {
        const double value = std::trunc(host_double(copy + offset));
        if (!(value >= -32768.0 && value <= 32767.0))
            return 0;
        return static_cast<uint8_t>(static_cast<int16_t>(value) & 0xFF);
    }
    return static_cast<uint8_t>(copy[offset] - 0x30);
}

// Step 5 of a client message: the fields of the body table's row for the transcode. The body
// converters read body_length bytes where the message lies (a batch message: up to the end of the
// decompressed buffer), the rest of the message only its own length bytes.
void decode_body(const analysis_reader_struct *reader, const uint8_t *message, size_t length, size_t body_length,
                 const analysis_message_header_struct &header, analysis_record_struct *record) {
    const analysis_market_struct &market = *reader->market;
    const analysis_body_row_struct *row = nullptr;
    // The first body row listing the transcode wins.
    for (const analysis_body_row_struct &candidate : market.body_rows) {
        if (analysis_transcode_in(candidate.transcodes, header.transcode)) {
            row = &candidate;
            break;
        }
    }
    analysis_body_kind kind = BODY_NOTHING;
    analysis_body_fields_struct fields{nullptr, LAYOUT_NO_OFFSET, LAYOUT_NO_OFFSET, LAYOUT_NO_OFFSET};
    if (row != nullptr) {
        kind = row->kind;
        fields = row->fields;
    } else {
        // With no row, a message is an order when its length equals one of the market's order
        // lengths. Every match sets the same values.
        for (uint16_t order_length : market.order_lengths) {
            if (header.message_length == order_length) {
                kind = BODY_ORDER;
                fields = market.order_fields;
            }
        }
    }
    const bool plain = reader->flavour == ANALYSIS_PLAIN;
    // A signon is read only in the plain flavour: the big-endian user id at the row's offset in
    // the first 44 bytes. An nnf signon leaves the record as it is.
    if (kind == BODY_SIGNON) {
        if (plain) {
            uint8_t user[MESSAGE_HEADER_SIZE + 4];
            bounded_copy(message, length, user, sizeof user);
            record->plain_message_header.user_id = static_cast<int32_t>(get_be32(user + fields.user_id));
        }
        return;
    }
    // No known kind or no layout: only the header is kept.
    if (kind == BODY_NOTHING || fields.layout == nullptr)
        return;
    const analysis_layout_struct &layout = *fields.layout;
    uint8_t logged[ANALYSIS_DATA_SIZE];
    uint8_t copy[ANALYSIS_DATA_SIZE] = {};
    bounded_copy(message, body_length, logged, layout.length);
    // Fields are read from the converted copy in host order, unlike the big-endian header.
    analysis_layout_convert(layout, logged, copy);
    if (fields.order_reference != LAYOUT_NO_OFFSET)
        std::memcpy(&record->order_reference, copy + fields.order_reference, 4);
    if (fields.order_number != LAYOUT_NO_OFFSET)
        record->order_number = host_double(copy + fields.order_number);
    // Only the plain header takes the body's user id. The nnf header keeps the one from its
    // trimmed header.
    if (plain && fields.user_id != LAYOUT_NO_OFFSET)
        record->plain_message_header.user_id = static_cast<int32_t>(get_host32(copy + fields.user_id));
}

// The host time text through the reader's text of the last second (the same bytes).
void host_time(const analysis_reader_struct *reader, uint32_t log_time, char (&text)[ANALYSIS_HOST_TIME_SIZE]) {
    // Records in the same second reuse the cached text. A time above INT32_MAX turns negative and
    // is always formatted again.
    const auto second = static_cast<int32_t>(log_time);
    if (second != reader->host_time_second || second < 0) {
        analysis_host_time(log_time, reader->host_time_text);
        reader->host_time_second = second;
    }
    // Copies the text and its terminator, at most the array's size.
    std::memcpy(text, reader->host_time_text, strnlen(reader->host_time_text, sizeof text - 1) + 1);
}

// Steps 4 and 5 of an untrimmed message: machine number, host time, header, body.
void decode_untrimmed_message(const analysis_reader_struct *reader, const uint8_t *message, size_t length,
                              size_t body_length, analysis_record_struct *record) {
    const analysis_message_header_struct header = analysis_untrimmed_header(message, length);
    // The byte at offset 37 is the machine number; a message of 37 bytes or fewer gives 0.
    record->machine_number = length > MACHINE_NUMBER_BYTE ? message[MACHINE_NUMBER_BYTE] : 0;
    host_time(reader, header.log_time, record->host_time);
    // Replaces the whole plain header. decode_body may then set its user id from the body.
    record->plain_message_header = header;
    decode_body(reader, message, length, body_length, header, record);
}

// The market's count goes on from batch to batch (and request to request).
void batch_pause(const analysis_reader_struct *reader) {
    // The counter belongs to the market, so it runs on across readers and batches. Every
    // ANALYSIS_BATCH_PAUSE_EVERY messages it resets, and the reader sleeps if pausing is on.
    int &counter = *reader->market->batch_pause_counter;
    if (++counter >= ANALYSIS_BATCH_PAUSE_EVERY) {
        counter = 0;
        if (reader->pause)
            process_sleep(ANALYSIS_BATCH_PAUSE_US);
    }
}

// A 7777 batch: count, compressed untrimmed messages; the record describes the last one.
void decode_batch(analysis_reader_struct *reader, const uint8_t *message, size_t length,
                  analysis_record_struct *record) {
    logger_object_struct *logger = reader->logger;
    const analysis_batch_header_struct header = analysis_batch_header(message, length);
    if (header.message_count < 1) {
        if (logger != nullptr) {
            KI_LOG(logger, BUSINESS_ERROR, "Invalid number received for compressed number of records are [%d].",
                   header.message_count);
        }
        return;
    }
    // batch_length includes the batch header and must lie within the logged message.
    if (header.batch_length < ANALYSIS_BATCH_HEADER_SIZE || header.batch_length > length) {
        if (logger != nullptr) {
            KI_LOG(logger, BUSINESS_ERROR, "Invalid length [%u] of the compressed batch of [%zu] bytes.",
                   static_cast<unsigned>(header.batch_length), length);
        }
        return;
    }
    if (analysis_lzo_init() != KI_SUCCESS)
        return;
    // Zeroed, and filled by the decompressor up to its size; size returns the bytes produced.
    uint8_t batch[ANALYSIS_DATA_SIZE] = {};
    lzo_uint size = sizeof batch;
    const int status = lzo1z_decompress_safe(message + ANALYSIS_BATCH_HEADER_SIZE,
                                             header.batch_length - ANALYSIS_BATCH_HEADER_SIZE, batch, &size, nullptr);
    if (status != LZO_E_OK) {
        if (logger != nullptr) {
            KI_LOG(logger, BUSINESS_ERROR, "Decompression of the message failed. Compressionreturn status is [%d]",
                   status);
        }
        return;
    }
    size_t at = 0;
    for (int i = 0; i < header.message_count; ++i) {
        batch_pause(reader);
        const size_t left = size - at;
        // Each message's own length is at offset 38 of its header. With fewer than 40 bytes left
        // it is taken as 0, which fails the check below.
        const size_t message_length = left >= MESSAGE_HEADER_SIZE ? get_be16(batch + at + 38) : 0;
        // Example: a count of 3 with lengths 60, 80 and 70 in 210 decompressed bytes gives at = 0,
        // 60, 140, ending at 210.
        if (message_length < MESSAGE_HEADER_SIZE || message_length > left) {
            if (logger != nullptr) {
                KI_LOG(logger, BUSINESS_ERROR,
                       "Batch message [%d] of [%d] with length [%zu] does not fit the [%zu] bytes left of the batch.",
                       i + 1, header.message_count, message_length, left);
            }
            return;
        }
        // Each message overwrites the record's fields, so the last one decoded is what remains.
        // The body may be read up to the end of the buffer.
        decode_untrimmed_message(reader, batch + at, message_length, sizeof batch - at, record);
        // Counts the messages decoded, including those of earlier batch records only if the record
        // was not reset.
        record->batch_messages = static_cast<uint16_t>(record->batch_messages + 1);
        at += message_length;
    }
}

// A trimmed order or trade of the nnf flavour, by the market's trimmed rows.
void decode_trimmed(const analysis_reader_struct *reader, const uint8_t *message, size_t length,
                    analysis_record_struct *record) {
    uint8_t head[2];
    bounded_copy(message, length, head, sizeof head);
    // The transcode is the first two bytes.
    const uint16_t transcode = get_be16(head);
    // The first matching row wins. With no match the record is left unchanged.
    for (const analysis_trimmed_row_struct &row : reader->market->trimmed_rows) {
        if (!analysis_transcode_in(row.transcodes, transcode))
            continue;
        const analysis_layout_struct &layout = *row.layout;
        uint8_t logged[ANALYSIS_DATA_SIZE];
        uint8_t copy[ANALYSIS_DATA_SIZE] = {};
        bounded_copy(message, length, logged, layout.length);
        analysis_layout_convert(layout, logged, copy);
        analysis_message_header_struct &header = record->nnf_message_header;
        // In the converted copy the transcode is at 0 and the log time at 2, both in host order.
        header.transcode = get_host16(copy);
        header.error_code = row.error_code != LAYOUT_NO_OFFSET ? get_host16(copy + row.error_code) : 0;
        if (row.host_time)
            host_time(reader, get_host32(copy + 2), record->host_time);
        if (row.order_reference != LAYOUT_NO_OFFSET)
            std::memcpy(&record->order_reference, copy + row.order_reference, 4);
        if (row.order_number != LAYOUT_NO_OFFSET)
            record->order_number = host_double(copy + row.order_number);
        // Every trimmed row carries a user id.
        header.user_id = static_cast<int32_t>(get_host32(copy + row.user_id));
        if (row.machine_number != LAYOUT_NO_OFFSET)
            record->machine_number = machine_from_copy(layout, copy, row.machine_number);
        return;
    }
}

// A host packet of the nnf flavour: nothing unpacked or decompressed. Its message count comes
// first and one message follows it, whatever the count. A packet that starts with its message's
// transcode (no count, as the gateway packs) is read from its first byte: no transcode is below
// NNF_PACKET_COUNT_LIMIT, no count reaches it.
void decode_nnf_packet(analysis_reader_struct *reader, const uint8_t *packet, size_t length,
                       analysis_record_struct *record) {
    std::memcpy(record->host_time, NO_HOST_TIME, sizeof NO_HOST_TIME);
    uint8_t head[4];
    bounded_copy(packet, length, head, sizeof head);
    const uint16_t first = get_be16(head);
    // A first value below the limit is a count. Anything else is the message's own transcode.
    const bool counted = first < NNF_PACKET_COUNT_LIMIT;
    const uint8_t *message = packet;
    size_t message_length = length;
    int count = 0;
    if (counted) {
        count = first;
        // A counted packet's message starts after the 2-byte count. Too short a packet leaves an
        // empty message.
        message = length >= 2 ? packet + 2 : packet + length;
        message_length = length >= 2 ? length - 2 : 0;
    } else if (static_cast<int16_t>(first) >= 0 && length >= 2) {
        count = analysis_packet_message_count(*reader->market, packet, length) <= 1 ? 1 : 0;
    }
    if (count == 1) {
        // In a counted packet the transcode follows the count.
        record->nnf_message_header.transcode = get_be16(counted ? head + 2 : head);
        // Skipped host transcodes end here with only the transcode and the "00:00:00" host time.
        if (analysis_skipped_host_transcode(record->nnf_message_header.transcode))
            return;
    }
    analysis_decode_nnf(reader, message, message_length, record);
}

void record_login(const analysis_reader_struct *reader, analysis_record_struct *record,
                  analysis_user_list_struct *users, int32_t session_number) {
    // Without a user list, logins are not recorded.
    if (users == nullptr)
        return;
    const bool nnf = reader->flavour == ANALYSIS_NNF;
    const int32_t user = nnf ? record->nnf_message_header.user_id : record->plain_message_header.user_id;
    // The login key is the network handle from the record's log header, read little-endian.
    const uint32_t key = nnf ? get_le32(record->nnf_log_header + NNF_LRH_TWS_NW_HANDLE)
                             : get_le32(record->plain_log_header + BLRH_TWS_NW_HANDLE);
    analysis_user_list_record_login(users, user, key, session_number);
}

}  // namespace

analysis_reader_struct analysis_reader_make(const analysis_market_struct &market, int flavour,
                                            logger_object_struct *logger) {
    // Pausing is on for a new reader.
    return analysis_reader_struct{&market, flavour, true, logger};
}

// Untrimmed layout, big-endian: user id 0, log time 4, two alpha bytes 8, transcode 10, error 12,
// three doubles at 14, 22 and 30, length 38.
analysis_message_header_struct analysis_untrimmed_header(const uint8_t *message, size_t length) {
    uint8_t h[MESSAGE_HEADER_SIZE];
    bounded_copy(message, length, h, sizeof h);
    analysis_message_header_struct header{};
    header.user_id = static_cast<int32_t>(get_be32(h + 0));
    header.log_time = get_be32(h + 4);
    header.alpha_char[0] = h[8];
    header.alpha_char[1] = h[9];
    header.transcode = get_be16(h + 10);
    header.error_code = get_be16(h + 12);
    for (int i = 0; i < 3; ++i)
        header.time_stamps[i] = be_double(h + 14 + 8 * i);
    header.message_length = get_be16(h + 38);
    return header;
}

// Trimmed layout: transcode 0, log time 2, alpha 6, user id 8. From the error at 12 onward it
// matches the untrimmed header.
analysis_message_header_struct analysis_trimmed_header(const uint8_t *message, size_t length) {
    uint8_t h[MESSAGE_HEADER_SIZE];
    bounded_copy(message, length, h, sizeof h);
    analysis_message_header_struct header{};
    header.transcode = get_be16(h + 0);
    header.log_time = get_be32(h + 2);
    header.alpha_char[0] = h[6];
    header.alpha_char[1] = h[7];
    header.user_id = static_cast<int32_t>(get_be32(h + 8));
    header.error_code = get_be16(h + 12);
    for (int i = 0; i < 3; ++i)
        header.time_stamps[i] = be_double(h + 14 + 8 * i);
    header.message_length = get_be16(h + 38);
    return header;
}

analysis_batch_header_struct analysis_batch_header(const uint8_t *message, size_t length) {
    uint8_t h[ANALYSIS_BATCH_HEADER_SIZE];
    bounded_copy(message, length, h, sizeof h);
    // Fields in order at offsets 0, 4, 8, 10, 12 and 14, all big-endian.
    return analysis_batch_header_struct{static_cast<int32_t>(get_be32(h)), get_be32(h + 4),
                                        static_cast<int16_t>(get_be16(h + 8)), get_be16(h + 10), get_be16(h + 12),
                                        get_be16(h + 14)};
}

void analysis_host_time(uint32_t log_time, char (&text)[ANALYSIS_HOST_TIME_SIZE]) {
    struct tm exchange;
    ki_exchange_time_r(static_cast<int32_t>(log_time), &exchange);
    // Precision 2 pads with zeros, so 9:05:03 becomes "09:05:03".
    std::snprintf(text, sizeof text, "%.2hd:%.2hd:%.2hd", static_cast<short>(exchange.tm_hour),
                  static_cast<short>(exchange.tm_min), static_cast<short>(exchange.tm_sec));
}

void analysis_decode_untrimmed(analysis_reader_struct *reader, const uint8_t *message, size_t length,
                               analysis_record_struct *record) {
    const analysis_message_header_struct header = analysis_untrimmed_header(message, length);
    // User queries take the header and body only: no machine number or host time.
    if (header.transcode == USER_QUERY_REQUEST || header.transcode == USER_QUERY_RESPONSE) {
        record->plain_message_header = header;
        decode_body(reader, message, length, length, header, record);
        return;
    }
    // In a market without batches, 7777 is decoded as an ordinary message.
    if (header.transcode == INTERACTIVE_COMPRESSION_RESPONSE && reader->market->batches) {
        decode_batch(reader, message, length, record);
        return;
    }
    decode_untrimmed_message(reader, message, length, length, record);
}

void analysis_decode_nnf(analysis_reader_struct *reader, const uint8_t *message, size_t length,
                         analysis_record_struct *record) {
    uint8_t head[2];
    bounded_copy(message, length, head, sizeof head);
    // Transcodes of the market's trimmed rows are read by those rows, not by the 40-byte header.
    if (analysis_trimmed_transcode(get_be16(head))) {
        decode_trimmed(reader, message, length, record);
        return;
    }
    const analysis_message_header_struct header = analysis_trimmed_header(message, length);
    // nnf user queries leave the record untouched.
    if (header.transcode == USER_QUERY_REQUEST || header.transcode == USER_QUERY_RESPONSE)
        return;
    record->machine_number = length > MACHINE_NUMBER_BYTE ? message[MACHINE_NUMBER_BYTE] : 0;
    host_time(reader, header.log_time, record->host_time);
    record->nnf_message_header = header;
    decode_body(reader, message, length, length, header, record);
}

int analysis_decode_packet(analysis_reader_struct *reader, const uint8_t *packet, size_t length,
                           analysis_record_struct *record, int packet_mode) {
    const analysis_market_struct &market = *reader->market;
    // Counted in both modes. In decode mode it only serves to name a one-message packet below.
    const int count = analysis_packet_message_count(market, packet, length);
    if (packet_mode == ANALYSIS_PACKET_COUNT) {
        // A count of 0, or above the slot count, is stored as 1.
        record->packet_message_count = static_cast<uint16_t>(count >= 1 && count <= ANALYSIS_PACKET_SLOTS ? count : 1);
        return KI_SUCCESS;
    }
    std::memcpy(record->host_time, NO_HOST_TIME, sizeof NO_HOST_TIME);
    // A packet of one message (zem sends and logs no other) is named by its first two bytes; box
    // messages and heart-beats end there, whether a codec can measure them or not.
    if (count <= 1 && length >= 2 && static_cast<int16_t>(get_be16(packet)) >= 0) {
        record->plain_message_header.transcode = get_be16(packet);
        if (analysis_skipped_host_transcode(record->plain_message_header.transcode))
            return KI_SUCCESS;
    }
    // Holds the packet's untrimmed messages until each is decoded and destroyed below.
    queue_struct *messages = queue_create();
    if (messages == nullptr)
        return KI_ERROR;
    uint32_t counter = 0;
    // The packet's agent message is made afresh for the unpacking: its sequence number is 0.
    if (analysis_packet_unpack(market, packet, length, messages, &counter, reader->logger, 0) == KI_ERROR) {
        if (reader->logger != nullptr)
            KI_LOG(reader->logger, PREV_LEVEL, "data_proc_info_unpack() failed");
        message_queue_destroy(messages);
        return KI_ERROR;
    }
    int i = 0;
    while (auto *message = static_cast<message_struct *>(queue_getnext(messages))) {
        // These fields are set by only some paths. Resetting them keeps one message's values from
        // showing in the next message's slot.
        record->order_number = 0;
        record->order_reference = 0;
        record->machine_number = 0;
        record->host_time[0] = '\0';
        record->last_packet_message = i;
        analysis_decode_untrimmed(reader, message->data, message->buffer_length, record);
        // Only the first ANALYSIS_PACKET_SLOTS messages get a slot; packet_messages still counts
        // them all.
        if (i < ANALYSIS_PACKET_SLOTS) {
            record->packet_message_slots[i] = analysis_packet_slot_struct{
                record->order_reference, record->plain_message_header.transcode, record->plain_message_header.user_id,
                record->order_number, record->machine_number};
        }
        message_destroy(message);
        ++i;
    }
    record->packet_messages = static_cast<uint16_t>(i);
    // Every message was destroyed in the loop, so only the queue is left.
    message_queue_destroy(messages);
    return KI_SUCCESS;
}

int analysis_decode_record(analysis_reader_struct *reader, const uint8_t *bytes, size_t length,
                           analysis_record_struct *record, int packet_mode, int login_flag,
                           analysis_user_list_struct *users, int32_t session_number, size_t *consumed) {
    *record = analysis_record_struct{};
    *consumed = 0;
    const bool nnf = reader->flavour == ANALYSIS_NNF;
    const size_t header_size = nnf ? NNF_LOG_RECORD_HEADER_SIZE : BINARY_LOG_RECORD_HEADER_SIZE;
    // A null buffer or one too short for a record header reads as the end of the data.
    if (bytes == nullptr || length < header_size)
        return KI_END_OF_FILE;
    // The log record header is little-endian: length at 0, source at 2.
    const uint16_t record_length = get_le16(bytes);
    const uint16_t source = get_le16(bytes + 2);
    // A length below the header or with data beyond ANALYSIS_DATA_SIZE ends the file here.
    // consumed stays 0.
    if (record_length < header_size || record_length - header_size > ANALYSIS_DATA_SIZE) {
        if (reader->logger != nullptr) {
            KI_LOG(reader->logger, BUSINESS_ERROR,
                   "Damaged record of length [%u] with source [%u]: the rest of the file is not read.",
                   static_cast<unsigned>(record_length), static_cast<unsigned>(source));
        }
        return KI_END_OF_FILE;
    }
    // Copied before the completeness check, so a truncated record still shows its log header.
    std::memcpy(nnf ? record->nnf_log_header : record->plain_log_header, bytes, header_size);
    // A record longer than the bytes given ends the data with consumed still 0.
    if (length < record_length)
        return KI_END_OF_FILE;
    *consumed = record_length;
    const uint8_t *data = bytes + header_size;
    const size_t data_length = record_length - header_size;
    // Outside the decode and count modes, host packets are stepped over with consumed set and
    // nothing decoded.
    if (source == LOG_SOURCE_BARE_HOST_PACKET || source == LOG_SOURCE_HOST) {
        if (packet_mode != ANALYSIS_PACKET_DECODE && packet_mode != ANALYSIS_PACKET_COUNT)
            return KI_SUCCESS;
        // Host records carry a network header before the packet; bare packets do not.
        const size_t skip = source == LOG_SOURCE_HOST ? LOG_NETWORK_HEADER_SIZE : 0;
        if (data_length < skip)
            return KI_SUCCESS;
        if (nnf) {
            decode_nnf_packet(reader, data + skip, data_length - skip, record);
            return KI_SUCCESS;
        }
        return analysis_decode_packet(reader, data + skip, data_length - skip, record, packet_mode);
    }
    if (source == LOG_SOURCE_CLIENT || source == LOG_SOURCE_FIX) {
        // FIX messages have no prefix. Client messages skip the nnf prefix or the network header.
        const size_t skip = source == LOG_SOURCE_FIX ? 0 : (nnf ? NNF_CLIENT_PREFIX_SIZE : LOG_NETWORK_HEADER_SIZE);
        if (data_length < skip)
            return KI_SUCCESS;
        if (nnf) {
            analysis_decode_nnf(reader, data + skip, data_length - skip, record);
        } else {
            analysis_decode_untrimmed(reader, data + skip, data_length - skip, record);
        }
        // A login is recorded only when asked and the message is a 1601 system information out.
        if (login_flag == ANALYSIS_RECORD_LOGINS && flavour_header(reader, record).transcode == SYSTEM_INFORMATION_OUT)
            record_login(reader, record, users, session_number);
    }
    return KI_SUCCESS;
}

int analysis_populate_record(analysis_reader_struct *reader, FILE *file, analysis_record_struct *record,
                             int packet_mode, int login_flag, analysis_user_list_struct *users,
                             int32_t session_number) {
    *record = analysis_record_struct{};
    // Sized with the plain header size for the header part.
    uint8_t bytes[BINARY_LOG_RECORD_HEADER_SIZE + ANALYSIS_DATA_SIZE];
    const size_t header_size =
        reader->flavour == ANALYSIS_NNF ? NNF_LOG_RECORD_HEADER_SIZE : BINARY_LOG_RECORD_HEADER_SIZE;
    if (file == nullptr || std::fread(bytes, 1, header_size, file) != header_size)
        return KI_END_OF_FILE;
    const uint16_t record_length = get_le16(bytes);
    size_t data_length = 0;
    // A bad length leaves data_length 0. analysis_decode_record then sees the bad length, logs it
    // and ends.
    if (record_length >= header_size && record_length - header_size <= ANALYSIS_DATA_SIZE)
        data_length = record_length - header_size;
    // Data that cannot be read in full still yields the header alone. Passing only header_size
    // bytes makes the decode stop after copying the log header.
    if (data_length > 0 && std::fread(bytes + header_size, 1, data_length, file) != data_length) {
        // The header alone, as far as it was read.
        size_t ignored = 0;
        analysis_decode_record(reader, bytes, header_size, record, packet_mode, login_flag, users, session_number,
                               &ignored);
        return KI_END_OF_FILE;
    }
    size_t consumed = 0;
    // The file position already moved past the record, so consumed is not needed.
    return analysis_decode_record(reader, bytes, header_size + data_length, record, packet_mode, login_flag, users,
                                  session_number, &consumed);
}

analysis_log_fields_struct analysis_plain_log_fields(const analysis_record_struct &record) {
    const uint8_t *h = record.plain_log_header;
    return analysis_log_fields_struct{get_le16(h + BLRH_LENGTH),
                                      get_le16(h + BLRH_SOURCE),
                                      get_le32(h + BLRH_SEQUENCE_NUMBER),
                                      get_le32(h + BLRH_PACKET_SEQUENCE_NUMBERS),
                                      static_cast<int32_t>(get_le32(h + BLRH_LOG_STAMP_SECONDS)),
                                      static_cast<int32_t>(get_le32(h + BLRH_LOG_STAMP_NANOSECONDS)),
                                      0,
                                      0,
                                      get_le32(h + BLRH_TWS_NW_HANDLE)};
}

analysis_log_fields_struct analysis_nnf_log_fields(const analysis_record_struct &record) {
    const uint8_t *h = record.nnf_log_header;
    // The nnf header has no packet sequence numbers but carries the request time beside the
    // response time.
    return analysis_log_fields_struct{get_le16(h + NNF_LRH_LENGTH),
                                      get_le16(h + NNF_LRH_SOURCE),
                                      get_le32(h + NNF_LRH_MESSAGE_KEY),
                                      0,
                                      static_cast<int32_t>(get_le32(h + NNF_LRH_RESPONSE_SECONDS)),
                                      static_cast<int32_t>(get_le32(h + NNF_LRH_RESPONSE_NANOSECONDS)),
                                      static_cast<int32_t>(get_le32(h + NNF_LRH_REQUEST_SECONDS)),
                                      static_cast<int32_t>(get_le32(h + NNF_LRH_REQUEST_NANOSECONDS)),
                                      get_le32(h + NNF_LRH_TWS_NW_HANDLE)};
}

analysis_user_list_struct *analysis_user_list_create() {
    // Zero-filled, so every user and login slot starts free. A zero user id or login key marks a
    // free slot.
    auto *list = static_cast<analysis_user_list_struct *>(calloc(1, sizeof(analysis_user_list_struct)));
    return list;
}

void analysis_user_list_destroy(analysis_user_list_struct *list) {
    free(list);
}

void analysis_user_list_clear(analysis_user_list_struct *list) {
    // Frees every slot at once without reallocating.
    std::memset(list, 0, sizeof *list);
}

bool analysis_user_list_record_login(analysis_user_list_struct *list, int32_t user_id, uint32_t login_key,
                                     int32_t session_number) {
    // Takes the user's own slot, or else the first free one, which is then claimed for this user.
    for (analysis_user_struct &user : list->users) {
        if (user.user_id != user_id && user.user_id != 0)
            continue;
        if (user.user_id == 0)
            user.user_id = user_id;
        // Takes the user's first free login. login_number runs 1, 2, 3 within the user. When no
        // slot can take the login, the function returns false.
        for (analysis_login_struct &login : user.logins) {
            if (login.login_key != 0)
                continue;
            login.login_key = login_key;
            user.login_count = static_cast<int16_t>(user.login_count + 1);
            login.login_number = user.login_count;
            login.session_number = session_number;
            return true;
        }
    }
    return false;
}
