// One client connection record on a loopback connection: framing with partial reads and bad
// lengths, batches of at most 10 frames and 2047 bytes with the client's own sequence numbers,
// resumed partial sends, and what a send error means for the batch.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "client_side_test_support.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "tws_network_handle/tcp_nw_handle.h"

namespace {

using namespace client_side_test;

// A record in slot 0 with handle 7 on the gateway's end of a loopback connection, and a logger.
class record_on_pair {
  public:
    explicit record_on_pair(uint16_t max_message_length = 2048) {
        dir_.write({});
        dir_.open_loggers();
        mkt_.max_message_length = max_message_length;
        records_ = tcp_nw_handle_create(1, logger());
        r().client_sockfd = pair_.gateway;
        pair_.gateway = -1;  // the record closes it
        r().handle = 7;
        r().link_index = 0;
        journal_ = queue_create();
        int one = 1;
        setsockopt(pair_.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~record_on_pair() {
        tcp_nw_handle_destroy(records_, 1, logger());
        message_queue_destroy(journal_);
    }
    record_on_pair(const record_on_pair &) = delete;
    record_on_pair &operator=(const record_on_pair &) = delete;

    tcp_nw_handle_struct &r() const { return records_[0]; }
    int client() const { return pair_.client; }
    logger_object_struct *logger() const { return dir_.logger(); }
    queue_struct *journal() const { return journal_; }
    LogDir &dir() { return dir_; }

    // Bytes from the client, once they can be read on the gateway's end.
    void arrive(const bytes &data) {
        write_all(pair_.client, data);
        EXPECT_TRUE(readable(r().client_sockfd, 5s));
    }
    int recv(message_struct **m, uint16_t *reason) {
        return tcp_nw_handle_recv(&r(), m, &counter_, reason, &mkt_, logger());
    }
    void queue(message_struct *m) {
        int32_t pending = 0;
        uint16_t reason = 0;
        EXPECT_EQ(tcp_nw_handle_send(&r(), NW_SEND_QUEUE, m, &pending, journal_, &reason, logger()), KI_INCOMPLETE);
    }
    int flush(int32_t *pending, uint16_t *reason) {
        return tcp_nw_handle_send(&r(), NW_SEND_FLUSH, nullptr, pending, journal_, reason, logger());
    }
    // The client's end closes with a reset, and the gateway's end has seen it.
    void client_resets() {
        linger hard{1, 0};
        setsockopt(pair_.client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(pair_.client);
        pair_.client = -1;
        pollfd p{r().client_sockfd, POLLOUT, 0};
        for (int i = 0; i < 250 && (p.revents & (POLLERR | POLLHUP)) == 0; ++i) poll(&p, 1, 20);
    }

  private:
    LogDir dir_;
    tcp_pair pair_;
    mkt_config_info_struct mkt_{};
    tcp_nw_handle_struct *records_ = nullptr;
    queue_struct *journal_ = nullptr;
    uint32_t counter_ = 0;
};

bytes bytes_of(const message_struct *m) { return bytes(m->data, m->data + m->buffer_length); }

TEST(TcpNwHandleRecv, AssemblesFramesFromAnyPiecesAndLogsThem) {
    record_on_pair p;
    const bytes first = frame_bytes(70, 0x10);
    const bytes second = frame_bytes(30, 0x50);
    message_struct *m = nullptr;
    uint16_t reason = 0;

    // The length field one byte at a time, then the body in two pieces.
    p.arrive(bytes(first.begin(), first.begin() + 1));
    EXPECT_EQ(p.recv(&m, &reason), KI_INCOMPLETE);
    p.arrive(bytes(first.begin() + 1, first.begin() + 2));
    EXPECT_EQ(p.recv(&m, &reason), KI_INCOMPLETE);
    EXPECT_EQ(p.r().expected_length, 70);
    p.arrive(bytes(first.begin() + 2, first.begin() + 40));
    EXPECT_EQ(p.recv(&m, &reason), KI_INCOMPLETE);
    // The rest, with the next frame behind it in the same write.
    bytes rest(first.begin() + 40, first.end());
    rest.insert(rest.end(), second.begin(), second.end());
    p.arrive(rest);

    ASSERT_EQ(p.recv(&m, &reason), KI_SUCCESS);
    message_ptr one(m);
    EXPECT_EQ(bytes_of(one.get()), first);
    EXPECT_EQ(one->tag, NORMAL_MESSAGE);
    EXPECT_EQ(one->sequence_number, 1u);
    EXPECT_EQ(one->tws_nw_handle, 7);
    ASSERT_EQ(p.recv(&m, &reason), KI_SUCCESS);
    message_ptr two(m);
    EXPECT_EQ(bytes_of(two.get()), second);
    EXPECT_EQ(two->sequence_number, 2u);
    EXPECT_EQ(p.r().messages_since_invitation, 2);
    EXPECT_EQ(p.recv(&m, &reason), KI_INCOMPLETE);

    p.dir().close_loggers();
    EXPECT_TRUE(contains(p.dir().messages(), "Length field not read yet"));
    const auto logged = p.dir().binary_records("request");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].data, first);
    EXPECT_EQ(logged[1].data, second);
}

TEST(TcpNwHandleRecv, LengthFieldMustBe3To2047AndBelowTheMarketMaximum) {
    struct length_case {
        uint16_t length;
        uint16_t market_maximum;
        bool refused;
    };
    const length_case cases[] = {
        {0, 2048, true},     {2, 2048, true},     {2048, 2048, true}, {1024, 1024, true},
        {3, 2048, false},    {2047, 2048, false}, {1023, 1024, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", maximum " + std::to_string(c.market_maximum));
        record_on_pair p(c.market_maximum);
        message_struct *m = nullptr;
        uint16_t reason = 0;
        if (c.refused) {
            bytes field(2);
            put_be16(field.data(), c.length);
            p.arrive(field);
            EXPECT_EQ(p.recv(&m, &reason), KI_DISCONNECT);
            EXPECT_EQ(reason, REASON_INVALID_MESSAGE_LENGTH);
        } else {
            p.arrive(frame_bytes(c.length));
            ASSERT_EQ(p.recv(&m, &reason), KI_SUCCESS);
            EXPECT_EQ(m->buffer_length, c.length);
            message_destroy(m);
        }
    }
}

TEST(TcpNwHandleRecv, ClosedOrResetConnectionGives11009) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        record_on_pair p;
        if (reset) {
            p.client_resets();
        } else {
            shutdown(p.client(), SHUT_WR);
            EXPECT_TRUE(readable(p.r().client_sockfd, 5s));
        }
        message_struct *m = nullptr;
        uint16_t reason = 0;
        EXPECT_EQ(p.recv(&m, &reason), KI_DISCONNECT);
        EXPECT_EQ(reason, REASON_CLIENT_DISCONNECTED);
    }
}

TEST(TcpNwHandleSend, BatchesHoldAtMostTenFramesAnd2047BytesAndFramesAreNeverSplit) {
    record_on_pair p;
    std::vector<bytes> expected;
    auto queue_frame = [&](uint16_t length, bool valid) {
        const bytes frame = frame_bytes(length, static_cast<uint8_t>(expected.size()));
        p.queue(message_of(frame));
        if (valid) expected.push_back(frame);
    };
    for (int i = 0; i < 11; ++i) queue_frame(30, true);
    queue_frame(21, false);    // shorter than the network header
    queue_frame(1000, true);
    queue_frame(2048, false);  // longer than any batch
    queue_frame(1000, true);
    queue_frame(100, true);

    int32_t pending = -1;
    uint16_t reason = 0;
    EXPECT_EQ(p.flush(&pending, &reason), KI_SUCCESS);
    EXPECT_EQ(pending, 0);

    size_t total = 0;
    for (const auto &f : expected) total += f.size();
    const auto frames = split_frames(read_exactly(p.client(), total));
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(sequence_of(frames[i]), i + 1) << i;
        bytes want = expected[i];
        put_be32(want.data() + 2, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(frames[i], want) << i;
    }

    // Ten small frames; the eleventh with both 1000-byte frames (2030 bytes); the 100-byte frame alone.
    p.dir().close_loggers();
    std::vector<uint16_t> counts;
    for (const auto &record : p.dir().binary_records("response")) counts.push_back(record.count);
    std::vector<uint16_t> want(10, 10);
    want.insert(want.end(), {3, 3, 3, 1});
    EXPECT_EQ(counts, want);
    const auto lines = p.dir().messages();
    EXPECT_TRUE(contains(lines, "Invalid message length [21] for handle [7]  and tws index [0].So discarding message"));
    EXPECT_TRUE(contains(lines, "Invalid message length [2048] for handle [7]  and tws index [0].So discarding message"));
}

TEST(TcpNwHandleSend, SequenceNumbersStartAgainAt1AfterTheLargest) {
    record_on_pair p;
    p.r().send_sequence_no = INT32_MAX - 1;
    for (int i = 0; i < 3; ++i) p.queue(message_of(frame_bytes(30)));
    int32_t pending = -1;
    uint16_t reason = 0;
    EXPECT_EQ(p.flush(&pending, &reason), KI_SUCCESS);
    const auto frames = split_frames(read_exactly(p.client(), 90));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(sequence_of(frames[0]), 2147483647u);
    EXPECT_EQ(sequence_of(frames[1]), 1u);
    EXPECT_EQ(sequence_of(frames[2]), 2u);
    p.dir().close_loggers();
    EXPECT_TRUE(contains(p.dir().messages(), "ALERT: send_sequence_no wraparound for client nw_handle [7]"));
}

TEST(TcpNwHandleSend, InvitationsJumpTheQueueAndJournalRequestsComeBackUnsent) {
    record_on_pair p;
    const bytes response_a = frame_bytes(40, 0xA0);
    const bytes response_b = frame_bytes(50, 0xB0);
    const bytes invitation = admission_frame(1);
    p.queue(message_of(response_a));
    message_struct *journal = message_of(frame_bytes(60, 0xC0), SECONDARY_JOURNAL_DOWNLOAD_REQUEST);
    p.queue(journal);
    p.queue(message_of(response_b));
    p.queue(message_of(invitation, INVITATION_MESSAGE));

    int32_t pending = -1;
    uint16_t reason = 0;
    EXPECT_EQ(p.flush(&pending, &reason), KI_SUCCESS);
    const auto frames = split_frames(read_exactly(p.client(), invitation.size() + 90));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(bytes(frames[0].begin() + 6, frames[0].end()), bytes(invitation.begin() + 6, invitation.end()));
    EXPECT_EQ(bytes(frames[1].begin() + 6, frames[1].end()), bytes(response_a.begin() + 6, response_a.end()));
    EXPECT_EQ(bytes(frames[2].begin() + 6, frames[2].end()), bytes(response_b.begin() + 6, response_b.end()));
    EXPECT_TRUE(read_available(p.client(), 20ms).empty());
    ASSERT_EQ(queue_getcount(p.journal()), 1u);
    EXPECT_EQ(queue_read_at(p.journal(), 0), journal);
}

// Frames of 1001 bytes make 2002-byte batches, so a full socket usually stops one in the middle.
// A small receive buffer on the client fills sooner but slows the stream down.
void shrink_buffers(const record_on_pair &p, bool client_too) {
    int small = 4096;
    setsockopt(p.r().client_sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (client_too) setsockopt(p.client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Flushes until a send would block in the middle of a batch, the client reading a little at a
// time meanwhile (what it reads is added to received); false if that never happens.
bool flush_until_stopped_mid_batch(record_on_pair &p, bytes *received = nullptr) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        int32_t pending = 0;
        uint16_t reason = 0;
        const int status = p.flush(&pending, &reason);
        if (status != KI_INCOMPLETE) return false;
        if (p.r().send_position != p.r().send_buffer) return true;
        uint8_t some[333];
        if (!readable(p.client(), 100ms)) continue;
        const ssize_t n = ::recv(p.client(), some, sizeof some, 0);
        if (n > 0 && received != nullptr) received->insert(received->end(), some, some + n);
    }
    return false;
}

TEST(TcpNwHandleSend, ABlockedSendResumesWhereItStoppedWithoutRepeatingBytes) {
    record_on_pair p;
    shrink_buffers(p, false);
    constexpr int frames_queued = 250;
    bytes expected;
    for (int i = 0; i < frames_queued; ++i) {
        bytes frame = frame_bytes(1001, static_cast<uint8_t>(i));
        p.queue(message_of(frame));
        put_be32(frame.data() + 2, static_cast<uint32_t>(i + 1));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    bytes received;
    ASSERT_TRUE(flush_until_stopped_mid_batch(p, &received));
    // A flush counts the batch in flight as one pending message.
    EXPECT_EQ(p.r().pending_count, static_cast<int32_t>(queue_getcount(p.r().pending_queue)) + 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        int32_t pending = 0;
        uint16_t reason = 0;
        const int status = p.flush(&pending, &reason);
        ASSERT_TRUE(status == KI_SUCCESS || status == KI_INCOMPLETE) << status;
        if (status == KI_SUCCESS) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        const bytes more = read_available(p.client(), 5ms);
        received.insert(received.end(), more.begin(), more.end());
    }
    const bytes rest = read_exactly(p.client(), expected.size() - received.size());
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    p.dir().close_loggers();
    EXPECT_EQ(p.dir().binary_records("response").size(), static_cast<size_t>(frames_queued));  // each once
}

// Bytes from the gateway's end until the end of the stream.
bytes read_to_end(int fd) {
    bytes data;
    uint8_t buffer[16384];
    for (;;) {
        if (!readable(fd, 10s)) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

// A send that blocks inside a batch: the frames of it already written in full are the client's
// to get, and logged as sent; the rest, a frame only partly written among them, still waits.
TEST(TcpNwHandleSend, FramesWrittenInFullAreLoggedWhileTheRestOfTheirBatchWaits) {
    record_on_pair p;
    shrink_buffers(p, true);
    // Batches of ten frames: a short one, then nine of 200 bytes.
    constexpr int FRAMES = 400;
    std::vector<uint16_t> lengths;
    for (int i = 0; i < FRAMES; ++i) {
        lengths.push_back(i % 10 == 0 ? 22 : 200);
        p.queue(message_of(frame_bytes(lengths.back(), static_cast<uint8_t>(i))));
    }
    bytes received;
    ASSERT_TRUE(flush_until_stopped_mid_batch(p, &received));
    // The connection closes with what was written; the client takes all of it.
    std::thread reading([&] {
        const bytes rest = read_to_end(p.client());
        received.insert(received.end(), rest.begin(), rest.end());
    });
    tcp_nw_handle_close_all(&p.r(), 1, 10000, p.logger());
    reading.join();
    size_t whole = 0;
    for (size_t at = 0; whole < lengths.size() && at + lengths[whole] <= received.size(); at += lengths[whole++]) {
    }
    EXPECT_LT(whole, static_cast<size_t>(FRAMES));
    EXPECT_EQ(tcp_nw_handle_pending(&p.r()), FRAMES - static_cast<int32_t>(whole));
    p.dir().close_loggers();
    EXPECT_EQ(p.dir().binary_records("response").size(), whole);
}

TEST(TcpNwHandleSend, SendErrorKeepsAnUntouchedBatchButEndsAConnectionWithPartOfOneSent) {
    {
        SCOPED_TRACE("nothing of the batch sent");
        record_on_pair p;
        for (int i = 0; i < 3; ++i) p.queue(message_of(frame_bytes(100)));
        p.client_resets();
        int32_t pending = 0;
        uint16_t reason = 99;
        EXPECT_EQ(p.flush(&pending, &reason), KI_DISCONNECT);
        EXPECT_EQ(reason, 0);
        EXPECT_EQ(pending, 1);  // the unsent batch counts as one
        EXPECT_EQ(p.r().send_position, p.r().send_buffer);
        EXPECT_EQ(p.r().send_remaining, p.r().batch_length);
    }
    {
        SCOPED_TRACE("part of the batch sent");
        record_on_pair p;
        shrink_buffers(p, true);
        for (int i = 0; i < 300; ++i) p.queue(message_of(frame_bytes(1001)));
        ASSERT_TRUE(flush_until_stopped_mid_batch(p));
        p.client_resets();
        int32_t pending = 0;
        uint16_t reason = 0;
        EXPECT_EQ(p.flush(&pending, &reason), KI_DISCONNECT);
        EXPECT_EQ(reason, REASON_CLIENT_DISCONNECTED);
    }
}

// All connections close in one wait: a client that took what waited gets it and the end, with no
// line; one that reads nothing is closed at the limit with one line naming its slot and the bytes
// it left.
TEST(TcpNwHandleClose, AClientThatDidNotTakeEverythingIsNamedWithTheBytesItLeft) {
    LogDir dir;
    dir.write({});
    dir.open_loggers();
    tcp_nw_handle_struct *records = tcp_nw_handle_create(3, dir.logger());
    ASSERT_NE(records, nullptr);
    tcp_pair taking, silent;
    records[0].handle = 7;
    records[0].client_sockfd = taking.gateway;
    records[2].handle = 9;
    records[2].client_sockfd = silent.gateway;
    taking.gateway = silent.gateway = -1;
    const bytes answer = frame_bytes(1000);
    write_all(records[0].client_sockfd, answer);
    char block[4096] = {};
    size_t written = 0;
    for (ssize_t n; (n = send(records[2].client_sockfd, block, sizeof block, MSG_NOSIGNAL)) > 0;)
        written += static_cast<size_t>(n);

    tcp_nw_handle_close_all(records, 3, 300, dir.logger());
    EXPECT_EQ(records[0].client_sockfd, -1);
    EXPECT_EQ(records[2].client_sockfd, -1);
    EXPECT_TRUE(read_exactly(taking.client, answer.size()) == answer);
    char after[1];
    EXPECT_EQ(::recv(taking.client, after, sizeof after, 0), 0);
    tcp_nw_handle_destroy(records, 3, dir.logger());
    dir.close_loggers();
    std::vector<std::string> lines;
    for (const auto &line : dir.messages())
        if (line.find("Closed the connection") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    // What the silent client's system took, unread, is acknowledged; the rest is the figure.
    int acknowledged = 0;
    ASSERT_EQ(ioctl(silent.client, FIONREAD, &acknowledged), 0);
    ASSERT_GT(written, static_cast<size_t>(acknowledged));
    EXPECT_EQ(lines[0], "Closed the connection of tws nw handle [9] and tws index [2] with [" +
                            std::to_string(written - static_cast<size_t>(acknowledged)) +
                            "] bytes the client had not acknowledged, left to the system: delivered if the client "
                            "only reads, lost if it sends");
}

}  // namespace
