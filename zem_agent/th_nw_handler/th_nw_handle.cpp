// The checksum, the framing of outgoing messages, the receipt of one frame with its checks, and
// the batched sending of a connection's queued frames.
#include "th_nw_handler/th_nw_handle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent_message.h"
#include "byte_order.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/zem_agent_header.h"

namespace {

// The next sequence number of a counter: 1 after 32767.
uint16_t next_sequence(uint16_t *counter, const char *name, int32_t nw_handle, logger_object_struct *logger) {
    // Computed in int so that 32767 + 1 does not overflow the uint16_t counter. The counter
    // restarts at 1, never 0: from 32767 the next value is 32768, which is above
    // SEQUENCE_NUMBER_MAXIMUM, so it becomes 1.
    int next = *counter + 1;
    if (next > SEQUENCE_NUMBER_MAXIMUM) {
        KI_LOG(logger, EVENT, "ALERT: %s wraparound for client nw_handle [%d]", name, nw_handle);
        next = 1;
    }
    *counter = static_cast<uint16_t>(next);
    return *counter;
}

// Clears the receive state so the next call starts a new frame at its length field; recv_length of
// 0 is what tells th_nw_handle_recv to read a length again.
void recv_restart(th_nw_handle_struct *handle) {
    std::memset(handle->recv_mesgbuf, 0, sizeof handle->recv_mesgbuf);
    handle->recv_position = handle->recv_mesgbuf;
    handle->recv_nleft = 0;
    handle->recv_length = 0;
}

// One receive into the frame buffer. KI_SUCCESS when all asked for arrived, KI_INCOMPLETE, or
// KI_DISCONNECT with the reason.
int recv_part(th_nw_handle_struct *handle, uint16_t wanted, uint16_t *reason_code,
              logger_object_struct *logger) {
    // Asks for at most the bytes still missing from the current field or body, so a single recv
    // never reads into the next frame.
    const ssize_t n = recv(handle->connection_sockfd, handle->recv_position, wanted, 0);
    // A zero-byte read means the peer closed the stream; it is reported as a reset.
    if (n == 0) {
        KI_LOG(logger, EVENT, "ki_recv failed due to connection reset by Trading Host for handle [%d]",
               handle->nw_handle);
        *reason_code = REASON_CONNECTION_RESET;
        return KI_DISCONNECT;
    }
    if (n < 0) {
        const int e = errno;
        // The position and remaining count are left untouched, so the next call resumes exactly
        // where this one stopped.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            KI_LOG(logger, DEBUG,
                   "ki_recv would have blocked or was interrupted: [%d] - [%s] for handle [%d]", e,
                   strerror(e), handle->nw_handle);
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, EVENT, "Error in ki_recv: [%d] - [%s] for handle [%d]", e, strerror(e),
               handle->nw_handle);
        *reason_code = REASON_CONNECTION_RESET;
        return KI_DISCONNECT;
    }
    handle->recv_position += n;
    // Example: with 38 bytes left and 30 received, 8 remain and the call reports KI_INCOMPLETE.
    handle->recv_nleft = static_cast<uint16_t>(handle->recv_nleft - n);
    return handle->recv_nleft == 0 ? KI_SUCCESS : KI_INCOMPLETE;
}

// Destroys the messages of a batch whose bytes have all gone out, or that is being discarded with
// the handle; this handle owns them until then.
void free_batch(th_nw_handle_struct *handle) {
    for (int i = 0; i < handle->last_sent_count; ++i) {
        message_destroy(handle->last_sent_message[i]);
        handle->last_sent_message[i] = nullptr;
    }
    handle->last_sent_count = 0;
}

// Messages still unsent: those in the current batch, sent or not, plus those waiting in the queue.
int32_t pending_of(const th_nw_handle_struct *handle) {
    return static_cast<int32_t>(handle->last_sent_count + queue_getcount(handle->send_queue));
}

// Fills a new batch from the head of the send queue; KI_ERROR when a message cannot go back.
int fill_batch(th_nw_handle_struct *handle, logger_object_struct *logger) {
    // Only called once the previous batch has gone out completely (send_nleft is 0), so the buffer
    // can be reused.
    std::memset(handle->send_mesgbuf, 0, sizeof handle->send_mesgbuf);
    handle->send_length = 0;
    handle->send_position = handle->send_mesgbuf;
    while (handle->last_sent_count < SEND_BATCH_MESSAGES) {
        auto *message = static_cast<message_struct *>(queue_getnext(handle->send_queue));
        if (message == nullptr)
            break;
        // A message that would push the batch past FRAME_MAXIMUM_LENGTH goes back to the head of
        // the queue, which keeps the send order. For example, if the limit were 1000 and 900 bytes
        // were already packed, a 200-byte message would wait for the next batch.
        if (message->buffer_length + handle->send_length > FRAME_MAXIMUM_LENGTH) {
            if (queue_prepend(handle->send_queue, message) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR,
                       "Queue prepend failed for handle [%d] and link index [%u], sequence number [%lu]",
                       handle->nw_handle, static_cast<unsigned>(message->link_index),
                       static_cast<unsigned long>(message->receive_counter));
                // The message came off the queue and could not be put back, so it is freed here;
                // it will never be sent.
                message_destroy(message);
                return KI_ERROR;
            }
            break;
        }
        std::memcpy(handle->send_mesgbuf + handle->send_length, message->data, message->buffer_length);
        handle->send_length = static_cast<uint16_t>(handle->send_length + message->buffer_length);
        handle->last_sent_message[handle->last_sent_count++] = message;
    }
    handle->send_nleft = handle->send_length;
    return KI_SUCCESS;
}

int queue_message(th_nw_handle_struct *handle, message_struct *message, int32_t *pending_count,
                  const uint32_t *table, logger_object_struct *logger) {
    // Framing happens at queue time, so the sequence number and checksum are fixed in the order
    // messages are queued. On any failure the message is destroyed, and the caller must not use it
    // again.
    if (zem_agent_nw_handle_validate(handle, table, FRAME_VALIDATE_SEND, message, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "zem_agent_nw_handle_validate() failed.");
        message_destroy(message);
        return KI_ERROR;
    }
    // A heartbeat goes to the head of the queue so that it is packed into the next batch ahead of
    // queued traffic. A batch that is already partly sent still finishes first.
    const bool head = message->tag == HEART_BEAT_MESSAGE;
    if ((head ? queue_prepend(handle->send_queue, message) : queue_append(handle->send_queue, message)) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR,
               head ? "Queue prepend failed for handle [%d] and link index [%u], sequence number [%lu]"
                    : "Queue append failed for handle [%d] and link index [%u], sequence number [%lu]",
               handle->nw_handle, static_cast<unsigned>(message->link_index),
               static_cast<unsigned long>(message->receive_counter));
        message_destroy(message);
        return KI_ERROR;
    }
    *pending_count = pending_of(handle);
    // KI_INCOMPLETE here means queued, not sent; a later NW_SEND_FLUSH sends the bytes.
    return KI_INCOMPLETE;
}

int flush_queue(th_nw_handle_struct *handle, int32_t *pending_count, logger_object_struct *logger) {
    if (handle->connection_sockfd < 0) {
        KI_LOG(logger, ACTIVITY, "connection_sockfd is already Invalid_Socket for handle [%d]",
               handle->nw_handle);
        *pending_count = pending_of(handle);
        return KI_INCOMPLETE;
    }
    // A connection_state of 0 is handled as a connect still in progress, so nothing is sent and
    // the queue keeps its messages.
    if (handle->connection_state == 0) {
        KI_LOG(logger, ACTIVITY, "Connection in progress for handle [%d]", handle->nw_handle);
        *pending_count = pending_of(handle);
        return KI_INCOMPLETE;
    }
    for (;;) {
        // A batch is refilled only after the previous one has gone out in full; otherwise the loop
        // resumes the partly sent batch from send_position.
        if (handle->send_nleft == 0) {
            if (fill_batch(handle, logger) != KI_SUCCESS)
                return KI_ERROR;
            // An empty batch means the queue was empty.
            if (handle->last_sent_count == 0) {
                *pending_count = pending_of(handle);
                return KI_SUCCESS;
            }
        }
        while (handle->send_nleft > 0) {
            const ssize_t n =
                send(handle->connection_sockfd, handle->send_position, handle->send_nleft, MSG_NOSIGNAL);
            if (n < 0) {
                const int e = errno;
                // An interrupted send is retried at once with the same position.
                if (e == EINTR)
                    continue;
                // The socket buffer is full. send_position keeps the progress so far, and the next
                // flush continues the same batch byte-exactly.
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    KI_LOG(logger, DEBUG, "ki_send() would have blocked for handle [%d]", handle->nw_handle);
                    *pending_count = pending_of(handle);
                    return KI_INCOMPLETE;
                }
                // After a hard error the batch is rewound to its first byte but kept, so its
                // messages stay counted as pending and would be resent from the start.
                handle->send_position = handle->send_mesgbuf;
                handle->send_nleft = handle->send_length;
                *pending_count = pending_of(handle);
                KI_LOG(logger, EVENT, "Error in ki_send: [%d] - [%s] for handle [%d]", e, strerror(e),
                       handle->nw_handle);
                return KI_DISCONNECT;
            }
            handle->send_position += n;
            handle->send_nleft = static_cast<uint16_t>(handle->send_nleft - n);
        }
        // Only a fully written batch releases its messages. The loop then packs the next batch,
        // until the queue is empty or the socket would block.
        free_batch(handle);
        if (queue_getcount(handle->send_queue) == 0) {
            *pending_count = 0;
            return KI_SUCCESS;
        }
    }
}

}  // namespace

// Builds CRC32_TABLE_SIZE entries. Each entry is its index shifted right eight times, with the
// constant xored in whenever the bit shifted out is 1.
void build_CRC32_table(uint32_t *table) {
    for (uint32_t i = 0; i < CRC32_TABLE_SIZE; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
}

// Table-driven CRC, one byte per step. The seed is the running value, and no final xor is applied,
// so the sender and the receiver must use the same seed.
uint32_t generete_CRC32(const uint8_t *bytes, int count, uint32_t seed, const uint32_t *table) {
    uint32_t c = seed;
    for (int i = 0; i < count; ++i) {
        c = (c >> 8) ^ table[(c ^ bytes[i]) & CRC32_INDEX_MASK];
    }
    return c;
}

int verify_CRC32(const uint8_t *bytes, int count, uint32_t seed, const uint32_t *table, uint32_t expected) {
    // Returns 1 when the CRC over the bytes equals the expected value, 0 otherwise.
    return generete_CRC32(bytes, count, seed, table) == expected ? 1 : 0;
}

int zem_agent_nw_handle_validate(th_nw_handle_struct *handle, const uint32_t *table, int mode,
                                 message_struct *message, logger_object_struct *logger) {
    if (mode == FRAME_VALIDATE_SEND) {
        // The checksum covers only the payload and is taken before the header is prepended.
        const uint32_t checksum = generete_CRC32(message->data, message->buffer_length, CRC32_SEED, table);
        // Grows the message at its front by FRAME_HEADER_SIZE. On failure the send sequence
        // counter has not been advanced yet.
        if (message_lalloc(message, FRAME_HEADER_SIZE) == nullptr) {
            return KI_ERROR;
        }
        // The length field holds buffer_length after the header was added, so it counts the whole
        // frame including the length field itself. This matches the receive side, which subtracts
        // 2 for that field.
        put_be16(message->data + FRAME_LENGTH_OFFSET, message->buffer_length);
        put_be16(message->data + FRAME_SEQUENCE_OFFSET,
                 next_sequence(&handle->send_sequence_no, "send_sequence_no", handle->nw_handle, logger));
        put_be32(message->data + FRAME_CHECKSUM_OFFSET, checksum);
        return KI_SUCCESS;
    }
    // Receive: the message starts with the sequence number.
    const uint16_t expected =
        next_sequence(&handle->recv_sequence_no, "recv_sequence_no", handle->nw_handle, logger);
    // A body too short to hold the sequence number and the checksum is reported as a checksum
    // mismatch.
    if (message->buffer_length < FRAME_CHECK_SIZE) {
        return FRAME_CHECKSUM_MISMATCH;
    }
    const uint16_t received = get_be16(message->data);
    if (received != expected) {
        KI_LOG(logger, SYSTEM_ERROR,
               "Sequence number validation failed for received message.Expected sequence no is [%d] and "
               "received is "
               "[%d]",
               expected, received);
        return KI_REJECTED;
    }
    // The body holds the 2-byte sequence number, then the 4-byte checksum at offset 2, then the
    // payload from FRAME_CHECK_SIZE on; only the payload is checksummed.
    if (!verify_CRC32(message->data + FRAME_CHECK_SIZE, message->buffer_length - FRAME_CHECK_SIZE, CRC32_SEED,
                      table, get_be32(message->data + 2))) {
        return FRAME_CHECKSUM_MISMATCH;
    }
    // Removes the sequence number and the checksum, leaving the payload at the start of the data.
    message_ltrim(message, FRAME_CHECK_SIZE);
    return KI_SUCCESS;
}

int th_nw_handle_recv(th_nw_handle_struct *handle, message_struct **message, uint32_t *receive_counter,
                      uint16_t *reason_code, const uint32_t *table, logger_object_struct *logger) {
    *message = nullptr;
    if (handle->recv_length == 0) {
        // A new length field, or the rest of one that came in pieces.
        if (handle->recv_position == handle->recv_mesgbuf) {
            handle->recv_nleft = 2;
        }
        const uint8_t *const before = handle->recv_position;
        const int status = recv_part(handle, handle->recv_nleft, reason_code, logger);
        if (status == KI_INCOMPLETE) {
            // A receive that would block has logged itself; this is for a part of the field.
            if (handle->recv_position != before)
                KI_LOG(logger, DEBUG, "Length field not read yet");
            return KI_INCOMPLETE;
        }
        if (status != KI_SUCCESS)
            return status;
        handle->recv_length = get_be16(handle->recv_mesgbuf);
        // A length outside the frame limits drops the connection, since the stream can no longer
        // be split into frames.
        if (handle->recv_length < FRAME_MINIMUM_LENGTH || handle->recv_length > FRAME_MAXIMUM_LENGTH) {
            KI_LOG(logger, EVENT, "Invalid message length received [%d] from Socket [%d], handle [%d]",
                   handle->recv_length, handle->connection_sockfd, handle->nw_handle);
            *reason_code = REASON_INVALID_LENGTH;
            return KI_DISCONNECT;
        }
        // Example: a length field of 40 leaves 38 body bytes to read; they are copied into a
        // 38-byte message starting at buffer offset 2.
        handle->recv_nleft = static_cast<uint16_t>(handle->recv_length - 2);
    }
    const int status = recv_part(handle, handle->recv_nleft, reason_code, logger);
    if (status != KI_SUCCESS)
        return status;

    // Allocated only once the whole frame is in the buffer; a partial body returns above and keeps
    // its state for the next call.
    auto *received = message_create(static_cast<uint16_t>(handle->recv_length - 2), NORMAL_MESSAGE);
    if (received == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message creation failed.");
        return KI_ERROR;
    }
    std::memcpy(received->data, handle->recv_mesgbuf + 2, received->buffer_length);
    *receive_counter += 1;
    received->receive_counter = *receive_counter;
    received->agent_nw_handle = handle->nw_handle;
    // Reset before validation, so the handle is ready for the next frame whatever the validation
    // result is.
    recv_restart(handle);
    if (zem_agent_nw_handle_validate(handle, table, FRAME_VALIDATE_RECEIVE, received, logger) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Validation failure for message from Socket [%d] nw_handle[%ld]",
               handle->connection_sockfd, static_cast<long>(handle->nw_handle));
        message_destroy(received);
        *reason_code = REASON_VALIDATION_FAILURE;
        return KI_DISCONNECT;
    }
    zem_agent_nw_handle_extract_message(received, ZEM_AGENT_HEADER_REMOVE, logger);
    *message = received;
    return KI_SUCCESS;
}

th_nw_handle_struct *th_nw_handle_create(int count, logger_object_struct *logger) {
    // calloc leaves every counter, length and pointer at zero. The fields that use -1 as the
    // unused value are set just below.
    auto *records =
        static_cast<th_nw_handle_struct *>(calloc(static_cast<size_t>(count), sizeof(th_nw_handle_struct)));
    if (records == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed");
        KI_LOG(logger, DEBUG, "th_nw_handle_list array creation %s", "failed");
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        th_nw_handle_struct *h = &records[i];
        // -1 marks a slot with no handle and no socket.
        h->nw_handle = -1;
        h->connection_sockfd = -1;
        h->recv_position = h->recv_mesgbuf;
        h->send_position = h->send_mesgbuf;
        h->send_queue = queue_create();
        if (h->send_queue == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "queue_create failed");
            KI_LOG(logger, DEBUG, "th_nw_handle_list array creation %s", "failed");
            // Only the first i records own a queue, so only those are torn down; the batch free
            // does nothing on the zeroed records.
            th_nw_handle_destroy(records, i);
            return nullptr;
        }
    }
    KI_LOG(logger, DEBUG, "th_nw_handle_list array creation %s", "successful");
    return records;
}

// The count must not exceed the number of records that were given a queue; each record's in-flight
// batch is freed along with its queue.
void th_nw_handle_destroy(th_nw_handle_struct *records, int count) {
    if (records == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        free_batch(&records[i]);
        message_queue_destroy(records[i].send_queue);
    }
    free(records);
}

int th_nw_handle_send(th_nw_handle_struct *handle, int operation, message_struct *message,
                      int32_t *pending_count, const uint32_t *table, logger_object_struct *logger) {
    // Queuing only frames and stores the message, and takes ownership of it on every path.
    if (operation == NW_SEND_QUEUE) {
        return queue_message(handle, message, pending_count, table, logger);
    }
    if (operation == NW_SEND_FLUSH) {
        return flush_queue(handle, pending_count, logger);
    }
    // For an unknown operation the message is not touched, so the caller still owns it.
    return KI_ERROR;
}
