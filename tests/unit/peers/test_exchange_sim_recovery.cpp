// What the gateway's stop and recovery tests ask of the simulated exchange, played against by a
// bare host link: answers held for a while and spaced out without holding up the engine, a host
// that stops reading its link and later reads it to the end, a journal per user that replays what
// was answered, and the user's first sign-on time, where a journal may start.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange_sim_core.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "peer_test_support.h"
#include "exchange_sim_test_support.h"

namespace {

using namespace sim_test;

constexpr double FIRST = 1000000000000001.0;
constexpr int32_t USER = 1001;

std::vector<uint8_t> journal_request(const peer_market_struct *m, int stream, int64_t start, int32_t user = USER) {
    std::vector<uint8_t> request(64);
    request.resize(peer_build_journal_request(m, request.data(), user, stream, start));
    return trimmed(m, request);
}

uint16_t transcode_of(const peer_market_struct *m, const std::vector<uint8_t> &u) {
    return u.size() < size_t(m->header_size) ? 0 : get_be16(u.data() + m->transcode_offset);
}

int64_t host_time_of(const peer_market_struct *m, const std::vector<uint8_t> &u) {
    return u.size() < size_t(m->time_stamp2_offset + 8) ? -1 : int64_t(get_be64(u.data() + m->time_stamp2_offset));
}

bool quiet(const exchange_sim_struct *sim, int64_t deadline_ms, bool (*done)(const exchange_sim_struct *)) {
    while (!done(sim) && peer_now_ms() < deadline_ms) poll(nullptr, 0, 5);
    return done(sim);
}

TEST(ExchangeSimRecovery, AnswersComeAfterTheDelayInTheOrderTakenWhileOtherWorkGoesOn) {
    constexpr int DELAY_MS = 500;  // far above a busy machine's stalls: the news must beat it
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.answer_delay_ms = DELAY_MS;
    config.journal_streams = 1;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    signed_on_link link(s, fo);
    ASSERT_NE(link.host, nullptr);

    // Entries, a cancellation of the first and a journal download, sent back to back; each
    // request's send time is taken before it goes.
    struct asked {
        std::vector<uint8_t> request;
        uint16_t answer;  // trimmed
        int64_t sent_ns = 0;
    };
    std::vector<asked> requests;
    for (uint32_t i = 0; i < 4; ++i)
        requests.push_back({order_request(fo, TC_ORDER_ENTRY_IN, USER, 0.0, 0xD0000000u + i),
                            TC_ORDER_CONFIRMATION_OUT_TR});
    requests.push_back({order_request(fo, TC_ORDER_CANCEL_IN, USER, FIRST, 0xD0000000u),
                        TC_ORDER_CANCEL_CONFIRMATION_OUT_TR});
    requests.push_back({journal_request(fo, 1, 0), TC_JOURNAL_HEADER});
    for (auto &r : requests) {
        r.sent_ns = peer_now_ns();
        link.host->send_frame(r.request, link.sequence++);
    }
    // News sent on command goes out at once, ahead of the answers held.
    exchange_sim_send_news(s.sim, TC_BCAST_GENERAL_OUT, "ABC", "held answers do not hold this");
    EXPECT_EQ(get_be16(link.next().data()), TC_BCAST_GENERAL_OUT);

    for (size_t i = 0; i < requests.size(); ++i) {
        const auto answer = link.next();
        const int64_t waited_ns = peer_now_ns() - requests[i].sent_ns;
        ASSERT_GE(answer.size(), 2u) << i;
        EXPECT_EQ(get_be16(answer.data()), requests[i].answer) << i;
        // The engine counts whole milliseconds: the answer may leave up to one early.
        EXPECT_GE(waited_ns, int64_t(DELAY_MS - 1) * 1000000) << i;
        if (i < 4) {
            EXPECT_EQ(get_be32(link.untrimmed(answer).data() + fo->order_reference_offset), 0xD0000000u + i);
        }
    }
    // The journal replays what was answered before it: four confirmations and the cancellation.
    for (uint16_t kind : {TC_ORDER_CONFIRMATION_OUT, TC_ORDER_CONFIRMATION_OUT, TC_ORDER_CONFIRMATION_OUT,
                          TC_ORDER_CONFIRMATION_OUT, TC_ORDER_CANCEL_CONFIRMATION_OUT}) {
        const auto record = link.next_untrimmed();
        ASSERT_EQ(transcode_of(fo, record), TC_JOURNAL_RECORD);
        EXPECT_EQ(transcode_of(fo, std::vector<uint8_t>(record.begin() + fo->header_size, record.end())), kind);
    }
    EXPECT_EQ(transcode_of(fo, link.next_untrimmed()), TC_JOURNAL_TRAILER);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.error_total, 0u);
}

TEST(ExchangeSimRecovery, SpacedAnswersLeaveOneAfterAnotherInTheOrderTaken) {
    constexpr int DELAY_MS = 50;
    constexpr int SPACING_MS = 200;
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.answer_delay_ms = DELAY_MS;
    config.answer_spacing_ms = SPACING_MS;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    signed_on_link link(s, fo);
    ASSERT_NE(link.host, nullptr);

    // Sent back to back: the i-th answer is due no earlier than the first send plus the delay and
    // i spacings (less the engine's whole milliseconds).
    constexpr uint32_t ORDERS = 4;
    const int64_t first_sent_ns = peer_now_ns();
    for (uint32_t i = 0; i < ORDERS; ++i)
        link.host->send_frame(order_request(fo, TC_ORDER_ENTRY_IN, USER, 0.0, 0xC0000000u + i), link.sequence++);
    for (uint32_t i = 0; i < ORDERS; ++i) {
        const auto answer = link.next();
        const int64_t waited_ns = peer_now_ns() - first_sent_ns;
        ASSERT_EQ(answer.size() < 2 ? 0 : get_be16(answer.data()), TC_ORDER_CONFIRMATION_OUT_TR) << i;
        EXPECT_EQ(get_be32(link.untrimmed(answer).data() + fo->order_reference_offset), 0xC0000000u + i);
        EXPECT_GE(waited_ns, int64_t(DELAY_MS + i * SPACING_MS - 1) * 1000000) << i;
    }
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.error_total, 0u);
}

// An order entry framed with the link's next sequence number.
std::vector<uint8_t> entry_frame(const peer_market_struct *m, signed_on_link &link, uint32_t reference) {
    const auto body = order_request(m, TC_ORDER_ENTRY_IN, USER, 0.0, reference);
    std::vector<uint8_t> frame(PEER_HEADER_SIZE + body.size());
    std::copy(body.begin(), body.end(), frame.begin() + PEER_HEADER_SIZE);
    peer_frame_seal(frame.data(), int(body.size()), link.sequence++);
    return frame;
}

// Sends all of bytes, waiting for room; false after 5 s without any.
bool send_all(int fd, const uint8_t *bytes, size_t length) {
    for (size_t done = 0; done < length;) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        const ssize_t n = ::send(fd, bytes + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) done += size_t(n);
    }
    return true;
}

TEST(ExchangeSimRecovery, PausedHostReadsNothingAndOnResumeTakesEveryFrameWrittenToTheEnd) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    struct {
        const char *name;
        int receive_buffer;
        bool writer_resets;  // once all it wrote has reached the host, before reading resumes
    } cases[] = {{"window shuts, the writer waits", 4096, false},
                 {"the writer resets the link", 1 << 20, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.host_receive_buffer = c.receive_buffer;
        config.record_entry_references = true;
        running_sim s(config);
        ASSERT_NE(s.sim, nullptr);
        signed_on_link link(s, fo);
        ASSERT_NE(link.host, nullptr);
        const int fd = link.host->fd;
        exchange_sim_pause_reading(s.sim);

        uint32_t written = 0;
        std::vector<uint8_t> rest;  // of a frame half written
        if (!c.writer_resets) {
            // Order entries until the send would block: the host takes nothing.
            for (bool blocked = false; !blocked; ++written) {
                ASSERT_LT(written, 20000u) << "the window never shut";
                const auto frame = entry_frame(fo, link, 0xE0000000u + written);
                const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                    --link.sequence;
                    break;
                }
                if (size_t(n) < frame.size()) rest.assign(frame.begin() + n, frame.end());
                blocked = !rest.empty();
            }
        } else {
            // More than the host takes in one read, all of it in the host's buffer, then a reset:
            // the host's answers can no longer be sent.
            for (; written < 3000; ++written) {
                const auto frame = entry_frame(fo, link, 0xE0000000u + written);
                ASSERT_TRUE(send_all(fd, frame.data(), frame.size()));
            }
            int unsent = 1;
            const int64_t deadline = peer_now_ms() + 5000;
            while (ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0 && peer_now_ms() < deadline) poll(nullptr, 0, 5);
            ASSERT_EQ(unsent, 0);
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
            link.host->fd = -1;
        }
        // Paused before the first was written: none was read.
        EXPECT_EQ(peer_recorder_requests(s.recorder(), TC_ORDER_ENTRY_IN_TR), 0u);

        exchange_sim_resume_reading(s.sim);
        if (!rest.empty()) {
            ASSERT_TRUE(send_all(fd, rest.data(), rest.size()));
        }
        const int64_t deadline = peer_now_ms() + 10000;
        while (exchange_sim_entry_references(s.sim, USER).size() < written && peer_now_ms() < deadline)
            poll(nullptr, 0, 5);
        const std::vector<uint32_t> seen = exchange_sim_entry_references(s.sim, USER);
        ASSERT_EQ(seen.size(), written);
        for (uint32_t i = 0; i < written; ++i) ASSERT_EQ(seen[i], 0xE0000000u + i) << i;
        EXPECT_EQ(peer_recorder_requests(s.recorder(), TC_ORDER_ENTRY_IN_TR), written);
        if (c.writer_resets) {
            // The host link is dropped once read to its end: its users are signed off.
            EXPECT_TRUE(quiet(s.sim, peer_now_ms() + 5000,
                              [](const exchange_sim_struct *sim) { return exchange_sim_users_signed_on(sim) == 0; }));
        } else {
            for (uint32_t i = 0; i < written; ++i) {
                const auto answer = link.next();
                ASSERT_EQ(answer.size() < 2 ? 0 : get_be16(answer.data()), TC_ORDER_CONFIRMATION_OUT_TR) << i;
            }
        }
        peer_recorder_totals_struct totals;
        peer_recorder_totals(s.recorder(), &totals);
        EXPECT_EQ(totals.error_total, 0u);
    }
}

TEST(ExchangeSimRecovery, JournalReplaysTheLatestAnswersFromTheStartAskedAcrossConnections) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.journal_streams = 2;
    config.machine_number = 2;  // the stream the exchange's answers belong to
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    const size_t signon_time = size_t(fo->signon_password_offset + 124);
    std::vector<uint8_t> first_signon;

    // More answers than are kept, in batches: their order references and host times as sent.
    constexpr uint32_t ORDERS = SIM_JOURNAL_KEPT + 4;
    std::vector<int64_t> host_times;
    {
        signed_on_link link(s, fo);
        ASSERT_NE(link.host, nullptr);
        first_signon = slice(link.signon, signon_time, 8);
        for (uint32_t batch = 0; batch < ORDERS; batch += 100) {
            const uint32_t end = std::min(ORDERS, batch + 100);
            for (uint32_t i = batch; i < end; ++i)
                link.host->send_frame(order_request(fo, TC_ORDER_ENTRY_IN, USER, 0.0, 0xF0000000u + i), link.sequence++);
            for (uint32_t i = batch; i < end; ++i) {
                const auto answer = link.next_untrimmed();
                ASSERT_EQ(transcode_of(fo, answer), TC_ORDER_CONFIRMATION_OUT) << i;
                host_times.push_back(host_time_of(fo, answer));
            }
        }
    }
    // The host link is gone; a new one signs the user on again: the day's first sign-on time.
    ASSERT_TRUE(quiet(s.sim, peer_now_ms() + 5000,
                      [](const exchange_sim_struct *sim) { return exchange_sim_users_signed_on(sim) == 0; }));
    signed_on_link link(s, fo);
    ASSERT_NE(link.host, nullptr);
    EXPECT_EQ(slice(link.signon, signon_time, 8), first_signon);

    // From the start asked: every kept answer at or after it, oldest first; the oldest four are gone.
    const int64_t late = host_times[ORDERS - 10];
    struct {
        const char *name;
        int stream;
        int64_t start;
    } downloads[] = {{"all kept", 2, 0}, {"the latest", 2, late}, {"another stream", 1, 0}};
    for (const auto &d : downloads) {
        SCOPED_TRACE(d.name);
        std::vector<uint32_t> expected;
        for (uint32_t i = ORDERS - SIM_JOURNAL_KEPT; d.stream == 2 && i < ORDERS; ++i)
            if (host_times[i] >= d.start) expected.push_back(0xF0000000u + i);
        link.host->send_frame(journal_request(fo, d.stream, d.start), link.sequence++);
        const auto header = link.next_untrimmed();
        ASSERT_EQ(transcode_of(fo, header), TC_JOURNAL_HEADER);
        EXPECT_EQ(get_be32(header.data() + fo->header_size), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto record = link.next_untrimmed();
            ASSERT_EQ(transcode_of(fo, record), TC_JOURNAL_RECORD) << i;
            EXPECT_EQ(get_be32(record.data() + fo->login_count_offset), 2u) << i;
            const std::vector<uint8_t> inner(record.begin() + fo->header_size, record.end());
            ASSERT_EQ(inner.size(), size_t(fo->order_length)) << i;
            EXPECT_EQ(transcode_of(fo, inner), TC_ORDER_CONFIRMATION_OUT) << i;
            ASSERT_EQ(get_be32(inner.data() + fo->order_reference_offset), expected[i]) << i;
            EXPECT_EQ(host_time_of(fo, inner), host_times[expected[i] - 0xF0000000u]) << i;
        }
        EXPECT_EQ(transcode_of(fo, link.next_untrimmed()), TC_JOURNAL_TRAILER);
    }
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.error_total, 0u);
}

TEST(ExchangeSimRecovery, EachUsersJournalReplaysOnlyThatUsersAnswersFromTheStartAsked) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    exchange_sim_config_struct config = exchange_sim_default_config();
    config.journal_streams = 1;
    running_sim s(config);
    ASSERT_NE(s.sim, nullptr);
    constexpr int32_t OTHER = 1002;
    signed_on_link link(s, fo, {USER, OTHER});
    ASSERT_NE(link.host, nullptr);

    // Orders of the two users in turn, each answered before the next: per user, the references
    // and host times of its answers.
    struct answered {
        uint32_t reference;
        int64_t host_time;
    };
    std::map<int32_t, std::vector<answered>> answers;
    for (uint32_t i = 0; i < 12; ++i) {
        const int32_t user = i % 2 == 0 ? USER : OTHER;
        link.host->send_frame(order_request(fo, TC_ORDER_ENTRY_IN, user, 0.0, 0xB0000000u + i), link.sequence++);
        const auto answer = link.next_untrimmed();
        ASSERT_EQ(transcode_of(fo, answer), TC_ORDER_CONFIRMATION_OUT) << i;
        answers[user].push_back({0xB0000000u + i, host_time_of(fo, answer)});
    }
    for (const int32_t user : {USER, OTHER}) {
        for (const int64_t start : {int64_t(0), answers[user][3].host_time}) {
            SCOPED_TRACE(testing::Message() << "user " << user << " from " << start);
            std::vector<uint32_t> expected;
            for (const auto &a : answers[user])
                if (a.host_time >= start) expected.push_back(a.reference);
            link.host->send_frame(journal_request(fo, 1, start, user), link.sequence++);
            const auto header = link.next_untrimmed();
            ASSERT_EQ(transcode_of(fo, header), TC_JOURNAL_HEADER);
            EXPECT_EQ(get_be32(header.data() + fo->header_size), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                const auto record = link.next_untrimmed();
                ASSERT_EQ(transcode_of(fo, record), TC_JOURNAL_RECORD) << i;
                const std::vector<uint8_t> inner(record.begin() + fo->header_size, record.end());
                ASSERT_EQ(inner.size(), size_t(fo->order_length)) << i;
                EXPECT_EQ(peer_get_trader(fo, inner.data()), user) << i;
                EXPECT_EQ(get_be32(inner.data() + fo->order_reference_offset), expected[i]) << i;
            }
            ASSERT_EQ(transcode_of(fo, link.next_untrimmed()), TC_JOURNAL_TRAILER);
        }
    }
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.error_total, 0u);
}

TEST(ExchangeSimRecovery, SignOnAnswerCarriesTheHostTimeOfTheUsersFirstSignOnInThisRun) {
    const peer_market_struct *fo = peer_market_get(PEER_MARKET_FO, 4);
    const size_t first_signon_at = size_t(fo->signon_password_offset + 124);
    const auto first_signon = [&](const std::vector<uint8_t> &answer) {
        return answer.size() < first_signon_at + 8 ? int64_t(-1) : int64_t(get_be64(answer.data() + first_signon_at));
    };
    const int64_t before = peer_host_jiffies();
    running_sim s(exchange_sim_default_config());
    ASSERT_NE(s.sim, nullptr);
    signed_on_link link(s, fo);
    ASSERT_NE(link.host, nullptr);
    const int64_t first = first_signon(link.signon);
    EXPECT_GE(first, before);
    EXPECT_LE(first, peer_host_jiffies());

    // Logged off and on again later: still the first sign-on's time. Another user signing on
    // now gets a time of its own.
    EXPECT_EQ(get_be16(link.ask(simple_request(fo, TC_LOGOFF_REQUEST, USER)).data()), TC_LOGOFF_RESPONSE);
    poll(nullptr, 0, 20);
    const int64_t later = peer_host_jiffies();
    EXPECT_EQ(first_signon(link.ask(signon_request(fo, USER))), first);
    EXPECT_GE(first_signon(link.ask(signon_request(fo, 1002))), later);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(s.recorder(), &totals);
    EXPECT_EQ(totals.error_total, 0u);
}

}  // namespace
