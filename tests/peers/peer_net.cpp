// Loopback socket and clock helpers.
#include "peer_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Unix time of 1980-01-01 00:00:00 at UTC+05:30.
constexpr int64_t HOST_EPOCH_UNIX_SECONDS = 315513000;

// Turns off Nagle's algorithm so that each small frame is sent at once instead of being held back
// to join later writes; a failure here is ignored.
void set_no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Uses the monotonic clock, so wall-clock changes never move it. For example, tv_sec 2 and tv_nsec
// 500 give 2,000,000,500.
int64_t peer_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t peer_now_ms() { return peer_now_ns() / 1000000; }

// The wall-clock seconds are shifted to the host epoch and then cut to 32 bits.
int32_t peer_host_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int32_t>(ts.tv_sec - HOST_EPOCH_UNIX_SECONDS);
}

// The whole seconds are scaled by 65536, and the fraction is tv_nsec times 65536 divided by 10^9.
// Multiplying first keeps the precision and fits in 64 bits. For example, tv_nsec 500,000,000 adds
// 32768.
int64_t peer_host_jiffies() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) - HOST_EPOCH_UNIX_SECONDS) * 65536 + static_cast<int64_t>(ts.tv_nsec) * 65536 / 1000000000;
}

// Adds O_NONBLOCK to the flags already set; errors are ignored.
void peer_set_non_blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// A negative descriptor is skipped, so callers may pass -1 for a socket never opened.
void peer_close(int fd) {
    if (fd >= 0) close(fd);
}

int peer_listen(const char *address, uint16_t port, uint16_t *bound_port, int receive_buffer) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The buffer is set before listen so that accepted connections inherit it. A rejected size
    // fails the whole call rather than listening with the default.
    if (receive_buffer > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    // Reads back the port the kernel picked when port was 0.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (bound_port) *bound_port = ntohs(addr.sin_port);
    // The listener is made non-blocking, so peer_accept returns -1 at once when no connection
    // waits.
    peer_set_non_blocking(fd);
    return fd;
}

int peer_connect(const char *address, uint16_t port, int timeout_ms) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Going non-blocking before connect makes connect return EINPROGRESS, so poll can bound the
    // wait by timeout_ms. On loopback the connect may finish at once and skip the poll.
    peer_set_non_blocking(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        // Writability alone does not mean success: SO_ERROR tells a refused connection from an
        // established one. A time-out (poll returns 0) and a refusal both close the socket and
        // return -1.
        if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    set_no_delay(fd);
    return fd;
}

int peer_accept(int listen_fd) {
    // accept4 sets non-blocking and close-on-exec in the same call, so the descriptor never exists
    // without them.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) set_no_delay(fd);
    return fd;
}
