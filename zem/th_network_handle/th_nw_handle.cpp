// Host-link connection records: receive framing and batched, rate-limited sending.
#include "th_network_handle/th_nw_handle.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/close_lines.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/stop_drain.h"
#include "common/stream_connection.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "message_validators/network_header.h"
#include "queue.h"
#include "zem_main/mkt_config.h"

// Framing reads only the network header's length field, the first bytes of every frame.
static_assert(NETWORK_HEADER_LENGTH_OFFSET == 0, "frames start with their length");
static_assert(NETWORK_HEADER_SEQUENCE_OFFSET == TH_NW_LENGTH_FIELD_SIZE, "the length field is 2 bytes");
// stream_frame_receive frames host records with the stream framing limits, so the host constants
// must equal them; a change on either side stops the build here instead of letting the two frame
// differently.
static_assert(TH_NW_LENGTH_FIELD_SIZE == STREAM_FRAME_LENGTH_FIELD_SIZE &&
                  TH_NW_MIN_FRAME_LENGTH == STREAM_FRAME_MIN_LENGTH &&
                  TH_NW_MAX_FRAME_LENGTH == STREAM_FRAME_MAX_LENGTH,
              "host frames are framed as client frames");

namespace {

// Frame length limit that th_nw_handle_recv uses when no market configuration is given.
constexpr uint16_t DEFAULT_MAX_MESSAGE_LENGTH = 2048;

// Passed to stream_frame_receive: the side's name and the reason codes it reports for a closed
// link and for a bad frame length.
constexpr stream_side_struct HOST_SIDE = {"Trading Host", REASON_HOST_DISCONNECTED,
                                          REASON_HOST_INVALID_MESSAGE_LENGTH};

// Zeroes the whole record but keeps the pending queue, the written-length ring and the link index,
// so queued traffic and the ring's memory survive a reset. written_count drops to 0, which makes
// th_nw_handle_frames_untaken ignore the stale ring entries. The batch slots are zeroed too, so
// any in-flight messages must already be freed, as th_nw_handle_reset does.
void record_clear(th_nw_handle_struct *r, logger_object_struct *logger) {
    queue_struct *pending = r->pending_queue;
    uint16_t *written_lengths = r->written_lengths;
    const uint16_t link_index = r->link_index;
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->pending_queue = pending;
    r->written_lengths = written_lengths;
    r->link_index = link_index;
    r->handle = -1;
    r->connection_sockfd = -1;
    r->link_status = TH_NW_LINK_DOWN;
    // Receiving starts with the 2-byte length field of the next frame.
    r->receive_position = r->receive_buffer;
    r->receive_remaining = TH_NW_LENGTH_FIELD_SIZE;
    r->send_position = r->send_buffer;
    // The rate window opens at the current logger second, with no weight written yet.
    r->rate_second = logger_object_get_time(logger);
}

// Queued messages plus the batch frames not yet written in full; for example, 3 queued and a batch
// of 4 with 1 logged give 6.
int32_t pending_of(const th_nw_handle_struct *r) {
    return static_cast<int32_t>(queue_getcount(r->pending_queue)) + r->batch_count - r->batch_logged;
}

// Only queues the message: nothing is written until NW_SEND_FLUSH, hence KI_INCOMPLETE on success.
// Heart beats go to the head so they leave ahead of traffic that is already waiting.
int queue_message(th_nw_handle_struct *r, message_struct *m, int32_t *pending_count, logger_object_struct *logger) {
    const bool heart_beat = m->tag == HEART_BEAT_MESSAGE;
    const int status = heart_beat ? queue_prepend(r->pending_queue, m) : queue_append(r->pending_queue, m);
    if (status != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR,
               heart_beat ? "Queue prepend failed for handle [%d] and link index [%u], sequence number [%lu]"
                          : "Queue append failed for handle [%d] and link index [%u], sequence number [%lu]",
               r->handle, r->link_index, static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
        return KI_ERROR;
    }
    *pending_count = r->pending_count = pending_of(r);
    return KI_INCOMPLETE;
}

// Gives a message back to the head of the queue; a failure destroys it.
bool put_back(th_nw_handle_struct *r, message_struct *m, logger_object_struct *logger) {
    // The head keeps the message first in line, so the sending order is unchanged.
    if (queue_prepend(r->pending_queue, m) == KI_SUCCESS) return true;
    KI_LOG(logger, SYSTEM_ERROR, "Queue prepend failed for handle [%d] and link index [%u], sequence number [%lu]",
           r->handle, r->link_index, static_cast<unsigned long>(m->sequence_number));
    message_destroy(m);
    return false;
}

// Moves the rate window on to the current second.
void rate_window_update(th_nw_handle_struct *r, int64_t *batch_weight, logger_object_struct *logger) {
    // On a new second, both the window's written weight and the weight of the batch being formed
    // restart at 0. A clock that goes back is only logged, and the window stays as it was.
    const int64_t second = logger_object_get_time(logger);
    if (second > r->rate_second) {
        r->rate_second = second;
        r->weight_this_second = 0;
        *batch_weight = 0;
    } else if (second < r->rate_second) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid time difference [%ld]", static_cast<long>(second - r->rate_second));
    }
}

// Fills the send buffer from the pending queue under the rate rule. KI_SUCCESS or KI_ERROR.
int batch_form(th_nw_handle_struct *r, int16_t rate_count, logger_object_struct *logger) {
    // A batch always starts at the head of the send buffer, with its weight starting from what was
    // already written in the current second.
    r->batch_length = 0;
    r->send_position = r->send_buffer;
    int64_t weight = r->weight_this_second;
    // batch_count is 0 on entry, because a batch is formed only once the last one was sent whole;
    // so at most TH_NW_BATCH_MAX_MESSAGES frames go in.
    while (r->batch_count < TH_NW_BATCH_MAX_MESSAGES) {
        // Checked for each message, so a second that passes while the batch is forming frees the
        // rate for the rest of it.
        rate_window_update(r, &weight, logger);
        auto *m = static_cast<message_struct *>(queue_getnext(r->pending_queue));
        if (m == nullptr) break;
        const uint16_t length = m->buffer_length;
        // A frame longer than a batch could never be sent and would hold up the link for good.
        if (length < TH_NW_MIN_SEND_LENGTH || length > TH_NW_BATCH_MAX_BYTES) {
            KI_LOG(logger, EVENT, "Invalid message length [%d] for handle [%d] and link index [%u]. So discarding message",
                   length, r->handle, r->link_index);
            message_destroy(m);
            continue;
        }
        // The rate holds nothing while no weight has been written this second, so the first batch
        // of a second always goes, even with one heavy message; heart beats are never held.
        // Example: rate_count 5, 4 already written and a message of weight 2 gives 6 > 5, so that
        // message waits.
        weight += m->weight;
        const bool over_rate = r->weight_this_second != 0 && weight > rate_count && m->tag != HEART_BEAT_MESSAGE;
        // A message held by the rate, or one that would push the batch past 2047 bytes, goes back
        // to the head and the batch ends with what it has. If it was the first message, the batch
        // is empty and flush stops.
        if (over_rate || r->batch_length + length > TH_NW_BATCH_MAX_BYTES) {
            return put_back(r, m, logger) ? KI_SUCCESS : KI_ERROR;
        }
        // Frames are laid back to back, so the batch goes out as one contiguous write.
        std::memcpy(r->send_buffer + r->batch_length, m->data, length);
        r->batch_length = static_cast<uint16_t>(r->batch_length + length);
        // Kept until its bytes are written, and logged and freed then.
        r->last_sent_message[r->batch_count++] = m;
    }
    return KI_SUCCESS;
}

// Frames of the batch written in full so far are the host's to get: accounted, logged and freed.
void batch_log_written(th_nw_handle_struct *r, logger_object_struct *logger) {
    // Bytes of the batch that are on the stream so far.
    const uint16_t written = static_cast<uint16_t>(r->batch_length - r->send_remaining);
    // The ring is made at the first frame written. If that allocation fails, lengths are not
    // remembered but frames are still counted.
    if (r->written_lengths == nullptr) r->written_lengths = new (std::nothrow) uint16_t[TH_NW_WRITTEN_RING_SIZE];
    while (r->batch_logged < r->batch_count) {
        message_struct *m = r->last_sent_message[r->batch_logged];
        // Only a frame written to its last byte counts: with frames of 100 and 200 bytes and 250
        // bytes written, the first is logged and the second left.
        if (r->batch_logged_bytes + m->buffer_length > written) break;
        r->batch_logged_bytes = static_cast<uint16_t>(r->batch_logged_bytes + m->buffer_length);
        if (r->written_lengths != nullptr)
            r->written_lengths[r->written_count & (TH_NW_WRITTEN_RING_SIZE - 1)] = m->buffer_length;
        ++r->written_count;
        // Weight counts against the rate only when a frame is written, not when it is batched.
        r->weight_this_second += m->weight;
        if (m->tag == HEART_BEAT_MESSAGE) r->heart_beat_requested = 0;
        logger_object_log_binary_message(logger, m, LOG_SOURCE_HOST, LOG_KIND_REQUEST, r->batch_tick, m->arrival_value,
                                         r->batch_count);
        message_destroy(m);
        // Freed slots are cleared; th_nw_handle_reset destroys only the slots from batch_logged
        // on.
        r->last_sent_message[r->batch_logged++] = nullptr;
    }
}

// The batch is on the wire.
void batch_complete(th_nw_handle_struct *r, logger_object_struct *logger) {
    // Logs the frames the last write finished before the counters are cleared, since the logging
    // reads batch_length.
    batch_log_written(r, logger);
    r->last_send_tick = ki_get_tick_count();
    r->batch_count = 0;
    r->batch_logged = 0;
    r->batch_logged_bytes = 0;
    r->batch_length = 0;
}

int flush(th_nw_handle_struct *r, int32_t *pending_count, int16_t rate_count, uint16_t *reason,
          logger_object_struct *logger) {
    // With no socket, or while a connect is in progress, messages stay queued and only the count
    // is reported.
    if (r->connection_sockfd < 0) {
        KI_LOG(logger, ACTIVITY, "connection_sockfd is already Invalid_Socket for handle [%d]", r->handle);
        *pending_count = r->pending_count = pending_of(r);
        return KI_INCOMPLETE;
    }
    if (r->link_status == TH_NW_LINK_CONNECTING) {
        KI_LOG(logger, ACTIVITY, "Connection in progress for handle [%d]", r->handle);
        *pending_count = r->pending_count = pending_of(r);
        return KI_INCOMPLETE;
    }
    for (;;) {
        // A new batch is formed only when the last one is wholly on the stream; otherwise sending
        // resumes at send_position.
        if (r->send_remaining == 0) {
            if (batch_form(r, rate_count, logger) != KI_SUCCESS) return KI_ERROR;
            // Either nothing is queued, or the first message was held by rate or size, so there is
            // nothing to send this time.
            if (r->batch_count == 0) break;
            r->send_remaining = r->batch_length;
            r->batch_tick = ki_get_tick_count();
        }
        // Advances send_position and send_remaining by what the socket took.
        const int status =
            stream_send_part(r->connection_sockfd, &r->send_position, &r->send_remaining, r->handle, logger);
        // On would-block or failure, the frames finished so far are logged and freed before
        // returning; the rest of the batch stays for the next flush.
        if (status != KI_SUCCESS) {
            batch_log_written(r, logger);
            *pending_count = r->pending_count = pending_of(r);
            // Bytes of the batch already on the stream cannot be taken back: sending it again
            // would duplicate them, so the connection has to go. With none sent, the whole batch
            // is still ahead of the send position.
            if (status == KI_DISCONNECT && r->send_position != r->send_buffer) {
                *reason = REASON_HOST_DISCONNECTED;
            }
            return status;
        }
        batch_complete(r, logger);
        // Another batch is formed only while messages wait, since a batch of 10 frames or 2047
        // bytes may leave more behind; if the rate then holds the next message, the empty batch
        // ends the loop.
        if (queue_getcount(r->pending_queue) == 0) break;
    }
    *pending_count = r->pending_count = pending_of(r);
    return KI_SUCCESS;
}

}  // namespace

// The first lambda sets up each record; the second frees the records already made if setting up
// the list fails partway.
th_nw_handle_struct *th_nw_handle_create(uint16_t number_of_links, logger_object_struct *logger) {
    return stream_records_create<th_nw_handle_struct>(
        number_of_links, "th_nw_handle_list",
        [logger](th_nw_handle_struct *r, uint16_t link_index) {
            r->link_index = link_index;
            // Set before record_clear, which keeps both fields, so the ring pointer starts null
            // rather than holding leftover memory.
            r->written_lengths = nullptr;
            record_clear(r, logger);
        },
        [](th_nw_handle_struct *list, uint16_t made) { th_nw_handle_destroy(list, made); }, logger);
}

namespace {

// Returned by reference so the stream helpers can both read and update each record's socket.
int32_t &link_socket(th_nw_handle_struct *r) { return r->connection_sockfd; }

// The link's host had not acknowledged everything at its close.
struct untaken_by_host {
    logger_object_struct *logger;
    // Called with the close result for a link that closed before its host took everything.
    void operator()(const th_nw_handle_struct *r, const ki_close_result_struct &result) const {
        KI_LOG(logger, SYSTEM_ERROR, "Closed the connection of link index [%u] and network handle [%d] with %s",
               r->link_index, r->handle, close_untaken_text(result, "host").c_str());
    }
};

}  // namespace

void th_nw_handle_destroy(th_nw_handle_struct *list, uint16_t number_of_links, logger_object_struct *logger) {
    // The rings are freed first, because stream_records_destroy frees the array that holds their
    // pointers.
    for (uint16_t i = 0; list != nullptr && i < number_of_links; ++i) {
        delete[] list[i].written_lengths;
        list[i].written_lengths = nullptr;
    }
    stream_records_destroy(list, number_of_links, ZEM_STOP_CLOSE_LIMIT_MS, link_socket, untaken_by_host{logger});
}

void th_nw_handle_close_all(th_nw_handle_struct *list, uint16_t number_of_links, uint32_t limit_ms,
                            logger_object_struct *logger) {
    stream_records_close(list, number_of_links, limit_ms, link_socket, untaken_by_host{logger});
}

uint32_t th_nw_handle_frames_untaken(const th_nw_handle_struct *r, uint32_t unacknowledged) {
    // Nothing unacknowledged means no frame is untaken.
    if (unacknowledged == 0) return 0;
    // Only the newest entries are valid: written_count can run past the ring's size, and with no
    // ring nothing is remembered.
    const uint32_t remembered = r->written_lengths == nullptr ? 0 : std::min(r->written_count, TH_NW_WRITTEN_RING_SIZE);
    uint64_t bytes = 0;
    uint32_t frames = 0;
    // Walks back from the newest frame, adding lengths until they cover the unacknowledged bytes;
    // a frame only partly covered counts whole. Newest lengths of 100, 300 and 50 with 350 bytes
    // unacknowledged give 2 frames.
    while (frames < remembered && bytes < unacknowledged) {
        bytes += r->written_lengths[(r->written_count - 1 - frames) & (TH_NW_WRITTEN_RING_SIZE - 1)];
        ++frames;
    }
    if (bytes >= unacknowledged) return frames;
    // Bytes beyond the remembered frames are counted at their mean length, rounded up, or at
    // TH_NW_MAX_FRAME_LENGTH when none are remembered. Example: 2 frames of 150 bytes in all (mean
    // 75) and 400 unacknowledged give 2 + ceil(250 / 75) = 6.
    const uint64_t mean = frames > 0 ? (bytes + frames - 1) / frames : TH_NW_MAX_FRAME_LENGTH;
    return frames + static_cast<uint32_t>((unacknowledged - bytes + mean - 1) / mean);
}

void th_nw_handle_reset(th_nw_handle_struct *r, logger_object_struct *logger) {
    // Frames before batch_logged were already freed when written, so only the rest of the batch is
    // destroyed.
    for (uint16_t i = r->batch_logged; i < r->batch_count; ++i) {
        message_struct *m = r->last_sent_message[i];
        KI_LOG(logger, EVENT, "Discarding message with th nw handle [%d], sequence number [%lu]", m->th_nw_handle,
               static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
    }
    while (auto *m = static_cast<message_struct *>(queue_getnext(r->pending_queue))) {
        KI_LOG(logger, EVENT, "Discarding message with th nw handle [%d], sequence number [%lu]", m->th_nw_handle,
               static_cast<unsigned long>(m->sequence_number));
        message_destroy(m);
    }
    // record_clear keeps the pending queue itself, which is now empty.
    record_clear(r, logger);
}

int th_nw_handle_recv(th_nw_handle_struct *r, message_struct **message, uint32_t *receive_counter,
                      uint16_t link_index, uint16_t *reason, const mkt_config_info_struct *mkt_config_info,
                      logger_object_struct *logger) {
    if (r->connection_sockfd < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "connection_sockfd is already Invalid_Socket for handle [%d]", r->handle);
        return KI_INCOMPLETE;
    }
    // The configured maximum message length limits received frames; the default applies when there
    // is no configuration.
    const int market_limit =
        mkt_config_info != nullptr ? mkt_config_info->max_message_length : DEFAULT_MAX_MESSAGE_LENGTH;
    message_struct *m = nullptr;
    // Reads into the record's own receive buffer and position, so one frame can arrive over
    // several calls.
    const int status = stream_frame_receive(r, r->connection_sockfd, market_limit, HOST_SIDE, &m, receive_counter,
                                            reason, logger);
    if (status != KI_SUCCESS) {
        return status;
    }
    // The message is marked with the connection and link it came from.
    m->th_nw_handle = r->handle;
    m->link_index = link_index;
    logger_object_log_binary_message(logger, m, LOG_SOURCE_HOST, LOG_KIND_RESPONSE, 0, 1, 0);
    ++r->messages_received;
    *message = m;
    return KI_SUCCESS;
}

int th_nw_handle_send(th_nw_handle_struct *r, int operation, message_struct *message, int32_t *pending_count,
                      int16_t rate_count, uint16_t *reason, logger_object_struct *logger) {
    *reason = 0;
    // *reason was set to 0 just above, so only a flush that leaves part of a batch on a broken
    // stream reports a reason.
    switch (operation) {
        case NW_SEND_QUEUE: return queue_message(r, message, pending_count, logger);
        case NW_SEND_FLUSH: return flush(r, pending_count, rate_count, reason, logger);
        default:
            KI_LOG(logger, SYSTEM_ERROR, "Control must not reach here");
            // An unknown operation destroys the message, as a failed queue does.
            message_destroy(message);
            return KI_ERROR;
    }
}
