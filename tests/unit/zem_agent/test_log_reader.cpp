// The binary log reader on generated logs of CM, FO and CD: every record of a trading session
// decoded (both sides, plain and compressed packets, 7777 batches, logins), the converters and
// header conversion, the nnf flavour, packet counts, and damaged records, packets and batches.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/log_packet_unpack.h"
#include "analysis_module/log_record_reader.h"
#include "binary_log_generator.h"
#include "byte_order.h"
#include "ki_status.h"
#include "queue.h"

namespace {

using binlog_gen::bytes;

// Every record of a log file, decoded.
std::vector<analysis_record_struct> read_all(analysis_reader_struct &reader, const bytes &file,
                                             analysis_user_list_struct *users = nullptr, int mode = ANALYSIS_PACKET_DECODE) {
    // Decodes the records back to back, starting just after the file header; each record says how
    // many bytes it used.
    std::vector<analysis_record_struct> records;
    size_t at = BINARY_LOG_FILE_HEADER_SIZE;
    while (at < file.size()) {
        analysis_record_struct record{};
        size_t consumed = 0;
        // Logins are recorded into users under session number 91500, which the session test later
        // finds in the list.
        const int status = analysis_decode_record(&reader, file.data() + at, file.size() - at, &record, mode,
                                                  ANALYSIS_RECORD_LOGINS, users, 91500, &consumed);
        EXPECT_EQ(status, KI_SUCCESS) << "record at byte " << at;
        // A record that used zero bytes would loop forever, so that ends the read just as a failed
        // decode does.
        if (status != KI_SUCCESS || consumed == 0)
            break;
        records.push_back(record);
        at += consumed;
    }
    return records;
}

// Example: seed 3 and order 2 give 1000000 + 3000 + 2 = 1003002.
double order_number_of(uint32_t seed, int i) {
    return 1000000.0 + seed * 1000.0 + i;
}

const analysis_market_struct *const MARKETS[] = {&ANALYSIS_MARKET_CM, &ANALYSIS_MARKET_FO, &ANALYSIS_MARKET_CD};

// analysis_layout_check returns nullptr for a layout that passes; anything else is printed with
// the market and layout names.
TEST(LogLayouts, LayoutsAreConsistentAndOrderFieldsConvertToMachineOrder) {
    for (const analysis_market_struct *market : MARKETS) {
        for (const analysis_layout_struct *layout : market->layouts) {
            EXPECT_EQ(analysis_layout_check(*layout), nullptr) << market->name << " " << layout->name;
        }
    }
    // FO order: the order reference keeps its bytes, the order number is reversed into a double.
    const analysis_layout_struct &fo_order = *ANALYSIS_MARKET_FO.order_fields.layout;
    // 404 bytes cover the whole FO order layout, the length a spread order is also built with
    // below.
    uint8_t logged[404] = {};
    uint8_t copy[404] = {};
    const uint8_t reference[] = {1, 2, 3, 4};
    std::memcpy(logged + 220, reference, 4);
    // The big-endian bytes of the double 524288.0; the converter must reverse them into machine
    // order.
    const uint8_t number[] = {0x41, 0x20, 0, 0, 0, 0, 0, 0};
    std::memcpy(logged + 98, number, 8);
    logged[41] = 0x55;  // left out
    // An integer field at byte 168 is stored big-endian and must read back as 5001 in host order.
    put_be32(logged + 168, 5001);
    analysis_layout_convert(fo_order, logged, copy);
    EXPECT_EQ(std::memcmp(copy + 220, reference, 4), 0);
    double value = 0;
    std::memcpy(&value, copy + 98, 8);
    EXPECT_EQ(value, 524288.0);
    // The copy began zeroed, so a zero here shows that the byte at 41 was not copied.
    EXPECT_EQ(copy[41], 0);
    EXPECT_EQ(get_host32(copy + 168), 5001u);

    // CM order: time stamp 3 stays as logged.
    std::memset(logged, 0, sizeof logged);
    // Distinct bytes, so that any reordering of time stamp 3 would show.
    for (int i = 30; i < 38; ++i)
        logged[i] = static_cast<uint8_t>(i);
    analysis_layout_convert(*ANALYSIS_MARKET_CM.order_fields.layout, logged, copy);
    EXPECT_EQ(std::memcmp(copy + 30, logged + 30, 8), 0);

    // The digits of the trimmed FO layouts: others-out byte 20, trade bytes 26-33.
    const analysis_trimmed_row_struct &out = ANALYSIS_MARKET_FO.trimmed_rows[1];
    const analysis_trimmed_row_struct &trade = ANALYSIS_MARKET_FO.trimmed_rows[2];
    std::memset(logged, 0, sizeof logged);
    logged[20] = 0x37;
    logged[26] = 0x37;
    analysis_layout_convert(*out.layout, logged, copy);
    EXPECT_EQ(copy[20], 7);
    analysis_layout_convert(*trade.layout, logged, copy);
    std::memcpy(&value, copy + 26, 8);
    EXPECT_EQ(value, 7.0);
}

TEST(LogHeaders, BothOrdersTimeStampsAndHostTime) {
    uint8_t message[40] = {};
    // A big-endian 0x1E61, which is 7777, placed at bytes 10 and 11 where the untrimmed header
    // keeps its transcode.
    message[10] = 0x1E;
    message[11] = 0x61;
    const uint8_t stamp[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The time stamp at bytes 14 to 21 comes back reversed, as the check below shows.
    std::memcpy(message + 14, stamp, 8);
    message[8] = 'X';
    message[9] = 'Y';
    const analysis_message_header_struct untrimmed = analysis_untrimmed_header(message, sizeof message);
    EXPECT_EQ(untrimmed.transcode, 7777);
    EXPECT_EQ(untrimmed.alpha_char[0], 'X');
    uint8_t converted[8];
    std::memcpy(converted, &untrimmed.time_stamps[0], 8);
    const uint8_t reversed[] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(converted, reversed, 8), 0);
    // A trimmed header keeps its transcode in the first two bytes.
    message[0] = 0x1E;
    message[1] = 0x61;
    EXPECT_EQ(analysis_trimmed_header(message, 2).transcode, 7777);  // the rest reads as zero

    // The exchange's clock whatever the machine's zone, summer time included.
    const struct {
        uint32_t log_time;
        const char *text;
    } times[] = {
        {3661, "01:01:01"},               // 1980-01-01 01:01:01
        {1404340200, "22:30:00"},         // 2024-07-01 22:30, still 1 July in New York
        {1404340200 + 5400, "00:00:00"},  // its midnight, the same day's evening in New York
        {1831970648, "08:44:08"},         // past a 32-bit Unix time
        {0x7FFFFFFFu, "03:14:07"},        // 2048-01-19, the last
        {0xFFFFFFFFu, "00:00:00"},        // negative: as 0
    };
    // The results must be the same in every zone, including a half-hour offset and zones with
    // summer time, so the local time zone plays no part. Each expected text is the log time's
    // remainder by 86400 seconds; 1404340200 leaves 81000 s, which is 22:30:00.
    for (const char *zone : {"UTC0", "EST5EDT", "IST-5:30", "Europe/London"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const auto &t : times) {
            char text[ANALYSIS_HOST_TIME_SIZE];
            analysis_host_time(t.log_time, text);
            EXPECT_STREQ(text, t.text) << zone << " " << t.log_time;
        }
    }
    // Restores the process's zone, so later tests are not affected by the last zone set.
    unsetenv("TZ");
    tzset();
}

// Runs once per market in MARKETS.
class LogSession : public ::testing::TestWithParam<const analysis_market_struct *> {};

// Every record of a generated session, by what the generator put in it.
TEST_P(LogSession, EveryRecordOfBothSidesIsDecoded) {
    // The generator's field positions for the same market, used to check lengths.
    const analysis_market_struct &market = *GetParam();
    const binlog_gen::market_layout &fields = binlog_gen::market(market.market_index);
    constexpr int ORDERS = 6;
    constexpr uint32_t SEED = 3;
    const binlog_gen::session_logs logs = binlog_gen::session(fields, ORDERS, SEED);
    analysis_user_list_struct *users = analysis_user_list_create();
    ASSERT_NE(users, nullptr);
    // No logger is given, and pause is turned off so batches are not held up by the batch pause.
    analysis_reader_struct reader = analysis_reader_make(market, ANALYSIS_PLAIN, nullptr);
    reader.pause = false;
    // The generator gives each session user 100 plus the seed, here 103.
    const int32_t user = 100 + SEED;
    int records = 0;
    int batches = 0;
    std::map<uint16_t, int> by_transcode;
    for (const auto &[name, file] : logs.files) {
        SCOPED_TRACE(name);
        // Host-side files start with "th_", and their records carry source 3; client files carry
        // 0.
        const bool host = name.rfind("th_", 0) == 0;
        const std::vector<analysis_record_struct> decoded = read_all(reader, file, users);
        records += static_cast<int>(decoded.size());
        // The order index restarts at -1 for each file and goes up on each 2000 or 2073, so it
        // names the order the following messages belong to.
        int order = -1;
        for (const analysis_record_struct &r : decoded) {
            const analysis_message_header_struct &h = r.plain_message_header;
            EXPECT_EQ(analysis_plain_log_fields(r).source, host ? 3 : 0);
            // A batch record is counted apart and kept out of the per-transcode totals.
            if (r.batch_messages > 0) {
                // The batch: three orders inside, the record describes the third.
                EXPECT_NE(market.market_index, 0);
                EXPECT_EQ(r.batch_messages, 3);
                EXPECT_EQ(h.transcode, 2073);
                EXPECT_EQ(r.order_number, 9000002.0);
                EXPECT_EQ(r.machine_number, 3);
                ++batches;
                continue;
            }
            by_transcode[h.transcode] += 1;
            SCOPED_TRACE(h.transcode);
            // Every host record except the heart-beat is a one-message packet, whose slot 0 must
            // agree with the record's own fields.
            if (host && h.transcode != 23506) {
                EXPECT_EQ(r.packet_messages, 1);
                EXPECT_EQ(r.last_packet_message, 0);
                EXPECT_EQ(r.packet_message_slots[0].transcode, h.transcode);
                EXPECT_EQ(r.packet_message_slots[0].order_number, r.order_number);
                EXPECT_EQ(r.packet_message_slots[0].user_id, h.user_id);
            }
            const uint16_t t = h.transcode;
            if (t == 2000 || t == 2073)
                ++order;
            if (t == 2000 || t == 2040 || t == 2070 || t == 2073 || t == 2074 || t == 2075) {
                EXPECT_EQ(h.user_id, user);
                EXPECT_EQ(h.message_length, fields.order_length);
                const uint32_t reference = 0x01020300u + static_cast<uint32_t>(order);
                EXPECT_EQ(std::memcmp(&r.order_reference, &reference, 4), 0);
                // Order entry 2000 has no order number yet; every later message of the order
                // carries the number built from the seed and the order index.
                EXPECT_EQ(r.order_number, t == 2000 ? 0.0 : order_number_of(SEED, order));
                // 2073 to 2075 also carry the machine digit 1 + order % 9 and a host time of the
                // form hh:mm:ss.
                if (t > 2070) {
                    EXPECT_EQ(r.machine_number, 1 + order % 9);
                    EXPECT_EQ(r.host_time[2], ':');
                }
            } else if (t == 2222) {
                EXPECT_EQ(r.order_number, order_number_of(SEED, order));
                // The digit lands at byte 37 only in CM's layout (FO and CD keep it at byte 30).
                EXPECT_EQ(r.machine_number, market.market_index == 0 ? 1 + order % 9 : 0);
            } else if (t == 2300 || t == 2301 || t == 1600 || t == 1601) {
                EXPECT_EQ(h.user_id, user);
            } else if (t == 23506) {
                // The host's heart-beat: named, not unpacked.
                EXPECT_TRUE(host);
                // The heart-beat's host time reads as midnight and its packet is not unpacked.
                EXPECT_STREQ(r.host_time, "00:00:00");
                EXPECT_EQ(r.packet_messages, 0);
            } else {
                ADD_FAILURE() << "unexpected transcode " << t;
            }
        }
    }
    // The generator reports how many records it wrote, and every one of them must have been
    // decoded.
    EXPECT_EQ(records, logs.records);
    EXPECT_EQ(by_transcode[2000], ORDERS * 2);  // client and host side
    EXPECT_EQ(by_transcode[2073], ORDERS * 2);
    // Batches appear only outside CM, the market with index 0.
    EXPECT_EQ(batches, market.market_index != 0 ? 2 : 0);
    EXPECT_EQ(by_transcode[2222], ORDERS);       // every other order traded, on both sides
    // The system information answer recorded the user's login with its client network handle.
    EXPECT_EQ(users->users[0].user_id, user);
    EXPECT_EQ(users->users[0].login_count, 1);
    // Login key 5 + 3 % 7 = 8 for seed 3.
    EXPECT_EQ(users->users[0].logins[0].login_key, 5u + SEED % 7);
    EXPECT_EQ(users->users[0].logins[0].session_number, 91500);
    analysis_user_list_destroy(users);
}

// The markets' own names label the test instances.
INSTANTIATE_TEST_SUITE_P(Markets, LogSession, ::testing::ValuesIn(MARKETS),
                         [](const ::testing::TestParamInfo<const analysis_market_struct *> &info) {
                             return std::string(info.param->name);
                         });

// One message of every layout of every market, in both flavours, and the fields the reader takes.
TEST(LogLayouts, EveryLayoutOfEveryMarketIsDecoded) {
    // One message per case, with the header fields and order fields the reader is expected to take
    // from it.
    struct layout_case {
        const char *name;
        int flavour;
        bool fo_cd_only;
        bytes (*build)(const binlog_gen::market_layout &m);
        uint16_t transcode;
        int32_t user;
        double number;
        uint32_t reference;
        int machine;  // -1: not looked at
    };
    // In these cases a trimmed transcode runs 18000 above its plain one: 2000 is trimmed to 20000,
    // and 20231 is untrimmed to 2231.
    const layout_case cases[] = {
        {"order entry at the gateway's length", ANALYSIS_PLAIN, false,
         [](const binlog_gen::market_layout &m) { return binlog_gen::order(m, 2000, 41, 0, 0xA1, 0, 1); }, 2000, 41, 0,
         0xA1, -1},
        {"order at the layout's own length", ANALYSIS_PLAIN, false,
         [](const binlog_gen::market_layout &m) {
             // The explicit last argument gives the layout's own length: 214 for CM and 240
             // otherwise.
             return binlog_gen::order(m, 2101, 42, 5.5, 0xA2, 3, 1, m.market_index == 0 ? 214 : 240);
         },
         2101, 42, 5.5, 0xA2, 3},
        {"order answer untrimmed by the gateway", ANALYSIS_PLAIN, false,
         [](const binlog_gen::market_layout &m) {
             return binlog_gen::untrim(m, binlog_gen::trimmed_response(m, 20231, 43, 6.5, 0xA3, '4', 1));
         },
         2231, 43, 6.5, 0xA3, 4},
        {"spread order", ANALYSIS_PLAIN, true,
         [](const binlog_gen::market_layout &m) { return binlog_gen::order(m, 2100, 44, 7.5, 0xA4, 2, 1, 404); }, 2100,
         44, 7.5, 0xA4, 2},
        {"trade of a give-up", ANALYSIS_PLAIN, false,
         [](const binlog_gen::market_layout &m) {
             bytes t = binlog_gen::trade(m, 45, 8.5, 5, 1);
             // Bytes 10 and 11 hold the untrimmed transcode, as in the header test, so this
             // relabels the trade as 4508.
             put_be16(t.data() + 10, 4508);
             return t;
         },
         4508, 45, 8.5, 0, 5},
        {"sign-on: the user from the body", ANALYSIS_PLAIN, false,
         [](const binlog_gen::market_layout &) {
             bytes s = binlog_gen::signon(46, 1);
             // The first four bytes are overwritten with 999, yet the user must still come from
             // the sign-on body (46).
             put_be32(s.data(), 999);
             return s;
         },
         2300, 46, 0, 0, -1},
        {"broadcast: the header only", ANALYSIS_PLAIN, false,
         [](const binlog_gen::market_layout &m) {
             // Broadcast transcodes differ by market. The case's transcode of 0 makes the loop
             // skip the transcode check.
             return binlog_gen::untrimmed(m.market_index == 0 ? 7000 : 6501, m.order_length, 47, 1);
         },
         0, 47, 0, 0, -1},
        {"trimmed order entry", ANALYSIS_NNF, false,
         [](const binlog_gen::market_layout &m) {
             return binlog_gen::trim_request(m, binlog_gen::order(m, 2000, 48, 0, 0xA8, 0, 1));
         },
         20000, 48, 0, 0xA8, -1},
        {"trimmed order others-in", ANALYSIS_NNF, false,
         [](const binlog_gen::market_layout &m) {
             return binlog_gen::trim_request(m, binlog_gen::order(m, 2040, 49, 9.5, 0xA9, 0, 1));
         },
         20040, 49, 9.5, 0xA9, -1},
        {"trimmed order others-out", ANALYSIS_NNF, false,
         [](const binlog_gen::market_layout &m) { return binlog_gen::trimmed_response(m, 20073, 50, 10.5, 0xAA, '6', 1); },
         20073, 50, 10.5, 0xAA, 6},
        {"trimmed trade", ANALYSIS_NNF, false,
         [](const binlog_gen::market_layout &m) { return binlog_gen::trimmed_trade(m, 51, 11.5, '8', 1); }, 20222, 51,
         11.5, 0, 8},
    };
    for (const analysis_market_struct *market : MARKETS) {
        const binlog_gen::market_layout &fields = binlog_gen::market(market->market_index);
        for (const layout_case &c : cases) {
            // Spread orders are built only for FO and CD.
            if (c.fo_cd_only && market->market_index == 0)
                continue;
            SCOPED_TRACE(std::string(market->name) + ": " + c.name);
            analysis_reader_struct reader = analysis_reader_make(*market, c.flavour, nullptr);
            const bytes message = c.build(fields);
            ASSERT_FALSE(message.empty());
            // The flavour picks the record wrapper; its first field is the record's source.
            const bytes record = c.flavour == ANALYSIS_NNF ? binlog_gen::nnf_record({1, 1, 0, 0, 0, 0, message})
                                                           : binlog_gen::plain_record({1, 1, 0, 0, 0, 0, message});
            analysis_record_struct r{};
            size_t consumed = 0;
            // Full decode with no login recording, so no user list is needed.
            ASSERT_EQ(analysis_decode_record(&reader, record.data(), record.size(), &r, ANALYSIS_PACKET_DECODE, 0,
                                             nullptr, 0, &consumed),
                      KI_SUCCESS);
            // The nnf flavour fills nnf_message_header, and the plain flavour fills
            // plain_message_header.
            const analysis_message_header_struct &h =
                c.flavour == ANALYSIS_NNF ? r.nnf_message_header : r.plain_message_header;
            if (c.transcode != 0) {
                EXPECT_EQ(h.transcode, c.transcode);
            }
            EXPECT_EQ(h.user_id, c.user);
            // CM's trimmed trade carries no order number for the reader.
            const bool cm_trimmed_trade = market->market_index == 0 && c.transcode == 20222;
            EXPECT_EQ(r.order_number, cm_trimmed_trade ? 0.0 : c.number);
            uint32_t reference = 0;
            // order_reference is compared as its raw four bytes, the way the generator laid them
            // down.
            std::memcpy(&reference, &r.order_reference, 4);
            EXPECT_EQ(reference, c.reference);
            if (c.machine >= 0) {
                EXPECT_EQ(r.machine_number, c.machine);
            }
        }
    }
}

// Unlike the plain tests, these readers get the fixture's logger so their log lines can be
// checked.
class LogReader : public agent_test::AgentDir {
  protected:
    analysis_reader_struct reader(const analysis_market_struct &market, int flavour = ANALYSIS_PLAIN) {
        analysis_reader_struct r = analysis_reader_make(market, flavour, logger());
        // Turns off the batch pause so tests run without sleeping; only the pause test turns it
        // on.
        r.pause = false;
        return r;
    }
    // The consumed count is dropped; each call decodes one record from the start of its buffer.
    int decode(analysis_reader_struct &r, const bytes &record, analysis_record_struct *out,
               int mode = ANALYSIS_PACKET_DECODE) {
        size_t consumed = 0;
        return analysis_decode_record(&r, record.data(), record.size(), out, mode, 0, nullptr, 0, &consumed);
    }
};

TEST_F(LogReader, PacketsOfSeveralMessagesModesAndDamage) {
    const binlog_gen::market_layout &fo = binlog_gen::market(1);
    analysis_reader_struct r = reader(ANALYSIS_MARKET_FO);
    std::vector<bytes> messages;
    for (int i = 0; i < 7; ++i) {
        // Message i has user 40 + i, order number 100 + i, reference 0x11 × i and machine digit
        // '4'.
        const bytes answer = binlog_gen::trimmed_response(fo, 20073, 40 + i, 100.0 + i, 0x11u * i, '4', 1);
        // Messages 1 and 4 are compressed, so the packet mixes both forms.
        messages.push_back(i % 3 == 1 ? binlog_gen::compressed(answer) : answer);
    }
    // Source 3 marks a host record, whose data is unpacked as a packet of messages.
    const bytes seven = binlog_gen::plain_record({3, 1, 1, 0, 0, 0, binlog_gen::join(messages)});
    analysis_record_struct record{};
    ASSERT_EQ(decode(r, seven, &record), KI_SUCCESS);
    // The record's own header and order number come from the last message, number 6.
    EXPECT_EQ(record.packet_messages, 7);
    EXPECT_EQ(record.last_packet_message, 6);
    EXPECT_EQ(record.plain_message_header.user_id, 46);  // the last message's
    EXPECT_EQ(record.order_number, 106.0);
    // Each slot keeps its own message's user and machine digit.
    for (int i = 0; i < ANALYSIS_PACKET_SLOTS; ++i) {
        EXPECT_EQ(record.packet_message_slots[i].user_id, 40 + i);
        EXPECT_EQ(record.packet_message_slots[i].machine_number, 4);
    }
    // Packet mode 6 counts (6 or more counts 1), any other mode leaves the packet alone.
    ASSERT_EQ(decode(r, seven, &record, ANALYSIS_PACKET_COUNT), KI_SUCCESS);
    // A packet of seven counts as 1 in this mode.
    EXPECT_EQ(record.packet_message_count, 1);
    const bytes two = binlog_gen::plain_record({3, 1, 1, 0, 0, 0, binlog_gen::join({messages[0], messages[1]})});
    ASSERT_EQ(decode(r, two, &record, ANALYSIS_PACKET_COUNT), KI_SUCCESS);
    EXPECT_EQ(record.packet_message_count, 2);
    // Mode 0 leaves the packet as it is: no transcode is filled in, and the little-endian log
    // header's length is the size of the whole record.
    ASSERT_EQ(decode(r, two, &record, 0), KI_SUCCESS);
    EXPECT_EQ(record.plain_message_header.transcode, 0);
    // get_le16 reads the log header's length field, which holds the record's total size.
    EXPECT_EQ(get_le16(record.plain_log_header), two.size());

    // A packet cut inside its second message: the first is decoded; FO passes the damage over
    // in silence, with the unpacker's own lines.
    bytes cut = binlog_gen::join({messages[0], messages[2]});
    // Cutting 10 bytes leaves the second message incomplete, so only the first can be unpacked.
    cut.resize(cut.size() - 10);
    ASSERT_EQ(decode(r, binlog_gen::plain_record({3, 1, 1, 0, 0, 0, cut}), &record), KI_SUCCESS);
    EXPECT_EQ(record.packet_messages, 1);
    EXPECT_EQ(record.plain_message_header.user_id, 40);
    // FO writes no "So can not unpack" line for the damaged second message, though the unpacker's
    // progress lines still appear.
    EXPECT_FALSE(logged("So can not unpack"));
    EXPECT_TRUE(logged("|The message [0] is not compressed. Sequence Number [0].|"));
    EXPECT_TRUE(logged("|The message [1] with transcode [20073] and user id [40] unpacked successfully. "
                       "Sequence Number [0]|"));
    // In the packet of seven, message 1 (from 0) came compressed.
    EXPECT_TRUE(logged("|The packed message [1] is compressed with compressed length of [" +
                       std::to_string(static_cast<int16_t>(get_be16(messages[1].data()))) + "].|"));
    // 240 bytes is the size of an FO others-out answer once decompressed.
    EXPECT_TRUE(logged("|Size of message [1] after decompression is [240]. Sequence Number[0]|"));

    // A source above 3 is not decoded; the next record follows it.
    analysis_reader_struct file_reader = reader(ANALYSIS_MARKET_FO);
    // A log file with two records: one of source 4 holding a single message, then the two-message
    // packet.
    const bytes file = binlog_gen::log_file(1, 2, {binlog_gen::plain_record({4, 9, 0, 0, 0, 0, messages[0]}), two});
    const std::string path = this->path("log.dat");
    agent_test::write_file(path, std::string(file.begin(), file.end()));
    FILE *in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // analysis_populate_record reads from the stream's current position, so the file header is
    // skipped first.
    std::fseek(in, BINARY_LOG_FILE_HEADER_SIZE, SEEK_SET);
    EXPECT_EQ(analysis_populate_record(&file_reader, in, &record, ANALYSIS_PACKET_DECODE, 0, nullptr, 0), KI_SUCCESS);
    EXPECT_EQ(analysis_plain_log_fields(record).source, 4);
    EXPECT_EQ(record.plain_message_header.transcode, 0);
    // The record after the skipped one is read normally.
    EXPECT_EQ(analysis_populate_record(&file_reader, in, &record, ANALYSIS_PACKET_DECODE, 0, nullptr, 0), KI_SUCCESS);
    EXPECT_EQ(record.packet_messages, 2);
    // Nothing is left, so the third call reports the end of the file.
    EXPECT_EQ(analysis_populate_record(&file_reader, in, &record, ANALYSIS_PACKET_DECODE, 0, nullptr, 0),
              KI_END_OF_FILE);
    std::fclose(in);
}

// Each way a host packet can be damaged: CM logs the unpacker's line for it, FO and CD say
// nothing; the messages before the damage are queued.
TEST_F(LogReader, DamagedPacketsLogTheirLineInCmOnly) {
    struct damage_case {
        const char *name;
        bytes packet;
        int queued;
        std::string line;  // CM's (its others-out answer is 216 bytes)
    };
    // Each damaged packet is built from the market's own answer, so the byte counts in CM's lines
    // come from CM's 216-byte answer.
    const auto cases_of = [](const binlog_gen::market_layout &m) {
        const bytes answer = binlog_gen::trimmed_response(m, 20073, 40, 100.0, 1, '4', 1);
        // Bytes 38 and 39 of this header-form message hold its length; setting them to 0 gives a
        // message of length 0.
        bytes zero_length = binlog_gen::trimmed_header_form(1601, 40, 5, 1);
        put_be16(zero_length.data() + 38, 0);
        // A 100-byte prefix of the answer, which is compressed below so that the decompressed data
        // is shorter than the length its header gives.
        const bytes short_answer(answer.begin(), answer.begin() + 100);
        bytes past_end = binlog_gen::compressed(answer);
        // One byte short, so the compressed message runs past the end of the packet by one byte.
        past_end.resize(past_end.size() - 1);
        // Two 216-byte answers less 10 bytes leave a 422-byte packet, in which the second message
        // cannot be complete.
        bytes cut = binlog_gen::join({answer, answer});
        cut.resize(cut.size() - 10);
        // The ending shared by the lines where unpacking stops at message 1.
        const std::string bare = "So can not unpack message [1] onwards. Sequence Number [0]";
        return std::vector<damage_case>{
            {"one byte", {0x4E}, 0,
             "The size of the packed message buffer [1] is less than required [2]. So can not unpack any message. "
             "Sequence Number [0]"},
            {"no byte", {}, 0,
             "The size of the packed message buffer [0] is less than required [2]. So can not unpack any message. "
             "Sequence Number [0]"},
            {"one byte behind a message", binlog_gen::join({answer, {0x4E}}), 1,
             "After unpacking [216] bytes of packed message, additional [2] bytes are required for unpacking next "
             "message. The packed message buffer size is [217]. So can not unpack message [2] onwards. "
             "Sequence Number [0]"},
            {"plain message of length 0", zero_length, 0,
             "Invalid length [0] of the message to be unpacked. Transcode [1601]. " + bare},
            {"plain message past the end", cut, 1,
             "After unpacking [216] bytes of packed message, additional [216] bytes are required for unpacking next "
             "message with transcode [20073]. The packed message buffer size is [422]. So can not unpack message [2] "
             "onwards. Sequence Number [0]"},
            {"compressed message past the end", past_end, 0,
             "After unpacking [0] bytes of packed message, additional [" + std::to_string(past_end.size() + 1) +
                 "] bytes are required for unpacking next message. The packed message buffer size is [" +
                 std::to_string(past_end.size()) + "]. " + bare},
            {"compressed data that is no LZO1Z", {0xFF, 0xFC, 0x11, 0x00, 0x00, 0x00}, 0,
             "Decompression of the message failed. " + bare},
            {"decompressed message of length 0", binlog_gen::compressed(zero_length), 0,
             "Invalid length [0] of the decompressed message. Transcode [1601]. " + bare},
            {"decompressed message longer than its data", binlog_gen::compressed(short_answer), 0,
             "The size of the decompressed buffer [100] is less than size required to unpack the decompressed "
             "message [216] . Transcode [20073]. " + bare},
        };
    };
    // The same cases run in every market; only the logging is expected to differ between them.
    for (const analysis_market_struct *market : MARKETS) {
        for (const damage_case &c : cases_of(binlog_gen::market(market->market_index))) {
            SCOPED_TRACE(std::string(market->name) + ": " + c.name);
            // A snapshot of the log, so only the lines written by this case are searched.
            const std::string before = log();
            queue_struct *queue = queue_create();
            ASSERT_NE(queue, nullptr);
            uint32_t counter = 0;
            // counter and the queue must both show the messages unpacked before the damage.
            EXPECT_EQ(analysis_packet_unpack(*market, c.packet.data(), c.packet.size(), queue, &counter, logger()),
                      KI_INVALID_MESSAGE);
            EXPECT_EQ(counter, static_cast<uint32_t>(c.queued));
            EXPECT_EQ(queue_getcount(queue), static_cast<uint32_t>(c.queued));
            // Frees the messages that were queued before the damage.
            while (auto *m = static_cast<message_struct *>(queue_getnext(queue)))
                message_destroy(m);
            queue_destroy(queue);
            // The log text added since the snapshot.
            const std::string added = log().substr(before.size());
            // CM logs each case's exact line as a Business Error, and the other markets log no
            // Business Error at all.
            if (market == &ANALYSIS_MARKET_CM) {
                EXPECT_NE(added.find("Business Error|" + c.line + "|"), std::string::npos) << added;
            } else {
                EXPECT_EQ(added.find("Business Error"), std::string::npos) << added;
            }
        }
    }
}

// Damaged records end the file with a log line; damaged batches still decode, keeping the messages
// read before the damage.
TEST_F(LogReader, DamagedRecordsAndBatchesEndWithALogLine) {
    analysis_reader_struct r = reader(ANALYSIS_MARKET_CD);
    analysis_record_struct record{};
    const struct {
        const char *name;
        uint16_t length;
    } damaged[] = {{"below the header", 101}, {"data above 2048 bytes", 102 + 2049}};
    // Lengths of 101 and 102 + 2049 = 2151 lie below the record header and above the largest data
    // size.
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.name);
        bytes bad = binlog_gen::plain_record({0, 1, 0, 0, 0, 0, bytes(60, 0)});
        // The record's little-endian length field is in its first two bytes.
        put_le16(bad.data(), d.length);
        // A bad record length makes the reader give up on the file instead of skipping the record.
        EXPECT_EQ(decode(r, bad, &record), KI_END_OF_FILE);
    }
    EXPECT_TRUE(logged("Damaged record of length [101]"));
    EXPECT_TRUE(logged("Damaged record of length [2151]"));
    // A record whose data is cut short ends the file, its log header kept.
    bytes cut = binlog_gen::plain_record({0, 1, 0, 0, 0, 0, bytes(60, 0)});
    cut.resize(cut.size() - 1);
    EXPECT_EQ(decode(r, cut, &record), KI_END_OF_FILE);
    // The log header is still filled in, keeping the record's full length even though one byte of
    // its data is missing.
    EXPECT_EQ(analysis_plain_log_fields(record).length, cut.size() + 1);

    // Index 4 picks the generator's CD layout.
    const binlog_gen::market_layout &cd = binlog_gen::market(4);
    const bytes inner = binlog_gen::order(cd, 2073, 7, 55.0, 9, 2, 1);
    // Bytes 8 and 9 of a batch hold its message count.
    bytes zero_count = binlog_gen::batch({inner}, 7, 1);
    put_be16(zero_count.data() + 8, 0);
    bytes too_long = binlog_gen::batch({inner}, 7, 1);
    // Bytes 12 and 13 hold the compressed length, set one byte past the end of the batch.
    put_be16(too_long.data() + 12, static_cast<uint16_t>(too_long.size() + 1));
    bytes too_many = binlog_gen::batch({inner}, 7, 1);
    put_be16(too_many.data() + 8, 2);  // one message more than the batch holds
    const struct {
        const bytes &batch;
        const char *line;
        int decoded;
    } batches[] = {
        {zero_count, "Invalid number received for compressed number of records are [0].", 0},
        {too_long, "of the compressed batch of", 0},
        {too_many, "Batch message [2] of [2]", 1},
    };
    // Each batch decodes without error; batch_messages counts the messages read before the damage.
    for (const auto &b : batches) {
        SCOPED_TRACE(b.line);
        ASSERT_EQ(decode(r, binlog_gen::plain_record({0, 1, 0, 0, 0, 0, b.batch}), &record), KI_SUCCESS);
        // Only the too-many batch gets its single real message out before the damage.
        EXPECT_EQ(record.batch_messages, b.decoded);
        // The order number is taken from the last message read, so it stays 0.0 when none was
        // read.
        EXPECT_EQ(record.order_number, b.decoded == 1 ? 55.0 : 0.0);
        EXPECT_TRUE(logged(b.line));
    }
    // CM has no batches: 7777 is a header like any other.
    analysis_reader_struct cm = reader(ANALYSIS_MARKET_CM);
    // CM decodes the batch bytes as an ordinary message whose header transcode is 7777.
    ASSERT_EQ(decode(cm, binlog_gen::plain_record({0, 1, 0, 0, 0, 0, zero_count}), &record), KI_SUCCESS);
    EXPECT_EQ(record.plain_message_header.transcode, 7777);
}

// The nnf flavour across every market: trimmed client messages, host packets, heart-beats and
// packets with a message count.
TEST_F(LogReader, NnfFlavourTrimmedMessagesAndPackets) {
    for (const analysis_market_struct *market : MARKETS) {
        SCOPED_TRACE(market->name);
        const binlog_gen::market_layout &fields = binlog_gen::market(market->market_index);
        analysis_reader_struct r = reader(*market, ANALYSIS_NNF);
        analysis_record_struct record{};
        // A trimmed others-out answer as a client message, 26 bytes into the data.
        const bytes answer = binlog_gen::trimmed_response(fields, 20074, 77, 4242.0, 0x0D0C0B0Au, '7', 1, 16);
        // The wrapper's sixth field 9 becomes tws_nw_handle and the extra 1 becomes
        // request_seconds; the trailing 16 given to the answer becomes the error code.
        ASSERT_EQ(decode(r, binlog_gen::nnf_record({0, 3, 0, 5, 6, 9, answer}, 1, 2), &record), KI_SUCCESS);
        EXPECT_EQ(record.nnf_message_header.transcode, 20074);
        EXPECT_EQ(record.nnf_message_header.error_code, 16);
        EXPECT_EQ(record.nnf_message_header.user_id, 77);
        EXPECT_EQ(record.order_number, 4242.0);
        // In this flavour the order reference is compared as an int32 value.
        EXPECT_EQ(record.order_reference, static_cast<int32_t>(0x0D0C0B0Au));
        EXPECT_EQ(record.machine_number, 7);
        const analysis_log_fields_struct log = analysis_nnf_log_fields(record);
        // This check and the next read the log header rather than the message.
        EXPECT_EQ(log.tws_nw_handle, 9u);
        EXPECT_EQ(log.request_seconds, 1);
        // A trimmed trade: machine number from its digit.
        const bytes traded = binlog_gen::trimmed_trade(fields, 78, 4243.0, '5', 1);
        ASSERT_EQ(decode(r, binlog_gen::nnf_record({0, 4, 0, 0, 0, 9, traded}), &record), KI_SUCCESS);
        EXPECT_EQ(record.nnf_message_header.user_id, 78);
        EXPECT_EQ(record.machine_number, 5);
        // A host packet, 22 bytes in; a heart-beat only names its transcode.
        ASSERT_EQ(decode(r, binlog_gen::nnf_record({3, 5, 0, 0, 0, 0, answer}), &record), KI_SUCCESS);
        EXPECT_EQ(record.nnf_message_header.transcode, 20074);
        EXPECT_EQ(record.order_number, 4242.0);
        const bytes beat = binlog_gen::trimmed_header_form(23506, 40, 0, 1);
        ASSERT_EQ(decode(r, binlog_gen::nnf_record({3, 6, 0, 0, 0, 0, beat}), &record), KI_SUCCESS);
        EXPECT_EQ(record.nnf_message_header.transcode, 23506);
        // A heart-beat gets a host time of midnight, as in the session test.
        EXPECT_STREQ(record.host_time, "00:00:00");
        // A packet with its message count in front: the one message behind the count is decoded,
        // whatever the count; a count of 1 names the transcode first, so a heart-beat ends there.
        ASSERT_EQ(decode(r, binlog_gen::nnf_record({3, 5, 0, 0, 0, 0, binlog_gen::join({{0, 1}, answer})}), &record),
                  KI_SUCCESS);
        EXPECT_EQ(record.nnf_message_header.transcode, 20074);
        EXPECT_EQ(record.nnf_message_header.user_id, 77);
        EXPECT_EQ(record.order_number, 4242.0);
        EXPECT_EQ(record.machine_number, 7);
        const bytes named_beat = binlog_gen::trimmed_header_form(23506, 40, 12, 1);
        const struct {
            uint8_t count;
            int32_t user;
        } counted[] = {{1, 0}, {2, 12}, {0, 12}};
        // With a count of 1 the heart-beat is only named, so its user stays 0; with counts 2 and 0
        // the whole header is read and user 12 comes out.
        for (const auto &c : counted) {
            SCOPED_TRACE(c.count);
            ASSERT_EQ(decode(r, binlog_gen::nnf_record({3, 6, 0, 0, 0, 0, binlog_gen::join({{0, c.count}, named_beat})}),
                             &record),
                      KI_SUCCESS);
            EXPECT_EQ(record.nnf_message_header.transcode, 23506);
            EXPECT_EQ(record.nnf_message_header.user_id, c.user);
        }
        // A header-form message: trader id at 8, length 240 is no order in the nnf flavour's CM.
        const bytes info = binlog_gen::trimmed_header_form(1601, 80, 12, 1);
        // Source 1 makes this a client record; the user comes out as 12, the third argument, not
        // 80.
        ASSERT_EQ(decode(r, binlog_gen::nnf_record({1, 7, 0, 0, 0, 0, info}), &record), KI_SUCCESS);
        EXPECT_EQ(record.nnf_message_header.transcode, 1601);
        EXPECT_EQ(record.nnf_message_header.user_id, 12);
    }
}

// The market's batch pause counter goes on from batch to batch and from one reader (request) to
// the next; the 75th message is preceded by the 14 ms pause.
TEST_F(LogReader, BatchPausesCountAcrossBatchesAndReaders) {
    const binlog_gen::market_layout &cd = binlog_gen::market(4);
    const bytes inner = binlog_gen::order(cd, 2073, 7, 55.0, 9, 2, 1);
    const bytes three = binlog_gen::plain_record({0, 1, 0, 0, 0, 0, binlog_gen::batch({inner, inner, inner}, 7, 1)});
    // The counter belongs to the market rather than to a reader, so it is set to 0 here and again
    // at the end to keep other tests unaffected.
    int &counter = *ANALYSIS_MARKET_CD.batch_pause_counter;
    counter = 0;
    analysis_record_struct record{};
    for (int request = 1; request <= 2; ++request) {
        analysis_reader_struct r = reader(ANALYSIS_MARKET_CD);
        ASSERT_EQ(decode(r, three, &record), KI_SUCCESS);
        // Three messages per batch, and a new reader carries on the count: 3, then 6.
        EXPECT_EQ(counter, 3 * request);
    }
    // Starting two short of the pause point, the three messages cross it: the counter resets
    // there, pauses, and ends at 1.
    counter = ANALYSIS_BATCH_PAUSE_EVERY - 2;
    analysis_reader_struct pausing = reader(ANALYSIS_MARKET_CD);
    pausing.pause = true;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(decode(pausing, three, &record), KI_SUCCESS);
    // The pause must really have slept for at least 14 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(14));
    EXPECT_EQ(counter, 1);
    // Leaves the shared counter at 0 for any later test.
    counter = 0;
}

// A batch message's body converters read the message where it lies in the decompressed data:
// a spread message shorter than its layout takes the bytes behind it.
TEST_F(LogReader, BatchBodiesAreConvertedWhereTheyLie) {
    // The spread message is only 200 bytes long, while its layout reads fields up to byte 404.
    bytes spread = binlog_gen::untrimmed(2100, 200, 7, 1);
    const uint8_t number[] = {0x41, 0x20, 0, 0, 0, 0, 0, 0};
    std::memcpy(spread.data() + 98, number, 8);
    // 200 + 204 = 404 bytes, so the whole layout is covered by the spread message and the bytes
    // behind it.
    bytes behind(204, 0);
    const uint8_t reference[] = {1, 2, 3, 4};
    std::memcpy(behind.data() + 20, reference, 4);  // byte 220 of the spread layout
    bytes one = binlog_gen::batch({spread, behind}, 7, 1);
    // With the count set to 1 the bytes behind the spread are not a message of their own but only
    // the tail the converter reads.
    put_be16(one.data() + 8, 1);
    analysis_reader_struct r = reader(ANALYSIS_MARKET_FO);
    analysis_record_struct record{};
    ASSERT_EQ(decode(r, binlog_gen::plain_record({0, 1, 0, 0, 0, 0, one}), &record), KI_SUCCESS);
    EXPECT_EQ(record.batch_messages, 1);
    EXPECT_EQ(record.plain_message_header.transcode, 2100);
    // The same reversed double as in the layout test, now read from byte 98 of the batch message.
    EXPECT_EQ(record.order_number, 524288.0);
    EXPECT_EQ(std::memcmp(&record.order_reference, reference, 4), 0);
}

// Each user entry holds at most ANALYSIS_MAX_LOGINS logins; further logins go into another entry
// for the same user.
TEST(LogLogins, SpillIntoTheNextEntryAndStopWhenFull) {
    analysis_user_list_struct *list = analysis_user_list_create();
    ASSERT_NE(list, nullptr);
    // One login more than an entry holds: the first entry fills, and the extra one opens users[1]
    // for user 5.
    for (int i = 0; i < ANALYSIS_MAX_LOGINS + 1; ++i)
        ASSERT_TRUE(analysis_user_list_record_login(list, 5, 9, 91500));
    EXPECT_EQ(list->users[0].login_count, ANALYSIS_MAX_LOGINS);
    EXPECT_EQ(list->users[1].user_id, 5);
    EXPECT_EQ(list->users[1].logins[0].login_number, 1);
    // A login by user 0 lands in the next entry, users[2].
    ASSERT_TRUE(analysis_user_list_record_login(list, 0, 3, 1));
    EXPECT_EQ(list->users[2].user_id, 0);
    EXPECT_EQ(list->users[2].logins[0].login_key, 3u);
    // An entry of user 0 counts as free: the next new user takes it over.
    ASSERT_TRUE(analysis_user_list_record_login(list, 77, 4, 1));
    EXPECT_EQ(list->users[2].user_id, 77);
    EXPECT_EQ(list->users[2].login_count, 2);
    // Gives every remaining entry a distinct nonzero user, so no entry is left free.
    for (int u = 3; u < ANALYSIS_MAX_USERS; ++u)
        list->users[u].user_id = 1000 + u;
    // With no free entry left, a new user's login is refused.
    EXPECT_FALSE(analysis_user_list_record_login(list, 78, 4, 1));
    analysis_user_list_destroy(list);
}

}  // namespace
