// What the client port's and the host link's connection records (tcp_nw_handle_struct,
// th_nw_handle_struct) share: the records' array with a pending queue each, receiving one frame
// by the 2-byte big-endian length at its head, and sending the batch in flight.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/stream_receive.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"

constexpr uint16_t STREAM_FRAME_LENGTH_FIELD_SIZE = 2;
constexpr uint16_t STREAM_FRAME_MIN_LENGTH = 3;
constexpr uint16_t STREAM_FRAME_MAX_LENGTH = 2047;

// Which side a record is on: the peer its receive failures name and the reasons they give.
struct stream_side_struct {
    const char *peer;
    uint16_t disconnected_reason;    // the peer closed the connection or recv failed
    uint16_t invalid_length_reason;  // a length field outside 3..2047 or not below the market's limit
};

// count records (room for one when count is 0), each set up by reset(record, index) and then
// given its own pending queue. Logs "<list_name> array creation successful"; when a queue cannot
// be made, destroy(records, made) frees what was built and the result is null after logging.
template <typename Record, typename Reset, typename Destroy>
Record *stream_records_create(uint16_t count, const char *list_name, Reset reset, Destroy destroy,
                              logger_object_struct *logger) {
    auto *records = new (std::nothrow) Record[count == 0 ? 1 : count];
    if (records == nullptr) {
        KI_LOG(logger, DEBUG, "%s array creation %s", list_name, "failed");
        return nullptr;
    }
    for (uint16_t i = 0; i < count; ++i) {
        records[i].pending_queue = nullptr;
        reset(&records[i], i);
        records[i].pending_queue = queue_create();
        if (records[i].pending_queue == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "queue_create failed");
            destroy(records, i);
            KI_LOG(logger, DEBUG, "%s array creation %s", list_name, "failed");
            return nullptr;
        }
    }
    KI_LOG(logger, DEBUG, "%s array creation %s", list_name, "successful");
    return records;
}

// Closes the records' open sockets in order, all of them in one wait of at most limit_ms
// (ki_sockets_close_sending_what_waits); socket_of(record) names the record's socket field, -1
// after. untaken(record, result) hears of each connection whose peer had not acknowledged
// everything when it closed.
template <typename Record, typename SocketOf, typename Untaken>
void stream_records_close(Record *records, uint16_t count, uint32_t limit_ms, SocketOf socket_of, Untaken untaken) {
    if (records == nullptr) return;
    size_t open = 0;
    for (uint16_t i = 0; i < count; ++i) open += socket_of(&records[i]) >= 0 ? 1 : 0;
    if (open == 0) return;
    auto *sockets = new (std::nothrow) int[open];
    auto *left = new (std::nothrow) ki_close_result_struct[open];
    // Without room for the list, no wait: each socket gets its end and is closed.
    const uint32_t limit = sockets != nullptr && left != nullptr ? limit_ms : 0;
    size_t n = 0;
    for (uint16_t i = 0; i < count; ++i) {
        int32_t &socket = socket_of(&records[i]);
        if (socket < 0) continue;
        if (limit == 0) {
            ki_close_result_struct result{0, false};
            ki_sockets_close_sending_what_waits(&socket, 1, 0, &result);
            if (result.untaken > 0) untaken(&records[i], result);
            socket = -1;
            continue;
        }
        sockets[n++] = socket;
    }
    if (limit > 0) {
        ki_sockets_close_sending_what_waits(sockets, n, limit, left);
        n = 0;
        for (uint16_t i = 0; i < count; ++i) {
            int32_t &socket = socket_of(&records[i]);
            if (socket < 0) continue;
            socket = -1;
            if (left[n].untaken > 0) untaken(&records[i], left[n]);
            ++n;
        }
    }
    delete[] sockets;
    delete[] left;
}

// Destroys the pending queues with their messages and the batches in flight, closes the open
// sockets with stream_records_close and frees the array (null allowed).
template <typename Record, typename SocketOf, typename Untaken>
void stream_records_destroy(Record *records, uint16_t count, uint32_t close_limit_ms, SocketOf socket_of,
                            Untaken untaken) {
    if (records == nullptr) return;
    stream_records_close(records, count, close_limit_ms, socket_of, untaken);
    for (uint16_t i = 0; i < count; ++i) {
        Record *r = &records[i];
        message_queue_destroy(r->pending_queue);
        r->pending_queue = nullptr;
        for (message_struct *&m : r->last_sent_message) {
            message_destroy(m);
            m = nullptr;
        }
    }
    delete[] records;
}

// Reads at most the rest of the record's current frame from socket. The length field is read
// first, then the frame's length is checked on every call while the frame is under way (3 to
// 2047 and below market_limit). KI_SUCCESS with the complete frame in a new NORMAL_MESSAGE
// (*message, numbered with the next receive counter) and the record ready for the next frame;
// KI_INCOMPLETE; KI_DISCONNECT with *reason; KI_ERROR when no message can be made.
template <typename Record>
int stream_frame_receive(Record *r, int socket, int market_limit, const stream_side_struct &side,
                         message_struct **message, uint32_t *receive_counter, uint16_t *reason,
                         logger_object_struct *logger) {
    static_assert(sizeof r->receive_buffer > STREAM_FRAME_MAX_LENGTH, "a frame fits the receive buffer");
    if (r->expected_length == 0) {
        r->receive_remaining =
            static_cast<uint16_t>(STREAM_FRAME_LENGTH_FIELD_SIZE - (r->receive_position - r->receive_buffer));
        const int status = stream_receive_part(socket, &r->receive_position, &r->receive_remaining, r->handle,
                                               side.peer, logger);
        if (status != KI_SUCCESS) {
            if (status == KI_DISCONNECT) *reason = side.disconnected_reason;
            return status;
        }
        if (r->receive_remaining > 0) {
            KI_LOG(logger, DEBUG, "Length field not read yet");
            return KI_INCOMPLETE;
        }
        r->expected_length = get_be16(r->receive_buffer);
        r->receive_remaining = r->expected_length > STREAM_FRAME_LENGTH_FIELD_SIZE
                                   ? static_cast<uint16_t>(r->expected_length - STREAM_FRAME_LENGTH_FIELD_SIZE)
                                   : 0;
    }
    if (r->expected_length < STREAM_FRAME_MIN_LENGTH || r->expected_length > STREAM_FRAME_MAX_LENGTH ||
        r->expected_length >= market_limit) {
        KI_LOG(logger, EVENT, "Invalid message length received [%d] from Socket [%d], handle [%d]", r->expected_length,
               socket, r->handle);
        *reason = side.invalid_length_reason;
        return KI_DISCONNECT;
    }
    const int status =
        stream_receive_part(socket, &r->receive_position, &r->receive_remaining, r->handle, side.peer, logger);
    if (status != KI_SUCCESS) {
        if (status == KI_DISCONNECT) *reason = side.disconnected_reason;
        return status;
    }
    if (r->receive_remaining > 0) return KI_INCOMPLETE;

    message_struct *m = message_create(r->expected_length, NORMAL_MESSAGE);
    if (m == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message creation failed.");
        return KI_ERROR;
    }
    std::memcpy(m->data, r->receive_buffer, r->expected_length);
    m->sequence_number = ++*receive_counter;
    r->expected_length = 0;
    r->receive_position = r->receive_buffer;
    r->receive_remaining = STREAM_FRAME_LENGTH_FIELD_SIZE;
    *message = m;
    return KI_SUCCESS;
}

// Sends what is left of the batch in flight, from *position. KI_SUCCESS once all of it is on the
// stream; KI_INCOMPLETE when the socket would block (position and remaining say where to go on);
// KI_DISCONNECT on a send error. Both are logged.
inline int stream_send_part(int socket, uint8_t **position, uint16_t *remaining, int handle,
                            logger_object_struct *logger) {
    while (*remaining > 0) {
        const ssize_t n = send(socket, *position, *remaining, MSG_NOSIGNAL);
        if (n >= 0) {
            *position += n;
            *remaining = static_cast<uint16_t>(*remaining - n);
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            KI_LOG(logger, DEBUG, "ki_send() would have blocked for handle [%d]", handle);
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, EVENT, "Error in ki_send: [%d] - [%s] for handle [%d]", error, strerror(error), handle);
        return KI_DISCONNECT;
    }
    return KI_SUCCESS;
}
