// Dispatch, login count, the rules of single rows (flag bits, digit, constants) and the bounds
// of every read: the edge cases, and the decisions on
// short, over-long and impossible messages.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "business_processing_layer/codec_dispatch.h"
#include "business_processing_layer/market_codecs.h"
#include "codec_test_support.h"
#include "ki_status.h"
#include "logger.h"

using namespace codec_test;

namespace {

// An empty vector is passed as a default-constructed span, so an absent buffer reaches the
// dispatcher with no data pointer. The result is the selected codec's name, or "none" when nothing
// is selected.
const char *selected(int transcode, bytes untrimmed, bytes trimmed, int op, int market, int user_id_size) {
    std::span<const uint8_t> u = untrimmed.empty() ? std::span<const uint8_t>{} : untrimmed;
    std::span<const uint8_t> t = trimmed.empty() ? std::span<const uint8_t>{} : trimmed;
    const codec_entry *codec = codec_dispatch_select(transcode, u, t, op, market, user_id_size);
    return codec == nullptr ? "none" : codec->name;
}

// Takes the buffer by value and returns the patched copy, so one pattern can be reused with
// different book types.
bytes with16(bytes b, std::size_t offset, uint16_t v) {
    put16(b, offset, v);
    return b;
}

// ---- Dispatch

TEST(CodecDispatch, BookTypeSelectsTheCompactLayoutPerMarket) {
    // A 290-byte untrimmed CM message; its book type is the big-endian pair at offset 92.
    const bytes cm = pattern(290);
    // Book types 1, 11 and 12 select the compact CM codec; book type 2 falls back to the header
    // converter.
    for (uint16_t book : {1, 11, 12}) {
        EXPECT_STREQ(selected(2000, with16(cm, 92, book), {}, CODEC_OP_TRIM, CODEC_MARKET_CM, 4),
                     "cm_simple_order_entry_process");
    }
    EXPECT_STREQ(selected(2000, with16(cm, 92, 2), {}, CODEC_OP_TRIM, CODEC_MARKET_CM, 4),
                 "long_tws_message_header_process");
    // SLBM knows only book type 1.
    EXPECT_STREQ(selected(2000, with16(pattern(214), 92, 11), {}, CODEC_OP_TRIM, CODEC_MARKET_SLBM, 4),
                 "long_tws_message_header_process");
    EXPECT_STREQ(selected(2000, with16(pattern(214), 92, 1), {}, CODEC_OP_TRIM, CODEC_MARKET_SLBM, 4),
                 "slbm_simple_order_entry_process");
    // 2060: the others-in codec on FO, always the header converter on CM.
    EXPECT_STREQ(selected(2060, with16(pattern(316), 116, 1), {}, CODEC_OP_TRIM, CODEC_MARKET_FO, 4),
                 "fo_simple_order_others_in_tr_process");
    EXPECT_STREQ(selected(2060, with16(pattern(316), 116, 2), {}, CODEC_OP_TRIM, CODEC_MARKET_FO, 4),
                 "long_tws_message_header_process");
    EXPECT_STREQ(selected(2060, with16(cm, 92, 1), {}, CODEC_OP_TRIM, CODEC_MARKET_CM, 4),
                 "long_tws_message_header_process");
    // Trimmed side: the order entry and the other requests read different offsets.
    EXPECT_STREQ(selected(20000, {}, with16(pattern(136), 28, 12), CODEC_OP_UNTRIM, CODEC_MARKET_CM, 4),
                 "cm_simple_order_entry_process");
    EXPECT_STREQ(selected(20070, {}, with16(pattern(180), 54, 11), CODEC_OP_UNTRIM, CODEC_MARKET_CM, 4),
                 "cm_simple_order_others_tr_process");
    EXPECT_STREQ(
        selected(20000, {}, with16(pattern(106), 46, 1), CODEC_OP_TRIMMED_LENGTH, CODEC_MARKET_RDM, 2),
        "rdm_simple_order_entry_process");
    EXPECT_STREQ(selected(20060, {}, with16(pattern(134), 54, 1), CODEC_OP_USER_ID, CODEC_MARKET_CD, 2),
                 "rdm_simple_order_others_in_tr_process");
}

TEST(CodecDispatch, BookTypeIsReadFromTheInputOfTrimAndUntrim) {
    // Trim reads the untrimmed book type only: a book type 1 left in the output does not count.
    const bytes untrimmed = with16(pattern(316), 116, 2);
    const bytes output = with16(pattern(316), 48, 1);
    EXPECT_STREQ(selected(2000, untrimmed, output, CODEC_OP_TRIM, CODEC_MARKET_FO, 4),
                 "long_tws_message_header_process");
    // A length query with both buffers: either may carry it.
    EXPECT_STREQ(selected(2000, untrimmed, output, CODEC_OP_TRIMMED_LENGTH, CODEC_MARKET_FO, 4),
                 "fo_simple_order_entry_process");
    // A message too short to hold its book type fails the condition.
    EXPECT_STREQ(selected(2000, pattern(117), {}, CODEC_OP_TRIM, CODEC_MARKET_FO, 4),
                 "long_tws_message_header_process");
}

// Each row gives a transcode, a market, its user-id size and the expected codec. 7777 and 7323
// change codec by market, and 1601 changes codec by id size: 2 picks the short header, 3 the long
// one.
TEST(CodecDispatch, HostResponsesGoToTheirMarketsCodec) {
    struct row {
        int transcode;
        int market;
        int user_id_size;
        const char *codec;
    } rows[] = {
        {20001, CODEC_MARKET_CM, 4, "cm_simple_order_others_tr_process"},
        {20041, CODEC_MARKET_CM, 4, "cm_simple_order_others_tr_process"},
        {20012, CODEC_MARKET_CM, 4, "cm_simple_order_others_out_tr_process"},
        {20231, CODEC_MARKET_CM, 4, "cm_simple_order_others_out_tr_process"},
        {20042, CODEC_MARKET_SLBM, 4, "slbm_simple_order_others_tr_process"},
        {20001, CODEC_MARKET_FO, 4, "fo_simple_order_others_out_tr_process"},
        {20075, CODEC_MARKET_CD, 4, "fo_simple_order_others_out_tr_process"},
        {20074, CODEC_MARKET_RDM, 2, "rdm_simple_order_others_out_tr_process"},
        {20222, CODEC_MARKET_SLBM, 4, "slbm_trade_response_process"},
        {20222, CODEC_MARKET_CD, 2, "rdm_trade_response_process"},
        {7777, CODEC_MARKET_CM, 4, "long_tws_message_header_process"},
        {7777, CODEC_MARKET_CD, 2, "rdm_interative_compression_response_process"},
        {7323, CODEC_MARKET_SLBM, 4, "suoql_download_request_process"},
        {7323, CODEC_MARKET_CM, 4, "long_tws_message_header_process"},
        {7323, CODEC_MARKET_FO, 4, "long_tws_message_header_process"},
        {1601, CODEC_MARKET_FO, 2, "short_tws_message_header_process"},  // by the market's id size
        {1601, CODEC_MARKET_CM, 3, "long_tws_message_header_process"},
        {20060, CODEC_MARKET_CM, 4, "long_tws_message_header_process"},
        {2222, CODEC_MARKET_FO, 4, "long_tws_message_header_process"},  // only 20222 has a row
    };
    // Every row uses the same trimmed bytes, so only the transcode, the market and the id size
    // differ between rows.
    const bytes t = pattern(300);
    for (const row &r : rows) {
        EXPECT_STREQ(selected(r.transcode, {}, t, CODEC_OP_UNTRIM, r.market, r.user_id_size), r.codec)
            << r.transcode << " on market " << r.market;
    }
}

// These markets, the out-of-range values 0 and 9, and CD with id sizes 3 or 0 all fail every
// operation 0..4 for transcode 2000.
TEST(CodecDispatch, MarketsWithoutCodecsFailEveryOperation) {
    bytes u = pattern(316);
    bytes t(400);
    int64_t value = 0;
    for (auto [market, user_id_size] :
         {std::pair{CODEC_MARKET_IPO, 4}, std::pair{CODEC_MARKET_WDM, 4}, std::pair{CODEC_MARKET_MF, 4},
          std::pair{0, 4}, std::pair{9, 4}, std::pair{CODEC_MARKET_CD, 3}, std::pair{CODEC_MARKET_CD, 0}}) {
        // Operations 0 to 4 are the range the codecs accept; 5 is covered by the next test.
        for (int op = 0; op <= 4; ++op) {
            EXPECT_EQ(data_proc_info_process_messages(2000, span_of(u), span_of(t), op, &value, market,
                                                      user_id_size, nullptr),
                      KI_ERROR)
                << "market " << market << " op " << op;
        }
    }
}

TEST(CodecDispatch, UnsupportedOperationsFail) {
    bytes u(400);
    // The trimmed buffer starts with transcode 20041 as a big-endian pair.
    bytes t = with16(pattern(240), 0, 20041);
    int64_t value = 0;
    // Op 2 on the host-to-client-only codecs.
    EXPECT_EQ(data_proc_info_process_messages(20041, span_of(u), span_of(t), CODEC_OP_TRIM, &value,
                                              CODEC_MARKET_FO, 4, nullptr),
              KI_ERROR);
    EXPECT_EQ(data_proc_info_process_messages(20073, span_of(u), span_of(t), CODEC_OP_TRIM, &value,
                                              CODEC_MARKET_CM, 4, nullptr),
              KI_ERROR);
    // Any op above 4, on every kind of codec.
    for (int transcode : {2000, 20041, 1600, 7777, 7323}) {
        EXPECT_EQ(data_proc_info_process_messages(transcode, span_of(u), span_of(t), 5, &value,
                                                  CODEC_MARKET_SLBM, 4, nullptr),
                  KI_ERROR);
    }
    // A header converter asked for a length or user id with neither buffer.
    for (int op : {CODEC_OP_TRIMMED_LENGTH, CODEC_OP_UNTRIMMED_LENGTH, CODEC_OP_USER_ID}) {
        // Header converter 1600 is given empty spans for both buffers.
        EXPECT_EQ(data_proc_info_process_messages(1600, {}, {}, op, &value, CODEC_MARKET_CM, 4, nullptr),
                  KI_ERROR);
    }
    // The fixed layouts read the user id from the trimmed buffer only.
    EXPECT_EQ(fo_trade_response_process(span_of(u), {}, CODEC_OP_USER_ID, &value, nullptr), KI_ERROR);
}

// ---- User ids

TEST(CodecUserId, FourByteIdsAreSignedAndTwoByteIdsUnsigned) {
    // Four 0xFF bytes at offsets 6..9 read as the signed value -1. In the RDM buffer, 0xFFFE at
    // offset 2 reads as the unsigned 65534.
    int64_t value = 0;
    bytes t = with16(pattern(240), 0, 20041);
    std::fill(t.begin() + 6, t.begin() + 10, 0xFF);
    ASSERT_EQ(fo_simple_order_others_out_tr_process({}, span_of(t), CODEC_OP_USER_ID, &value, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(value, -1);
    bytes rdm = pattern(106);
    put16(rdm, 2, 0xFFFE);
    ASSERT_EQ(rdm_simple_order_entry_process({}, span_of(rdm), CODEC_OP_USER_ID, &value, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(value, 65534);
    // The short header's id is the first two bytes, so FFFF reads as 65535.
    bytes header = hex("FFFF 00000000 0000 0641 0000");
    ASSERT_EQ(short_tws_message_header_process(span_of(header), {}, CODEC_OP_USER_ID, &value, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(value, 65535);
    // The long trimmed header's id starts at byte 8, after 2 + 4 + 2 bytes, and 0x0001E240 is
    // 123456.
    bytes long_trimmed = hex("0641 00000000 0000 0001E240");
    ASSERT_EQ(long_tws_message_header_process({}, span_of(long_trimmed), CODEC_OP_USER_ID, &value, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(value, 123456);
    // 7323: trimmed first, else untrimmed; neither is an error.
    bytes download = hex("00000009");
    ASSERT_EQ(suoql_download_request_process(span_of(download), {}, CODEC_OP_USER_ID, &value, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(suoql_download_request_process({}, {}, CODEC_OP_USER_ID, &value, nullptr), KI_ERROR);
}

// ---- Single rows

TEST(CodecRows, CmFlagBitsFollowTheVolumeAt124) {
    // Transcode 2040 goes at offset 10 and book type 1 at offset 92, with flag byte 0x41 at 140.
    // The volume at 124..127 is first zero, then 1.
    bytes u = with16(with16(pattern(290), 10, 2040), 92, 1);
    u[140] = 0x41;
    bytes t(180);
    std::fill(u.begin() + 124, u.begin() + 128, 0);
    ASSERT_EQ(cm_simple_order_others_tr_trim(u, span_of(t), nullptr), KI_SUCCESS);
    EXPECT_EQ(t[90], 0x41);
    // A non-zero volume sets the 0x18 bits: 0x41 becomes 0x59. Untrim carries 0x59 back to offset
    // 140.
    u[127] = 1;
    ASSERT_EQ(cm_simple_order_others_tr_trim(u, span_of(t), nullptr), KI_SUCCESS);
    EXPECT_EQ(t[90], 0x59);
    bytes back(290);
    ASSERT_EQ(cm_simple_order_others_tr_untrim(span_of(back), t, nullptr), KI_SUCCESS);
    EXPECT_EQ(back[140], 0x59);
}

// The machine digit at offset 37 is written as a character: 5 + 0x30 gives '5'. The transcode is
// raised by 18000, so 2070 becomes 20070. Untrim restores both and writes 0x0007 at 192..193,
// whatever bytes 118..119 held.
TEST(CodecRows, MachineDigitAndFixedValues) {
    bytes u = with16(pattern(290), 10, 2070);
    u[37] = 5;
    bytes t(180);
    ASSERT_EQ(cm_simple_order_others_tr_trim(u, span_of(t), nullptr), KI_SUCCESS);
    EXPECT_EQ(t[20], '5');
    EXPECT_EQ(t[0] * 256 + t[1], 20070);
    t[118] = 0x12;  // whatever the host sends here
    t[119] = 0x34;
    bytes back(290);
    ASSERT_EQ(cm_simple_order_others_tr_untrim(span_of(back), t, nullptr), KI_SUCCESS);
    EXPECT_EQ(back[37], 5);
    EXPECT_EQ(back[192], 0x00);
    EXPECT_EQ(back[193], 0x07);
    EXPECT_EQ(back[10] * 256 + back[11], 2070);
    // Digit and transcode arithmetic wraps in 8 and 16 bits.
    u[37] = 0xF0;
    put16(u, 10, 0xFFFF);
    ASSERT_EQ(cm_simple_order_others_tr_trim(u, span_of(t), nullptr), KI_SUCCESS);
    EXPECT_EQ(t[20], 0x20);
    EXPECT_EQ(t[0] * 256 + t[1], (0xFFFF + 18000) & 0xFFFF);
}

// ---- Bounds

TEST(CodecBounds, FixedLayoutsRejectShortInputAndShortOutput) {
    // For each layout, a buffer one byte short on the read side is KI_INVALID_MESSAGE and one byte
    // short on the write side is KI_ERROR, in both directions. Trim is checked only for layouts
    // that trim.
    for (const codec_fixed_layout *layout : codec_all_fixed_layouts()) {
        bytes big(400, 1);
        bytes short_untrimmed(layout->untrimmed_length - 1u, 1);
        bytes short_trimmed(layout->trimmed_length - 1u, 1);
        if (layout->trims) {
            EXPECT_EQ(codec_fixed_trim(*layout, short_untrimmed, span_of(big), nullptr), KI_INVALID_MESSAGE)
                << layout->name;
            EXPECT_EQ(codec_fixed_trim(*layout, big, span_of(short_trimmed), nullptr), KI_ERROR)
                << layout->name;
        }
        EXPECT_EQ(codec_fixed_untrim(*layout, span_of(big), short_trimmed, nullptr), KI_INVALID_MESSAGE)
            << layout->name;
        EXPECT_EQ(codec_fixed_untrim(*layout, span_of(short_untrimmed), big, nullptr), KI_ERROR)
            << layout->name;
        int64_t value = 0;
        // user_id_offset + 1 bytes leaves no room for the whole id.
        bytes tiny(layout->user_id_offset + 1u, 1);
        EXPECT_EQ(codec_fixed_user_id(*layout, tiny, &value, nullptr), KI_INVALID_MESSAGE) << layout->name;
    }
}

// The long header's length field is at offset 38. Lengths from 40 to 2025 pass if all the bytes
// are present, and the same rules hold for trim and untrim. Row 1 (length 39) and row 6 (length
// 2026) are reused for the length queries.
TEST(CodecBounds, HeaderConvertersCheckTheLengthField) {
    int64_t value = 0;
    bytes out(2100);
    struct row {
        const char *name;
        bytes message;
        int status;
    } rows[] = {
        {"length 40, no body", with16(pattern(40), 38, 40), KI_SUCCESS},
        {"length 39", with16(pattern(60), 38, 39), KI_INVALID_MESSAGE},
        {"length 0", with16(pattern(60), 38, 0), KI_INVALID_MESSAGE},
        {"length beyond the bytes present", with16(pattern(60), 38, 61), KI_INVALID_MESSAGE},
        {"too short for the length field", pattern(39), KI_INVALID_MESSAGE},
        {"length 2025", with16(pattern(2025), 38, 2025), KI_SUCCESS},
        {"length 2026", with16(pattern(2026), 38, 2026), KI_INVALID_MESSAGE},
        {"length 0xFFFF", with16(pattern(60), 38, 0xFFFF), KI_INVALID_MESSAGE},
    };
    for (row &r : rows) {
        EXPECT_EQ(long_tws_message_header_process(span_of(r.message), span_of(out), CODEC_OP_TRIM, nullptr,
                                                  nullptr),
                  r.status)
            << r.name;
        EXPECT_EQ(long_tws_message_header_process(span_of(out), span_of(r.message), CODEC_OP_UNTRIM, nullptr,
                                                  nullptr),
                  r.status)
            << r.name;
    }
    EXPECT_EQ(long_tws_message_header_process({}, span_of(rows[1].message), CODEC_OP_TRIMMED_LENGTH, &value,
                                              nullptr),
              KI_INVALID_MESSAGE);
    EXPECT_EQ(long_tws_message_header_process(span_of(rows[6].message), {}, CODEC_OP_UNTRIMMED_LENGTH, &value,
                                              nullptr),
              KI_INVALID_MESSAGE);
    // Short ids: 38 is the shortest message; the output must have room.
    bytes short_ok = with16(pattern(38), 36, 38);
    bytes short_bad = with16(pattern(38), 36, 37);
    EXPECT_EQ(
        short_tws_message_header_process(span_of(short_ok), span_of(out), CODEC_OP_TRIM, nullptr, nullptr),
        KI_SUCCESS);
    EXPECT_EQ(
        short_tws_message_header_process(span_of(short_bad), span_of(out), CODEC_OP_TRIM, nullptr, nullptr),
        KI_INVALID_MESSAGE);
    bytes small(37);
    EXPECT_EQ(
        short_tws_message_header_process(span_of(short_ok), span_of(small), CODEC_OP_TRIM, nullptr, nullptr),
        KI_ERROR);
}

// The long compression header is 16 bytes with its length field at 12; the short one is 12 bytes
// with its field at 10. A field value below the header size is invalid.
TEST(CodecBounds, CompressionResponsesCheckTheirHeaderSize) {
    bytes out(100);
    bytes long_ok = with16(pattern(16), 12, 16);
    bytes long_bad = with16(pattern(20), 12, 15);
    EXPECT_EQ(fo_interative_compression_response_process(span_of(out), span_of(long_ok), CODEC_OP_UNTRIM,
                                                         nullptr, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(fo_interative_compression_response_process(span_of(out), span_of(long_bad), CODEC_OP_UNTRIM,
                                                         nullptr, nullptr),
              KI_INVALID_MESSAGE);
    bytes short_ok = with16(pattern(12), 10, 12);
    bytes short_bad = with16(pattern(20), 10, 11);
    EXPECT_EQ(rdm_interative_compression_response_process(span_of(out), span_of(short_ok), CODEC_OP_UNTRIM,
                                                          nullptr, nullptr),
              KI_SUCCESS);
    EXPECT_EQ(rdm_interative_compression_response_process(span_of(out), span_of(short_bad), CODEC_OP_UNTRIM,
                                                          nullptr, nullptr),
              KI_INVALID_MESSAGE);
}

// The body copied is the length field minus 40, clamped to 0..24, the room a 64-byte trimmed form
// leaves: 50 copies 10, 65 and 0xFFFF copy 24, and 0 copies nothing.
TEST(CodecBounds, DownloadRequestClampsItsBodyToTheTrimmedForm) {
    struct row {
        uint16_t length_field;
        std::size_t body;
    } rows[] = {{64, 24}, {40, 0}, {0, 0}, {50, 10}, {65, 24}, {0xFFFF, 24}};
    for (const row &r : rows) {
        bytes t = with16(pattern(64, 3), 38, r.length_field);
        // Prefilled with 0xEE, so any byte the untrim leaves unwritten fails the zero check.
        bytes u(484, 0xEE);
        ASSERT_EQ(suoql_download_request_process(span_of(u), span_of(t), CODEC_OP_UNTRIM, nullptr, nullptr),
                  KI_SUCCESS)
            << r.length_field;
        // The untrimmed length field is rewritten to the full 484 whatever the trimmed one said.
        EXPECT_EQ(u[38] * 256 + u[39], 484);
        EXPECT_TRUE(
            std::equal(t.begin() + 40, t.begin() + 40 + static_cast<std::ptrdiff_t>(r.body), u.begin() + 40));
        EXPECT_TRUE(std::all_of(u.begin() + 40 + static_cast<std::ptrdiff_t>(r.body), u.end(), [](uint8_t b) {
            return b == 0;
        })) << r.length_field;
    }
    // A 63-byte trimmed input for untrim, and a 483-byte untrimmed input for trim, are each one
    // byte short.
    bytes t63(63);
    bytes u(484);
    EXPECT_EQ(suoql_download_request_process(span_of(u), span_of(t63), CODEC_OP_UNTRIM, nullptr, nullptr),
              KI_INVALID_MESSAGE);
    bytes u483(483);
    bytes t(64);
    EXPECT_EQ(suoql_download_request_process(span_of(u483), span_of(t), CODEC_OP_TRIM, nullptr, nullptr),
              KI_INVALID_MESSAGE);
}

// ---- Login count

TEST(CodecLoginCount, ReadFromTheMarketsTimeStamp) {
    // Each byte equals its index, so a four-byte big-endian read at offset k equals value(k). The
    // offset therefore shows where each market and transcode keeps the count: 16 with 2-byte ids
    // and 18 with 4-byte ids, except 7011 and 7021, which use 34. Transcodes without a count, IPO,
    // a 37-byte buffer and an empty one give -1.
    bytes t(60);
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(i);
    auto value = [](uint8_t first) {
        return static_cast<int32_t>((first << 24) | ((first + 1) << 16) | ((first + 2) << 8) | (first + 3));
    };
    EXPECT_EQ(data_proc_info_get_login_count(1601, t, CODEC_MARKET_CD, 2), value(16));
    EXPECT_EQ(data_proc_info_get_login_count(1601, t, CODEC_MARKET_CD, 4), value(18));
    EXPECT_EQ(data_proc_info_get_login_count(7011, t, CODEC_MARKET_CM, 4), value(34));
    EXPECT_EQ(data_proc_info_get_login_count(7021, t, CODEC_MARKET_SLBM, 4), value(34));
    EXPECT_EQ(data_proc_info_get_login_count(7031, t, CODEC_MARKET_RDM, 2), value(16));
    EXPECT_EQ(data_proc_info_get_login_count(7031, t, CODEC_MARKET_FO, 4), value(18));
    EXPECT_EQ(data_proc_info_get_login_count(20073, t, CODEC_MARKET_FO, 4), -1);
    EXPECT_EQ(data_proc_info_get_login_count(2301, t, CODEC_MARKET_CM, 4), -1);
    EXPECT_EQ(data_proc_info_get_login_count(1601, t, CODEC_MARKET_IPO, 4), -1);
    EXPECT_EQ(data_proc_info_get_login_count(1601, bytes(37), CODEC_MARKET_CM, 4), -1);
    EXPECT_EQ(data_proc_info_get_login_count(1601, {}, CODEC_MARKET_FO, 4), -1);
}

// ---- Logging of a discarded message

TEST(CodecLogging, AnInvalidMessageIsLoggedAsABusinessError) {
    // mkdtemp replaces the XXXXXX in place, giving a fresh directory that the config names as the
    // log path.
    std::string directory = ::testing::TempDir() + "codec_log_XXXXXX";
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const std::string config = directory + "/zem.cfg";
    std::ofstream(config) << "LOG_FILE_PATH=" << directory << "\n";
    const char *names[] = {"response"};
    logger_object_container_struct *container = logger_object_container_create(config.c_str(), names, 1);
    ASSERT_NE(container, nullptr);

    // A length of 2026 is one more than the 2025 limit of the long header.
    bytes t = with16(pattern(60), 38, 2026);
    bytes u(2100);
    EXPECT_EQ(data_proc_info_process_messages(1601, span_of(u), span_of(t), CODEC_OP_UNTRIM, nullptr,
                                              CODEC_MARKET_CM, 4, container->loggers[0]),
              KI_INVALID_MESSAGE);
    logger_object_container_destroy(container);

    // The log directory is read only after the container is destroyed, and all its files are
    // concatenated before the search.
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        std::ifstream in(entry.path());
        text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find("invalid message length [2026]"), std::string::npos) << text;
    std::filesystem::remove_all(directory);
}

}  // namespace
