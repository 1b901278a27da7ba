// A relay between one FIX client at a time and the gateway's FIX port, on loopback and a thread
// of its own: it records every whole message each side sends, in order, and can garble one of
// the client's messages on its way, as a damaged line would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixrelay {

enum class Garble {
    SHORT_BODY_LENGTH,  // BodyLength says half the body
    LONG_BODY_LENGTH,   // BodyLength says 4000, far more than the body
    NO_HEADER,          // BeginString and BodyLength cut off: the message begins with 35=
};

class Relay {
  public:
    explicit Relay(int gateway_port) : gateway_port_(gateway_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        close_pair();
        if (listener_ >= 0) ::close(listener_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // The port a client connects to; 0 when the relay could not listen.
    int port() const { return port_; }
    // The next client message of this MsgType is garbled on its way to the gateway.
    void garble_next(const std::string &type, Garble kind) {
        std::lock_guard<std::mutex> hold(mutex_);
        garble_type_ = type;
        garble_ = kind;
    }
    bool garbled() {
        std::lock_guard<std::mutex> hold(mutex_);
        return garble_type_.empty() && garbled_;
    }
    // Bytes sent to the gateway between the client's messages, as a damaged line would insert them.
    void inject(const std::string &bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        inject_ += bytes;
    }
    bool injected() {
        std::lock_guard<std::mutex> hold(mutex_);
        return inject_.empty();
    }
    // Every whole message the client, or the gateway, has sent so far, '|' between the fields.
    std::vector<std::string> from_client() {
        std::lock_guard<std::mutex> hold(mutex_);
        return from_client_;
    }
    std::vector<std::string> from_gateway() {
        std::lock_guard<std::mutex> hold(mutex_);
        return from_gateway_;
    }

  private:
    void run() {
        while (!stop_.load()) {
            std::string bytes;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (gateway_ >= 0)
                    bytes.swap(inject_);
            }
            if (!bytes.empty() && !send_all(gateway_, bytes))
                close_pair();
            pollfd watched[3] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}, {gateway_, POLLIN, 0}};
            if (::poll(watched, 3, 50) <= 0) continue;
            if (watched[0].revents & POLLIN) accept_client();
            const short ready = POLLIN | POLLHUP | POLLERR;
            if (client_ >= 0 && (watched[1].revents & ready) && !pass(client_, gateway_, client_in_, true))
                close_pair();
            if (gateway_ >= 0 && (watched[2].revents & ready) && !pass(gateway_, client_, gateway_in_, false))
                close_pair();
        }
    }

    // A new client replaces the one before; it is connected on to the gateway.
    void accept_client() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        close_pair();
        const int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(gateway_port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (gateway < 0 || ::connect(gateway, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (gateway >= 0) ::close(gateway);
            ::close(fd);
            return;
        }
        client_ = fd;
        gateway_ = gateway;
    }
    void close_pair() {
        if (client_ >= 0) ::close(client_);
        if (gateway_ >= 0) ::close(gateway_);
        client_ = gateway_ = -1;
        client_in_.clear();
        gateway_in_.clear();
    }

    // Moves what arrived on from to to, message by message; false once either side is gone.
    bool pass(int from, int to, std::string &pending, bool from_client) {
        char chunk[16384];
        const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<size_t>(n));
        for (;;) {
            const size_t checksum = pending.find("\00110=");
            const size_t end = checksum == std::string::npos ? checksum : pending.find('\001', checksum + 4);
            if (end == std::string::npos) return true;
            std::string message = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            if (from_client) {
                record(message, from_client_);
                garble(message);
            } else {
                record(message, from_gateway_);
            }
            if (!send_all(to, message)) return false;
        }
    }

    // A copy of the message, '|' between the fields, as it came.
    void record(const std::string &message, std::vector<std::string> &into) {
        std::string text = message;
        for (char &c : text)
            if (c == '\001') c = '|';
        std::lock_guard<std::mutex> hold(mutex_);
        into.push_back(text);
    }

    void garble(std::string &message) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (garble_type_.empty() || message.find("\00135=" + garble_type_ + "\001") == std::string::npos) return;
        const size_t length_at = message.find("\0019=") + 3;
        const size_t body_at = message.find('\001', length_at) + 1;
        if (garble_ == Garble::NO_HEADER) {
            message.erase(0, body_at);
        } else {
            const int body_length = std::atoi(message.c_str() + length_at);
            const int garbled = garble_ == Garble::LONG_BODY_LENGTH ? 4000 : body_length / 2;
            message.replace(length_at, body_at - 1 - length_at, std::to_string(garbled));
        }
        garble_type_.clear();
        garbled_ = true;
    }

    static bool send_all(int fd, const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    const int gateway_port_;
    int listener_ = -1;
    int port_ = 0;
    int client_ = -1;
    int gateway_ = -1;
    std::string client_in_;
    std::string gateway_in_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards what follows
    std::string garble_type_;
    std::string inject_;
    Garble garble_ = Garble::SHORT_BODY_LENGTH;
    bool garbled_ = false;
    std::vector<std::string> from_gateway_;
    std::vector<std::string> from_client_;
    std::thread thread_;
};

}  // namespace fixrelay
