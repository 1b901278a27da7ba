// Host session container: per-link sessions, their numbering and checking, heart beats and the
// session reset.
#include "session_layer/th_session/host_session.h"

#include <new>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "config_reader.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"

namespace {

// Puts one link's session into its starting state: both directions expect 1 next, no wrap, discard
// or relogon, and validation_failure_flag at KI_FORWARD_MESSAGE so that host messages are checked
// rather than dropped. Both create and reset_session rely on this setting every field.
void host_session_info_init(host_session_info_struct *session) {
    session->send_sequence_no = HOST_SESSION_FIRST_SEQUENCE;
    session->recv_sequence_no = HOST_SESSION_FIRST_SEQUENCE;
    session->host_last_received = 0;
    session->send_wrap_around_flag = 0;
    session->discard_flag = 0;
    session->validation_failure_flag = KI_FORWARD_MESSAGE;
    session->relogon_status_flag = 0;
}

// Yields the timeout in milliseconds. It is the default when the parameter cannot be read, the
// default again for a negative value, and the value as read otherwise, zero included: a configured
// -5 gives HOST_RESPONSE_TIMEOUT_DEFAULT_MS, a configured 0 gives 0.
int32_t read_host_response_timeout(const char *config_path, logger_object_struct *logger) {
    int value = 0;
    if (get_config_int_parameter(config_path, "HOST_RESPONSE_TIMEOUT", &value) != KI_SUCCESS) {
        return HOST_RESPONSE_TIMEOUT_DEFAULT_MS;
    }
    KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter found in config file [%s]", "HOST_RESPONSE_TIMEOUT",
           config_path);
    return value < 0 ? HOST_RESPONSE_TIMEOUT_DEFAULT_MS : value;
}

}  // namespace

host_session_info_container_struct *host_session_info_container_create(
    const char *config_path, uint16_t number_of_links, const box_comm_info_struct *box_comm_info_array,
    host_session_connection_handle_reader connection_handle_of, std::atomic<int16_t> *recovery_queue_overflow,
    std::atomic<int16_t> *base_box_rate_control_count, std::atomic<int16_t> *session_recovery_flag,
    logger_object_struct *logger) {
    // The trailing () value-initialises the container, so every pointer and count is zero until
    // set below. nothrow turns a failed allocation into a null result instead of an exception.
    auto *container = new (std::nothrow) host_session_info_container_struct();
    if (container == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for host session info container.");
        return nullptr;
    }
    // Sized by number_of_links, which bounds every link_index the message handlers accept. With
    // zero links the init loop below does nothing.
    container->host_session_info_array = new (std::nothrow) host_session_info_struct[number_of_links];
    if (container->host_session_info_array == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for host session info array.");
        // Freed here so that a failed create leaves nothing allocated.
        delete container;
        return nullptr;
    }
    // The box records and the three atomic arrays are borrowed: the container keeps only the
    // pointers and destroy never frees them, so their owner must outlive the container.
    container->box_comm_info_array = box_comm_info_array;
    container->connection_handle_of = connection_handle_of;
    container->host_response_timeout = read_host_response_timeout(config_path, logger);
    container->number_of_links = number_of_links;
    container->recovery_queue_overflow = recovery_queue_overflow;
    container->session_recovery_flag = session_recovery_flag;
    container->base_box_rate_control_count = base_box_rate_control_count;
    // new[] leaves these plain fields unset, so each link is initialised before the container is
    // handed out.
    for (int i = 0; i < number_of_links; ++i) {
        host_session_info_init(&container->host_session_info_array[i]);
    }
    return container;
}

// A null container is ignored. Only the session array and the container itself are freed.
void host_session_info_container_destroy(host_session_info_container_struct *container) {
    if (container == nullptr) {
        return;
    }
    delete[] container->host_session_info_array;
    delete container;
}

void host_session_info_container_reset_session(host_session_info_container_struct *container,
                                               uint16_t link_index, int32_t th_nw_handle,
                                               logger_object_struct *logger) {
    // There is no bounds check, so link_index must be below number_of_links; the message handlers
    // ensure this by calling link_index_valid first.
    host_session_info_struct *session = &container->host_session_info_array[link_index];
    host_session_info_init(session);
    KI_LOG(logger, PREV_LEVEL, "Discard flag reset for link index [%u], host nw handle [%d]", link_index,
           th_nw_handle);
    KI_LOG(logger, PREV_LEVEL,
           "send and receive sequence numbers set to [%d] for link index [%u], host nw handle [%d].",
           HOST_SESSION_FIRST_SEQUENCE, link_index, th_nw_handle);
    KI_LOG(logger, PREV_LEVEL, "sequence wrap around set to FALSE for link index [%u], host nw handle [%d].",
           link_index, th_nw_handle);
    KI_LOG(logger, PREV_LEVEL,
           "validation fail flag set to KI_FORWARD_MESSAGE for link index [%u], host nw handle [%d].",
           link_index, th_nw_handle);
    KI_LOG(logger, PREV_LEVEL, "relogon status flag set to FALSE for link index [%u], host nw handle [%d].",
           link_index, th_nw_handle);
    // The two per-link atomic flags are cleared with stores so that readers on other threads see
    // the link out of recovery. host_session_info_init alone would leave them set.
    container->recovery_queue_overflow[link_index].store(0);
    KI_LOG(logger, PREV_LEVEL, "Recovery queue overflow flag reset for link index [%u], host nw handle [%d]",
           link_index, th_nw_handle);
    container->session_recovery_flag[link_index].store(0);
    KI_LOG(logger, PREV_LEVEL, "Session recovery flag reset for link index [%u], host nw handle [%d]",
           link_index, th_nw_handle);
}

int host_session_info_container_req_validate(host_session_info_container_struct *container,
                                             message_struct *message, logger_object_struct *logger) {
    const uint16_t link_index = message->link_index;
    host_session_info_struct *session = &container->host_session_info_array[link_index];
    message->network_sequence_number = session->send_sequence_no;
    KI_LOG(logger, ACTIVITY,
           "Session sequence number [%d] applied sucessfully to the message, link index [%u], host nw handle "
           "[%d], "
           "sequence number [%lu]",
           session->send_sequence_no, link_index, message->th_nw_handle,
           static_cast<unsigned long>(message->sequence_number));
    // Wraps instead of running into the int32 limit. A message stamped 2147400000 leaves the next
    // one at 1 and sets send_wrap_around_flag, which stays 1 until reset_session.
    if (session->send_sequence_no >= HOST_SESSION_SEQUENCE_LIMIT) {
        session->send_sequence_no = HOST_SESSION_FIRST_SEQUENCE;
        session->send_wrap_around_flag = 1;
        KI_LOG(logger, EVENT, "ALERT: send_sequence_no wraparound for link index [%u]", link_index);
    } else {
        ++session->send_sequence_no;
    }
    // Always KI_SUCCESS; callers ignore the result.
    return KI_SUCCESS;
}

int host_session_info_container_resp_validate(host_session_info_container_struct *container,
                                              message_struct *message, uint16_t *reason,
                                              logger_object_struct *logger) {
    const uint16_t link_index = message->link_index;
    host_session_info_struct *session = &container->host_session_info_array[link_index];
    const int32_t received = message->network_sequence_number;
    const unsigned long receive_counter = message->sequence_number;

    // Checked before anything else, so once a gap has failed the session even unnumbered host
    // messages are dropped, until reset_session or a session-recovery flush clears the flag.
    if (session->validation_failure_flag == KI_DO_NOT_FORWARD) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Validation failure flag set for link index [%u],host nw handle [%d]. Hence discarding "
               "message with "
               "sequence number [%lu]",
               link_index, message->th_nw_handle, receive_counter);
        return KI_DO_NOT_FORWARD;
    }
    // Unnumbered messages leave recv_sequence_no untouched, so they never shift the expected
    // number.
    if (received == HOST_SESSION_UNNUMBERED) {
        return KI_SUCCESS;
    }
    // Any difference, ahead or behind, fails the session. Expecting 5 and receiving 7 gives
    // KI_REJECTED with the reason set, and a later message numbered 5 then gets KI_DO_NOT_FORWARD.
    if (received != session->recv_sequence_no) {
        session->validation_failure_flag = KI_DO_NOT_FORWARD;
        KI_LOG(logger, BUSINESS_ERROR, "Sequence verification Failed. Sequence Number [%lu]",
               receive_counter);
        KI_LOG(logger, EVENT,
               "Validation failure flag set to KI_DO_NOT_FORWARD for link index [%u], host nw handle [%d], "
               "received host "
               "session sequence no. [%d], expected sequence no. [%d] sequence number [%lu]",
               link_index, message->th_nw_handle, received, session->recv_sequence_no, receive_counter);
        *reason = REASON_HOST_SEQUENCE_FAILED;
        return KI_REJECTED;
    }
    KI_LOG(logger, ACTIVITY,
           "Sequence validation successful for sequence no.[%d], link index [%u], host nw handle [%d]",
           received, link_index, message->th_nw_handle);
    session->host_last_received = received;
    // Same wrap as the send side, but no flag records it: after accepting 2147400000 the next
    // expected number is 1.
    if (session->recv_sequence_no >= HOST_SESSION_SEQUENCE_LIMIT) {
        session->recv_sequence_no = HOST_SESSION_FIRST_SEQUENCE;
        KI_LOG(logger, ACTIVITY, "ALERT: recv_sequence_no wraparound for link index [%u]", link_index);
    } else {
        ++session->recv_sequence_no;
    }
    return KI_SUCCESS;
}

message_struct *host_session_info_container_generate_heart_beat_message(
    [[maybe_unused]] host_session_info_container_struct *container, const message_struct *notification,
    logger_object_struct *logger) {
    // Asked for just HOST_MESSAGE_TRANSCODE_SIZE bytes, the transcode, which is written big-endian
    // as route_host_message reads transcodes.
    message_struct *heart_beat = message_create(HOST_MESSAGE_TRANSCODE_SIZE, HEART_BEAT_MESSAGE);
    if (heart_beat == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_create() function failed");
        return nullptr;
    }
    put_be16(heart_beat->data, static_cast<uint16_t>(HEART_BEAT_TRANSCODE));
    // Numbered 0 directly instead of through req_validate, so a heart beat never advances
    // send_sequence_no. The notification is only read; the caller keeps and destroys it.
    heart_beat->network_sequence_number = 0;
    heart_beat->last_sequence_number = 0;
    heart_beat->link_index = notification->link_index;
    heart_beat->th_nw_handle = notification->th_nw_handle;
    return heart_beat;
}
