// Console-port frames and connections of the console.
#include "vesk_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "byte_order.h"
#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

namespace {

// Each frame starts with a 2-byte length that counts itself; ReceivePacket reads this field first.
constexpr uint16_t LENGTH_FIELD_SIZE = 2;
constexpr uint16_t LONG_REQUEST_SIZE = CONSOLE_LONG_LAYOUT.listing_frame_size;
constexpr uint16_t SHORT_REQUEST_SIZE = CONSOLE_SHORT_LAYOUT.listing_frame_size;
// Request frames are 40 bytes in the long layout and 38 in the short one.
static_assert(LONG_REQUEST_SIZE == 40 && SHORT_REQUEST_SIZE == 38, "console request sizes");

// poll for input with EINTR retried against one monotonic deadline.
int wait_readable(int fd, int timeout_ms) {
    // The deadline is fixed once, so retries after signals do not lengthen the wait. The result is
    // 1 when poll reports any event, 0 on timeout and -1 on another error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd entry{fd, POLLIN, 0};
        // A deadline that has already passed polls with 0, which checks once without blocking.
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        return ready > 0 ? 1 : 0;
    }
}

enum class piece_result { complete, closed, failed, timed_out };

// Reads count bytes, each wait for more bounded by FRAME_WAIT_MS; *got counts what arrived.
piece_result read_piece(int fd, uint8_t *into, size_t count, size_t *got) {
    *got = 0;
    // Each wait covers only the next chunk, so a frame that arrives slowly but steadily can take
    // longer than FRAME_WAIT_MS in total.
    while (*got < count) {
        const int ready = wait_readable(fd, FRAME_WAIT_MS);
        if (ready == 0)
            return piece_result::timed_out;
        if (ready < 0)
            return piece_result::failed;
        const ssize_t n = recv(fd, into + *got, count - *got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return piece_result::failed;
        // The peer closed; *got tells the caller how much arrived before that.
        if (n == 0)
            return piece_result::closed;
        *got += static_cast<size_t>(n);
    }
    return piece_result::complete;
}

}  // namespace

int CVESKHelper::GeneratePacketHeader(uint16_t transcode, uint8_t *message_header) {
    // message_header points past the network header, so the transcode's frame offset is reduced by
    // that header's size. Always returns 1.
    put_host16(message_header + (CONSOLE_FRAME_TRANSCODE_OFFSET - CONSOLE_NETWORK_HEADER_SIZE), transcode);
    return 1;
}

int CVESKHelper::GenerateNwHeader(uint8_t *network_header, uint16_t length) {
    put_host16(network_header + CONSOLE_FRAME_LENGTH_OFFSET, length);
    return 1;
}

// Builds a zero-filled request of the layout's size whose length field holds that size; for
// example, in the long layout the field holds 40. Only the transcode is set besides.
std::vector<uint8_t> CVESKHelper::BuildRequest(uint16_t transcode, bool long_layout) {
    const uint16_t size = long_layout ? LONG_REQUEST_SIZE : SHORT_REQUEST_SIZE;
    std::vector<uint8_t> frame(size, 0);
    GenerateNwHeader(frame.data(), size);
    GeneratePacketHeader(transcode, frame.data() + CONSOLE_NETWORK_HEADER_SIZE);
    return frame;
}

// Returns 0 with a whole frame at buffer, otherwise VESK_ERROR. A failure, a timeout with nothing
// read, or a close before any byte is logged. For example, a length of 40 reads 38 more bytes
// after the field, and a length over capacity is refused before anything more is read. A failed
// body read returns without a log.
int CVESKHelper::ReceivePacket(int socket, uint8_t *buffer, uint16_t capacity) {
    constexpr const char *FUNCTION = "CVESKHelper::ReceivePacket";
    size_t got = 0;
    const piece_result length_read = read_piece(socket, buffer, LENGTH_FIELD_SIZE, &got);
    if (length_read == piece_result::failed || (length_read == piece_result::timed_out && got == 0)) {
        const int error = length_read == piece_result::failed ? errno : ETIMEDOUT;
        VESK_LOG(logger_, LogEvent, FUNCTION, "Error in recv: [%d] - [%s].", error, std::strerror(error));
        return VESK_ERROR;
    }
    if (length_read == piece_result::closed && got == 0) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "recv failed due to connection reset by peer.");
        return VESK_ERROR;
    }
    // A length field cut short after one byte is taken as 0, so the check below refuses it.
    const uint16_t length = length_read == piece_result::complete ? get_host16(buffer) : 0;
    if (length < LENGTH_FIELD_SIZE) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "Error in length field of Recieved Packet");
        return VESK_ERROR;
    }
    if (length > capacity) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "Buffer is shorter then receive length.");
        return VESK_ERROR;
    }
    if (read_piece(socket, buffer + LENGTH_FIELD_SIZE, length - LENGTH_FIELD_SIZE, &got) !=
        piece_result::complete) {
        return VESK_ERROR;
    }
    return 0;
}

LocalConnection::~LocalConnection() {
    Close();
}

void LocalConnection::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

// Closes any earlier socket first. If SO_REUSEADDR fails, the socket is closed and errno is
// restored for the caller's log.
bool LocalConnection::Create(bool *option_failed) {
    Close();
    if (option_failed != nullptr)
        *option_failed = false;
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    const int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        const int error = errno;
        if (option_failed != nullptr)
            *option_failed = true;
        Close();
        errno = error;
        return false;
    }
    return true;
}

bool LocalConnection::Connect(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status;
    do {
        status = connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (status != 0 && errno == EINTR);
    return status == 0;
}

bool LocalConnection::Send(const std::vector<uint8_t> &bytes) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
        sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A partial send counts as a failure, and errno is set to EMSGSIZE so the caller's log shows a
    // reason; the rest is not sent.
    if (sent >= 0 && static_cast<size_t>(sent) != bytes.size())
        errno = EMSGSIZE;
    return sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

int LocalConnection::WaitReadable(int timeout_ms) {
    return wait_readable(fd_, timeout_ms);
}

// Discards whatever arrives until the peer closes, all within one deadline. It returns true on an
// orderly close or a reset, and false on a timeout, a poll failure or any other receive error.
bool LocalConnection::DrainUntilClosed(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t scratch[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0 || wait_readable(fd_, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
    }
}

// Each accessor reads at a byte offset through get_host16 or get_host32; the offset plus the field
// size must lie within the received frame.
int16_t FrameI16(const uint8_t *frame, int offset) {
    return static_cast<int16_t>(get_host16(frame + offset));
}
uint16_t FrameU16(const uint8_t *frame, int offset) {
    return get_host16(frame + offset);
}
int32_t FrameI32(const uint8_t *frame, int offset) {
    return static_cast<int32_t>(get_host32(frame + offset));
}

}  // namespace vesk
