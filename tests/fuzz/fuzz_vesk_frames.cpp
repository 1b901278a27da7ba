// Fuzz target of the console tool's reading of a gateway's console-port frames: the input is the
// byte stream a gateway sends, read frame by frame with the console's frame reader from a socket
// pair whose other end has sent it all and closed; each frame read goes through what the version
// check, the user list and the event view make of it. Every frame with a length field of 2 to
// 5000 whose bytes all came must come out whole, the buffer cleared past it; a shorter or longer
// length field, or a frame cut short, ends the reading. Only a version frame yields a version,
// only a user record counts a user, only an event yields a line, in the printed forms.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "fuzz_require.h"
#include "fuzz_stream.h"
#include "interface_module/console_frame.h"
#include "vesk_helper.h"
#include "vesk_markets.h"

namespace {

constexpr size_t MAX_STREAM = 1 << 16;

// What the console shows of one frame.
void check_frame(const uint8_t *buffer, bool long_layout, int *users, bool *end_seen) {
    const uint16_t transcode = get_host16(buffer + CONSOLE_FRAME_TRANSCODE_OFFSET);
    int box_version = -1;
    fuzz_require(vesk::VersionFrameBoxVersion(buffer, &box_version) == (transcode == BOX_VERSION_INFORMATION));
    if (transcode == BOX_VERSION_INFORMATION)
        fuzz_require(box_version == static_cast<int32_t>(get_host32(buffer + CONSOLE_VERSION_BOX_VERSION_OFFSET)));

    const bool listed = get_host16(buffer) >= CONSOLE_FRAME_TRANSCODE_END;
    const int users_before = *users;
    const std::string text = vesk::UserListFrameText(buffer, long_layout, users, end_seen);
    const bool user = listed && transcode == USER_INFORMATION_DATA;
    fuzz_require(*users == users_before + (user ? 1 : 0));
    if (user) {
        fuzz_require(text.rfind("\n" + std::to_string(*users) + ". ", 0) == 0 && text.back() == '\n');
    } else if (listed && transcode == BOX_INFORMATION_DATA) {
        fuzz_require(text.rfind("\n*** Box ", 0) == 0 && text.size() > 14 &&
                     text.compare(text.size() - 5, 5, " ***\n") == 0);
    } else {
        fuzz_require(text.empty());
    }

    std::string line;
    fuzz_require(vesk::EventFrameText(buffer, long_layout, &line) == (transcode == VESK_LOG_MESSAGE));
    if (transcode == VESK_LOG_MESSAGE) {
        size_t tabs = 0;
        for (char c : line) tabs += c == '\t';
        fuzz_require(tabs >= 3 && line.back() == '\n' && line.find('\0') == std::string::npos);
        const int32_t id = long_layout ? static_cast<int32_t>(get_host32(buffer + CONSOLE_LONG_LAYOUT.event_user_id))
                                       : static_cast<int16_t>(get_host16(buffer + CONSOLE_SHORT_LAYOUT.event_user_id));
        const std::string column = line.substr(0, line.find('\t'));
        fuzz_require(column == (id == 0 ? "NEW" : id == -1 ? "" : std::to_string(id)));
    } else {
        fuzz_require(line.empty());
    }
}

}  // namespace

// Input: form byte (bit 0 the long user id layout), then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > MAX_STREAM)
        return 0;
    const bool long_layout = (data[0] & 1) != 0;
    ++data;
    --size;
    const fuzz_socket_pair sockets = fuzz_socket_pair_open(false);
    fuzz_write_all(sockets.writer, data, size);
    close(sockets.writer);

    vesk::CVESKHelper helper(nullptr);
    std::vector<uint8_t> buffer(vesk::RECEIVE_BUFFER_SIZE);
    size_t offset = 0;
    int users = 0;
    bool end_seen = false;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        const int status = helper.ReceivePacket(sockets.reader, buffer.data(), vesk::RECEIVE_BUFFER_SIZE);
        const size_t left = size - offset;
        const uint16_t length = left >= 2 ? get_host16(data + offset) : 0;
        const bool whole = left >= 2 && length >= 2 && length <= vesk::RECEIVE_BUFFER_SIZE && left >= length;
        if (!whole) {
            fuzz_require(status == vesk::VESK_ERROR);
            break;
        }
        fuzz_require(status == 0);
        fuzz_require(std::memcmp(buffer.data(), data + offset, length) == 0);
        for (size_t i = length; i < buffer.size(); ++i) fuzz_require(buffer[i] == 0);
        offset += length;
        check_frame(buffer.data(), long_layout, &users, &end_seen);
    }
    close(sockets.reader);
    return 0;
}
