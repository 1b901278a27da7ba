// Console port server: listening, accepting one client, framing received bytes into messages,
// and non-blocking sends with a per-client pending queue and a send time-out.
#include "interface_module/interface_nw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "common/message_tags.h"
#include "interface_module/console_peer.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "startup_failure.h"

namespace {

// Loopback address the server listens on. It is also the fallback when the stored address does not
// parse, so the console ports take local connections only.
constexpr const char *CONSOLE_LISTEN_ADDRESS = "127.0.0.1";
// Each frame starts with a two-byte length that counts the whole frame, the length field included.
// Receiving therefore reads these two bytes first, then length minus two more bytes.
constexpr uint16_t LENGTH_FIELD_SIZE = 2;

// Sockets and handles ride in pointer queues; +1 keeps socket 0 apart from "empty".
void *as_element(int value) { return reinterpret_cast<void *>(static_cast<intptr_t>(value) + 1); }
// Inverse of as_element. A queue element of 1 turns back into socket or handle 0.
int from_element(void *element) { return static_cast<int>(reinterpret_cast<intptr_t>(element) - 1); }

void socket_close(int socket) {
    // Negative values are skipped, so callers can pass the -1 "no socket" marker without checking
    // it first.
    if (socket >= 0) close(socket);
}

// Readies the client for a new frame. Nothing is read yet, and the next recv asks only for the
// length field.
void handle_reset_receive(interface_nw_handle_struct *client) {
    client->frame_length = 0;
    client->receive_position = 0;
    client->bytes_to_read = LENGTH_FIELD_SIZE;
}

// Clears every field except pending. The caller keeps the slot's queue pointer, so each slot owns
// one queue for the server's whole life.
void handle_reset(interface_nw_handle_struct *client) {
    client->handle = -1;
    client->socket = -1;
    handle_reset_receive(client);
    client->send_frame_length = 0;
    client->send_position = 0;
    client->bytes_to_send = 0;
    client->pending_count = 0;
    client->frames_received = 0;
    client->send_start_tick = 0;
    client->readable = false;
}

// Recounts the client's pending frames and keeps the server's total in step.
void handle_update_pending(interface_nw_info_struct *server, interface_nw_handle_struct *client) {
    // The frame in the send buffer counts as one pending frame next to those queued. Example: 2
    // queued plus one half-sent gives 3; if the client held 1 before, pending_total grows by 2.
    const int count = static_cast<int>(queue_getcount(client->pending)) + (client->bytes_to_send > 0 ? 1 : 0);
    server->pending_total += count - client->pending_count;
    client->pending_count = count;
}

interface_nw_handle_struct *interface_nw_handle_create(int count, logger_object_struct *logger) {
    // Value-initialized, so every field starts at zero before handle_reset sets the -1 markers and
    // the initial read size.
    auto *clients = new (std::nothrow) interface_nw_handle_struct[static_cast<size_t>(count)]();
    if (clients == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed");
        KI_LOG(logger, DEBUG, "interface_nw_handle_list array creation %s", "failed");
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        handle_reset(&clients[i]);
        clients[i].pending = queue_create();
        if (clients[i].pending == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "queue_create failed");
            // Only the queues made so far exist. The queue_create that failed left
            // clients[i].pending null, so the loop stops before i.
            for (int j = 0; j < i; ++j) queue_destroy(clients[j].pending);
            delete[] clients;
            KI_LOG(logger, DEBUG, "interface_nw_handle_list array creation %s", "failed");
            return nullptr;
        }
    }
    KI_LOG(logger, DEBUG, "interface_nw_handle_list array creation %s", "successful");
    return clients;
}

// Removes entry index: its pending frames are destroyed and the later entries move down.
int del_client(interface_nw_info_struct *server, int index, logger_object_struct *logger) {
    // index must lie within the live entries [0, client_count). Free slots past client_count are
    // never removed.
    if (index < 0 || index >= server->client_count) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid index [%d]. interface_nw_info->nclients is [%d]", index,
               server->client_count);
        return KI_ERROR;
    }
    interface_nw_handle_struct *entry = &server->clients[index];
    while (auto *message = static_cast<message_struct *>(queue_getnext(entry->pending))) message_destroy(message);
    server->pending_total -= entry->pending_count;
    queue_struct *pending = entry->pending;
    // Shifts the later entries down one place and moves the removed entry to the end. Each live
    // entry's buffers and partly read or sent frames travel with it, and the order by handle is
    // kept.
    std::rotate(server->clients + index, server->clients + index + 1, server->clients + server->client_count);
    --server->client_count;
    interface_nw_handle_struct *freed = &server->clients[server->client_count];
    handle_reset(freed);
    // The freed slot keeps the removed entry's queue, which is now empty, so add_new_client can
    // reuse it.
    freed->pending = pending;
    // Keeps a resumed receive scan within the shorter list. With no clients left, the scan
    // position becomes -1, which means a fresh scan.
    if (server->scan_position >= server->client_count) server->scan_position = server->client_count - 1;
    return KI_SUCCESS;
}

void close_client_at(interface_nw_info_struct *server, int index) {
    socket_close(server->clients[index].socket);
    server->clients[index].socket = -1;
}

// A handle not in use: the counter, wrapping at the largest int to 1 and then skipping handles in use.
int new_handle(interface_nw_info_struct *server, logger_object_struct *logger) {
    // Before the counter first wraps, each value is new and is returned at once. Afterwards a
    // value is returned only if no live client holds it. At most capacity+2 candidates are tried,
    // and with at most client_capacity handles in use one of them is free.
    for (int tries = 0; tries <= server->client_capacity + 1; ++tries) {
        const int candidate = server->next_handle;
        // Example: with next_handle at INT_MAX, the candidate is INT_MAX, the counter restarts at
        // 1 and wrapped is set. INT_MAX is then checked against the handles in use like any later
        // candidate.
        if (server->next_handle == INT_MAX) {
            server->next_handle = 1;
            KI_LOG(logger, DEBUG, server->wrapped ? "Wrap_around occurred twice" : "Wrap_around occurred");
            server->wrapped = 1;
        } else {
            ++server->next_handle;
        }
        if (!server->wrapped || interface_nw_info_get_interface_nw_handle_index(server, candidate) < 0) return candidate;
    }
    KI_LOG(logger, SYSTEM_ERROR, "Search Count exceeded 2. No nw_handle available");
    return -1;
}

// Makes the socket a client; its handle, or -1 (the socket then closed).
int add_new_client(interface_nw_info_struct *server, int socket, logger_object_struct *logger) {
    // Each accepted socket is made non-blocking, so recv and send return EAGAIN instead of
    // stalling the thread. Nagle is turned off and keep-alive is on. A failure on any option drops
    // the connection.
    const int options[] = {KI_NON_BLOCKING, KI_TCP_NODELAY, KI_KEEP_ALIVE};
    for (int option : options) {
        if (ki_setsockopt(socket, option) != 0) {
            KI_LOG(logger, SYSTEM_ERROR, "Error in ki_setsockopt: [%d] - [%s]", errno, strerror(errno));
            socket_close(socket);
            return -1;
        }
    }
    // Checked again here even though interface_nw_info_get_client already counted waiting sockets
    // against the capacity.
    if (server->client_count >= server->client_capacity) {
        KI_LOG(logger, EVENT, "Max Clients Exceeded in interface_nw_info_new_client");
        socket_close(socket);
        return -1;
    }
    const int handle = new_handle(server, logger);
    if (handle < 0) {
        socket_close(socket);
        return -1;
    }
    // The new client takes the first free slot. Its pending queue is saved across handle_reset,
    // which would otherwise leave the field as it was.
    interface_nw_handle_struct *entry = &server->clients[server->client_count];
    queue_struct *pending = entry->pending;
    handle_reset(entry);
    entry->pending = pending;
    entry->socket = socket;
    entry->handle = handle;
    KI_LOG(logger, EVENT, "Added new network handle [%d] for socket [%d].", handle, socket);
    ++server->client_count;
    // The array must stay sorted by handle, because
    // interface_nw_info_get_interface_nw_handle_index uses binary search. Before a wrap the new
    // handle is the largest, so the sort changes nothing. After a wrap it can move the entry
    // forward.
    std::sort(server->clients, server->clients + server->client_count,
              [](const interface_nw_handle_struct &a, const interface_nw_handle_struct &b) {
                  return a.handle < b.handle;
              });
    return handle;
}

// Reads what is missing of the length field or the frame. KI_SUCCESS when complete, KI_INCOMPLETE,
// KI_DISCONNECT.
int read_missing(interface_nw_handle_struct *client, logger_object_struct *logger) {
    ssize_t n;
    do {
        // Asks for no more than bytes_to_read, so a read never crosses into the next frame. Bytes
        // are stored after those already received, so a frame can arrive over many calls.
        n = recv(client->socket, client->receive_buffer + client->receive_position, client->bytes_to_read, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            KI_LOG(logger, DEBUG, "ki_recv would have blocked or was interrupted: [%d] - [%s] for handle [%d]", errno,
                   strerror(errno), client->handle);
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, EVENT, "Error in ki_recv: [%d] - [%s] for handle [%d]", errno, strerror(errno), client->handle);
        return KI_DISCONNECT;
    }
    // A zero-byte read on a stream socket means the peer closed its side of the connection.
    if (n == 0) {
        KI_LOG(logger, EVENT, "ki_recv failed due to connection reset by client for handle [%d]", client->handle);
        return KI_DISCONNECT;
    }
    client->receive_position = static_cast<uint16_t>(client->receive_position + n);
    client->bytes_to_read = static_cast<uint16_t>(client->bytes_to_read - n);
    // Example: a 20-byte frame needs 2 bytes and then 18. If 10 of the 18 arrive, receive_position
    // becomes 12 with 8 still to read, and the result is KI_INCOMPLETE.
    return client->bytes_to_read == 0 ? KI_SUCCESS : KI_INCOMPLETE;
}

// One client's receive: KI_SUCCESS with *frame made, KI_INCOMPLETE, KI_DISCONNECT, KI_ERROR.
int interface_nw_handle_recv(interface_nw_info_struct *server, interface_nw_handle_struct *client,
                             message_struct **frame, logger_object_struct *logger) {
    *frame = nullptr;
    // A frame_length of zero means the length field is still being read. Once it is complete, the
    // same call goes on to read the body.
    if (client->frame_length == 0) {
        const uint16_t before = client->receive_position;
        const int status = read_missing(client, logger);
        // A KI_INCOMPLETE is logged only when one byte of the length field arrived, not when
        // nothing was read.
        if (status == KI_INCOMPLETE && client->receive_position != before) {
            KI_LOG(logger, DEBUG, "Length field not read yet");
        }
        if (status != KI_SUCCESS) return status;
        const uint16_t length = get_host16(client->receive_buffer + CONSOLE_FRAME_LENGTH_OFFSET);
        // A length outside the accepted range drops the connection. Once framing is lost, the
        // stream cannot be resynchronized.
        if (length < CONSOLE_RECEIVE_MIN_LENGTH || length > CONSOLE_RECEIVE_MAX_LENGTH) {
            KI_LOG(logger, EVENT, "Invalid message length received [%d] from Socket [%d], handle [%d]", length,
                   client->socket, client->handle);
            return KI_DISCONNECT;
        }
        client->frame_length = length;
        client->bytes_to_read = static_cast<uint16_t>(length - LENGTH_FIELD_SIZE);
    }
    const int status = read_missing(client, logger);
    if (status != KI_SUCCESS) return status;

    message_struct *message = message_create(client->frame_length, VESK_MESSAGE);
    if (message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message creation failed.");
        return KI_ERROR;
    }
    // The message holds the whole frame, length field included. It is stamped with a server-wide
    // receive counter and the client's handle, which replies use to find their way back.
    std::memcpy(message->data, client->receive_buffer, client->frame_length);
    message->sequence_number = ++server->received_counter;
    message->tws_nw_handle = client->handle;
    handle_reset_receive(client);
    ++client->frames_received;
    *frame = message;
    return KI_SUCCESS;
}

// Takes up a message into the send buffer; false when its length is refused (message discarded).
bool take_up(interface_nw_handle_struct *client, message_struct *message, bool first, logger_object_struct *logger) {
    // A message refused here is destroyed, not sent, so the caller must not touch it after a false
    // return. The first flag only chooses whether the log line names the sequence number.
    const int length = message->buffer_length;
    if (length < CONSOLE_SEND_MIN_LENGTH || length > CONSOLE_SEND_MAX_LENGTH) {
        if (first) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Invalid message length [%d] for handle [%d],sequence number [%lu]. So discarding message", length,
                   client->handle, static_cast<unsigned long>(message->sequence_number));
        } else {
            KI_LOG(logger, BUSINESS_ERROR, "Invalid message length [%d] for handle [%d]. So discarding message",
                   length, client->handle);
        }
        message_destroy(message);
        return false;
    }
    std::memcpy(client->send_buffer, message->data, static_cast<size_t>(length));
    client->send_frame_length = static_cast<uint16_t>(length);
    client->send_position = 0;
    client->bytes_to_send = static_cast<uint16_t>(length);
    // The tick marks when this frame started waiting. interface_nw_info_send_pending measures the
    // send time-out from it.
    client->send_start_tick = ki_get_tick_count();
    message_destroy(message);
    return true;
}

int send_loop(interface_nw_handle_struct *client, logger_object_struct *logger) {
    if (client->socket < 0) {
        KI_LOG(logger, ACTIVITY, "client_sockfd is already Invalid_Socket for handle [%d]", client->handle);
        return KI_INCOMPLETE;
    }
    // Sends the current frame, then takes up the next queued one, until the socket would block or
    // the queue runs dry.
    while (client->bytes_to_send > 0) {
        ssize_t n;
        do {
            n = send(client->socket, client->send_buffer + client->send_position, client->bytes_to_send, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                KI_LOG(logger, DEBUG, "ki_send() would have blocked for handle [%d]", client->handle);
                return KI_INCOMPLETE;
            }
            // After a hard send error, the frame is rewound to its start and its start tick stays
            // set. The client stays listed until the send time-out in
            // interface_nw_info_send_pending drops it.
            client->send_position = 0;
            client->bytes_to_send = client->send_frame_length;
            KI_LOG(logger, EVENT, "Error in ki_send: [%d] - [%s] for handle [%d]", errno, strerror(errno),
                   client->handle);
            return KI_DISCONNECT;
        }
        client->send_position = static_cast<uint16_t>(client->send_position + n);
        client->bytes_to_send = static_cast<uint16_t>(client->bytes_to_send - n);
        if (client->bytes_to_send == 0) {
            client->send_start_tick = 0;
            auto *next = static_cast<message_struct *>(queue_getnext(client->pending));
            // A refused queued message ends this round with KI_INCOMPLETE. The frames behind it
            // wait in the queue for the next flush.
            if (next != nullptr && !take_up(client, next, false, logger)) return KI_INCOMPLETE;
        }
    }
    return KI_SUCCESS;
}

// Sends to one client: NW_SEND_QUEUE with a new message (taken), NW_SEND_FLUSH to go on with the pending frames.
int interface_nw_handle_send(interface_nw_info_struct *server, interface_nw_handle_struct *client, int operation,
                             message_struct *message, logger_object_struct *logger) {
    if (operation != NW_SEND_QUEUE && operation != NW_SEND_FLUSH) {
        KI_LOG(logger, SYSTEM_ERROR, "Control must not reach here");
        if (message != nullptr) message_destroy(message);
        return KI_ERROR;
    }
    int status = KI_SUCCESS;
    if (operation == NW_SEND_QUEUE && message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "current_msg is NULL");
    } else if (operation == NW_SEND_QUEUE && client->pending_count > 0) {
        if (queue_append(client->pending, message) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "Append/prepend failed for handle [%d], sequence number [%lu]",
                   client->handle, static_cast<unsigned long>(message->sequence_number));
            message_destroy(message);
            handle_update_pending(server, client);
            return KI_ERROR;
        }
    } else if (operation == NW_SEND_QUEUE && !take_up(client, message, true, logger)) {
        status = KI_INCOMPLETE;
    }
    // A QUEUE call with a null message still flushes what is pending. A refused message skips the
    // send.
    if (status == KI_SUCCESS) status = send_loop(client, logger);
    // Runs on every path after the operation check, so pending_total follows each queue or send
    // change.
    handle_update_pending(server, client);
    return status;
}

}  // namespace

// Handles of connections that were dropped are queued here, so the thread learns which clients are
// gone.
int interface_nw_closed_handle_append(queue_struct *closed_handles, int handle) {
    return queue_append(closed_handles, as_element(handle));
}

int interface_nw_closed_handle_next(queue_struct *closed_handles, int *handle) {
    void *element = queue_getnext(closed_handles);
    // KI_QUEUE_EMPTY needs no special value for handle 0, because as_element stores handles
    // shifted by one.
    if (element == nullptr) return KI_QUEUE_EMPTY;
    *handle = from_element(element);
    return KI_SUCCESS;
}

interface_nw_info_struct *interface_nw_info_create(int capacity, uint16_t port, logger_object_struct *logger,
                                                   const char *listener) {
    auto *server = new (std::nothrow) interface_nw_info_struct();
    if (server == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed");
        return nullptr;
    }
    std::strncpy(server->address, CONSOLE_LISTEN_ADDRESS, sizeof server->address - 1);
    server->port = port;
    server->listening_socket = -1;
    // The capacity is clamped to [1, INTERFACE_NW_MAX_CLIENTS]. This bounds the fixed pollfd array
    // in interface_nw_info_recv_mesg. Example: a capacity of 0 gives room for one client.
    server->client_capacity = std::clamp(capacity, 1, INTERFACE_NW_MAX_CLIENTS);
    server->next_handle = 1;
    server->scan_position = -1;
    server->send_timeout = INTERFACE_NW_SEND_TIMEOUT_SECONDS;
    // The process's effective user id is passed to console_peer_check for each accepted
    // connection.
    server->allowed_uid = geteuid();
    server->listener = listener;
    server->waiting_sockets = queue_create();
    server->clients = interface_nw_handle_create(server->client_capacity, logger);
    // interface_nw_info_destroy checks both pointers for null, so a server that was only partly
    // built can be torn down here.
    if (server->waiting_sockets == nullptr || server->clients == nullptr) {
        KI_LOG(logger, PREV_LEVEL, "interface_nw_handle_create failed");
        interface_nw_info_destroy(server, logger);
        return nullptr;
    }
    if (interface_nw_info_start(server, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "interface_nw_info_start returned KI_ERROR");
        interface_nw_info_destroy(server, logger);
        return nullptr;
    }
    return server;
}

int interface_nw_info_start(interface_nw_info_struct *server, logger_object_struct *logger) {
    ki_socket_init();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port);
    if (inet_pton(AF_INET, server->address, &address.sin_addr) != 1) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_inet_addr due to invalid IP Address: [%d] - [%s]", EINVAL,
               strerror(EINVAL));
        std::strncpy(server->address, CONSOLE_LISTEN_ADDRESS, sizeof server->address - 1);
        inet_pton(AF_INET, CONSOLE_LISTEN_ADDRESS, &address.sin_addr);
    }
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_socket: [%d] - [%s]", errno, strerror(errno));
        return KI_ERROR;
    }
    auto failed = [&](const char *text) {
        KI_LOG(logger, SYSTEM_ERROR, text, errno, strerror(errno));
        close(listening);
        return KI_ERROR;
    };
    if (ki_setsockopt(listening, KI_NON_BLOCKING) != 0 || ki_setsockopt(listening, KI_REUSE_ADDRESS) != 0) {
        return failed("Error in ki_setsockopt: [%d] - [%s]");
    }
    if (bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // A bind failure is recorded with the port and the listener's name, or "console" when no
        // name was given.
        startup_failure_note_port(server->listener != nullptr ? server->listener : "console", server->address,
                                  server->port, errno);
        return failed("Error in ki_bind: [%d] - [%s]");
    }
    if (listen(listening, INTERFACE_NW_LISTEN_BACKLOG) != 0) return failed("Error in ki_listen: [%d] - [%s]");
    socklen_t length = sizeof address;
    // Reads back the bound address. If port 0 was requested, server->port then holds the port the
    // system chose.
    if (getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        server->port = ntohs(address.sin_port);
    }
    server->listening_socket = listening;
    return KI_SUCCESS;
}

void interface_nw_info_destroy(interface_nw_info_struct *server, logger_object_struct *logger) {
    if (server == nullptr) return;
    socket_close(server->listening_socket);
    if (server->clients != nullptr) {
        for (int i = 0; i < server->client_capacity; ++i) {
            interface_nw_handle_struct *client = &server->clients[i];
            // Only the first client_count slots hold live sockets. The queue is destroyed for
            // every slot, since each was created in interface_nw_handle_create.
            if (i < server->client_count) socket_close(client->socket);
            message_queue_destroy(client->pending);
        }
        delete[] server->clients;
    }
    if (server->waiting_sockets != nullptr) {
        while (void *element = queue_getnext(server->waiting_sockets)) socket_close(from_element(element));
        queue_destroy(server->waiting_sockets);
    }
    if (ki_socket_cleanup() != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_socket_cleanup: [%d] - [%s]\n", errno, strerror(errno));
    }
    delete server;
}

int interface_nw_info_get_client(interface_nw_info_struct *server, int *waiting, int timeout,
                                 logger_object_struct *logger) {
    pollfd listener{server->listening_socket, POLLIN, 0};
    // A negative time-out becomes 0, so the call only polls and never blocks indefinitely.
    const int ready = poll(&listener, 1, timeout < 0 ? 0 : timeout);
    if (ready == 0) return KI_INCOMPLETE;
    if (ready < 0) {
        if (errno == EINTR) {
            KI_LOG(logger, SYSTEM_ERROR, "ki_select was interrupted: [%d] - [%s]", errno, strerror(errno));
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_select: [%d] - [%s]", errno, strerror(errno));
        return KI_ERROR;
    }
    if ((listener.revents & POLLIN) == 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Unexpected error in select");
        return KI_INCOMPLETE;
    }

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int socket;
    // The accept is retried after a signal interruption. SOCK_CLOEXEC keeps the client socket out
    // of any child processes.
    do {
        socket = accept4(server->listening_socket, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    } while (socket < 0 && errno == EINTR);
    if (socket < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            KI_LOG(logger, SYSTEM_ERROR, "ki_accept() would have blocked");
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, SYSTEM_ERROR, "Error in ki_accept: [%d] - [%s]", errno, strerror(errno));
        // A connection the peer dropped before it was taken, or a passing shortage, costs only that connection.
        const bool passing = errno == ECONNABORTED || errno == EPROTO || errno == EPERM || errno == EMFILE ||
                             errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return passing ? KI_INCOMPLETE : KI_ERROR;
    }
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    KI_LOG(logger, EVENT, "Incoming client connection from socket [%d], IP [%s]", socket, ip);

    long peer_uid = -1;
    const int peer_result = console_peer_check(socket, server->allowed_uid, &peer_uid);
    if (peer_result != CONSOLE_PEER_ALLOWED) {
        KI_LOG(logger, EVENT, "Rejected connection from socket [%d], IP [%s], user [%ld]: %s", socket, ip, peer_uid,
               console_peer_result_text(peer_result));
        socket_close(socket);
        return KI_INCOMPLETE;
    }

    // Connections that were accepted but not yet added as clients count against the capacity too,
    // so a batch of waiting sockets cannot overfill the client array.
    const int occupied = server->client_count + static_cast<int>(queue_getcount(server->waiting_sockets));
    if (occupied >= server->client_capacity) {
        KI_LOG(logger, EVENT, "Rejected connection from socket [%d] as max connections [%d] was exceeded", socket,
               server->client_capacity);
        socket_close(socket);
        return KI_INCOMPLETE;
    }
    if (queue_append(server->waiting_sockets, as_element(socket)) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
        socket_close(socket);
        return KI_ERROR;
    }
    *waiting = static_cast<int>(queue_getcount(server->waiting_sockets));
    return KI_SUCCESS;
}

int interface_nw_info_process_incoming_clients(interface_nw_info_struct *server, int operation,
                                               const message_struct *welcome, logger_object_struct *logger) {
    if (operation == CLOSE_INCOMING_CLIENTS) {
        while (void *element = queue_getnext(server->waiting_sockets)) socket_close(from_element(element));
        KI_LOG(logger, EVENT, "All new client sockets closed");
        return KI_SUCCESS;
    }
    if (operation != ACCEPT_INCOMING_CLIENTS) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid operation [%d] specified", operation);
        return KI_ERROR;
    }
    // Each waiting socket becomes a client and is sent its own copy of the welcome frame. The
    // original welcome is left to its owner.
    while (void *element = queue_getnext(server->waiting_sockets)) {
        const int socket = from_element(element);
        const int handle = add_new_client(server, socket, logger);
        if (handle < 0) {
            // The socket is closed already: it is not put back, only this connection is lost.
            KI_LOG(logger, PREV_LEVEL, "interface_nw_info_add_new_client failed");
            // The sockets still waiting stay queued for a later call.
            return KI_INCOMPLETE;
        }
        if (welcome == nullptr) continue;
        message_struct *copy = message_copy(welcome);
        if (copy == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "message copy failed.");
            return KI_ERROR;
        }
        copy->tws_nw_handle = handle;
        if (interface_nw_info_send_mesg(server, copy, logger) == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "interface_nw_info_send_mesg failed");
            return KI_ERROR;
        }
    }
    KI_LOG(logger, EVENT, "All new client sockets added");
    return KI_SUCCESS;
}

int interface_nw_info_recv_mesg(interface_nw_info_struct *server, queue_struct *received, int max_frames,
                                int timeout, queue_struct *closed_handles, logger_object_struct *logger) {
    // A scan that was cut off by max_frames resumes after the last client served, using the
    // readable flags from the earlier poll. A scan position of -1, or one past the list, starts a
    // fresh poll.
    int start = server->scan_position + 1;
    if (start <= 0 || start >= server->client_count) {
        // A fresh scan: wait for any client to become readable (with none, just the time-out).
        start = 0;
        pollfd fds[INTERFACE_NW_MAX_CLIENTS];
        const int count = server->client_count;
        for (int i = 0; i < count; ++i) fds[i] = {server->clients[i].socket, POLLIN, 0};
        // With no clients the poll waits on nothing, so the call only sleeps for the time-out and
        // returns KI_INCOMPLETE.
        const int ready = poll(count > 0 ? fds : nullptr, static_cast<nfds_t>(count), timeout < 0 ? 0 : timeout);
        if (ready == 0) return KI_INCOMPLETE;
        if (ready < 0) {
            if (errno != EINTR) {
                KI_LOG(logger, SYSTEM_ERROR, "Error in ki_select: [%d] - [%s]", errno, strerror(errno));
                KI_LOG(logger, PREV_LEVEL, "interface_nw_info_init_recv_list failed");
                return KI_ERROR;
            }
            KI_LOG(logger, SYSTEM_ERROR, "ki_select was interrupted: [%d] - [%s]", errno, strerror(errno));
            return KI_INCOMPLETE;
        }
        // Any returned event, including hang-up or error, marks the client readable, so a closed
        // peer is found by the recv that follows.
        for (int i = 0; i < count; ++i) server->clients[i].readable = fds[i].revents != 0;
    }

    int frames = 0;
    int index = start;
    while (index < server->client_count) {
        interface_nw_handle_struct *client = &server->clients[index];
        if (!client->readable) {
            ++index;
            continue;
        }
        // Each client's flag is cleared before it is read, so a client is served at most once per
        // poll even across resumed calls.
        client->readable = false;
        if (client->socket < 0) {
            KI_LOG(logger, SYSTEM_ERROR, "Existing socket is INVALID");
            ++index;
            continue;
        }
        message_struct *frame = nullptr;
        const int status = interface_nw_handle_recv(server, client, &frame, logger);
        if (status == KI_SUCCESS) {
            if (queue_append(received, frame) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
                message_destroy(frame);
                return KI_ERROR;
            }
            // Example: with max_frames 1 and clients 0 and 2 readable, the first call reads client
            // 0 and saves scan position 0. The next call starts at 1 without polling and reads
            // client 2.
            if (++frames >= max_frames) {
                server->scan_position = index;
                return KI_SUCCESS;
            }
        } else if (status == KI_DISCONNECT) {
            // The handle is queued before the entry is removed. After removal, client points at a
            // different entry.
            if (interface_nw_closed_handle_append(closed_handles, client->handle) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
                return KI_ERROR;
            }
            close_client_at(server, index);
            if (del_client(server, index, logger) != KI_SUCCESS) {
                KI_LOG(logger, PREV_LEVEL, "interface_nw_info_del_client failed");
                return KI_ERROR;
            }
            continue;  // the next entry moved into this index
        } else if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "interface_nw_handle_recv failed");
            return KI_ERROR;
        }
        ++index;
    }
    // A completed scan resets the position, so the next call polls again.
    server->scan_position = -1;
    return frames > 0 ? KI_SUCCESS : KI_INCOMPLETE;
}

int interface_nw_info_send_mesg(interface_nw_info_struct *server, message_struct *message,
                                logger_object_struct *logger) {
    // A broadcast queues a separate copy for each client. The original is destroyed on every path,
    // so the caller gives up the message in all cases.
    if (message->tws_nw_handle == INTERFACE_NW_ALL_CLIENTS) {
        for (int i = 0; i < server->client_count; ++i) {
            interface_nw_handle_struct *client = &server->clients[i];
            message_struct *copy = message_copy(message);
            if (copy == nullptr) {
                KI_LOG(logger, SYSTEM_ERROR, "message copy failed.");
                message_destroy(message);
                return KI_ERROR;
            }
            if (interface_nw_handle_send(server, client, NW_SEND_QUEUE, copy, logger) == KI_ERROR) {
                KI_LOG(logger, PREV_LEVEL, "interface_nw_handle_send failed for handle [%d], sequence number [%lu]",
                       client->handle, static_cast<unsigned long>(message->sequence_number));
                message_destroy(message);
                return KI_ERROR;
            }
        }
        message_destroy(message);
        return KI_SUCCESS;
    }

    const int index = interface_nw_info_get_interface_nw_handle_index(server, message->tws_nw_handle);
    if (index < 0) {
        KI_LOG(logger, DEBUG, "tws_nw_handle [%d] not found in interface_nw_info->client_list", message->tws_nw_handle);
        KI_LOG(logger, BUSINESS_ERROR, "tws_nw_handle [%d] not found, sequence number [%lu]", message->tws_nw_handle,
               static_cast<unsigned long>(message->sequence_number));
        message_destroy(message);
        return KI_NOT_FOUND;
    }
    // The handle and sequence number are saved first, because the send takes the message and may
    // destroy it.
    const int handle = message->tws_nw_handle;
    const unsigned long sequence = message->sequence_number;
    const int status = interface_nw_handle_send(server, &server->clients[index], NW_SEND_QUEUE, message, logger);
    if (status == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "interface_nw_handle_send failed for handle [%d] sequence number [%lu]", handle,
               sequence);
        return KI_ERROR;
    }
    // A send error is reported as KI_INCOMPLETE. The client stays listed, and the pending sweep or
    // a later receive drops it.
    return status == KI_DISCONNECT ? KI_INCOMPLETE : status;
}

int interface_nw_info_send_pending(interface_nw_info_struct *server, queue_struct *closed_handles,
                                   logger_object_struct *logger) {
    // Returns at once when nothing is pending anywhere, which skips both the clock read and the
    // scan.
    if (server->pending_total == 0) return KI_SUCCESS;
    const uint32_t now = ki_get_tick_count();
    int index = 0;
    while (index < server->client_count) {
        interface_nw_handle_struct *client = &server->clients[index];
        if (client->pending_count == 0) {
            ++index;
            continue;
        }
        if (interface_nw_handle_send(server, client, NW_SEND_FLUSH, nullptr, logger) == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "interface_nw_handle_send failed");
            return KI_ERROR;
        }
        const uint64_t timeout_ms = static_cast<uint64_t>(server->send_timeout) * 1000u;
        // The tick arithmetic is unsigned, so the elapsed time stays right across a counter wrap.
        // Example: a send_timeout of 5 drops a client whose current frame has waited 5000 ms or
        // more. A zero tick means no frame is in flight.
        if (client->send_start_tick != 0 && static_cast<uint32_t>(now - client->send_start_tick) >= timeout_ms) {
            const int handle = client->handle;
            KI_LOG(logger, EVENT,
                   "Disconnecting the client with nw handle [%d] as the client has not accepted the message for "
                   "[%d]seconds. Send timeout [%u]",
                   handle, static_cast<int>(static_cast<uint32_t>(now - client->send_start_tick) / 1000u),
                   server->send_timeout);
            if (interface_nw_closed_handle_append(closed_handles, handle) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "queue_append failed for handle [%d]", handle);
                return KI_ERROR;
            }
            if (interface_nw_info_disconnect_client(server, handle, logger) == KI_ERROR) {
                KI_LOG(logger, PREV_LEVEL, "interface_nw_info_disconnect_client failed");
                return KI_ERROR;
            }
            // The disconnect moved the next entry into this index, so the index is not advanced.
            continue;
        }
        ++index;
    }
    if (server->pending_total == 0) {
        KI_LOG(logger, DEBUG, "All pending messages sent");
        return KI_SUCCESS;
    }
    KI_LOG(logger, DEBUG, "Some messages still pending");
    return KI_INCOMPLETE;
}

int interface_nw_info_disconnect_client(interface_nw_info_struct *server, int handle, logger_object_struct *logger) {
    if (handle == INTERFACE_NW_ALL_CLIENTS) {
        // Always removes entry 0. Each removal shifts the rest down, so this ends with an empty
        // list.
        while (server->client_count > 0) {
            close_client_at(server, 0);
            if (del_client(server, 0, logger) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "interface_nw_info_del_client failed");
                return KI_ERROR;
            }
        }
        KI_LOG(logger, DEBUG, "Deleted all clients");
        return KI_SUCCESS;
    }
    const int index = interface_nw_info_get_interface_nw_handle_index(server, handle);
    if (index < 0) {
        KI_LOG(logger, DEBUG, "tws_nw_handle [%d] not found in interface_nw_info->client_list", handle);
        return KI_NOT_FOUND;
    }
    close_client_at(server, index);
    if (del_client(server, index, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_nw_info_del_client failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int interface_nw_info_get_total_client_count(const interface_nw_info_struct *server) { return server->client_count; }

int interface_nw_info_get_interface_nw_handle_index(const interface_nw_info_struct *server, int handle) {
    const interface_nw_handle_struct *begin = server->clients;
    const interface_nw_handle_struct *end = server->clients + server->client_count;
    const auto *at = std::lower_bound(
        begin, end, handle, [](const interface_nw_handle_struct &entry, int key) { return entry.handle < key; });
    return at != end && at->handle == handle ? static_cast<int>(at - begin) : -1;
}
