// Round-trip properties over every layout: untrim(trim(x)) gives back every byte the layout
// carries, trim(untrim(t)) is a canonical t, the header layouts are exact bijections, and the
// CD markets behave as FO (4-byte ids) and RDM (2-byte ids).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/market_codecs.h"
#include "codec_test_support.h"
#include "ki_status.h"

using namespace codec_test;

namespace {

// Random messages per layout for each round-trip property; the seeds are fixed, so every run draws
// the same bytes.
constexpr int ROUNDS = 64;

// Keeps the low 8 bits of each mt19937 draw.
bytes random_bytes(std::mt19937 &rng, std::size_t n) {
    bytes b(n);
    for (uint8_t &v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

// These are the rows whose trimmed bytes are verbatim copies of untrimmed bytes. Transcode, digit
// and flag rows change the value on the way, so they are not used as a source.
bool is_plain_copy(codec_row_kind kind) {
    return kind == CODEC_ROW_BOTH || kind == CODEC_ROW_TRIM_ONLY;
}

// For each trimmed byte, the untrimmed byte that trim copies into it unchanged (-1: none).
std::vector<int> trimmed_sources(const codec_fixed_layout &layout) {
    // One entry per trimmed byte, -1 where trim fills the byte from a constant, a blank or an
    // altered value. A later row overwrites an earlier one that covers the same trimmed byte.
    std::vector<int> source(layout.trimmed_length, -1);
    for (const codec_row &r : layout.rows) {
        if (!is_plain_copy(r.kind))
            continue;
        for (int i = 0; i < r.size; ++i)
            source[r.trimmed + i] = r.untrimmed + i;
    }
    return source;
}

class FixedLayoutRoundTrip : public ::testing::TestWithParam<const codec_fixed_layout *> {};
// Round trips through trim: the layouts that trim (not the host-to-client-only ones).
class TrimmingLayoutRoundTrip : public ::testing::TestWithParam<const codec_fixed_layout *> {};

std::vector<const codec_fixed_layout *> trimming_layouts() {
    std::vector<const codec_fixed_layout *> out;
    for (const codec_fixed_layout *layout : codec_all_fixed_layouts()) {
        if (layout->trims)
            out.push_back(layout);
    }
    return out;
}

// Trims x, then untrims into y prefilled with 0xEE. Each untrimmed byte that a writing row covers
// is checked according to its kind, and every other byte must come back as zero.
TEST_P(TrimmingLayoutRoundTrip, UntrimOfTrimGivesBackEveryCarriedByte) {
    const codec_fixed_layout &layout = *GetParam();
    std::mt19937 rng(1);
    const std::vector<int> source = trimmed_sources(layout);
    for (int round = 0; round < ROUNDS; ++round) {
        bytes x = random_bytes(rng, layout.untrimmed_length);
        bytes t(layout.trimmed_length);
        bytes y(layout.untrimmed_length, 0xEE);
        ASSERT_EQ(codec_fixed_trim(layout, x, span_of(t), nullptr), KI_SUCCESS);
        ASSERT_EQ(codec_fixed_untrim(layout, span_of(y), t, nullptr), KI_SUCCESS);
        std::vector<bool> written(layout.untrimmed_length, false);
        for (const codec_row &r : layout.rows) {
            if (!codec_row_writes_untrimmed(r.kind))
                continue;
            for (int i = 0; i < r.size; ++i) {
                const int u = r.untrimmed + i;
                written[u] = true;
                switch (r.kind) {
                    // These kinds must restore the byte exactly. A digit byte 0x05, for example,
                    // trims to 0x35 and untrims to 0x05 again.
                    case CODEC_ROW_BOTH:
                    case CODEC_ROW_TRANSCODE:
                    case CODEC_ROW_DIGIT:
                        EXPECT_EQ(y[u], x[u]) << layout.name << " untrimmed byte " << u;
                        break;
                    case CODEC_ROW_FLAG_BITS:
                        // Trim ORs r.value into this byte (0x18 in the cm_2040 golden), so only
                        // the bits outside the mask can be compared.
                        EXPECT_EQ(y[u] & ~r.value, x[u] & ~r.value) << layout.name << " flag byte " << u;
                        break;
                    case CODEC_ROW_UNTRIM_ONLY:
                        // Alpha char and repeated fields: the original byte that trim put there.
                        if (source[r.trimmed + i] >= 0) {
                            EXPECT_EQ(y[u], x[source[r.trimmed + i]])
                                << layout.name << " repeated byte " << u;
                        }
                        break;
                    default:  // constants, length field, blanked bytes
                        break;
                }
            }
        }
        // Untrim must zero-fill, so a surviving 0xEE or a stray copy fails here.
        for (int u = 0; u < layout.untrimmed_length; ++u) {
            if (!written[u]) {
                EXPECT_EQ(y[u], 0) << layout.name << " byte not carried " << u;
            }
        }
    }
}

// From a random trimmed t, untrims and trims twice. t2 must be a fixed point, the bytes of carried
// rows must come back from t, and every other trimmed byte must be the same whatever t was.
TEST_P(TrimmingLayoutRoundTrip, TrimOfUntrimIsACanonicalTrimmedMessage) {
    const codec_fixed_layout &layout = *GetParam();
    std::mt19937 rng(2);
    bytes previous;
    for (int round = 0; round < ROUNDS; ++round) {
        bytes t = random_bytes(rng, layout.trimmed_length);
        bytes x(layout.untrimmed_length);
        bytes t2(layout.trimmed_length);
        bytes x2(layout.untrimmed_length);
        bytes t3(layout.trimmed_length);
        ASSERT_EQ(codec_fixed_untrim(layout, span_of(x), t, nullptr), KI_SUCCESS);
        ASSERT_EQ(codec_fixed_trim(layout, x, span_of(t2), nullptr), KI_SUCCESS);
        // Canonical: a second round changes nothing.
        ASSERT_EQ(codec_fixed_untrim(layout, span_of(x2), t2, nullptr), KI_SUCCESS);
        ASSERT_EQ(codec_fixed_trim(layout, x2, span_of(t3), nullptr), KI_SUCCESS);
        EXPECT_EQ(t3, t2) << layout.name;
        // Carried bytes come back; every other byte is the same whatever t was.
        std::vector<bool> carried(layout.trimmed_length, false);
        for (const codec_row &r : layout.rows) {
            const bool back = r.kind == CODEC_ROW_BOTH || r.kind == CODEC_ROW_TRANSCODE ||
                              r.kind == CODEC_ROW_DIGIT || r.kind == CODEC_ROW_FLAG_BITS;
            if (!back)
                continue;
            // Flag bits may be added by trim; the other bits come back.
            const uint8_t keep = r.kind == CODEC_ROW_FLAG_BITS ? static_cast<uint8_t>(~r.value) : 0xFF;
            for (int i = 0; i < r.size; ++i) {
                // Digit rows come back exactly too: trimmed d untrims to d - 0x30 and trims to d
                // again, modulo 256.
                carried[r.trimmed + i] = true;
                EXPECT_EQ(t2[r.trimmed + i] & keep, t[r.trimmed + i] & keep)
                    << layout.name << " trimmed byte " << r.trimmed + i;
            }
        }
        // Zeroing the carried bytes leaves only what untrim and trim supply from constants, blanks
        // and the transcode. This must equal the previous round's result, built from a different
        // random t.
        bytes fixed_part = t2;
        for (int i = 0; i < layout.trimmed_length; ++i) {
            if (carried[i])
                fixed_part[i] = 0;
        }
        // Round 0 has nothing to compare with and only sets the reference.
        if (round > 0) {
            EXPECT_EQ(fixed_part, previous) << layout.name;
        }
        previous = fixed_part;
    }
}

// Marks the trimmed bytes that writing rows read and inverts every other byte (XOR 0xFF changes
// each bit). Both untrim results must then match, so untrim depends on no trimmed byte outside its
// rows. Uses one random message, seed 3.
TEST_P(FixedLayoutRoundTrip, UntrimReadsOnlyTheTrimmedBytesItsRowsName) {
    const codec_fixed_layout &layout = *GetParam();
    std::vector<bool> read(layout.trimmed_length, false);
    for (const codec_row &r : layout.rows) {
        // A row with CODEC_NO_OFFSET reads nothing from the trimmed message.
        if (!codec_row_writes_untrimmed(r.kind) || r.trimmed == CODEC_NO_OFFSET)
            continue;
        if (r.kind == CODEC_ROW_FIXED_TRANSCODE)
            continue;  // writes its constant
        for (int i = 0; i < r.size; ++i)
            read[r.trimmed + i] = true;
    }
    std::mt19937 rng(3);
    bytes t = random_bytes(rng, layout.trimmed_length);
    bytes t_other = t;
    int unread = 0;
    for (int i = 0; i < layout.trimmed_length; ++i) {
        if (!read[i]) {
            t_other[i] = static_cast<uint8_t>(t[i] ^ 0xFF);
            ++unread;
        }
    }
    bytes y(layout.untrimmed_length);
    bytes y_other(layout.untrimmed_length);
    ASSERT_EQ(codec_fixed_untrim(layout, span_of(y), t, nullptr), KI_SUCCESS);
    ASSERT_EQ(codec_fixed_untrim(layout, span_of(y_other), t_other, nullptr), KI_SUCCESS);
    EXPECT_EQ(y, y_other) << layout.name << " (" << unread << " unread bytes changed)";
}

std::string layout_name(const ::testing::TestParamInfo<const codec_fixed_layout *> &info) {
    return info.param->name;
}

// Every fixed layout, including those that only untrim, gets the read-set check; only layouts with
// `trims` go through the two round-trip tests.
INSTANTIATE_TEST_SUITE_P(AllLayouts, FixedLayoutRoundTrip,
                         ::testing::ValuesIn(codec_all_fixed_layouts().begin(),
                                             codec_all_fixed_layouts().end()),
                         layout_name);
INSTANTIATE_TEST_SUITE_P(TrimmingLayouts, TrimmingLayoutRoundTrip, ::testing::ValuesIn(trimming_layouts()),
                         layout_name);

// ---- Header converters and 7777: exact bijections on the whole message.

class HeaderLayoutRoundTrip : public ::testing::TestWithParam<const codec_header_layout *> {};

// Header converters and 7777 keep the message length, so t and y are as long as x. Trim then
// untrim must give x exactly, trim of y must give t again, and the body from header_length on must
// not move.
TEST_P(HeaderLayoutRoundTrip, TrimAndUntrimAreInverseBijections) {
    const codec_header_layout &layout = *GetParam();
    std::mt19937 rng(4);
    for (int round = 0; round < ROUNDS; ++round) {
        // Lengths run from header_length to header_length + 199, so a header-only message occurs
        // when the draw is a multiple of 200.
        const std::size_t length = layout.header_length + rng() % 200;
        bytes x = random_bytes(rng, length);
        // Written after the random fill so the length field matches the message size.
        put16(x, layout.length_offset, static_cast<uint16_t>(length));
        bytes t(length);
        bytes y(length);
        ASSERT_EQ(codec_header_trim(layout, x, span_of(t), nullptr), KI_SUCCESS);
        ASSERT_EQ(codec_header_untrim(layout, span_of(y), t, nullptr), KI_SUCCESS);
        EXPECT_EQ(y, x) << layout.name;
        bytes t2(length);
        ASSERT_EQ(codec_header_trim(layout, y, span_of(t2), nullptr), KI_SUCCESS);
        EXPECT_EQ(t2, t) << layout.name;
        // The body stays where it is.
        EXPECT_TRUE(std::equal(x.begin() + layout.header_length, x.end(), t.begin() + layout.header_length));
    }
}

std::string header_name(const ::testing::TestParamInfo<const codec_header_layout *> &info) {
    return info.param->name;
}

INSTANTIATE_TEST_SUITE_P(AllHeaderLayouts, HeaderLayoutRoundTrip,
                         ::testing::ValuesIn(codec_all_header_layouts().begin(),
                                             codec_all_header_layouts().end()),
                         header_name);

// ---- CD is FO with 4-byte ids and RDM with 2-byte ids, for every operation.

struct twin_case {
    int twin_market;
    int user_id_size;
};

class CdTwins : public ::testing::TestWithParam<twin_case> {};

// For each transcode, 8 rounds and ops 0 to 4, calls the dispatcher once for CD and once for the
// twin market, with the same id size. Status, returned value and output buffer must all match,
// failures included.
TEST_P(CdTwins, EveryOperationGivesTheSameResultAsTheTwinMarket) {
    const twin_case c = GetParam();
    const bool short_ids = c.user_id_size == 2;
    // Offsets from the goldens: the untrimmed book type is at 114 with 2-byte ids (RDM) and 116
    // with 4-byte ids (FO). The header is 38 or 40 bytes, with the length field in its last two
    // bytes.
    const uint16_t book_untrimmed = short_ids ? 114 : 116;
    const uint16_t header_length = short_ids ? 38 : 40;
    std::mt19937 rng(5);
    // Trim-side (2000-2070) and untrim-side (20000 and up) transcodes are mixed with header, 7777
    // and 7323 transcodes. The status is compared whatever it is, so a transcode that neither
    // market handles must fail the same way on both.
    const int transcodes[] = {2000,  2040,  2060,  2070,  20000, 20040, 20060, 20070,
                              20001, 20012, 20041, 20042, 20072, 20073, 20074, 20075,
                              20231, 20222, 7777,  1601,  2300,  2301,  7323,  7021};
    for (int transcode : transcodes) {
        for (int round = 0; round < 8; ++round) {
            // Untrimmed and trimmed inputs of 400 bytes with a sound length field and, half the
            // time, book type 1 in every place a layout might read it.
            bytes u = random_bytes(rng, 400);
            bytes t = random_bytes(rng, 400);
            const uint16_t length = static_cast<uint16_t>(header_length + rng() % 100);
            for (bytes *m : {&u, &t}) {
                // The length field sits at 36 or 38; the length stays below header_length + 100,
                // so it fits the 400-byte buffers.
                put16(*m, header_length - 2, length);
                put16(*m, 10, length);  // short 7777
                put16(*m, 12, length);  // long 7777
                if (round % 2 == 0) {
                    put16(*m, book_untrimmed, 1);
                    // The trimmed book type offsets seen in the goldens: 46 for RDM entry, 48 for
                    // FO entry, 54 for RDM others and 56 for FO others.
                    for (uint16_t at : {46, 48, 54, 56})
                        put16(*m, at, 1);
                }
            }
            for (int op = 0; op <= 4; ++op) {
                // Both output buffers start as 0xAA and both value slots as -7, so bytes or values
                // that neither call writes compare equal, while a write by only one call shows.
                bytes cd_out(2048, 0xAA);
                bytes twin_out(2048, 0xAA);
                int64_t cd_value = -7;
                int64_t twin_value = -7;
                std::span<uint8_t> untrimmed_in = span_of(u);
                std::span<uint8_t> trimmed_in = span_of(t);
                // For TRIM the trimmed span is the output buffer, and for UNTRIM the untrimmed
                // span is; the other span stays the random input.
                if (op == CODEC_OP_TRIM)
                    trimmed_in = span_of(cd_out);
                if (op == CODEC_OP_UNTRIM)
                    untrimmed_in = span_of(cd_out);
                const int cd_status =
                    data_proc_info_process_messages(transcode, untrimmed_in, trimmed_in, op, &cd_value,
                                                    CODEC_MARKET_CD, c.user_id_size, nullptr);
                // Reset before the twin call, because the spans were pointed at cd_out for the CD
                // call.
                untrimmed_in = span_of(u);
                trimmed_in = span_of(t);
                if (op == CODEC_OP_TRIM)
                    trimmed_in = span_of(twin_out);
                if (op == CODEC_OP_UNTRIM)
                    untrimmed_in = span_of(twin_out);
                const int twin_status =
                    data_proc_info_process_messages(transcode, untrimmed_in, trimmed_in, op, &twin_value,
                                                    c.twin_market, c.user_id_size, nullptr);
                EXPECT_EQ(cd_status, twin_status) << transcode << " op " << op;
                EXPECT_EQ(cd_value, twin_value) << transcode << " op " << op;
                EXPECT_EQ(cd_out, twin_out) << transcode << " op " << op;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CdTwins,
                         ::testing::Values(twin_case{CODEC_MARKET_FO, 4}, twin_case{CODEC_MARKET_RDM, 2}));

}  // namespace
