// Stand-in monitoring service: keeps what each connection sends.
#include "fake_monitoring_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace fake_console {

// Stopping first makes the serving thread, which uses this object's members, finish before they
// are destroyed.
monitoring_service::~monitoring_service() {
    stop();
}

bool monitoring_service::start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    const int on = 1;
    // Lets the address be bound again while an earlier socket on it lingers in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, so bind picks a free port and getsockname reads back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void monitoring_service::stop() {
    // Both loops in serve wake at least every 50 ms to check stopping_, so the join returns soon
    // even while a client is connected; the listener is closed only after that, so the thread
    // never polls a closed descriptor.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

std::vector<std::vector<uint8_t>> monitoring_service::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void monitoring_service::serve() {
    while (!stopping_) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // What the client sends until it closes, for at most five seconds.
        std::vector<uint8_t> received;
        // One client is served at a time; a second one waits in the listen backlog until this one
        // closes, fails, five seconds pass or the service stops.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            pollfd client{fd, POLLIN, 0};
            if (poll(&client, 1, 50) <= 0)
                continue;
            uint8_t chunk[64];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received.insert(received.end(), chunk, chunk + n);
        }
        close(fd);
        // A connection that sent nothing still adds an empty entry, so connections can be counted.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(received);
    }
}

}  // namespace fake_console
