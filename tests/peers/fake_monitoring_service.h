// A stand-in for the installation's monitoring service: listens on a loopback port, reads what
// each connection sends until it closes, and keeps the bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace fake_console {

class monitoring_service {
  public:
    monitoring_service() = default;
    ~monitoring_service();
    monitoring_service(const monitoring_service &) = delete;
    monitoring_service &operator=(const monitoring_service &) = delete;

    bool start();  // on a free loopback port
    void stop();
    int port() const { return port_; }
    // The bytes of every finished connection, in order.
    std::vector<std::vector<uint8_t>> requests() const;

  private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace fake_console
