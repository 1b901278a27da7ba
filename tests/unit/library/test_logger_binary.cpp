// Binary logs: golden bytes of the file and record headers, the binary-logging switch, password
// blanking in logged sign-on requests, arrival stamps and reference-time arithmetic.
#include <cstring>
#include <memory>
#include <vector>

#include "binary_log_layout.h"
#include "byte_order.h"
#include "logger_test_support.h"
#include "message.h"

using namespace logger_test;

namespace {

// Builds a zeroed message whose buffer and data both point at the start of its own data area,
// holding a copy of data.
std::unique_ptr<message_struct> make_message(const std::vector<uint8_t> &data) {
    auto message = std::make_unique<message_struct>();
    std::memset(message.get(), 0, sizeof *message);
    message->buffer = message->data_area;
    message->capacity = MESSAGE_DATA_AREA_SIZE;
    message->data = message->data_area;
    message->buffer_length = static_cast<uint16_t>(data.size());
    std::memcpy(message->data, data.data(), data.size());
    return message;
}

std::vector<uint8_t> bytes_of(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Name of the log file while it is still open; after closing, the tests find only the repository
// name.
constexpr const char *REQUEST_FILE = "main_request.20180423.121500.current.dat";

class LoggerBinary : public LoggerFixture {};

TEST_F(LoggerBinary, FileHeaderAndRecordMatchGoldenBytes) {
    ASSERT_NE(make(), nullptr);  // reference stamp (100 s, 0 ns)
    std::vector<uint8_t> data(40);
    // Bytes 0 to 39, so the payload copied behind the header can be recognised.
    for (int i = 0; i < 40; ++i)
        data[i] = static_cast<uint8_t>(i);
    auto message = make_message(data);
    message->flags = MESSAGE_FLAG_RESENT;
    message->sequence_number = 0x01020304;
    for (int i = 0; i < MESSAGE_PACKET_SLOTS; ++i) {
        message->packet_sequence_numbers[i] = 11 + i;
        message->packet_message_types[i] = 21 + i;
    }
    // Ticks count milliseconds from the anchor at 1524494700.250, so 500 ticks earlier gives the
    // 1524494699.750 in the golden bytes. The log tick, 1500 later, gives 1524494701.750.
    message->arrival_tick = START_TICK - 500;  // arrived before the anchor
    message->arrival_stamp = ki_timestamp_struct{99, 7};
    message->tws_index = 0x0102;
    message->tws_nw_handle = 0x0A0B0C0D;
    message->link_index = 3;
    message->th_nw_handle = -2;
    message->message_type = 1;
    tick = START_TICK + 1500;
    stamp_seconds = 101;
    stamp_nanoseconds = 500000000;

    // The caller's tick, 3250 after the anchor, gives 1524494703.500; only its seconds are stored.
    // 0xDEADBEEF and 7 land in the value and count fields.
    ASSERT_EQ(logger_object_log_binary_message(logger(), message.get(), LOG_SOURCE_CLIENT, LOG_KIND_REQUEST,
                                               START_TICK + 3250, 0xDEADBEEF, 7),
              KI_SUCCESS);
    // Closing finishes the file under its repository name, which read then opens.
    logger_object_close_log_file_handles(logger());
    std::string file = read("main_request.20180423.121500.repository.dat");

    // Reference clock: 1524494700.250 at the anchor tick.
    const uint8_t golden[] = {
        0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // file header: stamp 100 s, 0 ns
        0x8e, 0x00,                                      // length 142
        0x00, 0x00,                                      // source: client side
        0x03, 0x00,                                      // flags: resent | no reference time
        0x04, 0x03, 0x02, 0x01,                          // sequence number
        0x0b, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x0d, 0x00,
        0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00,  // packet sequence numbers 11..15
        0x15, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00,
        0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00,  // packet message types 21..25
        0x6d, 0xf1, 0xdd, 0x5a, 0xee, 0x02,                          // logged 1524494701.750
        0x65, 0x00, 0x00, 0x00, 0x00, 0x65, 0xcd, 0x1d,              // monotonic 101 s, 500000000 ns
        0x6b, 0xf1, 0xdd, 0x5a, 0xee, 0x02,                          // arrived 1524494699.750
        0x63, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,              // arrival stamp 99 s, 7 ns
        0x02, 0x01,                                                  // tws index
        0x0d, 0x0c, 0x0b, 0x0a,                                      // tws nw handle
        0x03, 0x00,                                                  // link index
        0xfe, 0xff, 0xff, 0xff,                                      // th nw handle -2
        0x6f, 0xf1, 0xdd, 0x5a,                                      // caller's tick: 1524494703
        0x07, 0x00,                                                  // count
        0x01, 0x00,                                                  // message type
        0xef, 0xbe, 0xad, 0xde,                                      // value
    };
    // The golden bytes cover exactly both headers, so the payload check starts right behind them.
    static_assert(sizeof golden == BINARY_LOG_FILE_HEADER_SIZE + BINARY_LOG_RECORD_HEADER_SIZE);
    ASSERT_EQ(file.size(), sizeof golden + 40);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + sizeof golden),
              std::vector<uint8_t>(golden, golden + sizeof golden));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + sizeof golden, file.end()), data);
    // With no reference time set from outside, logging adds NO_REFERENCE_TIME to the caller's
    // message as well, matching the flags 0x03 in the record.
    EXPECT_EQ(message->flags, MESSAGE_FLAG_RESENT | MESSAGE_FLAG_NO_REFERENCE_TIME);

    // The agent's decoders read the same bytes back.
    binary_log_file_header_struct file_header{};
    ASSERT_EQ(binary_log_file_header_decode(golden, sizeof golden, &file_header), KI_SUCCESS);
    EXPECT_EQ(file_header.seconds, 100);
    binary_log_record_header_struct header{};
    const uint8_t *record = golden + BINARY_LOG_FILE_HEADER_SIZE;
    ASSERT_EQ(binary_log_record_header_decode(record, BINARY_LOG_RECORD_HEADER_SIZE, &header), KI_SUCCESS);
    // The record length 142 includes the 102-byte header, which leaves 40 data bytes.
    EXPECT_EQ(binary_log_record_data_length(header), 40u);
    EXPECT_EQ(header.packet_message_types[4], 25u);
    EXPECT_EQ(header.log_stamp_nanoseconds, 500000000);
    // The handle -2 is read back as the unsigned 32-bit value 0xfffffffe.
    EXPECT_EQ(header.th_nw_handle, 0xfffffffeu);
    EXPECT_EQ(header.value, 0xdeadbeefu);
    uint8_t encoded[BINARY_LOG_RECORD_HEADER_SIZE];
    binary_log_record_header_encode(encoded, header);
    // Re-encoding the decoded header must give back the same bytes.
    EXPECT_EQ(std::memcmp(encoded, record, sizeof encoded), 0);
    EXPECT_EQ(binary_log_record_header_decode(record, BINARY_LOG_RECORD_HEADER_SIZE - 1, &header),
              KI_INCOMPLETE);
}

TEST_F(LoggerBinary, UnsetTicksGiveZeroTimesAndRecordsFollowEachOther) {
    ASSERT_NE(make(), nullptr);
    auto message = make_message(bytes_of("abc"));
    // While the arrival tick is 0, both the arrival time and this stamp are written as zero.
    message->arrival_stamp = ki_timestamp_struct{5, 6};  // ignored while the arrival tick is 0
    ASSERT_EQ(logger_object_log_binary_message(logger(), message.get(), LOG_SOURCE_HOST, LOG_KIND_RESPONSE, 0,
                                               1, 0),
              KI_SUCCESS);
    // A second record with no data consists of its header only.
    message->buffer_length = 0;
    ASSERT_EQ(logger_object_log_binary_message(logger(), message.get(), LOG_SOURCE_HOST, LOG_KIND_RESPONSE, 0,
                                               1, 0),
              KI_SUCCESS);
    logger_object_close_log_file_handles(logger());
    std::string file = read("main_response.20180423.121500.repository.dat");
    // The two records follow each other with no padding: one file header, two record headers, and
    // 3 data bytes.
    ASSERT_EQ(file.size(), BINARY_LOG_FILE_HEADER_SIZE + 2 * BINARY_LOG_RECORD_HEADER_SIZE + 3);
    const auto *first = reinterpret_cast<const uint8_t *>(file.data()) + BINARY_LOG_FILE_HEADER_SIZE;
    const uint8_t *second = first + BINARY_LOG_RECORD_HEADER_SIZE + 3;
    // The length field counts the record header as well as the data.
    EXPECT_EQ(get_le16(first + BLRH_LENGTH), BINARY_LOG_RECORD_HEADER_SIZE + 3);
    EXPECT_EQ(get_le16(first + BLRH_SOURCE), LOG_SOURCE_HOST);
    EXPECT_EQ(get_le32(first + BLRH_ARRIVAL_SECONDS), 0u);
    EXPECT_EQ(get_le32(first + BLRH_ARRIVAL_STAMP_SECONDS), 0u);
    EXPECT_EQ(get_le32(first + BLRH_CALLER_TICK_SECONDS), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first) + BINARY_LOG_RECORD_HEADER_SIZE, 3), "abc");
    EXPECT_EQ(get_le16(second + BLRH_LENGTH), BINARY_LOG_RECORD_HEADER_SIZE);
    EXPECT_EQ(files(), std::vector<std::string>{"main_response.20180423.121500.repository.dat"});
}

TEST_F(LoggerBinary, RefusesDataOutsideTheMessageArea) {
    ASSERT_NE(make(), nullptr);
    auto message = make_message(bytes_of("abc"));
    // Three bytes starting 2 bytes before the end of the area would run past it, so the message is
    // refused.
    message->data = message->data_area + MESSAGE_DATA_AREA_SIZE - 2;
    EXPECT_EQ(logger_object_log_binary_message(logger(), message.get(), 0, LOG_KIND_REQUEST, 0, 0, 0),
              KI_ERROR);
    message->data = message->data_area;
    // The binary logger also refuses the text kind.
    EXPECT_EQ(logger_object_log_binary_message(logger(), message.get(), 0, LOG_KIND_TEXT, 0, 0, 0), KI_ERROR);
    // A null logger is accepted as a no-op: it returns success and no file appears.
    EXPECT_EQ(logger_object_log_binary_message(nullptr, message.get(), 0, LOG_KIND_REQUEST, 0, 0, 0),
              KI_SUCCESS);
    EXPECT_TRUE(files().empty());
}

struct switch_case {
    const char *name;
    const char *config;
    bool written;
};
void PrintTo(const switch_case &c, std::ostream *os) {
    *os << c.name;
}

class LoggerBinarySwitch : public LoggerFixture, public ::testing::WithParamInterface<switch_case> {};

// With no keys, logging is on. The MAIN_ key overrides the SYSTEM_ key, and only the exact
// upper-case "TRUE" switches logging on; "true" counts as off.
TEST_P(LoggerBinarySwitch, OnExactlyWhenTheValueIsUpperCaseTrue) {
    ASSERT_NE(make(GetParam().config), nullptr);
    auto message = make_message(bytes_of("x"));
    // The file is not closed here, so files() lists it under its open name.
    logger_object_log_binary_message(logger(), message.get(), LOG_SOURCE_CLIENT, LOG_KIND_REQUEST, 0, 1, 0);
    std::vector<std::string> expected;
    if (GetParam().written)
        expected.push_back(REQUEST_FILE);
    EXPECT_EQ(files(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerBinarySwitch,
    ::testing::Values(switch_case{"no_keys", "", true},
                      switch_case{"system_lower_case", "SYSTEM_BINARY_LOGGING_ENABLED=true\n", false},
                      switch_case{"system_upper_case", "SYSTEM_BINARY_LOGGING_ENABLED=TRUE\n", true},
                      switch_case{"own_key_wins",
                                  "SYSTEM_BINARY_LOGGING_ENABLED=FALSE\nMAIN_BINARY_LOGGING_ENABLED=TRUE\n",
                                  true},
                      switch_case{"own_key_lower_case", "MAIN_BINARY_LOGGING_ENABLED=true\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The forms tell where the transcode and user ids sit, and whether ids take 4 bytes (long) or 2
// (short).
enum signon_form {
    UNTRIMMED_LONG_IDS,
    UNTRIMMED_SHORT_IDS,
    TRIMMED_LONG_IDS,
    TRIMMED_SHORT_IDS,
    TRIMMED_IDS_DIFFER
};

// A request with transcode at the form's place and passwords where a sign-on keeps them (4 bytes
// earlier with 2-byte user ids), behind `header` bytes of network header; other bytes are letters.
std::vector<uint8_t> signon_request(std::size_t header, int16_t transcode, std::size_t length,
                                    signon_form form) {
    // 278 message bytes behind the header, filled with letters, so any blanked byte shows up as a
    // space.
    std::vector<uint8_t> data(header + 278);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>('a' + i % 26);
    uint8_t *message = data.data() + header;
    const bool long_ids =
        form == UNTRIMMED_LONG_IDS || form == TRIMMED_LONG_IDS || form == TRIMMED_IDS_DIFFER;
    const std::size_t shift = long_ids ? 0 : 4;
    switch (form) {
        case UNTRIMMED_LONG_IDS:
            put_be16(message + 10, static_cast<uint16_t>(transcode));
            break;
        case UNTRIMMED_SHORT_IDS:
            put_be16(message + 8, static_cast<uint16_t>(transcode));
            break;
        case TRIMMED_LONG_IDS:  // trader id behind the alpha char, a copy of the body's user id
            // In the trimmed forms the transcode opens the message, and matching ids at 8 and 40
            // (or 8 and 38) mark the id width. TRIMMED_IDS_DIFFER writes no ids, and the host case
            // then blanks both candidate layouts, 48/52 and 64/68.
            put_be16(message, static_cast<uint16_t>(transcode));
            put_be32(message + 8, 4711);
            put_be32(message + 40, 4711);
            break;
        case TRIMMED_SHORT_IDS:
            put_be16(message, static_cast<uint16_t>(transcode));
            put_be16(message + 8, 4711);
            put_be16(message + 38, 4711);
            break;
        case TRIMMED_IDS_DIFFER:
            put_be16(message, static_cast<uint16_t>(transcode));
            break;
    }
    std::memcpy(message + 52 - shift, "SECRET12", 8);
    std::memcpy(message + 68 - shift, "NEWPASS1", 8);
    // Cut only after the fields are placed, so a short length can end inside a password.
    data.resize(header + length);
    return data;
}

struct blank_case {
    const char *name;
    uint16_t source;
    std::size_t header;
    int16_t transcode;
    std::size_t length;  // of the message behind the header
    signon_form form;
    std::vector<std::size_t> blanked;  // 8-byte fields blanked, offsets in the message
};
void PrintTo(const blank_case &c, std::ostream *os) {
    *os << c.name;
}

class LoggerPasswordBlanking : public LoggerFixture, public ::testing::WithParamInterface<blank_case> {};

TEST_P(LoggerPasswordBlanking, OnlySignOnPasswordsAreBlankedAndOnlyInTheLog) {
    const blank_case &c = GetParam();
    ASSERT_NE(make(), nullptr);
    std::vector<uint8_t> original = signon_request(c.header, c.transcode, c.length, c.form);
    auto message = make_message(original);
    ASSERT_EQ(logger_object_log_binary_message(logger(), message.get(), c.source, LOG_KIND_REQUEST, 0, 1, 0),
              KI_SUCCESS);
    logger_object_close_log_file_handles(logger());
    std::string file = read("main_request.20180423.121500.repository.dat");
    // The payload starts behind both headers.
    std::size_t data_at = BINARY_LOG_FILE_HEADER_SIZE + BINARY_LOG_RECORD_HEADER_SIZE;
    ASSERT_EQ(file.size(), data_at + original.size());
    std::vector<uint8_t> logged(file.begin() + data_at, file.end());

    std::vector<uint8_t> expected = original;
    for (std::size_t offset : c.blanked) {
        // Blanking is clipped at the end of the message: with length 56, only bytes 52 to 55 are
        // blanked, and 68 lies beyond the data.
        for (std::size_t i = c.header + offset; i < c.header + offset + 8 && i < expected.size(); ++i)
            expected[i] = ' ';
    }
    EXPECT_EQ(logged, expected);
    // The caller's buffer keeps the passwords; only the logged copy is blanked.
    EXPECT_EQ(std::vector<uint8_t>(message->data, message->data + message->buffer_length), original);
}

// Transcodes 2300 and 2301 are blanked for every source, while 2000 is not. For the host source
// only the trimmed forms are read, and a message of length 0 has nothing to blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerPasswordBlanking,
    ::testing::Values(
        blank_case{"client_signon", LOG_SOURCE_CLIENT, 22, 2300, 278, UNTRIMMED_LONG_IDS, {52, 68}},
        blank_case{
            "client_signon_short_ids", LOG_SOURCE_CLIENT, 22, 2300, 274, UNTRIMMED_SHORT_IDS, {48, 64}},
        blank_case{"fix_signon", LOG_SOURCE_FIX, 0, 2300, 278, UNTRIMMED_LONG_IDS, {52, 68}},
        blank_case{
            "fix_signon_cut_inside_password", LOG_SOURCE_FIX, 0, 2300, 56, UNTRIMMED_LONG_IDS, {52, 68}},
        blank_case{"host_signon", LOG_SOURCE_HOST, 22, 2300, 278, TRIMMED_LONG_IDS, {52, 68}},
        blank_case{"host_signon_short_ids", LOG_SOURCE_HOST, 22, 2300, 274, TRIMMED_SHORT_IDS, {48, 64}},
        blank_case{
            "host_signon_ids_differ", LOG_SOURCE_HOST, 22, 2300, 278, TRIMMED_IDS_DIFFER, {48, 52, 64, 68}},
        blank_case{"client_order_entry", LOG_SOURCE_CLIENT, 22, 2000, 278, UNTRIMMED_LONG_IDS, {}},
        blank_case{"client_order_entry_short_ids", LOG_SOURCE_CLIENT, 22, 2000, 274, UNTRIMMED_SHORT_IDS, {}},
        blank_case{"fix_signon_response", LOG_SOURCE_FIX, 0, 2301, 278, UNTRIMMED_LONG_IDS, {52, 68}},
        blank_case{"client_signon_response", LOG_SOURCE_CLIENT, 22, 2301, 278, UNTRIMMED_LONG_IDS, {52, 68}},
        blank_case{"host_signon_response", LOG_SOURCE_HOST, 22, 2301, 278, TRIMMED_LONG_IDS, {52, 68}},
        blank_case{"host_untrimmed_form_is_not_read", LOG_SOURCE_HOST, 22, 2300, 278, UNTRIMMED_LONG_IDS, {}},
        blank_case{"client_header_only", LOG_SOURCE_CLIENT, 22, 2300, 0, UNTRIMMED_LONG_IDS, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Returns 2 ranges, and only for host messages; any other source, or room for fewer than 2, yields
// none.
int host_locator(uint16_t source, const uint8_t *, uint16_t, log_byte_range_struct *ranges, int max_ranges) {
    if (source != LOG_SOURCE_HOST || max_ranges < 2)
        return 0;
    // Ranges are offset and length: {2,3} blanks bytes 2 to 4, and {5,100} blanks from 5 to the
    // end of the 10 bytes, which gives "01" plus eight spaces.
    ranges[0] = log_byte_range_struct{2, 3};
    ranges[1] = log_byte_range_struct{5, 100};  // runs past the data: clipped
    return 2;
}

TEST_F(LoggerPasswordBlanking, InstalledLocatorNamesTheRangesAndIsClipped) {
    ASSERT_NE(make(), nullptr);
    logger_set_sensitive_field_locator(host_locator);
    auto message = make_message(bytes_of("0123456789"));
    logger_object_log_binary_message(logger(), message.get(), LOG_SOURCE_HOST, LOG_KIND_REQUEST, 0, 1, 0);
    logger_object_close_log_file_handles(logger());
    std::string file = read("main_request.20180423.121500.repository.dat");
    EXPECT_EQ(file.substr(BINARY_LOG_FILE_HEADER_SIZE + BINARY_LOG_RECORD_HEADER_SIZE), "01        ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(message->data), 10), "0123456789");
}

TEST_F(LoggerBinary, StoreArrivalDataStampsTickStampAndValue) {
    ASSERT_NE(make(), nullptr);
    auto message = make_message(bytes_of("x"));
    tick = 4242;
    stamp_seconds = 7;
    stamp_nanoseconds = 8;
    // Stamps the current tick, monotonic stamp and given value onto the message, and returns that
    // value.
    EXPECT_EQ(logger_object_store_arrival_data(logger(), message.get(), 3), 3u);
    EXPECT_EQ(message->arrival_tick, 4242u);
    EXPECT_EQ(message->arrival_stamp.seconds, 7);
    EXPECT_EQ(message->arrival_stamp.nanoseconds, 8);
    EXPECT_EQ(message->arrival_value, 3u);
}

struct elapsed_case {
    uint32_t seconds;
    uint16_t milliseconds;
    int64_t elapsed;
    uint32_t out_seconds;
    uint16_t out_milliseconds;
};

// Elapsed is in milliseconds and carries into seconds both ways: 10.500 + 2500 gives 13.000, and
// 10.250 - 500 gives 9.750. A result below zero stays at 0.000.
TEST(LoggerTime, AddTimevalCarriesBothWays) {
    const elapsed_case cases[] = {
        {10, 999, 1, 11, 0},     {10, 0, -1, 9, 999}, {10, 500, 2500, 13, 0},
        {10, 250, -500, 9, 750}, {0, 0, -5, 0, 0},
    };
    for (const elapsed_case &c : cases) {
        uint32_t seconds = 0;
        uint16_t milliseconds = 0;
        add_timeval_to_timestamp(&seconds, &milliseconds, c.seconds, c.milliseconds, c.elapsed);
        EXPECT_EQ(seconds, c.out_seconds) << c.seconds << "." << c.milliseconds << " + " << c.elapsed;
        EXPECT_EQ(milliseconds, c.out_milliseconds)
            << c.seconds << "." << c.milliseconds << " + " << c.elapsed;
    }
}

struct tick_case {
    uint32_t anchor;
    uint32_t now;
    int64_t seconds_after_base;  // base is 1524494700.250
};

TEST_F(LoggerBinary, ReferenceClockUsesTheSignedTickDifference) {
    // The tick difference is taken as signed 32-bit, relative to the .250 anchor. +749 ms gives
    // .999, still the same second, while +750 reaches the next. -251 ms drops to the previous
    // second. 0xfffffc18 is -1000, so from there to 1000 is +2000 ms (2.250, +2), and the reverse
    // is -2000 ms (-1.750, -2).
    const tick_case cases[] = {
        {1000, 1000, 0}, {1000, 1749, 0}, {1000, 1750, 1},        {1000, 750, 0},
        {1000, 749, -1}, {1000, 0, -1},   {0xfffffc18u, 1000, 2}, {1000, 0xfffffc18u, -2},
    };
    for (const tick_case &c : cases) {
        tick = c.anchor;
        ASSERT_NE(make(), nullptr);
        tick = c.now;
        EXPECT_EQ(static_cast<int64_t>(logger_object_get_time(logger())),
                  START_WALL + 19800 + c.seconds_after_base)
            << "anchor " << c.anchor << " now " << c.now;
        // Destroying the container each round lets make() anchor again at the next case's tick.
        logger_object_container_destroy(container_);
        container_ = nullptr;
    }
}

TEST_F(LoggerBinary, ExternalReferenceTimeKeepsMessageFlags) {
    ASSERT_NE(make(), nullptr);
    tick = 5000;
    logger_object_container_set_reference_time(container_, 2000000000, 1500);  // carries to 2000000001.500
    tick = 5600;
    // 600 ticks after 2000000001.500 gives 2000000002.100, whose seconds are 2000000002.
    EXPECT_EQ(logger_object_get_time(logger()), 2000000002u);
    auto message = make_message(bytes_of("x"));
    logger_object_log_binary_message(logger(), message.get(), 0, LOG_KIND_REQUEST, 0, 1, 0);
    // Once a reference time has been set from outside, logging leaves NO_REFERENCE_TIME clear on
    // the message.
    EXPECT_EQ(message->flags & MESSAGE_FLAG_NO_REFERENCE_TIME, 0);
}

}  // namespace
