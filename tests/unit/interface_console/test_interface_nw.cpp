// Console port server over real loopback sockets: framing of the received stream, the length
// limits, one client per port, the peer's user, sends to all and the send time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/message_tags.h"
#include "console_test_support.h"
#include "interface_module/console_peer.h"
#include "interface_module/interface_nw.h"
#include "ki_status.h"
#include "logger.h"
#include "loopback_listener.h"
#include "message.h"
#include "queue.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;
using console_test::bytes;

// Used as both the group and the user id of the child in connect_as_other_user; it has to differ
// from root's for the refusal to be seen.
constexpr uid_t OTHER_UID = 65534;

// A frame whose length field holds the given length and whose other bytes hold the low eight bits
// of their offset (byte 5 is 5), so a lost, doubled or shifted byte makes the comparison fail.
bytes frame_of_length(uint16_t length) {
    bytes frame(length, 0);
    console_test::put16(frame, 0, length);
    for (size_t i = 2; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    return frame;
}

// Copies the frame into a new message addressed to the handle; no test destroys it after handing
// it to a send call.
message_struct *message_of(const bytes &frame, int handle) {
    message_struct *m = message_create(static_cast<uint16_t>(frame.size()), NORMAL_MESSAGE);
    std::memcpy(m->data, frame.data(), frame.size());
    m->tws_nw_handle = handle;
    return m;
}

class InterfaceNw : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string config = dir_.write_config("fo");
        const char *names[] = {"console_port"};
        // A logger named console_port, whose text files messages() reads back.
        container_ = logger_object_container_create(config.c_str(), names, 1);
        ASSERT_NE(container_, nullptr);
        // Tests read the listening port from server_->port rather than fixing one here.
        server_ = interface_nw_info_create(1, 0, logger());
        ASSERT_NE(server_, nullptr);
        received_ = queue_create();
        closed_ = queue_create();
    }
    void TearDown() override {
        // Closes every client socket, failed tests' ones included, before the server goes away.
        for (int fd : clients_) close(fd);
        interface_nw_info_destroy(server_, logger());
        message_queue_destroy(received_);
        queue_destroy(closed_);
        logger_object_container_destroy(container_);
    }
    logger_object_struct *logger() const { return container_->loggers[0]; }

    int connect_client() {
        const int fd = console_test::connect_port(server_->port);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return fd;
    }
    // Accepts the waiting connection (if any arrives in time) and makes it a client.
    int accept_client() {
        int waiting = 0;
        // Waits up to 2000 for a connection, and only when one is taken is it made a client; the
        // status returned is that of the wait, so a refused connection shows as KI_INCOMPLETE.
        const int status = interface_nw_info_get_client(server_, &waiting, 2000, logger());
        if (status == KI_SUCCESS) {
            EXPECT_EQ(interface_nw_info_process_incoming_clients(server_, ACCEPT_INCOMING_CLIENTS, nullptr, logger()),
                      KI_SUCCESS);
        }
        return status;
    }
    // Receives until a frame arrives or the client set changes; the receive status of the last call.
    int receive(std::chrono::milliseconds limit = 3s) {
        // Each recv_mesg call handles at most one frame and waits up to 100 for input; looping
        // lets a frame sent in pieces complete, a change in client_count ends the loop because a
        // dropped client yields no frame, and KI_INCOMPLETE comes back when the deadline passes.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = KI_INCOMPLETE;
        while (std::chrono::steady_clock::now() < deadline) {
            const int clients = server_->client_count;
            status = interface_nw_info_recv_mesg(server_, received_, 1, 100, closed_, logger());
            if (status != KI_INCOMPLETE || server_->client_count != clients) break;
        }
        return status;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> all;
        // Gathers the message text of every line in every console_port_text. log file.
        for (const auto &file : dir_.log_files_with("console_port_text.")) {
            for (const auto &line : dir_.log_lines(file)) all.push_back(line.message);
        }
        return all;
    }
    // A logged message matching the pattern, where '*' stands for any run of characters.
    bool logged(const std::string &pattern) const {
        for (const auto &m : messages()) {
            if (matches(pattern.c_str(), m.c_str())) return true;
        }
        return false;
    }
    // Recursive match: '*' first tries matching nothing, then swallows one character and tries
    // again; "a*c" against "abc" fails on the empty run, then matches after taking 'b'.
    static bool matches(const char *pattern, const char *text) {
        if (*pattern == '\0') return *text == '\0';
        if (*pattern == '*') return matches(pattern + 1, text) || (*text != '\0' && matches(pattern, text + 1));
        return *pattern == *text && matches(pattern + 1, text + 1);
    }

    zem_test::GatewayDir dir_;
    logger_object_container_struct *container_ = nullptr;
    interface_nw_info_struct *server_ = nullptr;
    queue_struct *received_ = nullptr;
    queue_struct *closed_ = nullptr;
    std::vector<int> clients_;
};

TEST_F(InterfaceNw, ListensOnLoopbackOnly) {
    // Checked both in the stored address and in the address the listening socket is bound to.
    EXPECT_STREQ(server_->address, "127.0.0.1");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(server_->listening_socket, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    // The default send time-out is 100, in seconds as the drop test notes.
    EXPECT_EQ(server_->send_timeout, 100u);
}

TEST_F(InterfaceNw, FrameInPiecesBecomesOneMessageWithItsLengthFieldAndHandle) {
    const int fd = connect_client();
    // The first client gets handle 1.
    ASSERT_EQ(accept_client(), KI_SUCCESS);
    const bytes frame = frame_of_length(40);

    // One byte of the length field, then the rest in two parts.
    ASSERT_TRUE(console_test::send_bytes(fd, bytes(frame.begin(), frame.begin() + 1)));
    // A single byte is not even a whole length field, so no message yet.
    EXPECT_EQ(receive(300ms), KI_INCOMPLETE);
    ASSERT_TRUE(console_test::send_bytes(fd, bytes(frame.begin() + 1, frame.begin() + 25)));
    // 25 of the 40 bytes are in; the frame waits for the rest.
    EXPECT_EQ(receive(300ms), KI_INCOMPLETE);
    ASSERT_TRUE(console_test::send_bytes(fd, bytes(frame.begin() + 25, frame.end())));
    ASSERT_EQ(receive(), KI_SUCCESS);

    ASSERT_EQ(queue_getcount(received_), 1u);
    auto *m = static_cast<message_struct *>(queue_getnext(received_));
    // Every received frame is tagged VESK_MESSAGE and carries the sender's handle and a running
    // sequence number starting at 1.
    EXPECT_EQ(m->tag, VESK_MESSAGE);
    EXPECT_EQ(m->tws_nw_handle, 1);
    EXPECT_EQ(m->sequence_number, 1u);
    EXPECT_EQ(bytes(m->data, m->data + m->buffer_length), frame);
    message_destroy(m);

    // Two frames in one send: one per call, numbered on.
    bytes two = frame_of_length(30);
    const bytes second = frame_of_length(22);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(console_test::send_bytes(fd, two));
    ASSERT_EQ(receive(), KI_SUCCESS);
    // Both frames arrived in one send, yet it takes two calls to get both.
    ASSERT_EQ(receive(), KI_SUCCESS);
    ASSERT_EQ(queue_getcount(received_), 2u);
    m = static_cast<message_struct *>(queue_getnext(received_));
    EXPECT_EQ(m->buffer_length, 30);
    message_destroy(m);
    m = static_cast<message_struct *>(queue_getnext(received_));
    EXPECT_EQ(m->buffer_length, 22);
    // Sequence numbers continue across frames on the connection: 1, then 2 and 3.
    EXPECT_EQ(m->sequence_number, 3u);
    message_destroy(m);
}

TEST_F(InterfaceNw, LengthFieldLimits) {
    const struct {
        uint16_t length;
        bool accepted;
    } cases[] = {{2, false}, {3, true}, {2047, true}, {2048, false}, {0xFFFF, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const int fd = connect_client();
        ASSERT_EQ(accept_client(), KI_SUCCESS);
        // Read before sending, since a refused frame drops the client and removes it from clients.
        const int handle = server_->clients[0].handle;
        // An accepted frame is exactly as long as its field says; a refused one carries a 40-byte
        // body with its field overwritten.
        bytes frame = frame_of_length(c.accepted ? c.length : 40);
        console_test::put16(frame, 0, c.length);
        ASSERT_TRUE(console_test::send_bytes(fd, frame));
        const int status = receive();
        if (c.accepted) {
            EXPECT_EQ(status, KI_SUCCESS);
            auto *m = static_cast<message_struct *>(queue_getnext(received_));
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->buffer_length, c.length);
            message_destroy(m);
            // The test ends an accepted connection itself, so every case leaves the single slot
            // free for the next.
            interface_nw_info_disconnect_client(server_, handle, logger());
        } else {
            // A refused length disconnects the client, queues its handle on closed_ and logs the
            // length.
            EXPECT_EQ(server_->client_count, 0);
            int closed = -1;
            EXPECT_EQ(interface_nw_closed_handle_next(closed_, &closed), KI_SUCCESS);
            EXPECT_EQ(closed, handle);
            EXPECT_TRUE(logged("Invalid message length received [" + std::to_string(c.length) +
                               "] from Socket [*], handle [" + std::to_string(handle) + "]"));
        }
        // Either way the console sees its connection closed without any frame.
        EXPECT_TRUE(console_test::closed_without_data(fd));
    }
}

TEST_F(InterfaceNw, SecondClientIsRefusedWhileTheFirstKeepsWorking) {
    const int first = connect_client();
    ASSERT_EQ(accept_client(), KI_SUCCESS);
    const int second = connect_client();
    // Only one client per port: the second is closed at once without data and the refusal is
    // logged.
    EXPECT_EQ(accept_client(), KI_INCOMPLETE);
    EXPECT_TRUE(console_test::closed_without_data(second));
    EXPECT_TRUE(logged("Rejected connection from socket [*] as max connections [1] was exceeded"));

    const bytes frame = frame_of_length(34);
    // The first connection still gets frames.
    EXPECT_EQ(interface_nw_info_send_mesg(server_, message_of(frame, server_->clients[0].handle), logger()),
              KI_SUCCESS);
    EXPECT_EQ(console_test::read_frame(first), frame);
}

TEST_F(InterfaceNw, SendsToEveryClientAndDiscardsFramesOfAnInvalidLength) {
    // Nobody connected: the message is just destroyed.
    EXPECT_EQ(interface_nw_info_send_mesg(server_, message_of(frame_of_length(34), INTERFACE_NW_ALL_CLIENTS), logger()),
              KI_SUCCESS);
    // An unknown handle is reported as not found.
    EXPECT_EQ(interface_nw_info_send_mesg(server_, message_of(frame_of_length(34), 77), logger()), KI_NOT_FOUND);

    const int fd = connect_client();
    ASSERT_EQ(accept_client(), KI_SUCCESS);
    message_struct *one_byte = message_create(1, NORMAL_MESSAGE);
    one_byte->tws_nw_handle = 1;
    // A one-byte message cannot hold the length field; it is discarded with KI_INCOMPLETE and a
    // log line.
    EXPECT_EQ(interface_nw_info_send_mesg(server_, one_byte, logger()), KI_INCOMPLETE);
    EXPECT_TRUE(logged("Invalid message length [1] for handle [1],sequence number [0]. So discarding message"));

    const bytes frame = frame_of_length(42);
    EXPECT_EQ(interface_nw_info_send_mesg(server_, message_of(frame, INTERFACE_NW_ALL_CLIENTS), logger()), KI_SUCCESS);
    EXPECT_EQ(console_test::read_frame(fd), frame);
    // Nothing stays pending once the frame has reached the one client.
    EXPECT_EQ(server_->pending_total, 0);
}

TEST_F(InterfaceNw, DropsAClientThatTakesNothingForTheSendTimeout) {
    server_->send_timeout = 1;  // seconds; 100 in the gateway
    // A console that never reads, with a small receive window from the start.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clients_.push_back(fd);
    // Small socket buffers make the server's sends back up after a few frames.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(accept_client(), KI_SUCCESS);
    // The server side's send buffer is shrunk too, on the accepted socket.
    setsockopt(server_->clients[0].socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // Frames keep coming, as events do; once the buffers are full the oldest one waits.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_->client_count > 0 && std::chrono::steady_clock::now() < deadline) {
        // A 2048-byte frame every 10 ms; send_pending retries what is queued and, once the oldest
        // frame has waited beyond the time-out, the client is dropped and its handle put on
        // closed_.
        ASSERT_NE(interface_nw_info_send_mesg(server_, message_of(frame_of_length(2048), 1), logger()), KI_ERROR);
        ASSERT_NE(interface_nw_info_send_pending(server_, closed_, logger()), KI_ERROR);
        std::this_thread::sleep_for(10ms);
    }
    // The loop ended by the drop rather than the 10 s deadline, and the dropped client's queued
    // frames are gone.
    EXPECT_EQ(server_->client_count, 0);
    EXPECT_EQ(server_->pending_total, 0);
    int closed = -1;
    EXPECT_EQ(interface_nw_closed_handle_next(closed_, &closed), KI_SUCCESS);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(logged("Disconnecting the client with nw handle [1] as the client has not accepted the message "
                       "for [*]seconds. Send timeout [1]"));
}

// A child process under another user connects and waits for a byte on the pipe before it ends.
struct other_user_client {
    // Child's pid, or -1 when the pipes could not be made.
    pid_t pid = -1;
    // Write end of the release pipe; a byte on it lets the child finish.
    int release = -1;
};

other_user_client connect_as_other_user(int port) {
    int ready[2], release[2];
    // ready carries the child's one-byte connect result; release holds the child until the parent
    // has checked the server.
    if (pipe(ready) != 0 || pipe(release) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(release[1]);
        // Group first: once the user id is no longer root, setgid would fail. Exit codes 2 to 4
        // mark setup failures, 1 a connection not closed without data, 0 success.
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) _exit(2);
        const int fd = console_test::connect_port(port);
        const char ok = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(3);
        char byte;
        if (read(release[0], &byte, 1) < 0) _exit(4);
        // After release, the child expects the server to have closed its connection without
        // sending anything.
        _exit(fd >= 0 && console_test::closed_without_data(fd, 5s) ? 0 : 1);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 'n';
    // The parent blocks until the child reports; anything but 'y' fails the test.
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') ADD_FAILURE() << "the other user's client did not connect";
    close(ready[0]);
    return {pid, release[1]};
}

// Exit status of the child: 0 when it saw the connection closed without data.
int release_and_wait(other_user_client &client) {
    const char byte = 'x';
    EXPECT_EQ(write(client.release, &byte, 1), 1);
    close(client.release);
    int status = 0;
    waitpid(client.pid, &status, 0);
    // -1 when the child did not exit normally, for example when killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(InterfaceNw, RefusesAPeerOfAnotherUser) {
    // Switching the child to another user needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user";
    other_user_client client = connect_as_other_user(server_->port);
    // The peer is refused, so the wait reports KI_INCOMPLETE and no client is added.
    EXPECT_EQ(accept_client(), KI_INCOMPLETE);
    EXPECT_EQ(server_->client_count, 0);
    EXPECT_EQ(release_and_wait(client), 0);
    EXPECT_TRUE(logged("Rejected connection from socket [*], IP [127.0.0.1], user [65534]: peer runs "
                       "as another user"));

    // The port is free again for the gateway's own user.
    connect_client();
    // A refusal leaves the single slot free for a peer of the same user.
    EXPECT_EQ(accept_client(), KI_SUCCESS);
}

// console_peer_check is tried on sockets accepted from a plain loopback listener, outside the
// server.
TEST(ConsolePeer, KnowsTheUserOfALiveLoopbackPeerOnly) {
    sockaddr_in address{};
    const int listener = loopback_listener(5, &address);
    ASSERT_GE(listener, 0);
    const int port = ntohs(address.sin_port);
    long uid = 0;

    // This process: its own user.
    const int own = console_test::connect_port(port);
    int accepted = accept(listener, nullptr, nullptr);
    // The check reports the peer's user in uid and allows the peer when that user matches the one
    // passed.
    EXPECT_EQ(console_peer_check(accepted, geteuid(), &uid), CONSOLE_PEER_ALLOWED);
    EXPECT_EQ(uid, static_cast<long>(geteuid()));
    close(accepted);

    // A peer gone before the check leaves nothing that names its user.
    close(own);
    const int gone = console_test::connect_port(port);
    close(gone);
    // The pause lets the close reach the accepted side before the check.
    std::this_thread::sleep_for(50ms);
    accepted = accept(listener, nullptr, nullptr);
    // uid is not checked here, since nothing names the peer's user.
    EXPECT_EQ(console_peer_check(accepted, geteuid(), &uid), CONSOLE_PEER_UNKNOWN);
    close(accepted);

    if (geteuid() == 0) {
        other_user_client client = connect_as_other_user(port);
        accepted = accept(listener, nullptr, nullptr);
        EXPECT_EQ(console_peer_check(accepted, geteuid(), &uid), CONSOLE_PEER_OTHER_USER);
        EXPECT_EQ(uid, static_cast<long>(OTHER_UID));
        // The same peer is served when the gateway runs as that user.
        EXPECT_EQ(console_peer_check(accepted, OTHER_UID, &uid), CONSOLE_PEER_ALLOWED);
        close(accepted);
        release_and_wait(client);
    }
    close(listener);
}

}  // namespace
