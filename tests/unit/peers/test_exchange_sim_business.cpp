// The simulated exchange's business beyond the logon, played against by a bare host link: spreads
// and exercise requests with their answers and refusals, single-order refusals and fills, what the
// exchange keeps of an order and its confirmations carry, the journal download, and the news,
// give-up and event commands.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "exchange_sim_core.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "peer_responses.h"
#include "peer_test_support.h"
#include "exchange_sim_test_support.h"

namespace {

using namespace sim_test;

constexpr int32_t MAGIC = 13;
constexpr int16_t REJECT = 16004;
constexpr double FIRST = 1000000000000001.0;

int16_t error_of(const peer_market_struct *m, const std::vector<uint8_t> &u) {
    return int16_t(get_be16(u.data() + m->error_offset));
}
uint16_t transcode_of(const peer_market_struct *m, const std::vector<uint8_t> &u) {
    return u.size() < size_t(m->header_size) ? 0 : get_be16(u.data() + m->transcode_offset);
}

TEST(ExchangeSimBusiness, SpreadsAndExerciseRequestsGetTheirAnswers) {
    // of: the row whose confirmed number the request names (-1: none, the entry's 0). remaining,
    // filled: each leg's in the answer.
    struct row {
        uint16_t request;
        int legs;
        int32_t volume;
        int32_t filled;
        int of;
        uint16_t answer;
        bool refused;
        int32_t remaining;
        int32_t answered_filled;
    };
    const row rows[] = {
        {2102, 2, 25, 0, -1, 2125, false, 25, 0},  // 0
        {2104, 3, 25, 0, -1, 2126, false, 25, 0},  // 1
        {2100, 2, 25, 0, -1, 2124, false, 25, 0},  // 2
        {2100, 2, MAGIC, 0, -1, 2154, true, MAGIC, 0},
        {2102, 2, MAGIC, 0, -1, 2155, true, MAGIC, 0},
        {2104, 3, MAGIC, 0, -1, 2156, true, MAGIC, 0},
        // The modification asks for 14 of which it says 4 were filled; the exchange filled none.
        {2118, 2, 10, 4, 2, 2136, false, 14, 0},
        {2118, 2, MAGIC, 0, 2, 2133, true, MAGIC, 0},
        // A cancellation tells what the order had left; a refused one comes back as asked.
        {2106, 2, 0, 0, 0, 2131, false, 25, 0},
        {2106, 3, 0, 0, 1, 2132, false, 25, 0},
        {2106, 2, 0, MAGIC, 2, 2127, true, 0, MAGIC},
        {2106, 2, 0, 0, 2, 2130, false, 14, 0},
        {4000, 0, 75, 0, -1, 4002, false, 0, 0},  // 12
        {4005, 0, 60, 0, 12, 4007, false, 0, 0},
        {4008, 0, 60, 0, 12, 4010, false, 0, 0},
        {4000, 0, MAGIC, 0, -1, 4000, true, 0, 0},
    };
    for (const auto &market : {std::pair{PEER_MARKET_FO, 4}, std::pair{PEER_MARKET_CD, 2}}) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = market.first;
        config.user_id_size = market.second;
        config.reject_volume = MAGIC;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        const peer_market_struct *m = peer_market_get(market.first, market.second);
        signed_on_link link(s, m);
        ASSERT_NE(link.host, nullptr);
        const int shift = m->header_size - PEER_LONG_HEADER;
        std::vector<double> numbers;
        double next_number = FIRST;
        for (size_t i = 0; i < std::size(rows); ++i) {
            const row &r = rows[i];
            const std::string what = std::string(m->name) + " row " + std::to_string(i);
            const double named = r.of < 0 ? 0.0 : numbers[r.of];
            std::vector<uint8_t> request(512);
            const bool exercise = r.request >= 4000;
            if (exercise) {
                peer_exercise_struct e{};
                e = {r.request, 1001, 42001, "OPTIDX", "ACMEIDX", r.volume, named, "42", 1, "AB", 3};
                request.resize(peer_build_exercise(m, request.data(), &e));
            } else {
                peer_spread_struct sp{};
                sp.transcode = r.request;
                sp.user_id = 1001;
                sp.reference = 0xC1000000u + uint32_t(i);
                sp.order_number = named;
                sp.price_difference = 250;
                sp.broker_id = "AB";
                sp.legs = r.legs;
                for (int l = 0; l < 3; ++l) sp.leg[l] = {35001 + l, "FUTIDX", "ACMEIDX", 1, r.volume, r.filled, 10050};
                request.resize(peer_build_spread(m, request.data(), &sp));
            }
            const auto trimmed_request = trimmed(m, request);
            ASSERT_EQ(get_be16(trimmed_request.data()), r.request) << what << ": the header form keeps the transcode";
            const int32_t asked_at = peer_host_seconds();
            const auto answer = link.ask(trimmed_request);
            ASSERT_EQ(answer.size(), request.size()) << what;
            EXPECT_EQ(get_be16(answer.data()), r.answer) << what;
            const auto u = link.untrimmed(answer);
            ASSERT_EQ(u.size(), request.size()) << what;
            EXPECT_EQ(get_be16(u.data() + m->length_offset), request.size()) << what;
            EXPECT_EQ(error_of(m, u), r.refused ? REJECT : 0) << what;
            EXPECT_EQ(peer_get_trader(m, u.data()), 1001) << what;
            const bool entry = r.request == 2100 || r.request == 2102 || r.request == 2104 || r.request == 4000;
            const double expected = entry ? (r.refused ? 0.0 : next_number) : named;
            const int number_offset = shift + (exercise ? EXERCISE_REPORT_NUMBER_OFFSET : SPREAD_ORDER_NUMBER_OFFSET);
            EXPECT_EQ(peer_get_double(u.data() + number_offset), expected) << what;
            if (entry && !r.refused) next_number += 1.0;
            numbers.push_back(expected);
            // The body travels back as it came: the client's reference, the legs' blocks but for
            // their quantities.
            const size_t echoed = shift + (exercise ? EXERCISE_REQUEST_ID_OFFSET : SPREAD_REFERENCE_OFFSET);
            EXPECT_EQ(slice(u, echoed, 4), slice(request, echoed, 4)) << what;
            if (exercise) continue;
            for (size_t block : {SPREAD_LEG2_OFFSET, SPREAD_LEG3_OFFSET}) {
                const size_t at = shift + block;
                EXPECT_EQ(slice(u, at, SPREAD_LEG_REMAINING), slice(request, at, SPREAD_LEG_REMAINING)) << what;
                EXPECT_EQ(slice(u, at + SPREAD_LEG_PRICE, SPREAD_LEG_SIZE - SPREAD_LEG_PRICE),
                          slice(request, at + SPREAD_LEG_PRICE, SPREAD_LEG_SIZE - SPREAD_LEG_PRICE))
                    << what;
            }
            const size_t legs[][2] = {{SPREAD_REMAINING_OFFSET, SPREAD_FILLED_OFFSET},
                                      {SPREAD_LEG2_OFFSET + SPREAD_LEG_REMAINING, SPREAD_LEG2_OFFSET + SPREAD_LEG_FILLED},
                                      {SPREAD_LEG3_OFFSET + SPREAD_LEG_REMAINING, SPREAD_LEG3_OFFSET + SPREAD_LEG_FILLED}};
            for (int l = 0; l < r.legs; ++l) {
                EXPECT_EQ(int32_t(get_be32(u.data() + shift + legs[l][0])), r.remaining) << what << " leg " << l;
                EXPECT_EQ(int32_t(get_be32(u.data() + shift + legs[l][1])), r.answered_filled) << what << " leg " << l;
            }
            // A confirmation carries the exchange's time of the change; a refusal the request's 0.
            const int32_t changed = int32_t(get_be32(u.data() + shift + SPREAD_MODIFIED_TIME_OFFSET));
            if (r.refused) {
                EXPECT_EQ(changed, 0) << what;
            } else {
                EXPECT_GE(changed, asked_at) << what;
                EXPECT_LE(changed, peer_host_seconds()) << what;
                EXPECT_NE(get_be32(u.data() + shift + SPREAD_ENTRY_TIME_OFFSET), 0u) << what;
            }
        }
        EXPECT_EQ(peer_recorder_requests(s.recorder(), TC_SPREAD_ORDER_CANCEL_IN), 4u);
        EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_EXERCISE_ENTRY_IN), 1u);
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        EXPECT_EQ(totals.error_total, 0u) << m->name;
    }
}

TEST(ExchangeSimBusiness, SingleOrdersAreRefusedByVolumeOrByCountAndFilledOtherwise) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    struct row {
        uint16_t request;
        int32_t volume;
        uint16_t answer;  // trimmed
        bool trade;
    };
    struct {
        const char *name;
        int32_t reject_volume;
        int reject_every;
        std::vector<row> rows;
    } cases[] = {
        // The changes are of the first order, which stays open; the second entry trades whole.
        {"by volume", MAGIC, 0,
         {{2000, 25, 20073, false}, {2000, MAGIC, 20231, false}, {2000, 40, 20073, true}, {2040, MAGIC, 20042, false},
          {2070, MAGIC, 20072, false}, {2040, 30, 20074, false}, {2070, 0, 20075, false}}},
        {"every second", 0, 2,
         {{2000, 25, 20073, false}, {2000, 25, 20231, false}, {2000, 40, 20073, true}, {2040, 25, 20042, false},
          {2040, 25, 20074, false}, {2070, 25, 20072, false}}},
    };
    for (const auto &c : cases) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.reject_volume = c.reject_volume;
        config.reject_every = c.reject_every;
        config.trade_every = 2;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        signed_on_link link(s, fo);
        ASSERT_NE(link.host, nullptr);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const row &r = c.rows[i];
            const std::string what = std::string(c.name) + " row " + std::to_string(i);
            auto request = order_request(fo, r.request, 1001, r.request == 2000 ? 0.0 : FIRST, 0xCAFE0000u + uint32_t(i));
            std::vector<uint8_t> untrimmed_request = link.untrimmed(request);
            put_be32(untrimmed_request.data() + fo->volume_offset, uint32_t(r.volume));
            put_be32(untrimmed_request.data() + fo->volume_offset - 4, uint32_t(r.volume));
            const auto answer = link.ask(trimmed(fo, untrimmed_request));
            ASSERT_EQ(answer.size(), 240u) << what;
            EXPECT_EQ(get_be16(answer.data()), r.answer) << what;
            const auto u = link.untrimmed(answer);
            const bool refused = r.answer == 20231 || r.answer == 20042 || r.answer == 20072;
            EXPECT_EQ(error_of(fo, u), refused ? REJECT : 0) << what;
            EXPECT_EQ(get_be32(u.data() + fo->order_reference_offset), 0xCAFE0000u + i) << what;
            // A refused entry tells the order's whole volume as remaining.
            if (r.answer == 20231) {
                EXPECT_EQ(get_be32(u.data() + fo->remaining_offset), uint32_t(r.volume)) << what;
            }
            if (!r.trade) continue;
            // The fill takes the whole order: its side, volume, price and contract.
            const auto trade = link.next_untrimmed();
            ASSERT_EQ(trade.size(), 296u) << what;
            EXPECT_EQ(transcode_of(fo, trade), TC_TRADE_CONFIRMATION) << what;
            EXPECT_EQ(peer_get_double(trade.data() + 40), FIRST + 1) << what;
            EXPECT_EQ(get_be16(trade.data() + 68), 2) << what;                 // sell
            EXPECT_EQ(get_be32(trade.data() + 78), 0u) << what;                // nothing remains
            EXPECT_EQ(get_be32(trade.data() + 86), 10050u) << what;            // order price
            EXPECT_EQ(get_be32(trade.data() + 96), 1u) << what;                // first fill
            EXPECT_EQ(get_be32(trade.data() + 100), uint32_t(r.volume)) << what;
            EXPECT_EQ(get_be32(trade.data() + 104), 10050u) << what;
            EXPECT_EQ(get_be32(trade.data() + 108), uint32_t(r.volume)) << what;
            EXPECT_EQ(get_be32(trade.data() + 132), 35001u) << what;           // token
            EXPECT_EQ(slice(trade, 142, 7), slice(u, 64, 7)) << what;           // symbol
        }
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        EXPECT_EQ(totals.error_total, 0u) << c.name;
    }
}

TEST(ExchangeSimBusiness, ConfirmationsCarryWhatTheExchangeKeepsOfTheOrder) {
    // of: the row whose order the request names (-1: an entry). filled: what the request says was
    // filled. In the answer: remaining, answered_filled, volume_after, price_after, shown (the
    // disclosed volume remaining). fill: the trade that follows the answer (0: none). error: the
    // answer is the refusal with this code (0: the confirmation).
    struct row {
        uint16_t request;
        int of;
        int32_t volume;
        int32_t filled;
        int32_t price;
        int32_t disclosed;
        int32_t remaining;
        int32_t answered_filled;
        int32_t volume_after;
        int32_t price_after;
        int32_t shown;
        int32_t fill;
        int16_t error;
    };
    constexpr int16_t GONE = SIM_NO_SUCH_ORDER_ERROR;
    const row rows[] = {
        {2000, -1, 25, 0, 10050, 10, 25, 0, 25, 10050, 10, 0, 0},
        {2040, 0, 30, 0, 10100, 10, 30, 0, 30, 10100, 10, 0, 0},
        // A cancellation tells what the order had left; a second one is refused, the order as
        // kept with nothing left.
        {2070, 0, 0, 0, 0, 0, 30, 0, 30, 10100, 10, 0, 0},
        {2070, 0, 0, 0, 0, 0, 0, 0, 30, 10100, 0, 0, GONE},
        // Compact forms: the second entry trades whole at once. A modification (asking for 30
        // in all, nothing filled) and a cancellation of the filled order are refused; the fill
        // stands and nothing remains.
        {2000, -1, 25, 0, 10050, 10, 25, 0, 25, 10050, 10, 25, 0},
        {2040, 4, 30, 0, 10100, 10, 0, 25, 25, 10050, 0, 0, GONE},
        {2070, 4, 0, 0, 0, 0, 0, 25, 25, 10050, 0, 0, GONE},
        // So is a change of an order the exchange does not know, with what the request says.
        {2040, 0, 30, 0, 10100, 10, 0, 0, 30, 10100, 0, 0, GONE},
    };
    struct {
        int market;
        int width;
        bool header_form;   // book type 2: the answers in the header form too, no fills
        bool time_stamp1;   // the answer's layout carries time stamp 1
    } forms[] = {{PEER_MARKET_FO, 4, false, true},  {PEER_MARKET_CD, 2, false, false},
                 {PEER_MARKET_CM, 4, false, true},  {PEER_MARKET_SLBM, 4, false, false},
                 {PEER_MARKET_FO, 4, true, true}};
    for (const auto &form : forms) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = form.market;
        config.user_id_size = form.width;
        config.trade_every = 2;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        const peer_market_struct *m = peer_market_get(form.market, form.width);
        signed_on_link link(s, m);
        ASSERT_NE(link.host, nullptr);
        std::vector<double> numbers;
        int32_t entered_at = 0;
        for (size_t i = 0; i < (form.header_form ? 4 : std::size(rows)); ++i) {
            const row &r = rows[i];
            const std::string what = std::string(m->name) + (form.header_form ? " header form" : "") + " row " +
                                     std::to_string(i);
            const double named = i + 1 == std::size(rows) ? 77.0 : r.of < 0 ? 0.0 : numbers[r.of];
            auto u = link.untrimmed(order_request(m, r.request, 1001, named, 0xCAFE0100u + i));
            ASSERT_EQ(u.size(), size_t(m->order_length)) << what;
            put_be32(u.data() + m->volume_offset, uint32_t(r.volume));
            put_be32(u.data() + m->filled_offset, uint32_t(r.filled));
            put_be32(u.data() + m->price_offset, uint32_t(r.price));
            put_be32(u.data() + m->disclosed_volume_offset, uint32_t(r.disclosed));
            if (form.header_form) put_be16(u.data() + m->book_type_offset, 2);
            const int32_t asked_at = peer_host_seconds();
            const auto answer = link.ask(trimmed(m, u));
            const auto a = link.untrimmed(answer);
            ASSERT_EQ(a.size(), size_t(m->order_length)) << what;
            const int32_t now = peer_host_seconds();
            const uint16_t confirmation = r.request == TC_ORDER_ENTRY_IN ? TC_ORDER_CONFIRMATION_OUT
                                          : r.request == TC_ORDER_MOD_IN ? TC_ORDER_MOD_CONFIRMATION_OUT
                                                                         : TC_ORDER_CANCEL_CONFIRMATION_OUT;
            const uint16_t refusal = r.request == TC_ORDER_MOD_IN ? TC_ORDER_MOD_REJECT_OUT : TC_ORDER_CANCEL_REJECT_OUT;
            EXPECT_EQ(transcode_of(m, a), r.error != 0 ? refusal : confirmation) << what;
            EXPECT_EQ(error_of(m, a), r.error) << what;
            EXPECT_EQ(get_be32(a.data() + m->order_reference_offset), 0xCAFE0100u + i) << what;
            numbers.push_back(peer_order_number(m, a.data()));
            auto field = [&](int offset) { return int32_t(get_be32(a.data() + offset)); };
            EXPECT_EQ(field(m->remaining_offset), r.remaining) << what;
            EXPECT_EQ(field(m->filled_offset), r.answered_filled) << what;
            EXPECT_EQ(field(m->volume_offset), r.volume_after) << what;
            EXPECT_EQ(field(m->price_offset), r.price_after) << what;
            EXPECT_EQ(field(m->disclosed_remaining_offset), r.shown) << what;
            // A refusal is no change: the times stay the request's zero.
            if (r.error != 0) {
                EXPECT_EQ(field(m->modified_time_offset), 0) << what;
                EXPECT_EQ(get_be64(a.data() + m->time_stamp1_offset), 0u) << what;
                continue;
            }
            // The exchange's times: the entry's kept, the change's now, time stamp 1 where it travels.
            if (r.request == TC_ORDER_ENTRY_IN) {
                entered_at = field(m->entry_time_offset);
                EXPECT_GE(entered_at, asked_at) << what;
            }
            EXPECT_EQ(field(m->entry_time_offset), entered_at) << what;
            EXPECT_GE(field(m->modified_time_offset), asked_at) << what;
            EXPECT_LE(field(m->modified_time_offset), now) << what;
            const int64_t stamp1 = int64_t(get_be64(a.data() + m->time_stamp1_offset));
            if (form.time_stamp1) {
                EXPECT_GE(stamp1 / 65536, asked_at) << what;
                EXPECT_LE(stamp1 / 65536, now) << what;
            } else {
                EXPECT_EQ(stamp1, 0) << what;
            }
            if (r.fill == 0) continue;
            const auto trade = link.next_untrimmed();
            ASSERT_EQ(transcode_of(m, trade), TC_TRADE_CONFIRMATION) << what;
            if (!m->trade_fields) continue;
            EXPECT_EQ(int32_t(get_be32(trade.data() + m->trade_fields->fill_volume)), r.fill) << what;
            EXPECT_EQ(int32_t(get_be32(trade.data() + m->trade_fields->remaining)), r.remaining - r.fill) << what;
            EXPECT_EQ(int32_t(get_be32(trade.data() + m->trade_fields->filled)), r.answered_filled + r.fill) << what;
        }
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        EXPECT_EQ(totals.error_total, 0u) << m->name;
    }
}

// The state behind the confirmations, per layout: a partial fill, modifications that name the
// fill or not, and where each value lands in the answer and in the next trade.
TEST(ExchangeSimBusiness, OrderStateTakesPartialFillsAndModifications) {
    const int64_t entered = int64_t(1000000) * 65536;
    const int64_t changed = entered + 90 * 65536 + 123;
    for (const auto &market : {std::pair{PEER_MARKET_FO, 4}, std::pair{PEER_MARKET_CM, 4}, std::pair{PEER_MARKET_RDM, 2}}) {
        const peer_market_struct *m = peer_market_get(market.first, market.second);
        SCOPED_TRACE(m->name);
        peer_order_struct o{TC_ORDER_ENTRY_IN, 1001, 7, 0.0, 1, 100, 12345, 35001, "ACMEIDX", "AB", 3};
        std::vector<uint8_t> request(512);
        request.resize(peer_build_order(m, request.data(), &o));
        put_be32(request.data() + m->disclosed_volume_offset, 30);
        peer_order_state_struct order;
        peer_order_read(m, request.data(), false, entered, &order);
        EXPECT_EQ(order.leg[0].remaining, 100);
        EXPECT_EQ(order.leg[0].filled, 0);
        EXPECT_EQ(order.entry_time, 1000000);

        peer_order_fill(&order, 40);
        std::vector<uint8_t> answer = request;
        peer_put_order_state(m, answer.data(), &order, changed);
        auto field = [&](int offset) { return int32_t(get_be32(answer.data() + offset)); };
        EXPECT_EQ(field(m->remaining_offset), 60);
        EXPECT_EQ(field(m->filled_offset), 40);
        EXPECT_EQ(field(m->volume_offset), 100);
        EXPECT_EQ(field(m->price_offset), 12345);
        EXPECT_EQ(field(m->disclosed_volume_offset), 30);
        EXPECT_EQ(field(m->disclosed_remaining_offset), 30);
        EXPECT_EQ(field(m->entry_time_offset), 1000000);
        EXPECT_EQ(field(m->modified_time_offset), 1000090);
        EXPECT_EQ(int64_t(get_be64(answer.data() + m->time_stamp1_offset)), changed);
        // A trade of the partly filled order goes on from what remains.
        if (m->trade_fields) {
            std::vector<uint8_t> trade(512);
            const peer_fill_struct fill = {2, 25, 12340};
            trade.resize(peer_build_trade(m, trade.data(), TC_TRADE_CONFIRMATION, answer.data(), &fill, 1));
            EXPECT_EQ(int32_t(get_be32(trade.data() + m->trade_fields->remaining)), 35);
            EXPECT_EQ(int32_t(get_be32(trade.data() + m->trade_fields->filled)), 65);
            EXPECT_EQ(int32_t(get_be32(trade.data() + m->trade_fields->fill_volume)), 25);
        }

        // Modifications: volume and what the request says was filled, against the 40 filled.
        const struct {
            int32_t volume, filled, remaining;
        } asks[] = {{50, 40, 50}, {90, 0, 50}, {30, 0, 0}};
        for (const auto &a : asks) {
            std::vector<uint8_t> modification = request;
            put_be32(modification.data() + m->volume_offset, uint32_t(a.volume));
            put_be32(modification.data() + m->filled_offset, uint32_t(a.filled));
            put_be32(modification.data() + m->price_offset, 12400);
            put_be32(modification.data() + m->disclosed_volume_offset, 80);
            peer_order_state_struct asked;
            peer_order_read(m, modification.data(), false, changed, &asked);
            peer_order_state_struct modified = order;
            peer_order_modify(&modified, &asked);
            peer_put_order_state(m, answer.data(), &modified, changed);
            EXPECT_EQ(field(m->remaining_offset), a.remaining) << a.volume << "/" << a.filled;
            EXPECT_EQ(field(m->filled_offset), 40) << a.volume << "/" << a.filled;
            EXPECT_EQ(field(m->volume_offset), a.volume) << a.volume << "/" << a.filled;
            EXPECT_EQ(field(m->price_offset), 12400);
            EXPECT_EQ(field(m->disclosed_remaining_offset), a.remaining < 80 ? a.remaining : 80);
            EXPECT_EQ(field(m->entry_time_offset), 1000000);
        }
    }

    // Multi-leg orders: each leg in its place, on either header width.
    for (const auto &market : {std::pair{PEER_MARKET_FO, 4}, std::pair{PEER_MARKET_CD, 2}}) {
        const peer_market_struct *m = peer_market_get(market.first, market.second);
        SCOPED_TRACE(m->name);
        peer_spread_struct sp{};
        sp.transcode = TC_THREE_LEG_ORDER_ENTRY_IN;
        sp.user_id = 1001;
        sp.broker_id = "AB";
        sp.legs = 3;
        for (int l = 0; l < 3; ++l) sp.leg[l] = {35001 + l, "FUTIDX", "ACMEIDX", 1, 10 * (l + 1), 0, 1000 + l};
        std::vector<uint8_t> request(512);
        request.resize(peer_build_spread(m, request.data(), &sp));
        peer_order_state_struct order;
        peer_order_read(m, request.data(), true, entered, &order);
        sp.transcode = TC_SPREAD_ORDER_MOD_IN;
        for (int l = 0; l < 3; ++l) sp.leg[l] = {35001 + l, "FUTIDX", "ACMEIDX", 1, 5 * (l + 1), 2, 2000 + l};
        std::vector<uint8_t> modification(512);
        modification.resize(peer_build_spread(m, modification.data(), &sp));
        peer_order_state_struct asked;
        peer_order_read(m, modification.data(), true, changed, &asked);
        peer_order_modify(&order, &asked);
        std::vector<uint8_t> answer(request.size());
        peer_put_order_state(m, answer.data(), &order, changed);
        const int legs[][3] = {{SPREAD_REMAINING_OFFSET, SPREAD_FILLED_OFFSET, SPREAD_PRICE_OFFSET},
                               {SPREAD_LEG2_OFFSET + SPREAD_LEG_REMAINING, SPREAD_LEG2_OFFSET + SPREAD_LEG_FILLED,
                                SPREAD_LEG2_OFFSET + SPREAD_LEG_PRICE},
                               {SPREAD_LEG3_OFFSET + SPREAD_LEG_REMAINING, SPREAD_LEG3_OFFSET + SPREAD_LEG_FILLED,
                                SPREAD_LEG3_OFFSET + SPREAD_LEG_PRICE}};
        for (int l = 0; l < 3; ++l) {
            // Asked: 5 (l + 1) more beside 2 filled, of which the exchange filled none.
            EXPECT_EQ(int32_t(get_be32(answer.data() + peer_body(m, legs[l][0]))), 5 * (l + 1) + 2) << l;
            EXPECT_EQ(int32_t(get_be32(answer.data() + peer_body(m, legs[l][1]))), 0) << l;
            EXPECT_EQ(int32_t(get_be32(answer.data() + peer_body(m, legs[l][2]))), l == 0 ? 0 : 2000 + l) << l;
        }
        EXPECT_EQ(int32_t(get_be32(answer.data() + peer_body(m, SPREAD_ENTRY_TIME_OFFSET))), 1000000);
        EXPECT_EQ(int32_t(get_be32(answer.data() + peer_body(m, SPREAD_MODIFIED_TIME_OFFSET))), 1000090);
    }
}

TEST(ExchangeSimBusiness, JournalDownloadReplaysEachAnnouncedStream) {
    const uint16_t replay[] = {TC_ORDER_CONFIRMATION_OUT, TC_TRADE_CONFIRMATION, TC_BCAST_GENERAL_OUT};
    const size_t replay_length[] = {316, 296, 319};
    for (const auto &market : {std::pair{PEER_MARKET_FO, 4}, std::pair{PEER_MARKET_CM, 4}}) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = market.first;
        config.journal_streams = 2;
        config.journal_records = 3;
        std::copy(std::begin(replay), std::end(replay), config.journal_replay);
        config.journal_replay_count = 3;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        const peer_market_struct *m = peer_market_get(market.first, 4);
        signed_on_link link(s, m);
        ASSERT_NE(link.host, nullptr);
        EXPECT_EQ(link.system_information[6], 2) << m->name << ": streams in the alpha char";
        const auto entry = link.ask(order_request(m, TC_ORDER_ENTRY_IN, 1001, 0.0, 0xCAFE0007));
        EXPECT_EQ(get_be16(entry.data()), TC_ORDER_CONFIRMATION_OUT_TR) << m->name;
        const size_t login_count = size_t(m->login_count_offset);
        for (int stream : {1, 2, 3}) {
            const std::string what = std::string(m->name) + " stream " + std::to_string(stream);
            std::vector<uint8_t> request(64);
            request.resize(peer_build_journal_request(m, request.data(), 1001, stream, 0));
            const auto header = link.untrimmed(link.ask(trimmed(m, request)));
            const uint32_t records = stream <= 2 ? 3 : 0;
            ASSERT_EQ(header.size(), size_t(m->header_size + 4)) << what;
            EXPECT_EQ(transcode_of(m, header), TC_JOURNAL_HEADER) << what;
            EXPECT_EQ(get_be32(header.data() + m->header_size), records) << what;
            EXPECT_EQ(get_be32(header.data() + login_count), 1u) << what;
            // On CM the login count takes the whole of time stamp 3, the stream byte with it.
            if (m->login_count_offset + 3 != m->time_stamp3_offset + 7) {
                EXPECT_EQ(header[m->time_stamp3_offset + 7], stream) << what;
            }
            for (uint32_t i = 0; i < records; ++i) {
                const auto record = link.next_untrimmed();
                ASSERT_EQ(record.size(), m->header_size + (i == 0 ? m->order_length : i == 1 ? m->trade_length
                                                                                             : replay_length[2]))
                    << what << " record " << i;
                EXPECT_EQ(transcode_of(m, record), TC_JOURNAL_RECORD) << what;
                EXPECT_EQ(get_be32(record.data() + login_count), 1u) << what;
                const std::vector<uint8_t> inner(record.begin() + m->header_size, record.end());
                EXPECT_EQ(transcode_of(m, inner), replay[i]) << what;
                EXPECT_EQ(get_be16(inner.data() + m->length_offset), inner.size()) << what;
                if (m->market_type == PEER_MARKET_FO) {
                    EXPECT_EQ(inner.size(), replay_length[i]) << what;
                }
                if (i == 0) {
                    // The replayed confirmation is the user's order.
                    EXPECT_EQ(get_be32(inner.data() + m->order_reference_offset), 0xCAFE0007u) << what;
                    EXPECT_EQ(peer_get_double(inner.data() + m->order_number_offset), FIRST) << what;
                }
            }
            const auto trailer = link.next_untrimmed();
            EXPECT_EQ(transcode_of(m, trailer), TC_JOURNAL_TRAILER) << what;
            EXPECT_EQ(get_be32(trailer.data() + login_count), 1u) << what;
        }
        EXPECT_EQ(peer_recorder_requests(s.recorder(), TC_JOURNAL_DOWNLOAD_REQUEST), 3u);
        EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_JOURNAL_RECORD), 6u);
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        EXPECT_EQ(totals.error_total, 0u) << m->name;
    }
}

TEST(ExchangeSimBusiness, CommandsSendNewsGiveupsAndEvents) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    running_sim s(exchange_sim_default_config());
    ASSERT_NE(s.sim, nullptr);
    signed_on_link link(s, fo, {1001, 1002});
    ASSERT_NE(link.host, nullptr);
    link.ask(order_request(fo, TC_ORDER_ENTRY_IN, 1001, 0.0, 0xCAFE0009));

    // News reaches every signed-on user, label and text in place.
    struct {
        uint16_t transcode;
        const char *label;
        const char *text;
        size_t length, label_at, length_at, text_at;
    } news[] = {{6511, "MKT", "Market is open", 319, 47, 78, 80}, {5295, "CTL", "Halt", 289, 44, 48, 50}};
    for (const auto &n : news) {
        exchange_sim_send_news(s.sim, n.transcode, n.label, n.text);
        for (int32_t user : {1001, 1002}) {
            const auto u = link.next_untrimmed();
            ASSERT_EQ(u.size(), n.length) << n.transcode;
            EXPECT_EQ(transcode_of(fo, u), n.transcode);
            EXPECT_EQ(peer_get_trader(fo, u.data()), user);
            EXPECT_EQ(std::string(u.begin() + n.label_at, u.begin() + n.label_at + 3), n.label);
            EXPECT_EQ(get_be16(u.data() + n.length_at), std::strlen(n.text));
            EXPECT_EQ(std::string(u.begin() + n.text_at, u.begin() + n.text_at + std::strlen(n.text)), n.text);
        }
    }

    // A give-up of the user's order; events about it in their host-link forms.
    exchange_sim_send_giveup(s.sim, 1001, TC_GIVEUP_4507_OUT);
    const auto giveup = link.next_untrimmed();
    ASSERT_EQ(giveup.size(), 121u);
    EXPECT_EQ(transcode_of(fo, giveup), TC_GIVEUP_4507_OUT);
    EXPECT_EQ(peer_get_double(giveup.data() + GIVEUP_ORDER_NUMBER_OFFSET), FIRST);
    EXPECT_EQ(get_be32(giveup.data() + GIVEUP_VOLUME_OFFSET), 25u);
    EXPECT_EQ(get_be16(giveup.data() + GIVEUP_BUY_SELL_OFFSET), 2);
    EXPECT_EQ(giveup[GIVEUP_STATUS_OFFSET], 'R');
    struct {
        int32_t user;
        uint16_t transcode;
        uint16_t on_the_link;
        size_t length;
    } events[] = {{1001, 2170, 2170, 316}, {1001, 2012, 20012, 240}, {1002, 2231, 20231, 240},
                  {1001, 2222, 20222, 229}, {1002, 2126, 2126, 404},  {1002, 4010, 4010, 162}};
    for (const auto &e : events) {
        exchange_sim_send_event(s.sim, e.user, e.transcode);
        const auto trimmed_event = link.next();
        ASSERT_EQ(trimmed_event.size(), e.length) << e.transcode;
        EXPECT_EQ(get_be16(trimmed_event.data()), e.on_the_link) << e.transcode;
        const auto u = link.untrimmed(trimmed_event);
        EXPECT_EQ(peer_get_trader(fo, u.data()), e.user) << e.transcode;
        EXPECT_EQ(error_of(fo, u), e.transcode == 2231 ? REJECT : 0) << e.transcode;
        if (e.user == 1001 && e.length == 240) {
            EXPECT_EQ(get_be32(u.data() + fo->order_reference_offset), 0xCAFE0009u) << e.transcode;
        }
    }
    EXPECT_FALSE(exchange_sim_builds(1234));
    exchange_sim_send_event(s.sim, 1001, 1234);              // not a message the exchange builds
    exchange_sim_send_event(s.sim, 1003, 2073);              // not signed on
    exchange_sim_send_news(s.sim, 2073, "MKT", "no news");    // not a news transcode
    exchange_sim_send_event(s.sim, 0, TC_ORDER_EXPIRED_OUT);  // every signed-on user
    EXPECT_EQ(transcode_of(fo, link.next_untrimmed()), TC_ORDER_EXPIRED_OUT);
    EXPECT_EQ(transcode_of(fo, link.next_untrimmed()), TC_ORDER_EXPIRED_OUT);
    EXPECT_EQ(peer_recorder_responses(s.recorder(), TC_BCAST_MARKET_OPEN_OUT), 2u);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.errors[PEER_ERROR_PROTOCOL], 3u);
    EXPECT_EQ(totals.error_total, 3u);
}

// Events on command are of now and act on the order as the exchange keeps it: a trade takes the
// next fill number, whoever's, and fills what remains; an expiry or a spread's cancellation ends
// the order. Changes of an order so ended are refused, and nothing brings it back.
TEST(ExchangeSimBusiness, EventsAreOfNowAndEndTheOrdersTheyFill) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.trade_every = 2;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    signed_on_link link(s, fo, {1001, 1002});
    ASSERT_NE(link.host, nullptr);
    auto ts1 = [&](const std::vector<uint8_t> &u) { return int64_t(get_be64(u.data() + fo->time_stamp1_offset)); };
    auto field = [&](const std::vector<uint8_t> &u, int offset) { return int32_t(get_be32(u.data() + offset)); };
    // The event asked for once the host clock has passed `after`; its untrimmed form.
    auto event = [&](int32_t user, uint16_t transcode, int64_t after, int64_t *asked) {
        while (peer_host_jiffies() <= after) poll(nullptr, 0, 1);
        *asked = peer_host_jiffies();
        exchange_sim_send_event(s.sim, user, transcode);
        return link.next_untrimmed();
    };
    auto change = [&](uint16_t request, int32_t user, double number, uint32_t reference) {
        return link.untrimmed(link.ask(order_request(fo, request, user, number, reference)));
    };
    const peer_trade_fields_struct *t = fo->trade_fields;

    // Order 1 stays open; its stop is an event of now, with the order as kept.
    const auto entered = change(TC_ORDER_ENTRY_IN, 1001, 0.0, 0xCAFE0300);
    ASSERT_EQ(transcode_of(fo, entered), TC_ORDER_CONFIRMATION_OUT);
    int64_t asked = 0;
    const auto stopped = event(1001, TC_ORDER_STOPPED_OUT, ts1(entered), &asked);
    ASSERT_EQ(transcode_of(fo, stopped), TC_ORDER_STOPPED_OUT);
    EXPECT_GE(ts1(stopped), asked);
    EXPECT_GE(field(stopped, fo->modified_time_offset), int32_t(asked / 65536));
    EXPECT_EQ(field(stopped, fo->entry_time_offset), field(entered, fo->entry_time_offset));
    EXPECT_EQ(field(stopped, fo->remaining_offset), 25);

    // Two trades on command: fill numbers 1 and 2, the first takes all, the second finds nothing.
    const struct {
        int32_t number, volume, filled;
    } fills[] = {{1, 25, 25}, {2, 0, 25}};
    for (const auto &f : fills) {
        const auto trade = event(1001, TC_TRADE_CONFIRMATION, 0, &asked);
        ASSERT_EQ(transcode_of(fo, trade), TC_TRADE_CONFIRMATION) << f.number;
        EXPECT_EQ(field(trade, t->fill_number), f.number);
        EXPECT_EQ(field(trade, t->fill_volume), f.volume);
        EXPECT_EQ(field(trade, t->remaining), 0);
        EXPECT_EQ(field(trade, t->filled), f.filled);
        EXPECT_GE(ts1(trade), asked);
    }
    // The filled order is not modified, and stays filled.
    const auto modified = change(TC_ORDER_MOD_IN, 1001, FIRST, 0xCAFE0301);
    EXPECT_EQ(transcode_of(fo, modified), TC_ORDER_MOD_REJECT_OUT);
    EXPECT_EQ(error_of(fo, modified), SIM_NO_SUCH_ORDER_ERROR);
    EXPECT_EQ(field(modified, fo->remaining_offset), 0);
    const auto after = event(1001, TC_ORDER_MOD_CONFIRMATION_OUT, 0, &asked);
    EXPECT_EQ(field(after, fo->remaining_offset), 0);
    EXPECT_EQ(field(after, fo->filled_offset), 25);

    // Another user's order 2 trades at once: the next fill number; then it expires.
    EXPECT_EQ(transcode_of(fo, change(TC_ORDER_ENTRY_IN, 1002, 0.0, 0xCAFE0302)), TC_ORDER_CONFIRMATION_OUT);
    EXPECT_EQ(field(link.next_untrimmed(), t->fill_number), 3);
    EXPECT_EQ(transcode_of(fo, change(TC_ORDER_ENTRY_IN, 1002, 0.0, 0xCAFE0303)), TC_ORDER_CONFIRMATION_OUT);
    const auto expired = event(1002, TC_ORDER_EXPIRED_OUT, 0, &asked);
    EXPECT_EQ(field(expired, fo->remaining_offset), 25);
    EXPECT_EQ(transcode_of(fo, change(TC_ORDER_CANCEL_IN, 1002, FIRST + 2, 0xCAFE0304)), TC_ORDER_CANCEL_REJECT_OUT);

    // A spread cancelled on command is not modified.
    peer_spread_struct sp{};
    sp.transcode = TC_SPREAD_ORDER_ENTRY_IN;
    sp.user_id = 1001;
    sp.broker_id = "AB";
    sp.legs = 2;
    for (int l = 0; l < 2; ++l) sp.leg[l] = {35001 + l, "FUTIDX", "ACMEIDX", 1, 25, 0, 10050};
    std::vector<uint8_t> request(512);
    request.resize(peer_build_spread(fo, request.data(), &sp));
    EXPECT_EQ(get_be16(link.ask(trimmed(fo, request)).data()), TC_SPREAD_ORDER_CONFIRMATION_OUT);
    EXPECT_EQ(transcode_of(fo, event(1001, TC_SPREAD_ORDER_CANCEL_CONFIRMATION_OUT, 0, &asked)),
              TC_SPREAD_ORDER_CANCEL_CONFIRMATION_OUT);
    sp.transcode = TC_SPREAD_ORDER_MOD_IN;
    sp.order_number = FIRST + 3;
    request.resize(512);
    request.resize(peer_build_spread(fo, request.data(), &sp));
    const auto spread = link.untrimmed(link.ask(trimmed(fo, request)));
    EXPECT_EQ(transcode_of(fo, spread), TC_SPREAD_ORDER_MOD_REJECT_OUT);
    EXPECT_EQ(error_of(fo, spread), SIM_NO_SUCH_ORDER_ERROR);
    EXPECT_EQ(field(spread, peer_body(fo, SPREAD_REMAINING_OFFSET)), 0);

    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.error_total, 0u);
}

TEST(ExchangeSimBusiness, BurstTradesFillTheUsersOrders) {
    // 1001's sell order of 3 lots takes the first three trades of its burst, a lot each; the last
    // fills the order the exchange books once that one is filled. 1003 has no order: one is
    // booked for its whole burst. Each trade carries its burst number where the order number goes.
    struct expected {
        int32_t user;
        int number;
        bool own;  // of 1001's own order, else of the booked one
        int32_t remaining;
    };
    const expected trades[] = {{1001, 1, true, 2},  {1003, 1, false, 3}, {1001, 2, true, 1},
                               {1003, 2, false, 2}, {1001, 3, true, 0},  {1003, 3, false, 1},
                               {1001, 4, false, 0}, {1003, 4, false, 0}};
    for (const auto &market : {std::pair{PEER_MARKET_FO, 4}, std::pair{PEER_MARKET_RDM, 2}}) {
        const peer_market_struct *m = peer_market_get(market.first, market.second);
        SCOPED_TRACE(m->name);
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = market.first;
        config.user_id_size = market.second;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        signed_on_link link(s, m, {1001, 1003});
        ASSERT_NE(link.host, nullptr);
        const peer_trade_fields_struct *t = m->trade_fields;
        auto text = [](const std::vector<uint8_t> &u, int offset, int size) {
            return std::string(reinterpret_cast<const char *>(u.data()) + offset, size);
        };
        auto field = [](const std::vector<uint8_t> &u, int offset) {
            return int32_t(get_be32(u.data() + offset));
        };

        peer_order_struct o{TC_ORDER_ENTRY_IN, 1001, 7, 0.0, 2, 3, 12345, 42001, "VELDX", "AB", 3};
        std::vector<uint8_t> request(512);
        request.resize(peer_build_order(m, request.data(), &o));
        std::memcpy(request.data() + m->book_type_offset - 10, "AC7788    ", 10);
        const auto entered = link.untrimmed(link.ask(trimmed(m, request)));
        ASSERT_EQ(transcode_of(m, entered), TC_ORDER_CONFIRMATION_OUT);

        exchange_sim_send_burst(s.sim, 4);
        std::set<int32_t> fill_numbers;
        for (const auto &e : trades) {
            const std::string what = std::to_string(e.user) + " trade " + std::to_string(e.number);
            const auto trade = link.next_untrimmed();
            ASSERT_EQ(trade.size(), size_t(m->trade_length)) << what;
            ASSERT_EQ(transcode_of(m, trade), TC_TRADE_CONFIRMATION) << what;
            EXPECT_EQ(peer_get_trader(m, trade.data()), e.user) << what;
            EXPECT_EQ(peer_get_double(trade.data() + m->trade_order_number_offset), e.number) << what;
            EXPECT_EQ(get_be16(trade.data() + t->buy_sell), e.own ? 2 : 1) << what;
            EXPECT_EQ(text(trade, t->account, 10), e.own ? "AC7788    " : "CL0001    ") << what;
            EXPECT_EQ(field(trade, t->contract), e.own ? 42001 : 35001) << what;  // token
            EXPECT_EQ(text(trade, t->contract + 10, 10), e.own ? "VELDX     " : "ACMEIDX   ") << what;
            EXPECT_EQ(field(trade, t->remaining), e.remaining) << what;
            EXPECT_EQ(field(trade, t->fill_volume), 1) << what;
            EXPECT_EQ(field(trade, t->fill_price), e.own ? 12345 : 10050) << what;
            fill_numbers.insert(field(trade, t->fill_number));
        }
        EXPECT_EQ(fill_numbers.size(), std::size(trades));
        EXPECT_EQ(*fill_numbers.begin(), 1);

        // The burst filled 1001's order in the exchange's book: it is not modified any more.
        const auto modification = order_request(m, TC_ORDER_MOD_IN, 1001, FIRST, 0xCAFE0400);
        const auto modified = link.untrimmed(link.ask(modification));
        EXPECT_EQ(transcode_of(m, modified), TC_ORDER_MOD_REJECT_OUT);
        EXPECT_EQ(error_of(m, modified), SIM_NO_SUCH_ORDER_ERROR);
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        EXPECT_EQ(totals.error_total, 0u);
    }
}

TEST(ExchangeSimBusiness, PassthroughClientsGetNewsUntrimmed) {
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.passthrough = true;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    test_link_struct client;
    ASSERT_TRUE(client.open(s.port()));
    ASSERT_FALSE(client.receive_frame().empty());  // admission
    std::vector<uint8_t> m(512);
    m.resize(peer_build_signon(fo, m.data(), 1001, "Secret12", "AB", 1));
    client.send_frame(m, 1);
    ASSERT_EQ(get_be16(body_of(client.receive_frame()).data() + 10), TC_USER_SIGNON_RESPONSE);
    exchange_sim_send_news(s.sim, TC_BCAST_GENERAL_OUT, "GEN", "Hello");
    const auto news = body_of(client.receive_frame());
    ASSERT_EQ(news.size(), 319u);
    EXPECT_EQ(get_be16(news.data() + 10), TC_BCAST_GENERAL_OUT);
    EXPECT_EQ(std::string(news.begin() + 47, news.begin() + 50), "GEN");
}

}  // namespace
