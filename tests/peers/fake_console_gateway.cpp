// Stand-in console ports of a gateway, with fault knobs.
#include "fake_console_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace fake_console {

namespace {

// Writes the value in the host's own byte order with no swapping; the caller must have sized the
// frame to hold offset + 2 bytes.
void put16(bytes &frame, size_t offset, uint16_t value) {
    std::memcpy(frame.data() + offset, &value, 2);
}
// Same as put16 for a 32-bit field: native byte order, and no bounds check.
void put32(bytes &frame, size_t offset, int32_t value) {
    std::memcpy(frame.data() + offset, &value, 4);
}
uint16_t get16(const bytes &frame, size_t offset) {
    uint16_t value;
    std::memcpy(&value, frame.data() + offset, 2);
    return value;
}

// The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads
// back into *port; on any failure the socket is closed, -1 is returned and *port is left as it
// was.
int listen_loopback(int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// 1 readable, 0 not within ms, -1 failure.
int readable(int fd, int ms) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, ms);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return ready;
}

// Both listing frames share this shape: 40 bytes in the long layout, 38 in the short, with the
// current wall-clock seconds at offset 22.
bytes listing_frame(bool long_layout, uint16_t transcode) {
    bytes frame = bare_frame(long_layout ? 40 : 38, transcode);
    put32(frame, 22, static_cast<int32_t>(time(nullptr)));
    return frame;
}

}  // namespace

// 34 bytes, transcode 10002, with the box version as a 32-bit field at offset 30.
bytes version_frame(int32_t box_version) {
    bytes frame = bare_frame(34, 10002);
    put32(frame, 30, box_version);
    return frame;
}

// Zero-filled, and the length and transcode are written only where they fit: a 10-byte frame gets
// just its length field, and a 1-byte frame stays all zero.
bytes bare_frame(uint16_t length, uint16_t transcode) {
    bytes frame(length, 0);
    if (length >= 2)
        put16(frame, 0, length);
    if (length >= 22)
        put16(frame, 20, transcode);
    return frame;
}

// The long layout holds a 32-bit user id and is 42 bytes; the short one truncates the user id to
// 16 bits, which moves the reason and extra fields 2 bytes earlier and makes the frame 40 bytes.
bytes event_frame(const event_entry &event, bool long_layout) {
    bytes frame = bare_frame(long_layout ? 42 : 40, 10000);
    put32(frame, 22, event.time);
    put16(frame, 30, event.box_id);
    if (long_layout) {
        put32(frame, 32, event.user_id);
        put16(frame, 36, event.reason_code);
        put32(frame, 38, event.extra_info);
    } else {
        put16(frame, 32, static_cast<uint16_t>(event.user_id));
        put16(frame, 34, event.reason_code);
        put32(frame, 36, event.extra_info);
    }
    return frame;
}

gateway::gateway(const config &settings) : settings_(settings) {}

gateway::~gateway() {
    stop();
}

// If either listener fails, no thread is started and false is returned; stop, also run by the
// destructor, closes whichever socket did open.
bool gateway::start() {
    realtime_listener_ = listen_loopback(&realtime_port_);
    interactive_listener_ = listen_loopback(&interactive_port_);
    if (realtime_listener_ < 0 || interactive_listener_ < 0)
        return false;
    // Each port gets its own thread, and both threads share settings_, the recorded lists under
    // mutex_, and stopping_.
    realtime_thread_ = std::thread([this] { serve(realtime_listener_, true); });
    interactive_thread_ = std::thread([this] { serve(interactive_listener_, false); });
    return true;
}

// Threads are joined before the listeners are closed, so neither serve loop is still polling a
// closed descriptor; they notice stopping_ within about one 50 ms poll or one 5 ms pause step.
// Resetting to -1 makes a second call harmless.
void gateway::stop() {
    stopping_ = true;
    if (realtime_thread_.joinable())
        realtime_thread_.join();
    if (interactive_thread_.joinable())
        interactive_thread_.join();
    if (realtime_listener_ >= 0)
        close(realtime_listener_);
    if (interactive_listener_ >= 0)
        close(interactive_listener_);
    realtime_listener_ = interactive_listener_ = -1;
}

// Copies are taken under the mutex because the interactive thread keeps appending to these lists.
std::vector<bytes> gateway::interactive_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::vector<bytes> gateway::interactive_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<uint16_t> gateway::stop_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_requests_;
}

// Sleeps in 5 ms steps so stop is not held up by a long delay; ms of 0 or less returns at once.
// False means the gateway is stopping.
bool gateway::pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
}

// Unlike pause, this watches the socket while waiting: incoming bytes are read and thrown away,
// and end of stream or an error returns false, so the live-event loop ends once the console hangs
// up.
bool gateway::pause_while_open(int fd, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_)
            return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 5) > 0) {
            uint8_t scratch[64];
            if (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0)
                return false;
        }
    }
    return !stopping_;
}

// With piece_size set, the frame goes out in pieces with piece_delay_ms before each piece after
// the first: a 34-byte frame with piece_size 10 is sent as 10, 10, 10 and 4 bytes with three
// pauses. A short send counts as failure, and MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
bool gateway::send_frame(int fd, const bytes &frame) {
    const size_t piece = settings_.piece_size > 0 ? static_cast<size_t>(settings_.piece_size) : frame.size();
    for (size_t at = 0; at < frame.size(); at += piece) {
        if (at > 0 && !pause(settings_.piece_delay_ms))
            return false;
        const size_t count = std::min(piece, frame.size() - at);
        if (send(fd, frame.data() + at, count, MSG_NOSIGNAL) != static_cast<ssize_t>(count))
            return false;
    }
    return true;
}

// Connections on one port are served one at a time, since the next accept waits until the current
// connection's handler returns.
void gateway::serve(int listener, bool realtime) {
    while (!stopping_) {
        if (readable(listener, 50) <= 0)
            continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (realtime) {
            serve_realtime(fd);
        } else {
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The slot is added before serving, so its index stays valid while the handler
                // appends that connection's raw bytes to it.
                connections_.emplace_back();
                index = connections_.size() - 1;
            }
            serve_interactive(fd, index);
        }
        close(fd);
    }
}

void gateway::serve_realtime(int fd) {
    ++realtime_connections_;
    // Once open turns false, every later send in the chain is skipped, and the drain loop below
    // does not run either.
    bool open = true;
    if (!settings_.silent) {
        open = pause(settings_.version_delay_ms);
        for (const bytes &frame : settings_.before_version)
            open = open && send_frame(fd, frame);
        open = open && send_frame(fd, version_frame(settings_.box_version));
        if (open && !settings_.after_version.empty())
            open = send_frame(fd, settings_.after_version);
        for (const event_entry &event : settings_.events)
            open = open && send_frame(fd, event_frame(event, settings_.long_layout));
        // Each live event waits live_interval_ms first, using pause_while_open so a console that
        // disconnects ends the sequence; the event is stamped with the current time and a box id
        // of 1000 plus its index.
        for (int i = 0; open && i < settings_.live_events; ++i) {
            open = pause_while_open(fd, settings_.live_interval_ms);
            event_entry event{static_cast<int32_t>(time(nullptr)), 1000 + i, 11018, -1};
            open = open && send_frame(fd, event_frame(event, settings_.long_layout));
        }
        // Returning here closes the realtime connection straight after the events instead of
        // waiting for the console.
        if (settings_.close_realtime_after_events)
            return;
    }
    // Until the console closes.
    uint8_t scratch[256];
    // Incoming bytes are only drained, never parsed; the loop ends when the console closes, an
    // error occurs or the gateway stops.
    while (open && !stopping_) {
        const int ready = readable(fd, 50);
        if (ready < 0)
            return;
        if (ready > 0 && recv(fd, scratch, sizeof scratch, 0) <= 0)
            return;
    }
}

void gateway::serve_interactive(int fd, size_t connection) {
    if (!settings_.silent) {
        if (!pause(settings_.version_delay_ms))
            return;
        for (const bytes &frame : settings_.before_version) {
            if (!send_frame(fd, frame))
                return;
        }
        if (!send_frame(fd, version_frame(settings_.box_version)))
            return;
    }
    const bool long_layout = settings_.long_layout;
    bytes pending;
    uint8_t chunk[512];
    while (!stopping_) {
        const int ready = readable(fd, 50);
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The raw bytes are kept exactly as received, before framing, so a test can check the
            // byte stream even when a frame is malformed.
            connections_[connection].insert(connections_[connection].end(), chunk, chunk + n);
        }
        pending.insert(pending.end(), chunk, chunk + n);
        // Frames are rebuilt from the 16-bit length at offset 0; a partial frame stays in pending
        // until more bytes arrive.
        while (pending.size() >= 2) {
            const uint16_t length = get16(pending, 0);
            if (length < 2)
                return;  // a console that sends this is broken
            if (pending.size() < length)
                break;
            const bytes frame(pending.begin(), pending.begin() + length);
            pending.erase(pending.begin(), pending.begin() + length);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(frame);
            }
            // Frames of 2 to 21 bytes are recorded, but they carry no transcode and get no answer.
            if (settings_.silent || frame.size() < 22)
                continue;
            const uint16_t transcode = get16(frame, 20);
            // A box listing request is answered with a 6501, 6502 and 6503 triple for each
            // configured box; the box id sits 2 bytes further on in the long layout.
            if (transcode == 6500) {
                if (!pause(settings_.box_reply_delay_ms))
                    return;
                for (const box_entry &box : settings_.boxes) {
                    bytes header = listing_frame(long_layout, 6501);
                    put16(header, 28, 1);
                    put16(header, long_layout ? 34 : 32, box.box_id);
                    bytes data = bare_frame(34, 6502);
                    put32(data, 22, static_cast<int32_t>(time(nullptr)));
                    put16(data, 30, box.box_id);
                    put16(data, 32, box.status);
                    bytes response = listing_frame(long_layout, 6503);
                    put16(response, long_layout ? 34 : 32, box.box_id);
                    if (!send_frame(fd, header) || !send_frame(fd, data) || !send_frame(fd, response))
                        return;
                }
            } else if (transcode == 10001 && settings_.answer_users) {
                if (!pause(settings_.user_reply_delay_ms))
                    return;
                if (!send_frame(fd, listing_frame(long_layout, 10003)))
                    return;
                for (const user_entry &user : settings_.users) {
                    bytes data = bare_frame(long_layout ? 36 : 34, 10004);
                    put32(data, 22, static_cast<int32_t>(time(nullptr)));
                    if (long_layout) {
                        put32(data, 30, user.user_id);
                        put16(data, 34, user.status);
                    } else {
                        put16(data, 30, static_cast<uint16_t>(user.user_id));
                        put16(data, 32, user.status);
                    }
                    if (!send_frame(fd, data))
                        return;
                }
                if (!send_frame(fd, listing_frame(long_layout, 10005)))
                    return;
            } else if (transcode == 8000 || transcode == 8001) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    stop_requests_.push_back(transcode);
                }
                pause(settings_.close_delay_ms);
                return;
            }
        }
    }
}

}  // namespace fake_console
