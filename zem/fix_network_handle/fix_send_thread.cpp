// The FIX send thread and the client notifications it applies to the FIX client table:
// admission or refusal of the clients waiting for the box logon, logoff and drop of a client,
// its link, and the box logoff flush on its way back to the user session module.
#include "fix_network_handle/fix_send_thread.h"

#include <algorithm>
#include <string>

#include <quickfix/Exceptions.h>
#include <quickfix/fix42/Logout.h>

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_session_utils.h"
#include "interface_module/vesk_event.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_main/thread_args.h"

namespace {

// Two sources are drained together. Index 0 is the box communication queue and index 1 the user
// session queue, and each has a local batch at the same index.
constexpr int FIX_SEND_BATCH_COUNT = 2;

// A failure is logged on the object's own logger rather than the caller's and returned as
// KI_ERROR, so every caller returns before it touches the client table.
int enter_lock(FixNwInfoClass *object) {
    if (ki_sync_info_enter_critical_section(object->fix_critical_section) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(object->logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
    return KI_ERROR;
}

// Returns KI_ERROR when the lock cannot be left; callers pass that on in place of their own
// status.
int leave_lock(FixNwInfoClass *object) {
    if (ki_sync_info_leave_critical_section(object->fix_critical_section) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(object->logger, SYSTEM_ERROR, "ki_sync_info_leave_critical_section failed");
    return KI_ERROR;
}

// Slot of a client index, false when it lies outside the table. The value logged for an index
// outside is the 16-bit difference.
bool slot_of(const FixSessionInfoContainerClass *table, uint16_t tws_index, uint16_t *slot) {
    // Example with index_base 100 and max_sessions 50: index 120 gives slot 20 and true, while
    // index 90 gives a difference of -10, which is stored as slot 65526 and returns false.
    const int difference = static_cast<int>(tws_index) - table->index_base;
    *slot = static_cast<uint16_t>(difference);
    return difference >= 0 && difference < table->max_sessions;
}

// A Logout without Text to the client's session, through the handle-checked send. The engine's
// refusals are logged; the caller frees the client all the same.
void send_logout(const FIX::SessionID &session_id, int32_t handle, uint16_t slot, logger_object_struct *logger) {
    FIX42::Logout logout;
    try {
        // SessionNotFound is caught ahead of the general FIX::Exception so that each gets its own
        // log line. Neither reaches the caller, which goes on to the cleanup.
        FIX::sendToTarget(logout, session_id, handle);
    } catch (FIX::SessionNotFound &e) {
        KI_LOG(logger, EVENT,
               "Exception in SendtoTarget for sending logout request for session[%s] index [%u] fix nw handle "
               "[%d]reason [%s]",
               session_id.toString().c_str(), slot, handle, e.what());
    } catch (FIX::Exception &e) {
        KI_LOG(logger, EVENT, "Send to Target failed for session [%s] index [%u]fix nw handle [%d], reason [%s]",
               session_id.toString().c_str(), slot, handle, e.what());
    }
}

// Frees the slot unless another client has taken it while the lock was let go for the send.
int cleanup_if_same_client(FixNwInfoClass *object, uint16_t slot, int32_t handle, logger_object_struct *logger) {
    if (enter_lock(object) != KI_SUCCESS) return KI_ERROR;
    FixSessionInfoContainerClass *table = object->fix_client_list;
    // The handle read before the lock was let go identifies the client. If it is equal, the same
    // connection still owns the slot. If it differs, including FIX_NO_NW_HANDLE after another
    // cleanup, the slot is left to whoever holds it now.
    if (table->fix_session_info[slot].fix_nw_handle == handle) {
        table->fixSessionInfoContainerCleanupSession(slot, logger);
    } else {
        KI_LOG(logger, EVENT, "fix index [%u] now holds fix nw handle [%d] instead of [%d]; not cleaned up", slot,
               table->fix_session_info[slot].fix_nw_handle, handle);
    }
    // A failed leave becomes KI_ERROR even when the cleanup itself ran.
    return leave_lock(object);
}

// Every client whose sign-on request is still held gets a Logout and is freed.
int disconnect_held_signons(FixNwInfoClass *object, logger_object_struct *logger) {
    FixSessionInfoContainerClass *table = object->fix_client_list;
    for (uint16_t slot = 0; slot < table->max_sessions; ++slot) {
        // The lock is taken once per slot and let go before the send. The engine threads are
        // therefore never held off for the whole walk, and no Logout is sent under the lock.
        if (enter_lock(object) != KI_SUCCESS) return KI_ERROR;
        fix_session_info_struct *record = &table->fix_session_info[slot];
        // A held client needs both the pending flag and a live handle. The handle and whether a
        // session id exists are read now, because the record can change once the lock is left.
        const bool matched = record->signon_pending == 1 && record->fix_nw_handle != FIX_NO_NW_HANDLE;
        const bool has_session_id = record->session_id != nullptr;
        const int32_t handle = record->fix_nw_handle;
        FIX::SessionID *copy = nullptr;
        // Only KI_ERROR ends the walk. For any other result a null copy simply skips the Logout.
        if (matched && fixNwInfoGetCopyOfSessionId(record->session_id, &copy, logger) == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "fixNwInfoGetCopyOfSessionId failed");
            leave_lock(object);
            return KI_ERROR;
        }
        // The copy belongs to this function from here on, so every exit after this point deletes
        // it.
        if (leave_lock(object) != KI_SUCCESS) {
            delete copy;
            return KI_ERROR;
        }
        if (copy != nullptr) {
            FIX42::Logout logout;
            try {
                // The handle read under the lock goes with the send, so a Logout can only reach
                // the connection that was held.
                FIX::sendToTarget(logout, *copy, handle);
            } catch (FIX::Exception &e) {
                KI_LOG(logger, EVENT, "Send to Target failed for session[%s] index [%u]fix nw handle [%d], reason [%s]",
                       copy->toString().c_str(), slot, handle, e.what());
            }
            delete copy;
        }
        // A cleanup needs the match and a session id, both read under the lock; the handle is
        // checked again inside so that a newer client in the slot survives.
        if (matched && has_session_id && cleanup_if_same_client(object, slot, handle, logger) != KI_SUCCESS) {
            return KI_ERROR;
        }
    }
    KI_LOG(logger, EVENT, "All new fix clients disconnected");
    return KI_SUCCESS;
}

// The client that a USER_LOGOFF_FLUSH or DROP_CLIENT names gets a Logout and is freed; the
// flush goes back to the user session module, the drop ends here.
int disconnect_named_client(FixNwInfoClass *object, message_struct *message, logger_object_struct *logger) {
    // Read first because the tag decides the ending. USER_LOGOFF_FLUSH is forwarded to the user
    // session module, and any other tag, such as DROP_CLIENT, is destroyed here.
    const bool flush = message->tag == USER_LOGOFF_FLUSH;
    if (enter_lock(object) != KI_SUCCESS) {
        message_destroy(message);
        return KI_ERROR;
    }
    FixSessionInfoContainerClass *table = object->fix_client_list;
    uint16_t slot = 0;
    // An index outside the table frees the message and gives KI_INCOMPLETE, whether it was a flush
    // or a drop.
    if (!slot_of(table, message->tws_index, &slot)) {
        KI_LOG(logger, EVENT,
               "Discarding message having message tag[%d] as invalid fix session index [%u]. because Maximum fix "
               "session index is [%u].",
               message->tag, slot, table->max_sessions);
        message_destroy(message);
        return leave_lock(object) == KI_SUCCESS ? KI_INCOMPLETE : KI_ERROR;
    }
    fix_session_info_struct *record = &table->fix_session_info[slot];
    // When no client or a different connection holds the slot, nothing is logged out or freed. A
    // flush still travels on so the user session module receives it; a drop ends here. Both return
    // KI_INCOMPLETE.
    if (record->fix_nw_handle == FIX_NO_NW_HANDLE || record->fix_nw_handle != message->tws_nw_handle) {
        // Copied under the lock so that the log lines after the leave do not read the table.
        const int32_t record_handle = record->fix_nw_handle;
        if (leave_lock(object) != KI_SUCCESS) {
            message_destroy(message);
            return KI_ERROR;
        }
        if (!flush) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Discarding DROP CLIENT message as the tws nw handle [%d] in message for tws index [%u] does not "
                   "match with tws nw handle [%d] in the client list.",
                   message->tws_nw_handle, slot, record_handle);
            message_destroy(message);
            return KI_INCOMPLETE;
        }
        KI_LOG(logger, BUSINESS_ERROR,
               "Sending USER_LOGOFF_FLUSH message as the tws nw handle [%d] in message for tws index [%u] does not "
               "match with tws nw handle [%d] in the client list.",
               message->tws_nw_handle, slot, record_handle);
        if (shared_queue_insert_single_element_with_sempost(object->user_session_queue, message,
                                                            object->user_session_semaphore) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
            message_destroy(message);
            return KI_ERROR;
        }
        return KI_INCOMPLETE;
    }
    FIX::SessionID *copy = nullptr;
    // Only KI_ERROR from the copy ends the function; a null copy further on just means no Logout
    // is sent.
    if (fixNwInfoGetCopyOfSessionId(record->session_id, &copy, logger) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "fixNwInfoGetCopyOfSessionId failed");
        message_destroy(message);
        leave_lock(object);
        return KI_ERROR;
    }
    const int32_t handle = record->fix_nw_handle;
    // A client whose cleanup is already in progress gets no Logout, but the cleanup below still
    // runs for it when the handle matches.
    const bool gone = record->cleanup_in_progress == 1;
    if (leave_lock(object) != KI_SUCCESS) {
        delete copy;
        message_destroy(message);
        return KI_ERROR;
    }
    // The Logout is sent outside the lock. This is why cleanup_if_same_client must check the
    // handle again afterwards.
    if (!gone && copy != nullptr) send_logout(*copy, handle, slot, logger);
    delete copy;
    if (cleanup_if_same_client(object, slot, handle, logger) != KI_SUCCESS) {
        message_destroy(message);
        return KI_ERROR;
    }
    // A drop is consumed here with KI_SUCCESS. A flush continues to the user session module, which
    // then owns it once it has been inserted.
    if (!flush) {
        KI_LOG(logger, EVENT, "Discarding DROP CLIENT message after cleanup for tws nw handle [%d] tws index [%u]",
               message->tws_nw_handle, slot);
        message_destroy(message);
        return KI_SUCCESS;
    }
    KI_LOG(logger, EVENT, "Sending USER_LOGOFF_FLUSH message for tws nw handle [%d] tws index [%u]",
           message->tws_nw_handle, slot);
    if (shared_queue_insert_single_element_with_sempost(object->user_session_queue, message,
                                                        object->user_session_semaphore) != KI_SUCCESS) {
        // If the insertion fails, the message is still ours and is destroyed here; on success the
        // queue holds it.
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

}  // namespace

int FixNwInfoClass::fixNwInfoProcessIncomingClients(int operation, logger_object_struct *log) {
    if (enter_lock(this) != KI_SUCCESS) return KI_ERROR;
    // Any operation other than ACCEPT_INCOMING_CLIENTS is refused with KI_INCOMPLETE after the
    // lock is left, and no client changes.
    if (operation != ACCEPT_INCOMING_CLIENTS) {
        KI_LOG(log, SYSTEM_ERROR, "Invalid operation [%d] specified", operation);
        return leave_lock(this) == KI_SUCCESS ? KI_INCOMPLETE : KI_ERROR;
    }
    FixSessionInfoContainerClass *table = fix_client_list;
    // Only the first active_count entries of active_list are walked. Null entries and clients that
    // are not held (signon_pending != 1) are skipped.
    for (uint16_t i = 0; i < table->active_count; ++i) {
        fix_session_info_struct *record = table->active_list[i];
        if (record == nullptr || record->signon_pending != 1) continue;
        message_struct *request = record->signon_request;
        if (request != nullptr) {
            // The held sign-on request moves into the local queue. If the append fails, the walk
            // stops with KI_ERROR and clients later in the list stay held.
            if (queue_append(jd_output_request_queue, request) != KI_SUCCESS) {
                KI_LOG(log, SYSTEM_ERROR, "queue append failed.");
                leave_lock(this);
                return KI_ERROR;
            }
            KI_LOG(log, EVENT, "Sent user signon request for userid [%ld] , Nw handle [%d] and tws index [%u]",
                   static_cast<long>(request->user_id), request->tws_nw_handle, request->tws_index);
        }
        // Cleared even for a pending client that has no request. From now on deliver_locked no
        // longer discards this client's responses because of the pending flag.
        record->signon_pending = 0;
        record->signon_request = nullptr;
    }
    if (leave_lock(this) != KI_SUCCESS) return KI_ERROR;
    // With no request collected, nothing is posted to the user session module.
    if (queue_getcount(jd_output_request_queue) == 0) return KI_SUCCESS;
    // All the collected requests go in one insertion with one semaphore post, made after the lock
    // has been left.
    if (shared_queue_insert_with_sempost(user_session_queue, jd_output_request_queue, user_session_semaphore) !=
        KI_SUCCESS) {
        KI_LOG(log, SYSTEM_ERROR, "shared_queue_insert failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int FixNwInfoClass::fixNwInfoDisconnectClient(message_struct *message, int16_t disconnect_type,
                                              logger_object_struct *log) {
    // FIX_DISCONNECT_HELD_SIGNONS does not use or free the message, so its caller keeps ownership.
    // Every other type goes to the named-client path, which takes the message on every path.
    if (disconnect_type == FIX_DISCONNECT_HELD_SIGNONS) return disconnect_held_signons(this, log);
    return disconnect_named_client(this, message, log);
}

int FixNwInfoClass::fixNwInfoUpdateLinkIndex(message_struct *message, uint16_t number_of_links,
                                             logger_object_struct *log) {
    if (enter_lock(this) != KI_SUCCESS) return KI_ERROR;
    int status = KI_SUCCESS;
    uint16_t slot = 0;
    // The link is checked first. With number_of_links 4, link index 4 is refused with KI_NOT_FOUND
    // before the slot or handle is looked at.
    if (message->link_index >= number_of_links) {
        KI_LOG(log, PREV_LEVEL,
               "Received invalid link index [%u] fix nw handle[%d] in the message. Hence not updating link index.",
               message->link_index, message->tws_nw_handle);
        status = KI_NOT_FOUND;
    } else if (!slot_of(fix_client_list, message->tws_index, &slot)) {
        KI_LOG(log, EVENT,
               "Discarding message having invalid fix session index [%u]. Because Maximum fix session index is [%u]. ",
               slot, fix_client_list->max_sessions);
        status = KI_INCOMPLETE;
    } else {
        fix_session_info_struct *record = &fix_client_list->fix_session_info[slot];
        if (record->fix_nw_handle == FIX_NO_NW_HANDLE || record->fix_nw_handle != message->tws_nw_handle) {
            KI_LOG(log, BUSINESS_ERROR,
                   "Discarding message as the fix nw handle [%d] in message for fix index [%u] does not match with "
                   "fix nw handle [%d] in the client list. ",
                   message->tws_nw_handle, slot, record->fix_nw_handle);
            status = KI_INCOMPLETE;
        } else {
            // Only a record held by the same connection takes the new link index.
            record->link_index = message->link_index;
            KI_LOG(log, PREV_LEVEL, "Link index [%u] added for fix network handle [%d]", message->link_index,
                   message->tws_nw_handle);
        }
    }
    // A failed leave replaces the status with KI_ERROR. The message is never freed here; the
    // caller frees it.
    return leave_lock(this) == KI_SUCCESS ? status : KI_ERROR;
}

int FixNwInfoClass::fixNwInfoProcessBoxLogoffFlush(message_struct *message, logger_object_struct *log) {
    // The flush is forwarded unchanged. On failure it is destroyed here; on success the user
    // session queue owns it.
    if (shared_queue_insert_single_element_with_sempost(user_session_queue, message, user_session_semaphore) !=
        KI_SUCCESS) {
        KI_LOG(log, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Plain-function entry points used by the thread below. Each forwards to the member for the same
// operation with no checks of its own, so the object must not be null.
int fix_nw_info_process_incoming_clients(FixNwInfoClass *object, int operation, logger_object_struct *logger) {
    return object->fixNwInfoProcessIncomingClients(operation, logger);
}

int fix_nw_info_disconnect_client(FixNwInfoClass *object, message_struct *message, int16_t disconnect_type,
                                  logger_object_struct *logger) {
    return object->fixNwInfoDisconnectClient(message, disconnect_type, logger);
}

int fix_nw_info_update_link_index(FixNwInfoClass *object, message_struct *message, uint16_t number_of_links,
                                  logger_object_struct *logger) {
    return object->fixNwInfoUpdateLinkIndex(message, number_of_links, logger);
}

int fix_nw_info_process_boxlogoff_flush(FixNwInfoClass *object, message_struct *message,
                                        logger_object_struct *logger) {
    return object->fixNwInfoProcessBoxLogoffFlush(message, logger);
}

int fix_nw_info_send_mesg(FixNwInfoClass *object, message_struct *message, logger_object_struct *logger) {
    return object->fixNwInfoSendMesg(message, logger);
}

// ---- The thread

namespace {

int insert_console_event(fix_nw_handler_send_thread_args *a, message_struct *event) {
    // Console events go to the interface queue without a semaphore post. On failure the caller
    // still owns the event and frees it.
    return shared_queue_insert_single_element(a->interface_queue, event);
}

// Queue 22: the box controller admits or refuses the clients waiting for the box logon.
int on_box_message(fix_nw_handler_send_thread_args *a, message_struct *message) {
    logger_object_struct *logger = a->logger;
    switch (message->tag) {
    // The message is destroyed whatever the outcome. Only KI_ERROR stops the thread; KI_INCOMPLETE
    // from a bad operation counts as handled.
    case CONNECTION_ACCEPT: {
        KI_LOG(logger, EVENT, "Received %s message.", "CONNECTION_ACCEPT");
        const int status = fix_nw_info_process_incoming_clients(a->fix_nw_info, ACCEPT_INCOMING_CLIENTS, logger);
        message_destroy(message);
        if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "fix_nw_info_process_incoming_clients()failed");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    }
    case NEW_CONNECTION_REJECT: {
        KI_LOG(logger, EVENT, "Received %s message.", "NEW_CONNECTION_REJECT");
        // The console is told of the refused box logon before the held clients are logged out and
        // freed.
        message_struct *event = vesk_event_create(REASON_BOX_LOGON_FAILED, VESK_EVENT_NO_USER, VESK_EVENT_NO_EXTRA_INFO);
        if (event == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
            message_destroy(message);
            return KI_ERROR;
        }
        KI_LOG(logger, EVENT, "Sent VESK_MESSAGE to Interface Thread with reason code [%d].", event->reason_code);
        if (insert_console_event(a, event) != KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "Shared queue insertion failed.");
            message_destroy(event);
            message_destroy(message);
            return KI_ERROR;
        }
        // With FIX_DISCONNECT_HELD_SIGNONS the message is not taken, so it is destroyed just after
        // by this function.
        const int status =
            fix_nw_info_disconnect_client(a->fix_nw_info, message, FIX_DISCONNECT_HELD_SIGNONS, logger);
        message_destroy(message);
        if (status == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "fix_nw_info_disconnect_client() failed.");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    }
    default:
        // An unknown tag is logged and dropped, and the thread carries on.
        KI_LOG(logger, SYSTEM_ERROR, "Invalid message tag [%d]", message->tag);
        message_destroy(message);
        return KI_SUCCESS;
    }
}

// A logoff flush or drop of one client: the client is logged out and freed, the console told.
int on_client_end(fix_nw_handler_send_thread_args *a, message_struct *message) {
    logger_object_struct *logger = a->logger;
    KI_LOG(logger, EVENT, "Received %s message for fix nw handle [%d] and fix index [%u] with reason code [%d].",
           message_tag_name(message->tag), message->tws_nw_handle, message->tws_index, message->reason_code);
    // The disconnect takes the message, so the console event is made first.
    message_struct *event = vesk_event_create(message->reason_code, message->user_id, message->extra_info);
    if (event == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "creation of notification_message_ptr failed");
        message_destroy(message);
        return KI_ERROR;
    }
    // The disconnect owns the message on every path. Only KI_ERROR fails; KI_INCOMPLETE (unknown
    // slot or another connection) still sends the console event.
    if (fix_nw_info_disconnect_client(a->fix_nw_info, message, FIX_DISCONNECT_NAMED_CLIENT, logger) == KI_ERROR) {
        KI_LOG(logger, SYSTEM_ERROR, "fix_nw_info_disconnect_client() failed");
        message_destroy(event);
        return KI_ERROR;
    }
    KI_LOG(logger, EVENT, "Sent VESK_MESSAGE to Interface Thread with user id [%ld] and reason code [%d].",
           static_cast<long>(event->user_id), event->reason_code);
    // The event is ours until inserted, so a failed insertion destroys it here.
    if (insert_console_event(a, event) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(event);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Queue 21: responses and notifications of FIX users from the user session module.
int on_user_session_message(fix_nw_handler_send_thread_args *a, message_struct *message, uint32_t behind) {
    logger_object_struct *logger = a->logger;
    switch (message->tag) {
    case NORMAL_MESSAGE:
        // behind is the number of messages left in the batch after this one, recorded with the
        // arrival data before the delivery.
        logger_object_store_arrival_data(logger, message, behind);
        // fall through
    case SECONDARY_JOURNAL_DOWNLOAD_REQUEST:
        // The delivery takes the message. A refusal with KI_INCOMPLETE only drops that response;
        // KI_ERROR stops the thread.
        if (fix_nw_info_send_mesg(a->fix_nw_info, message, logger) == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "fix_nw_info_send_mesg() failed.");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    case USER_LOGOFF_FLUSH:
    case DROP_CLIENT:
        return on_client_end(a, message);
    case BOX_LOGOFF_FLUSH:
        KI_LOG(logger, EVENT, "Received BOX_LOGOFF_FLUSH message for link index [%u]. Forwarding the same.",
               message->link_index);
        if (fix_nw_info_process_boxlogoff_flush(a->fix_nw_info, message, logger) == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "fix_nw_info_process_boxlogoff_flush() failed");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    case UPDATE_LINK_INDEX: {
        KI_LOG(logger, EVENT,
               "Received UPDATE_LINK_INDEX notification for fix network handle [%d] and fix index [%u] with link "
               "index [%u].",
               message->tws_nw_handle, message->tws_index, message->link_index);
        // The update never frees the message, so it is destroyed here. KI_NOT_FOUND and
        // KI_INCOMPLETE count as handled.
        const int status = fix_nw_info_update_link_index(a->fix_nw_info, message, a->NUMBER_OF_LINKS, logger);
        message_destroy(message);
        if (status == KI_ERROR) {
            KI_LOG(logger, SYSTEM_ERROR, "fix_nw_info_update_link_index() failed");
            return KI_ERROR;
        }
        return KI_SUCCESS;
    }
    default:
        KI_LOG(logger, SYSTEM_ERROR, "Invalid message tag [%d]", message->tag);
        message_destroy(message);
        return KI_SUCCESS;
    }
}

// Without a FIX front end no FIX client exists; only the box logoff flush, which passes this
// thread on its way back to the user session, has somewhere to go.
int on_message_without_fix(fix_nw_handler_send_thread_args *a, message_struct *message) {
    // Every tag but BOX_LOGOFF_FLUSH is logged at activity level and dropped with success, so the
    // thread keeps running.
    if (message->tag != BOX_LOGOFF_FLUSH) {
        KI_LOG(a->logger, ACTIVITY, "No FIX front end: message tag [%d] discarded", message->tag);
        message_destroy(message);
        return KI_SUCCESS;
    }
    KI_LOG(a->logger, EVENT, "Received BOX_LOGOFF_FLUSH message for link index [%u]. Forwarding the same.",
           message->link_index);
    // The flush returns through the thread arguments' own return queue, because there is no FIX
    // object whose queue could be used.
    if (shared_queue_insert_single_element_with_sempost(a->user_session_return_queue, message,
                                                        a->user_session_semaphore) != KI_SUCCESS) {
        KI_LOG(a->logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(message);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// So many responses delivered, what has queued for the thread meanwhile is counted, so that what
// each client has waiting stays current while a long batch is delivered.
constexpr uint32_t WAITING_RECOUNT_INTERVAL = 64;

// The responses each client slot has waiting for the thread (responses_waiting): counted as they
// queue or are taken, and let go as each is handed on.
class waiting_responses {
  public:
    explicit waiting_responses(FixNwInfoClass *object) : object_(object), table_(object->fix_client_list) {
        // Sized to the client table on first use or after the table size changes, so any in-range
        // slot can be counted.
        if (object_->responses_waiting.slots() != table_->max_sessions)
            object_->responses_waiting.resize(table_->max_sessions);
    }

    // The batch holds what was just taken from the queue: all of it but what was counted there.
    void count_taken(queue_struct *batch) {
        // Example: five messages were counted ahead while queued and twelve are taken. Messages at
        // positions 5 to 11 are added, and the ahead count returns to 0. min keeps an ahead count
        // larger than the batch from reading past it.
        const uint32_t taken = queue_getcount(batch);
        if (taken == 0) return;
        for (uint32_t i = std::min(object_->responses_counted_ahead, taken); i < taken; ++i)
            add(static_cast<const message_struct *>(queue_read_at(batch, i)));
        object_->responses_counted_ahead = 0;
    }
    // What has been inserted into the queue since it was last counted or taken.
    void count_queued(shared_queue_struct *queue) {
        // The visit starts after the messages already counted ahead and returns the new position.
        // Each visited element passes through add.
        object_->responses_counted_ahead =
            shared_queue_visit(queue, object_->responses_counted_ahead, visit, this);
    }
    void take(const message_struct *message) {
        uint16_t slot = 0;
        // Let go when the message is handed on. It only matches an add because both go through
        // counted.
        if (counted(message, &slot)) object_->responses_waiting.take(slot, message->tws_nw_handle);
    }

  private:
    static void visit(const void *element, void *self) {
        static_cast<waiting_responses *>(self)->add(static_cast<const message_struct *>(element));
    }
    void add(const message_struct *message) {
        uint16_t slot = 0;
        if (counted(message, &slot)) object_->responses_waiting.add(slot, message->tws_nw_handle);
    }
    bool counted(const message_struct *message, uint16_t *slot) const {
        // Only NORMAL_MESSAGE responses with an in-range index are counted, so adds and takes
        // always pair up on the same slot and handle.
        return message->tag == NORMAL_MESSAGE && slot_of(table_, message->tws_index, slot);
    }
    FixNwInfoClass *object_;
    const FixSessionInfoContainerClass *table_;
};

}  // namespace

int fix_send_thread_do_work(fix_nw_handler_send_thread_args *a, queue_struct *box_batch,
                            queue_struct *user_session_batch) {
    // The box batch is handled completely before any user session message. Any status but
    // KI_SUCCESS stops the work with the rest left in the batch.
    while (auto *message = static_cast<message_struct *>(queue_getnext(box_batch))) {
        const int status = a->fix_nw_info != nullptr ? on_box_message(a, message) : on_message_without_fix(a, message);
        if (status != KI_SUCCESS) return KI_ERROR;
    }
    // Without a FIX object every user session message takes the path for no FIX front end, and
    // nothing is counted.
    if (a->fix_nw_info == nullptr) {
        while (auto *message = static_cast<message_struct *>(queue_getnext(user_session_batch)))
            if (on_message_without_fix(a, message) != KI_SUCCESS) return KI_ERROR;
        return KI_SUCCESS;
    }
    waiting_responses waiting(a->fix_nw_info);
    // The whole batch is counted before the first delivery, so each client's waiting memory
    // includes its own later responses.
    waiting.count_taken(user_session_batch);
    uint32_t delivered = 0;
    while (auto *message = static_cast<message_struct *>(queue_getnext(user_session_batch))) {
        // Taken before the delivery, so that waiting_behind in the send counts only the responses
        // after this one.
        waiting.take(message);
        if (on_user_session_message(a, message, queue_getcount(user_session_batch)) != KI_SUCCESS) return KI_ERROR;
        // The recount needs the user session queue. Without it, only the batch already taken is
        // counted.
        if (++delivered % WAITING_RECOUNT_INTERVAL == 0 && a->user_session_queue != nullptr)
            waiting.count_queued(a->user_session_queue);
        // Its time after the stop is up: the rest of the batch is left to be counted and freed.
        if (delivered % ZEM_DRAIN_CHECK_INTERVAL == 0 && zem_drain_out_of_time(a->drain_stage, a->reset_flag)) {
            zem_drain_give_up(a->drain_stage, queue_getcount(user_session_batch), a->logger);
            return KI_SUCCESS;
        }
    }
    return KI_SUCCESS;
}

int fix_nw_handler_send_thread(void *arguments) {
    auto *a = static_cast<fix_nw_handler_send_thread_args *>(arguments);
    if (a == nullptr) {
        // No arguments means no logger and no reset flag, so only a log line and KI_ERROR remain.
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    queue_struct *batches[FIX_SEND_BATCH_COUNT] = {queue_create(), queue_create()};
    shared_queue_struct *queues[FIX_SEND_BATCH_COUNT] = {a->box_comm_queue, a->user_session_queue};
    const char *failure = nullptr;
    // If either batch cannot be made, the loop never runs and the thread ends through the common
    // exit with the reset flag raised.
    if (batches[0] == nullptr || batches[1] == nullptr) failure = "malloc failed for input local queue.";
    // Every failure sets failure and continues, which ends the loop; a failed do_work breaks out
    // instead, having logged on its own.
    while (failure == nullptr) {
        // After the stop it delivers until the user session has nothing more for it.
        if (zem_drain_pass_begin(a->drain_stage, a->reset_flag, a->day_change_flag, a->logger) == KI_EXITED) {
            multiple_message_queues_destroy(batches, FIX_SEND_BATCH_COUNT);
            // Every answer has gone to the engine: the sessions end with their Logouts.
            fix_nw_info_end_sessions(a->fix_nw_info);
            return KI_EXITED;
        }
        // An acceptor that has stopped takes no more FIX clients: the gateway stops with it.
        if (fix_nw_info_check_fix_recv_thread_status(a->fix_nw_info) == KI_ERROR) {
            failure = "FIX acceptor has stopped: FIX clients can no longer connect";
            continue;
        }
        // A single semaphore wakes the wait for both queues; a timeout returns KI_QUEUE_EMPTY.
        const int status = shared_queue_get_elements_from_multiple_queues_with_semwait(
            queues, FIX_SEND_BATCH_COUNT, batches, a->timeout, a->semaphore);
        // Responses held for a Logon reply whose fate the acceptor's thread decided.
        if (a->fix_nw_info != nullptr) a->fix_nw_info->fixNwInfoSettleHeldResponses(a->logger);
        if (status == KI_QUEUE_EMPTY) continue;
        // Counted before do_work empties the batch, so the drain learns how many user session
        // messages this pass handled.
        const uint32_t given = queue_getcount(batches[1]);
        if (status == KI_ERROR) {
            failure = "retreival from shared queue failed.";
        } else if (fix_send_thread_do_work(a, batches[0], batches[1]) != KI_SUCCESS) {
            break;
        }
        // Reached after a retrieval failure as well, before the loop ends on failure.
        zem_drain_fix_send_handled(a->drain_stage, given);
    }
    if (failure != nullptr) KI_LOG(a->logger, SYSTEM_ERROR, "%s", failure);
    multiple_message_queues_destroy(batches, FIX_SEND_BATCH_COUNT);
    // Every exit other than the finished drain raises the reset flag and returns KI_ERROR.
    a->reset_flag->store(1);
    return KI_ERROR;
}
