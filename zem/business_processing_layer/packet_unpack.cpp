// The response half of the packet buffer: a host packet, plain or LZO1Z-compressed, becomes
// one untrimmed message. Every size the packet declares is checked against the bytes present
// before anything is read.
#include <lzo/lzo1z.h>

#include <span>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/packet_buffer.h"
#include "business_processing_layer/packet_layout.h"
#include "byte_order.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "zem_main/mkt_config.h"

namespace {

// The message number in the unpack log lines: a packet holds exactly one message.
constexpr int MESSAGE_NUMBER = 1;

// Arguments: bytes consumed so far, bytes still needed, packet length, message number, sequence
// number.
constexpr const char *PACKET_SHORT_TEXT =
    "After unpacking [%d] bytes of packed message, additional [%d] bytes are required for unpacking next "
    "message. The packed message buffer size is [%d]. So can not unpack message [%d] onwards. Sequence "
    "Number [%lu]";
// Used when the codec cannot measure a trimmed message of the given transcode.
constexpr const char *UNKNOWN_TRANSCODE_TEXT =
    "Unknown transcode [%d]. So can not unpack message [%d] onwards. Sequence Number [%lu]";

// Codec call for the response side, where the transcode is read from the packet. The untrimmed
// span is empty except for the final untrim into the new message.
int codec_call(int transcode, std::span<uint8_t> untrimmed, std::span<uint8_t> trimmed, int op, int64_t *out,
               const mkt_config_info_struct *mkt, logger_object_struct *logger) {
    return data_proc_info_process_messages(transcode, untrimmed, trimmed, op, out, mkt->market_type,
                                           mkt->user_id_size, logger);
}

// Reads the first two bytes of a trimmed message as a signed big-endian transcode. For compressed
// packets this is read from the decompressed bytes, not from the head.
int16_t transcode_at(const uint8_t *trimmed) {
    return static_cast<int16_t>(get_be16(trimmed + TRIMMED_MESSAGE_TRANSCODE_OFFSET));
}

// The trimmed message that a packet carries, once found and checked.
struct trimmed_message {
    std::span<uint8_t> bytes;  // exactly the trimmed length
    // Kept as read from the packet. Compact host transcodes are mapped down only when the
    // untrimmed message is built.
    int transcode;
};

// A compressed packet: -head bytes of LZO1Z data at offset + 2, decompressed into the buffer.
int find_compressed(data_proc_info_struct *info, const message_struct *packet, int16_t head,
                    std::span<uint8_t> decompression_buffer, const mkt_config_info_struct *mkt,
                    trimmed_message *found, logger_object_struct *logger) {
    const unsigned long sequence = packet->sequence_number;
    // The read position, which data_proc_info_unpack resets to 0 for the packet's single message.
    const int offset = info->used_length;
    const int packet_length = packet->buffer_length;
    // head is negative here, so compressed_length is positive; for example, a head of -150 means
    // 150 compressed bytes.
    const int compressed_length = -head;
    KI_LOG(logger, DEBUG, "The packed message [%d] is compressed with compressed length of [%d].", 0, head);
    // The head and the compressed data must both lie inside the packet. For example, 150
    // compressed bytes at offset 0 need a packet_length of at least 152.
    if (offset + PACKET_HEAD_SIZE + compressed_length > packet_length) {
        KI_LOG(logger, BUSINESS_ERROR, PACKET_SHORT_TEXT, offset, PACKET_HEAD_SIZE + compressed_length,
               packet_length, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }

    // decompressed goes in as the buffer's capacity and comes back as the bytes written. The _safe
    // variant checks the input and output bounds while it decodes.
    lzo_uint decompressed = decompression_buffer.size();
    const int lzo_status = lzo1z_decompress_safe(packet->data + offset + PACKET_COMPRESSED_DATA_OFFSET,
                                                 static_cast<lzo_uint>(compressed_length),
                                                 decompression_buffer.data(), &decompressed, nullptr);
    if (lzo_status != LZO_E_OK) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Decompression of the message failed. So can not unpack message [%d] onwards. Sequence Number "
               "[%lu]",
               MESSAGE_NUMBER, sequence);
        // A second line gives the LZO error code.
        KI_LOG(logger, PREV_LEVEL, "lzo1z_decompress_safe returned [%d]", lzo_status);
        return KI_INVALID_MESSAGE;
    }
    const int size = static_cast<int>(decompressed);
    KI_LOG(logger, DEBUG, "Size of message [%d] after decompression is [%d]. Sequence Number[%lu]",
           MESSAGE_NUMBER, size, sequence);
    // Fewer than two bytes cannot hold the transcode that is read next.
    if (size < TRIMMED_MESSAGE_TRANSCODE_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR,
               "The decompressed message of [%d] bytes holds no transcode. So can not unpack message [%d] "
               "onwards. Sequence Number [%lu]",
               size, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }

    std::span<uint8_t> trimmed = decompression_buffer.first(decompressed);
    const int transcode = transcode_at(trimmed.data());
    int64_t length = 0;
    // The codec is given the whole decompressed output, so it can measure only the bytes actually
    // produced.
    if (codec_call(transcode, {}, trimmed, CODEC_OP_TRIMMED_LENGTH, &length, mkt, logger) != KI_SUCCESS) {
        KI_LOG(logger, BUSINESS_ERROR, UNKNOWN_TRANSCODE_TEXT, transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    if (length <= 0) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Invalid length [%ld] of the decompressed message. Transcode [%d]. So can not unpack message "
               "[%d] onwards. Sequence Number [%lu]",
               static_cast<long>(length), transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    // The decompressed data must hold the whole measured message. Extra bytes are ignored: 120
    // decompressed bytes with a length of 100 keep the first 100.
    if (length > size) {
        KI_LOG(
            logger, BUSINESS_ERROR,
            "The size of the decompressed buffer [%d] is less than size required to unpack the decompressed "
            "message [%ld] . Transcode [%d]. So can not unpack message [%d] onwards. Sequence Number [%lu]",
            size, static_cast<long>(length), transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    // The position moves past the head and the compressed data, not past the decompressed length,
    // because it indexes the packet.
    info->used_length = offset + PACKET_HEAD_SIZE + compressed_length;
    *found = {trimmed.first(static_cast<std::size_t>(length)), transcode};
    return KI_SUCCESS;
}

// A plain packet: the trimmed message starts at the offset with its transcode.
int find_plain(data_proc_info_struct *info, const message_struct *packet, int16_t head,
               const mkt_config_info_struct *mkt, trimmed_message *found, logger_object_struct *logger) {
    const unsigned long sequence = packet->sequence_number;
    const int offset = info->used_length;
    const int packet_length = packet->buffer_length;
    // A non-negative head is itself the transcode of the message that starts at offset.
    const int transcode = head;
    KI_LOG(logger, DEBUG, "The message [%d] is not compressed. Sequence Number [%lu].", MESSAGE_NUMBER,
           sequence);

    // The span runs from the offset to the packet's end. The caller has checked that the 2-byte
    // head is present, so it is never empty.
    std::span<uint8_t> rest(packet->data + offset, static_cast<std::size_t>(packet_length - offset));
    int64_t length = 0;
    if (codec_call(transcode, {}, rest, CODEC_OP_TRIMMED_LENGTH, &length, mkt, logger) != KI_SUCCESS) {
        KI_LOG(logger, BUSINESS_ERROR, UNKNOWN_TRANSCODE_TEXT, transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    if (length <= 0) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Invalid length [%ld] of the message to be unpacked. Transcode [%d]. So can not unpack "
               "message [%d] onwards. Sequence Number [%lu]",
               static_cast<long>(length), transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    // Catches a measured length larger than the bytes left, for example 300 in a 200-byte packet.
    if (offset + length > packet_length) {
        KI_LOG(logger, BUSINESS_ERROR,
               "After unpacking [%d] bytes of packed message, additional [%ld] bytes are required for "
               "unpacking next message with transcode [%d]. The packed message buffer size is [%d]. So can "
               "not unpack message [%d] onwards. Sequence Number [%lu]",
               offset, static_cast<long>(length), transcode, packet_length, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    // The position advances by the trimmed length; any bytes after the message are not read.
    info->used_length = offset + static_cast<int32_t>(length);
    *found = {rest.first(static_cast<std::size_t>(length)), transcode};
    return KI_SUCCESS;
}

}  // namespace

int data_proc_info_lzo_init(logger_object_struct *logger) {
    // The function-local static runs lzo_init once, on the first call; later calls reuse the
    // stored result.
    static const int status = lzo_init();
    if (status != LZO_E_OK) {
        KI_LOG(logger, SYSTEM_ERROR, "lzo_init failed with error [%d]", status);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int data_proc_info_unpack(data_proc_info_struct *info, const message_struct *packet, queue_struct *output,
                          uint32_t *unpack_counter, uint8_t *decompression_buffer,
                          std::size_t decompression_size, const mkt_config_info_struct *mkt_config_info,
                          logger_object_struct *logger) {
    const unsigned long sequence = packet->sequence_number;
    // Each packet is read from its start. used_length serves as the read position, and the find
    // functions advance it.
    info->used_length = 0;
    // The 2-byte head must be present before it is read; a 1-byte packet is discarded.
    if (packet->buffer_length < info->used_length + PACKET_HEAD_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR, PACKET_SHORT_TEXT, info->used_length,
               static_cast<int>(PACKET_HEAD_SIZE), static_cast<int>(packet->buffer_length), MESSAGE_NUMBER,
               sequence);
        return KI_INVALID_MESSAGE;
    }

    // The sign of the head chooses the form. A negative head is the compressed length; zero or
    // positive is the transcode of a plain message.
    const auto head = static_cast<int16_t>(get_be16(packet->data + info->used_length + PACKET_HEAD_OFFSET));
    trimmed_message trimmed{};
    // The decompression buffer is used only for compressed packets. On success trimmed.bytes
    // points into that buffer or into the packet, so both must stay valid through the calls below.
    const int status = head < 0
                           ? find_compressed(info, packet, head, {decompression_buffer, decompression_size},
                                             mkt_config_info, &trimmed, logger)
                           : find_plain(info, packet, head, mkt_config_info, &trimmed, logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    const int transcode = trimmed.transcode;

    int64_t user_id = 0;
    // Any failure discards the packet. The log level only separates a gateway KI_ERROR from a bad
    // message.
    int codec_status =
        codec_call(transcode, {}, trimmed.bytes, CODEC_OP_USER_ID, &user_id, mkt_config_info, logger);
    if (codec_status != KI_SUCCESS) {
        KI_LOG(
            logger, codec_status == KI_ERROR ? SYSTEM_ERROR : BUSINESS_ERROR,
            "The transcode [%d] cannot be processed. So can not unpack message [%d] onwards. Sequence Number "
            "[%lu].",
            transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    // The login count is taken as returned; no status is checked.
    const int32_t login_count = data_proc_info_get_login_count(
        transcode, trimmed.bytes, mkt_config_info->market_type, mkt_config_info->user_id_size);

    int64_t untrimmed_length = 0;
    // Measures the untrimmed message from the trimmed bytes, to size the allocation.
    codec_status = codec_call(transcode, {}, trimmed.bytes, CODEC_OP_UNTRIMMED_LENGTH, &untrimmed_length,
                              mkt_config_info, logger);
    if (codec_status != KI_SUCCESS) {
        KI_LOG(logger, codec_status == KI_ERROR ? SYSTEM_ERROR : BUSINESS_ERROR,
               "The transcode [%d] cannot be processed. So can not unpack message [%d] onwards. Sequence "
               "Number [%lu]",
               transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }
    // An untrimmed message is one message's data area at most.
    if (untrimmed_length <= 0 || untrimmed_length > MESSAGE_DATA_AREA_SIZE) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Invalid length [%ld] of the message after unpacking. Transcode [%d]. So can not unpack "
               "message [%d] onwards. Sequence Number [%lu]",
               static_cast<long>(untrimmed_length), transcode, MESSAGE_NUMBER, sequence);
        return KI_INVALID_MESSAGE;
    }

    // Sized to exactly the untrimmed length, at most MESSAGE_DATA_AREA_SIZE after the check above.
    message_struct *message = message_create(static_cast<uint16_t>(untrimmed_length), NORMAL_MESSAGE);
    if (message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Creation of original message failed.");
        return KI_ERROR;
    }
    // Host transcodes from 18001 to 22999 are compact layouts. The new message carries the
    // untrimmed number (20001 becomes 2001), while the codec calls keep the host transcode.
    const bool compact =
        transcode >= PACKET_TRIMMED_TRANSCODE_FIRST && transcode <= PACKET_TRIMMED_TRANSCODE_LAST;
    message->transcode =
        static_cast<int16_t>(compact ? transcode - PACKET_TRIMMED_TRANSCODE_DISTANCE : transcode);
    message->user_id = static_cast<int32_t>(user_id);
    message->login_count = login_count;
    // The message gets the next unpack number. Slot 0 keeps the host packet's number, and slots 1
    // and 2 mark it as message 1 of 1.
    message->sequence_number = ++*unpack_counter;
    message->packet_sequence_numbers[0] = packet->sequence_number;
    message->packet_sequence_numbers[1] = PACKET_UNPACKED_MESSAGE_NUMBER;
    message->packet_sequence_numbers[2] = PACKET_UNPACKED_MESSAGE_TOTAL;

    // Writes the untrimmed form into the new message's whole data area. A KI_ERROR is returned as
    // a gateway fault; every other failure discards the packet. The message is freed in both
    // cases.
    codec_status = codec_call(transcode, {message->data, message->buffer_length}, trimmed.bytes,
                              CODEC_OP_UNTRIM, nullptr, mkt_config_info, logger);
    if (codec_status != KI_SUCCESS) {
        message_destroy(message);
        return codec_status == KI_ERROR ? KI_ERROR : KI_INVALID_MESSAGE;
    }
    KI_LOG(
        logger, ACTIVITY,
        "The message [%d] with transcode [%d] and user id [%ld] unpacked successfully. Sequence Number [%lu]",
        MESSAGE_NUMBER, transcode, static_cast<long>(user_id), sequence);
    // The message is freed here only when the append fails; otherwise it stays in the output
    // queue.
    if (queue_append(output, message) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "append failed for output queue.");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}
