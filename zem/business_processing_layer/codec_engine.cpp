// The one engine behind every market codec: applies a layout's rows to trim, untrim and
// measure, with every read and write bounded by the bytes present.
#include "codec_engine.h"

#include <cstring>

#include "byte_order.h"
#include "ki_status.h"
#include "logger.h"

// Codec failures are business errors of one message; a null logger stays silent.
#define CODEC_LOG(logger, ...)                             \
    do {                                                   \
        if ((logger) != nullptr) {                         \
            KI_LOG((logger), BUSINESS_ERROR, __VA_ARGS__); \
        }                                                  \
    } while (0)

namespace {

// A buffer counts as absent only when its data pointer is null. An empty span with a non-null
// pointer is present, and the caller's length checks then reject it.
bool absent(std::span<const uint8_t> buffer) {
    return buffer.data() == nullptr;
}

// Any size other than 2 is read as 4 bytes. A 4-byte id is sign-extended through int32_t, so
// 0xFFFFFFFF yields -1, while a 2-byte id comes back unsigned as 0..65535.
int64_t read_user_id(const uint8_t *p, uint8_t size) {
    if (size == 2)
        return get_be16(p);
    return static_cast<int32_t>(get_be32(p));
}

}  // namespace

// ---- Fixed layouts

int codec_fixed_trim(const codec_fixed_layout &layout, std::span<const uint8_t> untrimmed,
                     std::span<uint8_t> trimmed, logger_object_struct *logger) {
    // A layout that does not trim serves only host-to-client messages, so a trim request is an
    // unsupported operation (KI_ERROR) and not a bad message.
    if (!layout.trims) {
        CODEC_LOG(logger, "Codec [%s] does not trim.", layout.name);
        return KI_ERROR;
    }
    // The input is checked before the output room. A short message is therefore reported as
    // KI_INVALID_MESSAGE (discard it) even when the output buffer is also too small, which on its
    // own would be KI_ERROR.
    if (untrimmed.size() < layout.untrimmed_length) {
        CODEC_LOG(logger, "Codec [%s]: the message has [%zu] bytes, its layout [%u]. Discarding.",
                  layout.name, untrimmed.size(), layout.untrimmed_length);
        return KI_INVALID_MESSAGE;
    }
    if (trimmed.size() < layout.trimmed_length) {
        CODEC_LOG(logger, "Codec [%s]: [%zu] bytes of room for a trimmed message of [%u].", layout.name,
                  trimmed.size(), layout.trimmed_length);
        return KI_ERROR;
    }
    const uint8_t *u = untrimmed.data();
    uint8_t *t = trimmed.data();
    // Only the first trimmed_length bytes are pre-filled with spaces. The loop writes nothing for
    // SPACES and BLANK_ON_TRIM rows, so this fill is their content.
    std::memset(t, ' ', layout.trimmed_length);
    for (const codec_row &r : layout.rows) {
        switch (r.kind) {
            case CODEC_ROW_BOTH:
            case CODEC_ROW_TRIM_ONLY:
                std::memcpy(t + r.trimmed, u + r.untrimmed, r.size);
                break;
            // The 16-bit sum wraps modulo 65536. With the 18000 distance, an untrimmed transcode
            // of 2000 becomes 20000 in the trimmed message.
            case CODEC_ROW_TRANSCODE:
                put_be16(t + r.trimmed,
                         static_cast<uint16_t>(get_be16(u + r.untrimmed) + TRIMMED_TRANSCODE_DISTANCE));
                break;
            case CODEC_ROW_FIXED_TRANSCODE:
                put_be16(t + r.trimmed, r.value);
                break;
            case CODEC_ROW_DIGIT:
                // ASCII '0' is added modulo 256, so a byte holding 5 becomes the character '5'
                // (0x35).
                t[r.trimmed] = static_cast<uint8_t>(u[r.untrimmed] + '0');
                break;
            case CODEC_ROW_FLAG_BITS:
                // The 32-bit condition field is read from the untrimmed message at aux. For
                // example, byte 0x01 with value 0x80 becomes 0x81 when that field is non-zero and
                // stays 0x01 when it is zero. Untrim later copies 0x81 back unchanged.
                t[r.trimmed] =
                    static_cast<uint8_t>(u[r.untrimmed] | (get_be32(u + r.aux) != 0 ? r.value : 0));
                break;
            case CODEC_ROW_UNTRIM_ONLY:
            case CODEC_ROW_BLANK_ON_TRIM:
            case CODEC_ROW_SPACES:
            case CODEC_ROW_UNTRIM_CONSTANT:
                break;
        }
    }
    return KI_SUCCESS;
}

int codec_fixed_untrim(const codec_fixed_layout &layout, std::span<uint8_t> untrimmed,
                       std::span<const uint8_t> trimmed, logger_object_struct *logger) {
    // As in trim, the input (here the trimmed message) is checked before the output room, so the
    // two failures keep their distinct statuses.
    if (trimmed.size() < layout.trimmed_length) {
        CODEC_LOG(logger, "Codec [%s]: the trimmed message has [%zu] bytes, its layout [%u]. Discarding.",
                  layout.name, trimmed.size(), layout.trimmed_length);
        return KI_INVALID_MESSAGE;
    }
    if (untrimmed.size() < layout.untrimmed_length) {
        CODEC_LOG(logger, "Codec [%s]: [%zu] bytes of room for an untrimmed message of [%u].", layout.name,
                  untrimmed.size(), layout.untrimmed_length);
        return KI_ERROR;
    }
    const uint8_t *t = trimmed.data();
    uint8_t *u = untrimmed.data();
    // Zeroing first leaves 0 in every untrimmed byte no row writes, including the targets of
    // TRIM_ONLY rows, whose content is not carried back.
    std::memset(u, 0, layout.untrimmed_length);
    for (const codec_row &r : layout.rows) {
        switch (r.kind) {
            case CODEC_ROW_BOTH:
            case CODEC_ROW_UNTRIM_ONLY:
            case CODEC_ROW_BLANK_ON_TRIM:
            case CODEC_ROW_FLAG_BITS:
                std::memcpy(u + r.untrimmed, t + r.trimmed, r.size);
                break;
            case CODEC_ROW_TRANSCODE:
                put_be16(u + r.untrimmed,
                         static_cast<uint16_t>(get_be16(t + r.trimmed) - TRIMMED_TRANSCODE_DISTANCE));
                break;
            case CODEC_ROW_FIXED_TRANSCODE:
                // This undoes the fixed trimmed value: with the 18000 distance, a value of 20000
                // is written back as 2000.
                put_be16(u + r.untrimmed, static_cast<uint16_t>(r.value - TRIMMED_TRANSCODE_DISTANCE));
                break;
            case CODEC_ROW_DIGIT:
                u[r.untrimmed] = static_cast<uint8_t>(t[r.trimmed] - '0');
                break;
            case CODEC_ROW_UNTRIM_CONSTANT:
                // Size 1 keeps the low byte of value, and any other size is written as two
                // big-endian bytes. The layout check requires the row at the length offset to
                // write the untrimmed length.
                if (r.size == 1) {
                    u[r.untrimmed] = static_cast<uint8_t>(r.value);
                } else {
                    put_be16(u + r.untrimmed, r.value);
                }
                break;
            case CODEC_ROW_TRIM_ONLY:
            case CODEC_ROW_SPACES:
                break;
        }
    }
    return KI_SUCCESS;
}

int codec_fixed_user_id(const codec_fixed_layout &layout, std::span<const uint8_t> trimmed, int64_t *out,
                        logger_object_struct *logger) {
    // Op 4 of a fixed layout reads only the trimmed buffer. An untrimmed buffer passed alongside
    // is ignored.
    if (absent(trimmed) || out == nullptr)
        return KI_ERROR;
    // The offset and size are promoted to int before adding, so the bound cannot wrap at 16 bits.
    if (trimmed.size() < static_cast<std::size_t>(layout.user_id_offset + layout.user_id_size)) {
        CODEC_LOG(logger,
                  "Codec [%s]: the trimmed message has [%zu] bytes, too few for its user id. Discarding.",
                  layout.name, trimmed.size());
        return KI_INVALID_MESSAGE;
    }
    *out = read_user_id(trimmed.data() + layout.user_id_offset, layout.user_id_size);
    return KI_SUCCESS;
}

int codec_fixed_process(const codec_fixed_layout &layout, std::span<uint8_t> untrimmed,
                        std::span<uint8_t> trimmed, int op, int64_t *out, logger_object_struct *logger) {
    switch (op) {
        // Fixed layouts have constant lengths, so ops 0 and 1 need neither buffer, only out.
        case CODEC_OP_TRIMMED_LENGTH:
        case CODEC_OP_UNTRIMMED_LENGTH:
            if (out == nullptr)
                return KI_ERROR;
            *out = op == CODEC_OP_TRIMMED_LENGTH ? layout.trimmed_length : layout.untrimmed_length;
            return KI_SUCCESS;
        case CODEC_OP_TRIM:
            // Both buffers must be present. The size checks inside trim and untrim then decide
            // between KI_INVALID_MESSAGE and KI_ERROR.
            if (absent(untrimmed) || absent(trimmed))
                return KI_ERROR;
            return codec_fixed_trim(layout, untrimmed, trimmed, logger);
        case CODEC_OP_UNTRIM:
            if (absent(untrimmed) || absent(trimmed))
                return KI_ERROR;
            return codec_fixed_untrim(layout, untrimmed, trimmed, logger);
        case CODEC_OP_USER_ID:
            return codec_fixed_user_id(layout, trimmed, out, logger);
        default:
            return KI_ERROR;
    }
}

// ---- Header layouts

int codec_header_length(const codec_header_layout &layout, std::span<const uint8_t> message, int64_t *out,
                        logger_object_struct *logger) {
    // Only the two length bytes must be present here. header_convert compares the full length with
    // the bytes present afterwards.
    if (message.size() < static_cast<std::size_t>(layout.length_offset + 2)) {
        CODEC_LOG(logger,
                  "Codec [%s]: the message has [%zu] bytes, too few for its length field. Discarding.",
                  layout.name, message.size());
        return KI_INVALID_MESSAGE;
    }
    const uint16_t length = get_be16(message.data() + layout.length_offset);
    // The lower bound keeps length - header_length non-negative for the body copy in
    // header_convert. The upper bound keeps every message within the largest untrimmed size.
    if (length < layout.header_length || length > MAX_UNTRIMMED_MESSAGE_LENGTH) {
        CODEC_LOG(logger, "Codec [%s]: invalid message length [%u], not within [%u] to [%u]. Discarding.",
                  layout.name, length, layout.header_length, MAX_UNTRIMMED_MESSAGE_LENGTH);
        return KI_INVALID_MESSAGE;
    }
    *out = length;
    return KI_SUCCESS;
}

// Rows are copied independently, so their order does not matter as long as from and to do not
// overlap.
void codec_header_move(const codec_header_layout &layout, const uint8_t *from, uint8_t *to, bool to_trimmed) {
    for (const codec_row &r : layout.rows) {
        if (to_trimmed) {
            std::memcpy(to + r.trimmed, from + r.untrimmed, r.size);
        } else {
            std::memcpy(to + r.untrimmed, from + r.trimmed, r.size);
        }
    }
}

namespace {

// Checks the source's length field against the bytes present and the room for the result,
// then moves the header and copies the body in place.
int header_convert(const codec_header_layout &layout, std::span<const uint8_t> from, std::span<uint8_t> to,
                   bool to_trimmed, logger_object_struct *logger) {
    int64_t length = 0;
    int status = codec_header_length(layout, from, &length, logger);
    if (status != KI_SUCCESS)
        return status;
    // The length field may claim more bytes than actually arrived. For example, length 100 with
    // only 80 bytes present is discarded.
    if (from.size() < static_cast<std::size_t>(length)) {
        CODEC_LOG(logger, "Codec [%s]: the length field says [%ld] bytes, the message has [%zu]. Discarding.",
                  layout.name, static_cast<long>(length), from.size());
        return KI_INVALID_MESSAGE;
    }
    if (to.size() < static_cast<std::size_t>(length)) {
        CODEC_LOG(logger, "Codec [%s]: [%zu] bytes of room for a message of [%ld].", layout.name, to.size(),
                  static_cast<long>(length));
        return KI_ERROR;
    }
    // Header rows move first, then the body is copied to the same offsets. With header_length 40
    // and length 100, bytes 40..99 are copied unchanged and anything past byte 99 is ignored.
    codec_header_move(layout, from.data(), to.data(), to_trimmed);
    std::memcpy(to.data() + layout.header_length, from.data() + layout.header_length,
                static_cast<std::size_t>(length) - layout.header_length);
    return KI_SUCCESS;
}

}  // namespace

int codec_header_trim(const codec_header_layout &layout, std::span<const uint8_t> untrimmed,
                      std::span<uint8_t> trimmed, logger_object_struct *logger) {
    return header_convert(layout, untrimmed, trimmed, true, logger);
}

int codec_header_untrim(const codec_header_layout &layout, std::span<uint8_t> untrimmed,
                        std::span<const uint8_t> trimmed, logger_object_struct *logger) {
    return header_convert(layout, trimmed, untrimmed, false, logger);
}

int codec_header_user_id(const codec_header_layout &layout, std::span<const uint8_t> untrimmed,
                         std::span<const uint8_t> trimmed, int64_t *out, logger_object_struct *logger) {
    // When both buffers are given, the trimmed one wins and its user id offset is used. The
    // untrimmed buffer is read only when the trimmed one is absent.
    const bool from_trimmed = !absent(trimmed);
    std::span<const uint8_t> message = from_trimmed ? trimmed : untrimmed;
    if (absent(message) || out == nullptr)
        return KI_ERROR;
    const uint16_t offset = from_trimmed ? layout.user_id_trimmed_offset : layout.user_id_untrimmed_offset;
    if (message.size() < static_cast<std::size_t>(offset + layout.user_id_size)) {
        CODEC_LOG(logger, "Codec [%s]: the message has [%zu] bytes, too few for its user id. Discarding.",
                  layout.name, message.size());
        return KI_INVALID_MESSAGE;
    }
    *out = read_user_id(message.data() + offset, layout.user_id_size);
    return KI_SUCCESS;
}

int codec_header_process(const codec_header_layout &layout, std::span<uint8_t> untrimmed,
                         std::span<uint8_t> trimmed, int op, int64_t *out, logger_object_struct *logger) {
    switch (op) {
        // Ops 0 and 1 return the same value. The length field sits at one offset in both forms,
        // and the header checks make both headers header_length bytes, so either buffer serves and
        // the trimmed one is preferred.
        case CODEC_OP_TRIMMED_LENGTH:
        case CODEC_OP_UNTRIMMED_LENGTH: {
            std::span<const uint8_t> message = absent(trimmed) ? untrimmed : trimmed;
            if (absent(message) || out == nullptr)
                return KI_ERROR;
            return codec_header_length(layout, message, out, logger);
        }
        case CODEC_OP_TRIM:
            if (absent(untrimmed) || absent(trimmed))
                return KI_ERROR;
            return codec_header_trim(layout, untrimmed, trimmed, logger);
        case CODEC_OP_UNTRIM:
            if (absent(untrimmed) || absent(trimmed))
                return KI_ERROR;
            return codec_header_untrim(layout, untrimmed, trimmed, logger);
        case CODEC_OP_USER_ID:
            return codec_header_user_id(layout, untrimmed, trimmed, out, logger);
        // Any op outside 0..4 is unsupported, as in the fixed-layout dispatcher.
        default:
            return KI_ERROR;
    }
}
