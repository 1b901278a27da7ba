// A small console client for the tests: connects to a console port on 127.0.0.1, sends requests
// in the console's packet forms and reads frames by their self-counting length, with time-outs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace console_test {

using bytes = std::vector<uint8_t>;

inline uint16_t u16(const bytes &frame, size_t offset) {
    uint16_t v;
    std::memcpy(&v, frame.data() + offset, 2);
    return v;
}
inline int32_t i32(const bytes &frame, size_t offset) {
    int32_t v;
    std::memcpy(&v, frame.data() + offset, 4);
    return v;
}
inline void put16(bytes &frame, size_t offset, uint16_t v) { std::memcpy(frame.data() + offset, &v, 2); }
inline void put32(bytes &frame, size_t offset, int32_t v) { std::memcpy(frame.data() + offset, &v, 4); }

// The console's request: zero bytes with the length at 0 and the transcode at 20 (40 or 38 bytes).
inline bytes request(uint16_t transcode, uint16_t size = 40) {
    bytes frame(size, 0);
    put16(frame, 0, size);
    put16(frame, 20, transcode);
    return frame;
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_port(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_bytes(int fd, const bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class read_result { frame, closed, timed_out };

// Reads exactly n bytes before the deadline.
inline read_result read_exactly(int fd, uint8_t *out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0) return read_result::timed_out;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) return read_result::closed;
        if (ready == 0) return read_result::timed_out;
        const ssize_t got = recv(fd, out + done, n - done, 0);
        if (got <= 0) return read_result::closed;
        done += static_cast<size_t>(got);
    }
    return read_result::frame;
}

// One frame (length field included), or nullopt when the peer closed or no frame began within
// limit. A frame once begun is read whole (within five seconds), so no byte is ever lost.
inline std::optional<bytes> read_frame(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5),
                                       read_result *why = nullptr) {
    pollfd p{fd, POLLIN, 0};
    read_result r = read_result::timed_out;
    bytes frame(2);
    const int ready = poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0) r = read_result::closed;
    if (ready > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        r = read_exactly(fd, frame.data(), 2, deadline);
        if (r == read_result::frame) {
            const uint16_t length = u16(frame, 0);
            if (length < 2) {
                r = read_result::closed;
            } else {
                frame.resize(length);
                r = read_exactly(fd, frame.data() + 2, length - 2u, deadline);
            }
        }
    }
    if (why != nullptr) *why = r;
    if (r != read_result::frame) return std::nullopt;
    return frame;
}

// True when the peer closes the connection (end of stream or reset) before limit, with nothing sent first.
inline bool closed_without_data(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    read_result why;
    const auto frame = read_frame(fd, limit, &why);
    return !frame && why == read_result::closed;
}

}  // namespace console_test
