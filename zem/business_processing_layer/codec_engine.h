// The market codecs' engine: every trimmed layout is a table of
// field rows, and one engine trims, untrims and measures with any table. Two layout shapes:
//   - fixed layouts (order entry, others, trade): constant lengths, rows per field;
//   - header layouts (header converters, 7777): the header fields move, the body [header, L)
//     stays in place, L taken from the length field.
// Depends only on the runtime library (logger, byte order, status codes) and keeps no state,
// so the agent can build it into its own program and reuse the tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "untrimmed_header.h"

struct logger_object_struct;

// Operations of the codec interface.
constexpr int CODEC_OP_TRIMMED_LENGTH = 0;
constexpr int CODEC_OP_UNTRIMMED_LENGTH = 1;
constexpr int CODEC_OP_TRIM = 2;
constexpr int CODEC_OP_UNTRIM = 3;
constexpr int CODEC_OP_USER_ID = 4;

// A codec's process function. A buffer whose data() is null is absent; otherwise its size is
// the bytes present (input) or the room available (output). The two buffers never overlap.
// Results: KI_SUCCESS; KI_INVALID_MESSAGE when the input is shorter than its layout or carries
// an impossible length (logged, discard the message); KI_ERROR for an unsupported operation, a
// missing buffer or an output buffer too small for the result.
// A 4-byte user id is delivered signed, a 2-byte one unsigned.
using codec_process_fn = int (*)(std::span<uint8_t> untrimmed, std::span<uint8_t> trimmed, int op,
                                 int64_t *out, logger_object_struct *logger);

constexpr uint16_t CODEC_NO_OFFSET = 0xFFFF;

enum codec_row_kind : uint8_t {
    CODEC_ROW_BOTH,             // trim copies untrimmed -> trimmed, untrim the reverse
    CODEC_ROW_TRIM_ONLY,        // trim copies; untrim does not carry it back
    CODEC_ROW_UNTRIM_ONLY,      // untrim copies trimmed -> untrimmed (alpha char, repeated fields)
    CODEC_ROW_BLANK_ON_TRIM,    // trim leaves the spaces; untrim copies
    CODEC_ROW_SPACES,           // trimmed bytes no field fills (trimmed offset only)
    CODEC_ROW_TRANSCODE,        // trim adds 18000, untrim subtracts it (16 bits)
    CODEC_ROW_FIXED_TRANSCODE,  // trim writes value, untrim value - 18000
    CODEC_ROW_DIGIT,            // trim adds 48 to one byte, untrim subtracts it (modulo 256)
    CODEC_ROW_FLAG_BITS,        // trim copies the byte and ORs value into it when the 32-bit field at
                                // untrimmed aux is not 0; untrim copies it back unchanged
    CODEC_ROW_UNTRIM_CONSTANT,  // untrim writes value, big-endian in size (1 or 2) bytes
};

struct codec_row {
    codec_row_kind kind;
    uint16_t trimmed;    // first trimmed byte, or CODEC_NO_OFFSET
    uint16_t untrimmed;  // first untrimmed byte, or CODEC_NO_OFFSET
    uint16_t size;
    uint16_t value;
    uint16_t aux;
};

struct codec_fixed_layout {
    const char *name;
    uint16_t trimmed_length;
    uint16_t untrimmed_length;
    uint16_t user_id_offset;  // in the trimmed form
    uint8_t user_id_size;     // 4 (40-byte untrimmed header) or 2 (38-byte header)
    bool trims;               // false: host-to-client only, op 2 is KI_ERROR
    std::span<const codec_row> rows;
};

struct codec_header_layout {
    const char *name;
    uint16_t header_length;  // the shortest valid message
    uint16_t length_offset;  // of the message length, the same in both forms
    uint16_t user_id_trimmed_offset;
    uint16_t user_id_untrimmed_offset;
    uint8_t user_id_size;
    std::span<const codec_row> rows;  // CODEC_ROW_BOTH rows moving every header byte
};

// A codec as the dispatcher sees it: its name, its process function and its table.
struct codec_entry {
    const char *name;
    codec_process_fn process;
    const codec_fixed_layout *fixed;    // or null
    const codec_header_layout *header;  // or null
};

// ---- Engine (every function takes the untrimmed buffer before the trimmed one, as the codec
// interface does; trim reads the untrimmed buffer, untrim writes it)

int codec_fixed_trim(const codec_fixed_layout &layout, std::span<const uint8_t> untrimmed,
                     std::span<uint8_t> trimmed, logger_object_struct *logger);
int codec_fixed_untrim(const codec_fixed_layout &layout, std::span<uint8_t> untrimmed,
                       std::span<const uint8_t> trimmed, logger_object_struct *logger);
// Op 4 of a fixed layout: the user id from the trimmed buffer.
int codec_fixed_user_id(const codec_fixed_layout &layout, std::span<const uint8_t> trimmed, int64_t *out,
                        logger_object_struct *logger);
int codec_fixed_process(const codec_fixed_layout &layout, std::span<uint8_t> untrimmed,
                        std::span<uint8_t> trimmed, int op, int64_t *out, logger_object_struct *logger);

// The length field of a header-layout message, checked to lie in header_length..2025.
int codec_header_length(const codec_header_layout &layout, std::span<const uint8_t> message, int64_t *out,
                        logger_object_struct *logger);
int codec_header_trim(const codec_header_layout &layout, std::span<const uint8_t> untrimmed,
                      std::span<uint8_t> trimmed, logger_object_struct *logger);
int codec_header_untrim(const codec_header_layout &layout, std::span<uint8_t> untrimmed,
                        std::span<const uint8_t> trimmed, logger_object_struct *logger);
// Moves the header rows one way; no length or bounds checks (the caller made them).
void codec_header_move(const codec_header_layout &layout, const uint8_t *from, uint8_t *to, bool to_trimmed);
// Op 4: the user id from the trimmed buffer if present, else from the untrimmed one.
int codec_header_user_id(const codec_header_layout &layout, std::span<const uint8_t> untrimmed,
                         std::span<const uint8_t> trimmed, int64_t *out, logger_object_struct *logger);
int codec_header_process(const codec_header_layout &layout, std::span<uint8_t> untrimmed,
                         std::span<uint8_t> trimmed, int op, int64_t *out, logger_object_struct *logger);

// ---- Table rows, written as in the exchange layouts: first and last byte of each side and the byte count.
// A range that disagrees with its count stops the compilation of the table.
namespace codec_rows {

constexpr void check_range(unsigned first, unsigned last, unsigned n) {
    if (last < first || last - first + 1 != n)
        throw "row range disagrees with its byte count";
}
constexpr codec_row row(codec_row_kind kind, unsigned t0, unsigned t1, unsigned u0, unsigned u1, unsigned n,
                        unsigned value = 0, unsigned aux = 0) {
    check_range(t0, t1, n);
    check_range(u0, u1, n);
    return codec_row{kind,
                     static_cast<uint16_t>(t0),
                     static_cast<uint16_t>(u0),
                     static_cast<uint16_t>(n),
                     static_cast<uint16_t>(value),
                     static_cast<uint16_t>(aux)};
}
constexpr codec_row both(unsigned t0, unsigned t1, unsigned u0, unsigned u1, unsigned n) {
    return row(CODEC_ROW_BOTH, t0, t1, u0, u1, n);
}
constexpr codec_row trim_only(unsigned t0, unsigned t1, unsigned u0, unsigned u1, unsigned n) {
    return row(CODEC_ROW_TRIM_ONLY, t0, t1, u0, u1, n);
}
constexpr codec_row untrim_only(unsigned t0, unsigned t1, unsigned u0, unsigned u1, unsigned n) {
    return row(CODEC_ROW_UNTRIM_ONLY, t0, t1, u0, u1, n);
}
constexpr codec_row blank_on_trim(unsigned t0, unsigned t1, unsigned u0, unsigned u1, unsigned n) {
    return row(CODEC_ROW_BLANK_ON_TRIM, t0, t1, u0, u1, n);
}
constexpr codec_row spaces(unsigned t0, unsigned t1, unsigned n) {
    check_range(t0, t1, n);
    return codec_row{
        CODEC_ROW_SPACES, static_cast<uint16_t>(t0), CODEC_NO_OFFSET, static_cast<uint16_t>(n), 0, 0};
}
constexpr codec_row transcode(unsigned t0, unsigned t1, unsigned u0, unsigned u1) {
    return row(CODEC_ROW_TRANSCODE, t0, t1, u0, u1, 2);
}
constexpr codec_row fixed_transcode(unsigned t0, unsigned t1, unsigned u0, unsigned u1,
                                    unsigned trimmed_value) {
    return row(CODEC_ROW_FIXED_TRANSCODE, t0, t1, u0, u1, 2, trimmed_value);
}
constexpr codec_row digit(unsigned t, unsigned u) {
    return row(CODEC_ROW_DIGIT, t, t, u, u, 1);
}
constexpr codec_row flag_bits(unsigned t, unsigned u, unsigned mask, unsigned condition_offset) {
    return row(CODEC_ROW_FLAG_BITS, t, t, u, u, 1, mask, condition_offset);
}
constexpr codec_row untrim_constant(unsigned u0, unsigned u1, unsigned n, unsigned value) {
    check_range(u0, u1, n);
    if (n > 2 || value >> (8 * n) != 0)
        throw "constant wider than its field";
    return codec_row{CODEC_ROW_UNTRIM_CONSTANT,    CODEC_NO_OFFSET,
                     static_cast<uint16_t>(u0),    static_cast<uint16_t>(n),
                     static_cast<uint16_t>(value), 0};
}

// Joins row tables, so a family's common rows are written once.
template <std::size_t A, std::size_t B>
constexpr std::array<codec_row, A + B> join(const std::array<codec_row, A> &a,
                                            const std::array<codec_row, B> &b) {
    std::array<codec_row, A + B> out{};
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + A);
    return out;
}

}  // namespace codec_rows

// ---- Table self-checks (constexpr: the tables assert them at compile time, the tests again)

constexpr bool codec_row_writes_trimmed(codec_row_kind kind) {
    return kind != CODEC_ROW_UNTRIM_ONLY && kind != CODEC_ROW_UNTRIM_CONSTANT;
}
constexpr bool codec_row_writes_untrimmed(codec_row_kind kind) {
    return kind != CODEC_ROW_TRIM_ONLY && kind != CODEC_ROW_SPACES;
}

// Null when the layout is sound, else what is wrong with it.
constexpr const char *codec_fixed_layout_check(const codec_fixed_layout &layout) {
    const bool long_ids = layout.user_id_size == 4;
    if (layout.user_id_size != 4 && layout.user_id_size != 2)
        return "user id size is neither 2 nor 4";
    const unsigned header = long_ids ? UNTRIMMED_HEADER_SIZE : SHORT_UNTRIMMED_HEADER_SIZE;
    const unsigned transcode_at = long_ids ? UNTRIMMED_TRANSCODE_OFFSET : SHORT_UNTRIMMED_TRANSCODE_OFFSET;
    const unsigned length_at =
        long_ids ? UNTRIMMED_MESSAGE_LENGTH_OFFSET : SHORT_UNTRIMMED_MESSAGE_LENGTH_OFFSET;
    if (layout.untrimmed_length < header || layout.untrimmed_length > MAX_UNTRIMMED_MESSAGE_LENGTH) {
        return "untrimmed length outside header size..2025";
    }
    if (layout.trimmed_length == 0 || layout.user_id_offset + layout.user_id_size > layout.trimmed_length) {
        return "trimmed length or user id offset";
    }
    std::array<uint8_t, MAX_UNTRIMMED_MESSAGE_LENGTH> trim_cover{};
    std::array<uint8_t, MAX_UNTRIMMED_MESSAGE_LENGTH> untrim_cover{};
    int transcode_rows = 0;
    int length_rows = 0;
    bool user_id_row = false;
    for (const codec_row &r : layout.rows) {
        if (r.size == 0)
            return "empty row";
        const bool uses_trimmed = r.kind != CODEC_ROW_UNTRIM_CONSTANT;
        const bool uses_untrimmed = r.kind != CODEC_ROW_SPACES;
        if (uses_trimmed && r.trimmed + r.size > layout.trimmed_length)
            return "row beyond the trimmed length";
        if (uses_untrimmed && r.untrimmed + r.size > layout.untrimmed_length)
            return "row beyond the untrimmed length";
        if ((r.kind == CODEC_ROW_DIGIT || r.kind == CODEC_ROW_FLAG_BITS) && r.size != 1)
            return "one-byte row";
        if ((r.kind == CODEC_ROW_TRANSCODE || r.kind == CODEC_ROW_FIXED_TRANSCODE) && r.size != 2) {
            return "transcode row of other than 2 bytes";
        }
        if (r.kind == CODEC_ROW_FLAG_BITS && r.aux + 4 > layout.untrimmed_length)
            return "flag condition beyond";
        if (r.kind == CODEC_ROW_TRANSCODE || r.kind == CODEC_ROW_FIXED_TRANSCODE) {
            if (r.trimmed != 0 || r.untrimmed != transcode_at)
                return "transcode row not at the transcodes";
            ++transcode_rows;
        }
        if (r.kind == CODEC_ROW_UNTRIM_CONSTANT && r.untrimmed == length_at) {
            if (r.size != 2 || r.value != layout.untrimmed_length)
                return "length field is not the untrimmed length";
            ++length_rows;
        }
        if (r.kind == CODEC_ROW_BOTH && r.trimmed == layout.user_id_offset && r.untrimmed == 0 &&
            r.size == layout.user_id_size) {
            user_id_row = true;
        }
        if (layout.trims && codec_row_writes_trimmed(r.kind)) {
            for (unsigned i = r.trimmed; i < r.trimmed + r.size; ++i) {
                if (trim_cover[i]++ != 0)
                    return "trim destinations overlap";
            }
        }
        if (codec_row_writes_untrimmed(r.kind)) {
            for (unsigned i = r.untrimmed; i < r.untrimmed + r.size; ++i) {
                if (untrim_cover[i]++ != 0)
                    return "untrim destinations overlap";
            }
        }
    }
    if (transcode_rows != 1)
        return "not exactly one transcode row";
    if (length_rows != 1)
        return "not exactly one length row";
    if (!user_id_row)
        return "no row carries the user id between its offsets";
    if (layout.trims) {
        for (unsigned i = 0; i < layout.trimmed_length; ++i) {
            if (trim_cover[i] == 0)
                return "trimmed byte that no row writes";
        }
    }
    return nullptr;
}

constexpr const char *codec_header_layout_check(const codec_header_layout &layout) {
    if (layout.header_length > MAX_UNTRIMMED_MESSAGE_LENGTH ||
        layout.length_offset + 2 > layout.header_length) {
        return "length field outside the header";
    }
    if (layout.user_id_size != 2 && layout.user_id_size != 4)
        return "user id size is neither 2 nor 4";
    std::array<uint8_t, MAX_UNTRIMMED_MESSAGE_LENGTH> trimmed_cover{};
    std::array<uint8_t, MAX_UNTRIMMED_MESSAGE_LENGTH> untrimmed_cover{};
    bool length_row = false;
    bool user_id_row = false;
    for (const codec_row &r : layout.rows) {
        if (r.kind != CODEC_ROW_BOTH || r.size == 0)
            return "header rows are plain moves";
        if (r.trimmed + r.size > layout.header_length || r.untrimmed + r.size > layout.header_length) {
            return "row beyond the header";
        }
        for (unsigned i = 0; i < r.size; ++i) {
            if (trimmed_cover[r.trimmed + i]++ != 0 || untrimmed_cover[r.untrimmed + i]++ != 0) {
                return "header rows overlap";
            }
        }
        length_row |= r.trimmed == layout.length_offset && r.untrimmed == layout.length_offset && r.size == 2;
        user_id_row |= r.trimmed == layout.user_id_trimmed_offset &&
                       r.untrimmed == layout.user_id_untrimmed_offset && r.size == layout.user_id_size;
    }
    for (unsigned i = 0; i < layout.header_length; ++i) {
        if (trimmed_cover[i] != 1 || untrimmed_cover[i] != 1)
            return "header byte not moved exactly once";
    }
    if (!length_row)
        return "length field does not stay in place";
    if (!user_id_row)
        return "no row carries the user id between its offsets";
    return nullptr;
}
