// Fuzz target of the stream reassembly of the client port and the host link: the input is a
// byte stream that arrives through a socket pair in chunks whose sizes the input picks, so
// frames are split across reads and several frames arrive in one. After each chunk the record
// is read until nothing more is there. Every frame whose bytes have all arrived must have come
// out whole and in order, and nothing else; a length field outside 3..2047 or not below the
// market's maximum refuses the connection (11011 client, 12004 host) as soon as it is complete;
// a closed peer gives 11009 or 12008.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "common/reason_codes.h"
#include "fuzz_message.h"
#include "fuzz_stream.h"
#include "ki_status.h"
#include "message.h"
#include "th_network_handle/th_nw_handle.h"
#include "tws_network_handle/tcp_nw_handle.h"
#include "zem_main/mkt_config.h"

namespace {

constexpr int32_t HANDLE = 7;
constexpr uint16_t LINK = 0;
constexpr size_t MAX_STREAM = 1 << 16;
static_assert(TH_NW_BUFFER_SIZE == TCP_NW_BUFFER_SIZE, "one bound for both receive buffers");

// The record of either side, read one call at a time.
struct side {
    bool host;
    tcp_nw_handle_struct *client = nullptr;
    th_nw_handle_struct *link = nullptr;
    uint32_t counter = 100;

    side(bool on_host_link, int socket) : host(on_host_link) {
        if (host) {
            link = th_nw_handle_create(1, nullptr);
            fuzz_require(link != nullptr);
            link->connection_sockfd = socket;
            link->handle = HANDLE;
            link->link_status = TH_NW_LINK_CONNECTED;
        } else {
            client = tcp_nw_handle_create(1, nullptr);
            fuzz_require(client != nullptr);
            client->client_sockfd = socket;
            client->handle = HANDLE;
            client->link_index = LINK;
        }
    }
    ~side() {
        if (host) {
            th_nw_handle_destroy(link, 1);  // closes the socket
        } else {
            tcp_nw_handle_destroy(client, 1, nullptr);
        }
    }
    side(const side &) = delete;
    side &operator=(const side &) = delete;

    int recv(message_struct **message, uint16_t *reason, const mkt_config_info_struct *mkt) {
        return host ? th_nw_handle_recv(link, message, &counter, LINK, reason, mkt, nullptr)
                    : tcp_nw_handle_recv(client, message, &counter, reason, mkt, nullptr);
    }
    uint16_t bad_length_reason() const {
        return host ? REASON_HOST_INVALID_MESSAGE_LENGTH : REASON_INVALID_MESSAGE_LENGTH;
    }
    uint16_t closed_reason() const { return host ? REASON_HOST_DISCONNECTED : REASON_CLIENT_DISCONNECTED; }
    // The part still to read lies inside the receive buffer (which the sanitizer cannot guard,
    // being a field of the record).
    bool receive_in_bounds() const {
        const uint8_t *buffer = host ? link->receive_buffer : client->receive_buffer;
        const uint8_t *position = host ? link->receive_position : client->receive_position;
        const uint16_t remaining = host ? link->receive_remaining : client->receive_remaining;
        return position >= buffer && position + remaining <= buffer + TCP_NW_BUFFER_SIZE;
    }
};

// The frames of the stream written so far; a length field outside 3..2047 or not below the
// market's maximum is refused.
fuzz_stream_frames frames_of(const std::vector<uint8_t> &stream, uint16_t max_message_length) {
    return fuzz_frames_of(stream, get_be16, [&](uint16_t length) {
        return length >= 3 && length <= 2047 && length < static_cast<int16_t>(max_message_length);
    });
}

}  // namespace

// Input: form byte (bit 0 host link, bit 1 a 1024-byte market, bit 2 the peer closes at the end),
// then chunks, each a size byte (below 0x80: 1 to 128 bytes; else 16 to 2048 in steps of 16)
// followed by that many stream bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t form = data[0];
    ++data;
    --size;
    mkt_config_info_struct mkt{};
    mkt.max_message_length = (form & 2) != 0 ? 1024 : 2048;

    const fuzz_socket_pair sockets = fuzz_socket_pair_open(true);
    const int gateway_end = sockets.reader;
    int peer = sockets.writer;
    side record((form & 1) != 0, gateway_end);

    std::vector<uint8_t> stream;
    size_t delivered = 0;  // frames taken so far
    uint32_t expected_counter = record.counter;
    bool refused = false;

    // Reads until the record has nothing more; false once the connection is refused or lost.
    auto drain = [&](bool peer_closed) {
        const fuzz_stream_frames model = frames_of(stream, mkt.max_message_length);
        for (;;) {
            message_struct *message = nullptr;
            uint16_t reason = 0;
            const int status = record.recv(&message, &reason, &mkt);
            // A refused record is closed by its caller; any other is read again.
            fuzz_require(status == KI_DISCONNECT || record.receive_in_bounds());
            if (status == KI_SUCCESS) {
                fuzz_require(message != nullptr);
                fuzz_require(delivered < model.frames.size());
                const std::vector<uint8_t> &frame = model.frames[delivered++];
                fuzz_require(message->tag == NORMAL_MESSAGE);
                fuzz_require(message->buffer_length == frame.size());
                fuzz_require(std::memcmp(message->data, frame.data(), frame.size()) == 0);
                fuzz_require(message->sequence_number == ++expected_counter);
                fuzz_require((record.host ? message->th_nw_handle : message->tws_nw_handle) == HANDLE);
                message_destroy(message);
                continue;
            }
            if (status == KI_DISCONNECT) {
                // Every complete frame before the refusal came out first.
                fuzz_require(delivered == model.frames.size());
                if (model.refused) {
                    fuzz_require(reason == record.bad_length_reason());
                } else {
                    fuzz_require(peer_closed && reason == record.closed_reason());
                }
                return false;
            }
            fuzz_require(status == KI_INCOMPLETE);
            // Nothing complete is left behind, and a bad length field is never let through.
            fuzz_require(delivered == model.frames.size());
            fuzz_require(!model.refused);
            return true;
        }
    };

    while (size > 0 && !refused) {
        const uint8_t selector = data[0];
        ++data;
        --size;
        size_t chunk = fuzz_chunk_size(selector);
        if (chunk > size)
            chunk = size;
        if (chunk == 0 || stream.size() + chunk > MAX_STREAM)
            break;
        fuzz_write_all(peer, data, chunk);
        stream.insert(stream.end(), data, data + chunk);
        data += chunk;
        size -= chunk;
        refused = !drain(false);
    }
    if (!refused && (form & 4) != 0) {
        close(peer);
        peer = -1;
        fuzz_require(!drain(true));
    }
    if (peer >= 0)
        close(peer);
    return 0;
}
