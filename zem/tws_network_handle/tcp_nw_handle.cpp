// Trader-workstation connection records: receive framing and batched sending.
#include "tws_network_handle/tcp_nw_handle.h"

#include <cstring>

#include "byte_order.h"
#include "common/close_lines.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/stop_drain.h"
#include "common/stream_connection.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "zem_main/mkt_config.h"

static_assert(TCP_NW_LENGTH_FIELD_SIZE == STREAM_FRAME_LENGTH_FIELD_SIZE &&
                  TCP_NW_MIN_FRAME_LENGTH == STREAM_FRAME_MIN_LENGTH &&
                  TCP_NW_MAX_FRAME_LENGTH == STREAM_FRAME_MAX_LENGTH,
              "client frames are framed as host frames");

namespace {

constexpr uint16_t DEFAULT_MAX_MESSAGE_LENGTH = 2048;

constexpr stream_side_struct CLIENT_SIDE = {"client", REASON_CLIENT_DISCONNECTED, REASON_INVALID_MESSAGE_LENGTH};

// Queues one message for a later flush and sends nothing. An invitation goes to the front so that
// it leaves ahead of older pending frames. KI_INCOMPLETE means queued, not sent. On failure the
// message is destroyed here, so the caller must not touch it again.
int queue_message(tcp_nw_handle_struct *r, message_struct *m, int32_t *pending_count, logger_object_struct *logger) {
    const int status = m->tag == INVITATION_MESSAGE ? queue_prepend(r->pending_queue, m)
                                                    : queue_append(r->pending_queue, m);
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Append/prepend failed for handle [%d], sequence number [%lu]", r->handle,
               static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
        return KI_ERROR;
    }
    *pending_count = r->pending_count = tcp_nw_handle_pending(r);
    return KI_INCOMPLETE;
}

// A secondary journal request leaves the client's queue here, behind the frames before it.
int hand_back_journal_request(message_struct *m, queue_struct *journal_queue, logger_object_struct *logger) {
    // Copied into the types that the %ld and %lu formats expect.
    const long user = m->user_id;
    const unsigned long sequence = m->sequence_number;
    KI_LOG(logger, EVENT,
           "Received a SECONDARY_JOURNAL_DOWNLOAD message for USER [%ld] for tws_nw_handle[%d], tws index[%u] over "
           "link index [%u] sequence number[%lu] with reason from TH SESSION Module",
           user, m->tws_nw_handle, m->tws_index, m->link_index, sequence);
    // A failed append destroys the request, and the KI_ERROR stops the whole batch formation.
    if (queue_append(journal_queue, m) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Append failed for handle [%d], SECONDARY_JOURNAL_DOWNLOAD_REQUESTsequence number [%lu]",
               m->tws_nw_handle, sequence);
        message_destroy(m);
        return KI_ERROR;
    }
    KI_LOG(logger, EVENT,
           "Sending SECONDARY_JOURNAL_DOWNLOAD message to tws_session_module for USER [%ld] having tws_nw_handle[%d], "
           "tws index[%u] over link index [%u] sequence number[%lu] with reason from TH SESSION Module",
           user, m->tws_nw_handle, m->tws_index, m->link_index, sequence);
    return KI_SUCCESS;
}

// Fills the send buffer from the front of the pending queue, numbering each frame as it joins.
int batch_form(tcp_nw_handle_struct *r, queue_struct *journal_queue, logger_object_struct *logger) {
    // batch_count is not cleared here. It is already zero after a reset or batch_complete, and the
    // loop bound counts the frames already placed.
    r->batch_length = 0;
    r->send_position = r->send_buffer;
    // The loop ends at 10 frames, at an empty queue, or at the first frame that would push the
    // batch past 2047 bytes.
    while (r->batch_count < TCP_NW_BATCH_MAX_MESSAGES) {
        auto *m = static_cast<message_struct *>(queue_getnext(r->pending_queue));
        if (m == nullptr) break;
        // Journal requests take no batch slot and no sequence number. The continue lets the loop
        // keep filling the batch behind them.
        if (m->tag == SECONDARY_JOURNAL_DOWNLOAD_REQUEST) {
            if (hand_back_journal_request(m, journal_queue, logger) != KI_SUCCESS) return KI_ERROR;
            continue;
        }
        const uint16_t length = m->buffer_length;
        // A frame longer than a batch could never leave and would hold up the client for good.
        if (length < TCP_NW_MIN_SEND_LENGTH || length > TCP_NW_BATCH_MAX_BYTES) {
            KI_LOG(logger, BUSINESS_ERROR, "Invalid message length [%d] for handle [%d]  and tws index [%u].So discarding message",
                   length, r->handle, m->tws_index);
            message_destroy(m);
            continue;
        }
        // For example, batch_length 2000 plus a 60-byte frame gives 2060, which is over 2047. The
        // frame goes back to the front and heads the next batch. The length check above guarantees
        // that an empty batch can always take it.
        if (r->batch_length + length > TCP_NW_BATCH_MAX_BYTES) {
            if (queue_prepend(r->pending_queue, m) == KI_SUCCESS) break;
            KI_LOG(logger, SYSTEM_ERROR, "Queue prepend failed for handle [%d] and link index [%u], sequence number [%lu]",
                   r->handle, r->link_index, static_cast<unsigned long>(m->sequence_number));
            message_destroy(m);
            return KI_ERROR;
        }
        // Numbers run from 1 to 2147483647 and wrap to 1, never to 0. A frame gets a number only
        // once it is sure to join the batch, so a frame put back consumes none.
        if (r->send_sequence_no >= TCP_NW_MAX_SEND_SEQUENCE) {
            r->send_sequence_no = 1;
            KI_LOG(logger, EVENT, "ALERT: send_sequence_no wraparound for client nw_handle [%d]", r->handle);
        } else {
            ++r->send_sequence_no;
        }
        // The number is written into the message itself before the copy, so the logged message
        // carries the same number as the bytes on the wire.
        put_be32(m->data + TCP_NW_SEQUENCE_OFFSET, static_cast<uint32_t>(r->send_sequence_no));
        std::memcpy(r->send_buffer + r->batch_length, m->data, length);
        r->batch_length = static_cast<uint16_t>(r->batch_length + length);
        // The message now belongs to the batch until batch_log_written logs and frees it.
        r->last_sent_message[r->batch_count++] = m;
    }
    return KI_SUCCESS;
}

// Frames of the batch written in full so far are the client's to get: logged and freed.
void batch_log_written(tcp_nw_handle_struct *r, logger_object_struct *logger) {
    // Example: frames of 100, 200 and 300 bytes make a batch_length of 600. With send_remaining at
    // 250, written is 350. The first two frames (300 bytes) are logged and freed; the third waits
    // because 600 is more than 350.
    const uint16_t written = static_cast<uint16_t>(r->batch_length - r->send_remaining);
    while (r->batch_logged < r->batch_count) {
        message_struct *m = r->last_sent_message[r->batch_logged];
        // batch_logged and batch_logged_bytes persist across calls, so a resumed send never logs a
        // frame twice.
        if (r->batch_logged_bytes + m->buffer_length > written) break;
        r->batch_logged_bytes = static_cast<uint16_t>(r->batch_logged_bytes + m->buffer_length);
        logger_object_log_binary_message(logger, m, LOG_SOURCE_CLIENT, LOG_KIND_RESPONSE, r->batch_tick,
                                         m->arrival_value, r->batch_count);
        message_destroy(m);
        // The slot is nulled once freed. tcp_nw_info_del_client discards only from batch_logged
        // onward for the same reason.
        r->last_sent_message[r->batch_logged++] = nullptr;
    }
}

// The batch is on the wire.
void batch_complete(tcp_nw_handle_struct *r, logger_object_struct *logger) {
    // Logs whatever batch_log_written finds fully written, then clears every batch counter so that
    // the next pass of flush forms a fresh batch.
    batch_log_written(r, logger);
    r->batch_count = 0;
    r->batch_logged = 0;
    r->batch_logged_bytes = 0;
    r->batch_length = 0;
    r->send_position = r->send_buffer;
}

// What a flush leaves pending: the queue, and the unsent batch as one.
int32_t flush_pending(const tcp_nw_handle_struct *r) {
    // Unlike tcp_nw_handle_pending, this counts a partly sent batch once, not per frame. A queue
    // of 5 plus a half-sent batch gives 6.
    return static_cast<int32_t>(queue_getcount(r->pending_queue)) + (r->send_remaining > 0 ? 1 : 0);
}

// Sends batch after batch until the queue empties or a send stops. A new batch is formed only when
// send_remaining is 0, so a stopped send resumes the same bytes from send_position on the next
// call.
int flush(tcp_nw_handle_struct *r, int32_t *pending_count, queue_struct *journal_queue, uint16_t *reason,
          logger_object_struct *logger) {
    if (r->client_sockfd < 0) {
        KI_LOG(logger, ACTIVITY, "client_sockfd is already Invalid_Socket for handle [%d]", r->handle);
        *pending_count = r->pending_count = flush_pending(r);
        return KI_INCOMPLETE;
    }
    for (;;) {
        if (r->send_remaining == 0) {
            if (batch_form(r, journal_queue, logger) != KI_SUCCESS) return KI_ERROR;
            // If no frame joined the batch (the queue was empty or held only journal requests),
            // the flush ends with success.
            if (r->batch_count == 0) break;
            r->send_remaining = r->batch_length;
            // The tick is taken once per batch and logged with each of its frames.
            r->batch_tick = ki_get_tick_count();
        }
        const int status = stream_send_part(r->client_sockfd, &r->send_position, &r->send_remaining, r->handle, logger);
        if (status != KI_SUCCESS) {
            // Frames fully written before the stop are logged and freed now, so a later deletion
            // discards only the unsent rest.
            batch_log_written(r, logger);
            *pending_count = r->pending_count = flush_pending(r);
            // Bytes of the batch already on the stream cannot be taken back: sending the batch
            // again would repeat them, so the connection has to go.
            if (status == KI_DISCONNECT && r->send_position != r->send_buffer) *reason = REASON_CLIENT_DISCONNECTED;
            return status;
        }
        batch_complete(r, logger);
        // The loop ends once the queue is drained instead of forming an empty batch.
        if (queue_getcount(r->pending_queue) == 0) break;
    }
    *pending_count = r->pending_count = flush_pending(r);
    return KI_SUCCESS;
}

}  // namespace

void tcp_nw_handle_reset(tcp_nw_handle_struct *r, uint16_t link_index) {
    queue_struct *pending = r->pending_queue;
    // The memset also zeroes the pending_queue pointer. It is saved first and restored after, so
    // one queue object serves every connection held by the slot.
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->pending_queue = pending;
    r->handle = -1;
    r->client_sockfd = -1;
    r->link_index = link_index;
    // The position pointers must point into the record's own buffers. A zeroed pointer would not.
    r->receive_position = r->receive_buffer;
    r->send_position = r->send_buffer;
}

int32_t tcp_nw_handle_pending(const tcp_nw_handle_struct *r) {
    // Each frame of the batch not yet logged counts separately. For example, a queue of 3 plus a
    // batch of 10 with 4 logged gives 3 + 10 − 4 = 9.
    return static_cast<int32_t>(queue_getcount(r->pending_queue)) + r->batch_count - r->batch_logged;
}

tcp_nw_handle_struct *tcp_nw_handle_create(uint16_t count, logger_object_struct *logger) {
    // Each record starts free with no link. The second callback destroys the records made so far
    // when creation stops partway.
    return stream_records_create<tcp_nw_handle_struct>(
        count, "tcp_nw_handle_list", [](tcp_nw_handle_struct *r, uint16_t) { tcp_nw_handle_reset(r, TCP_NW_NO_LINK); },
        [logger](tcp_nw_handle_struct *records, uint16_t made) { tcp_nw_handle_destroy(records, made, logger); },
        logger);
}

namespace {

// Gives the shared close routines read and write access to each record's socket.
int32_t &client_socket(tcp_nw_handle_struct *r) { return r->client_sockfd; }

// The connection's client had not acknowledged everything at its close.
struct untaken_by_client {
    const tcp_nw_handle_struct *records;
    logger_object_struct *logger;
    void operator()(const tcp_nw_handle_struct *r, const ki_close_result_struct &result) const {
        KI_LOG(logger, SYSTEM_ERROR, "Closed the connection of tws nw handle [%d] and tws index [%u] with %s", r->handle,
               static_cast<unsigned>(r - records), close_untaken_text(result, "client").c_str());
    }
};

}  // namespace

void tcp_nw_handle_destroy(tcp_nw_handle_struct *records, uint16_t count, logger_object_struct *logger) {
    stream_records_destroy(records, count, ZEM_STOP_CLOSE_LIMIT_MS, client_socket, untaken_by_client{records, logger});
}

void tcp_nw_handle_close_all(tcp_nw_handle_struct *records, uint16_t count, uint32_t limit_ms,
                             logger_object_struct *logger) {
    stream_records_close(records, count, limit_ms, client_socket, untaken_by_client{records, logger});
}

int tcp_nw_handle_recv(tcp_nw_handle_struct *r, message_struct **message, uint32_t *receive_counter,
                       uint16_t *reason, const mkt_config_info_struct *mkt_config_info,
                       logger_object_struct *logger) {
    *reason = 0;
    if (r->client_sockfd < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "client_sockfd is already Invalid_Socket for handle [%d]", r->handle);
        return KI_INCOMPLETE;
    }
    // The market's limit is taken as a signed 16-bit value.
    const int market_limit = static_cast<int16_t>(
        mkt_config_info != nullptr ? mkt_config_info->max_message_length : DEFAULT_MAX_MESSAGE_LENGTH);
    message_struct *m = nullptr;
    const int status =
        stream_frame_receive(r, r->client_sockfd, market_limit, CLIENT_SIDE, &m, receive_counter, reason, logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    // The handle goes with the message so that replies can be routed back. tcp_nw_info_send_mesg
    // rejects any message whose handle no longer matches its slot.
    m->tws_nw_handle = r->handle;
    logger_object_log_binary_message(logger, m, LOG_SOURCE_CLIENT, LOG_KIND_REQUEST, 0, 1, 0);
    // Counts frames received since the last invitation. tcp_nw_info_send_pending_invitations acts
    // only when this equals FLOW_CONTROL_COUNT, and tcp_nw_info_send_mesg resets it to 0 when an
    // invitation is queued.
    ++r->messages_since_invitation;
    *message = m;
    return KI_SUCCESS;
}

int tcp_nw_handle_send(tcp_nw_handle_struct *r, int operation, message_struct *message, int32_t *pending_count,
                       queue_struct *journal_queue, uint16_t *reason, logger_object_struct *logger) {
    *reason = 0;
    switch (operation) {
        case NW_SEND_QUEUE:
            // A null message under NW_SEND_QUEUE is logged and then treated as a flush.
            if (message != nullptr) return queue_message(r, message, pending_count, logger);
            KI_LOG(logger, SYSTEM_ERROR, "current_msg is NULL");
            return flush(r, pending_count, journal_queue, reason, logger);
        case NW_SEND_FLUSH: return flush(r, pending_count, journal_queue, reason, logger);
        default:
            KI_LOG(logger, SYSTEM_ERROR, "Control must not reach here");
            // The message is destroyed on an unknown operation as well, so the caller never keeps
            // ownership after this call.
            if (message != nullptr) message_destroy(message);
            return KI_ERROR;
    }
}
