// Spread requests of FIX clients: field checks, the untrimmed spread request they become, the
// two leg readers, and the handlers that queue the request to the user session module or
// answer with a reject.
#include "fix_network_handle/fix_spread_orders.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quickfix/FieldConvertors.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_request_fields.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "shared_queue.h"

using namespace fix_request_fields;

namespace {

// FIX tags read by the builders and leg readers.
constexpr int TAG_ACCOUNT = 1;
constexpr int TAG_CLORDID = 11;
constexpr int TAG_EXEC_INST = 18;
constexpr int TAG_ORDER_ID = 37;
constexpr int TAG_ORD_TYPE = 40;
constexpr int TAG_TIME_IN_FORCE = 59;
constexpr int TAG_CUSTOMER_OR_FIRM = 204;
constexpr int TAG_COMPLIANCE_ID = 376;
constexpr int TAG_CLEARING_ACCOUNT = 440;
constexpr int TAG_NO_LEGS = 555;
constexpr int TAG_LEG_PRICE = 566;
constexpr int TAG_LEG_SYMBOL = 600;
constexpr int TAG_LEG_SECURITY_ID = 602;
constexpr int TAG_LEG_PRODUCT = 607;
constexpr int TAG_LEG_SECURITY_TYPE = 609;
constexpr int TAG_LEG_MATURITY_DATE = 611;
constexpr int TAG_LEG_STRIKE_PRICE = 612;
constexpr int TAG_LEG_OPT_ATTRIBUTE = 613;
constexpr int TAG_LEG_SIDE = 624;
constexpr int TAG_LEG_ORDER_QTY = 685;
constexpr int TAG_LAST_MODIFIED_TIME = 6000;
constexpr int TAG_MULTILEG_ORD_TYPE = 6008;
constexpr int TAG_LEG_PUT_OR_CALL = 6009;
constexpr int TAG_LEG_CUM_QTY = 6011;
constexpr int TAG_CANCEL_REMAINING_QTY = 6013;

// Exclusive upper bound of quantities and of prices in hundredths.
constexpr long kQuantityLimit = 999999999L;
constexpr long kClOrdIdLimit = 2000000001L;
constexpr uint16_t kSettlementPeriod = 10;
constexpr uint16_t kBookTypeRegular = 1;
constexpr uint16_t kBookTypeAllOrNone = 2;

constexpr uint16_t kLeg2Flags = SPREAD_REQUEST_LEG_2_OFFSET + SPREAD_LEG_FLAGS_OFFSET;
constexpr uint16_t kLeg3Flags = SPREAD_REQUEST_LEG_3_OFFSET + SPREAD_LEG_FLAGS_OFFSET;

// Where one leg's fields go: the main body for the first leg, a leg block for the others.
struct leg_positions {
    uint16_t token;
    uint16_t instrument;
    uint16_t symbol;
    uint16_t expiry;
    uint16_t strike;
    uint16_t option_type;
    uint16_t side;
    uint16_t quantity;
    uint16_t quantity_copy;
    uint16_t filled;
    uint16_t price;
    uint16_t open_close;
    uint16_t user_type;
};

constexpr leg_positions kFirstLeg = {
    ORDER_REQUEST_TOKEN_OFFSET,     ORDER_REQUEST_INSTRUMENT_OFFSET,  ORDER_REQUEST_SYMBOL_OFFSET,
    ORDER_REQUEST_EXPIRY_OFFSET,    ORDER_REQUEST_STRIKE_OFFSET,      ORDER_REQUEST_OPTION_TYPE_OFFSET,
    ORDER_REQUEST_SIDE_OFFSET,      ORDER_REQUEST_QTY_OFFSET,         ORDER_REQUEST_QTY_COPY_OFFSET,
    ORDER_REQUEST_FILLED_QTY_OFFSET, ORDER_REQUEST_PRICE_OFFSET,      201,
    218,
};

constexpr leg_positions kLegBlock = {
    SPREAD_LEG_TOKEN_OFFSET,      SPREAD_LEG_INSTRUMENT_OFFSET, SPREAD_LEG_SYMBOL_OFFSET,
    SPREAD_LEG_EXPIRY_OFFSET,     SPREAD_LEG_STRIKE_OFFSET,     SPREAD_LEG_OPTION_TYPE_OFFSET,
    SPREAD_LEG_SIDE_OFFSET,       SPREAD_LEG_QTY_OFFSET,        SPREAD_LEG_QTY_COPY_OFFSET,
    SPREAD_LEG_FILLED_QTY_OFFSET, SPREAD_LEG_PRICE_OFFSET,      SPREAD_LEG_OPEN_CLOSE_OFFSET,
    SPREAD_LEG_USER_TYPE_OFFSET,
};

// Constant bytes of every spread request, including the leg prefill (blank symbols, -1 tokens
// and strikes); the rest of the area starts at zero.
struct constant_fill {
    uint16_t offset;
    uint16_t width;
    uint8_t value;
};
constexpr constant_fill kConstantFills[] = {
    {UNTRIMMED_ALPHA_CHAR_OFFSET, 2, ' '},  // the first leg's symbol once read
    {40, 1, ' '},
    {50, 4, ' '},
    {ORDER_REQUEST_TOKEN_OFFSET, 4, 0xFF},
    {ORDER_REQUEST_SYMBOL_OFFSET, ORDER_REQUEST_SYMBOL_SIZE, ' '},
    {ORDER_REQUEST_STRIKE_OFFSET, 4, 0xFF},
    {86, 5, ' '},
    {91, 3, ' '},
    {ORDER_REQUEST_ACCOUNT_OFFSET, ORDER_REQUEST_ACCOUNT_SIZE, ' '},
    {177, 24, ' '},
    {ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET, ORDER_REQUEST_CLEARING_ACCOUNT_SIZE, ' '},
    {219, 1, ' '},
    {SPREAD_REQUEST_LEG_2_OFFSET + SPREAD_LEG_TOKEN_OFFSET, 4, 0xFF},
    {SPREAD_REQUEST_LEG_2_OFFSET + SPREAD_LEG_SYMBOL_OFFSET, 10, ' '},
    {SPREAD_REQUEST_LEG_2_OFFSET + SPREAD_LEG_STRIKE_OFFSET, 4, 0xFF},
    {SPREAD_REQUEST_LEG_2_OFFSET + 32, 5, ' '},
    {SPREAD_REQUEST_LEG_2_OFFSET + 78, 1, ' '},
    {SPREAD_REQUEST_LEG_3_OFFSET + SPREAD_LEG_TOKEN_OFFSET, 4, 0xFF},
    {SPREAD_REQUEST_LEG_3_OFFSET + SPREAD_LEG_SYMBOL_OFFSET, 10, ' '},
    {SPREAD_REQUEST_LEG_3_OFFSET + SPREAD_LEG_STRIKE_OFFSET, 4, 0xFF},
    {SPREAD_REQUEST_LEG_3_OFFSET + 32, 5, ' '},
    {SPREAD_REQUEST_LEG_3_OFFSET + 78, 1, ' '},
};

void fill_constants(uint8_t *data, char request_kind, const fix_session_info_struct &client) {
    std::memset(data, 0, FIX_SPREAD_REQUEST_LENGTH);
    for (const constant_fill &fill : kConstantFills) {
        std::memset(data + fill.offset, fill.value, fill.width);
    }
    data[ORDER_REQUEST_REQUEST_KIND_OFFSET] = static_cast<uint8_t>(request_kind);
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_SPREAD_REQUEST_LENGTH);
    put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeRegular);
    put_be16(data + 216, kSettlementPeriod);
    put_be32(data + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    put_be32(data + ORDER_REQUEST_USER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    put_be16(data + ORDER_REQUEST_BRANCH_ID_OFFSET, static_cast<uint16_t>(client.branch_id));
    std::memcpy(data + ORDER_REQUEST_MEMBER_ID_OFFSET, client.member_id, FIX_MEMBER_ID_SIZE);
}


void put_quantity(uint8_t *leg, const leg_positions &at, double quantity) {
    uint32_t value = static_cast<uint32_t>(truncate_quantity(quantity));
    put_be32(leg + at.quantity, value);
    put_be32(leg + at.quantity_copy, value);
}

void throw_text(const char *text) { throw LogException(text); }

bool all_digits(const char *text, int count) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// LegMaturityDate: host seconds of 00:00 of that day.
void read_maturity(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at) {
    char date_text[9] = {0};
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_LEG_MATURITY_DATE), date_text, 8,
                                             TAG_LEG_MATURITY_DATE);
    // A text that is not a calendar date would give an expiry no contract has.
    int month = (date_text[4] - '0') * 10 + (date_text[5] - '0');
    int day = (date_text[6] - '0') * 10 + (date_text[7] - '0');
    if (!all_digits(date_text, 8) || month < 1 || month > 12 || day < 1 || day > 31) {
        fixNwInfoThrowInvalidValue(TAG_LEG_MATURITY_DATE);
    }
    fix_date_struct date = {0, 0, 0};
    put_be32(leg + at.expiry, static_cast<uint32_t>(DateToLong(&date, date_text, nullptr, "")));
}

// LegStrikePrice, put or call, LegOptAttribute of an option leg.
void read_option(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at) {
    double strike = decimal_value(fields.getFieldRef(TAG_LEG_STRIKE_PRICE));
    fixNwInfoValidateUpperValue(strike * 100, kQuantityLimit, TAG_LEG_STRIKE_PRICE);
    int32_t hundredths = 0;
    fixNwInfoConvertPricetoInteger(strike, &hundredths, 2, 100, TAG_LEG_STRIKE_PRICE);
    put_be32(leg + at.strike, static_cast<uint32_t>(hundredths));

    int put_or_call = int_value(fields.getFieldRef(TAG_LEG_PUT_OR_CALL));
    if (put_or_call != 0 && put_or_call != 1) {
        throw_text("PutOrCall is Invalid");
    }
    leg[at.option_type] = put_or_call == 0 ? 'P' : 'C';

    char attribute = char_value(fields.getFieldRef(TAG_LEG_OPT_ATTRIBUTE));
    if (attribute != 'L' && attribute != 'S') {
        throw_text("LegOptAttribute is Invalid");
    }
    leg[at.option_type + 1] = attribute == 'L' ? 'A' : 'E';
}

// Leg fields shared by both messages: symbol to side. leg is the area the positions count from.
void read_leg_instrument(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at, bool first) {
    if (!first) {
        std::memset(leg + at.symbol, ' ', ORDER_REQUEST_SYMBOL_SIZE);
    }
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_LEG_SYMBOL), reinterpret_cast<char *>(leg) + at.symbol,
                                  ORDER_REQUEST_SYMBOL_SIZE, TAG_LEG_SYMBOL);
    if (first) {
        std::memcpy(leg + UNTRIMMED_ALPHA_CHAR_OFFSET, leg + at.symbol, 2);
    }

    long token = leading_integer(fields.getFieldRef(TAG_LEG_SECURITY_ID));
    fixNwInfoValidateLowerValue(token, 0, TAG_LEG_SECURITY_ID);
    // A token cut to 32 bits would name another instrument.
    fixNwInfoValidateUpperValue(token, static_cast<long>(INT32_MAX) + 1, TAG_LEG_SECURITY_ID);
    put_be32(leg + at.token, static_cast<uint32_t>(token));

    int product = int_value(fields.getFieldRef(TAG_LEG_PRODUCT));
    const char *suffix = product == 5 ? "STK" : product == 7 ? "IDX" : nullptr;
    if (suffix == nullptr) {
        throw_text("LegProduct is Invalid");
    }
    const std::string &security_type = fields.getField(TAG_LEG_SECURITY_TYPE);
    bool option = security_type == "OPT";
    if (!option && security_type != "FUT") {
        throw_text(first ? "SecurityType is Invalid" : "LegSecurityType is Invalid");
    }
    std::memcpy(leg + at.instrument, option ? "OPT" : "FUT", 3);
    std::memcpy(leg + at.instrument + 3, suffix, 3);
    if (option) {
        read_option(fields, leg, at);
    } else {
        std::memcpy(leg + at.option_type, "XX", 2);
    }
    read_maturity(fields, leg, at);

    char side = char_value(fields.getFieldRef(TAG_LEG_SIDE));
    if (side != '1' && side != '2') {
        throw_text("LegSide is Invalid");
    }
    put_be16(leg + at.side, static_cast<uint16_t>(side - '0'));
}

double read_leg_order_qty(const FIX::FieldMap &fields) {
    double quantity = decimal_value(fields.getFieldRef(TAG_LEG_ORDER_QTY));
    fixNwInfoValidateRange(quantity, 0L, kQuantityLimit, TAG_LEG_ORDER_QTY);
    return quantity;
}

// LegPrice, then the leg's closing letters.
void read_leg_price(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at) {
    double price = decimal_value(fields.getFieldRef(TAG_LEG_PRICE));
    fixNwInfoValidateUpperValue(price * 100, kQuantityLimit, TAG_LEG_PRICE);
    int32_t hundredths = 0;
    fixNwInfoConvertPricetoInteger(price, &hundredths, 2, 100, TAG_LEG_PRICE);
    put_be32(leg + at.price, static_cast<uint32_t>(hundredths));
    leg[at.open_close] = 'O';
    leg[at.user_type] = 'U';
}

// Leg n of a U1 (1 to 3) into area: the request for the first leg, its block for the others.
// A request with fewer legs throws FieldNotFound for NoLegs.
void read_multi_leg(const FIX::Message &request, uint8_t *area, short leg) {
    const FIX::FieldMap &fields = request.getGroupRef(leg, TAG_NO_LEGS);
    const leg_positions &at = leg == 1 ? kFirstLeg : kLegBlock;
    read_leg_instrument(fields, area, at, leg == 1);
    put_quantity(area, at, read_leg_order_qty(fields));
    read_leg_price(fields, area, at);
}

// Leg n of a U2 into area, as above; cancel is the request's CancelRemainingQty ('Y' cancels).
void read_cancel_replace_leg(const FIX::Message &request, uint8_t *area, short leg, char cancel) {
    const FIX::FieldMap &fields = request.getGroupRef(leg, TAG_NO_LEGS);
    const leg_positions &at = leg == 1 ? kFirstLeg : kLegBlock;
    read_leg_instrument(fields, area, at, leg == 1);

    double filled = decimal_value(fields.getFieldRef(TAG_LEG_CUM_QTY));
    fixNwInfoValidateUpperValue(filled, kQuantityLimit, TAG_LEG_CUM_QTY);
    // A negative filled quantity would raise the open quantity above LegOrderQty.
    if (filled < 0) {
        fixNwInfoThrowInvalidValue(TAG_LEG_CUM_QTY);
    }
    put_be32(area + at.filled, static_cast<uint32_t>(truncate_quantity(filled)));
    if (cancel != 'Y') {
        double quantity = read_leg_order_qty(fields);
        if (!(quantity > filled)) {
            throw_text("LegOrderQty lesser than LegCumQty");
        }
        put_quantity(area, at, quantity - filled);
    }
    read_leg_price(fields, area, at);
}

// CustomerOrFirm with the account fields it asks for.
void read_customer_or_firm(const FIX::FieldMap &fields, uint8_t *data) {
    int customer_or_firm = int_value(fields.getFieldRef(TAG_CUSTOMER_OR_FIRM));
    if (customer_or_firm == 0) {
        put_be16(data + ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET, 1);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_ACCOUNT),
                                      reinterpret_cast<char *>(data) + ORDER_REQUEST_ACCOUNT_OFFSET,
                                      ORDER_REQUEST_ACCOUNT_SIZE, TAG_ACCOUNT);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_CLEARING_ACCOUNT),
                                      reinterpret_cast<char *>(data) + ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET,
                                      ORDER_REQUEST_CLEARING_ACCOUNT_SIZE, TAG_CLEARING_ACCOUNT);
    } else if (customer_or_firm == 1) {
        put_be16(data + ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET, 2);
    } else {
        throw_text("CustomerOrFirm is Invalid");
    }
}

// The client's order reference, kept in the machine's byte order.
void read_clordid(const FIX::FieldMap &fields, uint8_t *data) {
    long reference = leading_integer(fields.getFieldRef(TAG_CLORDID));
    fixNwInfoValidateUpperValue(reference, kClOrdIdLimit, TAG_CLORDID);
    // Below 32 bits it would come back in the responses as another ClOrdID.
    if (reference < INT32_MIN) {
        fixNwInfoThrowInvalidValue(TAG_CLORDID);
    }
    put_host32(data + ORDER_REQUEST_CLIENT_REFERENCE_OFFSET, static_cast<uint32_t>(static_cast<int32_t>(reference)));
}

// Fields of both messages from CustomerOrFirm to NoLegs; third_leg_day also marks the third
// block as a day order (U1 only). Returns NoLegs.
int read_order_fields(const FIX::FieldMap &fields, uint8_t *data, bool third_leg_day) {
    read_customer_or_firm(fields, data);
    put_leading_decimal(data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET, fields.getFieldRef(TAG_COMPLIANCE_ID));
    read_clordid(fields, data);

    if (const FIX::FieldBase *exec_inst = find_field(fields, TAG_EXEC_INST)) {
        if (exec_inst->getString().c_str()[0] != 'G') {
            throw_text("ExecInst is Invalid");
        }
        data[ORDER_REQUEST_FLAGS_OFFSET] |= SPREAD_FLAG_ALL_OR_NONE;
        put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeAllOrNone);
    }
    if (const FIX::FieldBase *ord_type = find_field(fields, TAG_ORD_TYPE)) {
        if (char_value(*ord_type) != '2') {
            throw_text("OrdType is Invalid");
        }
    }
    data[ORDER_REQUEST_FLAGS_OFFSET] |= ORDER_FLAG_DAY;
    data[kLeg2Flags] |= ORDER_FLAG_DAY;
    if (third_leg_day) {
        data[kLeg3Flags] |= ORDER_FLAG_DAY;
    }
    if (const FIX::FieldBase *time_in_force = find_field(fields, TAG_TIME_IN_FORCE)) {
        char value = char_value(*time_in_force);
        if (value == '3') {
            data[ORDER_REQUEST_FLAGS_OFFSET] |= ORDER_FLAG_IMMEDIATE;
            data[kLeg2Flags] |= ORDER_FLAG_IMMEDIATE;
        } else if (value != '0') {
            throw_text("TimeInForce is Invalid");
        }
    }
    return int_value(fields.getFieldRef(TAG_NO_LEGS));
}

// The spread price difference: the first leg's price moves from 140 to 240.
void move_first_leg_price(uint8_t *data) {
    std::memcpy(data + SPREAD_REQUEST_PRICE_DIFFERENCE_OFFSET, data + ORDER_REQUEST_PRICE_OFFSET, 4);
    std::memset(data + ORDER_REQUEST_PRICE_OFFSET, 0, 4);
}

void require_immediate_or_cancel(const uint8_t *data) {
    if ((data[ORDER_REQUEST_FLAGS_OFFSET] & ORDER_FLAG_IMMEDIATE) == 0) {
        throw_text("TimeInForce is Invalid");
    }
}

}  // namespace

void fixNwInfoBuildSpreadOrderRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                      uint8_t *data) {
    fill_constants(data, ' ', client);
    int legs = read_order_fields(request, data, true);
    if (legs != 2 && legs != 3) {
        throw_text("Nolegs is Invalid");
    }
    read_multi_leg(request, data, 1);
    read_multi_leg(request, data + SPREAD_REQUEST_LEG_2_OFFSET, 2);

    int16_t transcode = 0;
    switch (int_value(request.getFieldRef(TAG_MULTILEG_ORD_TYPE))) {
        case 1:
            transcode = FIX_SPREAD_ORDER_ENTRY_IN_TRANSCODE;
            move_first_leg_price(data);
            fixNwInfoValidateExactValue(
                static_cast<int32_t>(get_be32(data + SPREAD_REQUEST_LEG_2_OFFSET + SPREAD_LEG_PRICE_OFFSET)), 0,
                TAG_LEG_PRICE);
            break;
        case 2:
            transcode = FIX_TWO_LEG_ORDER_ENTRY_IN_TRANSCODE;
            require_immediate_or_cancel(data);
            data[kLeg2Flags] |= ORDER_FLAG_IMMEDIATE;
            break;
        case 3:
            transcode = FIX_THREE_LEG_ORDER_ENTRY_IN_TRANSCODE;
            require_immediate_or_cancel(data);
            data[kLeg2Flags] |= ORDER_FLAG_IMMEDIATE;
            data[kLeg3Flags] |= ORDER_FLAG_IMMEDIATE;
            read_multi_leg(request, data + SPREAD_REQUEST_LEG_3_OFFSET, 3);
            break;
        default:
            throw_text("MultilegOrdType is Invalid");
    }
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
}

void fixNwInfoBuildSpreadCancelReplaceRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                              uint8_t *data) {
    fill_constants(data, 'T', client);
    put_leading_decimal(data + ORDER_REQUEST_ORDER_ID_OFFSET, request.getFieldRef(TAG_ORDER_ID));
    char cancel = 'N';
    if (const FIX::FieldBase *field = find_field(request, TAG_CANCEL_REMAINING_QTY)) {
        cancel = char_value(*field);
    }
    if (cancel == 'N') {
        put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(FIX_SPREAD_ORDER_MOD_IN_TRANSCODE));
        data[ORDER_REQUEST_FLAGS_2_OFFSET] |= ORDER_FLAG_2_MODIFIED;
    } else if (cancel == 'Y') {
        put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(FIX_SPREAD_ORDER_CANCEL_IN_TRANSCODE));
    } else {
        throw_text("CancelRemainingQty is Invalid");
    }

    if (read_order_fields(request, data, false) != 2) {
        throw_text("Nolegs is Invalid");
    }
    read_cancel_replace_leg(request, data, 1, cancel);
    read_cancel_replace_leg(request, data + SPREAD_REQUEST_LEG_2_OFFSET, 2, cancel);
    move_first_leg_price(data);

    long modified = UTCTimeStampToDateTimeInSeconds(request.getField(TAG_LAST_MODIFIED_TIME).c_str());
    put_be32(data + ORDER_REQUEST_LAST_MODIFIED_OFFSET,
             static_cast<uint32_t>(modified - FIX_HOST_EPOCH_UNIX_OFFSET));
}

int FixNwInfoClass::fixNwInfoGetSpreadMultiLegInfo(const FIX42::SpreadMultiLegSingle *message, void *destination,
                                                   short leg) {
    if (leg > 3) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid value for leg_count [%d]", static_cast<int>(leg));
        return KI_INCOMPLETE;
    }
    read_multi_leg(*message, static_cast<uint8_t *>(destination), leg);
    return KI_SUCCESS;
}

int FixNwInfoClass::fixNwInfoGetSpreadCancelReplaceLegInfo(const FIX42::SpreadCancelReplaceRequest *message,
                                                           void *destination, short leg, char cancel) {
    if (leg > 3) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid value for leg_count [%d]", static_cast<int>(leg));
        return KI_INCOMPLETE;
    }
    read_cancel_replace_leg(*message, static_cast<uint8_t *>(destination), leg, cancel);
    return KI_SUCCESS;
}

namespace {

typedef void (*spread_request_builder)(const FIX::Message &, const fix_session_info_struct &, uint8_t *);

// What sets the two handlers apart besides their builder: their log texts.
struct spread_request_handler {
    spread_request_builder build;
    const char *session_not_found_text;
    const char *queued_text;
};

const spread_request_handler kSpreadOrderHandler = {
    fixNwInfoBuildSpreadOrderRequest,
    "Session id [%s] not found in the fix_client_list.Hence not processing the SpreadMultiLegSingle message",
    "Sending spreadMultiLegSingle message of session index[%d] and Fix Nw handle [%d] to User Session Module",
};

const spread_request_handler kSpreadCancelReplaceHandler = {
    fixNwInfoBuildSpreadCancelReplaceRequest,
    "Session id [%s] not found in the fix_client_list.Hence not processing the SpreadCancelReplaceRequest message",
    "Sending spreadCancelReplaceRequest message of session index[%d] and Fix Nw handle [%d] to User Session "
    "Module",
};

// Owns the request until the queue takes it.
class owned_message {
public:
    explicit owned_message(message_struct *message) : message_(message) {}
    ~owned_message() {
        if (message_ != nullptr) {
            message_destroy(message_);
        }
    }
    owned_message(const owned_message &) = delete;
    owned_message &operator=(const owned_message &) = delete;
    message_struct *get() const { return message_; }
    void release() { message_ = nullptr; }

private:
    message_struct *message_;
};

void send_spread_reject(FixNwInfoClass &fix, const FIX::Message &message, const FIX::SessionID &session_id,
                        const std::string &text, int reason) {
    FIX::MsgType msg_type;
    FIX::MsgSeqNum msg_seq_num;
    message.getHeader().getFieldIfSet(msg_type);
    message.getHeader().getFieldIfSet(msg_seq_num);
    fix.fixNwInfoSendBusinessReject(session_id, msg_type, msg_seq_num, FIX::Text(text),
                                    FIX::BusinessRejectReason(reason));
}

// Builds one spread request of the current client and queues it to the user session module;
// a refused request is answered with a BusinessMessageReject, a malformed one only logged.
void handle_spread_request(FixNwInfoClass &fix, const spread_request_handler &handler, const FIX::Message &message,
                           const FIX::SessionID &session_id) {
    if (fix.reset_flag->load() == 1) {
        return;
    }
    uint16_t slot = fix.current_session_index;
    if (slot == FIX_NO_SESSION_INDEX || slot >= fix.fix_client_list->max_sessions) {
        KI_LOG(fix.logger, EVENT, handler.session_not_found_text, session_id.toString().c_str());
        fix.fixNwInfoLogoutTheUser(session_id, FIX::Text("Session Not Found"));
        return;
    }
    const fix_session_info_struct &client = fix.fix_client_list->fix_session_info[slot];
    owned_message request(message_create(FIX_SPREAD_REQUEST_LENGTH, NORMAL_MESSAGE));
    if (request.get() == nullptr) {
        KI_LOG(fix.logger, SYSTEM_ERROR, "Message creation failed");
        fix.reset_flag->store(1);
        return;
    }
    request.get()->message_type = 1;
    request.get()->tws_index = static_cast<uint16_t>(slot + fix.fix_client_list->index_base);
    request.get()->link_index = static_cast<uint16_t>(client.link_index);
    request.get()->tws_nw_handle = client.fix_nw_handle;

    try {
        handler.build(message, client, request.get()->data);
    } catch (const FIX::FieldNotFound &error) {
        send_spread_reject(fix, message, session_id, FIX::fieldNotFoundText(error), 5);
        return;
    } catch (const LogException &error) {
        send_spread_reject(fix, message, session_id, error.what(), 0);
        return;
    } catch (const FIX::Exception &error) {
        KI_LOG(fix.logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
        return;
    }

    fix.fix_client_list->fixSessionInfoContainerLogBinaryMessage(fix.logger, request.get(), LOG_SOURCE_FIX,
                                                                 LOG_KIND_REQUEST, 0, 0, 0);
    if (shared_queue_insert_single_element_with_sempost(fix.user_session_queue, request.get(),
                                                        fix.user_session_semaphore) != KI_SUCCESS) {
        KI_LOG(fix.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        fix.reset_flag->store(1);
        return;
    }
    request.release();
    KI_LOG(fix.logger, ACTIVITY, handler.queued_text, static_cast<int>(slot), static_cast<int>(client.fix_nw_handle));
}

}  // namespace

void FixNwInfoClass::onMessage(const FIX42::SpreadMultiLegSingle &message, const FIX::SessionID &session_id) {
    handle_spread_request(*this, kSpreadOrderHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::SpreadCancelReplaceRequest &message, const FIX::SessionID &session_id) {
    handle_spread_request(*this, kSpreadCancelReplaceHandler, message, session_id);
}
