// Request side of the user session: what the client sides send up (requests, returning flushes,
// disconnections, validation failures, secondary journal requests), the sign-on admission, the
// trader id stamp on every request and the logoff of a slot from any cause.
#include <bit>
#include <cstring>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "interface_module/user_link_info.h"
#include "logger.h"
#include "queue.h"
#include "session_layer/user_session/user_session_internal.h"
#include "zem_main/mkt_config.h"

namespace {

// Where one batch of requests goes.
struct request_context {
    // Record store that every handler reads and changes. Handlers index its user_session_info_list
    // by tws_index, and its valid list, per-link counts and user index change on sign-on.
    user_session_info_container_struct *container;
    queue_struct *request_queue;      // to request processing
    queue_struct *client_side_queue;  // back down the side the batch came from
    queue_struct *fix_send_queue;     // to the FIX send thread
    logger_object_struct *logger;
};

unsigned long sequence_of(const message_struct *message) {
    return message->sequence_number;
}

// Returns KI_SUCCESS so that a dropped message does not stop the batch loop. Only real failures
// end the loop in user_session_info_container_process_input_request_messages.
int discard(message_struct *message) {
    message_destroy(message);
    return KI_SUCCESS;
}

// The reason is written into the message before it is handed over.
// user_session_info_container_initiate_user_logoff then owns the message: it destroys it, drops
// it, or queues it. Callers must not touch the message afterwards. KI_ERROR from here ends the
// whole batch.
int logoff(const request_context &c, message_struct *message, uint16_t reason) {
    message->reason_code = reason;
    if (user_session_info_container_initiate_user_logoff(c.container, message, c.request_queue,
                                                         c.client_side_queue, c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR, "user_session_info_container_initiate_user_logoff failed");
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

// The gateway's refusal of a sign-on, in the market's layout, to the client side.
int send_signon_refusal(const request_context &c, const message_struct *request, int16_t error_code) {
    // CM and SLBM markets get the cm layout. Any other market with 2-byte user ids gets the cd
    // layout. Everything else, including a null market config, gets the fo layout. For example, an
    // FO-type market with user_id_size 4 falls through to fo_user_signon_response_create.
    const mkt_config_info_struct *market = c.container->mkt_config_info;
    message_struct *response;
    if (market != nullptr && (market->market_type == MARKET_CM || market->market_type == MARKET_SLBM)) {
        response = cm_user_signon_response_create(request, error_code, market, c.logger);
    } else if (market != nullptr && market->user_id_size == 2) {
        response = cd_user_signon_response_create(request, error_code, market, c.logger);
    } else {
        response = fo_user_signon_response_create(request, error_code, market, c.logger);
    }
    // The response is a new message built from the request. The request stays with the caller,
    // which destroys it itself when this returns KI_ERROR.
    if (response == nullptr)
        return KI_ERROR;
    if (user_session_append(c.client_side_queue, response, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    // Both branches only log. The refusal has already been queued whatever the error code is.
    if (error_code == SIGNON_ERROR_INVALID_USER) {
        KI_LOG(c.logger, EVENT,
               "Sent user sigon response for userid [%ld] of message type[%d], Tws Nw handle [%d] and tws "
               "index [%u] "
               "with error code [%d]",
               static_cast<long>(request->user_id), request->message_type, request->tws_nw_handle,
               request->tws_index, error_code);
    } else {
        KI_LOG(c.logger, EVENT,
               "Sent user signon response for userid [%ld] of message type [%d], Tws Nw handle [%d] having "
               "tws index "
               "[%u] with error code [%d]",
               static_cast<long>(request->user_id), request->message_type, request->tws_nw_handle,
               request->tws_index, error_code);
    }
    return KI_SUCCESS;
}

// The sign-on is admitted on link: the user joins the valid users, its client side learns the
// link and the request goes on to the trading host.
int add_user(const request_context &c, user_session_info_struct *record, message_struct *request,
             uint16_t link) {
    user_session_info_container_struct *container = c.container;
    // The slot number comes from the record's position, not from the request. It is used to index
    // user_logoff_in_progress and the user index.
    const uint16_t slot = user_session_slot_of(container, record);
    // Appends the record at position users, then counts it. Every admitted user therefore sits in
    // the first users entries of the valid list.
    container->valid_user_session_info_list[container->users++] = record;
    record->user_id = request->user_id;
    record->user_type = request->message_type;
    record->link_index = link;
    // A new user starts in USER_LOGON_IN_PROGRESS. Until the host confirms, on_user_request passes
    // only SYSTEM_INFORMATION_IN up and treats LOGOFF_TRANSCODE locally.
    record->logon_status = USER_LOGON_IN_PROGRESS;
    record->validation_flag = KI_FORWARD_MESSAGE;
    record->login_count = USER_SESSION_NO_LOGIN_COUNT;
    record->request_sent_timer = 0;
    record->immediate_query = 0;
    record->status_query_flag = 0;
    record->status_query_count = 0;
    record->final_flush_sent = 0;
    // This per-link count is what on_signon compares with the box's max_users_per_box. It rises
    // here, before the sign-on reaches the host.
    ++container->connected_users_count[link];
    // Clears the flag that user_session_info_container_initiate_user_logoff sets to 1 when it
    // drops a connection on this slot.
    container->user_logoff_in_progress[slot].store(0);
    // From here on, user_session_index_find finds this user id. A second sign-on with the same id
    // is then refused as already signed on.
    user_session_index_insert(container, record->user_id, slot);
    request->link_index = link;
    KI_LOG(c.logger, EVENT,
           "Added new user [%ld]of user type[%d] having Tws Nw handle [%d] with tws index [%u] and link "
           "index [%u], "
           "sequence number [%lu]",
           static_cast<long>(record->user_id), record->user_type, record->tws_nw_handle, slot, link,
           sequence_of(request));

    message_struct *notification = message_create(0, UPDATE_LINK_INDEX);
    // The request is destroyed here because this function owns it once it is called. The record
    // stays counted and indexed.
    if (notification == nullptr) {
        KI_LOG(c.logger, SYSTEM_ERROR, "message_create failed");
        message_destroy(request);
        return KI_ERROR;
    }
    // The notification copies the request's handle, index, type and user id, so the client side
    // can match it to the connection that signed on.
    notification->link_index = link;
    notification->tws_nw_handle = request->tws_nw_handle;
    notification->tws_index = request->tws_index;
    notification->message_type = request->message_type;
    notification->user_id = request->user_id;
    if (user_session_append(c.client_side_queue, notification, c.logger) != KI_SUCCESS) {
        message_destroy(request);
        return KI_ERROR;
    }
    KI_LOG(c.logger, EVENT,
           "Sent UPDATE_LINK_INDEX notification having user id [%ld] for user type[%d], tws nw handle "
           "[%d],tws index "
           "[%u] and link index [%u]",
           static_cast<long>(record->user_id), record->user_type, record->tws_nw_handle, slot, link);
    // Copied before the append, because the request is handed to the queue and the log after it
    // must not read from it.
    const long user_id = record->user_id;
    const int user_type = record->user_type;
    const unsigned long sequence = sequence_of(request);
    if (user_session_append(c.request_queue, request, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(c.logger, EVENT,
           "Sent Login message to Processing Layer for userid [%ld] of user type [%d], sequence number [%lu]",
           user_id, user_type, sequence);
    return KI_SUCCESS;
}

// Sign-on of a bound connection without a user yet.
int on_signon(const request_context &c, user_session_info_struct *record, message_struct *request) {
    user_session_info_container_struct *container = c.container;
    // The first message of a connection with no user must be a sign-on. Any other transcode logs
    // the slot off with REASON_FIRST_MESSAGE_NOT_SIGNON and sends no refusal response.
    if (request->transcode != USER_SIGNON_REQUEST) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarding the Non-login message having message type[%d] with transcode [%d] from NEW user "
               "having "
               "tws_nw_handle[%d] and tws index [%u] with Sequence Number [%lu]",
               request->message_type, request->transcode, request->tws_nw_handle, request->tws_index,
               sequence_of(request));
        return logoff(c, request, REASON_FIRST_MESSAGE_NOT_SIGNON);
    }

    // CM and SLBM always, other markets with 4-byte user ids: the long form.
    const mkt_config_info_struct *market = container->mkt_config_info;
    // The short form is used only when a config exists, the market is neither CM nor SLBM, and
    // user_id_size is 2. For example, an FO-type market with user_id_size 2 uses
    // USER_HEADER_SHORT, while CM with user_id_size 2 still uses USER_HEADER_LONG.
    const bool long_form = market == nullptr || market->market_type == MARKET_CM ||
                           market->market_type == MARKET_SLBM || market->user_id_size != 2;
    const user_header_layout &form = long_form ? USER_HEADER_LONG : USER_HEADER_SHORT;
    int32_t user_id = 0;
    // The id is read big-endian at signon_user_id, as wide as the form's trader id. If the read
    // does not succeed, user_id stays 0, and the check below refuses it as an invalid user.
    if (form.trader_id_size == 4) {
        uint32_t value = 0;
        // A 32-bit value with the top bit set becomes negative as int32_t. For example, 0x80000000
        // turns into -2147483648 and fails the user_id < 1 test.
        if (user_session_read_be32(request, form.signon_user_id, &value))
            user_id = static_cast<int32_t>(value);
    } else {
        uint16_t value = 0;
        if (user_session_read_be16(request, form.signon_user_id, &value))
            user_id = value;
    }
    request->user_id = user_id;
    // The marker byte sits at index signon_marker, so the buffer needs at least signon_marker + 1
    // bytes. With signon_marker 10, an 11-byte request is complete and a 10-byte one is not.
    const bool complete = request->buffer_length > form.signon_marker;
    if (complete) {
        // Moves the user id to the start of the data, the place where on_user_request later stamps
        // the trader id. It then sets the sign-on marker byte.
        std::memcpy(request->data, request->data + form.signon_user_id, form.trader_id_size);
        request->data[form.signon_marker] = SIGNON_MARKER;
    } else {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Sign-on request of [%u] bytes from Tws Nw handle [%d] tws index [%u] is shorter than [%u] "
               "bytes, "
               "sequence number [%lu]",
               request->buffer_length, request->tws_nw_handle, request->tws_index, form.signon_marker + 1u,
               sequence_of(request));
    }

    // Short requests and ids of zero or below get a SIGNON_ERROR_INVALID_USER response first. The
    // same request message is then used for the logoff, since building the refusal does not
    // consume it.
    if (!complete || user_id < 1) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Invalid userid [%ld] having message type[%d] having Tws Nw handle [%d] tws index [%u], "
               "sequence number "
               "[%lu]",
               static_cast<long>(user_id), request->message_type, request->tws_nw_handle, request->tws_index,
               sequence_of(request));
        if (send_signon_refusal(c, request, SIGNON_ERROR_INVALID_USER) != KI_SUCCESS) {
            message_destroy(request);
            return KI_ERROR;
        }
        return logoff(c, request, REASON_INVALID_USER_ID);
    }

    // A user id already in the index on any slot blocks this sign-on. The existing session is left
    // as it is, and only the new connection is refused and logged off.
    const int existing = user_session_index_find(container, user_id);
    if (existing >= 0) {
        const user_session_info_struct &other = container->user_session_info_list[existing];
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Duplicate connection for userid [%ld] having message type [%d], from Tws Nw handle [%d] "
               "having tws "
               "index [%u], sequence number [%lu]. User status is [%s] and existing Tws Nw handle is [%d]",
               static_cast<long>(user_id), request->message_type, request->tws_nw_handle, request->tws_index,
               sequence_of(request), user_session_status_name(other.logon_status), other.tws_nw_handle);
        if (send_signon_refusal(c, request, SIGNON_ERROR_ALREADY_SIGNED_ON) != KI_SUCCESS) {
            message_destroy(request);
            return KI_ERROR;
        }
        return logoff(c, request, REASON_USER_ALREADY_SIGNED_ON);
    }

    // Entries still at USER_LINK_LIST_END after the lookup are skipped below. A user mapped to a
    // single link therefore tries only that link.
    uint16_t links[USER_LINK_LIST_SIZE] = {USER_LINK_LIST_END, USER_LINK_LIST_END};
    // A missing link table, or a user missing from it, leads to a logoff without any sign-on
    // response.
    if (container->user_link_info == nullptr ||
        user_link_info_get_user_info(container->user_link_info, user_id, links, c.logger) != KI_SUCCESS) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Initiating USER LOGOFF for user type[%d]as Userid [%ld] with Tws Nw handle [%d] is not found "
               "in the "
               "user_link_mapping table. sequence number [%lu]",
               request->message_type, static_cast<long>(user_id), request->tws_nw_handle,
               sequence_of(request));
        return logoff(c, request, REASON_USER_NOT_IN_LINK_TABLE);
    }

    // Stays REASON_ALL_LINKS_DOWN only if no link is active. Each active link that turns the user
    // away overwrites it, so the last such link decides the reason. For example, link A has no
    // rate budget and link B is full: the result is REASON_MAX_USERS_PER_BOX.
    uint16_t reason = REASON_ALL_LINKS_DOWN;
    const uint32_t now = user_session_now(container);
    // Links are tried in list order. The first active link with rate budget and room admits the
    // user, and later links are not looked at.
    for (uint16_t link : links) {
        const box_comm_info_struct *box =
            link == USER_LINK_LIST_END ? nullptr : user_session_box(container, link);
        if (box == nullptr)
            continue;
        if (box->link_active_flag.load() == 1) {
            // A rate control count below 1 means no logons are allowed on this link right now.
            // This is the only reason that later earns a SIGNON_ERROR_TRY_AGAIN response.
            if (container->box_rate_control_count[link].load() < 1) {
                reason = REASON_LOGON_NOT_ALLOWED;
            } else if (static_cast<int>(container->connected_users_count[link]) <
                       box->max_users_per_box.load()) {
                return add_user(c, record, request, link);
            } else {
                reason = REASON_MAX_USERS_PER_BOX;
            }
            continue;
        }
        // An inactive link with a nonzero timer counts as a box logon under way. The subtraction
        // is unsigned, so a start stamp later than now wraps to a huge gap and falls outside the
        // window. For example, a start at 1000 and now at 1500 is inside the window if that window
        // is at least 500.
        const uint32_t logon_started = box->link_inactivity_timer.load();
        if (logon_started != 0 && now - logon_started <= USER_SESSION_BOX_LOGON_WINDOW_MS) {
            KI_LOG(c.logger, BUSINESS_ERROR,
                   "Initiating USER LOGOFF for Userid [%ld] of message type [%d] with Tws Nw handle [%d] tws "
                   "index "
                   "[%u] reason code [%d] sequence number [%lu]",
                   static_cast<long>(user_id), request->message_type, request->tws_nw_handle,
                   request->tws_index, REASON_BOX_LOGON_IN_PROGRESS, sequence_of(request));
            // A box logon inside its window ends the search at once, even if a later link in the
            // list might admit the user.
            return logoff(c, request, REASON_BOX_LOGON_IN_PROGRESS);
        }
    }

    // Only REASON_LOGON_NOT_ALLOWED sends a sign-on response. ALL_LINKS_DOWN and MAX_USERS_PER_BOX
    // log off without one.
    if (reason == REASON_LOGON_NOT_ALLOWED &&
        send_signon_refusal(c, request, SIGNON_ERROR_TRY_AGAIN) != KI_SUCCESS) {
        message_destroy(request);
        return KI_ERROR;
    }
    KI_LOG(c.logger, BUSINESS_ERROR,
           "Initiating USER LOGOFF for Userid [%ld] having user type [%d] with Tws Nw handle [%d] tws index "
           "[%u] "
           "reason code [%d] sequence number [%lu]",
           static_cast<long>(user_id), request->message_type, request->tws_nw_handle, request->tws_index,
           reason, sequence_of(request));
    return logoff(c, request, reason);
}

// A request of a signed-on user: it leaves with the session's trader id and link.
int on_user_request(const request_context &c, user_session_info_struct *record, message_struct *request) {
    user_session_info_container_struct *container = c.container;
    const user_header_layout &header = user_session_header(container);
    const long user_id = record->user_id;
    // The header size check keeps the trader id write below within the buffer. Shorter frames are
    // dropped, and the user stays signed on.
    if (request->buffer_length < header.size) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "Discarding message of [%u] bytes from user [%ld] having user type[%d]: shorter than its header. "
            "sequence number [%lu]",
            request->buffer_length, user_id, record->user_type, sequence_of(request));
        return discard(request);
    }
    // Whatever the client put in the first 2 or 4 bytes is overwritten, big-endian, with the
    // session's own user id.
    if (header.trader_id_size == 4) {
        put_be32(request->data, static_cast<uint32_t>(record->user_id));
    } else {
        put_be16(request->data, static_cast<uint16_t>(record->user_id));
    }
    request->user_id = record->user_id;

    const box_comm_info_struct *box = user_session_box(container, record->link_index);
    // With the user's link down, the request is dropped while the session is kept. No logoff is
    // started here.
    if (box == nullptr || box->link_active_flag.load() != 1) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "For user [%ld] having user type[%d] the link active flag for the link index [%u] is FALSE. So "
            "discarding message sequence number [%lu]",
            user_id, record->user_type, record->link_index, sequence_of(request));
        return discard(request);
    }
    // Once a logoff during logon has set this flag, every later request on the slot is dropped.
    if (record->status_query_flag == 1) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "Status query sent for user [%ld] of user type[%d]. So discarding message, sequence number [%lu]",
            user_id, record->user_type, sequence_of(request));
        return discard(request);
    }
    // Stamped so the processing side knows which box the request goes to.
    request->link_index = record->link_index;

    switch (record->logon_status) {
        case USER_LOGGED_ON:
            // A logged-on user's logoff is both recorded here, with its reason and timer, and
            // forwarded to the host like any other request. Every other transcode goes up
            // unchanged.
            if (request->transcode == LOGOFF_TRANSCODE) {
                user_session_mark_logoff(container, record);
                record->logoff_reason = REASON_USER_LOGOFF_REQUESTED;
                record->request_sent_timer = user_session_now(container);
                KI_LOG(c.logger, EVENT,
                       "Received Log off Message from user for user type [%d]. Status of user [%ld] set to "
                       "LOGOFF_IN_PROGRESS. Also started the request sent timer. sequence number [%lu]",
                       record->user_type, user_id, sequence_of(request));
            }
            // The append result is returned as it is, so a queue failure ends the batch.
            return user_session_append(c.request_queue, request, c.logger);

        case USER_LOGON_IN_PROGRESS:
            if (request->transcode == SYSTEM_INFORMATION_IN) {
                KI_LOG(c.logger, EVENT, "Received SYSTEM_INFORMATION_IN from user [%ld] having user type[%d]",
                       user_id, record->user_type);
                // The host learns from the third time stamp whether a FIX client signs on.
                const double marker = record->user_type == USER_TYPE_FIX ? 1.0 : 0.0;
                // bit_cast keeps the double's IEEE bit pattern, and put_be64 writes it in network
                // order. A FIX user's 1.0 therefore goes out as 0x3FF0000000000000, and everyone
                // else gets all zero bytes.
                put_be64(request->data + header.time_stamp_3, std::bit_cast<uint64_t>(marker));
                if (user_session_append(c.request_queue, request, c.logger) != KI_SUCCESS)
                    return KI_ERROR;
                KI_LOG(c.logger, EVENT, "Sent SYSTEM_INFORMATION_IN for user [%ld] having user type[%d]",
                       user_id, record->user_type);
                return KI_SUCCESS;
            }
            // A logoff before the host has confirmed is not forwarded. The status query flags are
            // set instead, and the frame is dropped.
            if (request->transcode == LOGOFF_TRANSCODE) {
                KI_LOG(c.logger, EVENT, "Received LOGOFF_TRANSCODE from user [%ld] having user type[%d]",
                       user_id, record->user_type);
                user_session_mark_logoff(container, record);
                record->logoff_reason = REASON_USER_LOGOFF_REQUESTED;
                record->status_query_flag = 1;
                record->immediate_query = 1;
                KI_LOG(c.logger, EVENT,
                       "Status of user [%ld] of user type[%d] set to LOGOFF_IN_PROGRESS.Also set the request "
                       "sent "
                       "timer. sequence number [%lu]",
                       user_id, record->user_type, sequence_of(request));
                return discard(request);
            }
            // Any other transcode sent during logon is dropped, and the user stays in logon.
            KI_LOG(c.logger, BUSINESS_ERROR,
                   "Discarding the message with transcode [%d] for user [%ld] having user type[%d], as this "
                   "transcode "
                   "is not allowed inlogon process. sequence number [%lu]",
                   request->transcode, user_id, record->user_type, sequence_of(request));
            return discard(request);

        case USER_LOGOFF_IN_PROGRESS:
            KI_LOG(c.logger, BUSINESS_ERROR,
                   "Status of user [%ld] having user type [%d] is LOGOFF_IN_PROGRESS. So discarding message, "
                   "sequence "
                   "number [%lu]",
                   user_id, record->user_type, sequence_of(request));
            return discard(request);

        // A status outside the three known ones drops the request and leaves the record unchanged.
        default:
            KI_LOG(c.logger, SYSTEM_ERROR,
                   "Status of user [%ld] having user type[%d] is Invalid [%d]. Surely a bug, sequence number "
                   "[%lu]",
                   user_id, record->user_type, record->logon_status, sequence_of(request));
            return discard(request);
    }
}

// ---- Handlers, by tag

int on_normal_message(const request_context &c, message_struct *message) {
    KI_LOG(c.logger, ACTIVITY, "Received NORMAL_MESSAGE message from Validation Layer.");
    user_session_info_container_struct *container = c.container;
    // The slot check comes before the list is indexed by tws_index.
    if (!user_session_slot_valid(container, message)) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarding message having Invalid tws index [%u] or Invalid tws_nw_handle[%d] message type "
               "[%d].",
               message->tws_index, message->tws_nw_handle, message->message_type);
        return discard(message);
    }
    user_session_info_struct *record = &container->user_session_info_list[message->tws_index];
    // There are three outcomes besides success. KI_DO_NOT_FORWARD drops the message. KI_REJECTED
    // logs the slot off with REASON_CLIENT_SEQUENCE_FAILED. Any other value destroys the message
    // and ends the batch.
    const int status = user_session_info_req_network_validate(record, message, c.logger);
    if (status == KI_DO_NOT_FORWARD) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarded Message with message type [%d] tws nw handle [%d] with tws index [%u], sequence "
               "number [%lu]",
               message->message_type, message->tws_nw_handle, message->tws_index, sequence_of(message));
        return discard(message);
    }
    if (status == KI_REJECTED) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Initiating USER LOGOFF for User having user type [%d] and Tws Nw handle [%d] tws index [%u] "
               "reason code "
               "[%d] sequence number [%lu]",
               record->user_type, message->tws_nw_handle, message->tws_index, REASON_CLIENT_SEQUENCE_FAILED,
               sequence_of(message));
        return logoff(c, message, REASON_CLIENT_SEQUENCE_FAILED);
    }
    if (status != KI_SUCCESS) {
        KI_LOG(c.logger, SYSTEM_ERROR,
               " Surely a Bug, validate return invalid:valiadtion_status is [%d]. Message tag [%d], Message "
               "type[%d], "
               "tws nw handle [%d] with tws index [%u], sequence numer [%lu]",
               status, message->tag, message->message_type, message->tws_nw_handle, message->tws_index,
               sequence_of(message));
        message_destroy(message);
        return KI_ERROR;
    }

    uint16_t transcode = 0;
    // The transcode is read from the container's header layout. If the read does not succeed, the
    // transcode stays 0.
    user_session_read_be16(message, user_session_header(container).transcode, &transcode);
    message->transcode = static_cast<int16_t>(transcode);
    // A user_id of 0 means the slot has no admitted user yet, so the frame is taken as a sign-on
    // attempt.
    return record->user_id == 0 ? on_signon(c, record, message) : on_user_request(c, record, message);
}

// The client side closed the connection: the slot's user is deleted.
int on_user_logoff_flush(const request_context &c, message_struct *message) {
    user_session_info_container_struct *container = c.container;
    if (!user_session_slot_valid(container, message)) {
        KI_LOG(
            c.logger, BUSINESS_ERROR,
            "Discarding USER_LOGOFF_FLUSH message having invalid tws index [%u] for tws_nw_handle[%d] having "
            "message type[%d]",
            message->tws_index, message->tws_nw_handle, message->message_type);
        return discard(message);
    }
    KI_LOG(c.logger, EVENT,
           "Received a USER_LOGOFF_FLUSH message for user [%ld] having user type[%d] with tws nw handle [%d] "
           "with tws "
           "index [%u] from Validation Layer",
           static_cast<long>(message->user_id), message->message_type, message->tws_nw_handle,
           message->tws_index);
    user_session_info_struct *record = &container->user_session_info_list[message->tws_index];
    // The slot is deleted only if the flush belongs to the connection now on the slot and that
    // user is already logging off. A flush for an older connection, or for a slot not in logoff,
    // changes nothing.
    if (message->tws_nw_handle == record->tws_nw_handle && record->logon_status == USER_LOGOFF_IN_PROGRESS) {
        // Captured before the delete, so the log shows the values the record held.
        const long user_id = record->user_id;
        const int user_type = record->user_type;
        const unsigned link = record->link_index;
        user_session_info_container_delete_user(container, message->tws_index);
        KI_LOG(c.logger, EVENT,
               "The user [%ld] having user type [%d] and tws_nw_handle[%d], tws index [%u] and link index "
               "[%u] is "
               "deleted from ZEM and status_query flag is reset",
               user_id, user_type, message->tws_nw_handle, message->tws_index, link);
    }
    // The flush message is destroyed in every case.
    return discard(message);
}

// Down the trader-workstation side, then the FIX side, then on towards the host network.
int on_box_logoff_flush(const request_context &c, message_struct *message) {
    // A flush makes two passes through here. With TWS type it is retyped to FIX and sent to the
    // FIX send thread. When it comes back with FIX type, or arrives with any other type, it goes
    // on to request processing.
    if (message->message_type == USER_TYPE_TWS) {
        KI_LOG(c.logger, EVENT,
               "Received a BOX_LOGOFF_FLUSH message of message type [%d] for link index [%u] from Validation "
               "Layer",
               message->message_type, message->link_index);
        message->message_type = USER_TYPE_FIX;
        // Copied before the append, because the message then belongs to the FIX send queue.
        const unsigned link = message->link_index;
        if (user_session_append(c.fix_send_queue, message, c.logger) != KI_SUCCESS)
            return KI_ERROR;
        KI_LOG(
            c.logger, EVENT,
            "Forwarded BOX_LOGOFF_FLUSH message with message type[%d] and link index [%u] to fix send thread",
            USER_TYPE_FIX, link);
        return KI_SUCCESS;
    }
    KI_LOG(
        c.logger, EVENT,
        "Received a BOX_LOGOFF_FLUSH message of message type [%d] for link index [%u] from fix send thread",
        message->message_type, message->link_index);
    return user_session_append(c.request_queue, message, c.logger);
}

int on_client_failure(const request_context &c, message_struct *message) {
    KI_LOG(c.logger, EVENT,
           "Received %s message having message type[%d] for tws nw handle [%d] having tws index [%u] reason "
           "code [%d]",
           message_tag_name(message->tag), message->message_type, message->tws_nw_handle, message->tws_index,
           message->reason_code);
    // Both CLIENT_DISCONNECTED and CLIENT_VALIDATION_FAILURE come here. The reason code the client
    // side put in the message becomes the logoff reason.
    return logoff(c, message, message->reason_code);
}

// A secondary journal download the host asked for, back from behind the client's earlier messages.
int on_secondary_journal(const request_context &c, message_struct *message) {
    user_session_info_container_struct *container = c.container;
    if (!user_session_slot_valid(container, message)) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarding SECONDARY_JOURNAL_DOWNLOAD_REQUEST message having invalid tws index [%u] for "
               "tws_nw_handle[%d] having message type[%d]",
               message->tws_index, message->tws_nw_handle, message->message_type);
        return discard(message);
    }
    const user_session_info_struct *record = &container->user_session_info_list[message->tws_index];
    const long user_id = record->user_id;
    // The slot may have taken a new connection since the host asked. A request for the old handle
    // is dropped.
    if (message->tws_nw_handle != record->tws_nw_handle) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarding SECONDARY_JOURNAL_DOWNLOAD_REQUEST of tws nw handle [%d] as tws index [%u] now "
               "has tws nw "
               "handle [%d]. sequence number [%lu]",
               message->tws_nw_handle, message->tws_index, record->tws_nw_handle, sequence_of(message));
        return discard(message);
    }
    const box_comm_info_struct *box = user_session_box(container, record->link_index);
    if (box == nullptr || box->link_active_flag.load() != 1) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "For user [%ld] the link active flag for the link index [%u] is FALSE. So discarding message, "
               "sequence "
               "number [%lu]",
               user_id, record->link_index, sequence_of(message));
        return discard(message);
    }
    if (record->status_query_flag == 1) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Status query sent for user [%ld]. So discarding message, sequence number [%lu]", user_id,
               sequence_of(message));
        return discard(message);
    }
    // Unlike ordinary requests, a journal download needs a fully logged-on user. A user still in
    // logon has it dropped.
    if (record->logon_status != USER_LOGGED_ON) {
        KI_LOG(c.logger, BUSINESS_ERROR,
               "Discarding the SECONDARY_JOURNAL_DOWNLOAD_REQUEST as user [%ld] is not LOGGED_ON having the "
               "tws_nw_handle[%d] and tws index [%u] for link index [%u] sequence number[%lu]",
               user_id, message->tws_nw_handle, message->tws_index, record->link_index, sequence_of(message));
        return discard(message);
    }
    // Retagged so that request processing takes it as an ordinary message.
    message->tag = NORMAL_MESSAGE;
    message->link_index = record->link_index;
    // Copied before the append, since the message is handed to the queue.
    const int32_t handle = message->tws_nw_handle;
    const unsigned long sequence = sequence_of(message);
    if (user_session_append(c.request_queue, message, c.logger) != KI_SUCCESS)
        return KI_ERROR;
    KI_LOG(c.logger, EVENT,
           "Sending SECONDARY_JOURNAL_DOWNLOAD message to Processing Layer for USER [%ld] with "
           "tws_nw_handle[%d] for "
           "link index [%u] sequence number[%lu]",
           user_id, handle, record->link_index, sequence);
    return KI_SUCCESS;
}

typedef int (*request_handler)(const request_context &c, message_struct *message);

struct request_route {
    uint16_t tag;
    request_handler handler;
};

// Two tags share on_client_failure. A new tag needs a row here, otherwise its messages reach
// on_unknown_tag and are dropped.
constexpr request_route REQUEST_ROUTES[] = {
    {NORMAL_MESSAGE, on_normal_message},
    {USER_LOGOFF_FLUSH, on_user_logoff_flush},
    {BOX_LOGOFF_FLUSH, on_box_logoff_flush},
    {CLIENT_DISCONNECTED, on_client_failure},
    {CLIENT_VALIDATION_FAILURE, on_client_failure},
    {SECONDARY_JOURNAL_DOWNLOAD_REQUEST, on_secondary_journal},
};

int on_unknown_tag(const request_context &c, message_struct *message) {
    KI_LOG(c.logger, BUSINESS_ERROR,
           "Invalid message tag [%d] having message type[%d]. Discarding message with userid [%ld], tws nw "
           "handle [%d] "
           "with tws index [%u], sequence number [%lu]",
           message->tag, message->message_type, static_cast<long>(message->user_id), message->tws_nw_handle,
           message->tws_index, sequence_of(message));
    return discard(message);
}

// Linear search over the table; the first row with the tag wins.
request_handler request_handler_for(uint16_t tag) {
    for (const request_route &route : REQUEST_ROUTES) {
        if (route.tag == tag)
            return route.handler;
    }
    return on_unknown_tag;
}

}  // namespace

int user_session_info_container_process_input_request_messages(
    user_session_info_container_struct *container, queue_struct *input_queue, queue_struct *request_queue,
    queue_struct *client_side_queue, queue_struct *fix_send_queue, logger_object_struct *logger) {
    // Every message taken in this call is handled under one hold of records_lock. If the guard is
    // not held, nothing is read from the input queue.
    user_session_records_guard guard(container->records_lock);
    if (!guard.held()) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
        return KI_ERROR;
    }
    const request_context c{container, request_queue, client_side_queue, fix_send_queue, logger};
    // Each handler takes ownership of its message. The loop ends when queue_getnext returns null,
    // or at the first handler failure. In that case the messages not yet taken stay in
    // input_queue.
    while (auto *message = static_cast<message_struct *>(queue_getnext(input_queue))) {
        if (request_handler_for(message->tag)(c, message) != KI_SUCCESS)
            return KI_ERROR;
    }
    return KI_SUCCESS;
}

// Ends a slot's session in a way that depends on its state. Every path consumes the message: it is
// dropped, destroyed, or queued down or up. A logoff message to request processing is sent only
// for a logged-on user.
int user_session_info_container_initiate_user_logoff(user_session_info_container_struct *container,
                                                     message_struct *message, queue_struct *request_queue,
                                                     queue_struct *client_side_queue,
                                                     logger_object_struct *logger) {
    if (!user_session_slot_valid(container, message)) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Discarding message having Invalid tws index [%u] or Invalid tws_nw_handle[%d] message type "
               "[%d].",
               message->tws_index, message->tws_nw_handle, message->message_type);
        // The slot check comes before the list is indexed, as in on_normal_message.
        return discard(message);
    }
    user_session_info_struct *record = &container->user_session_info_list[message->tws_index];

    // No connection is bound to the slot, so the message itself goes down as DROP_CLIENT. The slot
    // is flagged as logging off.
    if (record->tws_nw_handle == USER_SESSION_NO_HANDLE) {
        message->tag = DROP_CLIENT;
        message->message_type = record->user_type;
        container->user_logoff_in_progress[message->tws_index].store(1);
        // Frames of the connection queued behind this notification must not bind the slot.
        record->dropped_tws_nw_handle = message->tws_nw_handle;
        KI_LOG(logger, EVENT,
               "Sending DROP_CLIENT having message type[%d], to Validation Layer as User corresponding to "
               "tws nw handle "
               "[%d] and tws index [%u] not found. ",
               message->message_type, message->tws_nw_handle, message->tws_index);
        return user_session_append(client_side_queue, message, logger);
    }
    // A logoff for a connection other than the one bound to the slot is ignored, so the current
    // connection is left alone.
    if (record->tws_nw_handle != message->tws_nw_handle) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Discarding the message having message type [%d], as Nw handle mismatch. The tws nw handle in "
               "received "
               "message is[%d] and in user session object is[%d] for tws index [%u]",
               message->message_type, message->tws_nw_handle, record->tws_nw_handle, message->tws_index);
        return discard(message);
    }
    // A connection bound without an admitted user has nothing on the host to log off. It is
    // flushed straight back down the client side.
    if (record->user_id == 0) {
        user_session_mark_logoff(container, record);
        user_session_mark_final_flush(record);
        message->tag = USER_LOGOFF_FLUSH;
        KI_LOG(logger, EVENT,
               "Sent USER_LOGOFF_FLUSH message for user type [%d]for tws index [%u] having tws nw handle "
               "[%d] to "
               "Validation Layer",
               record->user_type, message->tws_index, message->tws_nw_handle);
        return user_session_append(client_side_queue, message, logger);
    }

    const long user_id = record->user_id;
    switch (record->logon_status) {
        case USER_LOGGED_ON: {
            // The triggering message's reason is kept on the record before the message is
            // destroyed.
            record->logoff_reason = message->reason_code;
            user_session_mark_logoff(container, record);
            KI_LOG(logger, EVENT,
                   "Status of user [%ld] of user type[%d] with nw handle [%d] having tws index [%u] set to "
                   "LOGOFF_IN_PROGRESS. reason code [%d]",
                   user_id, record->user_type, record->tws_nw_handle, message->tws_index,
                   message->reason_code);
            message_destroy(message);
            // The logoff sent up is built from the record, not from the triggering message.
            message_struct *request =
                user_session_info_container_create_user_logoff_message(container, record, logger);
            if (request == nullptr) {
                KI_LOG(logger, SYSTEM_ERROR, "create_user_logoff_message failed");
                return KI_ERROR;
            }
            if (user_session_append(request_queue, request, logger) != KI_SUCCESS)
                return KI_ERROR;
            KI_LOG(logger, EVENT,
                   "Sent user logoff message for user id [%ld] having user type[%d] to Processing Layer",
                   user_id, record->user_type);
            // The timer is stamped only after the logoff message has been queued.
            record->request_sent_timer = user_session_now(container);
            return KI_SUCCESS;
        }
        case USER_LOGON_IN_PROGRESS:
            record->logoff_reason = message->reason_code;
            user_session_mark_logoff(container, record);
            // As with a user's own logoff during logon, nothing goes to the host now. The flags
            // stop further requests on the slot.
            record->status_query_flag = 1;
            record->immediate_query = 1;
            KI_LOG(logger, EVENT,
                   "Status of user [%ld] having user type [%d], with nw handle [%d] having tws index [%u] "
                   "set to "
                   "LOGOFF_IN_PROGRESS. Also set the request sent timer reason code [%d]",
                   user_id, record->user_type, record->tws_nw_handle, message->tws_index,
                   message->reason_code);
            return discard(message);
        case USER_LOGOFF_IN_PROGRESS:
            // A logoff already under way is not started again.
            return discard(message);
        default:
            KI_LOG(logger, BUSINESS_ERROR,
                   "The user [%ld] of user type [%d], with tws nw handle [%d] having tws index [%u] having "
                   "logon_status "
                   "flag [%d] is already deleted from zem. Surely a bug",
                   user_id, record->user_type, record->tws_nw_handle, message->tws_index,
                   record->logon_status);
            user_session_mark_logoff(container, record);
            user_session_mark_final_flush(record);
            // Copied from the record so that the flush sent down carries the slot's user id.
            message->user_id = record->user_id;
            message->tag = USER_LOGOFF_FLUSH;
            KI_LOG(logger, EVENT,
                   "Sent USER_LOGOFF_FLUSH for user id [%ld] having user type [%d] and tws nw handle [%d] "
                   "having tws "
                   "index [%u]",
                   user_id, record->user_type, message->tws_nw_handle, message->tws_index);
            return user_session_append(client_side_queue, message, logger);
    }
}
