// A FIX 4.2 client written straight on a socket, for the whole-program tests that must control
// every byte (refused Logons, abrupt closes) or read exactly what the gateway sends first.
// Messages are handled as text with '|' in place of the field separator.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "peer_ports.h"

namespace fixwire {

// A complete message from its type, sequence number and "tag=value|..." fields: BodyLength and
// CheckSum computed, '|' turned into SOH.
inline std::string frame(const std::string &type, int seq, const std::string &sender, const std::string &target,
                         const std::string &fields) {
    char now[32];
    const std::time_t seconds = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::strftime(now, sizeof now, "%Y%m%d-%H:%M:%S", &utc);
    std::string body = "35=" + type + "|34=" + std::to_string(seq) + "|49=" + sender + "|52=" + now + "|56=" +
                       target + "|" + fields;
    if (!fields.empty() && fields.back() != '|') body += "|";
    std::string text = "8=FIX.4.2|9=" + std::to_string(body.size()) + "|" + body;
    for (char &c : text)
        if (c == '|') c = '\001';
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char trailer[16];
    std::snprintf(trailer, sizeof trailer, "10=%03u\001", sum % 256);
    return text + trailer;
}

// The value of tag in a '|'-separated message (not BeginString); "<unset>" when absent.
inline std::string field(const std::string &message, int tag) {
    std::string key(1, '|');  // built by appends: GCC 12 -O3 misreads "|" + std::string
    key.append(std::to_string(tag)).push_back('=');
    const size_t at = message.find(key);
    if (at == std::string::npos) return "<unset>";
    const size_t start = at + key.size();
    return message.substr(start, message.find('|', start) - start);
}

// A loopback port reserved for this test (see peer_ports.h).
inline int free_port() { return peer_ports::reserve(); }

class Client {
  public:
    // With receive_buffer the socket's receive buffer is that small (a client that reads slowly);
    // with source it connects from that local address (another host, on loopback).
    Client(int port, std::string sender, std::string target = "ZEM", int receive_buffer = 0,
           const char *source = nullptr)
        : sender_(std::move(sender)), target_(std::move(target)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receive_buffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (fd_ >= 0 && source) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int next_seq() const { return seq_; }

    // Sends one message with the next sequence number.
    bool send(const std::string &type, const std::string &fields) { return send_raw(frame(type, seq_++, sender_, target_, fields)); }
    bool send_raw(const std::string &bytes) {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return fd_ >= 0;
    }

    // The next whole message within timeout_ms, with '|' separators; empty on time-out or close.
    std::string read(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::string message;
            if (take(&message)) return message;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (fd_ < 0 || left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                close();
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Takes at most limit bytes of what has arrived, without waiting; the bytes taken. The
    // messages among them are then read with read(0).
    size_t receive_now(size_t limit) {
        size_t taken = 0;
        char chunk[4096];
        while (fd_ >= 0 && taken < limit) {
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, limit - taken), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                closed_ = true;
                close();
                break;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
        }
        return taken;
    }
    // The next message of type, skipping heartbeats; empty when none came within timeout_ms.
    std::string read_type(const std::string &type, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            std::string message = read(static_cast<int>(left.count()));
            if (message.empty()) return "";
            if (field(message, 35) == type) return message;
            if (field(message, 35) != "0") skipped_ += message + "\n";
        }
    }
    // True once the gateway has closed the connection (within timeout_ms).
    bool wait_closed(int timeout_ms) {
        while (!closed_ && !read(timeout_ms).empty()) {
        }
        return closed_;
    }
    const std::string &skipped() const { return skipped_; }

  private:
    bool take(std::string *out) {
        const size_t checksum = buffer_.find("\00110=");
        if (checksum == std::string::npos) return false;
        const size_t end = buffer_.find('\001', checksum + 4);
        if (end == std::string::npos) return false;
        *out = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        for (char &c : *out)
            if (c == '\001') c = '|';
        return true;
    }

    std::string sender_;
    std::string target_;
    int fd_ = -1;
    int seq_ = 1;
    bool closed_ = false;
    std::string buffer_;
    std::string skipped_;
};

}  // namespace fixwire
