// FIX clients trading through the gateway and the simulated exchange: the Logon rules, the
// journal request that opens trading, order entry, modification and cancellation with what their
// acknowledgements carry, maturities in every report whatever the gateway's zone, the handlers'
// refusals with their texts, values the exchange would get altered, and how a client's end is
// reported to the console.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fix_client.h"
#include "fix_gateway_settings.h"
#include "fix_trading_support.h"
#include "fix_wire_client.h"
#include "gateway_end_to_end_support.h"

namespace {

using namespace e2e;

constexpr market_case FO = {"fo", PEER_MARKET_FO, 4, 0};
constexpr int32_t TRADER = 2001;
constexpr const char *COMP_ID = "2001,12345,1";  // the sample settings' user
constexpr int WAIT_MS = 15000;
constexpr const char *LOGON = "98=0|108=30|141=Y|95=6|96=100000|554=secret1";

using fixgw::FixSettings;

// A gateway with its FIX front end against the simulator.
struct FixRun {
    explicit FixRun(void (*adjust)(exchange_sim_config_struct *) = nullptr,
                    const std::function<void()> &in_child = {}, int users = 2)
        : fix("", users), run(FO, adjust, {{"FIX_CONFIG_FILE_PATH", fix.path()}}, in_child) {}
    bool ready() { return run.started() && eventually([&] { return listening(fix.port()); }); }
    std::string logs() {
        return run.log_text("fix_network_handler_recv_thread") + run.log_text("fix_network_handler_send_thread");
    }
    FixSettings fix;
    GatewayRun run;
};

using fixtrade::order;

// Logs the client on and opens trading; the Logon reply on success, else empty.
std::string open_trading(fixwire::Client &client) {
    if (!client.send("A", LOGON)) return "";
    const std::string logon = client.read_type("A", WAIT_MS);
    if (logon.empty()) return "";
    if (!client.send("g", fixtrade::journal_request(logon)) || client.read_type("h", WAIT_MS).empty()) return "";
    return logon;
}

TEST(FixTrading, LogonIsTheFirstMessageAndOrdersAreAnswered) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("A", LOGON));

    // Nothing before the released Logon; it carries 34=1 and no marker.
    const std::string logon = client.read(WAIT_MS);
    ASSERT_EQ(fixwire::field(logon, 35), "A") << logon << f.logs();
    EXPECT_EQ(fixwire::field(logon, 34), "1");
    EXPECT_EQ(logon.find("|99999="), std::string::npos) << logon;
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 2300), 1u);
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 1600), 1u);

    // Orders before the journal request are refused.
    ASSERT_TRUE(client.send("D", order(1)));
    const std::string early = client.read_type("j", WAIT_MS);
    EXPECT_EQ(fixwire::field(early, 58), "Message type Invalid, Expecting System Information In(35=g)") << early;

    const std::string journal = fixtrade::journal_request(logon);
    ASSERT_TRUE(client.send("g", journal));
    const std::string status = client.read_type("h", WAIT_MS);
    ASSERT_FALSE(status.empty()) << client.skipped() << f.logs();
    ASSERT_TRUE(client.send("g", journal));
    EXPECT_EQ(fixwire::field(client.read_type("j", WAIT_MS), 58), "The user is already signed on.");

    ASSERT_TRUE(client.send("D", order(11)));
    const std::string entered = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(entered, 150), "0") << entered << client.skipped();
    EXPECT_EQ(fixwire::field(entered, 11), "11");
    const std::string order_id = fixwire::field(entered, 37);

    ASSERT_TRUE(client.send("G", order(12, "14=0|6000=20261213-04:00:00|37=" + order_id)));
    const std::string modified = client.read_type("8", WAIT_MS);
    EXPECT_EQ(fixwire::field(modified, 150), "5") << modified;
    EXPECT_EQ(fixwire::field(modified, 11), "12");

    ASSERT_TRUE(client.send("F", "54=1|40=2|11=13|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|37=" + order_id));
    const std::string cancelled = client.read_type("8", WAIT_MS);
    EXPECT_EQ(fixwire::field(cancelled, 150), "4") << cancelled;
    EXPECT_EQ(fixwire::field(cancelled, 11), "13");

    // More orders at once than FLOW_CONTROL_COUNT: the in-flight count is refilled, all answered.
    constexpr int burst = 12;
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(client.send("D", order(100 + i)));
    for (int i = 0; i < burst; ++i) {
        const std::string report = client.read_type("8", WAIT_MS);
        ASSERT_EQ(fixwire::field(report, 11), std::to_string(100 + i)) << report << client.skipped();
    }
    EXPECT_EQ(client.skipped().find("35=j"), std::string::npos) << client.skipped();

    // Logout: the exchange signs the user off, the console hears 11007.
    ASSERT_TRUE(client.send("5", ""));
    EXPECT_FALSE(client.read_type("5", WAIT_MS).empty());
    EXPECT_TRUE(eventually([&] { return peer_recorder_requests(f.run.recorder(), 2320) == 1u; }));
    EXPECT_TRUE(f.run.wait_reasons({REASON_USER_LOGOFF_REQUESTED})) << codes_text(f.run.reasons());
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

// Every value of tag in the message, in order (the entries of a repeating group).
std::vector<std::string> values(const std::string &message, int tag) {
    std::string key(1, '|');  // built by appends: GCC 12 -O3 misreads "|" + std::string
    key.append(std::to_string(tag)).push_back('=');
    std::vector<std::string> found;
    for (size_t at = message.find(key); at != std::string::npos; at = message.find(key, at + 1)) {
        const size_t start = at + key.size();
        found.push_back(message.substr(start, message.find('|', start) - start));
    }
    return found;
}

// Number of entries of a repeating group as the message carries them.
size_t occurrences(const std::string &message, int tag) {
    return values(message, tag).size();
}

// Every value of tag in the message, in order, joined by commas: one per leg of a group.
std::string joined_values(const std::string &message, int tag) {
    std::string joined;
    for (const std::string &value : values(message, tag)) joined += (joined.empty() ? "" : ",") + value;
    return joined;
}

// Seconds since 1970 of a FIX UTC time stamp (YYYYMMDD-HH:MM:SS), -1 when it is none.
time_t utc_seconds(const std::string &stamp) {
    std::tm utc{};
    const char *end = strptime(stamp.c_str(), "%Y%m%d-%H:%M:%S", &utc);
    return end && *end == 0 ? timegm(&utc) : time_t(-1);
}

// The engine's own initiator, checking every message it receives against the dictionary.
class RealClient {
  public:
    explicit RealClient(int port) {
        const std::string settings =
            "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
            std::to_string(port) +
            "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=1\nResetOnLogon=Y\n"
            "SocketNodelay=Y\nUseDataDictionary=Y\nDataDictionary=" +
            std::string(ZEM_SOURCE_DIR) + "/config/zem_fix42.xml\nValidateFieldsHaveValues=N\n\n[SESSION]\n"
            "BeginString=FIX.4.2\nSenderCompID=" + COMP_ID + "\nTargetCompID=ZEM\n";
        client_ = fix_client_start(settings.c_str(), "95=6|96=100000|554=secret1");
    }
    ~RealClient() { fix_client_stop(client_); }
    RealClient(const RealClient &) = delete;
    RealClient &operator=(const RealClient &) = delete;

    bool started() const { return client_ != nullptr; }
    bool send(const char *type, const std::string &fields) { return fix_client_send(client_, type, fields.c_str()); }
    // The next unread message of type (with '|' separators), empty after WAIT_MS.
    std::string next(const char *type) {
        static char text[16384];
        return fix_client_wait(client_, type, text, sizeof text, WAIT_MS) ? std::string(text) : std::string();
    }

    // A message of type received and not taken yet, without waiting.
    std::string unread(const char *type) {
        static char text[16384];
        return fix_client_wait(client_, type, text, sizeof text, 0) ? std::string(text) : std::string();
    }

  private:
    fix_client_struct *client_ = nullptr;
};

TEST(FixTrading, EveryKindOfRequestIsAnsweredThroughThePipeline) {
    FixRun f([](exchange_sim_config_struct *config) {
        config->journal_streams = 2;
        config->journal_records = 2;
        config->trade_every = 2;
        config->reject_volume = 13;
    });
    ASSERT_TRUE(f.ready());
    RealClient client(f.fix.port());
    ASSERT_TRUE(client.started());
    const std::string logon = client.next("A");
    ASSERT_EQ(fixwire::field(logon, 6014), "2") << logon << f.logs();

    // Two journal streams: one 7000 request each, the replayed reports marked as resent, then h.
    ASSERT_TRUE(client.send("g", "335=1|263=0|6015=2|6001=20261213-03:45:00|6001=20261213-03:45:01"));
    ASSERT_FALSE(client.next("h").empty()) << f.logs();
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 7000), 2u);
    for (int i = 0; i < 4; ++i) {
        const std::string replayed = client.next("8");
        EXPECT_EQ(fixwire::field(replayed, 97), "Y") << replayed;
    }

    // A single order filled by a trade, one refused by the exchange, and a refused modification.
    ASSERT_TRUE(client.send("D", order(21)));
    EXPECT_EQ(fixwire::field(client.next("8"), 150), "0");
    ASSERT_TRUE(client.send("D", order(22)));
    const std::string entered = client.next("8");
    EXPECT_EQ(fixwire::field(entered, 150), "0");
    const std::string trade = client.next("8");
    EXPECT_TRUE(fixwire::field(trade, 150) == "1" || fixwire::field(trade, 150) == "2") << trade;
    std::string small = order(23);
    small.replace(small.find("38=50"), 5, "38=13");
    ASSERT_TRUE(client.send("D", small));
    const std::string refused = client.next("8");
    EXPECT_EQ(fixwire::field(refused, 150), "8") << refused;
    EXPECT_EQ(fixwire::field(refused, 11), "23");
    std::string modification = order(24, "14=0|6000=20261213-04:00:00|37=" + fixwire::field(entered, 37));
    modification.replace(modification.find("21=1|"), 5, "");
    modification.replace(modification.find("38=50"), 5, "38=13");
    ASSERT_TRUE(client.send("G", modification));
    const std::string cancel_reject = client.next("9");
    EXPECT_EQ(fixwire::field(cancel_reject, 11), "24") << cancel_reject << f.logs();

    // Spreads of two and three legs (immediate or cancel) and a two-leg modification: reports
    // with the legs group.
    const std::string leg = "609=FUT|611=20261231|624=1|685=50|566=12.5";
    ASSERT_TRUE(client.send("U1", "204=1|376=7|11=31|40=2|59=3|555=2|600=VELDX|602=35001|607=7|" + leg +
                                      "|600=VELDX|602=35002|607=7|" + leg + "|6008=2"));
    const std::string two_legs = client.next("8");
    EXPECT_EQ(fixwire::field(two_legs, 11), "31") << two_legs;
    EXPECT_EQ(fixwire::field(two_legs, 555), "2") << two_legs;
    EXPECT_EQ(occurrences(two_legs, 600), 2u) << two_legs;
    ASSERT_TRUE(client.send("U1", "204=1|376=7|11=32|40=2|59=3|555=3|600=VELDX|602=35001|607=7|" + leg +
                                      "|600=VELDX|602=35002|607=7|" + leg + "|600=VELDX|602=35003|607=7|" + leg +
                                      "|6008=3"));
    const std::string three_legs = client.next("8");
    EXPECT_EQ(fixwire::field(three_legs, 555), "3") << three_legs;
    EXPECT_EQ(occurrences(three_legs, 600), 3u) << three_legs;
    ASSERT_TRUE(client.send("U2", "37=" + fixwire::field(two_legs, 37) +
                                      "|6013=N|204=1|376=7|11=33|555=2|600=VELDX|602=35001|607=7|" + leg +
                                      "|6011=0|600=VELDX|602=35002|607=7|" + leg + "|6011=0|6000=20261213-04:00:00"));
    const std::string spread_modified = client.next("8");
    EXPECT_EQ(fixwire::field(spread_modified, 11), "33") << spread_modified;

    // Exercise: a position maintenance report (the request id keeps its exchange width).
    ASSERT_TRUE(client.send("U4", "48=35001|55=VELDX|460=7|167=OPT|202=125.5|201=0|206=L|200=202612|205=31|204=1|"
                                  "53=75|709=1|710=42|712=1|6000=20261213-04:00:00"));
    const std::string position = client.next("U5");
    EXPECT_EQ(fixwire::field(position, 710).substr(0, 3), "42 ") << position << f.logs();

    // News and a give-up on the exchange's initiative.
    exchange_sim_send_news(f.run.sim(), 6501, "ABC", "trading halted");
    const std::string news = client.next("B");
    EXPECT_EQ(fixwire::field(news, 58), "ABC - trading halted") << news;
    exchange_sim_send_giveup(f.run.sim(), TRADER, 4506);
    EXPECT_FALSE(client.next("U3").empty());

    // Nothing was refused by the gateway, and every frame the exchange saw was intact.
    EXPECT_TRUE(client.unread("j").empty());
    EXPECT_TRUE(client.unread("3").empty());
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

// What each acknowledgement tells the client: the order's quantities and price as the exchange
// keeps them, a fill taken off what remains, the refusal to change a filled order, the legs of
// multi-leg orders, and the exchange's time of the change (or refusal) as TransactTime.
TEST(FixTrading, AcknowledgementsCarryTheOrdersQuantitiesAndTheExchangesTime) {
    FixRun f([](exchange_sim_config_struct *config) { config->trade_every = 2; });
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();

    // A modification to 75 at 21001.25, a cancellation.
    auto modify = [](int clordid) {
        std::string fields = order(clordid, "14=0|6000=20261213-04:00:00");
        fields.replace(fields.find("38=50"), 5, "38=75");
        return fields.replace(fields.find("44=21000.50"), 11, "44=21001.25");
    };
    auto cancel = [](int clordid) {
        return "54=1|40=2|11=" + std::to_string(clordid) + "|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31";
    };
    auto leg = [](const char *security, const char *side, const char *quantity, const char *price) {
        return std::string("600=VELDX|602=") + security + "|607=7|609=FUT|611=20261231|624=" + side +
               (quantity[0] ? std::string("|685=") + quantity : "") + "|566=" + price;
    };
    // The spread's two legs as U2 carries them: with their filled quantity, 685 only to modify.
    auto spread_change = [&](const char *id, const char *cancel_flag, const char *quantity, const char *price) {
        return std::string("6013=") + cancel_flag + "|204=1|376=7|11=" + id + "|555=2|" +
               leg("35001", "1", quantity, price) + "|6011=0|" + leg("35002", "2", quantity, "0") +
               "|6011=0|6000=20261213-04:00:00";
    };
    struct step {
        const char *name;
        const char *type;    // none: the next report, unasked
        std::string fields;  // with the OrderID of step `of` (none: -1) behind, or in front for U2
        int of;
        std::vector<std::pair<int, std::string>> expected;
        const char *answer = "8";  // its MsgType
    };
    const std::string gone = std::to_string(SIM_NO_SUCH_ORDER_ERROR);
    const step steps[] = {
        {"entry", "D", order(41), -1, {{150, "0"}, {39, "0"}, {38, "50"}, {151, "50"}, {14, "0"}, {44, "21000.5"}}},
        {"modification", "G", modify(42), 0,
         {{150, "5"}, {39, "5"}, {38, "75"}, {151, "75"}, {14, "0"}, {44, "21001.25"}}},
        {"cancellation", "F", cancel(43), 0, {{150, "4"}, {39, "4"}, {38, "75"}, {151, "75"}, {14, "0"}, {44, "21001.25"}}},
        {"entry filled at once", "D", order(44), -1, {{150, "0"}, {38, "50"}, {151, "50"}, {14, "0"}}},
        {"its fill", nullptr, "", -1, {{150, "2"}, {39, "2"}, {32, "50"}, {38, "50"}, {151, "0"}, {14, "50"}}},
        // The order traded in full: the exchange refuses to change it.
        {"modification after the fill", "G", modify(45), 3, {{11, "45"}, {434, "2"}, {58, gone}}, "9"},
        {"cancellation after the fill", "F", cancel(46), 3, {{11, "46"}, {434, "1"}, {58, gone}}, "9"},
        {"spread", "U1",
         "204=1|376=7|11=47|40=2|555=2|" + leg("35001", "1", "50", "12.5") + "|" + leg("35002", "2", "50", "0") +
             "|6008=1",
         -1, {{150, "0"}, {6008, "1"}, {685, "50,50"}, {6010, "50,50"}, {6011, "0,0"}, {566, "12.5,0"}}},
        {"spread modification", "U2", spread_change("48", "N", "60", "12.75"), 7,
         {{150, "5"}, {39, "5"}, {685, "60,60"}, {6010, "60,60"}, {6011, "0,0"}, {566, "12.75,0"}}},
        {"spread cancellation", "U2", spread_change("49", "Y", "", "0"), 7,
         {{150, "4"}, {39, "4"}, {685, "60,60"}, {6010, "60,60"}, {6011, "0,0"}, {566, "12.75,0"}}},
        {"two-leg order", "U1",
         "204=1|376=7|11=50|40=2|59=3|555=2|" + leg("35001", "1", "30", "12.5") + "|" +
             leg("35002", "2", "40", "13.5") + "|6008=2",
         -1, {{150, "0"}, {6008, "2"}, {685, "30,40"}, {6010, "30,40"}, {6011, "0,0"}, {566, "12.5,13.5"}}},
        {"three-leg order", "U1",
         "204=1|376=7|11=51|40=2|59=3|555=3|" + leg("35001", "1", "30", "12.5") + "|" +
             leg("35002", "2", "40", "13.5") + "|" + leg("35003", "1", "50", "14.25") + "|6008=3",
         -1, {{150, "0"}, {6008, "3"}, {685, "30,40,50"}, {6010, "30,40,50"}, {6011, "0,0,0"}, {566, "12.5,13.5,14.25"}}},
    };
    std::vector<std::string> order_ids;
    // The clock the gateway and the exchange stamp with: time() can still give the second before
    // for a few milliseconds after it has turned.
    const auto now_seconds = [] {
        return static_cast<time_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    time_t sent = 0;  // when the request behind the report went out
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.type) {
            sent = now_seconds();
            std::string fields = s.fields;
            if (s.of >= 0) {
                const std::string id = "37=" + order_ids[s.of];
                fields = std::string(s.type) == "U2" ? id + "|" + fields : fields + "|" + id;
            }
            ASSERT_TRUE(client.send(s.type, fields));
        }
        const std::string report = client.read_type(s.answer, WAIT_MS);
        const time_t received = now_seconds();
        ASSERT_FALSE(report.empty()) << client.skipped() << f.logs();
        order_ids.push_back(fixwire::field(report, 37));
        for (const auto &[tag, value] : s.expected) EXPECT_EQ(joined_values(report, tag), value) << tag << ": " << report;
        // The exchange's time of the change: today, between the request and its answer.
        const time_t transacted = utc_seconds(fixwire::field(report, 60));
        EXPECT_GE(transacted, sent) << report;
        EXPECT_LE(transacted, received) << report;
    }
    EXPECT_TRUE(client.read_type("j", 0).empty()) << client.skipped();
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

// Maturities across a month's and a year's end, on a leap day and past 2038 up to the host's last
// day come back as sent, whatever the gateway machine's zone: in both zones of the table the
// exchange's midnight is the day before.
class FixMaturity : public ::testing::TestWithParam<const char *> {};

TEST_P(FixMaturity, ComesBackAsSentInEveryReport) {
    ChildTimeZone zone(GetParam());
    FixRun f([](exchange_sim_config_struct *config) { config->trade_every = 1; }, zone.in_child());
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();

    const struct {
        const char *year_month, *day;
    } maturities[] = {{"202612", "31"}, {"202701", "01"}, {"202802", "29"}, {"204006", "30"}, {"204801", "19"}};
    int clordid = 40;
    for (const auto &m : maturities) {
        SCOPED_TRACE(std::string(m.year_month) + m.day);
        std::string entry = order(++clordid);
        entry.replace(entry.find("200=202612|205=31"), 17,
                      std::string("200=") + m.year_month + "|205=" + m.day);
        ASSERT_TRUE(client.send("D", entry));
        // The acknowledgement, then the trade that fills the order.
        for (const char *status : {"0", "2"}) {
            const std::string report = client.read_type("8", WAIT_MS);
            EXPECT_EQ(fixwire::field(report, 150), status) << report << client.skipped();
            EXPECT_EQ(fixwire::field(report, 200), m.year_month) << report;
            EXPECT_EQ(fixwire::field(report, 205), m.day) << report;
        }
    }

    // A three-leg order: each leg's LegMaturityDate.
    const std::vector<std::string> leg_dates = {"20261231", "20270101", "20280229"};
    std::string legs;
    for (size_t i = 0; i < leg_dates.size(); ++i)
        legs += "|600=VELDX|602=" + std::to_string(35001 + i) + "|607=7|609=FUT|611=" + leg_dates[i] +
                "|624=1|685=50|566=12.5";
    ASSERT_TRUE(client.send("U1", "204=1|376=7|11=51|40=2|59=3|555=3" + legs + "|6008=3"));
    const std::string multileg = client.read_type("8", WAIT_MS);
    EXPECT_EQ(fixwire::field(multileg, 11), "51") << multileg << client.skipped();
    EXPECT_EQ(values(multileg, 611), leg_dates) << multileg;

    // An exercise, and a give-up of the last order the exchange confirmed.
    ASSERT_TRUE(client.send("U4",
                            "48=35001|55=VELDX|460=7|167=OPT|202=125.5|201=0|206=L|200=202701|205=01|204=1|"
                            "53=75|709=1|710=42|712=1|6000=20261213-04:00:00"));
    const std::string exercise = client.read_type("U5", WAIT_MS);
    EXPECT_EQ(fixwire::field(exercise, 200), "202701") << exercise << client.skipped();
    EXPECT_EQ(fixwire::field(exercise, 205), "01") << exercise;
    exchange_sim_send_giveup(f.run.sim(), TRADER, 4506);
    const std::string giveup = client.read_type("U3", WAIT_MS);
    EXPECT_EQ(fixwire::field(giveup, 200), std::end(maturities)[-1].year_month) << giveup << client.skipped();
    EXPECT_EQ(fixwire::field(giveup, 205), std::end(maturities)[-1].day) << giveup;
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

INSTANTIATE_TEST_SUITE_P(GatewayZones, FixMaturity, ::testing::Values("UTC0", "EST5EDT"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

TEST(FixTrading, AbruptCloseIsReportedAsADisconnection) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    {
        fixwire::Client client(f.fix.port(), COMP_ID);
        ASSERT_FALSE(open_trading(client).empty()) << f.logs();
    }
    EXPECT_TRUE(eventually([&] {
        for (const auto &[user, reason] : f.run.events())
            if (user == TRADER && reason == REASON_CLIENT_DISCONNECTED) return true;
        return false;
    })) << codes_text(f.run.reasons());
    EXPECT_TRUE(eventually([&] { return peer_recorder_requests(f.run.recorder(), 2320) == 1u; }));

    // The session is free again.
    fixwire::Client again(f.fix.port(), COMP_ID);
    EXPECT_FALSE(open_trading(again).empty()) << f.logs();
}

struct logon_case {
    const char *name;
    const char *fields;
    const char *text;
};

TEST(FixTrading, RefusedLogonsGetALogoutWithTheirText) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    const logon_case cases[] = {
        // First, while the session still expects sequence number 1.
        {"no reset of sequence numbers", "98=0|108=30|141=N|95=6|96=100000|554=secret1",
         "ResetSeqNumFlag is Invalid"},
        {"heart beat interval", "98=0|108=31|141=Y|95=6|96=100000|554=secret1",
         "Invalid value for field id 108"},
        {"raw data length too small", "98=0|108=30|141=Y|95=4|96=1000|554=secret1",
         "Invalid value for field id 95"},
        {"raw data length too large", "98=0|108=30|141=Y|95=8|96=10000000|554=secret1",
         "Invalid value for field id 95"},
        {"front end version not a number", "98=0|108=30|141=Y|95=6|96=1000a0|554=secret1",
         "Front End Version is Invalid"},
        {"no password", "98=0|108=30|141=Y|95=6|96=100000", "Field not found 554"},
        {"a new password only", "98=0|108=30|141=Y|95=6|96=100000|925=newpass2", "Field not found 554"},
        {"password too long", "98=0|108=30|141=Y|95=6|96=100000|554=secret123",
         "Invalid Length for field id 554"},
        {"reset flag not a flag", "98=0|108=30|141=X|95=6|96=100000|554=secret1",
         "Incorrect data format for field id 141"},
        {"heart beat interval not a number", "98=0|108=abc|141=Y|95=6|96=100000|554=secret1",
         "Incorrect data format for field id 108"},
    };
    size_t refusals = 0;
    for (const logon_case &c : cases) {
        SCOPED_TRACE(c.name);
        fixwire::Client client(f.fix.port(), COMP_ID);
        ASSERT_TRUE(client.send("A", c.fields));
        const std::string logout = client.read(WAIT_MS);
        EXPECT_EQ(fixwire::field(logout, 35), "5") << logout;
        EXPECT_EQ(fixwire::field(logout, 58), c.text) << logout;
        ++refusals;
        EXPECT_TRUE(eventually([&] {
            size_t seen = 0;
            for (const auto &[user, reason] : f.run.events())
                if (reason == REASON_INVALID_LOGON_REQUEST && user == TRADER) ++seen;
            return seen == refusals;
        })) << codes_text(f.run.reasons());
    }
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 2300), 0u);

    // The refused Logons are logged with their passwords blanked, a NewPassword alone too.
    std::string logged;
    for (const auto &entry : std::filesystem::directory_iterator(f.fix.root() + "/log"))
        logged += zem_test::read_file(entry.path().string());
    EXPECT_NE(logged.find("\001925=        \001"), std::string::npos);
    for (const char *secret : {"secret1", "secret123", "newpass2"}) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// A client that neither answers its Logout nor closes: the gateway closes the connection
// within a few seconds, and never counts it as logged on.
TEST(FixTrading, RefusedLogonIsClosedWhenTheClientIgnoresTheLogout) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    // Two users at a time, so that the waits for the close overlap.
    const struct {
        const char *sender;
        const char *fields;
        const char *text;
    } rounds[][2] = {
        {{COMP_ID, "98=0|108=60|141=Y|95=6|96=100000|554=secret1", "Invalid value for field id 108"},
         {"2002,12345,1", "98=0|108=30|141=Y|95=6|96=100000", "Field not found 554"}},
        {{COMP_ID, "98=0|108=30|141=X|95=6|96=100000|554=secret1", "Incorrect data format for field id 141"},
         {"2002,12345,1", "98=0|108=abc|141=Y|95=6|96=100000|554=secret1",
          "Incorrect data format for field id 108"}},
    };
    for (const auto &round : rounds) {
        std::vector<std::unique_ptr<fixwire::Client>> clients;
        for (const auto &c : round) {
            SCOPED_TRACE(c.text);
            clients.emplace_back(new fixwire::Client(f.fix.port(), c.sender));
            ASSERT_TRUE(clients.back()->send("A", c.fields));
            const std::string logout = clients.back()->read(WAIT_MS);
            EXPECT_EQ(fixwire::field(logout, 35), "5") << logout << f.logs();
            EXPECT_EQ(fixwire::field(logout, 58), c.text) << logout;
        }
        for (size_t i = 0; i < clients.size(); ++i)
            EXPECT_TRUE(clients[i]->wait_closed(10000)) << round[i].text << "\n" << f.logs();
    }
    const std::string logs = f.logs();
    EXPECT_EQ(logs.find("] logged on to session ["), std::string::npos) << logs;
    EXPECT_NE(logs.find("]: its Logon was refused with a Logout"), std::string::npos) << logs;
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 2300), 0u);

    // The sessions and their places are free: a good Logon goes through.
    fixwire::Client client(f.fix.port(), COMP_ID);
    EXPECT_FALSE(open_trading(client).empty()) << f.logs();
}

// Once a Logon is refused, nothing the client sends on that connection is taken: a corrected
// Logon gets no Logon reply and signs nobody on, an order after it reaches no exchange, and the
// connection closes; a Logout that answers the gateway's closes it at once.
TEST(FixTrading, NothingIsTakenAfterARefusedLogon) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    const struct {
        const char *name;
        const char *fields;
        const char *text;
        bool answer_logout;  // the client answers the Logout instead of correcting its Logon
    } cases[] = {
        // First, while the session still expects sequence number 1.
        {"no reset of sequence numbers", "98=0|108=30|141=N|95=6|96=100000|554=secret1",
         "ResetSeqNumFlag is Invalid", false},
        {"heart beat interval", "98=0|108=31|141=Y|95=6|96=100000|554=secret1", "Invalid value for field id 108",
         false},
        {"password too long", "98=0|108=30|141=Y|95=6|96=100000|554=secret123", "Invalid Length for field id 554",
         false},
        {"reset flag not a flag", "98=0|108=30|141=X|95=6|96=100000|554=secret1",
         "Incorrect data format for field id 141", false},
        {"encryption", "98=1|108=30|141=Y|95=6|96=100000|554=secret1", "Invalid value for field id 98", false},
        {"Logout answered", "98=0|108=30|141=Y|95=6|96=100000", "Field not found 554", true},
    };
    // Two users at a time, so that the waits for the close overlap.
    const char *const senders[] = {COMP_ID, "2002,12345,1"};
    constexpr size_t round = sizeof senders / sizeof senders[0];
    for (size_t first = 0; first < sizeof cases / sizeof cases[0]; first += round) {
        std::vector<std::unique_ptr<fixwire::Client>> clients;
        for (size_t i = first; i < first + round && i < sizeof cases / sizeof cases[0]; ++i) {
            const auto &c = cases[i];
            SCOPED_TRACE(c.name);
            clients.emplace_back(new fixwire::Client(f.fix.port(), senders[i - first]));
            fixwire::Client &client = *clients.back();
            ASSERT_TRUE(client.send("A", c.fields));
            const std::string logout = client.read(WAIT_MS);
            ASSERT_EQ(fixwire::field(logout, 35), "5") << logout << f.logs();
            EXPECT_EQ(fixwire::field(logout, 58), c.text) << logout;
            if (c.answer_logout) {
                ASSERT_TRUE(client.send("5", ""));
            } else {
                ASSERT_TRUE(client.send("A", LOGON));
                ASSERT_TRUE(client.send("D", order(60 + static_cast<int>(i))));
            }
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE(cases[first + i].name);
            std::string answered;
            for (std::string message; !(message = clients[i]->read(10000)).empty();) answered += message + "\n";
            EXPECT_EQ(answered, "") << f.logs();
            EXPECT_TRUE(clients[i]->wait_closed(0)) << f.logs();
        }
    }
    const std::string logs = f.logs();
    EXPECT_EQ(logs.find("] logged on to session ["), std::string::npos) << logs;
    EXPECT_NE(logs.find("] sends after its refused Logon"), std::string::npos) << logs;
    EXPECT_NE(logs.find("]: its Logon was refused with a Logout, which the client answered"), std::string::npos)
        << logs;
    for (const uint16_t transcode : {2300, 1600, 20000})
        EXPECT_EQ(peer_recorder_requests(f.run.recorder(), transcode), 0u) << transcode;

    // The sessions are free: a Logon on a new connection goes through.
    fixwire::Client client(f.fix.port(), COMP_ID);
    EXPECT_FALSE(open_trading(client).empty()) << f.logs();
}

std::string comp_id(int user) { return std::to_string(user) + ",12345,1"; }

// A user the exchange refuses, at its sign-on or at the system information, gets one Logout
// whose Text is the exchange's error code and nothing else, whether or not it answers; the
// connection closes and never counts as logged on.
TEST(FixTrading, UserRefusedByTheExchangeGetsOneLogoutWithItsErrorCode) {
    FixRun f(nullptr, {}, 3);
    ASSERT_TRUE(f.ready());
    const struct {
        const char *name;
        int step;
        int16_t code;
        bool answer_logout;
    } cases[] = {
        {"sign-on", SIM_STEP_USER_SIGNON, 16001, false},
        {"system information", SIM_STEP_SYSTEM_INFORMATION, 16042, false},
        {"sign-on, Logout answered", SIM_STEP_USER_SIGNON, 16001, true},
    };
    int user = TRADER;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        exchange_sim_refuse(f.run.sim(), SIM_STEP_USER_SIGNON, 0);
        exchange_sim_refuse(f.run.sim(), SIM_STEP_SYSTEM_INFORMATION, 0);
        exchange_sim_refuse(f.run.sim(), c.step, c.code);
        fixwire::Client client(f.fix.port(), comp_id(user++));
        ASSERT_TRUE(client.send("A", LOGON));
        const std::string logout = client.read(WAIT_MS);
        ASSERT_EQ(fixwire::field(logout, 35), "5") << logout << f.logs();
        EXPECT_EQ(fixwire::field(logout, 34), "1") << logout;
        EXPECT_EQ(fixwire::field(logout, 58), std::to_string(c.code)) << logout;
        if (c.answer_logout) {
            ASSERT_TRUE(client.send("5", ""));
        }
        std::string more;
        for (std::string message; !(message = client.read(WAIT_MS)).empty();) more += message + "\n";
        EXPECT_EQ(more, "") << f.logs();
        EXPECT_TRUE(client.wait_closed(0));
    }
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 2300), 3u);
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 1600), 1u);
    EXPECT_TRUE(eventually([&] { return count_of(f.logs(), "]: its Logon was refused with a Logout") == 3u; }))
        << f.logs();
    EXPECT_EQ(f.logs().find("] logged on to session ["), std::string::npos) << f.logs();
}

// A FIX engine that starts many sessions from one host at once: every Logon that names a session
// of its own is taken and leaves its address's places (8) to others, while the exchange holds its
// answers; the gateway logs each client logged on only once its Logon reply has gone. Connections
// that send nothing, or whose Logon the gateway refuses, still hold the places: a ninth is refused.
TEST(FixTrading, ManySessionsOfOneAddressLogOnAtOnceWhileTheExchangeHoldsItsAnswers) {
    constexpr int SESSIONS = 12;
    constexpr int PER_ADDRESS = 8;
    constexpr int REFUSED = PER_ADDRESS / 2;
    FixRun f([](exchange_sim_config_struct *config) { config->hold_system_information = true; }, {},
             SESSIONS + 1 + REFUSED);
    ASSERT_TRUE(f.ready());
    // Every session connects before any sends its Logon, more than its address has places; the
    // pause lets the gateway take every connection first.
    std::vector<std::unique_ptr<fixwire::Client>> waiting;
    for (int i = 0; i < SESSIONS; ++i) {
        waiting.emplace_back(new fixwire::Client(f.fix.port(), comp_id(TRADER + i)));
        ASSERT_TRUE(waiting.back()->connected());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto &client : waiting) ASSERT_TRUE(client->send("A", LOGON));
    // Every sign-on accepted, every system information held.
    ASSERT_TRUE(eventually([&] { return peer_recorder_requests(f.run.recorder(), 1600) == SESSIONS; }))
        << f.logs();
    EXPECT_EQ(f.logs().find("] logged on to session ["), std::string::npos) << f.logs();

    {
        std::vector<std::unique_ptr<fixwire::Client>> holding;
        for (int i = 0; i < REFUSED; ++i) {
            holding.emplace_back(new fixwire::Client(f.fix.port(), comp_id(TRADER + SESSIONS + 1 + i)));
            ASSERT_TRUE(holding.back()->send("A", "98=0|108=30|141=Y|95=6|96=100000"));
            EXPECT_EQ(fixwire::field(holding.back()->read(WAIT_MS), 58), "Field not found 554");
        }
        for (int i = REFUSED; i < PER_ADDRESS; ++i) holding.emplace_back(new fixwire::Client(f.fix.port(), "SILENT"));
        fixwire::Client ninth(f.fix.port(), comp_id(TRADER + SESSIONS));
        EXPECT_TRUE(ninth.wait_closed(WAIT_MS));
        EXPECT_TRUE(eventually([&] {
            return f.logs().find("]: [8] connections from its address have not logged on") != std::string::npos;
        })) << f.logs();
    }

    exchange_sim_release_system_information(f.run.sim());
    for (const auto &client : waiting) {
        EXPECT_FALSE(client->read_type("A", WAIT_MS).empty()) << f.logs();
    }
    EXPECT_TRUE(eventually([&] { return count_of(f.logs(), "] logged on to session [") == SESSIONS; }))
        << f.logs();
    fixwire::Client again(f.fix.port(), comp_id(TRADER + SESSIONS));
    EXPECT_FALSE(open_trading(again).empty()) << f.logs();
    EXPECT_EQ(count_of(f.logs(), "Refused FIX connection"), 1u) << f.logs();
}

struct refusal_case {
    const char *name;
    std::string fields;
    const char *reason;
    const char *text;
};

TEST(FixTrading, HandlerRefusalsCarryTheirTexts) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();
    const std::string instrument = "48=35001|460=7|167=FUT|200=202612|205=31|204=1|38=50|40=2|44=21000.50|59=0|376=0|11=5";
    const refusal_case cases[] = {
        {"no symbol", "21=1|54=1|" + instrument, "5", "Field not found 55"},
        {"side", "21=1|55=VELDX|54=3|" + instrument, "0", "Side is Invalid"},
        {"handling instruction", "21=2|55=VELDX|54=1|" + instrument, "0", "HandInst is Invalid"},
        {"product", order(5, "").replace(order(5, "").find("460=7"), 5, "460=9"), "0", "Product is Invalid"},
        {"security type", order(5, "").replace(order(5, "").find("167=FUT"), 7, "167=XYZ"), "0", "SecurityType is Invalid"},
        {"quantity", order(5, "").replace(order(5, "").find("38=50"), 5, "38=0"), "0", "Invalid value for field id 38"},
        {"time in force", order(5, "").replace(order(5, "").find("59=0"), 4, "59=6"), "0", "Unsupported value for TimeInForce "},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send("D", c.fields));
        const std::string reject = client.read_type("j", WAIT_MS);
        EXPECT_EQ(fixwire::field(reject, 380), c.reason) << reject;
        EXPECT_EQ(fixwire::field(reject, 58), c.text) << reject;
        EXPECT_EQ(fixwire::field(reject, 372), "D");
    }
    // Refused orders never reach the exchange.
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 20000), 0u);
}

// An order with a value that does not convert gets the engine's session-level Reject naming the
// tag, and the session carries on: the next good order trades.
TEST(FixTrading, MalformedNumbersAreAnsweredAndTheNextOrderTrades) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();
    ASSERT_TRUE(client.send("D", order(70)));
    const std::string entered = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(entered, 150), "0") << entered;
    const std::string replace = "14=0|6000=20261213-04:00:00|37=" + fixwire::field(entered, 37);

    const struct {
        const char *name;
        const char *type;
        std::string fields;
        const char *tag;
    } cases[] = {
        {"quantity", "D", order(71).replace(order(71).find("38=50"), 5, "38=abc"), "38"},
        {"price", "D", order(72).replace(order(72).find("44=21000.50"), 11, "44=1.2.3"), "44"},
        {"replacing price", "G",
         order(73, replace).replace(order(73, replace).find("44=21000.50"), 11, "44=x"), "44"},
    };
    int good = 80;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int seq = client.next_seq();
        ASSERT_TRUE(client.send(c.type, c.fields));
        const std::string reject = client.read_type("3", WAIT_MS);
        EXPECT_EQ(fixwire::field(reject, 45), std::to_string(seq)) << reject << f.logs();
        EXPECT_EQ(fixwire::field(reject, 371), c.tag) << reject;
        EXPECT_EQ(fixwire::field(reject, 372), c.type) << reject;
        EXPECT_EQ(fixwire::field(reject, 373), "6") << reject;
        EXPECT_EQ(fixwire::field(reject, 58), "Incorrect data format for value") << reject;

        ASSERT_TRUE(client.send("D", order(good)));
        const std::string report = client.read_type("8", WAIT_MS);
        EXPECT_EQ(fixwire::field(report, 11), std::to_string(good)) << report << client.skipped();
        EXPECT_EQ(fixwire::field(report, 150), "0") << report;
        ++good;
    }
    // The malformed orders never reached the exchange; the good ones did.
    EXPECT_EQ(peer_recorder_requests(f.run.recorder(), 20000), 1u + 3u);
    EXPECT_NE(f.logs().find("Incorrect data format for value"), std::string::npos);
}


// The fields with the value of the nth occurrence of tag replaced.
std::string with_field(const std::string &fields, int tag, const std::string &value, int occurrence = 1) {
    std::string text(1, '|');  // built by appends: GCC 12 -O3 misreads "|" + std::string
    text.append(fields).push_back('|');
    std::string key(1, '|');
    key.append(std::to_string(tag)).push_back('=');
    size_t at = std::string::npos;
    for (int seen = 0; seen < occurrence; ++seen) {
        at = text.find(key, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << key << " in " << fields;
            return fields;
        }
    }
    const size_t start = at + key.size();
    text.replace(start, text.find('|', start) - start, value);
    return text.substr(1, text.size() - 2);
}

// Values the exchange would get as something else (a price cut to hundredths, a quantity cut to
// a whole number, a ClOrdID that comes back as another, an expiry that does not exist or wraps,
// an OrderID, PosMaintRptRefID or ComplianceID read as far as it has digits, a ComplianceID too
// small for the 8-byte value to carry as written, a modification time that wraps) are refused
// with the answer for a value the gateway will not take, and nothing reaches the
// exchange for them; the same values without surplus digits go through and come back as sent.
TEST(FixTrading, ValuesTheExchangeWouldGetAlteredAreRefused) {
    FixRun f([](exchange_sim_config_struct *config) { config->trade_every = 1; });
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();

    const std::string order_fields = "48=35001|55=VELDX|460=7|167=OPT|202=125.50|201=1|206=S|200=202802|205=29|"
                                     "204=1|54=2|38=75.0|111=10.0|40=2|44=101.250|59=0|376=0|11=42";
    const std::string option = "21=1|" + order_fields;
    const std::string stop_limit = with_field(option, 40, "4") + "|99=101.000";
    const std::string replace = with_field(order_fields, 11, "43") + "|14=40|6000=20261213-04:00:00|37=1";
    const std::string cancel = "54=1|40=2|11=44|48=35001|55=VELDX|460=7|167=FUT|200=202802|205=29|38=25|37=1";
    const std::string option_leg = "609=OPT|611=20280229|612=125.50|613=S|6009=1|624=1|685=50.0|566=12.50";
    const std::string future_leg = "609=FUT|611=20280229|624=2|685=50|566=0";
    const std::string spread = "204=1|376=7|11=31|40=2|59=3|555=2|600=VELDX|602=35001|607=7|" + option_leg +
                               "|600=VELDX|602=35002|607=7|" + future_leg + "|6008=2";
    const std::string spread_change = "37=1|6013=N|204=1|376=7|11=32|555=2|600=VELDX|602=35001|607=7|" + option_leg +
                                      "|6011=0|600=VELDX|602=35002|607=7|" + future_leg +
                                      "|6011=0|6000=20261213-04:00:00";
    const std::string exercise = "48=35001|55=VELDX|460=7|167=OPT|202=125.50|201=0|206=L|200=202802|205=29|204=1|"
                                 "53=75.0|709=1|710=42|712=1";
    const std::string exercise_change = with_field(exercise, 712, "2") + "|714=1|6000=20261213-04:00:00";
    const char *past_the_host = "20480118-21:44:08";  // 2048-01-19 03:14:08 on the exchange's clock
    const auto tiny = [](size_t zeros) {  // "0.", zeros zeros, "1"
        std::string text("0.");
        text.append(zeros, '0').push_back('1');
        return text;
    };
    const std::string gone_to_zero = tiny(400);
    const std::string short_of_digits = tiny(310);  // goes as 9.99999999999948e-312
    const std::string held_tiny = tiny(299);        // 1e-300
    const struct {
        const char *name;
        const char *type;
        std::string fields;
        int tag;
    } refused[] = {
        {"sell limit past the hundredths", "D", with_field(option, 44, "2.675"), 44},
        {"stop price past the hundredths", "D", with_field(stop_limit, 99, "101.005"), 99},
        {"strike past the hundredths", "D", with_field(option, 202, "125.555"), 202},
        {"fractional quantity", "D", with_field(option, 38, "75.9"), 38},
        {"fractional disclosed quantity", "D", with_field(option, 111, "10.5"), 111},
        {"ClOrdID with letters", "D", with_field(option, 11, "ABC123"), 11},
        {"ClOrdID with leading zeros", "D", with_field(option, 11, "000042"), 11},
        {"ClOrdID with a sign", "D", with_field(option, 11, "+42"), 11},
        {"ClOrdID with a blank", "D", with_field(option, 11, "4 2"), 11},
        {"day the month does not have", "D", with_field(option, 205, "30"), 205},
        {"day past the host's last", "D", with_field(with_field(option, 200, "204801"), 205, "31"), 205},
        {"month past the host's last", "D", with_field(with_field(option, 200, "204802"), 205, "01"), 200},
        {"month before the host's first", "D", with_field(with_field(option, 200, "197912"), 205, "31"), 200},
        {"replacing price past the hundredths", "G", with_field(replace, 44, "101.255"), 44},
        {"fractional filled quantity", "G", with_field(replace, 14, "40.5"), 14},
        {"replacing ClOrdID with letters", "G", with_field(replace, 11, "X43"), 11},
        {"fractional cancelled quantity", "F", with_field(cancel, 38, "25.5"), 38},
        {"cancelling ClOrdID with leading zeros", "F", with_field(cancel, 11, "044"), 11},
        {"cancellation of a day that does not exist", "F", with_field(cancel, 205, "30"), 205},
        {"leg price past the hundredths", "U1", with_field(spread, 566, "12.505"), 566},
        {"leg strike past the hundredths", "U1", with_field(spread, 612, "125.555"), 612},
        {"fractional leg quantity", "U1", with_field(spread, 685, "50.5", 2), 685},
        {"leg maturity that does not exist", "U1", with_field(spread, 611, "20260230", 2), 611},
        {"leg maturity past the host's last", "U1", with_field(spread, 611, "20480131"), 611},
        {"spread ClOrdID with letters", "U1", with_field(spread, 11, "ABC123"), 11},
        {"fractional leg filled quantity", "U2", with_field(spread_change, 6011, "0.5", 2), 6011},
        {"replacing leg price past the hundredths", "U2", with_field(spread_change, 566, "12.555"), 566},
        {"fractional shares", "U4", with_field(exercise, 53, "75.9"), 53},
        {"exercised strike past the hundredths", "U4", with_field(exercise, 202, "125.555"), 202},
        {"exercise of a day that does not exist", "U4", with_field(exercise, 205, "30"), 205},
        // Identifiers read as the longest numeric prefix would name another order or report.
        {"replaced OrderID with letters after its digits", "G", with_field(replace, 37, "1000000000000059abc"), 37},
        {"replaced OrderID with a fraction", "G", with_field(replace, 37, "1000000000000059.7"), 37},
        {"cancelled OrderID with letters", "F", with_field(cancel, 37, "ABC"), 37},
        {"cancelled OrderID with a sign", "F", with_field(cancel, 37, "-1"), 37},
        {"changed multileg OrderID with letters", "U2", with_field(spread_change, 37, "ABC"), 37},
        {"PosMaintRptRefID with letters", "U4", with_field(exercise_change, 714, "1000000000000059abc"), 714},
        {"PosMaintRptRefID with a fraction", "U4", with_field(exercise_change, 714, "7.5"), 714},
        {"ComplianceID with letters", "D", with_field(option, 376, "ABC"), 376},
        {"ComplianceID with letters after its digits", "D", with_field(option, 376, "12abc"), 376},
        {"replacing ComplianceID with an exponent", "G", with_field(replace, 376, "1e3"), 376},
        {"cancelling ComplianceID with a blank", "F", cancel + "|376=12 3", 376},
        {"spread ComplianceID with letters", "U1", with_field(spread, 376, "ABC"), 376},
        {"changed multileg ComplianceID with letters", "U2", with_field(spread_change, 376, "7x"), 376},
        {"ComplianceID that would go as 0", "D", with_field(option, 376, gone_to_zero), 376},
        {"replacing ComplianceID short of digits", "G", with_field(replace, 376, short_of_digits), 376},
        {"modification past the host's last second", "G", with_field(replace, 6000, past_the_host), 6000},
        {"multileg change past the host's last second", "U2", with_field(spread_change, 6000, past_the_host), 6000},
        {"exercise change past the host's last second", "U4", with_field(exercise_change, 6000, past_the_host),
         6000},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const int seq = client.next_seq();
        ASSERT_TRUE(client.send(c.type, c.fields));
        // The answer is the next message: an order that went through shows here as its report.
        std::string reject = client.read(WAIT_MS);
        while (fixwire::field(reject, 35) == "0") reject = client.read(WAIT_MS);
        EXPECT_EQ(fixwire::field(reject, 35), "j") << reject << f.logs();
        EXPECT_EQ(fixwire::field(reject, 58), "Invalid value for field id " + std::to_string(c.tag)) << reject;
        EXPECT_EQ(fixwire::field(reject, 380), "0") << reject;
        EXPECT_EQ(fixwire::field(reject, 372), c.type) << reject;
        EXPECT_EQ(fixwire::field(reject, 45), std::to_string(seq)) << reject;
    }

    // The plain forms go through and come back as sent: the entry with its ClOrdID, price, strike,
    // quantities and expiry, its fill with the whole quantity at that price; the spread's
    // legs and the exercise likewise. A tiny ComplianceID the 8-byte value carries is taken.
    ASSERT_TRUE(client.send("D", with_field(option, 376, held_tiny)));
    const std::string entered = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(entered, 150), "0") << entered << client.skipped();
    const std::string filled = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(filled, 150), "2") << filled << client.skipped();
    ASSERT_TRUE(client.send("U1", spread));
    const std::string legs = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(legs, 555), "2") << legs << client.skipped();
    ASSERT_TRUE(client.send("U4", exercise));
    const std::string position = client.read_type("U5", WAIT_MS);
    ASSERT_FALSE(position.empty()) << client.skipped();
    const struct {
        const std::string &report;
        int tag;
        const char *value;
    } echoed[] = {
        {entered, 11, "42"},     {entered, 44, "101.25"},   {entered, 202, "125.5"}, {entered, 111, "10"},
        {entered, 38, "75"},     {entered, 151, "75"},
        {entered, 200, "202802"}, {entered, 205, "29"},     {filled, 32, "75"},      {filled, 31, "101.25"},
        {filled, 38, "75"},      {filled, 200, "202802"},   {filled, 205, "29"},     {legs, 11, "31"},
        {legs, 612, "125.5"},    {legs, 566, "12.5"},       {legs, 685, "50"},       {legs, 611, "20280229"},
        {position, 53, "75"},    {position, 202, "125.5"},  {position, 200, "202802"}, {position, 205, "29"},
    };
    for (const auto &e : echoed)
        EXPECT_EQ(fixwire::field(e.report, e.tag), e.value) << e.tag << " in " << e.report;

    // The exchange received the accepted requests only.
    const struct {
        uint16_t transcode;
        uint64_t count;
    } received[] = {
        {20000, 1}, {20040, 0}, {20070, 0}, {2000, 0}, {2040, 0}, {2070, 0}, {2100, 0}, {2102, 1},
        {2104, 0},  {2106, 0},  {2118, 0},  {4000, 1}, {4005, 0}, {4008, 0},
    };
    for (const auto &r : received)
        EXPECT_EQ(peer_recorder_requests(f.run.recorder(), r.transcode), r.count) << r.transcode;
    EXPECT_TRUE(client.read_type("j", 0).empty()) << client.skipped();
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

// The identifiers' plain forms go to the exchange as before and name the order they named: an
// OrderID as the reports write it, with or without a point and zeros; a PosMaintRptRefID; a
// ComplianceID that is a number; the modification time of the moment.
TEST(FixTrading, IdentifiersInTheirPlainFormsNameTheirOrders) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();
    char now[32];
    const time_t seconds = std::time(nullptr);
    std::tm utc{};
    strftime(now, sizeof now, "%Y%m%d-%H:%M:%S", gmtime_r(&seconds, &utc));
    const std::string modified = std::string("6000=") + now;

    ASSERT_TRUE(client.send("D", with_field(order(91), 376, "12345")));
    const std::string entered = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(entered, 150), "0") << entered << client.skipped();
    const std::string order_id = fixwire::field(entered, 37);
    const std::string legs = "555=2|600=VELDX|602=35001|607=7|609=FUT|611=20261231|624=1|685=50|566=12.5";
    const std::string second_leg = "600=VELDX|602=35002|607=7|609=FUT|611=20261231|624=2|685=50|566=0";
    ASSERT_TRUE(client.send("U1", "204=1|376=12345|11=94|40=2|" + legs + "|" + second_leg + "|6008=1"));
    const std::string spread = client.read_type("8", WAIT_MS);
    ASSERT_EQ(fixwire::field(spread, 150), "0") << spread << client.skipped();
    const std::string spread_id = fixwire::field(spread, 37);
    ASSERT_TRUE(client.send("U4", "48=35001|55=VELDX|460=7|167=OPT|202=125.5|201=0|206=L|200=202612|205=31|204=1|"
                                  "53=75|709=1|710=42|712=1"));
    const std::string exercised = client.read_type("U5", WAIT_MS);
    const std::string report_id = fixwire::field(exercised, 721);
    ASSERT_FALSE(report_id.empty()) << exercised << client.skipped();

    const struct {
        const char *name;
        const char *type;
        std::string fields;
        const char *answer;  // message type of the exchange's answer
        int tag;             // that names the order or report
        const std::string &number;
    } cases[] = {
        {"replacement", "G", order(92, modified + "|14=0|37=" + order_id), "8", 37, order_id},
        {"replacement in the reports' form", "G", order(93, modified + "|14=0|37=" + order_id + ".0"), "8", 37,
         order_id},
        {"multileg change in the reports' form", "U2",
         "37=" + spread_id + ".000000|6013=N|204=1|376=12345|11=95|" + legs + "|6011=0|" + second_leg + "|6011=0|" +
             modified,
         "8", 37, spread_id},
        {"exercise change", "U4",
         "48=35001|55=VELDX|460=7|167=OPT|202=125.5|201=0|206=L|200=202612|205=31|204=1|53=70|709=1|710=43|712=2|"
         "714=" + report_id + "|" + modified,
         "U5", 721, report_id},
        {"cancellation", "F",
         "54=1|40=2|11=96|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|376=12345|37=" + order_id, "8", 37,
         order_id},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(c.type, c.fields));
        const std::string answer = client.read(WAIT_MS);
        ASSERT_EQ(fixwire::field(answer, 35), c.answer) << answer << f.logs();
        EXPECT_EQ(fixwire::field(answer, c.tag), c.number) << answer;
    }
    const struct {
        uint16_t transcode;
        uint64_t count;
    } received[] = {{20000, 1}, {20040, 2}, {20070, 1}, {2100, 1}, {2118, 1}, {4000, 1}, {4005, 1}};
    for (const auto &r : received)
        EXPECT_EQ(peer_recorder_requests(f.run.recorder(), r.transcode), r.count) << r.transcode;
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

}  // namespace

// What a trading host refuses, it refuses: a second cancellation, a replace of a cancelled or
// filled order, a cancellation of a filled order and a change of an order it does not know each
// get an OrderCancelReject with the exchange's error code, and a refused replace brings nothing
// back. A refused entry tells its quantity. Every fill, at once or on the exchange's initiative,
// has an ExecID of its own.
TEST(FixTrading, ChangesOfOrdersThatAreGoneAreRefusedAndEveryFillIsItsOwn) {
    FixRun f([](exchange_sim_config_struct *config) {
        config->trade_every = 2;
        config->reject_volume = 13;
    });
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();

    // Four orders, each filled in full: the first and third by a trade the exchange sends on
    // command, the second and fourth at once.
    std::vector<std::string> order_ids;
    std::set<std::string> exec_ids;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(client.send("D", order(61 + i)));
        const std::string entered = client.read_type("8", WAIT_MS);
        ASSERT_EQ(fixwire::field(entered, 150), "0") << entered << client.skipped();
        order_ids.push_back(fixwire::field(entered, 37));
        if (i % 2 == 0) exchange_sim_send_event(f.run.sim(), TRADER, 2222);
        const std::string fill = client.read_type("8", WAIT_MS);
        EXPECT_EQ(fixwire::field(fill, 150), "2") << fill << client.skipped();
        EXPECT_EQ(fixwire::field(fill, 37), order_ids.back()) << fill;
        EXPECT_EQ(fixwire::field(fill, 32), "50") << fill;
        exec_ids.insert(fixwire::field(fill, 17));
    }
    EXPECT_EQ(exec_ids.size(), 4u);
    EXPECT_EQ(exec_ids.count(""), 0u);

    // A refused entry tells the order's quantity.
    std::string small = order(69);
    small.replace(small.find("38=50"), 5, "38=13");
    ASSERT_TRUE(client.send("D", small));
    const std::string refused = client.read_type("8", WAIT_MS);
    EXPECT_EQ(fixwire::field(refused, 150), "8") << refused;
    EXPECT_EQ(fixwire::field(refused, 38), "13") << refused;
    EXPECT_EQ(fixwire::field(refused, 151), "13") << refused;

    // An order cancelled by the client.
    ASSERT_TRUE(client.send("D", order(70)));
    const std::string cancelled = fixwire::field(client.read_type("8", WAIT_MS), 37);
    ASSERT_TRUE(client.send("F", "54=1|40=2|11=71|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|37=" + cancelled));
    EXPECT_EQ(fixwire::field(client.read_type("8", WAIT_MS), 150), "4") << client.skipped();

    const struct {
        const char *name;
        const char *type;
        std::string order_id;
    } cases[] = {
        {"second cancellation", "F", cancelled},
        {"replace of a cancelled order", "G", cancelled},
        {"cancellation after the refused replace", "F", cancelled},
        {"replace of an order filled at once", "G", order_ids[1]},
        {"cancellation of an order filled at once", "F", order_ids[1]},
        {"replace of an order filled on command", "G", order_ids[0]},
        {"cancellation of an order filled on command", "F", order_ids[2]},
        {"replace of an order the exchange does not know", "G", "1000000000099999"},
        {"cancellation of an order the exchange does not know", "F", "1000000000099999"},
    };
    int clordid = 80;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++clordid);
        const bool replace = std::string(c.type) == "G";
        ASSERT_TRUE(client.send(c.type, replace ? order(clordid, "14=0|6000=20261213-04:00:00|37=" + c.order_id)
                                                : "54=1|40=2|11=" + id +
                                                      "|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|37=" +
                                                      c.order_id));
        // The answer is the next message: an order that was changed shows here as its report.
        std::string reject = client.read(WAIT_MS);
        while (fixwire::field(reject, 35) == "0") reject = client.read(WAIT_MS);
        EXPECT_EQ(fixwire::field(reject, 35), "9") << reject << f.logs();
        EXPECT_EQ(fixwire::field(reject, 11), id) << reject;
        EXPECT_EQ(fixwire::field(reject, 37), c.order_id) << reject;
        EXPECT_EQ(fixwire::field(reject, 434), replace ? "2" : "1") << reject;
        EXPECT_EQ(fixwire::field(reject, 58), std::to_string(SIM_NO_SUCH_ORDER_ERROR)) << reject;
    }
    EXPECT_EQ(peer_recorder_responses(f.run.recorder(), 20074), 0u);
    EXPECT_EQ(peer_recorder_responses(f.run.recorder(), 20075), 1u);
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}

// The exchange's burst of trades for a FIX user fills his order a lot at a time, then the one the
// exchange books for him once that is filled: each report tells the order's account, side and
// instrument, and has an ExecID of its own.
TEST(FixTrading, BurstTradesReportTheOrdersTheyFill) {
    FixRun f;
    ASSERT_TRUE(f.ready());
    fixwire::Client client(f.fix.port(), COMP_ID);
    ASSERT_FALSE(open_trading(client).empty()) << f.logs();
    std::string sell = order(91);
    sell.replace(sell.find("204=1"), 5, "204=0|1=AC7788|440=CLR0001");
    sell.replace(sell.find("54=1"), 4, "54=2");
    sell.replace(sell.find("38=50"), 5, "38=3");
    ASSERT_TRUE(client.send("D", sell));
    ASSERT_EQ(fixwire::field(client.read_type("8", WAIT_MS), 150), "0") << client.skipped();

    const struct {
        const char *side, *account, *symbol, *leaves, *exec_type;
    } fills[] = {
        {"2", "AC7788", "VELDX", "2", "1"},   {"2", "AC7788", "VELDX", "1", "1"},
        {"2", "AC7788", "VELDX", "0", "2"},   {"1", "CL0001", "ACMEIDX", "1", "1"},
        {"1", "CL0001", "ACMEIDX", "0", "2"},
    };
    exchange_sim_send_burst(f.run.sim(), static_cast<int>(std::size(fills)), TRADER);
    std::set<std::string> exec_ids;
    for (const auto &fill : fills) {
        const std::string report = client.read_type("8", WAIT_MS);
        ASSERT_FALSE(report.empty()) << client.skipped() << f.logs();
        EXPECT_EQ(fixwire::field(report, 150), fill.exec_type) << report;
        EXPECT_EQ(fixwire::field(report, 54), fill.side) << report;
        EXPECT_TRUE(fixwire::field(report, 1).starts_with(fill.account)) << report;
        EXPECT_TRUE(fixwire::field(report, 55).starts_with(fill.symbol)) << report;
        EXPECT_EQ(fixwire::field(report, 167), "FUT") << report;
        EXPECT_EQ(fixwire::field(report, 32), "1") << report;
        EXPECT_EQ(fixwire::field(report, 151), fill.leaves) << report;
        exec_ids.insert(fixwire::field(report, 17));
    }
    EXPECT_EQ(exec_ids.size(), std::size(fills));
    EXPECT_EQ(exec_ids.count(""), 0u);
    EXPECT_EQ(f.run.recorder_errors(), 0u) << f.run.recorder_error();
}
