// The console side of the gateways' console ports: frame headers, the frame reader and one
// connection to a port on 127.0.0.1. Frames are in the machine's byte order; the layout is the
// gateway's own (interface_module/console_frame.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interface_module/console_frame.h"

namespace vesk {

class CLoggerObject;

constexpr uint16_t RECEIVE_BUFFER_SIZE = 5000;
// Longest wait for each piece of a frame once it has begun, and for a gateway's version frame.
constexpr int FRAME_WAIT_MS = 2000;
constexpr int VERSION_WAIT_MS = 5000;

class CVESKHelper {
  public:
    explicit CVESKHelper(CLoggerObject *logger) : logger_(logger) {}

    // Writes the transcode into the frame's MSGHDR_STRUCT (frame byte 20). Returns 1.
    int GeneratePacketHeader(uint16_t transcode, uint8_t *message_header);
    // Writes the frame length into the frame's TCP_NETWORK_HEADER (frame byte 0). Returns 1.
    int GenerateNwHeader(uint8_t *network_header, uint16_t length);
    // Reads one whole frame, length field included, into buffer: 0, or 200 when the peer fails,
    // closes, pauses longer than FRAME_WAIT_MS inside the frame, or sends a length below 2 or
    // above capacity.
    int ReceivePacket(int socket, uint8_t *buffer, uint16_t capacity);
    // A request of the console: zero bytes but its length and transcode, 40 bytes in the long
    // layout and 38 in the short one.
    std::vector<uint8_t> BuildRequest(uint16_t transcode, bool long_layout);

  private:
    CLoggerObject *logger_;
};

// One TCP connection to 127.0.0.1, closed when the object goes.
class LocalConnection {
  public:
    LocalConnection() = default;
    ~LocalConnection();
    LocalConnection(const LocalConnection &) = delete;
    LocalConnection &operator=(const LocalConnection &) = delete;

    // A stream socket with SO_REUSEADDR; false (errno set) when it cannot be made, with
    // *option_failed telling whether the option was the step that failed.
    bool Create(bool *option_failed = nullptr);
    // Connects to the port; false with errno set.
    bool Connect(int port);
    // Sends the bytes with one call; false with errno set.
    bool Send(const std::vector<uint8_t> &bytes);
    // 1 when readable within timeout_ms, 0 when the time passed, -1 on failure.
    int WaitReadable(int timeout_ms);
    // Reads and drops whatever comes until the peer closes or timeout_ms pass; true when it closed.
    bool DrainUntilClosed(int timeout_ms);
    void Close();
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// What the console makes of the gateway's frames. frame is the frame reader's buffer, holding one
// frame and cleared past it (RECEIVE_BUFFER_SIZE bytes).
// The box version of a BOX_VERSION_INFORMATION frame; false for a frame of another transcode.
bool VersionFrameBoxVersion(const uint8_t *frame, int *box_version);
// What the user list prints for a frame: a box block, a user line (users counts them), or nothing;
// the list's end frame raises end_seen.
std::string UserListFrameText(const uint8_t *frame, bool long_layout, int *users, bool *end_seen);
// The line the event view prints for a VESK_LOG_MESSAGE frame; false for any other frame.
bool EventFrameText(const uint8_t *frame, bool long_layout, std::string *line);

// Integer fields of a frame at explicit offsets, machine order.
int16_t FrameI16(const uint8_t *frame, int offset);
uint16_t FrameU16(const uint8_t *frame, int offset);
int32_t FrameI32(const uint8_t *frame, int offset);

}  // namespace vesk
