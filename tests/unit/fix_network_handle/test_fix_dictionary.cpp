// The gateway's FIX 4.2 data dictionary (config/zem_fix42.xml) under the sample FIX settings
// (config/zem_fo_fix.cfg): the dialect's group classes agree with it, requests parse into their
// groups and pass the acceptor's checks, malformed requests still reach the handlers that answer
// them, and every report the gateway builds passes a client that checks strictly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications
#include <quickfix/DataDictionary.h>
#include <quickfix/Message.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionFactory.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/fix42/BusinessMessageReject.h>
#include <quickfix/fix42/Logon.h>
#include <quickfix/fix42/Logout.h>
#include <quickfix/fix42/News.h>
#include <quickfix/fix42/Reject.h>

#include "byte_order.h"
#include "fix_network_handle/fix42_dialect.h"
#include "fix_network_handle/fix_multileg_reports.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_network_handle/fix_response_convert.h"
#include "message.h"

namespace {

// Resolved against the working directory, so it loads only after dictionaries() has changed into
// ZEM_SOURCE_DIR; the files it names are relative to that directory too.
const char kSettings[] = "config/zem_fo_fix.cfg";
// Loaded directly for the strict client dictionary. The acceptor's dictionary comes from whatever
// the settings file names instead.
const char kDictionary[] = "config/zem_fix42.xml";

// Every callback does nothing. The session factory needs an Application to create a session, and
// these tests only read that session's dictionary and never connect or run it.
class NoApplication : public FIX::Application {
    void onCreate(const FIX::SessionID &) {}
    void onLogon(const FIX::SessionID &) {}
    void onLogout(const FIX::SessionID &) {}
    void toAdmin(FIX::Message &, const FIX::SessionID &) {}
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &, const FIX::SessionID &) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                                         FIX::IncorrectTagValue, FIX::RejectLogon) {}
    void fromApp(const FIX::Message &, const FIX::SessionID &) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                                       FIX::IncorrectTagValue,
                                                                       FIX::UnsupportedMessageType) {}
};

// The acceptor's dictionary as the engine's session factory builds it from the sample settings,
// run from the repository root as the sample's relative paths expect; and the dictionary of a
// client with the engine's default checks (empty values aside, which the gateway may send).
struct dictionaries {
    // The steps run in a fixed order: chdir first, so the relative paths of the settings and
    // dictionary resolve; then settings, factory and session; and only then the dictionary pointer
    // borrowed from that session.
    dictionaries() {
        // A failed chdir records a failure but does not stop construction. The working directory
        // stays changed for the rest of the process, for every test in the binary.
        if (chdir(ZEM_SOURCE_DIR) != 0) ADD_FAILURE() << "chdir " << ZEM_SOURCE_DIR;
        settings.reset(new FIX::SessionSettings(kSettings));
        // Takes the first session in the settings' set order. The dictionary below is looked up by
        // this session's BeginString alone.
        const FIX::SessionID id = *settings->getSessions().begin();
        // The null third argument gives the factory no log factory; the store factory is the
        // in-memory one, so nothing is written to disk.
        factory.reset(new FIX::SessionFactory(application, stores, nullptr));
        session = factory->create(id, settings->get(id));
        // A pointer into the session's dictionary provider, not a copy. It stays valid only while
        // session lives, which the destructor ends.
        acceptor = &session->getDataDictionaryProvider().getSessionDataDictionary(id.getBeginString());
        // Built straight from the file with the engine's default checks, independent of anything
        // the settings turn on or off.
        strict.reset(new FIX::DataDictionary(kDictionary));
        strict->checkFieldsHaveValues(false);
    }
    // The session is destroyed through the factory that created it, while factory still exists.
    // The body runs before the members are destroyed, so acceptor dangles only after this point.
    ~dictionaries() { factory->destroy(session); }

    // Declared before factory so that it is destroyed after it. Members are destroyed in reverse
    // order, and the factory and session refer to application and stores.
    NoApplication application;
    FIX::MemoryStoreFactory stores;
    std::unique_ptr<FIX::SessionSettings> settings;
    std::unique_ptr<FIX::SessionFactory> factory;
    FIX::Session *session = nullptr;
    const FIX::DataDictionary *acceptor = nullptr;
    std::unique_ptr<FIX::DataDictionary> strict;
};

// Function-local static: it is built once, on the first call from any test, and shared by all of
// them. The chdir and the file loads therefore happen once per run.
const dictionaries &dd() {
    static dictionaries instance;
    return instance;
}

// Maps each '|' to SOH, so the readable "tag=value|" strings here cannot carry a literal '|'
// inside a value.
std::string wire(std::string text) {
    for (char &c : text)
        if (c == '|') c = '\001';
    return text;
}

// Each field begins with its tag, and atoi stops at '='. For "8=FIX.4.2\0019=5\001" it yields {8,
// 9}. The loop ends only when at reaches text.size() just after a final SOH, so text must end with
// one, as every serialised message does.
std::vector<int> tags_of(const std::string &text) {
    std::vector<int> tags;
    for (size_t at = 0; at < text.size(); at = text.find('\001', at) + 1) tags.push_back(std::atoi(text.c_str() + at));
    return tags;
}

// A message as a client writes it ("tag=value|..." body), parsed by the dictionary.
FIX::Message from_client(const FIX::DataDictionary &dictionary, const std::string &type, const std::string &body) {
    // BodyLength 9=0 and CheckSum 10=000 are placeholders; they pass only because the message is
    // parsed below without validation. An empty body adds no '|', so no empty field appears before
    // the trailer. For type "0" and body "112=TEST", the text ends
    // "52=20261213-09:15:00|112=TEST|10=000|".
    const std::string text = "8=FIX.4.2|9=0|35=" + type + "|49=2001,12345,1|56=ZEM|34=7|52=20261213-09:15:00|" +
                             (body.empty() ? "" : body + "|") + "10=000|";
    // Parsed with the given dictionary so that repeating groups become group entries. The false
    // skips the BodyLength and CheckSum checks the placeholders would fail.
    return FIX::Message(wire(text), dictionary, false);
}

// Empty when the engine's checks pass, else the engine's reason.
std::string refusal(const FIX::Message &message, const FIX::DataDictionary &dictionary) {
    try {
        // The same dictionary serves as both session and application dictionary, so header, body
        // and trailer are all checked against it.
        FIX::DataDictionary::validate(message, &dictionary, &dictionary);
        return "";
    } catch (const FIX::Exception &error) {
        // Any engine exception becomes its text, so a failing EXPECT shows the engine's reason
        // next to the case label.
        return error.what();
    }
}

// A message the gateway sends, serialised with the header its session fills in and read back by
// the strict client dictionary (checksum and length included).
FIX::Message as_received(FIX::Message &sent) {
    // The caller's message is changed in place: its header gains the fields a session would add
    // before sending.
    FIX::Header &header = sent.getHeader();
    header.setField(FIX::BeginString("FIX.4.2"));
    header.setField(FIX::SenderCompID("ZEM"));
    header.setField(FIX::TargetCompID("2001,12345,1"));
    header.setField(FIX::MsgSeqNum(2));
    header.setField(FIX::SendingTime());
    // toString computes the real BodyLength and CheckSum, and the true argument makes the parse
    // check them against the strict dictionary.
    return FIX::Message(sent.toString(), *dd().strict, true);
}

TEST(FixDictionary, DialectGroupsAreTheDictionarysGroups) {
    // One group class per message type, checked against the acceptor's dictionary for its
    // delimiter and its field order in both directions.
    struct group_case {
        const char *msg_type;
        FIX::Group entry;
        std::vector<int> order;  // as the request and report layouts define it
    };
    const std::vector<group_case> cases = {
        {"U1", FIX42::SpreadMultiLegSingle::NoLegs(), {600, 602, 607, 609, 611, 612, 613, 6009, 624, 685, 566, 564, 565}},
        {"U2",
         FIX42::SpreadCancelReplaceRequest::NoLegs(),
         {600, 602, 607, 609, 611, 612, 613, 6009, 624, 685, 566, 6011, 564, 565}},
        {"8", FixMultilegReportNoLegs(), {600, 602, 607, 609, 611, 612, 613, 6009, 624, 566, 685, 6010, 6011, 564, 565}},
        {"g", FIX42::TradingSessionStatusRequestNoOnBehalfOfLocationID(), {6001}},
        {"B", FIX42::News::LinesOfText(), {58}},
    };
    for (const group_case &c : cases) {
        int delimiter = 0;
        const FIX::DataDictionary *group = nullptr;
        // getGroup fills delimiter and group as out-parameters. ASSERT returns from the whole test
        // on the first unknown group, so the later cases are not run.
        ASSERT_TRUE(dd().acceptor->getGroup(c.msg_type, c.entry.field(), delimiter, group)) << c.msg_type;
        // The class's delimiter must be the dictionary's, or the parser would start entries at a
        // different tag than the class writes.
        EXPECT_EQ(delimiter, c.entry.delim()) << c.msg_type;

        // Two entries with every member set in reverse: the class writes them in its order, the
        // engine re-reads them into entries ordered by the dictionary.
        FIX::Message message;
        // Only BeginString and MsgType go in the header. toString adds 9 and 10, which is why the
        // expected list is 8, 9, 35, the count tag, both entries, then 10.
        message.getHeader().setField(FIX::BeginString("FIX.4.2"));
        message.getHeader().setField(FIX::MsgType(c.msg_type));
        for (int i = 0; i < 2; ++i) {
            FIX::Group entry = c.entry;
            // Setting the fields in reverse makes the written order come from the class itself
            // rather than from the order of insertion.
            for (auto tag = c.order.rbegin(); tag != c.order.rend(); ++tag) entry.setField(*tag, "1");
            // addGroup appends a copy of the entry and keeps the count field in step: 2 after both
            // passes.
            message.addGroup(entry);
        }
        std::vector<int> expected = {8, 9, 35, c.entry.field()};
        // With the U1 case this gives 4 + 2 × 13 + 1 = 31 tags in all.
        for (int i = 0; i < 2; ++i) expected.insert(expected.end(), c.order.begin(), c.order.end());
        expected.push_back(10);
        const std::string text = message.toString();
        EXPECT_EQ(tags_of(text), expected) << c.msg_type << " as the class writes it";

        // Re-read with the acceptor's dictionary. The check that follows shows the dictionary
        // lists the same members in the same order as the class.
        const FIX::Message parsed(text, *dd().acceptor, false);
        // A count of 2 proves the second delimiter began a new entry rather than being read as a
        // repeated field.
        EXPECT_EQ(parsed.groupCount(c.entry.field()), 2u) << c.msg_type;
        EXPECT_EQ(tags_of(parsed.toString()), expected) << c.msg_type << " as the dictionary reads it";
    }
}

// Requests with every field the handlers read, as clients send them: they parse into their
// groups and pass both the acceptor's checks and a client's strict ones.
TEST(FixDictionary, RequestsParseIntoTheirGroupsAndPass) {
    // A leg without tags 612, 613, 6009, 564 and 565; leg_opt below carries all of them. Both are
    // spliced into the U1 and U2 bodies.
    const std::string leg_fut = "609=FUT|611=20261231|624=1|685=50|566=12.5";
    const std::string leg_opt = "609=OPT|611=20261231|612=18500|613=S|6009=1|624=2|685=50|566=0|564=O|565=0";
    struct request_case {
        const char *label;
        const char *type;
        std::string body;
        int count_tag;
        size_t entries;
    };
    // A count_tag of 0 means the case has no group to count; entries is then unused.
    const std::vector<request_case> cases = {
        {"Logon", "A", "98=0|108=30|95=6|96=100000|141=Y|554=secret1|925=secret2", 0, 0},
        {"Heartbeat", "0", "112=TEST", 0, 0},
        {"TestRequest", "1", "112=TEST", 0, 0},
        {"ResendRequest", "2", "7=1|16=0", 0, 0},
        {"Reject", "3", "45=3|371=55|372=8|373=5|58=bad", 0, 0},
        {"SequenceReset", "4", "123=Y|36=9", 0, 0},
        {"Logout", "5", "58=bye", 0, 0},
        {"journal download request, two streams", "g",
         "335=1|263=0|6015=2|6001=20261213-09:00:00|6001=20261213-09:00:01", 6015, 2},
        {"U1 with two legs", "U1",
         "204=0|1=ACC1|440=CLR1|376=7|11=42|18=G|40=2|59=3|555=2|600=VELDX|602=35001|607=7|" + leg_fut +
             "|600=VELDX|602=35002|607=7|" + leg_fut + "|6008=2",
         555, 2},
        {"U1 with three legs", "U1",
         "204=1|376=7|11=43|59=3|555=3|600=VELDX|602=35001|607=7|" + leg_opt + "|600=BANKVELDX|602=35003|607=7|" +
             leg_fut + "|600=TUVO|602=35004|607=5|" + leg_opt + "|6008=3",
         555, 3},
        {"U2", "U2",
         "37=1100000000012345|6013=N|204=1|376=7|11=44|555=2|600=VELDX|602=35001|607=7|" + leg_fut +
             "|6011=10|600=VELDX|602=35002|607=7|" + leg_fut + "|6011=0|6000=20261213-09:20:00",
         555, 2},
        {"U4", "U4",
         "48=35001|55=VELDX|460=7|167=OPT|202=125.5|201=0|206=L|200=202612|205=31|204=0|1=ACC1|440=CLR1|53=75|"
         "709=1|710=42|712=2|714=1100000000012345|6000=20261213-09:20:00",
         0, 0},
        {"D with every field", "D",
         "11=42|1=ACC1|440=CLR1|204=0|21=1|18=G|111=10|55=VELDX|48=35001|22=8|167=OPT|460=7|200=202612|205=31|"
         "201=1|202=125.5|206=S|54=2|60=20261213-09:15:00|38=75|40=4|44=101.25|99=100|59=3|77=O|376=7|58=text",
         0, 0},
        {"F", "F",
         "41=42|37=1100000000012345|11=43|1=ACC1|55=VELDX|48=35001|167=FUT|460=7|200=202612|205=31|54=1|"
         "60=20261213-09:15:00|38=75|40=2|376=7",
         0, 0},
        {"G", "G",
         "37=1100000000012345|41=42|11=44|204=1|55=VELDX|48=35001|167=FUT|460=7|200=202612|205=31|54=1|38=100|"
         "14=40|40=2|44=101.25|59=0|376=7|6000=20261213-09:20:00",
         0, 0},
    };
    for (const request_case &c : cases) {
        // Each body is parsed once per dictionary (here and in the strict check), because which
        // groups are recognised depends on the dictionary doing the parse.
        const FIX::Message message = from_client(*dd().acceptor, c.type, c.body);
        EXPECT_EQ(refusal(message, *dd().acceptor), "") << c.label;
        EXPECT_EQ(refusal(from_client(*dd().strict, c.type, c.body), *dd().strict), "") << c.label << ", strict";
        if (c.count_tag != 0) {
            EXPECT_EQ(message.groupCount(c.count_tag), c.entries) << c.label;
        }
    }

    // The journal handler reads each stream's entry by the count tag; the dialect's class reads the same.
    const FIX::Message journal = from_client(*dd().acceptor, "g", cases[7].body);
    // Group entries are numbered from 1, so this is the second stream, the one carrying the later
    // time.
    EXPECT_EQ(journal.getGroupRef(2, 6015).getField(6001), "20261213-09:00:01");
    FIX42::TradingSessionStatusRequestNoOnBehalfOfLocationID stream;
    // Copies entry 1 into the dialect's class, showing the class and the count tag name the same
    // group.
    journal.getGroup(1, stream);
    EXPECT_EQ(stream.getField(6001), "20261213-09:00:00");

    const FIX42::SpreadMultiLegSingle three_legs(from_client(*dd().acceptor, "U1", cases[9].body));
    FIX42::SpreadMultiLegSingle::NoLegs leg;
    // The third leg of cases[9] is the TUVO leg built from leg_opt, hence the 6009 of 1.
    three_legs.getGroup(3, leg);
    EXPECT_EQ(leg.getField(600), "TUVO");
    EXPECT_EQ(leg.getField(6009), "1");
    EXPECT_EQ(three_legs.getField(6008), "3");  // after the group: back in the body
}

// Values the handlers refuse with their own reply (or only log) must not be refused by the
// engine first: under the sample settings each of these reaches its handler.
TEST(FixDictionary, RequestsTheHandlersRefuseReachThem) {
    struct bad_case {
        const char *label;
        const char *type;
        const char *body;
    };
    const std::vector<bad_case> cases = {
        {"Logon without Password", "A", "98=0|108=30|95=6|96=100000"},
        {"Logon HeartBtInt 31", "A", "98=0|108=31|95=6|96=100000|554=secret1"},
        {"Logon HeartBtInt not a number", "A", "98=0|108=x|95=6|96=100000|554=secret1"},
        {"Logon ResetSeqNumFlag N and empty NewPassword", "A", "98=0|108=30|95=6|96=100000|141=N|554=secret1|925="},
        {"Logon RawDataLength 4, RawData with a letter", "A", "98=0|108=30|95=4|96=10a000|554=secret1"},
        {"Logon EncryptMethod 1", "A", "98=1|108=30|95=6|96=100000|554=secret1"},
        {"D Side 3, HandlInst 2, TimeInForce 1", "D", "21=2|54=3|59=1|40=2|44=10|38=1"},
        {"D malformed Side, OrdType, CustomerOrFirm, Price", "D", "54=12|40=22|204=x|44=abc|38=1.2.3"},
        {"D without any field", "D", ""},
        {"D with a field of another message and an unknown tag", "D", "11=1|15=INR|9999=1|6015=1"},
        {"G LastModifiedTime not a time", "G", "37=1|14=0|6000=garbage"},
        {"U1 counted three legs, two given", "U1",
         "555=3|600=A|602=1|607=7|609=FUT|611=20261231|624=1|685=1|566=0|600=B|602=2|6008=3"},
        {"U1 NoLegs not a number", "U1", "555=x|600=A|6008=1"},
        {"U1 MultilegOrdType 9, LegSide 3", "U1", "555=1|600=A|624=3|6008=9"},
        {"U2 CancelRemainingQty Q, no LastModifiedTime", "U2", "37=1|6013=Q|555=2|600=A|600=B"},
        {"g counted three streams, two given", "g", "6015=3|6001=20261213-09:00:00|6001=20261213-09:00:01"},
        {"g without NoOnBehalfOfLocationID", "g", "335=1|263=0"},
        {"g LastHostMessageTime not a time", "g", "6015=2|6001=20261213-09:00:00|6001=x"},
        {"U4 PosMaintAction 4, PosTransType 3, Shares not a number", "U4", "712=4|709=3|53=abc"},
        {"News from a client", "B", "58=hello"},
    };
    // Only the acceptor's dictionary is used here. Its checks, as the settings configure them,
    // must raise nothing, even for wrong counts, unknown tags and malformed numbers.
    for (const bad_case &c : cases)
        EXPECT_EQ(refusal(from_client(*dd().acceptor, c.type, c.body), *dd().acceptor), "") << c.label;
}

// Exchange messages of every layout the builders read, with the fields that steer the reports.
void put_text(uint8_t *d, size_t at, const char *text) { std::memcpy(d + at, text, std::strlen(text)); }

// The value passes through twiddle_double before its raw bytes are copied, so the field holds that
// function's output, not the host's double.
void put_order_number(uint8_t *d, size_t at) {
    const double stored = twiddle_double(1100000000012345.0);
    std::memcpy(d + at, &stored, sizeof stored);
}

// Offsets are relative to at, so one layout serves both legs written at 244 and 324. Those are 80
// bytes apart, and the block's last field ends at at + 66, so the legs do not overlap.
void put_leg_block(uint8_t *d, size_t at, const char *instrument, const char *symbol, uint16_t side) {
    put_be32(d + at, 35002);
    put_text(d, at + 4, instrument);
    put_text(d, at + 10, symbol);
    put_be32(d + at + 20, 1483205400);
    put_be32(d + at + 24, 1850000);
    d[at + 28] = 'P';
    d[at + 29] = 'E';
    put_be16(d + at + 40, side);
    put_be32(d + at + 50, 100);
    put_be32(d + at + 58, 25);
    put_be32(d + at + 62, 1250);
}

// The layout is chosen by length alone. A length with no case gets only the time stamp and the
// stream byte. The buffer must hold at least length bytes, since every offset written falls below
// its case's length.
void fill_exchange_message(uint8_t *d, uint16_t length) {
    put_be64(d + 22, 1481640307ULL * 65536);  // host time stamp
    d[37] = 1;                                // stream
    switch (length) {
    // Both lengths share this prefix; only 404 adds the two leg blocks after it.
    case 316:
    case 404:
        put_be32(d + 54, 35001);
        put_text(d, 58, "OPTIDX");
        put_text(d, 64, "VELDX");
        put_be32(d + 74, 1483205400);
        put_be32(d + 78, 1850000);
        d[82] = 'C';
        d[83] = 'A';
        put_order_number(d, 98);
        put_text(d, 106, "ACC1");
        put_be16(d + 118, 1);
        put_be32(d + 120, 10);
        put_be32(d + 128, 100);
        put_be32(d + 140, 10125);
        put_be32(d + 144, 10000);
        put_be32(d + 160, 1481640600);
        d[164] = 0x08;
        put_text(d, 202, "CLR1");
        put_be16(d + 214, 1);
        put_host32(d + 220, 42);
        if (length == 404) {
            put_be32(d + 240, 50);
            put_leg_block(d, 244, "FUTIDX", "VELDX", 2);
            put_leg_block(d, 324, "OPTSTK", "TUVO", 1);
        }
        break;
    case 296:  // trade and trigger
        put_order_number(d, 40);
        put_text(d, 48, "12345");
        put_text(d, 58, "12345ACC");
        put_be16(d + 68, 1);
        put_be32(d + 78, 100);
        put_be32(d + 86, 10125);
        d[90] = 0x08;
        put_be32(d + 96, 77);
        put_be32(d + 100, 25);
        put_be32(d + 104, 10100);
        put_be32(d + 108, 25);
        put_be32(d + 132, 35001);
        put_text(d, 136, "OPTSTK");
        put_text(d, 142, "TUVO");
        put_be32(d + 152, 1483205400);
        put_be32(d + 156, 150000);
        d[160] = 'P';
        d[161] = 'E';
        break;
    case 162:  // exercise
        put_be32(d + 42, 35001);
        put_text(d, 46, "OPTIDX");
        put_text(d, 52, "VELDX");
        put_be32(d + 62, 1483205400);
        put_be32(d + 66, 1850000);
        d[70] = 'C';
        d[71] = 'E';
        put_order_number(d, 76);
        put_text(d, 86, "ACC1");
        put_be32(d + 96, 75);
        put_be16(d + 100, 1);
        put_be16(d + 102, 1);
        put_be32(d + 104, 1481640600);
        put_text(d, 119, "42");
        put_text(d, 149, "CLR1");
        break;
    case 121:  // give-up
        put_order_number(d, 42);
        put_be32(d + 50, 9);
        put_text(d, 54, "FUTIDX");
        put_text(d, 60, "VELDX");
        put_be32(d + 70, 1483205400);
        put_be32(d + 82, 25);
        put_be32(d + 86, 10125);
        put_be16(d + 96, 2);
        put_be32(d + 100, 1481640600);
        d[105] = 'O';
        d[106] = 'U';
        put_text(d, 107, "CLR1");
        d[119] = 'A';
        break;
    case 319:  // broadcast
        put_text(d, 47, "EXC");
        put_be16(d + 78, 5);
        put_text(d, 80, "hello");
        break;
    case 289:  // control message
        put_text(d, 44, "CTL");
        put_be16(d + 48, 5);
        put_text(d, 50, "hello");
        break;
    }
}

// Every report the builders make, in the variations that change its enumerated values, passes a
// strict client; together they send every value the dictionary must list.
TEST(FixDictionary, EveryReportTheGatewayBuildsPassesAStrictClient) {
    struct report_case {
        int16_t transcode;
        std::function<void(uint8_t *)> vary;
        size_t legs;
    };
    // Returns a vary function that writes m at byte 46 of the exchange message, so cases that
    // differ only in that byte share one line.
    auto modifier = [](uint8_t m) { return [m](uint8_t *d) { d[46] = m; }; };
    auto none = [](uint8_t *) {};
    const std::vector<report_case> cases = {
        {2073, none, 0},
        {2012, none, 0},
        {2074, none, 0},
        {2074, modifier('C'), 0},
        {2074, [](uint8_t *d) { put_be32(d + 136, 50); }, 0},
        {2075, modifier('M'), 0},
        {2075, none, 0},
        {9002, none, 0},
        {2170, none, 0},
        {2231, [](uint8_t *d) { put_be16(d + 12, 0xFFFF); }, 0},
        {2212, [](uint8_t *d) { d[90] = 0x40; }, 0},
        {2222, none, 0},
        {2222, [](uint8_t *d) { put_be32(d + 78, 0); }, 0},
        {2222, [](uint8_t *d) { put_be16(d + 68, 3); }, 0},
        {2124, none, 2},
        {2130, modifier('B'), 2},
        {2136, modifier('M'), 2},
        {2136, none, 2},
        {2154, [](uint8_t *d) { put_be16(d + 12, 16000); }, 2},
        {2125, none, 2},
        {2131, none, 2},
        {2155, none, 2},
        {2126, none, 3},
        {2132, none, 3},
        {2156, none, 3},
        {2042, none, 0},
        {2072, none, 0},
        {2127, none, 0},
        {2133, none, 0},
        {4000, none, 0},
        {4005, [](uint8_t *d) { put_be16(d + 102, 2); }, 0},
        {4008, [](uint8_t *d) { put_be16(d + 102, 0); }, 0},
        {4002, [](uint8_t *d) { put_be16(d + 12, 16000); }, 0},
        {4007, [](uint8_t *d) { put_be16(d + 100, 2); }, 0},
        {4010, [](uint8_t *d) { put_be16(d + 102, 2); }, 0},
        {4506, none, 0},
        {4507,
         [](uint8_t *d) {
             d[105] = 0;
             d[106] = 'V';
             d[119] = 'R';
         },
         0},
        {6501, none, 0},
        {6511, none, 0},
        {6521, none, 0},
        {6531, none, 0},
        {6571, none, 0},
        {5295, none, 0},
    };
    // Collects every value each enumerated tag takes across all the reports. The exact-set checks
    // afterwards fail if a case adds or loses a value, so a new case may also need its set
    // updated.
    std::map<int, std::set<std::string>> sent;
    for (const report_case &c : cases) {
        // ASSERT returns from the test on the first transcode with no builder, skipping every
        // later case.
        const fix_response_builder_entry *builder = fix_response_builder_find(c.transcode);
        ASSERT_NE(builder, nullptr) << c.transcode;
        // message_destroy is the deleter, so the buffer is freed even when an ASSERT leaves the
        // loop early.
        std::unique_ptr<message_struct, void (*)(message_struct *)> exchange(message_create(builder->length, 0),
                                                                              message_destroy);
        fill_exchange_message(exchange->data, builder->length);
        // Runs after fill_exchange_message, so a variation overrides the filled bytes.
        c.vary(exchange->data);
        FIX::Message *built = nullptr;
        builder->build(nullptr, exchange.get(), &built, nullptr);
        // report takes over the message the builder returned and deletes it at the end of the
        // iteration.
        std::unique_ptr<FIX::Message> report(built);
        ASSERT_NE(report, nullptr) << c.transcode;
        if (c.transcode == 2073) report->getHeader().setField(FIX::PossResend(true));  // as a journal record

        // Adds the session's header to report in place, then re-reads it with length and checksum
        // checked.
        const FIX::Message received = as_received(*report);
        EXPECT_EQ(refusal(received, *dd().strict), "") << c.transcode << ": " << received.toString();
        if (c.legs != 0) {
            EXPECT_EQ(received.groupCount(555), c.legs) << c.transcode;
        }
        // Integer division takes in every transcode from 6000 to 6999; for example, 6501 / 1000 is
        // 6. Those and 5295 must carry exactly one entry of group 33.
        if (c.transcode / 1000 == 6 || c.transcode == 5295) {
            EXPECT_EQ(received.groupCount(33), 1u) << c.transcode;
        }
        // A tag absent from a report adds nothing, so each set holds only values actually sent.
        for (int tag : {150, 39, 378, 722, 203, 6012})
            if (received.isSetField(tag)) sent[tag].insert(received.getField(tag));
    }
    EXPECT_EQ(sent[150], (std::set<std::string>{"0", "1", "2", "4", "5", "7", "8", "C", "D", "T"}));
    EXPECT_EQ(sent[39], (std::set<std::string>{"0", "1", "2", "3", "4", "5", "7", "U"}));
    EXPECT_EQ(sent[378], (std::set<std::string>{"3", "50", "51", "52"}));
    EXPECT_EQ(sent[722], (std::set<std::string>{"0", "2"}));
    EXPECT_EQ(sent[203], (std::set<std::string>{"0", "1"}));
    EXPECT_EQ(sent[6012], (std::set<std::string>{"1", "2"}));

    // The session's own answers: the Logon reply (its marker is removed before it is sent), the
    // TradingSessionStatus that opens trading, Logout and the rejects.
    for (int i = 0; i < 5; ++i) {
        FIX42::Logon logon;
        logon.set(FIX::EncryptMethod(0));
        logon.set(FIX::HeartBtInt(30));
        logon.setField(554, " ");
        logon.setField(925, "secret2");
        logon.setField(6004, "TRADER NAME");
        logon.setField(6003, "BROKER NAME");
        logon.setField(6002, std::string(1, "ACDSV"[i]));
        logon.setField(6006, std::string(1, "ADSV"[i % 4]));
        logon.setField(6005, std::to_string(i % 3 + 1));
        logon.setField(6014, "2");
        EXPECT_EQ(refusal(as_received(logon), *dd().strict), "") << "Logon " << i;
    }
    // Six statuses, -1 through 4. status takes ownership of the message the builder returns.
    for (int16_t market_status = -1; market_status <= 4; ++market_status) {
        std::unique_ptr<FIX::Message> status(fixReportBuildTradingSessionStatus(7, market_status));
        EXPECT_EQ(refusal(as_received(*status), *dd().strict), "") << "market status " << market_status;
    }
    FIX42::Logout logout;
    logout.set(FIX::Text("16042"));
    EXPECT_EQ(refusal(as_received(logout), *dd().strict), "");
    // Each of these three is built with the engine's FIX 4.2 classes and goes through the same
    // strict check as the reports.
    FIX42::Reject reject(FIX::RefSeqNum(3));
    reject.set(FIX::RefMsgType("A"));
    reject.set(FIX::Text("This is duplicate login message."));
    EXPECT_EQ(refusal(as_received(reject), *dd().strict), "");
    FIX42::BusinessMessageReject business(FIX::RefMsgType("D"), FIX::BusinessRejectReason(5));
    business.set(FIX::Text("Field not found 554"));
    business.set(FIX::RefSeqNum(4));
    EXPECT_EQ(refusal(as_received(business), *dd().strict), "");
}

}  // namespace
#pragma GCC diagnostic pop
