// Self-checks of the codec tables (also asserted at compile time) and proof that the checks
// catch the faults they are for.
#include <gtest/gtest.h>

#include <array>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/market_codecs.h"

namespace {

using namespace codec_rows;

TEST(CodecTables, EveryFixedLayoutPassesItsSelfCheck) {
    ASSERT_EQ(codec_all_fixed_layouts().size(), 15u);
    for (const codec_fixed_layout *layout : codec_all_fixed_layouts()) {
        const char *fault = codec_fixed_layout_check(*layout);
        EXPECT_EQ(fault, nullptr) << layout->name << ": " << fault;
    }
}

TEST(CodecTables, EveryHeaderLayoutIsABijectionOfItsHeader) {
    ASSERT_EQ(codec_all_header_layouts().size(), 4u);
    for (const codec_header_layout *layout : codec_all_header_layouts()) {
        const char *fault = codec_header_layout_check(*layout);
        EXPECT_EQ(fault, nullptr) << layout->name << ": " << fault;
    }
}

TEST(CodecTables, EveryMarketTableCarriesItsBookTypeToTheDispatchOffset) {
    ASSERT_EQ(codec_market_tables().size(), 4u);
    for (const codec_market_table *table : codec_market_tables()) {
        const char *fault = codec_market_table_check(*table);
        EXPECT_EQ(fault, nullptr) << table->name << ": " << fault;
    }
}

// One sound 10/50-byte layout, and variants that each break one rule.
constexpr auto sound_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 10, 11, 20000),
    both(2, 5, 0, 3, 4),
    both(6, 7, 44, 45, 2),
    spaces(8, 9, 2),
    untrim_constant(38, 39, 2, 50),
});
constexpr codec_fixed_layout sound{"sound", 10, 50, 2, 4, true, sound_rows};
static_assert(codec_fixed_layout_check(sound) == nullptr);

TEST(CodecTables, TheSelfCheckCatchesBrokenTables) {
    auto with = [](std::array<codec_row, 5> rows, uint16_t trimmed_length = 10) {
        static std::array<codec_row, 5> kept;
        kept = rows;
        return codec_fixed_layout_check(codec_fixed_layout{"broken", trimmed_length, 50, 2, 4, true, kept});
    };
    std::array<codec_row, 5> rows = sound_rows;
    rows[2] = both(6, 7, 49, 50, 2);  // beyond the untrimmed length
    EXPECT_STREQ(with(rows), "row beyond the untrimmed length");
    rows = sound_rows;
    rows[3] = spaces(7, 8, 2);  // trim destinations overlap
    EXPECT_STREQ(with(rows), "trim destinations overlap");
    rows = sound_rows;
    rows[3] = spaces(8, 8, 1);  // trimmed byte 9 left unwritten
    EXPECT_STREQ(with(rows), "trimmed byte that no row writes");
    rows = sound_rows;
    rows[2] = both(6, 7, 2, 3, 2);  // untrim writes trader id bytes twice
    EXPECT_STREQ(with(rows), "untrim destinations overlap");
    rows = sound_rows;
    rows[2] = both(6, 7, 10, 11, 2);  // over the transcode
    EXPECT_STREQ(with(rows), "untrim destinations overlap");
    rows = sound_rows;
    rows[4] = untrim_constant(38, 39, 2, 49);  // length field is not the untrimmed length
    EXPECT_STREQ(with(rows), "length field is not the untrimmed length");
    rows = sound_rows;
    rows[1] = both(2, 5, 4, 7, 4);  // user id offset no longer maps to untrimmed 0
    EXPECT_STREQ(with(rows), "no row carries the user id between its offsets");
    EXPECT_STREQ(with(sound_rows, 9), "row beyond the trimmed length");
}

TEST(CodecTables, TheMarketCheckCatchesABookTypeThatMovesElsewhere) {
    const codec_market_table *fo = codec_market_tables()[2];
    ASSERT_STREQ(fo->name, "FO");
    codec_market_table shifted = *fo;
    shifted.book_trimmed_entry_offset = 46;
    EXPECT_NE(codec_market_table_check(shifted), nullptr);
    shifted = *fo;
    shifted.book_untrimmed_offset = 114;
    EXPECT_NE(codec_market_table_check(shifted), nullptr);
}

}  // namespace
