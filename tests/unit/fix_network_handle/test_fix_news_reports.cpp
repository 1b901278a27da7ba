// News and order cancel reject builders: each message built from a golden exchange message and
// its FIX fields checked, including that no other field is present.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <quickfix/Message.h>
#include <quickfix/fix42/News.h>

#include "byte_order.h"
#include "fix_network_handle/fix_cancel_rejects.h"
#include "fix_network_handle/fix_news_reports.h"
#include "message.h"

namespace {

// Only the whole seconds of the host time stamp; the news and reject builders are expected to
// print them as kSendingTime in header tag 370.
constexpr int32_t kHostSeconds = 1400000000;    // 20240512-11:23:20 UTC
// Seconds written at offset 4 of the header; the cancel rejects are expected to print them as
// kLogTime in tag 60.
constexpr int32_t kLogSeconds = 1400000123;     // 20240512-11:25:23 UTC
constexpr const char *kSendingTime = "20240512-11:23:20";
constexpr const char *kLogTime = "20240512-11:25:23";

// Lets unique_ptr return message_create buffers to message_destroy, so a failing ASSERT that
// leaves a test early still frees them.
struct MessageDeleter {
    void operator()(message_struct *m) const { message_destroy(m); }
};
using MessagePtr = std::unique_ptr<message_struct, MessageDeleter>;

// An exchange message: header with transcode, error code 16000, log time, host time stamp
// (with a fraction of a second) and stream 2; the body is left to the case.
MessagePtr exchange_message(int16_t transcode, uint16_t length) {
    // The length given here is expected to become buffer_length, which build compares with the
    // builder row's own length.
    MessagePtr m(message_create(length, 0));
    uint8_t *d = m->data;
    // Header integers are stored big-endian through the byte_order.h helpers; the cases write
    // their body fields the same way.
    put_be32(d + 4, static_cast<uint32_t>(kLogSeconds));
    put_be16(d + 10, static_cast<uint16_t>(transcode));
    put_be16(d + 12, 16000);
    // The host time stamp is 16.16 fixed point: seconds times 65536 plus a fraction of
    // 40000/65536, about 0.61 s. kSendingTime ends in :20, not :21, so the builders must drop the
    // fraction rather than round it.
    put_be64(d + 22, static_cast<uint64_t>(kHostSeconds) * 65536 + 40000);
    d[37] = 2;
    return m;
}

// Picks the first row whose transcode matches, checks the row's length against the message's
// buffer_length, runs its builder with null first and last arguments and takes ownership of the
// FIX message it hands back. With no matching row it records a failure and returns null, on which
// the callers' ASSERT_TRUE stops.
std::unique_ptr<FIX::Message> build(const fix_response_builder_entry *rows, size_t count, int16_t transcode,
                                    const message_struct *message) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].transcode != transcode) continue;
        // EXPECT rather than ASSERT, so a length mismatch is reported and the builder still runs.
        EXPECT_EQ(rows[i].length, message->buffer_length);
        FIX::Message *out = nullptr;
        rows[i].build(nullptr, message, &out, nullptr);
        // A builder that leaves out null yields an empty pointer, again caught by the caller's
        // ASSERT_TRUE.
        return std::unique_ptr<FIX::Message>(out);
    }
    ADD_FAILURE() << "no builder for " << transcode;
    return nullptr;
}

// Tags set directly on the map, so a case can demand exactly the listed fields and no others;
// entries of a repeating group are read separately through getGroup.
std::set<int> tags(const FIX::FieldMap &map) {
    std::set<int> result;
    for (FIX::FieldMap::const_iterator it = map.begin(); it != map.end(); ++it) result.insert(it->getTag());
    return result;
}

// "<unset>" tells an absent field from one present with an empty value; the zero-byte label case
// expects Text present and empty.
std::string field(const FIX::FieldMap &map, int tag) { return map.isSetField(tag) ? map.getField(tag) : "<unset>"; }

// ---- News

struct NewsCase {
    const char *name;
    int16_t transcode;
    // Signed so the negative-length case can be written; put_be16 then stores -1 as its
    // two's-complement bit pattern.
    int16_t text_length;
    const char *label;  // written at the kind's label offset when not null
    std::string text;   // written at the text offset (may be longer than the length)
    const char *headline;
    std::string expected;
};

TEST(FixNewsReports, TextHeadlineAndHeaderFromGoldenMessages) {
    // 239 bytes fill a 319-byte message exactly from text offset 80 to its end. With a stated
    // length of 300 the expected Text keeps 232 of them after the six-byte "MKT - " prefix, so the
    // output is capped below both the length and the area.
    const std::string long_text(239, 'x');
    // Only text_length bytes are taken ("BCAST 1!" with 7 gives "BCAST 1"), a zero byte ends the
    // text early, a length of zero or below leaves only the prefix, and a zero first label byte
    // empties the whole Text. The market cases write no label yet expect the MKT prefix.
    const NewsCase cases[] = {
        {"market open, five bytes", 6511, 5, nullptr, "HELLOWORLD", "Market Open", "MKT - HELLO"},
        {"market closed, length 0", 6521, 0, nullptr, "NOTSHOWN", "Market Closed", "MKT - "},
        {"preopen begins", 6531, 3, nullptr, "abcdef", "Preopen Begins", "MKT - abc"},
        {"preopen ends", 6571, 4, nullptr, "wxyz", "Preopen Ends", "MKT - wxyz"},
        {"general broadcast label", 6501, 7, "ABC", "BCAST 1!", "General Broadcast", "ABC - BCAST 1"},
        {"zero byte first in label", 6501, 7, "\0BC", "BCAST 1", "General Broadcast", ""},
        {"zero byte in the text", 6501, 9, "ABC", std::string("ONE\0TWO", 7), "General Broadcast", "ABC - ONE"},
        {"control message", 5295, 6, "CTL", "HALTED now", "Message from Control", "CTL - HALTED"},
        {"negative length", 6511, -1, nullptr, "TEXT", "Market Open", "MKT - "},
        // Control bytes would end the field and forge others on the wire: blanks, widths kept.
        {"field separator in the text", 6501, 9, "ABC", "a\x01" "35=X\x01\x7f", "General Broadcast", "ABC - a 35=X  "},
        {"control byte in the label", 5295, 2, "C\nL", "ok", "Message from Control", "C L - ok"},
        {"length above the area", 6511, 300, nullptr, long_text, "Market Open",
         "MKT - " + std::string(232, 'x')},
    };
    for (const NewsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Transcode 5295 alone uses the 289-byte layout, with label, length and text at 44, 48 and
        // 50 instead of 47, 78 and 80.
        const bool control = c.transcode == 5295;
        MessagePtr m = exchange_message(c.transcode, control ? 289 : 319);
        uint8_t *d = m->data;
        // Exactly three label bytes are copied; the string's terminator never is.
        if (c.label != nullptr) std::memcpy(d + (control ? 44 : 47), c.label, 3);
        put_be16(d + (control ? 48 : 78), static_cast<uint16_t>(c.text_length));
        // The whole text is copied even past text_length, so bytes beyond the stated length sit in
        // the buffer and must not reach the output.
        std::memcpy(d + (control ? 50 : 80), c.text.data(), c.text.size());
        std::unique_ptr<FIX::Message> news =
            build(fix_news_report_builders, fix_news_report_builder_count, c.transcode, m.get());
        ASSERT_TRUE(news);

        // MsgType B, tag 370 the sending time with its fraction dropped, and 144 the same 2 that
        // exchange_message writes as the stream byte.
        EXPECT_EQ(field(news->getHeader(), 35), "B");
        EXPECT_EQ(field(news->getHeader(), 370), kSendingTime);
        EXPECT_EQ(field(news->getHeader(), 144), "2");
        EXPECT_EQ(tags(*news), (std::set<int>{33, 148}));  // no Text of the error code, no OrigTime
        EXPECT_EQ(field(*news, 148), c.headline);
        EXPECT_EQ(field(*news, 33), "1");
        // Exactly one LinesOfText entry; getGroup below numbers entries from 1.
        ASSERT_EQ(news->groupCount(33), 1u);
        FIX42::News::LinesOfText line;
        news->getGroup(1, line);
        EXPECT_EQ(tags(line), std::set<int>{58});
        EXPECT_EQ(field(line, 58), c.expected);
    }
}

TEST(FixNewsReports, OneRowPerTranscodeWithItsLength) {
    // Rows are checked position by position, so the builders must keep this order as well as these
    // lengths, which match the buffers the other cases create.
    ASSERT_EQ(fix_news_report_builder_count, 6u);
    const struct { int16_t transcode; uint16_t length; } expected[] = {
        {6501, 319}, {6511, 319}, {6521, 319}, {6531, 319}, {6571, 319}, {5295, 289}};
    for (size_t i = 0; i < fix_news_report_builder_count; ++i) {
        EXPECT_EQ(fix_news_report_builders[i].transcode, expected[i].transcode);
        EXPECT_EQ(fix_news_report_builders[i].length, expected[i].length);
    }
}

// ---- Order cancel rejects

struct RejectCase {
    const char *name;
    int16_t transcode;
    int16_t error_code;
    const char *account;  // 10 bytes written
    const char *response_to;
    bool spread;
    const char *text;
    // Expected tag 1 value, or "<unset>" when the field must be absent.
    const char *account_value;
};

TEST(FixCancelRejects, FieldsFromGoldenMessages) {
    // A zero byte ends the account ("AB\0DEFGHIJ" gives "AB"), trailing blanks are kept and a full
    // ten bytes are taken without a terminator. Tag 58 holds the error code in decimal, including
    // 0 and negative codes.
    const RejectCase cases[] = {
        {"single modification", 2042, 16000, "AC1\0\0\0\0\0\0\0", "2", false, "16000", "AC1"},
        {"single cancellation, code 0", 2072, 0, "ACCOUNT   ", "1", false, "0", "ACCOUNT   "},
        {"negative code, short account", 2072, -5, "AB\0DEFGHIJ", "1", false, "-5", "AB"},
        {"spread cancellation", 2127, 16273, "CLIENT0001", "1", true, "16273", "CLIENT0001"},
        {"spread modification", 2133, 16273, "CLIENT0001", "2", true, "16273", "CLIENT0001"},
        // A tag without a value would be malformed.
        {"account beginning with a zero byte is left out", 2042, 16000, "\0C1\0\0\0\0\0\0\0", "2", false, "16000",
         "<unset>"},
    };
    for (const RejectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Spread rejects use a 404-byte message, single-order rejects 316.
        MessagePtr m = exchange_message(c.transcode, c.spread ? 404 : 316);
        uint8_t *d = m->data;
        // Overwrites the 16000 that exchange_message wrote at the same offset.
        put_be16(d + 12, static_cast<uint16_t>(c.error_code));
        double order_number = 1234567890123456.0;
        uint64_t bits;
        // The order number is a double stored as its bit pattern in big-endian order; memcpy moves
        // the bits without any conversion.
        std::memcpy(&bits, &order_number, sizeof bits);
        put_be64(d + 98, bits);
        std::memcpy(d + 106, c.account, 10);
        d[116] = 'Z';  // next field; never part of the account
        // Read little-endian: 0x39 + 0x30 × 256 = 57 + 12288 = 12345, unlike the big-endian header
        // fields.
        const uint8_t cl_ord_id[4] = {0x39, 0x30, 0x00, 0x00};  // 12345 as the FIX side wrote it
        std::memcpy(d + 220, cl_ord_id, sizeof cl_ord_id);
        std::unique_ptr<FIX::Message> reject =
            build(fix_cancel_reject_builders, fix_cancel_reject_builder_count, c.transcode, m.get());
        ASSERT_TRUE(reject);

        const FIX::Header &header = reject->getHeader();
        EXPECT_EQ(field(header, 35), "9");
        EXPECT_EQ(field(header, 144), "2");
        // Spread rejects carry no tag 370; single-order rejects carry the header's sending time.
        EXPECT_EQ(field(header, 370), c.spread ? "<unset>" : kSendingTime);
        // The exact body tag set: 6008 only for spreads, and tag 1 dropped when the account is
        // left out.
        std::set<int> body = {37, 11, 41, 39, 1, 60, 434, 58};
        if (c.spread) body.insert(6008);
        if (std::string(c.account_value) == "<unset>") body.erase(1);
        EXPECT_EQ(tags(*reject), body);
        EXPECT_EQ(field(*reject, 37), "1234567890123456");
        EXPECT_EQ(field(*reject, 11), "12345");
        EXPECT_EQ(field(*reject, 41), "0");
        EXPECT_EQ(field(*reject, 39), "U");
        EXPECT_EQ(field(*reject, 1), c.account_value);
        EXPECT_EQ(field(*reject, 60), kLogTime);
        EXPECT_EQ(field(*reject, 434), c.response_to);
        EXPECT_EQ(field(*reject, 58), c.text);
        EXPECT_EQ(field(*reject, 6008), c.spread ? "1" : "<unset>");
    }
}

TEST(FixCancelRejects, ShortOrderNumberKeepsItsDecimals) {
    MessagePtr m = exchange_message(2042, 316);
    double order_number = 12345.0;
    uint64_t bits;
    std::memcpy(&bits, &order_number, sizeof bits);
    put_be64(m->data + 98, bits);
    std::unique_ptr<FIX::Message> reject =
        build(fix_cancel_reject_builders, fix_cancel_reject_builder_count, 2042, m.get());
    ASSERT_TRUE(reject);
    // A short number keeps six decimals while 1234567890123456 above has none; with no ClOrdID
    // bytes written, tag 11 is expected as 0.
    EXPECT_EQ(field(*reject, 37), "12345.000000");
    EXPECT_EQ(field(*reject, 11), "0");
}

}  // namespace
