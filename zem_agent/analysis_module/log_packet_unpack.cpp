// Host packets of the binary logs split, decompressed and untrimmed with the gateway's codecs.
#include "analysis_module/log_packet_unpack.h"

#include <lzo/lzo1z.h>

#include <cstring>
#include <span>

#include "agent_message.h"
#include "analysis_module/analysis_market.h"
#include "business_processing_layer/codec_dispatch.h"
#include "byte_order.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"

namespace {

// The logged messages carry 4-byte user ids in every analysed market.
constexpr int USER_ID_SIZE = 4;
// Each message starts with a two-byte big-endian head. A non-negative head is the transcode of a
// plain message. A negative head is the negated length of the LZO1Z data that follows. At least
// this many bytes must be left before any message can be read.
constexpr size_t HEAD_SIZE = 2;

// Passes one codec operation to the gateway's dispatch, using the market's codec market and the
// fixed 4-byte user id. untrimmed is the destination and is empty for the measuring operations.
// trimmed is the source. out receives the operation's integer result, such as a length or a user
// id.
int codec(const analysis_market_struct &market, int transcode, std::span<uint8_t> untrimmed,
          std::span<uint8_t> trimmed, int op, int64_t *out) {
    return data_proc_info_process_messages(transcode, untrimmed, trimmed, op, out, market.codec_market,
                                           USER_ID_SIZE, nullptr);
}

// One packet being walked: where its lines go. Debug and activity lines go to the logger; the
// lines of a damaged packet only where the market logs them (CM), else nowhere.
struct walk_struct {
    const analysis_market_struct &market;
    const uint8_t *packet;
    size_t length;
    // Receives the debug lines. It is null when messages are only being counted, so the walk is
    // silent.
    logger_object_struct *logger;
    // Receives the lines about a damaged packet; null drops them.
    logger_object_struct *faults;
    // Used only in the log lines.
    unsigned long sequence_number;
};

// One message of the packet, found: its trimmed bytes and transcode, and the bytes it takes.
struct found_message {
    // For a plain message this points into the packet. For a compressed one it points into the
    // caller's decompression buffer, so it is valid only until the next message is decompressed
    // there.
    std::span<uint8_t> trimmed;
    // -1 when a compressed message was only skipped (no buffer given).
    int transcode;
    // The packet bytes the message occupies: the trimmed size for a plain message, or the 2-byte
    // head plus the compressed data.
    size_t consumed;
};

// Finds message n (from 0) at used; false (logged) when the packet is damaged there. buffer
// receives a compressed message's decompressed bytes; without it compressed data is only skipped.
bool find_message(const walk_struct &w, size_t used, int n, uint8_t *buffer, found_message *found) {
    // These int copies exist only for the log lines.
    const int used_length = static_cast<int>(used);
    const int packet_length = static_cast<int>(w.length);
    // Callers keep used below length, and consumed never exceeds the bytes left, so this
    // difference cannot wrap.
    if (w.length - used < HEAD_SIZE) {
        if (w.faults != nullptr) {
            KI_LOG(w.faults, BUSINESS_ERROR,
                   "After unpacking [%d] bytes of packed message, additional [%d] bytes are required for unpacking "
                   "next message. The packed message buffer size is [%d]. So can not unpack message [%d] onwards. "
                   "Sequence Number [%lu]",
                   used_length, static_cast<int>(HEAD_SIZE), packet_length, n + 1, w.sequence_number);
        }
        return false;
    }
    // Read as signed. For example, bytes 0x4E 0x20 give 20000, a plain message with transcode
    // 20000. Bytes 0xFF 0x9C give -100, a compressed message whose 100 data bytes follow the head.
    const auto head = static_cast<int16_t>(get_be16(w.packet + used));
    if (head >= 0) {
        if (w.logger != nullptr)
            KI_LOG(w.logger, DEBUG, "The message [%d] is not compressed. Sequence Number [%lu].", n, w.sequence_number);
        // The codecs read the trimmed message; it stays the caller's (a copy is untrimmed from).
        std::span<uint8_t> rest(const_cast<uint8_t *>(w.packet) + used, w.length - used);
        int64_t size = 0;
        // The codec measures the trimmed length from the message, which starts at its own
        // transcode. A failure, zero or a negative size ends the walk.
        if (codec(w.market, head, {}, rest, CODEC_OP_TRIMMED_LENGTH, &size) != KI_SUCCESS || size <= 0) {
            if (w.faults != nullptr) {
                KI_LOG(w.faults, BUSINESS_ERROR,
                       "Invalid length [%ld] of the message to be unpacked. Transcode [%d]. So can not unpack "
                       "message [%d] onwards. Sequence Number [%lu]",
                       static_cast<long>(size), static_cast<int>(head), n + 1, w.sequence_number);
            }
            return false;
        }
        // A plain message must fit in the rest of the packet.
        if (static_cast<size_t>(size) > w.length - used) {
            if (w.faults != nullptr) {
                KI_LOG(w.faults, BUSINESS_ERROR,
                       "After unpacking [%d] bytes of packed message, additional [%ld] bytes are required for "
                       "unpacking next message with transcode [%d]. The packed message buffer size is [%d]. So can "
                       "not unpack message [%d] onwards. Sequence Number [%lu]",
                       used_length, static_cast<long>(size), static_cast<int>(head), packet_length, n + 1,
                       w.sequence_number);
            }
            return false;
        }
        *found = {rest.first(static_cast<size_t>(size)), head, static_cast<size_t>(size)};
        return true;
    }
    if (w.logger != nullptr) {
        KI_LOG(w.logger, DEBUG, "The packed message [%d] is compressed with compressed length of [%d].", n,
               static_cast<int>(head));
    }
    // Negated through int, so even a head of -32768 gives 32768 bytes.
    const size_t compressed = static_cast<size_t>(-static_cast<int>(head));
    // Both the head and the compressed data must fit in what is left.
    if (HEAD_SIZE + compressed > w.length - used) {
        if (w.faults != nullptr) {
            KI_LOG(w.faults, BUSINESS_ERROR,
                   "After unpacking [%d] bytes of packed message, additional [%d] bytes are required for unpacking "
                   "next message. The packed message buffer size is [%d]. So can not unpack message [%d] onwards. "
                   "Sequence Number [%lu]",
                   used_length, static_cast<int>(HEAD_SIZE + compressed), packet_length, n + 1, w.sequence_number);
        }
        return false;
    }
    // When counting, a compressed message is stepped over without being decompressed.
    if (buffer == nullptr) {
        *found = {{}, -1, HEAD_SIZE + compressed};
        return true;
    }
    // Cleared for each message, so bytes past the decompressed size read as zero rather than as an
    // earlier message's bytes.
    std::memset(buffer, 0, LOG_PACKET_DECOMPRESSION_SIZE);
    // In and out: the buffer's capacity goes in, and the size produced comes back.
    lzo_uint decompressed = LOG_PACKET_DECOMPRESSION_SIZE;
    const int status = lzo1z_decompress_safe(w.packet + used + HEAD_SIZE, static_cast<lzo_uint>(compressed), buffer,
                                             &decompressed, nullptr);
    // Any LZO failure, including output that would overrun the buffer, ends the packet.
    if (status != LZO_E_OK) {
        if (w.faults != nullptr) {
            KI_LOG(w.faults, BUSINESS_ERROR,
                   "Decompression of the message failed. So can not unpack message [%d] onwards. Sequence Number [%lu]",
                   n + 1, w.sequence_number);
        }
        return false;
    }
    if (w.logger != nullptr) {
        KI_LOG(w.logger, DEBUG, "Size of message [%d] after decompression is [%d]. Sequence Number[%lu]", n,
               static_cast<int>(decompressed), w.sequence_number);
    }
    std::span<uint8_t> trimmed(buffer, decompressed);
    // A decompressed message also begins with its transcode. A result shorter than two bytes reads
    // the zeroed bytes here.
    const int transcode = get_be16(buffer);
    int64_t size = 0;
    if (codec(w.market, transcode, {}, trimmed, CODEC_OP_TRIMMED_LENGTH, &size) != KI_SUCCESS || size <= 0) {
        if (w.faults != nullptr) {
            KI_LOG(w.faults, BUSINESS_ERROR,
                   "Invalid length [%ld] of the decompressed message. Transcode [%d]. So can not unpack message [%d] "
                   "onwards. Sequence Number [%lu]",
                   static_cast<long>(size), transcode, n + 1, w.sequence_number);
        }
        return false;
    }
    // The codec's trimmed length must lie within the bytes actually decompressed.
    if (static_cast<size_t>(size) > decompressed) {
        if (w.faults != nullptr) {
            KI_LOG(w.faults, BUSINESS_ERROR,
                   "The size of the decompressed buffer [%d] is less than size required to unpack the decompressed "
                   "message [%ld] . Transcode [%d]. So can not unpack message [%d] onwards. Sequence Number [%lu]",
                   static_cast<int>(decompressed), static_cast<long>(size), transcode, n + 1, w.sequence_number);
        }
        return false;
    }
    *found = {trimmed.first(static_cast<size_t>(size)), transcode, HEAD_SIZE + compressed};
    return true;
}

}  // namespace

// The function-local static runs lzo_init only on the first call; later calls return the stored
// result.
int analysis_lzo_init() {
    static const int status = lzo_init();
    return status == LZO_E_OK ? KI_SUCCESS : KI_ERROR;
}

int analysis_packet_message_count(const analysis_market_struct &market, const uint8_t *packet, size_t length) {
    // Neither a logger nor a fault logger, so counting writes no lines.
    const walk_struct walk{market, packet, length, nullptr, nullptr, 0};
    int count = 0;
    size_t used = 0;
    found_message found{};
    // Stops at the first damaged message, so count is the number of messages before it. Example: a
    // 162-byte packet holds a 60-byte plain message and then a head of -100 with 100 data bytes.
    // used goes 0, 60, 162, giving a count of 2.
    while (used < length && find_message(walk, used, count, nullptr, &found)) {
        used += found.consumed;
        ++count;
    }
    return count;
}

int analysis_packet_unpack(const analysis_market_struct &market, const uint8_t *packet, size_t length,
                           queue_struct *output, uint32_t *counter, logger_object_struct *logger,
                           unsigned long sequence_number) {
    if (analysis_lzo_init() != KI_SUCCESS)
        return KI_ERROR;
    // Damage lines are written only when the market asks for them. Debug and activity lines use
    // the logger directly.
    const walk_struct walk{market, packet, length, logger, market.logs_unpack_faults ? logger : nullptr,
                           sequence_number};
    // An empty packet also ends here.
    if (length < HEAD_SIZE) {
        if (walk.faults != nullptr) {
            KI_LOG(walk.faults, BUSINESS_ERROR,
                   "The size of the packed message buffer [%d] is less than required [%d]. So can not unpack any "
                   "message. Sequence Number [%lu]",
                   static_cast<int>(length), static_cast<int>(HEAD_SIZE), sequence_number);
        }
        return KI_INVALID_MESSAGE;
    }
    // One stack buffer serves every compressed message. Each message is untrimmed before the next
    // find_message overwrites it.
    uint8_t buffer[LOG_PACKET_DECOMPRESSION_SIZE];
    size_t used = 0;
    // The loop ends when used reaches length exactly. Messages already appended stay in output
    // when a later one fails.
    for (int n = 0; used < length; ++n) {
        found_message found{};
        if (!find_message(walk, used, n, buffer, &found))
            return KI_INVALID_MESSAGE;
        used += found.consumed;
        int64_t user_id = 0;
        int64_t untrimmed_length = 0;
        // The untrimmed length must be between 1 and the agent message data area, so the new
        // message can hold it.
        if (codec(market, found.transcode, {}, found.trimmed, CODEC_OP_USER_ID, &user_id) != KI_SUCCESS ||
            codec(market, found.transcode, {}, found.trimmed, CODEC_OP_UNTRIMMED_LENGTH, &untrimmed_length) !=
                KI_SUCCESS ||
            untrimmed_length <= 0 || untrimmed_length > AGENT_MESSAGE_DATA_AREA_SIZE) {
            if (walk.faults != nullptr) {
                KI_LOG(walk.faults, BUSINESS_ERROR,
                       "The transcode [%d] cannot be processed. So can not unpack message [%d] onwards. Sequence "
                       "Number [%lu].",
                       found.transcode, n + 1, sequence_number);
            }
            return KI_INVALID_MESSAGE;
        }
        // The message is sized to the codec's untrimmed length.
        message_struct *message = message_create(static_cast<uint16_t>(untrimmed_length), NORMAL_MESSAGE);
        if (message == nullptr) {
            if (logger != nullptr)
                KI_LOG(logger, SYSTEM_ERROR, "Creation of original message failed.");
            return KI_ERROR;
        }
        *counter += 1;
        // counter was already raised, so it also counts a message that is destroyed here.
        if (codec(market, found.transcode, {message->data, message->buffer_length}, found.trimmed, CODEC_OP_UNTRIM,
                  nullptr) != KI_SUCCESS) {
            message_destroy(message);
            if (walk.faults != nullptr) {
                KI_LOG(walk.faults, BUSINESS_ERROR,
                       "The transcode [%d] cannot be processed. So can not unpack message [%d] onwards. Sequence "
                       "Number [%lu].",
                       found.transcode, n + 1, sequence_number);
            }
            return KI_INVALID_MESSAGE;
        }
        // Transcodes 18001 to 22999 are stored less 18000. For example, 20000 becomes 2000; all
        // others are kept as they are.
        const bool compact = found.transcode >= 18001 && found.transcode <= 22999;
        message->transcode = static_cast<int16_t>(compact ? found.transcode - 18000 : found.transcode);
        // The user id is narrowed to 32 bits.
        message->extra_info = static_cast<int32_t>(user_id);
        if (logger != nullptr) {
            KI_LOG(logger, ACTIVITY,
                   "The message [%d] with transcode [%d] and user id [%ld] unpacked successfully. Sequence Number [%lu]",
                   n + 1, found.transcode, static_cast<long>(user_id), sequence_number);
        }
        // On success the queue holds the message. On failure it is destroyed here.
        if (queue_append(output, message) != KI_SUCCESS) {
            if (logger != nullptr)
                KI_LOG(logger, SYSTEM_ERROR, "append failed for output queue.");
            message_destroy(message);
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}
