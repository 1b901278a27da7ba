// Console interface: requests of the interactive port, the listings, the realtime replay of the
// event log, events to the event log and the realtime port, and the interface thread's pass.
#include "interface_module/interface.h"

#include <cstring>
#include <memory>
#include <new>

#include "byte_order.h"
#include "common/message_tags.h"
#include "config_reader.h"
#include "interface_module/interface_nw.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/mkt_config.h"
#include "zem_main/thread_args.h"

namespace {

// Value written at CONSOLE_FRAME_FLAG_OFFSET of every BOX_INFORMATION_HEADER frame.
constexpr int BOX_INFORMATION_HEADER_FLAG = 1;

// Frame times come from the injected wall_clock when one is set, else from time(). The result is
// narrowed to 32 bits.
int32_t frame_time(const interface_info_struct *info) {
    return static_cast<int32_t>(info->wall_clock != nullptr ? info->wall_clock() : time(nullptr));
}

// A reply frame addressed to the client that asked.
message_struct *reply_create(const interface_info_struct *info, const message_struct *request, uint16_t length,
                             uint16_t transcode) {
    // The request's tws_nw_handle is copied so the network layer sends the reply to the client
    // that asked. When creation fails, null is returned and nothing else happens.
    message_struct *reply = console_frame_create(length, transcode, frame_time(info), NORMAL_MESSAGE);
    if (reply != nullptr) reply->tws_nw_handle = request->tws_nw_handle;
    return reply;
}

// Takes ownership of reply: if it cannot be queued it is destroyed, so a caller never frees it
// after a false return.
bool reply_append(queue_struct *replies, message_struct *reply) {
    if (queue_append(replies, reply) == KI_SUCCESS) return true;
    message_destroy(reply);
    return false;
}

// The box id comes from the listing source's callback. With no callback set it is 0, and that 0
// goes into event and box frames.
int16_t source_box_id(const interface_info_struct *info) {
    return info->source.box_id != nullptr ? info->source.box_id(info->source.context) : 0;
}

// ---- Interactive requests, by transcode.

typedef int (*request_handler)(interface_info_struct *info, const message_struct *request, queue_struct *replies,
                               logger_object_struct *logger);

// When a status callback and a positive capacity exist, a zeroed array of link_capacity statuses
// is filled by the callback. Without them, links stays 0 and get_box_info sends no frames at all.
int on_box_information_request(interface_info_struct *info, const message_struct *request, queue_struct *replies,
                               logger_object_struct *logger) {
    const interface_listing_source_struct &source = info->source;
    int links = 0;
    std::unique_ptr<int16_t[]> statuses;
    if (source.box_statuses != nullptr && source.link_capacity > 0) {
        statuses.reset(new (std::nothrow) int16_t[static_cast<size_t>(source.link_capacity)]());
        if (statuses == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
            return KI_ERROR;
        }
        links = source.box_statuses(source.context, statuses.get(), source.link_capacity);
        // The callback returns how many links it filled. A count below 0 or above the array is an
        // error, so get_box_info never reads past the array.
        if (links < 0 || links > source.link_capacity) {
            KI_LOG(logger, SYSTEM_ERROR, "interface_info_get_box_info failed");
            return KI_ERROR;
        }
    }
    // statuses.get() is null when no callback ran, but links is then 0, so no entry is read.
    if (interface_info_get_box_info(info, request, source_box_id(info), statuses.get(), links, replies, logger) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_info_get_box_info failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int on_user_information_request(interface_info_struct *info, const message_struct *request, queue_struct *replies,
                                logger_object_struct *logger) {
    const interface_listing_source_struct &source = info->source;
    int count = 0;
    std::unique_ptr<interface_user_record_struct[]> users;
    // Without a callback, count stays 0 and the listing is just a header and a response frame.
    if (source.user_records != nullptr && source.user_capacity > 0) {
        users.reset(new (std::nothrow) interface_user_record_struct[static_cast<size_t>(source.user_capacity)]());
        // A failed allocation sets count to -1, so it takes the same error path as a failing
        // callback.
        count = users != nullptr ? source.user_records(source.context, users.get(), source.user_capacity) : -1;
        if (count < 0 || count > source.user_capacity) {
            KI_LOG(logger, SYSTEM_ERROR, "user_session_info_container_get_user_session_info_array failed");
            KI_LOG(logger, SYSTEM_ERROR, "interface_info_get_active_user_list failed");
            return KI_ERROR;
        }
    }
    if (interface_info_get_active_user_list(info, request, users.get(), count, replies, logger) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_info_get_active_user_list failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// The status passes up through on_interactive_frame and interface_info_process_message to
// interface_thread_do_work. interface_thread then sets reset_flag and returns it.
int on_restart(interface_info_struct *, const message_struct *, queue_struct *, logger_object_struct *) {
    return KI_RESTART;
}

int on_terminate(interface_info_struct *, const message_struct *, queue_struct *, logger_object_struct *) {
    return KI_TERMINATE;
}

// One row per known request: the level and text logged when it arrives, and the handler that
// queues its replies.
struct request_entry {
    uint16_t transcode;
    int level;
    const char *received_text;
    request_handler handler;
};

constexpr request_entry REQUESTS[] = {
    {BOX_INFORMATION_REQUEST, ACTIVITY, "Received BOX_INFORMATION_REQUEST from interactive connection.",
     on_box_information_request},
    {USER_INFORMATION_REQUEST, ACTIVITY, "Received USER_INFORMATION_REQUEST from interactive connection.",
     on_user_information_request},
    {ZEM_APPLICATION_RESTART_TRANSCODE, EVENT,
     "Received ZEM_APPLICATION_RESTART_TRANSCODE from interactive connection.", on_restart},
    {ZEM_APPLICATION_TERMINATE_TRANSCODE, EVENT,
     "Received ZEM_APPLICATION_TERMINATE_TRANSCODE from interactive connection.", on_terminate},
};

// Linear search of REQUESTS, where the first matching row wins. A transcode not listed gives null,
// and the frame is discarded.
const request_entry *request_find(uint16_t transcode) {
    for (const request_entry &entry : REQUESTS) {
        if (entry.transcode == transcode) return &entry;
    }
    return nullptr;
}

// Handles and destroys one interactive frame.
int on_interactive_frame(interface_info_struct *info, message_struct *request, queue_struct *replies,
                         logger_object_struct *logger) {
    // A frame too short to hold a transcode is dropped with KI_SUCCESS, so one malformed frame
    // does not end the pass.
    if (request->buffer_length < CONSOLE_FRAME_TRANSCODE_END) {
        KI_LOG(logger, EVENT,
               "Received message of length [%d] without a transcode from interactive. Hence discarding.",
               request->buffer_length);
        message_destroy(request);
        return KI_SUCCESS;
    }
    const uint16_t transcode = console_frame_transcode(request->data);
    const request_entry *entry = request_find(transcode);
    if (entry == nullptr) {
        KI_LOG(logger, EVENT, "Received message with invalid transcode [%d] from interactive. Hence discarding.",
               transcode);
        message_destroy(request);
        return KI_SUCCESS;
    }
    KI_LOG(logger, entry->level, "%s", entry->received_text);
    // The handler runs while the request still exists; reply_create takes only its handle.
    const int status = entry->handler(info, request, replies, logger);
    // The request is destroyed whatever the handler returned. KI_RESTART and KI_TERMINATE pass up
    // unchanged.
    message_destroy(request);
    return status;
}

// ---- Events.

void log_event_frame(const interface_info_struct *info, const uint8_t *frame, bool live, int32_t extra_info,
                     logger_object_struct *logger) {
    // Reads the fields back from the finished frame at the layout's offsets, so the log shows what
    // is sent. Live events log at EVENT with extra info; replayed ones log at ACTIVITY without it.
    const console_layout_struct *l = info->layout;
    const int box_id = get_host16(frame + l->event_box_id);
    const int reason = get_host16(frame + l->event_reason_code);
    // A 2-byte layout reads the user id as an unsigned 16-bit value.
    if (l->user_id_size == 2) {
        const int user_id = get_host16(frame + l->event_user_id);
        if (live) {
            KI_LOG(logger, EVENT,
                   "Sending VESK_LOG_MESSAGE with box id [%d] user id [%d] reason code [%d] extra info [%d] to "
                   "realtime",
                   box_id, user_id, reason, extra_info);
        } else {
            KI_LOG(logger, ACTIVITY, "Sending VESK_LOG_MESSAGE with box id [%d] user id [%d] reason code [%d] to realtime",
                   box_id, user_id, reason);
        }
        return;
    }
    // A 4-byte user id is read unsigned and then cast to int32_t, so a value with the top bit set
    // logs as negative.
    const long user_id = static_cast<int32_t>(get_host32(frame + l->event_user_id));
    if (live) {
        KI_LOG(logger, EVENT,
               "Sending VESK_LOG_MESSAGE with box id [%d] user id [%ld] reason code [%d] extra info [%d] to realtime",
               box_id, user_id, reason, extra_info);
    } else {
        KI_LOG(logger, ACTIVITY, "Sending VESK_LOG_MESSAGE with box id [%d] user id [%ld] reason code [%d] to realtime",
               box_id, user_id, reason);
    }
}

// The event as a VESK_LOG_MESSAGE frame: logged to the file, then queued for every realtime client.
int on_vesk_message(interface_info_struct *info, const message_struct *event, queue_struct *realtime_frames,
                    logger_object_struct *logger) {
    KI_LOG(logger, ACTIVITY, "Received VESK_MESSAGE from notification queue");
    const console_layout_struct *l = info->layout;
    // The frame size and every field offset come from the layout chosen by the market's user id
    // size, the same size the event log was opened with.
    message_struct *frame = console_frame_create(l->event_frame_size, VESK_LOG_MESSAGE, frame_time(info), NORMAL_MESSAGE);
    if (frame == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message creation failed.");
        return KI_ERROR;
    }
    // The box id comes from the listing source at send time, not from the event.
    console_frame_put_u16(frame, l->event_box_id, static_cast<uint16_t>(source_box_id(info)));
    console_frame_put_user_id(frame, l->event_user_id, l, event->user_id);
    console_frame_put_u16(frame, l->event_reason_code, event->reason_code);
    console_frame_put_i32(frame, l->event_extra_info, event->extra_info);
    frame->tws_nw_handle = INTERFACE_NW_ALL_CLIENTS;
    // Logged before the file write and the queue append, so it appears even when those fail.
    log_event_frame(info, frame->data, true, event->extra_info, logger);

    // Events after midnight go to the new day's file even before main's day change arrives.
    if (event_log_roll(&info->event_log, interface_info_today(info), logger) == KI_SUCCESS) {
        // A failed roll or append only skips the file. The frame is still queued below, so live
        // clients may see an event the file lacks. The append's status is not checked.
        event_log_append(&info->event_log, frame->data, logger);
    }
    // Once queued, the frame belongs to realtime_frames. On failure it is destroyed, and KI_ERROR
    // ends the pass.
    if (queue_append(realtime_frames, frame) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "queue append failed");
        message_destroy(frame);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// A new realtime client gets the day's events, after its version frame and before live events.
int replay_event_log(interface_info_struct *info, queue_struct *realtime_frames, logger_object_struct *logger) {
    KI_LOG(logger, ACTIVITY, "Received INCOMING_VESK_CONNECTION message for realtime.");
    int day = 0;
    // With no file open, or an unreadable day, the new client gets no history and the pass goes on
    // with KI_SUCCESS.
    if (event_log_read_day(&info->event_log, &day) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Reading from vesk event log file failed.");
        return KI_SUCCESS;
    }
    // Frames are first replayed into a private queue so each one can be logged as it moves to
    // realtime_frames.
    queue_struct *replayed = queue_create();
    if (replayed == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "queue creation failed.");
        return KI_ERROR;
    }
    KI_LOG(logger, EVENT, "VESK event log download start");
    int count = 0;
    // The status is kept until the frames are moved, so frames read before a failed read or a bad
    // frame still reach the client.
    const int status = event_log_replay(&info->event_log, replayed, &count, logger);
    int queued = 0;
    // queue_getnext takes from the front, so the client receives the frames in file order.
    while (auto *frame = static_cast<message_struct *>(queue_getnext(replayed))) {
        log_event_frame(info, frame->data, false, 0, logger);
        if (queue_append(realtime_frames, frame) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "queue append failed");
            message_destroy(frame);
            // The frames still in replayed are destroyed together with the queue.
            message_queue_destroy(replayed);
            return KI_ERROR;
        }
        ++queued;
    }
    queue_destroy(replayed);
    // KI_ERROR from the replay still ends the pass, but only after the frames it did queue have
    // been moved.
    if (status == KI_ERROR) return KI_ERROR;
    if (status == KI_INCOMPLETE) KI_LOG(logger, EVENT, "Reading from vesk event log file failed.");
    KI_LOG(logger, EVENT, "VESK event log download end. [%d] messages downloaded.", queued);
    return KI_SUCCESS;
}

}  // namespace

interface_info_struct *interface_info_create(const char *config_path, const mkt_config_info_struct *mkt_config_info,
                                             logger_object_struct *logger) {
    char path[EVENT_LOG_PATH_SIZE] = {};
    // The event log path has no default: without VESK_EVENT_LOG_FILE in the config file, no
    // interface info is made.
    if (get_config_string_parameter(config_path, "VESK_EVENT_LOG_FILE", path, sizeof path) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "[%s] parameter not found in config file [%s]", "VESK_EVENT_LOG_FILE",
               config_path);
        return nullptr;
    }
    auto *info = new (std::nothrow) interface_info_struct();
    if (info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_info initialisation failed");
        return nullptr;
    }
    // Set before anything can fail, so interface_info_destroy never closes the descriptor 0 left
    // by value-initialisation.
    info->event_log.descriptor = -1;
    info->mkt_config_info = mkt_config_info;
    // The layout must be set before the reopen, because it supplies the frame size the file is
    // trimmed and replayed with.
    info->layout = console_layout_for_user_id_size(mkt_config_info->user_id_size);
    const int reopened =
        event_log_reopen(&info->event_log, path, info->layout->event_frame_size, interface_info_today(info), logger);
    // KI_ERROR means today's file exists but could not be used. Creation then fails rather than
    // truncating that day's events.
    if (reopened == KI_ERROR) {
        interface_info_destroy(info, logger);
        return nullptr;
    }
    // KI_INCOMPLETE (no file, an unreadable day or another day) starts a fresh file for today.
    if (reopened != KI_SUCCESS && interface_info_create_vesk_event_log_file(info, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "interface_info_create_vesk_event_log_file() failed");
        interface_info_destroy(info, logger);
        return nullptr;
    }
    // The version frame has time 0 and is kept for the life of the info. accept_console passes it
    // to clients accepted on both ports.
    info->welcome = console_frame_create(CONSOLE_VERSION_FRAME_SIZE, BOX_VERSION_INFORMATION, 0, NORMAL_MESSAGE);
    if (info->welcome == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message creation failed");
        interface_info_destroy(info, logger);
        return nullptr;
    }
    console_frame_put_i32(info->welcome, CONSOLE_VERSION_BOX_VERSION_OFFSET, mkt_config_info->box_version);
    return info;
}

// Accepts null. The welcome frame and the log are released before the struct itself.
void interface_info_destroy(interface_info_struct *info, logger_object_struct *) {
    if (info == nullptr) return;
    if (info->welcome != nullptr) message_destroy(info->welcome);
    event_log_close(&info->event_log);
    delete info;
}

void interface_info_set_listing_source(interface_info_struct *info, const interface_listing_source_struct *source) {
    // A null source resets every callback and capacity to empty. Listings then carry no links or
    // users, and the box id is 0.
    info->source = source != nullptr ? *source : interface_listing_source_struct{};
}

// Local day of the month (1..31), from the same clock as frame times, so a test clock moves both.
int interface_info_today(const interface_info_struct *info) {
    const time_t now = info->wall_clock != nullptr ? info->wall_clock() : time(nullptr);
    struct tm local;
    ki_localtime_r(&now, &local);
    return local.tm_mday;
}

int interface_info_create_vesk_event_log_file(interface_info_struct *info, logger_object_struct *logger) {
    return event_log_create(&info->event_log, interface_info_today(info), logger);
}

int interface_info_process_message(interface_info_struct *info, queue_struct *events, queue_struct *realtime_input,
                                   queue_struct *interactive_input, queue_struct *interactive_replies,
                                   queue_struct *realtime_frames, logger_object_struct *logger) {
    // Interactive requests are handled first. A non-success status returns at once and leaves
    // later requests queued for the next pass.
    while (auto *request = static_cast<message_struct *>(queue_getnext(interactive_input))) {
        const int status = on_interactive_frame(info, request, interactive_replies, logger);
        if (status != KI_SUCCESS) return status;
    }

    while (auto *notice = static_cast<message_struct *>(queue_getnext(realtime_input))) {
        // Only the tag matters. Any other realtime input is destroyed unread.
        const bool connection = notice->tag == INCOMING_VESK_CONNECTION;
        message_destroy(notice);
        // A failed replay ends the pass as KI_ERROR, even when the replay itself reported
        // something else.
        if (connection && replay_event_log(info, realtime_frames, logger) != KI_SUCCESS) return KI_ERROR;
    }

    while (auto *event = static_cast<message_struct *>(queue_getnext(events))) {
        // A wrong tag is logged and dropped; it does not end the pass.
        if (event->tag != VESK_MESSAGE) {
            KI_LOG(logger, SYSTEM_ERROR, "Invalid message tag [%d]", event->tag);
            message_destroy(event);
            continue;
        }
        const int status = on_vesk_message(info, event, realtime_frames, logger);
        message_destroy(event);
        if (status != KI_SUCCESS) return status;
    }
    return KI_SUCCESS;
}

// Each link gets three frames in order: a header (flag, box, link index), a data frame (box and
// that link's status) and a response (box). Two links give header, data, response, header, data,
// response. On failure, frames already queued stay in replies.
int interface_info_get_box_info(interface_info_struct *info, const message_struct *request, int16_t box_id,
                                const int16_t *box_statuses, int links, queue_struct *replies,
                                logger_object_struct *logger) {
    const console_layout_struct *l = info->layout;
    // The signed box id goes into frames as its 16-bit pattern; for example, -1 becomes 65535.
    const auto box = static_cast<uint16_t>(box_id);
    for (int link = 0; link < links; ++link) {
        message_struct *header = reply_create(info, request, l->listing_frame_size, BOX_INFORMATION_HEADER);
        if (header == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
            return KI_ERROR;
        }
        console_frame_put_u16(header, CONSOLE_FRAME_FLAG_OFFSET, BOX_INFORMATION_HEADER_FLAG);
        console_frame_put_u16(header, l->box_header_box_id, box);
        console_frame_put_u16(header, l->box_header_link_index, static_cast<uint16_t>(link));
        if (!reply_append(replies, header)) {
            KI_LOG(logger, SYSTEM_ERROR, "Queue insertion failed");
            return KI_ERROR;
        }
        KI_LOG(logger, ACTIVITY, "Sending BOX_INFORMATION_HEADER to interactive");

        message_struct *data = reply_create(info, request, CONSOLE_BOX_DATA_FRAME_SIZE, BOX_INFORMATION_DATA);
        if (data == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message create failed");
            return KI_ERROR;
        }
        console_frame_put_u16(data, CONSOLE_BOX_DATA_BOX_ID_OFFSET, box);
        console_frame_put_u16(data, CONSOLE_BOX_DATA_STATUS_OFFSET, static_cast<uint16_t>(box_statuses[link]));
        if (!reply_append(replies, data)) {
            KI_LOG(logger, SYSTEM_ERROR, "Queue insertion failed");
            return KI_ERROR;
        }
        KI_LOG(logger, ACTIVITY, "Sending BOX_INFORMATION_DATA to interactive with box id [%d] and box status [%d]",
               box_id, box_statuses[link]);

        message_struct *response = reply_create(info, request, l->listing_frame_size, BOX_INFORMATION_RESPONSE);
        if (response == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message create failed");
            return KI_ERROR;
        }
        console_frame_put_u16(response, l->box_response_box_id, box);
        if (!reply_append(replies, response)) {
            KI_LOG(logger, SYSTEM_ERROR, "Queue insertion failed");
            return KI_ERROR;
        }
        KI_LOG(logger, ACTIVITY, "Sending BOX_INFORMATION_RESPONSE to interactive");
    }
    return KI_SUCCESS;
}

int interface_info_get_active_user_list(interface_info_struct *info, const message_struct *request,
                                        const interface_user_record_struct *users, int count, queue_struct *replies,
                                        logger_object_struct *logger) {
    const console_layout_struct *l = info->layout;
    // The header is always sent, even when there are no users.
    message_struct *header = reply_create(info, request, l->listing_frame_size, USER_INFORMATION_HEADER);
    if (header == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
        return KI_ERROR;
    }
    if (!reply_append(replies, header)) {
        KI_LOG(logger, SYSTEM_ERROR, "queue append failed.");
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY, "Sending USER_INFORMATION_HEADER to interactive");

    for (int i = 0; i < count; ++i) {
        // Records with user id 0 are skipped. For example, ids 5, 0 and 9 give a header, two data
        // frames and a response.
        if (users[i].user_id == 0) continue;
        message_struct *data = reply_create(info, request, l->user_data_frame_size, USER_INFORMATION_DATA);
        if (data == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
            return KI_ERROR;
        }
        console_frame_put_user_id(data, l->user_data_user_id, l, users[i].user_id);
        console_frame_put_u16(data, l->user_data_logon_status, static_cast<uint16_t>(users[i].logon_status));
        if (!reply_append(replies, data)) {
            KI_LOG(logger, SYSTEM_ERROR, "queue append failed");
            return KI_ERROR;
        }
        // With 2-byte user ids the logged id is cut to its low 16 bits.
        if (l->user_id_size == 2) {
            KI_LOG(logger, ACTIVITY, "Sending USER_INFORMATION_DATA for user id [%ld] with logon status flag [%d] to interactive",
                   static_cast<long>(static_cast<uint16_t>(users[i].user_id)), users[i].logon_status);
        } else {
            KI_LOG(logger, ACTIVITY,
                   "Sending USER_INFORMATION_DATA for user id [%ld] with logon status flag [%ld] to interactive",
                   static_cast<long>(users[i].user_id), static_cast<long>(users[i].logon_status));
        }
    }

    message_struct *response = reply_create(info, request, l->listing_frame_size, USER_INFORMATION_RESPONSE);
    if (response == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
        return KI_ERROR;
    }
    if (!reply_append(replies, response)) {
        KI_LOG(logger, SYSTEM_ERROR, "queue append failed");
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY, "Sending USER_INFORMATION_RESPONSE to interactive");
    return KI_SUCCESS;
}

// ---- The thread.

int interface_thread_queues_create(interface_thread_queues_struct *q) {
    *q = interface_thread_queues_struct{};
    // The struct is zeroed first, so when a creation fails the destroy call finds the queues not
    // yet made as null.
    queue_struct **all[] = {&q->events,          &q->realtime_input,  &q->interactive_input,
                            &q->interactive_replies, &q->realtime_frames, &q->closed_handles};
    for (queue_struct **queue : all) {
        *queue = queue_create();
        if (*queue == nullptr) {
            interface_thread_queues_destroy(q);
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

void interface_thread_queues_destroy(interface_thread_queues_struct *q) {
    // The five message queues are destroyed together with any messages still in them.
    // closed_handles is read as handles by interface_nw_closed_handle_next, so only that queue
    // itself is destroyed. The struct is zeroed afterwards.
    queue_struct *messages[] = {q->events, q->realtime_input, q->interactive_input, q->interactive_replies,
                                q->realtime_frames};
    for (queue_struct *queue : messages) message_queue_destroy(queue);
    queue_destroy(q->closed_handles);
    *q = interface_thread_queues_struct{};
}

namespace {

// Takes a new connection on the port, if one waits; it is sent the version frame.
int accept_console(interface_nw_info_struct *server, const message_struct *welcome, bool *accepted,
                   logger_object_struct *logger) {
    *accepted = false;
    int waiting = 0;
    // A 0 timeout makes this a poll. A status other than KI_SUCCESS or KI_ERROR means nobody is
    // waiting, and the function returns KI_SUCCESS with accepted false.
    const int status = interface_nw_info_get_client(server, &waiting, 0, logger);
    if (status == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_nw_info_get_client failed");
        return KI_ERROR;
    }
    if (status != KI_SUCCESS) return KI_SUCCESS;
    // Only KI_SUCCESS marks a client as accepted. Other statuses that are not KI_ERROR leave
    // accepted false without failing.
    const int added = interface_nw_info_process_incoming_clients(server, ACCEPT_INCOMING_CLIENTS, welcome, logger);
    if (added == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "interface_nw_info_process_incoming_clients failed");
        return KI_ERROR;
    }
    *accepted = added == KI_SUCCESS;
    return KI_SUCCESS;
}

int send_all(interface_nw_info_struct *server, queue_struct *frames, logger_object_struct *logger) {
    // Stops at the first KI_ERROR, leaving the rest of the frames in the queue. Other statuses go
    // on to the next frame.
    while (auto *frame = static_cast<message_struct *>(queue_getnext(frames))) {
        if (interface_nw_info_send_mesg(server, frame, logger) == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "interactive_nw_info_send_mesg failed");
            return KI_ERROR;
        }
    }
    return KI_SUCCESS;
}

}  // namespace

int interface_thread_do_work(interface_thread_args *a, interface_thread_queues_struct *q) {
    logger_object_struct *logger = a->logger;
    interface_info_struct *info = a->interface_info;
    interface_nw_info_struct *realtime = a->interface_nw_info_realtime;
    interface_nw_info_struct *interactive = a->interface_nw_info_interactive;

    // The flag is cleared only after the log rolls. A failed roll ends the thread with the flag
    // still set.
    if (a->day_change_flag->load() == 1) {
        logger_object_reinitialize(logger);
        // The file may have rolled already with the first event of the new day.
        if (event_log_roll(&info->event_log, interface_info_today(info), logger) != KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "interface_info_create_vesk_event_log_file failed");
            return KI_ERROR;
        }
        a->day_change_flag->store(0);
    }

    // Only a look at queue 19: the port waits below pace the pass, so a console request never
    // waits behind a long queue wait.
    if (shared_queue_get_elements_from_single_queue(a->interface_queue, q->events, 0) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_get_elements_from_single_queue failed");
        return KI_ERROR;
    }

    bool accepted = false;
    if (accept_console(realtime, info->welcome, &accepted, logger) != KI_SUCCESS) return KI_ERROR;
    // The notice goes into realtime_input before this pass receives from the realtime port, so the
    // new client's replay is queued in this same pass.
    if (accepted) {
        message_struct *notice = message_create(0, INCOMING_VESK_CONNECTION);
        if (notice == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
            return KI_ERROR;
        }
        if (queue_append(q->realtime_input, notice) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "queue append failed");
            message_destroy(notice);
            return KI_ERROR;
        }
    }
    // Each port gets at most one receive per pass, waiting up to receive_timeout. Handles of
    // clients found closed are gathered into closed_handles.
    if (interface_nw_info_recv_mesg(realtime, q->realtime_input, 1, a->receive_timeout, q->closed_handles, logger) ==
        KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_nw_info_recv_mesg failed");
        return KI_ERROR;
    }

    // An interactive client gets only the version frame; no notice is queued for it.
    if (accept_console(interactive, info->welcome, &accepted, logger) != KI_SUCCESS) return KI_ERROR;
    if (interface_nw_info_recv_mesg(interactive, q->interactive_input, 1, a->receive_timeout, q->closed_handles,
                                    logger) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "interface_nw_info_recv_mesg failed");
        return KI_ERROR;
    }

    const int status = interface_info_process_message(info, q->events, q->realtime_input, q->interactive_input,
                                                      q->interactive_replies, q->realtime_frames, logger);
    if (status == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "interface_info_process_message failed");
        return KI_ERROR;
    }
    if (status == KI_RESTART) {
        KI_LOG(logger, PREV_LEVEL, "interface_info_process_message returned KI_RESTART");
        return KI_RESTART;
    }
    if (status == KI_TERMINATE) {
        KI_LOG(logger, PREV_LEVEL, "interface_info_process_message returned KI_TERMINATE");
        return KI_TERMINATE;
    }

    // Interactive replies go out before realtime frames. A send error on either port ends the
    // pass.
    if (send_all(interactive, q->interactive_replies, logger) != KI_SUCCESS ||
        send_all(realtime, q->realtime_frames, logger) != KI_SUCCESS) {
        return KI_ERROR;
    }
    if (interface_nw_info_send_pending(realtime, q->closed_handles, logger) == KI_ERROR ||
        interface_nw_info_send_pending(interactive, q->closed_handles, logger) == KI_ERROR) {
        KI_LOG(logger, PREV_LEVEL, "tcp_nw_info_send_pending failed");
        return KI_ERROR;
    }
    int handle = 0;
    // Empties closed_handles without further use, so each pass starts with it empty.
    while (interface_nw_closed_handle_next(q->closed_handles, &handle) == KI_SUCCESS) {
    }
    return KI_SUCCESS;
}

int interface_thread(void *arguments) {
    auto *a = static_cast<interface_thread_args *>(arguments);
    // Null arguments return KI_ERROR without touching reset_flag.
    if (a == nullptr) return KI_ERROR;
    interface_thread_queues_struct queues{};
    if (interface_thread_queues_create(&queues) != KI_SUCCESS) {
        KI_LOG(a->logger, SYSTEM_ERROR, "queue creation failed.");
        a->global->reset_flag.store(1);
        return KI_ERROR;
    }
    for (;;) {
        // The shared reset_flag is checked before every pass. When another thread has set it, the
        // thread frees its queues and exits with KI_EXITED.
        if (a->global->reset_flag.load() == 1) {
            interface_thread_queues_destroy(&queues);
            return KI_EXITED;
        }
        const int status = interface_thread_do_work(a, &queues);
        // Any other status (KI_ERROR, KI_RESTART or KI_TERMINATE) frees the queues, sets
        // reset_flag, and is returned.
        if (status == KI_SUCCESS) continue;
        interface_thread_queues_destroy(&queues);
        a->global->reset_flag.store(1);
        return status;
    }
}
