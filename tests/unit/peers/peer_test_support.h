// Helpers of the peers' tests: hex golden bytes, and a bare host-link connection that plays the
// gateway's side against the simulator.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "byte_order.h"
#include "peer_frame.h"
#include "peer_net.h"

inline std::vector<uint8_t> hex(const char *text) {
    std::vector<uint8_t> out;
    for (const char *p = text; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        unsigned v = 0;
        std::sscanf(p, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
        p += 2;
    }
    return out;
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, size_t from, size_t count) {
    if (from + count > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + count);
}

// One TCP connection with whole-frame send and receive and a deadline on every wait.
struct test_link_struct {
    int fd = -1;
    peer_frame_reader_struct reader{};

    bool open(uint16_t port) {
        fd = peer_connect("127.0.0.1", port, 2000);
        return fd >= 0 && peer_frame_reader_init(&reader, 64 * 1024) == 0;
    }
    ~test_link_struct() {
        peer_close(fd);
        peer_frame_reader_free(&reader);
    }
    void send_frame(const std::vector<uint8_t> &body, uint32_t sequence) {
        std::vector<uint8_t> frame(PEER_HEADER_SIZE + body.size());
        std::copy(body.begin(), body.end(), frame.begin() + PEER_HEADER_SIZE);
        peer_frame_seal(frame.data(), static_cast<int>(body.size()), sequence);
        send_raw(frame);
    }
    void send_raw(const std::vector<uint8_t> &bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads what arrives within timeout_ms; false once the peer has closed.
    bool fill(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return true;
        int room = 0;
        uint8_t *space = peer_frame_reader_space(&reader, &room);
        const ssize_t n = recv(fd, space, room, 0);
        if (n <= 0) return false;
        peer_frame_reader_commit(&reader, static_cast<int>(n));
        return true;
    }
    // The next frame (header included); empty when the connection closed or nothing whole came
    // within timeout_ms.
    std::vector<uint8_t> receive_frame(int timeout_ms = 3000) {
        const int64_t deadline = peer_now_ms() + timeout_ms;
        for (;;) {
            const uint8_t *frame = nullptr;
            int length = 0;
            if (peer_frame_reader_next(&reader, &frame, &length) == PEER_NEXT_FRAME) {
                return std::vector<uint8_t>(frame, frame + length);
            }
            const int64_t left = deadline - peer_now_ms();
            if (left <= 0 || !fill(static_cast<int>(left))) return {};
        }
    }
    // True when the peer closed the connection within timeout_ms; frames before the close are skipped.
    bool closed_within(int timeout_ms) {
        const int64_t deadline = peer_now_ms() + timeout_ms;
        for (;;) {
            const int64_t left = deadline - peer_now_ms();
            if (left <= 0) return false;
            if (!fill(static_cast<int>(left))) return true;
            reader.begin = reader.end;
        }
    }
};
