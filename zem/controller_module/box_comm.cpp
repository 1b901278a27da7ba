// Box controller object: configuration, the per-link box records, the box operations (logon,
// logoff at once, logoff flush) and the messages the box sends.
#include "controller_module/box_comm.h"

#include <cstring>
#include <limits>
#include <new>

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "config_reader.h"
#include "controller_module/box_comm_internal.h"
#include "interface_module/user_link_info.h"
#include "interface_module/vesk_event.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"

namespace {

// The value put in each box message's weight field: the GR request carries none, and the sign-on
// and the rate-control heart beat carry one each.
constexpr int16_t RATE_WEIGHT_NONE = 0;
constexpr int16_t RATE_WEIGHT_ONE = 1;

// The box's keys; KI_SUCCESS or KI_ERROR after the line that stops the start-up.
int read_configuration(box_comm_info_container_struct *container, const char *path,
                       logger_object_struct *logger) {
    // BROKER_ID is read into a buffer of BOX_BROKER_ID_SIZE. A missing key stops creation of the
    // container.
    if (get_config_string_parameter(path, "BROKER_ID", container->broker_id, BOX_BROKER_ID_SIZE) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] Parameter not found in config file [%s]", "BROKER_ID", path);
        return KI_ERROR;
    }

    int value = 0;
    // BOX_ID must fall in 1..32767 so the cast below keeps its value. For example, 40000 is
    // refused instead of wrapping to a negative id, and 0 is refused as well.
    if (get_config_int_parameter(path, "BOX_ID", &value) != KI_SUCCESS || value <= 0 ||
        value > std::numeric_limits<int16_t>::max()) {
        KI_LOG(logger, SYSTEM_ERROR, "Valid [%s] Parameter not found in config file [%s]", "BOX_ID", path);
        return KI_ERROR;
    }
    container->box_id = static_cast<int16_t>(value);

    // The default is set before the lookup, so an absent key leaves it in place without a log
    // line. A found key replaces it only when the value is positive.
    container->rate_control_heart_beat_interval = BOX_RATE_CONTROL_HEART_BEAT_DEFAULT_MS;
    if (get_config_int_parameter(path, "RATE_CONTROL_HEART_BEAT_TIME_INTERVAL", &value) == KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "Valid [%s] Parameter found in config file [%s]",
               "RATE_CONTROL_HEART_BEAT_TIME_INTERVAL", path);
        // A found value of 0 or below, for example -5, is logged and the default is kept.
        if (value <= 0) {
            KI_LOG(logger, SYSTEM_ERROR, "Value of parameter [%s] is [%d]. Hence taking default value.",
                   "RATE_CONTROL_HEART_BEAT_TIME_INTERVAL", value);
        } else {
            container->rate_control_heart_beat_interval = value;
        }
    }
    return KI_SUCCESS;
}

// Puts a record into the logged-off, unconnected state with the rate-control percentage at full,
// every timer at 0 and no expected reply. The only input is whether the link is valid.
void link_record_init(box_comm_info_struct *box, int16_t link_valid) {
    box->link_valid = link_valid;
    box->link_active_flag = 0;
    box->box_status = BOX_STATUS_LOGGED_OFF;
    box->session_status = BOX_SESSION_INACTIVE;
    box->th_nw_handle = BOX_NO_CONNECTION;
    box->request_sent_timer = 0;
    box->recovery_start_tick = 0;
    box->link_inactivity_timer = 0;
    box->reason_code = 0;
    box->extra_info = 0;
    box->session_recovery_enabled = 0;
    box->rate_control_heart_beat_timer = 0;
    box->rate_control_per = BOX_RATE_CONTROL_FULL_PERCENT;
    box->next_expected_transcode = BOX_NO_EXPECTED_TRANSCODE;
    box->max_users_per_box = 0;
    box->connection_attempts = 0;
}

// A data message of the box for link, not yet bound to a connection.
message_struct *box_message_create(uint16_t length, uint16_t tag, int16_t transcode, int16_t weight,
                                   uint16_t link, logger_object_struct *logger) {
    // The caller writes the payload into data. The connection handle stays BOX_NO_CONNECTION until
    // the message is bound elsewhere.
    message_struct *message = message_create(length, tag);
    if (message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_create failed");
        return nullptr;
    }
    message->link_index = link;
    message->th_nw_handle = BOX_NO_CONNECTION;
    message->transcode = transcode;
    message->weight = weight;
    return message;
}

// A data-less notification for link on the given connection.
message_struct *box_notification_create(uint16_t tag, uint16_t link, int32_t th_nw_handle, uint16_t reason,
                                        logger_object_struct *logger) {
    // Zero-length message: the tag, link, handle and reason code carry all it says.
    message_struct *message = message_create(0, tag);
    if (message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
        return nullptr;
    }
    message->link_index = link;
    message->th_nw_handle = th_nw_handle;
    message->reason_code = reason;
    return message;
}

// The rate-control percentage back to full, and its keep-alives stopped.
void reset_rate_control(box_comm_info_struct *box, uint16_t link, logger_object_struct *logger) {
    // Only the record's percentage and keep-alive timer change here. The shared per-link count is
    // left as it is until box_comm_update_rate_count recomputes it.
    box->rate_control_per = BOX_RATE_CONTROL_FULL_PERCENT;
    box->rate_control_heart_beat_timer = 0;
    KI_LOG(logger, EVENT, "Reset rate_control_per value to [%d] for link [%u]", box->rate_control_per, link);
}

}  // namespace

// ---- Shared helpers

uint32_t box_comm_now(const box_comm_info_container_struct *container) {
    // A tick function set in the container replaces the system tick count. This lets every box
    // timer follow that clock.
    return container->tick != nullptr ? container->tick() : ki_get_tick_count();
}

bool box_comm_link_valid(const box_comm_info_container_struct *container, uint16_t link) {
    // The bound is checked before indexing, so a link past number_of_links gives false and is
    // never read. A link inside the range gives true only when its record was marked valid at
    // creation.
    return link < container->number_of_links && container->box_comm_info_array[link].link_valid == 1;
}

// The message is freed here when it cannot be queued. Either way the caller no longer owns it
// after this call and must not touch it.
int box_comm_append(queue_struct *queue, message_struct *message, logger_object_struct *logger) {
    if (queue_append(queue, message) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue_append failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Tag, user, extra info, link and reason are overwritten whatever the message held. Ownership then
// passes through box_comm_append, including on failure.
int box_comm_send_vesk_event(message_struct *message, uint16_t link, uint16_t reason,
                             queue_struct *interface_queue, logger_object_struct *logger) {
    message->tag = VESK_MESSAGE;
    message->user_id = VESK_EVENT_NO_USER;
    message->extra_info = VESK_EVENT_NO_EXTRA_INFO;
    message->link_index = link;
    message->reason_code = reason;
    message_rtrim(message, message->buffer_length);
    KI_LOG(logger, EVENT, "Sent a VESK_MESSAGE to Interface Thread for link [%u] and reason code [%d]", link,
           reason);
    return box_comm_append(interface_queue, message, logger);
}

void box_comm_update_rate_count(box_comm_info_container_struct *container, uint16_t link,
                                logger_object_struct *logger) {
    box_comm_info_struct *box = &container->box_comm_info_array[link];
    // The base is read once, so the count and the log line agree even if another thread changes
    // it.
    const int base = container->base_box_rate_control_count->load();
    // Integer percentage of the base, truncated. With 50% of 300 the count is 150, and with 33% of
    // 10 it is 3. It is capped at 32767 because the shared array holds int16_t.
    int count = box->rate_control_per * base / 100;
    if (count > std::numeric_limits<int16_t>::max())
        count = std::numeric_limits<int16_t>::max();
    container->box_rate_control_count[link] = static_cast<int16_t>(count);
    KI_LOG(logger, EVENT,
           "Set box rate control count for link [%u] to [%d] which is [%d]%% of base rate control count [%d]",
           link, count, box->rate_control_per, base);
}

// ---- Object

box_comm_info_container_struct *box_comm_info_container_create(
    const char *config_path, uint16_t number_of_links, std::atomic<int16_t> *box_rate_control_count,
    user_link_info_struct *user_link_info, std::atomic<int16_t> *base_box_rate_control_count,
    uint16_t max_clients, int32_t box_version, logger_object_struct *logger) {
    // The () value-initializes the container, so members not set below do not start with leftover
    // memory.
    auto *container = new (std::nothrow) box_comm_info_container_struct();
    if (container == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Memory allocation failed for box_comm_info_container object");
        return nullptr;
    }
    container->box_version = box_version;
    container->base_box_rate_control_count = base_box_rate_control_count;
    container->box_rate_control_count = box_rate_control_count;
    container->number_of_links = number_of_links;
    container->reply_timeout = BOX_REPLY_TIMEOUT_MS;
    container->user_link_info = user_link_info;
    container->max_clients = max_clients;

    // The configuration is read before the array is allocated. On failure destroy gets a null
    // array, which delete[] accepts.
    if (read_configuration(container, config_path, logger) != KI_SUCCESS) {
        box_comm_info_container_destroy(container, logger);
        return nullptr;
    }

    // The records are not set up by this allocation. The loop below gives each one its starting
    // state through link_record_init.
    container->box_comm_info_array = new (std::nothrow) box_comm_info_struct[number_of_links];
    if (container->box_comm_info_array == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Memory allocation failed for box_comm_info_array");
        box_comm_info_container_destroy(container, logger);
        return nullptr;
    }
    for (uint16_t link = 0; link < number_of_links; ++link) {
        // KI_NOT_FOUND is not an error: the link simply gets link_valid 0. Any other failure frees
        // everything built so far and creation fails.
        const int valid = user_link_info_is_link_valid(user_link_info, link, logger);
        if (valid != KI_SUCCESS && valid != KI_NOT_FOUND) {
            KI_LOG(logger, SYSTEM_ERROR, "user_link_info_is_link_valid failed");
            box_comm_info_container_destroy(container, logger);
            return nullptr;
        }
        link_record_init(&container->box_comm_info_array[link], valid == KI_SUCCESS ? 1 : 0);
        // The shared per-link count starts at 0 and stays there until box_comm_update_rate_count
        // sets it.
        box_rate_control_count[link] = 0;
    }
    return container;
}

void box_comm_info_container_destroy(box_comm_info_container_struct *container,
                                     logger_object_struct *logger) {
    if (container == nullptr)
        return;
    // Called on partly built containers too. A null array or a null container is tolerated.
    delete[] container->box_comm_info_array;
    delete container;
    KI_LOG(logger, DEBUG, "box_comm_info_container destroyed");
}

// No bound check here: link_index must be below the number of records in box_records.
int32_t box_comm_info_connection_handle(const box_comm_info_struct *box_records, uint16_t link_index) {
    return box_records[link_index].th_nw_handle.load();
}

int16_t box_comm_info_container_listing_box_id(void *context) {
    return static_cast<const box_comm_info_container_struct *>(context)->box_id;
}

// Returns -1 when the buffer is null or has room for fewer statuses than there are links.
// Otherwise it fills one status per link in link order and returns the link count.
int box_comm_info_container_listing_box_statuses(void *context, int16_t *statuses, int capacity) {
    const auto *container = static_cast<const box_comm_info_container_struct *>(context);
    if (statuses == nullptr || capacity < container->number_of_links)
        return -1;
    for (int link = 0; link < container->number_of_links; ++link) {
        statuses[link] = container->box_comm_info_array[link].box_status.load();
    }
    return container->number_of_links;
}

// ---- Box operations

int box_comm_info_container_logon_box(box_comm_info_container_struct *container, uint16_t link,
                                      queue_struct *interface_queue, logger_object_struct *logger) {
    // Every state change comes before the event is made. If event creation fails, the box stays
    // logged on and the call still returns KI_ERROR.
    box_comm_info_struct *box = &container->box_comm_info_array[link];
    box->box_status = BOX_STATUS_LOGGED_ON;
    KI_LOG(logger, EVENT, "Box Status set to LOGGED_ON for link [%u]", link);
    box->session_status = BOX_SESSION_ESTABLISHED;
    KI_LOG(logger, EVENT, "Session Status set to ESTABLISHED for link [%u]", link);
    box->reason_code = 0;
    box->link_inactivity_timer = 0;
    KI_LOG(logger, EVENT, "Reset link inactivity timer for link [%u]", link);
    box->request_sent_timer = 0;
    box->connection_attempts = 0;
    KI_LOG(logger, EVENT, "Box request_sent timer reset for link [%u].", link);
    box->link_active_flag = 1;
    box->next_expected_transcode = BOX_NO_EXPECTED_TRANSCODE;

    message_struct *event =
        vesk_event_create(REASON_BOX_LOGGED_ON, VESK_EVENT_NO_USER, VESK_EVENT_NO_EXTRA_INFO);
    if (event == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
        return KI_ERROR;
    }
    return box_comm_send_vesk_event(event, link, REASON_BOX_LOGGED_ON, interface_queue, logger);
}

int box_comm_info_container_logoff_box(box_comm_info_container_struct *container, uint16_t link,
                                       int32_t th_nw_handle, uint16_t reason,
                                       queue_struct *host_session_queue, logger_object_struct *logger) {
    box_comm_info_struct *box = &container->box_comm_info_array[link];
    // The drop notification is made and queued before any state changes. If either step fails,
    // KI_ERROR comes back with the record untouched.
    message_struct *drop = box_notification_create(DROP_HOST_SESSION, link, th_nw_handle, reason, logger);
    if (drop == nullptr)
        return KI_ERROR;
    // Only a failed login passes the box's extra_info on with the drop.
    if (reason == REASON_BOX_LOGIN_FAILED)
        drop->extra_info = box->extra_info;
    if (box_comm_append(host_session_queue, drop, logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(
        logger, EVENT,
        "Sent a DROP_HOST_SESSION notification to TH Session Module for link [%u] host network handle [%d].",
        link, th_nw_handle);

    box->box_status = BOX_STATUS_LOGGED_OFF;
    KI_LOG(logger, EVENT, "Box Status set to LOGGED_OFF for link [%u]", link);
    // The record forgets its connection and any pending logon. The reason is stored last, where a
    // later relogon attempt reads it back as box->reason_code.
    box->th_nw_handle = BOX_NO_CONNECTION;
    box->session_recovery_enabled = 0;
    // The logon is over: its reply timer must not run into the next one.
    box->request_sent_timer = 0;
    box->connection_attempts = 0;
    box->next_expected_transcode = BOX_NO_EXPECTED_TRANSCODE;
    reset_rate_control(box, link, logger);
    box->reason_code = reason;
    return KI_SUCCESS;
}

int box_comm_info_container_initiate_box_logoff(box_comm_info_container_struct *container, uint16_t link,
                                                uint16_t reason, queue_struct *host_nw_queue,
                                                logger_object_struct *logger) {
    box_comm_info_struct *box = &container->box_comm_info_array[link];
    // The link is marked inactive and its shared count set to 0 before the flush message is built.
    // A failure to build or queue the flush therefore still leaves the box in LOGOFF_IN_PROGRESS.
    box->link_active_flag = 0;
    box->box_status = BOX_STATUS_LOGOFF_IN_PROGRESS;
    KI_LOG(logger, EVENT, "Box Status set to LOGOFF_IN_PROGRESS for link [%u]", link);
    box->reason_code = reason;
    container->box_rate_control_count[link] = 0;

    // The handle is read once, so the flush message and the log line name the same connection.
    const int32_t handle = box->th_nw_handle.load();
    message_struct *flush = box_notification_create(INITIATE_BOX_LOGOFF_FLUSH, link, handle, reason, logger);
    if (flush == nullptr)
        return KI_ERROR;
    // Only a logoff by the host passes the box's extra_info on with the flush.
    if (reason == REASON_BOX_LOGGED_OFF_BY_HOST)
        flush->extra_info = box->extra_info;
    if (box_comm_append(host_nw_queue, flush, logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(logger, PREV_LEVEL,
           "Sent INITIATE_BOX_LOGOFF_FLUSH message to TH Network Handler for link [%u] host network handle "
           "[%d] Reason "
           "Code [%d]",
           link, handle, reason);
    return KI_SUCCESS;
}

int box_comm_info_container_initiate_box_relogon_attempt(box_comm_info_container_struct *container,
                                                         uint16_t link, queue_struct *host_nw_queue,
                                                         logger_object_struct *logger) {
    box_comm_info_struct *box = &container->box_comm_info_array[link];
    // Reuses the reason_code stored by the last logoff or failure. The reply timer is cleared
    // before the logoff begins.
    KI_LOG(logger, EVENT, "Recovery for this session is disabled. Initiating box logoff");
    box->request_sent_timer = 0;
    return box_comm_info_container_initiate_box_logoff(container, link, box->reason_code, host_nw_queue,
                                                       logger);
}

// ---- Messages the box sends

message_struct *box_comm_info_container_create_gr_request_message(box_comm_info_container_struct *container,
                                                                  uint16_t link,
                                                                  logger_object_struct *logger) {
    // The expected reply is set only after the message has been built. If creation fails,
    // next_expected_transcode keeps its earlier value.
    message_struct *message =
        box_message_create(GR_REQUEST_SIZE, GATEWAY_REQUEST, GR_REQUEST, RATE_WEIGHT_NONE, link, logger);
    if (message == nullptr)
        return nullptr;
    box_messages_write_gr_request(message->data, container->box_id, container->broker_id);
    container->box_comm_info_array[link].next_expected_transcode = GR_RESPONSE;
    return message;
}

message_struct *box_comm_info_container_create_box_logon_message(box_comm_info_container_struct *container,
                                                                 uint16_t link,
                                                                 logger_object_struct *logger) {
    // The sign-on carries the box id, broker id, box version and the container's sign_on_value.
    // BOX_SIGN_ON_RESPONSE becomes the expected reply only when the message exists.
    message_struct *message = box_message_create(BOX_SIGN_ON_SIZE, BOX_LOGON_REQUEST, BOX_SIGN_ON_REQUEST,
                                                 RATE_WEIGHT_ONE, link, logger);
    if (message == nullptr)
        return nullptr;
    box_messages_write_sign_on(message->data, container->box_id, container->broker_id, container->box_version,
                               container->sign_on_value);
    container->box_comm_info_array[link].next_expected_transcode = BOX_SIGN_ON_RESPONSE;
    return message;
}

// The container is not used. Unlike the GR request and the sign-on, this message sets no expected
// transcode on the link's record.
message_struct *box_comm_info_container_create_rate_control_heart_beat(box_comm_info_container_struct *,
                                                                       uint16_t link,
                                                                       logger_object_struct *logger) {
    message_struct *message =
        box_message_create(RATE_CONTROL_HEART_BEAT_SIZE, NORMAL_MESSAGE, RATE_CONTROL_HEART_BEAT_TRANSCODE,
                           RATE_WEIGHT_ONE, link, logger);
    if (message == nullptr)
        return nullptr;
    box_messages_write_rate_control_heart_beat(message->data);
    return message;
}
