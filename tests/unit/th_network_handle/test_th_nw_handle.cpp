// One host-link connection record over a loopback connection: receive framing across partial
// reads and its length limits, batches of at most 10 frames and 2047 bytes, the per-second
// rate rule, heart beats ahead of the queue, a blocked socket and send errors.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <climits>
#include <thread>

#include "common/reason_codes.h"
#include "host_link_test_support.h"

namespace {

using namespace host_link_test;

class HostLinkRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_tick = 1000;
        logger_ = std::make_unique<test_logger>(config_.write({}));
        list_ = th_nw_handle_create(1, log());
        ASSERT_NE(list_, nullptr);
        attach();
    }
    void TearDown() override {
        r().connection_sockfd = -1;  // the pair closes it
        th_nw_handle_destroy(list_, 1);
    }

    // A fresh record on a fresh loopback connection.
    void attach() {
        r().connection_sockfd = -1;
        th_nw_handle_reset(&r(), log());
        pair_ = std::make_unique<tcp_pair>();
        r().connection_sockfd = pair_->gateway;
        r().handle = 5;
        r().link_status = TH_NW_LINK_CONNECTED;
    }

    logger_object_struct *log() const { return logger_->get(); }
    th_nw_handle_struct &r() const { return list_[0]; }
    int peer() const { return pair_->peer; }

    int receive(message_ptr *out, uint16_t *reason, uint16_t market_limit = 2048) {
        mkt_config_info_struct market{};
        market.max_message_length = market_limit;
        readable(r().connection_sockfd, 1s);
        message_struct *m = nullptr;
        const int status = th_nw_handle_recv(&r(), &m, &counter_, 0, reason, &market, log());
        out->reset(m);
        return status;
    }
    void queue(message_struct *m) {
        int32_t pending = 0;
        uint16_t reason = 0;
        EXPECT_EQ(th_nw_handle_send(&r(), NW_SEND_QUEUE, m, &pending, 0, &reason, log()), KI_INCOMPLETE);
    }
    int flush(int16_t rate_count, int32_t *pending = nullptr, uint16_t *reason = nullptr) {
        int32_t pending_count = 0;
        uint16_t reason_code = 0;
        const int status = th_nw_handle_send(&r(), NW_SEND_FLUSH, nullptr, &pending_count, rate_count, &reason_code,
                                             log());
        if (pending != nullptr) *pending = pending_count;
        if (reason != nullptr) *reason = reason_code;
        return status;
    }
    // Flushes into a peer that reads little, until the socket blocks inside a batch.
    void stop_inside_a_batch() {
        uint8_t sink[700];
        for (int i = 0; i < 1000; ++i) {
            const int status = flush(32767);
            ASSERT_NE(status, KI_DISCONNECT);
            if (status == KI_INCOMPLETE && r().send_position != r().send_buffer) return;
            if (readable(peer(), 100ms)) recv(peer(), sink, sizeof sink, 0);
        }
        FAIL() << "the socket never blocked inside a batch";
    }
    std::vector<std::vector<uint8_t>> peer_frames() { return split_frames(read_available(peer())); }
    std::vector<std::string> log_messages() {
        logger_->close();
        return config_.messages();
    }

    TempConfig config_;
    std::unique_ptr<test_logger> logger_;
    th_nw_handle_struct *list_ = nullptr;
    std::unique_ptr<tcp_pair> pair_;
    uint32_t counter_ = 0;
};

TEST_F(HostLinkRecord, FramesAreAssembledAcrossPartialReadsAndNeverReadIntoTheNext) {
    const std::vector<uint8_t> first = frame_bytes(30, 0x10);
    message_ptr m;
    uint16_t reason = 0;
    for (size_t i = 0; i + 1 < first.size(); ++i) {
        write_all(peer(), {first[i]});
        EXPECT_EQ(receive(&m, &reason), KI_INCOMPLETE) << "byte " << i;
    }
    write_all(peer(), {first.back()});
    ASSERT_EQ(receive(&m, &reason), KI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(m->data, m->data + m->buffer_length), first);
    EXPECT_EQ(m->tag, NORMAL_MESSAGE);
    EXPECT_EQ(m->th_nw_handle, 5);
    EXPECT_EQ(m->sequence_number, 1u);

    // Two frames in one write come out one per call.
    std::vector<uint8_t> both = frame_bytes(25, 0x20);
    const std::vector<uint8_t> third = frame_bytes(2047, 0x30);
    both.insert(both.end(), third.begin(), third.end());
    write_all(peer(), both);
    ASSERT_EQ(receive(&m, &reason), KI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(m->data, m->data + m->buffer_length), frame_bytes(25, 0x20));
    ASSERT_TRUE(readable(r().connection_sockfd, 1s));
    int status = KI_INCOMPLETE;
    for (int i = 0; i < 100 && status == KI_INCOMPLETE; ++i) status = receive(&m, &reason);
    ASSERT_EQ(status, KI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(m->data, m->data + m->buffer_length), third);
    EXPECT_EQ(m->sequence_number, 3u);
    EXPECT_EQ(r().messages_received, 3);

    EXPECT_TRUE(contains(log_messages(), "Length field not read yet"));
}

struct length_case {
    uint16_t length;
    uint16_t market_limit;
    bool accepted;
};

TEST_F(HostLinkRecord, FrameLengthsOutsideTheLimitsEndTheConnection) {
    const length_case cases[] = {
        {2, 2048, false},    {2048, 2048, false}, {0xFFFF, 2048, false}, {1024, 1024, false},
        {1023, 1024, true},  {2047, 2048, true},  {3, 2048, true},       {22, 1024, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " in a " << c.market_limit << " market");
        attach();
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(c.length >> 8), static_cast<uint8_t>(c.length)};
        if (c.accepted) bytes = frame_bytes(c.length);
        write_all(peer(), bytes);
        message_ptr m;
        uint16_t reason = 0;
        int status = KI_INCOMPLETE;
        for (int i = 0; i < 100 && status == KI_INCOMPLETE; ++i) status = receive(&m, &reason, c.market_limit);
        if (c.accepted) {
            ASSERT_EQ(status, KI_SUCCESS);
            EXPECT_EQ(m->buffer_length, c.length);
        } else {
            EXPECT_EQ(status, KI_DISCONNECT);
            EXPECT_EQ(reason, REASON_HOST_INVALID_MESSAGE_LENGTH);
        }
    }
}

TEST_F(HostLinkRecord, PeerCloseEndsTheConnectionWhereverTheFrameStands) {
    for (size_t sent : {0u, 1u, 10u}) {
        SCOPED_TRACE(sent);
        attach();
        const std::vector<uint8_t> frame = frame_bytes(30);
        write_all(peer(), std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(sent)));
        close(pair_->peer);
        pair_->peer = -1;
        message_ptr m;
        uint16_t reason = 0;
        int status = KI_INCOMPLETE;
        for (int i = 0; i < 10 && status == KI_INCOMPLETE; ++i) status = receive(&m, &reason);
        EXPECT_EQ(status, KI_DISCONNECT);
        EXPECT_EQ(reason, REASON_HOST_DISCONNECTED);
    }
}

struct batch_case {
    const char *name;
    std::vector<uint16_t> queued;      // frame lengths, oldest first
    std::vector<uint16_t> first_batch;  // lengths that reach the peer in the first batch
};

// With a rate count of 0 only the first batch of the second goes out, which shows its limits.
TEST_F(HostLinkRecord, BatchesHoldAtMostTenFramesAnd2047Bytes) {
    const batch_case cases[] = {
        {"ten frames", std::vector<uint16_t>(12, 30), std::vector<uint16_t>(10, 30)},
        {"1024-byte frames never share", {1024, 1024, 1024}, {1024}},
        {"2047 bytes travel alone", {2047, 30}, {2047}},
        {"two 1000-byte frames share", {1000, 1000, 1000}, {1000, 1000}},
        {"a frame longer than any batch is dropped", {2048, 30, 30}, {30, 30}},
        {"a frame shorter than its length field is dropped", {1, 30}, {30}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        for (uint16_t length : c.queued) queue(frame_message(length, NORMAL_MESSAGE, 5));
        int32_t pending = 0;
        EXPECT_EQ(flush(0, &pending), KI_SUCCESS);
        std::vector<uint16_t> lengths;
        for (const auto &frame : peer_frames()) lengths.push_back(static_cast<uint16_t>(frame.size()));
        EXPECT_EQ(lengths, c.first_batch);
        EXPECT_EQ(pending, static_cast<int32_t>(queue_getcount(r().pending_queue)));
    }
    EXPECT_TRUE(contains(log_messages(),
                         "Invalid message length [2048] for handle [5] and link index [0]. So discarding message"));
}

// The bytes the host has not acknowledged are the newest written: counted back over the frames
// that hold them, a frame partly taken counting whole; a new connection starts afresh.
TEST_F(HostLinkRecord, UnacknowledgedBytesAreCountedInTheFramesThatHoldThem) {
    for (uint16_t length : {100, 200, 300}) queue(frame_message(length, NORMAL_MESSAGE, 5));
    EXPECT_EQ(flush(SHRT_MAX), KI_SUCCESS);
    const struct {
        uint32_t bytes;
        uint32_t frames;
    } cases[] = {{0, 0}, {1, 1}, {300, 1}, {301, 2}, {500, 2}, {501, 3}, {600, 3},
                 // beyond what was written on this connection: at the mean length of those
                 {601, 4}, {1000, 5}};
    for (const auto &c : cases) EXPECT_EQ(th_nw_handle_frames_untaken(&r(), c.bytes), c.frames) << c.bytes;
    attach();
    EXPECT_EQ(th_nw_handle_frames_untaken(&r(), 1), 1u);
    EXPECT_EQ(th_nw_handle_frames_untaken(&r(), 2047), 1u);
    EXPECT_EQ(th_nw_handle_frames_untaken(&r(), 2048), 2u);
}

struct rate_case {
    int16_t rate_count;
    size_t first_second;
    size_t by_second_second;
};

// The first batch of a second always goes; later ones only while the weights sent in the
// second stay within the rate count.
TEST_F(HostLinkRecord, RateCountLimitsWhatASecondCarries) {
    const rate_case cases[] = {{5, 10, 20}, {0, 10, 20}, {-1, 10, 20}, {20, 20, 40}, {25, 25, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate_count);
        attach();
        for (int i = 0; i < 60; ++i) queue(frame_message(30, NORMAL_MESSAGE, 5, 1, static_cast<uint8_t>(i)));
        size_t sent = 0;
        for (int flushes = 0; flushes < 3; ++flushes) {
            flush(c.rate_count);
            sent += peer_frames().size();
        }
        EXPECT_EQ(sent, c.first_second);
        next_rate_second();
        for (int flushes = 0; flushes < 3; ++flushes) {
            flush(c.rate_count);
            sent += peer_frames().size();
        }
        EXPECT_EQ(sent, c.by_second_second);
    }
}

TEST_F(HostLinkRecord, HeartBeatGoesFirstAndPassesTheRateRule) {
    for (int i = 0; i < 12; ++i) queue(frame_message(30, NORMAL_MESSAGE, 5));
    EXPECT_EQ(flush(0), KI_SUCCESS);
    EXPECT_EQ(peer_frames().size(), 10u);

    r().heart_beat_requested = 1;
    queue(frame_message(24, HEART_BEAT_MESSAGE, 5, 0, 0x90));
    int32_t pending = 0;
    EXPECT_EQ(flush(0, &pending), KI_SUCCESS);
    const auto frames = peer_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame_bytes(24, 0x90));
    EXPECT_EQ(pending, 2);
    EXPECT_EQ(r().heart_beat_requested, 0);
    EXPECT_NE(r().last_send_tick, 0u);

    next_rate_second();
    EXPECT_EQ(flush(0, &pending), KI_SUCCESS);
    EXPECT_EQ(peer_frames().size(), 2u);
    EXPECT_EQ(pending, 0);
}

// A socket that would block keeps the partial batch; the stream continues where it stopped.
TEST_F(HostLinkRecord, BlockedSocketResumesTheBatchWithoutLosingOrRepeatingBytes) {
    int small = 4096;
    setsockopt(r().connection_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 300; ++i) {
        queue(frame_message(1000, NORMAL_MESSAGE, 5, 0, static_cast<uint8_t>(i)));
        const auto bytes = frame_bytes(1000, static_cast<uint8_t>(i));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    int32_t pending = 0;
    ASSERT_EQ(flush(32767, &pending), KI_INCOMPLETE);
    EXPECT_GT(pending, 0);

    std::vector<uint8_t> received;
    int status = KI_INCOMPLETE;
    for (int rounds = 0; rounds < 10000 && status != KI_SUCCESS; ++rounds) {
        const auto more = read_available(peer(), 1ms);
        received.insert(received.end(), more.begin(), more.end());
        status = flush(32767, &pending);
        ASSERT_NE(status, KI_DISCONNECT);
    }
    EXPECT_EQ(status, KI_SUCCESS);
    EXPECT_EQ(pending, 0);
    const auto rest = read_available(peer());
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(contains(log_messages(), "ki_send() would have blocked for handle [5]"));
}

// A send that blocks inside a batch: the frames of it already written in full count as written,
// the rest, a frame only partly written among them, as waiting.
TEST_F(HostLinkRecord, FramesWrittenInFullCountAsWrittenWhileTheRestOfTheirBatchWaits) {
    int small = 4096;
    setsockopt(r().connection_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Batches of ten frames: a short one, then nine of 200 bytes.
    constexpr int FRAMES = 400;
    for (int i = 0; i < FRAMES; ++i)
        queue(frame_message(i % 10 == 0 ? 24 : 200, NORMAL_MESSAGE, 5, 0, static_cast<uint8_t>(i)));
    stop_inside_a_batch();
    int32_t pending = 0;
    ASSERT_EQ(flush(32767, &pending), KI_INCOMPLETE);
    // The link closes with what was written; the host takes all of it.
    size_t whole = 0;
    std::thread reading([&] {
        std::vector<uint8_t> all;
        uint8_t buffer[16384];
        for (;;) {
            if (!readable(peer(), 10s)) break;
            const ssize_t n = recv(peer(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            all.insert(all.end(), buffer, buffer + n);
        }
        whole = split_frames(all).size();
    });
    th_nw_handle_close_all(list_, 1, 10000, log());
    pair_->gateway = -1;  // closed with the link
    reading.join();
    EXPECT_LT(whole, static_cast<size_t>(FRAMES));
    EXPECT_EQ(pending, FRAMES - static_cast<int32_t>(whole));
}

// A host that took nothing at the close: its line gives the bytes it had not acknowledged, left to
// the system while it lives, named as lost with it when it resets.
TEST_F(HostLinkRecord, AHostThatDidNotTakeEverythingIsNamedWithTheBytesItHadNotAcknowledged) {
    const struct {
        const char *name;
        bool resets;
        const char *what;
    } cases[] = {
        {"silent", false,
         "] bytes the host had not acknowledged, left to the system: delivered if the host only reads, lost if it "
         "sends"},
        {"resetting", true, "] bytes not acknowledged by the host when the connection failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attach();
        TempConfig config;
        test_logger logger(config.write({}));
        char block[4096] = {};
        size_t written = 0;
        for (ssize_t n; (n = send(r().connection_sockfd, block, sizeof block, MSG_NOSIGNAL)) > 0;)
            written += static_cast<size_t>(n);
        // What the host's system took, unread, is acknowledged: looked at once nothing moves.
        int acknowledged = 0;
        std::thread resetting([&] {
            if (!c.resets) return;
            std::this_thread::sleep_for(200ms);
            ioctl(pair_->peer, FIONREAD, &acknowledged);
            const linger abort{1, 0};
            setsockopt(pair_->peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(pair_->peer);
            pair_->peer = -1;
        });
        th_nw_handle_close_all(list_, 1, c.resets ? 10000 : 300, logger.get());
        pair_->gateway = -1;  // closed with the link
        resetting.join();
        if (!c.resets) {
            ASSERT_EQ(ioctl(peer(), FIONREAD, &acknowledged), 0);
        }
        logger.close();
        std::vector<std::string> lines;
        for (const auto &line : config.messages())
            if (line.find("Closed the connection") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Closed the connection of link index [0] and network handle [5] with [" +
                                std::to_string(written - static_cast<size_t>(acknowledged)) + c.what);
    }
}

// Resets the peer's end, so that the gateway's next send fails.
void reset_peer(tcp_pair &pair) {
    linger abort{1, 0};
    setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(pair.peer);
    pair.peer = -1;
    pollfd p{pair.gateway, POLLIN, 0};
    poll(&p, 1, 1000);
}

TEST_F(HostLinkRecord, SendErrorRestartsAnUntouchedBatchButGivesUpAPartlySentOne) {
    // Nothing of the batch reached the stream: it stays whole for the next try.
    queue(frame_message(30, NORMAL_MESSAGE, 5));
    reset_peer(*pair_);
    uint16_t reason = 1;
    EXPECT_EQ(flush(100, nullptr, &reason), KI_DISCONNECT);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(r().send_remaining, 30);
    EXPECT_EQ(r().send_position, r().send_buffer);
    EXPECT_EQ(r().batch_count, 1);

    // Part of the batch is on the stream: sending it again would repeat those bytes.
    attach();
    int small = 4096;
    setsockopt(r().connection_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < 300; ++i) queue(frame_message(1000, NORMAL_MESSAGE, 5, 0));
    stop_inside_a_batch();
    reset_peer(*pair_);
    EXPECT_EQ(flush(32767, nullptr, &reason), KI_DISCONNECT);
    EXPECT_EQ(reason, REASON_HOST_DISCONNECTED);
}

TEST_F(HostLinkRecord, ResetDiscardsQueuedAndInFlightMessages) {
    int small = 4096;
    setsockopt(r().connection_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < 100; ++i) {
        message_struct *m = frame_message(1000, NORMAL_MESSAGE, 5, 0);
        m->sequence_number = static_cast<uint32_t>(700 + i);
        queue(m);
    }
    stop_inside_a_batch();
    const int32_t discarded = static_cast<int32_t>(queue_getcount(r().pending_queue)) + r().batch_count;
    r().connection_sockfd = -1;
    th_nw_handle_reset(&r(), log());
    EXPECT_EQ(r().batch_count, 0);
    EXPECT_EQ(queue_getcount(r().pending_queue), 0u);
    EXPECT_EQ(r().handle, -1);
    EXPECT_EQ(r().link_status, TH_NW_LINK_DOWN);
    const auto lines = log_messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.rfind("Discarding message with th nw handle [5], sequence number [", 0) == 0;
                            }),
              discarded);
    EXPECT_TRUE(contains(lines, "Discarding message with th nw handle [5], sequence number [799]"));
}

}  // namespace
