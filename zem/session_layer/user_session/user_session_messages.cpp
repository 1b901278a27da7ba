// Messages the user session makes itself: the logoff request and the user query for the trading
// host, and the sign-on refusals for a client in each market's layout.
#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "logger.h"
#include "session_layer/user_session/user_session_internal.h"
#include "zem_main/mkt_config.h"

namespace {

constexpr uint8_t BLANK = ' ';

// Trader id, log time 0, two blanks as alpha char, transcode, error code, zero time stamps (0 and
// the floating-point 0.0 share their bytes) and the message length.
void header_write(uint8_t *data, const user_header_layout &header, int32_t trader_id, int16_t transcode,
                  int16_t error_code, uint16_t length) {
    // The trader id is 4 or 2 bytes wide, depending on the layout, and is written big-endian at
    // offset 0.
    if (header.trader_id_size == 4) {
        put_be32(data, static_cast<uint32_t>(trader_id));
    } else {
        put_be16(data, static_cast<uint16_t>(trader_id));
    }
    std::memset(data + header.log_time, 0, 4);
    data[header.alpha_char] = BLANK;
    data[header.alpha_char + 1] = BLANK;
    put_be16(data + header.transcode, static_cast<uint16_t>(transcode));
    put_be16(data + header.error_code, static_cast<uint16_t>(error_code));
    // Zeroes everything from the first time stamp up to the length field. This relies on
    // time_stamp_1 lying before message_length in the layout.
    std::memset(data + header.time_stamp_1, 0, header.message_length - header.time_stamp_1);
    put_be16(data + header.message_length, length);
}

// Adds a log line to message_create; a null result is passed on to the caller.
message_struct *created(uint16_t length, logger_object_struct *logger) {
    message_struct *message = message_create(length, NORMAL_MESSAGE);
    if (message == nullptr)
        KI_LOG(logger, SYSTEM_ERROR, "message_create failed");
    return message;
}

// Markets whose refusal of an invalid user names the user id.
bool names_invalid_user_id(const mkt_config_info_struct *market) {
    // Without a market config, the generic invalid-user text is used.
    return market != nullptr && (market->market_type == MARKET_FO || market->market_type == MARKET_CD ||
                                 market->market_type == MARKET_RDM);
}

// Builds the refusal in the given layout: a header with USER_SIGNON_RESPONSE and the error code,
// blanks up to the text, then the text chosen by error code. Routing fields are copied from the
// request so the refusal goes back to the same client connection.
message_struct *signon_response_create(const signon_response_layout &layout, const message_struct *request,
                                       int16_t error_code, const mkt_config_info_struct *market,
                                       logger_object_struct *logger) {
    message_struct *response = created(layout.length, logger);
    if (response == nullptr)
        return nullptr;
    const user_header_layout &header = *layout.header;
    uint8_t *data = response->data;
    header_write(data, header, request->user_id, USER_SIGNON_RESPONSE, error_code, layout.length);
    // Blanks fill the space from the header's end to the text. The long header is 40 bytes, since
    // it is asserted equal to its sign-on user id offset, so cm gets 12 blanks and fo 14; the
    // short header's 38 gives cd 14.
    std::memset(data + header.size, BLANK, layout.text - header.size);

    char *text = reinterpret_cast<char *>(data + layout.text);
    // Example: cm has 180 - 52 = 128 bytes, so snprintf cuts a text longer than 127 characters.
    const size_t room = layout.length - layout.text;  // the text and its NUL stay inside the message
    switch (error_code) {
        case SIGNON_ERROR_ALREADY_SIGNED_ON:
            std::snprintf(text, room, "%s", "The user is already signed on.");
            break;
        case SIGNON_ERROR_TRY_AGAIN:
            std::snprintf(text, room, "%s", "System not able to complete your request. Please try again.");
            break;
        case SIGNON_ERROR_INVALID_USER:
            if (names_invalid_user_id(market)) {
                std::snprintf(text, room, "Dealer does not exist in the VORL system.User id %ld is invalid",
                              static_cast<long>(request->user_id));
            } else {
                std::snprintf(text, room, "%s", "Dealer does not exist in the VORL system.");
            }
            break;
        // An unknown error code gets no text, only the header and the blanks.
        default:
            break;
    }

    response->transcode = USER_SIGNON_RESPONSE;
    response->message_type = request->message_type;
    response->user_id = request->user_id;
    response->tws_nw_handle = request->tws_nw_handle;
    response->link_index = request->link_index;
    response->tws_index = request->tws_index;
    return response;
}

}  // namespace

// Logoff request for the host: a header-only message of header.size bytes, with LOGOFF_TRANSCODE
// and error code 0, addressed to the record's user, link and user type.
message_struct *user_session_info_container_create_user_logoff_message(
    user_session_info_container_struct *container, const user_session_info_struct *record,
    logger_object_struct *logger) {
    const user_header_layout &header = user_session_header(container);
    message_struct *request = created(header.size, logger);
    if (request == nullptr)
        return nullptr;
    header_write(request->data, header, record->user_id, LOGOFF_TRANSCODE, 0, header.size);
    request->transcode = LOGOFF_TRANSCODE;
    request->user_id = record->user_id;
    request->link_index = record->link_index;
    request->message_type = record->user_type;
    return request;
}

// User query for the host, sized to the header. The box id starts where log time does, and the
// query time stamp ends at the transcode, so every byte from log time to the transcode is written.
// 'A' goes in the first time-stamp byte, then blanks fill the space to the length field.
message_struct *user_session_info_container_create_user_query_message(
    user_session_info_container_struct *container, const user_session_info_struct *record,
    logger_object_struct *logger) {
    const user_header_layout &header = user_session_header(container);
    message_struct *query = created(header.size, logger);
    if (query == nullptr)
        return nullptr;
    uint8_t *data = query->data;
    const box_comm_info_container_struct *box = container->box_comm_info_container;
    if (header.trader_id_size == 4) {
        put_be32(data, static_cast<uint32_t>(record->user_id));
    } else {
        put_be16(data, static_cast<uint16_t>(record->user_id));
    }
    // With no box controller, the box id is 0.
    put_be16(data + header.query_box_id, static_cast<uint16_t>(box != nullptr ? box->box_id : 0));
    put_be32(data + header.query_time_stamp, record->request_sent_timer);
    put_be16(data + header.transcode, static_cast<uint16_t>(USER_QUERY_REQUEST));
    put_be16(data + header.error_code, 0);
    data[header.query_state] = USER_QUERY_ALPHA;
    std::memset(data + header.query_state + 1, BLANK, header.message_length - header.query_state - 1);
    put_be16(data + header.message_length, header.size);
    query->transcode = USER_QUERY_REQUEST;
    query->user_id = record->user_id;
    query->link_index = record->link_index;
    query->message_type = record->user_type;
    return query;
}

// The three builders differ only in layout: cm is 180 bytes with the long header, cd is 180 with
// the short header, and fo is 182 with the long header and its text at 54.
message_struct *cm_user_signon_response_create(const message_struct *request, int16_t error_code,
                                               const mkt_config_info_struct *mkt_config_info,
                                               logger_object_struct *logger) {
    return signon_response_create(SIGNON_RESPONSE_CM, request, error_code, mkt_config_info, logger);
}

message_struct *cd_user_signon_response_create(const message_struct *request, int16_t error_code,
                                               const mkt_config_info_struct *mkt_config_info,
                                               logger_object_struct *logger) {
    return signon_response_create(SIGNON_RESPONSE_CD, request, error_code, mkt_config_info, logger);
}

message_struct *fo_user_signon_response_create(const message_struct *request, int16_t error_code,
                                               const mkt_config_info_struct *mkt_config_info,
                                               logger_object_struct *logger) {
    return signon_response_create(SIGNON_RESPONSE_FO, request, error_code, mkt_config_info, logger);
}
