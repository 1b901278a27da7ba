// Fuzz target of the gateway's console port server on the receive side: a console connects to
// the server on a loopback port, is taken as its client, and sends the input's byte stream in
// chunks whose sizes the input picks; after each chunk the server receives until it has read
// everything sent. Every frame (a machine-order length that counts itself, then the rest) whose
// bytes have all arrived must come out whole, length field included, in order, with the client's
// handle and the next sequence number, and nothing else; a length field outside 3..2047 closes
// the client as soon as it is complete; a console that goes away is closed too. Connections end
// with a reset, so that the target leaves no socket waiting behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "common/message_tags.h"
#include "fuzz_message.h"
#include "fuzz_stream.h"
#include "interface_module/console_frame.h"
#include "interface_module/interface_nw.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"

namespace {

constexpr size_t MAX_STREAM = 1 << 16;
// Longest wait for bytes already sent to reach the server (they are there at once on loopback).
constexpr int ARRIVAL_WAIT_MS = 1000;
constexpr int ARRIVAL_TRIES = 10;

// Closes with a reset: no side keeps the connection waiting.
void close_with_reset(int socket) {
    const linger now{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(socket);
}

int connect_console(uint16_t port) {
    const int console = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz_require(console >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fuzz_require(connect(console, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    return console;
}

}  // namespace

// Input: form byte (bit 0 the console goes away at the end), then chunks, each a size byte
// (below 0x80: 1 to 128 bytes; else 16 to 2048 in steps of 16) followed by that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static interface_nw_info_struct *server = [] {
        interface_nw_info_struct *made = interface_nw_info_create(1, 0, nullptr);
        fuzz_require(made != nullptr);
        return made;
    }();
    if (size < 1)
        return 0;
    const uint8_t form = data[0];
    ++data;
    --size;

    int console = connect_console(server->port);
    int waiting = 0;
    fuzz_require(interface_nw_info_get_client(server, &waiting, ARRIVAL_WAIT_MS * ARRIVAL_TRIES, nullptr) ==
                 KI_SUCCESS);
    fuzz_require(interface_nw_info_process_incoming_clients(server, ACCEPT_INCOMING_CLIENTS, nullptr, nullptr) ==
                 KI_SUCCESS);
    fuzz_require(server->client_count == 1);
    const int handle = server->clients[0].handle;
    queue_struct *received = queue_create();
    queue_struct *closed = queue_create();
    fuzz_require(received != nullptr && closed != nullptr);

    std::vector<uint8_t> stream;
    size_t delivered = 0;
    size_t delivered_bytes = 0;
    bool gone = false;

    // Receives until the server has read all that was sent, or has closed the client.
    auto drain = [&](bool console_gone) {
        const fuzz_stream_frames model = fuzz_frames_of(stream, get_host16, [](uint16_t length) {
            return length >= CONSOLE_RECEIVE_MIN_LENGTH && length <= CONSOLE_RECEIVE_MAX_LENGTH;
        });
        int idle = 0;
        while (server->client_count == 1 && idle < ARRIVAL_TRIES) {
            const interface_nw_handle_struct &client = server->clients[0];
            fuzz_require(client.receive_position <= CONSOLE_FRAME_BUFFER_SIZE &&
                         client.receive_position + client.bytes_to_read <= CONSOLE_FRAME_BUFFER_SIZE);
            if (!console_gone && delivered_bytes + client.receive_position == stream.size())
                break;
            const uint32_t counter = server->received_counter;
            const int status = interface_nw_info_recv_mesg(server, received, 1, ARRIVAL_WAIT_MS, closed, nullptr);
            fuzz_require(status == KI_SUCCESS || status == KI_INCOMPLETE);
            idle = status == KI_INCOMPLETE ? idle + 1 : 0;
            while (auto *message = static_cast<message_struct *>(queue_getnext(received))) {
                fuzz_require(delivered < model.frames.size());
                const std::vector<uint8_t> &frame = model.frames[delivered++];
                fuzz_require(message->tag == VESK_MESSAGE && message->tws_nw_handle == handle);
                fuzz_require(message->buffer_length == frame.size());
                fuzz_require(std::memcmp(message->data, frame.data(), frame.size()) == 0);
                fuzz_require(message->sequence_number == counter + 1 && server->received_counter == counter + 1);
                delivered_bytes += frame.size();
                message_destroy(message);
            }
        }
        // Every complete frame came out; the client is closed exactly when it must be.
        fuzz_require(delivered == model.frames.size());
        const bool closed_now = server->client_count == 0;
        fuzz_require(closed_now == (model.refused || console_gone));
        if (closed_now) {
            int closed_handle = 0;
            fuzz_require(interface_nw_closed_handle_next(closed, &closed_handle) == KI_SUCCESS &&
                         closed_handle == handle);
        }
        return !closed_now;
    };

    while (size > 0 && !gone) {
        const size_t chunk = std::min(fuzz_chunk_size(data[0]), size - 1);
        if (chunk == 0 || stream.size() + chunk > MAX_STREAM)
            break;
        fuzz_write_all(console, data + 1, chunk);
        stream.insert(stream.end(), data + 1, data + 1 + chunk);
        data += 1 + chunk;
        size -= 1 + chunk;
        gone = !drain(false);
    }
    if (!gone && (form & 1) != 0) {
        // The console ends its side and goes.
        fuzz_require(shutdown(console, SHUT_WR) == 0);
        close_with_reset(console);
        console = -1;
        fuzz_require(!drain(true));
    }
    fuzz_require(interface_nw_info_disconnect_client(server, INTERFACE_NW_ALL_CLIENTS, nullptr) == KI_SUCCESS);
    if (console >= 0)
        close_with_reset(console);
    queue_destroy(received);
    queue_destroy(closed);
    return 0;
}
