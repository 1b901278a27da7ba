// A stand-in for a gateway's two console ports, for testing the console tool: the realtime port
// sends the version frame, replays its events and can follow with live ones; the interactive
// port sends the version frame, answers the box (6500) and user (10001) listings and records
// every request, closing the connection after a restart (8000) or terminate (8001) request as a
// gateway that ends would. Knobs inject faults: delays, frames split into pieces, silence, bad
// length fields, frames before the version. Frames are written at literal offsets in the
// machine's byte order, independently of the gateway's and the console's own code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_console {

using bytes = std::vector<uint8_t>;

struct box_entry {
    uint16_t box_id;
    uint16_t status;
};

struct user_entry {
    int32_t user_id;
    uint16_t status;
};

struct event_entry {
    int32_t time;  // seconds since the epoch
    int32_t user_id;
    uint16_t reason_code;
    int32_t extra_info;
    uint16_t box_id = 1;
};

struct config {
    int32_t box_version = 70202;
    bool long_layout = true;  // 4-byte user ids: 40/36/42-byte frames, else 38/34/40
    std::vector<box_entry> boxes;
    std::vector<user_entry> users;
    std::vector<event_entry> events;  // replayed to every realtime connection after the version
    int live_events = 0;              // then this many more, one every live_interval_ms
    int live_interval_ms = 500;
    bool close_realtime_after_events = false;

    // Faults.
    bool silent = false;                // accept connections but send nothing
    int version_delay_ms = 0;           // before the version frame
    std::vector<bytes> before_version;  // raw frames sent before the version frame
    bytes after_version;                // raw bytes sent right after the version frame (realtime)
    int piece_size = 0;                 // send every frame in pieces of this many bytes
    int piece_delay_ms = 0;             // pause between the pieces
    int box_reply_delay_ms = 0;         // before the box listing is answered
    int user_reply_delay_ms = 0;        // before the user listing is answered
    bool answer_users = true;           // false: the user listing is never answered
    int close_delay_ms = 100;           // after a restart or terminate request, before closing
};

// A version frame (10002, 34 bytes).
bytes version_frame(int32_t box_version);
// A frame of the given length with only its length and transcode set.
bytes bare_frame(uint16_t length, uint16_t transcode);
// An event frame (10000) in the layout.
bytes event_frame(const event_entry &event, bool long_layout);

class gateway {
  public:
    explicit gateway(const config &settings);
    ~gateway();
    gateway(const gateway &) = delete;
    gateway &operator=(const gateway &) = delete;

    // Listens on two free loopback ports and serves them on threads; false when it cannot.
    bool start();
    void stop();

    int realtime_port() const { return realtime_port_; }
    int interactive_port() const { return interactive_port_; }

    // Every byte received on the interactive port, one entry per connection, in order.
    std::vector<bytes> interactive_connections() const;
    // Whole frames received on the interactive port, in order.
    std::vector<bytes> interactive_frames() const;
    int realtime_connections() const { return realtime_connections_; }
    // Restart and terminate requests obeyed (the connection was then closed).
    std::vector<uint16_t> stop_requests() const;

  private:
    void serve(int listener, bool realtime);
    void serve_realtime(int fd);
    void serve_interactive(int fd, size_t connection);
    bool send_frame(int fd, const bytes &frame);
    bool pause(int ms);                     // false when stopping
    bool pause_while_open(int fd, int ms);  // false when stopping or the peer has closed

    config settings_;
    int realtime_listener_ = -1;
    int interactive_listener_ = -1;
    int realtime_port_ = 0;
    int interactive_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> realtime_connections_{0};
    std::thread realtime_thread_;
    std::thread interactive_thread_;
    mutable std::mutex mutex_;
    std::vector<bytes> connections_;
    std::vector<bytes> frames_;
    std::vector<uint16_t> stop_requests_;
};

}  // namespace fake_console
