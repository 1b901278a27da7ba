// The request half of the packet buffer: creation, packing a trimmed request into a link's
// buffer, releasing the packet, and single-message packets with their rate-control weight.
#include "business_processing_layer/packet_buffer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/packet_layout.h"
#include "byte_order.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "zem_main/mkt_config.h"

namespace {

// Log texts of the length checks; the two callers word them slightly differently. Each takes
// (length, transcode, sequence number), buffer_short the data length first.
struct length_texts {
    // Logged when the untrimmed-length operation reports zero or less, which cannot be a message.
    const char *untrimmed_invalid;
    // Logged when the request's buffer_length is smaller than the untrimmed length the codec
    // reports, so the trim would read past the data.
    const char *buffer_short;
    // Logged when the trimmed length is zero or less or larger than MESSAGE_DATA_AREA_SIZE.
    const char *trimmed_invalid;
    bool trimmed_failure_discards;  // a failed op 0 discards the request (else only the codec's
                                    // KI_INVALID_MESSAGE does; its KI_ERROR stays ours)
};

// Texts for data_proc_info_pack. Here a codec KI_ERROR while measuring the trimmed length stays a
// gateway fault: it is returned as KI_ERROR and logged at SYSTEM_ERROR.
constexpr length_texts pack_texts{
    "Invalid length in the length field of the message to be packed[%ld]. Transcode [%d] Sequence Number "
    "[%lu]",
    "The size of the message buffer [%d] is less than the length present in the length field of the message "
    "to be packed[%ld]. Transcode [%d] Sequence Number [%lu]",
    "Invalid length in the length field of the message to be packed [%ld]. Transcode [%d] Sequence Number "
    "[%lu]",
    false,
};

// Texts for data_proc_info_pack_single_message. Here every failure of the trimmed-length call
// becomes KI_INVALID_MESSAGE, so the request is discarded and KI_ERROR never comes from the
// measuring step.
constexpr length_texts single_message_texts{
    "Invalid length in the length field of the message to be packed [%ld]. Transcode [%d] Sequence Number "
    "[%lu]",
    "The size of the message buffer [%d] is less than the length in the length field of the message to be "
    "packed [%ld]. Transcode [%d] Sequence Number [%lu]",
    "Invalid length in the message length field [%ld]. Transcode [%d] Sequence Number [%lu]",
    true,
};

unsigned long sequence_of(const message_struct *message) {
    return message->sequence_number;
}

// The request's data as the codec's untrimmed span, sized by buffer_length. Whether it holds the
// full untrimmed layout is checked in request_trimmed_length.
std::span<uint8_t> data_of(const message_struct *message) {
    return {message->data, message->buffer_length};
}

// Runs one codec operation for the request's transcode through data_proc_info_process_messages,
// adding the link's market type and user id size. The trimmed span is empty for the length
// operations and is the destination for CODEC_OP_TRIM.
int codec_call(const message_struct *request, std::span<uint8_t> trimmed, int op, int64_t *out,
               const mkt_config_info_struct *mkt, logger_object_struct *logger) {
    return data_proc_info_process_messages(request->transcode, data_of(request), trimmed, op, out,
                                           mkt->market_type, mkt->user_id_size, logger);
}

// A codec's KI_INVALID_MESSAGE is the message's fault (discard it), its KI_ERROR ours.
int failure_level(int status) {
    // Used on the status that trim_failure returns, so only a gateway KI_ERROR is logged at
    // SYSTEM_ERROR and a discarded request at BUSINESS_ERROR.
    return status == KI_ERROR ? SYSTEM_ERROR : BUSINESS_ERROR;
}

// Untrimmed (op 1) and trimmed (op 0) length of a request, checked against its data.
int request_trimmed_length(const message_struct *request, const mkt_config_info_struct *mkt,
                           const length_texts &texts, int64_t *trimmed_length, logger_object_struct *logger) {
    const int transcode = request->transcode;
    int64_t untrimmed_length = 0;
    // Measures the untrimmed layout with an empty trimmed span. Any failure here, KI_ERROR
    // included, discards the request.
    int status = codec_call(request, {}, CODEC_OP_UNTRIMMED_LENGTH, &untrimmed_length, mkt, logger);
    if (status != KI_SUCCESS) {
        KI_LOG(logger, BUSINESS_ERROR, "The transcode [%d] can't be processed. Sequence Number [%lu]",
               transcode, sequence_of(request));
        return KI_INVALID_MESSAGE;
    }
    if (untrimmed_length <= 0) {
        KI_LOG(logger, BUSINESS_ERROR, texts.untrimmed_invalid, static_cast<long>(untrimmed_length),
               transcode, sequence_of(request));
        return KI_INVALID_MESSAGE;
    }
    // The data must hold the whole untrimmed layout before the trim reads it. For example,
    // buffer_length 200 with an untrimmed length of 250 is discarded.
    if (request->buffer_length < untrimmed_length) {
        KI_LOG(logger, BUSINESS_ERROR, texts.buffer_short, static_cast<int>(request->buffer_length),
               static_cast<long>(untrimmed_length), transcode, sequence_of(request));
        return KI_INVALID_MESSAGE;
    }
    // This length is what pack compares with the buffer's free space and what the single-message
    // path uses to size its new packet.
    status = codec_call(request, {}, CODEC_OP_TRIMMED_LENGTH, trimmed_length, mkt, logger);
    // With pack_texts a KI_ERROR is returned as a gateway fault. With single_message_texts it
    // falls through to the discard below.
    if (status == KI_ERROR && !texts.trimmed_failure_discards) {
        KI_LOG(logger, SYSTEM_ERROR, "The transcode [%d] can't be processed. Sequence Number [%lu]",
               transcode, sequence_of(request));
        return KI_ERROR;
    }
    // The remaining failures are discarded. This covers KI_INVALID_MESSAGE in both modes and
    // KI_ERROR with single-message texts; only the single-message mode logs them.
    if (status != KI_SUCCESS) {
        if (texts.trimmed_failure_discards) {
            KI_LOG(logger, BUSINESS_ERROR, "The transcode [%d] can't be processed. Sequence Number [%lu]",
                   transcode, sequence_of(request));
        }
        return KI_INVALID_MESSAGE;
    }
    // No trimmed message is longer than a message's data area.
    if (*trimmed_length <= 0 || *trimmed_length > MESSAGE_DATA_AREA_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR, texts.trimmed_invalid, static_cast<long>(*trimmed_length), transcode,
               sequence_of(request));
        return KI_INVALID_MESSAGE;
    }
    // On success *trimmed_length lies between 1 and MESSAGE_DATA_AREA_SIZE, and the untrimmed data
    // fits the request's buffer.
    return KI_SUCCESS;
}

// A trim that fails with KI_ERROR because the transcode's codec works only from host to client
// is the client's fault (a response transcode in a request): the request is discarded.
int trim_failure(const message_struct *request, int status, const mkt_config_info_struct *mkt) {
    // Any failure other than KI_ERROR, such as the codec's KI_INVALID_MESSAGE, is passed on as a
    // discard.
    if (status != KI_ERROR) {
        return KI_INVALID_MESSAGE;
    }
    // Selects the transcode's codec again without running it, only to learn why the trim failed.
    const codec_entry *codec = codec_dispatch_select(request->transcode, data_of(request), {}, CODEC_OP_TRIM,
                                                     mkt->market_type, mkt->user_id_size);
    // A fixed-layout codec whose trims flag is false converts only host to client. A missing
    // codec, or one without a fixed layout, keeps the KI_ERROR as the gateway's fault.
    const bool response_only = codec != nullptr && codec->fixed != nullptr && !codec->fixed->trims;
    return response_only ? KI_INVALID_MESSAGE : KI_ERROR;
}

message_struct *packet_buffer_create(uint16_t capacity, logger_object_struct *logger) {
    message_struct *buffer = message_create(capacity, NORMAL_MESSAGE);
    if (buffer == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "malloc failed for packed message.");
        return nullptr;
    }
    // The fill covers the whole capacity, so any byte the trims do not write stays as
    // PACKET_BUFFER_FILL.
    std::memset(buffer->data, PACKET_BUFFER_FILL, capacity);
    return buffer;
}

void log_packed(const message_struct *request, logger_object_struct *logger) {
    KI_LOG(logger, ACTIVITY,
           "The message with transcode [%d] and user id [%ld] is packed successfully. sequence number [%lu].",
           request->transcode, static_cast<long>(request->user_id), sequence_of(request));
}

}  // namespace

data_proc_info_struct *data_proc_info_create(uint16_t capacity, logger_object_struct *logger) {
    // Value-initialisation with () zeroes used_length and message_count, which pack reads as an
    // empty buffer.
    auto *info = new (std::nothrow) data_proc_info_struct();
    if (info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "malloc failed for data proc info.");
        return nullptr;
    }
    info->capacity = capacity;
    info->packed_message = packet_buffer_create(capacity, logger);
    if (info->packed_message == nullptr) {
        // A failed buffer frees the object as well, so the caller receives only null and owns
        // nothing.
        delete info;
        return nullptr;
    }
    return info;
}

void data_proc_info_destroy(data_proc_info_struct *info, [[maybe_unused]] logger_object_struct *logger) {
    if (info == nullptr) {
        return;
    }
    // The buffer is missing after get_packet could not re-create it. The logger parameter is
    // unused, so this goes to stderr, and the null is still passed to message_destroy.
    if (info->packed_message == nullptr) {
        std::fprintf(stderr, "data_proc_info->packed_message is already NULL. File [%s], line [%d]\n",
                     __FILE__, __LINE__);
    }
    message_destroy(info->packed_message);
    delete info;
}

int data_proc_info_pack(data_proc_info_struct *info, const message_struct *request,
                        const mkt_config_info_struct *mkt_config_info, logger_object_struct *logger) {
    // The buffer is null after get_packet failed to make a fresh one. Nothing re-creates it here,
    // so every later pack fails this way.
    if (info->packed_message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "The internal packed message is not initialized.");
        return KI_ERROR;
    }
    // With PACKET_MAX_MESSAGES at 1, a buffer that already holds a message rejects the next one.
    // The request stays with the caller.
    if (info->message_count >= PACKET_MAX_MESSAGES) {
        KI_LOG(logger, DEBUG, "The internal buffer is full");
        return KI_REJECTED;
    }
    int64_t trimmed_length = 0;
    int status = request_trimmed_length(request, mkt_config_info, pack_texts, &trimmed_length, logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    // Free space is capacity minus used_length. For example, with capacity 278 and nothing used, a
    // trimmed length of 300 is rejected with KI_REJECTED.
    if (trimmed_length > info->capacity - info->used_length) {
        KI_LOG(logger, DEBUG, "The internal buffer is full");
        return KI_REJECTED;
    }

    message_struct *packet = info->packed_message;
    // The trim writes exactly trimmed_length bytes starting at the first free byte of the packet
    // buffer.
    std::span<uint8_t> room(packet->data + info->used_length, static_cast<std::size_t>(trimmed_length));
    status = codec_call(request, room, CODEC_OP_TRIM, nullptr, mkt_config_info, logger);
    if (status != KI_SUCCESS) {
        // Re-classifies the trim's status; the log level then follows the result.
        status = trim_failure(request, status, mkt_config_info);
        KI_LOG(logger, failure_level(status), "Couldn't process transcode");
        return status;
    }
    // Slots are indexed by message_count before it grows, so the first message uses slot 0. The
    // counters advance only after a successful trim, so a failed trim leaves the buffer's counts
    // untouched.
    packet->packet_sequence_numbers[info->message_count] = request->sequence_number;
    packet->packet_message_types[info->message_count] = static_cast<uint32_t>(request->message_type);
    ++info->message_count;
    info->used_length += static_cast<int32_t>(trimmed_length);
    log_packed(request, logger);
    return KI_SUCCESS;
}

message_struct *data_proc_info_get_packet(data_proc_info_struct *info, uint32_t *packet_counter,
                                          logger_object_struct *logger) {
    // used_length, not message_count, marks an empty buffer; pack raises both together.
    if (info->used_length == 0) {
        KI_LOG(logger, DEBUG, "The internal buffer is empty.");
        return nullptr;
    }
    message_struct *packet = info->packed_message;
    // The filled buffer passes to the caller. The object at once gets a new fill-initialised
    // buffer, or null if that cannot be made.
    info->packed_message = packet_buffer_create(info->capacity, logger);

    // The weight is the number of messages held, which is 1 while PACKET_MAX_MESSAGES is 1.
    packet->weight = info->message_count;
    // Pre-increment: a counter at 0 numbers the first packet 1.
    packet->sequence_number = ++*packet_counter;
    // buffer_length shrinks from the capacity to the trimmed bytes actually written, for example
    // from 278 to 120.
    packet->buffer_length = static_cast<uint16_t>(info->used_length);
    info->used_length = 0;
    info->message_count = 0;
    KI_LOG(logger, DEBUG, "The data proc info was reinitialized successfully.");
    return packet;
}

int data_proc_info_pack_single_message(const message_struct *request, message_struct **packet,
                                       uint32_t *packet_counter,
                                       const mkt_config_info_struct *mkt_config_info,
                                       logger_object_struct *logger) {
    *packet = nullptr;
    int64_t trimmed_length = 0;
    // With these texts, failures in measuring end in KI_INVALID_MESSAGE. KI_ERROR can then come
    // only from the allocation below.
    int status =
        request_trimmed_length(request, mkt_config_info, single_message_texts, &trimmed_length, logger);
    if (status != KI_SUCCESS) {
        return status;
    }

    // The packet is sized to exactly the trimmed length, bounded by MESSAGE_DATA_AREA_SIZE through
    // the check above rather than by the packet buffer's capacity.
    message_struct *single = message_create(static_cast<uint16_t>(trimmed_length), NORMAL_MESSAGE);
    if (single == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message creation failed.");
        return KI_ERROR;
    }
    std::memset(single->data, PACKET_BUFFER_FILL, single->buffer_length);
    // The weight is read from the untrimmed request, because the counted field's offset belongs to
    // the untrimmed layout.
    single->weight = data_proc_info_single_message_weight(
        request->transcode, request->data, request->buffer_length, mkt_config_info->market_type);

    // Unlike pack there is no trim_failure check here. Any trim failure, KI_ERROR included, frees
    // the new packet and discards the request.
    status = codec_call(request, data_of(single), CODEC_OP_TRIM, nullptr, mkt_config_info, logger);
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Couldn't process transcode");
        message_destroy(single);
        return KI_INVALID_MESSAGE;
    }
    // A packet number is used only on success, so failed requests leave no gaps in the numbering.
    single->sequence_number = ++*packet_counter;
    // The request is recorded in slot 0, as pack records its first message.
    single->packet_sequence_numbers[0] = request->sequence_number;
    single->packet_message_types[0] = static_cast<uint32_t>(request->message_type);
    log_packed(request, logger);
    *packet = single;
    return KI_SUCCESS;
}

int16_t data_proc_info_single_message_weight(int transcode, const uint8_t *untrimmed, std::size_t length,
                                             int market_type) {
    // A weight is computed only for the two weighted transcodes on FO or CD. The data must also
    // reach past the 2-byte count at offset 108: a length of 109 gets the default 1, and 110
    // qualifies.
    const bool weighted_transcode =
        transcode == PACKET_WEIGHTED_TRANSCODE_1 || transcode == PACKET_WEIGHTED_TRANSCODE_2;
    const bool weighted_market = market_type == MARKET_FO || market_type == MARKET_CD;
    if (!weighted_transcode || !weighted_market ||
        length < PACKET_WEIGHT_COUNT_OFFSET + PACKET_WEIGHT_COUNT_SIZE) {
        return PACKET_DEFAULT_WEIGHT;
    }
    // Reads the big-endian count; for example, bytes 00 0A give 10 and a weight of 20.
    const int count = get_be16(untrimmed + PACKET_WEIGHT_COUNT_OFFSET);
    const auto weight = static_cast<int16_t>(PACKET_WEIGHT_FACTOR * count);  // wraps like the 16-bit product
    // A zero count gives the default 1, and so does a product that wraps to zero or below. For
    // example, count 0xFFFF times 2 is 131070, whose low 16 bits 0xFFFE read as -2.
    if (weight <= 0) {
        return PACKET_DEFAULT_WEIGHT;
    }
    // Capped at 82; for example, a count of 50 gives 100, which is returned as 82.
    return weight > PACKET_MAX_WEIGHT ? PACKET_MAX_WEIGHT : weight;
}
