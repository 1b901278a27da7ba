// Position maintenance and journal download requests: golden bytes of the exercise and journal
// requests, the exercise checks with their refusal texts, and both handlers' queueing, state
// change and rejects through a registered engine session.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/Group.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_position_requests.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

namespace {

// ---- Byte rows: every byte of a request, in order.

struct byte_row {
    // Where the row's bytes start. Each row must begin exactly where the previous one ended.
    uint16_t offset;
    std::string bytes;
};

// Turns pairs of hex digits into bytes and skips blanks. It relies on each blank-separated group
// having an even number of digits.
std::string hex(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// A run of count copies of one byte, used for zero, blank and fill runs in the rows.
std::string fill(uint8_t value, size_t count) { return std::string(count, static_cast<char>(value)); }

// Writes each byte as two uppercase hex digits and a blank, so a failed comparison shows the
// differing bytes. piece holds those three characters plus the terminator.
std::string printable(const uint8_t *data, size_t size) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(piece, sizeof piece, "%02X ", data[i]);
        out += piece;
    }
    return out;
}

// The same form for expected strings, so both sides of every comparison read alike.
std::string printable(const std::string &bytes) {
    return printable(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// The first row that does not start where the previous one ended stops the check. The final EXPECT
// proves the rows reach exactly length, so no byte of a request goes unchecked.
void expect_layout(const uint8_t *data, size_t length, const std::vector<byte_row> &rows) {
    size_t next = 0;
    for (const byte_row &row : rows) {
        ASSERT_EQ(row.offset, next) << "rows must cover every byte in order";
        // EXPECT rather than ASSERT, so every differing row of one request is reported.
        EXPECT_EQ(printable(data + row.offset, row.bytes.size()), printable(row.bytes)) << "at offset " << row.offset;
        next = row.offset + row.bytes.size();
    }
    EXPECT_EQ(next, length);
}

// ---- Requests and the client they come from.

using field_list = std::vector<std::pair<int, const char *>>;

// Sets (value) or removes (null) body fields.
void apply(FIX::Message &message, const field_list &fields) {
    // Applies the fields in list order, so a later entry for a tag overrides an earlier one. Both
    // with and the base-plus-changes builds rely on this.
    for (const auto &field : fields) {
        if (field.second == nullptr) {
            message.removeField(field.first);
        } else {
            message.setField(field.first, field.second);
        }
    }
}

// Appends changes after base. apply writes them last, so they replace or remove the base's values.
field_list with(const field_list &base, const field_list &changes) {
    field_list out = base;
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

// Index option exercise of the worked example: CustomerOrFirm 1, PosMaintAction 1.
const field_list kOptionExercise = {
    {48, "35001"}, {55, "VELDX"}, {460, "7"}, {167, "OPT"}, {202, "125.5"}, {201, "0"}, {206, "L"},
    {200, "202401"}, {205, "25"}, {204, "1"}, {53, "75"}, {709, "1"}, {710, "42"}, {712, "1"},
};

// Stock future modification on the client's own account.
const field_list kFutureModification = {
    {48, "500"}, {55, "ORVANTIK"}, {460, "5"}, {167, "FUT"}, {200, "202402"}, {205, "29"}, {204, "0"},
    {1, "ACC1"}, {440, "CLR12345"}, {53, "12"}, {709, "2"}, {710, "REQ7"}, {712, "2"},
    {714, "1200000000012345"}, {6000, "20240115-09:15:30"},
};

// The record is zeroed first, so every field not set here is zero. The member id appears at offset
// 114 of the golden rows. User 12345, member M0001 and branch 7 also make up the fixture's session
// id.
fix_session_info_struct client_record() {
    fix_session_info_struct client;
    std::memset(&client, 0, sizeof client);
    client.user_id = 12345;
    client.branch_id = 7;
    std::memcpy(client.member_id, "M0001", FIX_MEMBER_ID_SIZE);
    client.fix_nw_handle = 5;
    client.state = FIX_CLIENT_READY;
    return client;
}

struct built_request {
    // Prefilled with 0xA5 so a byte the builder never writes stands out. The golden rows list
    // every byte, so none may stay at the fill value.
    std::vector<uint8_t> data = std::vector<uint8_t>(FIX_EXERCISE_REQUEST_LENGTH, 0xA5);
    std::string error;  // "" when built; else "<kind>: <text>"
};

// base is applied before changes. The three catches turn each kind of failure into its error text;
// any other exception escapes and fails the test.
built_request build(const field_list &base, const field_list &changes = {}) {
    FIX::Message message;
    apply(message, base);
    apply(message, changes);
    built_request out;
    fix_session_info_struct client = client_record();
    try {
        fixNwInfoBuildExerciseRequest(message, client, out.data.data());
    } catch (const FIX::FieldNotFound &e) {
        out.error = "missing: " + FIX::fieldNotFoundText(e);
    } catch (const LogException &e) {
        out.error = std::string("refused: ") + e.what();
    } catch (const FIX::IncorrectDataFormat &e) {
        out.error = "format: " + std::to_string(e.field);
    }
    return out;
}

// ---- Golden bytes

TEST(FixPositionRequestBytes, IndexOptionExercise) {
    built_request r = build(kOptionExercise);
    ASSERT_EQ(r.error, "");
    // An option put with American style gives "PA" at 70. Symbol is blank-padded to ten at 52, and
    // its first two letters go at 8. PosReqID is blank-padded to thirty at 119. A customer
    // exercise leaves account and clearing account blank, and an entry leaves the order number
    // zero.
    expect_layout(r.data.data(), FIX_EXERCISE_REQUEST_LENGTH, {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, "VE"}, {10, hex("0F A0")}, {12, fill(0, 26)},
        {38, hex("00 A2")}, {40, fill(0, 2)}, {42, hex("00 00 88 B9")}, {46, "OPTIDX"}, {52, "VELDX     "},
        {62, hex("52 E2 FE 80")}, {66, hex("00 00 31 06")}, {70, "PA"}, {72, fill(0, 2)}, {74, hex("00 01")},
        {76, fill(0, 8)}, {84, hex("00 01")}, {86, fill(' ', 10)}, {96, hex("00 00 00 4B")}, {100, hex("00 02")},
        {102, hex("00 01")}, {104, fill(0, 4)}, {108, hex("00 07")}, {110, hex("00 00 30 39")}, {114, "M0001"},
        {119, "42" + fill(' ', 28)}, {149, fill(' ', 12)}, {161, fill(0, 1)},
    });
}

TEST(FixPositionRequestBytes, StockFutureModification) {
    built_request r = build(kFutureModification);
    ASSERT_EQ(r.error, "");
    // A future writes "XX" and a zero strike in the option fields. Account and clearing account
    // come from 1 and 440. A modification writes 714 at 76 and 6000 at 104, both of which an entry
    // leaves out.
    expect_layout(r.data.data(), FIX_EXERCISE_REQUEST_LENGTH, {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, "OR"}, {10, hex("0F A5")}, {12, fill(0, 26)},
        {38, hex("00 A2")}, {40, fill(0, 2)}, {42, hex("00 00 01 F4")}, {46, "FUTSTK"}, {52, "ORVANTIK  "},
        {62, hex("53 11 23 00")}, {66, fill(0, 4)}, {70, "XX"}, {72, fill(0, 2)}, {74, hex("00 01")},
        {76, hex("43 11 0D 93 16 EC C0 E4")}, {84, hex("00 01")}, {86, "ACC1      "}, {96, hex("00 00 00 0C")},
        {100, hex("00 01")}, {102, hex("00 00")}, {104, hex("52 D6 9F 0A")}, {108, hex("00 07")},
        {110, hex("00 00 30 39")}, {114, "M0001"}, {119, "REQ7" + fill(' ', 26)}, {149, "CLR12345    "},
        {161, fill(0, 1)},
    });
}

TEST(FixPositionRequestBytes, JournalRequests) {
    uint8_t data[FIX_JOURNAL_REQUEST_LENGTH];
    std::memset(data, 0xA5, sizeof data);
    // The arguments are user id, stream and start time, in host form with 65536 units to a second.
    fixNwInfoBuildJournalRequest(12345, 3, 0x52D69EEC0000LL, data);
    expect_layout(data, FIX_JOURNAL_REQUEST_LENGTH, {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, hex("33 00")}, {10, hex("1B 58")}, {12, fill(0, 26)},
        {38, hex("00 30")}, {40, hex("00 00 52 D6 9E EC 00 00")},
    });
    // Two-digit streams fill the alpha char; the start time is signed.
    fixNwInfoBuildJournalRequest(12345, 12, -65536, data);
    // A two-digit stream is written as its two characters.
    EXPECT_EQ(printable(data + 8, 2), printable("12"));
    // -65536 comes out sign-extended across all eight bytes, so the start time is written as a
    // signed value.
    EXPECT_EQ(printable(data + 40, 8), printable(hex("FF FF FF FF FF FF 00 00")));
}

// ---- Accepted variants: the bytes a change of one or two fields moves.

TEST(FixPositionRequestBytes, AcceptedVariants) {
    // Only bytes.size() bytes at offset are compared, so each case states just the area its change
    // moves.
    struct variant_case {
        const char *name;
        const field_list *base;
        field_list changes;
        uint16_t offset;
        std::string bytes;
    };
    // "999999998.00" is accepted, while the refusal table refuses 999999999, so 999999998 is the
    // top Shares value and a zero fraction is allowed. Strike 0.29 is cut rather than rounded.
    // PosReqID accepts up to 2000000000, any negative value, and texts without digits.
    const variant_case cases[] = {
        {"cancellation transcode", &kFutureModification, {{712, "3"}}, 10, hex("0F A8")},
        {"entry ignores 714 and 6000", &kFutureModification, {{712, "1"}, {714, nullptr}, {6000, nullptr}}, 76,
         fill(0, 8)},
        {"PosMaintRptRefID in the reports' form with a point and zeros", &kFutureModification,
         {{714, "1200000000012345.0"}}, 76, hex("43 11 0D 93 16 EC C0 E4")},
        {"PosTransType 1", &kFutureModification, {{709, "1"}}, 102, hex("00 01")},
        {"Shares with a zero fraction", &kOptionExercise, {{53, "999999998.00"}}, 96, hex("3B 9A C9 FE")},
        {"call, European", &kOptionExercise, {{201, "1"}, {206, "S"}}, 70, "CE"},
        {"stock option", &kOptionExercise, {{460, "5"}}, 46, "OPTSTK"},
        {"strike cut, not rounded", &kOptionExercise, {{202, "0.29"}}, 66, hex("00 00 00 1D")},
        {"one-letter Symbol: alpha char blank-padded", &kOptionExercise, {{55, "X"}}, 8, "X "},
        {"own account", &kOptionExercise, {{204, "0"}, {1, "ABCDEFGHIJ"}, {440, "CLEARING0001"}}, 86,
         "ABCDEFGHIJ"},
        {"PosReqID at the limit", &kOptionExercise, {{710, "2000000000"}}, 119, "2000000000" + fill(' ', 20)},
        {"PosReqID without digits", &kOptionExercise, {{710, "ABC"}}, 119, "ABC" + fill(' ', 27)},
        {"negative PosReqID: no lower bound", &kOptionExercise, {{710, "-9999999999"}}, 119,
         "-9999999999" + fill(' ', 19)},
        // The check stops at the end of the 30-byte area, not in the ClearingAccount digits.
        {"PosReqID of 30 characters", &kOptionExercise,
         {{710, "000000000000000000000000000001"}, {204, "0"}, {1, "A"}, {440, "999999999999"}}, 119,
         "000000000000000000000000000001999999999999"},
    };
    // A built request is required first, so a refusal shows its own text instead of a byte
    // mismatch.
    for (const variant_case &c : cases) {
        built_request r = build(*c.base, c.changes);
        ASSERT_EQ(r.error, "") << c.name;
        EXPECT_EQ(printable(r.data.data() + c.offset, c.bytes.size()), printable(c.bytes)) << c.name;
    }
}

// ---- Refusals: the first failed step decides.

TEST(FixPositionRequestChecks, RefusalsCarryTheirTexts) {
    // base points at one of the two constant lists, so cases do not copy them.
    struct refusal_case {
        const field_list *base;
        field_list changes;
        const char *error;
    };
    const field_list *opt = &kOptionExercise;
    const field_list *fut = &kFutureModification;
    // "missing:" comes from an absent field, "format:" from a value the engine cannot parse as its
    // type (460 "7x", 206 "LL"), and "refused:" from the builder's own checks. 204=0 needs both 1
    // and 440; 712=2 needs 714, and 712=3 needs 6000 as well. A strike with three decimals is
    // refused.
    const refusal_case cases[] = {
        {opt, {{48, "0"}}, "refused: Invalid value for field id 48"},
        {opt, {{48, "X1"}}, "refused: Invalid value for field id 48"},
        {opt, {{48, "4294967297"}}, "refused: Invalid value for field id 48"},
        {opt, {{48, nullptr}}, "missing: Field not found 48"},
        {opt, {{55, "ABCDEFGHIJK"}}, "refused: Invalid Length for field id 55"},
        {opt, {{460, "6"}}, "refused: Product is Invalid"},
        {opt, {{460, "7x"}}, "format: 460"},
        {opt, {{167, "CS"}}, "refused: SecurityType is Invalid"},
        {opt, {{202, "9999999.99"}}, "refused: Invalid value for field id 202"},
        {opt, {{202, nullptr}}, "missing: Field not found 202"},
        {opt, {{201, "2"}}, "refused: PutOrCall is Invalid"},
        {opt, {{206, "X"}}, "refused: OptAttribute is Invalid"},
        {opt, {{206, "LL"}}, "format: 206"},
        {opt, {{200, "20241"}}, "refused: Invalid Length for field id 200"},
        {opt, {{205, "5"}}, "refused: Invalid Length for field id 205"},
        {opt, {{200, "202413"}}, "refused: Invalid value for field id 200"},
        {opt, {{205, "32"}}, "refused: Invalid value for field id 205"},
        {opt, {{204, "2"}}, "refused: CustomerOrFirm is Invalid"},
        {opt, {{204, "0"}, {440, "C"}}, "missing: Field not found 1"},
        {opt, {{204, "0"}, {1, "A"}}, "missing: Field not found 440"},
        {opt, {{204, "0"}, {1, "A"}, {440, "1234567890123"}}, "refused: Invalid Length for field id 440"},
        {opt, {{53, "0"}}, "refused: Invalid value for field id 53"},
        {opt, {{53, "999999999"}}, "refused: Invalid value for field id 53"},
        {opt, {{53, "-5"}}, "refused: Invalid value for field id 53"},
        {opt, {{53, "75.9"}}, "refused: Invalid value for field id 53"},
        {opt, {{202, "125.555"}}, "refused: Invalid value for field id 202"},
        {opt, {{200, "202602"}, {205, "30"}}, "refused: Invalid value for field id 205"},
        {opt, {{200, "205001"}, {205, "01"}}, "refused: Invalid value for field id 200"},
        {opt, {{709, "3"}}, "refused: PosTransType is Invalid"},
        {opt, {{710, "1234567890123456789012345678901"}}, "refused: Invalid Length for field id 710"},
        {opt, {{710, "2000000001"}}, "refused: Invalid value for field id 710"},
        {opt, {{710, nullptr}}, "missing: Field not found 710"},
        {opt, {{712, "4"}}, "refused: PosMaintAction is Invalid"},
        {opt, {{712, "2"}}, "missing: Field not found 714"},
        {opt, {{712, "3"}, {714, "7"}}, "missing: Field not found 6000"},
        {fut, {{714, nullptr}}, "missing: Field not found 714"},
        {fut, {{714, "2.5x"}}, "refused: Invalid value for field id 714"},
        {fut, {{712, "3"}, {714, "1200000000012345.5"}}, "refused: Invalid value for field id 714"},
        {fut, {{6000, "20480118-21:44:08"}}, "refused: Invalid value for field id 6000"},
        {fut, {{6000, nullptr}}, "missing: Field not found 6000"},
        // A future reads no option fields, so their faults pass unnoticed.
        {fut, {{201, "9"}, {206, "X"}, {202, "abc"}}, ""},
        // First failure wins: Product is read before SecurityType, Shares before PosTransType.
        {opt, {{460, "6"}, {167, "CS"}}, "refused: Product is Invalid"},
        {opt, {{53, "0"}, {709, "3"}}, "refused: Invalid value for field id 53"},
    };
    // Lists the changes, marking removed tags as absent, so a failure shows the input that caused
    // it.
    for (const refusal_case &c : cases) {
        std::string shown;
        for (const auto &change : c.changes) {
            shown += std::to_string(change.first) + "=" + (change.second ? change.second : "(absent)") + " ";
        }
        // An empty expected error means the request must be built without any failure.
        EXPECT_EQ(build(*c.base, c.changes).error, c.error) << shown;
    }
}

// ---- Handlers: the application object with one registered engine session.

const uint16_t kClients = 4;
// The client record sits in slot 2, so queued messages carry kClients + kSlot = 6 as tws_index.
const uint16_t kSlot = 2;
// The journal test measures every expected start time from the host form of this sign-on time.
const char kSignonTime[] = "20240115-09:15:00";

class FixPositionRequestHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        user_session_queue = shared_queue_create(0);
        semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        ASSERT_NE(user_session_queue, nullptr);
        ASSERT_NE(semaphore, nullptr);
        // The application gets the queue its handlers post requests to and the semaphore the
        // exercise test waits on. The atomics are fixture members, so they outlive the object.
        fix.reset(new FixNwInfoClass(10, "", user_session_queue, nullptr, nullptr, kClients, &reset_flag,
                                     flags, flags, &flag, flags, flags, &flag, semaphore, nullptr, nullptr));
        // The session uses *fix as its application and an in-memory store, which is where sent()
        // later finds every reply.
        session.reset(new FIX::Session(*fix, store_factory, session_id, dictionary,
                                       FIX::TimeRange(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0)), 30,
                                       nullptr));
        fix_session_info_struct &record = client();
        record = client_record();
        // The exercise test expects link_index 2 from this value.
        record.link_index = 0x10002;  // only the low 16 bits travel
        // Three streams, so a journal request must carry three entries, one per stream.
        record.stream_count = 3;
        // The host-form sign-on time that journal start times are compared with and clamped to.
        record.signon_host_time = getJiffyFromUTCTimeStamp(kSignonTime);
        // Makes slot 2 the client of the next message. Tests set FIX_NO_SESSION_INDEX here to make
        // the client unknown.
        fix->current_session_index = kSlot;
    }

    // The session goes first because it refers to *fix. Leftover queued messages are destroyed
    // before their queue.
    void TearDown() override {
        session.reset();
        fix.reset();
        for (message_struct *m : drain()) message_destroy(m);
        shared_queue_destroy(user_session_queue);
        ki_sync_info_destroy(semaphore);
    }

    // A reference into the application's own client list, so tests change the record the handlers
    // read.
    fix_session_info_struct &client() { return fix->fix_client_list->fix_session_info[kSlot]; }

    // Moves every element out of the shared queue through a local batch. The caller owns the
    // returned messages and must destroy them.
    std::vector<message_struct *> drain() {
        queue_struct *batch = queue_create();
        shared_queue_retrieve_elements(user_session_queue, batch);
        std::vector<message_struct *> out;
        while (void *element = queue_getnext(batch)) out.push_back(static_cast<message_struct *>(element));
        queue_destroy(batch);
        return out;
    }

    // Messages the session sent since the last call (persisted in its store).
    std::vector<FIX::Message> sent() {
        std::vector<std::string> raw;
        // Reads sequence numbers from read_ up to 1000 and moves read_ past them, so each call
        // returns only what was sent since the previous call.
        session->getStore()->get(read_, 1000, raw);
        read_ += static_cast<int>(raw.size());
        std::vector<FIX::Message> out;
        // The second argument turns off validation when parsing the stored text.
        for (const std::string &text : raw) out.push_back(FIX::Message(text, false));
        return out;
    }

    static FIX42::PositionMaintenanceRequest exercise(const field_list &fields, int seq_num = 17) {
        FIX42::PositionMaintenanceRequest message;
        apply(message, fields);
        // The header sequence number lets the reject's RefSeqNum (17 by default) be checked.
        message.getHeader().setField(FIX::MsgSeqNum(seq_num));
        return message;
    }

    // A "g" with one NoOnBehalfOfLocationID entry per time; count overrides the group count.
    static FIX42::TradingSessionStatusRequest journal(const std::vector<const char *> &times, const char *count = nullptr,
                                                      int seq_num = 18) {
        FIX42::TradingSessionStatusRequest message;
        message.set(FIX::TradSesReqID("1"));
        message.set(FIX::SubscriptionRequestType('0'));
        for (const char *time : times) {
            // Each entry's first field is LastHostMessageTime, which the failing cases show as tag
            // 6001.
            FIX::Group entry(FIX_TAG_NO_ON_BEHALF_OF_LOCATION_ID, FIX_TAG_LAST_HOST_MESSAGE_TIME);
            // A null time leaves the entry without that field, the "entry without
            // LastHostMessageTime" case.
            if (time != nullptr) entry.setField(FIX_TAG_LAST_HOST_MESSAGE_TIME, time);
            entry.setField(FIX::FIELD::OnBehalfOfLocationID, "L");
            message.addGroup(entry);
        }
        // Setting the count after the groups replaces the count addGroup kept, so a test can make
        // it disagree with the entries or make it malformed.
        if (count != nullptr) message.setField(FIX_TAG_NO_ON_BEHALF_OF_LOCATION_ID, count);
        message.getHeader().setField(FIX::MsgSeqNum(seq_num));
        return message;
    }

    // One BusinessMessageReject sent since the last call, as "reason|text|ref type|ref seq".
    std::string reject() {
        // Returns a text describing the wrong number or type of replies instead of asserting, so
        // the failing EXPECT_EQ shows what was sent.
        std::vector<FIX::Message> messages = sent();
        if (messages.size() != 1) return "replies: " + std::to_string(messages.size());
        const FIX::Message &reply = messages[0];
        if (reply.getHeader().getField(FIX::FIELD::MsgType) != "j") return "not a reject";
        // In the cases below, reason 5 comes with a missing field and reason 0 with every other
        // refusal.
        return reply.getField(FIX::FIELD::BusinessRejectReason) + "|" + reply.getField(FIX::FIELD::Text) + "|" +
               reply.getField(FIX::FIELD::RefMsgType) + "|" + reply.getField(FIX::FIELD::RefSeqNum);
    }

    // The reject tests read reset_flag at the end to show that no failure raised it. The stop-flag
    // test raises it itself.
    std::atomic<int16_t> reset_flag{0};
    std::atomic<int16_t> flag{0};
    std::atomic<int16_t> flags[8] = {};
    shared_queue_struct *user_session_queue = nullptr;
    ki_sync_info_struct *semaphore = nullptr;
    std::unique_ptr<FixNwInfoClass> fix;
    // The target is user, member and branch of client_record joined with commas.
    FIX::SessionID session_id{"FIX.4.2", "ZEM", "12345,M0001,7"};
    FIX::MemoryStoreFactory store_factory;
    FIX::DataDictionaryProvider dictionary;
    std::unique_ptr<FIX::Session> session;
    // Starts at 1, the first sequence number a session sends.
    int read_ = 1;
};

TEST_F(FixPositionRequestHandlers, ExerciseIsQueuedForTheUserSessionModule) {
    fix->onMessage(exercise(kOptionExercise), session_id);
    std::vector<message_struct *> queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    message_struct *m = queued[0];
    EXPECT_EQ(m->tag, NORMAL_MESSAGE);
    EXPECT_EQ(m->message_type, 1);
    // kClients + kSlot = 4 + 2 = 6.
    EXPECT_EQ(m->tws_index, kClients + kSlot);
    EXPECT_EQ(m->link_index, 2);
    EXPECT_EQ(m->tws_nw_handle, 5);
    EXPECT_EQ(m->buffer_length, FIX_EXERCISE_REQUEST_LENGTH);
    // The queued bytes must equal what the builder gives for the same fields.
    built_request expected = build(kOptionExercise);
    EXPECT_EQ(printable(m->data, FIX_EXERCISE_REQUEST_LENGTH),
              printable(expected.data.data(), FIX_EXERCISE_REQUEST_LENGTH));
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(semaphore, 0), KI_SUCCESS);  // semaphore 0 posted
    message_destroy(m);
    // An accepted exercise gets no reply on the session.
    EXPECT_TRUE(sent().empty());
}

TEST_F(FixPositionRequestHandlers, ExerciseRejectsByKindOfFailure) {
    struct reject_case {
        field_list changes;
        const char *reply;  // null: malformed, left to the engine's session-level Reject
    };
    // A missing field gives reason 5 with the engine's text; a failed check gives reason 0. U4 and
    // 17 name the refused request.
    const reject_case cases[] = {
        {{{712, "2"}}, "5|Field not found 714|U4|17"},
        {{{712, "2"}, {714, "9"}}, "5|Field not found 6000|U4|17"},
        {{{709, "3"}}, "0|PosTransType is Invalid|U4|17"},
        {{{53, "0"}}, "0|Invalid value for field id 53|U4|17"},
        {{{201, "x"}}, nullptr},
    };
    for (const reject_case &c : cases) {
        const auto handle = [&] { fix->onMessage(exercise(with(kOptionExercise, c.changes)), session_id); };
        if (c.reply == nullptr) {
            EXPECT_THROW(handle(), FIX::IncorrectDataFormat);  // the engine's Reject names the tag
        } else {
            handle();
        }
        // No case, whether rejected or malformed, queues anything.
        EXPECT_TRUE(drain().empty());
        if (c.reply == nullptr) {
            EXPECT_TRUE(sent().empty());
        } else {
            EXPECT_EQ(reject(), c.reply);
        }
    }
    // None of the failures raised the stop flag.
    EXPECT_EQ(reset_flag.load(), 0);
}

// A stop flag raised since fromApp admitted the exercise under its lock changes nothing: queued or
// refused as usual, never dropped in silence. A client without a record gets no exercise.
TEST_F(FixPositionRequestHandlers, StopFlagRaisedSinceAdmissionOrUnknownClient) {
    reset_flag.store(1);
    fix->onMessage(exercise(kOptionExercise), session_id);
    // Sequence number 18 tells this refusal apart from the accepted request before it.
    fix->onMessage(exercise(with(kOptionExercise, {{709, "3"}}), 18), session_id);
    std::vector<message_struct *> queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    const built_request expected = build(kOptionExercise);
    EXPECT_EQ(printable(queued[0]->data, FIX_EXERCISE_REQUEST_LENGTH),
              printable(expected.data.data(), FIX_EXERCISE_REQUEST_LENGTH));
    message_destroy(queued[0]);
    EXPECT_EQ(reject(), "0|PosTransType is Invalid|U4|18");

    reset_flag.store(0);
    // With no session index the handler queues nothing and the session sends a Logout (5) with
    // "Session Not Found".
    fix->current_session_index = FIX_NO_SESSION_INDEX;
    fix->onMessage(exercise(kOptionExercise), session_id);
    EXPECT_TRUE(drain().empty());
    std::vector<FIX::Message> messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(messages[0].getField(FIX::FIELD::Text), "Session Not Found");
}

TEST_F(FixPositionRequestHandlers, JournalRequestsOnePerStreamThenState1) {
    // Journal requests are handled only in this state; the later request in state READY is
    // refused.
    client().state = FIX_CLIENT_SIGNED_ON;
    // 10 s after the sign-on, before it, and 2 s after it with milliseconds.
    fix->onMessage(journal({"20240115-09:15:10", "20240115-09:14:00", "20240115-09:15:02.750"}), session_id);
    std::vector<message_struct *> queued = drain();
    ASSERT_EQ(queued.size(), 3u);
    const int64_t signon = client().signon_host_time;
    // 09:15:10 is 10 s after sign-on, and one second less gives +9 s. 09:14:00 is before sign-on,
    // so the start is clamped to sign-on itself. 09:15:02.750 is 2 s after with the milliseconds
    // dropped, and one second less gives +1 s.
    const int64_t starts[] = {signon + 9 * 65536, signon, signon + 1 * 65536};
    for (int i = 0; i < 3; ++i) {
        message_struct *m = queued[i];
        EXPECT_EQ(m->tag, NORMAL_MESSAGE);
        EXPECT_EQ(m->message_type, 1);
        EXPECT_EQ(m->tws_index, kClients + kSlot);
        EXPECT_EQ(m->tws_nw_handle, 5);
        EXPECT_EQ(m->user_id, 12345);
        EXPECT_EQ(m->buffer_length, FIX_JOURNAL_REQUEST_LENGTH);
        uint8_t expected[FIX_JOURNAL_REQUEST_LENGTH];
        // Entries map to streams 1, 2, 3 in their order within the group.
        fixNwInfoBuildJournalRequest(12345, i + 1, starts[i], expected);
        EXPECT_EQ(printable(m->data, FIX_JOURNAL_REQUEST_LENGTH), printable(expected, FIX_JOURNAL_REQUEST_LENGTH))
            << "stream " << i + 1;
        message_destroy(m);
    }
    EXPECT_EQ(client().last_host_message_time, signon + 1 * 65536);  // the last entry's, less one second
    EXPECT_EQ(client().state, FIX_CLIENT_JOURNAL_DOWNLOAD);
    // Every request went straight to the user session queue, and none was held back.
    EXPECT_EQ(queue_getcount(fix->journal_request_queue), 0u);
    EXPECT_TRUE(sent().empty());

    // Once the download has completed, a further "g" is refused.
    client().state = FIX_CLIENT_READY;
    // Sequence number 30 shows up as the reject's RefSeqNum.
    fix->onMessage(journal({"20240115-09:15:10", "20240115-09:15:10", "20240115-09:15:10"}, nullptr, 30), session_id);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(reject(), "0|The user is already signed on.|g|30");
}

TEST_F(FixPositionRequestHandlers, JournalWithoutStreamsOpensTradingAtOnce) {
    client().state = FIX_CLIENT_SIGNED_ON;
    client().stream_count = 0;
    client().market_status = 1;
    client().login_count = 7;
    // The engine session is given the client's network handle before the handler runs.
    FIX::setSessionNwHandle(session_id, client().fix_nw_handle);
    fix->onMessage(journal({}, "0"), session_id);
    EXPECT_TRUE(drain().empty());
    // With no streams the state goes straight to READY, skipping JOURNAL_DOWNLOAD, and the session
    // sends a status message (h).
    EXPECT_EQ(client().state, FIX_CLIENT_READY);
    std::vector<FIX::Message> messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getHeader().getField(FIX::FIELD::MsgType), "h");
    EXPECT_EQ(messages[0].getField(FIX::FIELD::TradingSessionID), "7");
    EXPECT_EQ(messages[0].getField(FIX::FIELD::TradSesStatus), "2");
}

TEST_F(FixPositionRequestHandlers, FailingJournalEntrySendsNone) {
    struct journal_case {
        const char *name;
        std::vector<const char *> times;
        const char *count;
        const char *reply;  // null: malformed, left to the engine's session-level Reject
    };
    const char *ok = "20240115-09:15:10";
    // A count unequal to the three streams is refused with reason 0, as are malformed or
    // impossible times. A missing entry time or a missing count (6015) gives reason 5. A count the
    // engine cannot parse throws instead.
    const journal_case cases[] = {
        {"stream count differs", {ok, ok}, nullptr, "0|NoOnBehalfOfLocationID is Invalid|g|18"},
        {"malformed second entry", {ok, "20240115-9:15:10", ok}, nullptr,
         "0|LastHostMessageTime not set or Invalid|g|18"},
        {"impossible time", {ok, ok, "20240115-25:00:00"}, nullptr, "0|LastHostMessageTime not set or Invalid|g|18"},
        {"entry without LastHostMessageTime", {ok, nullptr, ok}, nullptr, "5|Field not found 6001|g|18"},
        {"fewer entries than counted", {ok, ok}, "3", "5|Field not found 6015|g|18"},
        {"count missing", {}, nullptr, "5|Field not found 6015|g|18"},
        {"count malformed", {ok, ok, ok}, "3x", nullptr},
    };
    for (const journal_case &c : cases) {
        // Each case resets the state, so a failed request must leave it at SIGNED_ON.
        client().state = FIX_CLIENT_SIGNED_ON;
        const auto handle = [&] { fix->onMessage(journal(c.times, c.count), session_id); };
        if (c.reply == nullptr) {
            EXPECT_THROW(handle(), FIX::IncorrectDataFormat) << c.name;  // the engine's Reject names the tag
        } else {
            handle();
        }
        // Even when the earlier entries are valid, no request is queued, so a request is queued
        // only after every entry has passed.
        EXPECT_TRUE(drain().empty()) << c.name;
        EXPECT_EQ(queue_getcount(fix->journal_request_queue), 0u) << c.name;
        EXPECT_EQ(client().state, FIX_CLIENT_SIGNED_ON) << c.name;
        if (c.reply == nullptr) {
            EXPECT_TRUE(sent().empty()) << c.name;
        } else {
            EXPECT_EQ(reject(), c.reply) << c.name;
        }
    }
    EXPECT_EQ(reset_flag.load(), 0);
}

TEST_F(FixPositionRequestHandlers, JournalFromUnknownClientLogsItOff) {
    // An unknown client sending a journal request is logged off the same way as one sending an
    // exercise.
    fix->current_session_index = FIX_NO_SESSION_INDEX;
    fix->onMessage(journal({"20240115-09:15:10"}), session_id);
    EXPECT_TRUE(drain().empty());
    std::vector<FIX::Message> messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(messages[0].getField(FIX::FIELD::Text), "Session Not Found");
}

}  // namespace
