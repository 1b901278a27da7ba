// Spread requests of FIX clients: field checks, the untrimmed spread request they become and the
// two leg readers; the handlers hand the builders to the shared request handling.
#include "fix_network_handle/fix_spread_orders.h"

#include <cstring>
#include <string>

#include "byte_order.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_request_fields.h"
#include "fix_network_handle/fix_request_handler.h"
#include "ki_status.h"
#include "logger.h"

using namespace fix_request_fields;

namespace {

// FIX tags read by the builders and leg readers besides the shared ones.
constexpr int TAG_EXEC_INST = 18;
constexpr int TAG_ORDER_ID = 37;
constexpr int TAG_ORD_TYPE = 40;
constexpr int TAG_TIME_IN_FORCE = 59;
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
// Tags 6008 and above lie in the user-defined range of FIX tags.
constexpr int TAG_MULTILEG_ORD_TYPE = 6008;
constexpr int TAG_LEG_PUT_OR_CALL = 6009;
constexpr int TAG_LEG_CUM_QTY = 6011;
constexpr int TAG_CANCEL_REMAINING_QTY = 6013;

// Book type 1 is the default, and an ExecInst of 'G' switches the request to 2.
constexpr uint16_t kSettlementPeriod = 10;
constexpr uint16_t kBookTypeRegular = 1;
constexpr uint16_t kBookTypeAllOrNone = 2;

// Absolute offsets of the second and third leg blocks' flag bytes, into which the day and
// immediate bits are ORed alongside the main flag byte.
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
    // Written only for cancel-replace legs, from LegCumQty.
    uint16_t filled;
    uint16_t price;
    // open_close and user_type receive 'O' and 'U' from read_leg_price.
    uint16_t open_close;
    uint16_t user_type;
};

// Offsets for the first leg, counted from the start of the request: its fields are the order
// request's main body, and bytes 201 and 218 take the letters that single orders prefill as
// constants.
constexpr leg_positions kFirstLeg = {
    ORDER_REQUEST_TOKEN_OFFSET,     ORDER_REQUEST_INSTRUMENT_OFFSET,  ORDER_REQUEST_SYMBOL_OFFSET,
    ORDER_REQUEST_EXPIRY_OFFSET,    ORDER_REQUEST_STRIKE_OFFSET,      ORDER_REQUEST_OPTION_TYPE_OFFSET,
    ORDER_REQUEST_SIDE_OFFSET,      ORDER_REQUEST_QTY_OFFSET,         ORDER_REQUEST_QTY_COPY_OFFSET,
    ORDER_REQUEST_FILLED_QTY_OFFSET, ORDER_REQUEST_PRICE_OFFSET,      201,
    218,
};

// Offsets inside one leg block, so legs 2 and 3 pass data plus SPREAD_REQUEST_LEG_2_OFFSET or
// SPREAD_REQUEST_LEG_3_OFFSET as their area.
constexpr leg_positions kLegBlock = {
    SPREAD_LEG_TOKEN_OFFSET,      SPREAD_LEG_INSTRUMENT_OFFSET, SPREAD_LEG_SYMBOL_OFFSET,
    SPREAD_LEG_EXPIRY_OFFSET,     SPREAD_LEG_STRIKE_OFFSET,     SPREAD_LEG_OPTION_TYPE_OFFSET,
    SPREAD_LEG_SIDE_OFFSET,       SPREAD_LEG_QTY_OFFSET,        SPREAD_LEG_QTY_COPY_OFFSET,
    SPREAD_LEG_FILLED_QTY_OFFSET, SPREAD_LEG_PRICE_OFFSET,      SPREAD_LEG_OPEN_CLOSE_OFFSET,
    SPREAD_LEG_USER_TYPE_OFFSET,
};

// Constant bytes of every spread request, including the leg prefill (blank symbols, -1 tokens
// and strikes); the rest of the area starts at zero.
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

// Unlike the single-order fill, no transcode is written here; the spread builders set it once
// MultilegOrdType or CancelRemainingQty has chosen it. The client's identity is written here
// because no leg reader writes it.
void fill_constants(uint8_t *data, char request_kind, const fix_session_info_struct &client) {
    put_constants(data, FIX_SPREAD_REQUEST_LENGTH, kConstantFills);
    data[ORDER_REQUEST_REQUEST_KIND_OFFSET] = static_cast<uint8_t>(request_kind);
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_SPREAD_REQUEST_LENGTH);
    put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeRegular);
    put_be16(data + 216, kSettlementPeriod);
    put_client_identity(client, data, ORDER_REQUEST_BRANCH_ID_OFFSET, ORDER_REQUEST_USER_ID_OFFSET,
                        ORDER_REQUEST_MEMBER_ID_OFFSET);
}

// Writes the truncated quantity and its copy at the leg's positions, counted from leg.
void put_quantity(uint8_t *leg, const leg_positions &at, double quantity) {
    uint32_t value = static_cast<uint32_t>(truncate_quantity(quantity));
    put_be32(leg + at.quantity, value);
    put_be32(leg + at.quantity_copy, value);
}

// LegMaturityDate: host seconds of 00:00 of that day.
void read_maturity(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at) {
    // The zero fill keeps the text terminated after the eight characters that are read.
    char date_text[9] = {0};
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_LEG_MATURITY_DATE), date_text, 8,
                                             TAG_LEG_MATURITY_DATE);
    put_be32(leg + at.expiry, static_cast<uint32_t>(expiry_host_seconds(date_text, TAG_LEG_MATURITY_DATE,
                                                                        TAG_LEG_MATURITY_DATE)));
}

// The instrument fields of a leg; only the refusal of the security type tells the first leg apart.
constexpr instrument_fields kFirstLegInstrument = {
    TAG_LEG_PRODUCT, TAG_LEG_SECURITY_TYPE, TAG_LEG_STRIKE_PRICE, TAG_LEG_PUT_OR_CALL, TAG_LEG_OPT_ATTRIBUTE,
    "LegProduct is Invalid", "SecurityType is Invalid", "LegOptAttribute is Invalid",
};
// Uses the same tags as the first-leg table; only the refusal text for the security type differs.
constexpr instrument_fields kLegInstrument = {
    TAG_LEG_PRODUCT, TAG_LEG_SECURITY_TYPE, TAG_LEG_STRIKE_PRICE, TAG_LEG_PUT_OR_CALL, TAG_LEG_OPT_ATTRIBUTE,
    "LegProduct is Invalid", "LegSecurityType is Invalid", "LegOptAttribute is Invalid",
};

// Leg fields shared by both messages: symbol to side. leg is the area the positions count from.
void read_leg_instrument(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at, bool first) {
    // Legs 2 and 3 blank their ten symbol bytes here before the copy, while the first leg relies
    // instead on the blank prefill from fill_constants.
    if (!first) {
        std::memset(leg + at.symbol, ' ', ORDER_REQUEST_SYMBOL_SIZE);
    }
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_LEG_SYMBOL), reinterpret_cast<char *>(leg) + at.symbol,
                                  ORDER_REQUEST_SYMBOL_SIZE, TAG_LEG_SYMBOL);
    if (first) {
        // Only the first leg's area starts at the request, so only that leg may write the header's
        // alpha bytes, taken from its first two symbol bytes.
        std::memcpy(leg + UNTRIMMED_ALPHA_CHAR_OFFSET, leg + at.symbol, 2);
    }

    // LegSecurityID fills the leg's token.
    put_security_id(fields, TAG_LEG_SECURITY_ID, leg + at.token);
    put_instrument(fields, first ? kFirstLegInstrument : kLegInstrument,
                   {leg + at.instrument, leg + at.strike, leg + at.option_type});
    read_maturity(fields, leg, at);

    // Same rule as for single orders: '1' or '2' is stored as 1 or 2.
    char side = char_value(fields.getFieldRef(TAG_LEG_SIDE));
    if (side != '1' && side != '2') {
        refuse("LegSide is Invalid");
    }
    put_be16(leg + at.side, static_cast<uint16_t>(side - '0'));
}

double read_leg_order_qty(const FIX::FieldMap &fields) {
    return order_quantity(fields.getFieldRef(TAG_LEG_ORDER_QTY), TAG_LEG_ORDER_QTY);
}

// LegPrice, then the leg's closing letters.
void read_leg_price(const FIX::FieldMap &fields, uint8_t *leg, const leg_positions &at) {
    double price = price_value(fields.getFieldRef(TAG_LEG_PRICE), TAG_LEG_PRICE);
    // Only an upper bound is checked, in hundredths; for example, 12.5 is checked as 1250.
    fixNwInfoValidateUpperValue(price * 100, QUANTITY_LIMIT, TAG_LEG_PRICE);
    put_hundredths(leg + at.price, price, TAG_LEG_PRICE);
    // Every leg whose price is read gets 'O' and 'U'; for the first leg these land at bytes 201
    // and 218.
    leg[at.open_close] = 'O';
    leg[at.user_type] = 'U';
}

// Leg n of a U1 (1 to 3) into area: the request for the first leg, its block for the others.
// A request with fewer legs throws FieldNotFound for NoLegs.
void read_multi_leg(const FIX::Message &request, uint8_t *area, short leg) {
    // Groups are numbered from 1, so leg matches the NoLegs entry. Leg 1 writes through kFirstLeg
    // and therefore needs the start of the request as its area.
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

    // The filled quantity is stored in every case. With CancelRemainingQty 'Y' the open quantity
    // is not read and stays as prefilled; otherwise LegOrderQty 50 and LegCumQty 20 give 30, and
    // equal values are refused.
    double filled = put_filled_quantity(fields, TAG_LEG_CUM_QTY, area + at.filled);
    if (cancel != 'Y') {
        double quantity = read_leg_order_qty(fields);
        if (!(quantity > filled)) {
            refuse("LegOrderQty lesser than LegCumQty");
        }
        put_quantity(area, at, quantity - filled);
    }
    read_leg_price(fields, area, at);
}

// Fields of both messages from CustomerOrFirm to NoLegs; third_leg_day also marks the third
// block as a day order (U1 only). Returns NoLegs.
int read_order_fields(const FIX::FieldMap &fields, uint8_t *data, bool third_leg_day) {
    // Reads the fields common to both spread messages in a fixed order. NoLegs is only returned,
    // so its count is checked by the caller after all of these writes.
    put_customer_or_firm(fields, data, ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET, ORDER_REQUEST_ACCOUNT_OFFSET,
                         ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET);
    // ComplianceID is required here for both messages.
    put_compliance_id(fields.getFieldRef(TAG_COMPLIANCE_ID), data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET);
    put_clordid(fields, data + ORDER_REQUEST_CLIENT_REFERENCE_OFFSET);

    if (const FIX::FieldBase *exec_inst = find_field(fields, TAG_EXEC_INST)) {
        // Only the first character counts: any ExecInst starting with 'G' means all-or-none, and
        // an empty one yields the terminating zero and is refused.
        if (exec_inst->getString().c_str()[0] != 'G') {
            refuse("ExecInst is Invalid");
        }
        data[ORDER_REQUEST_FLAGS_OFFSET] |= SPREAD_FLAG_ALL_OR_NONE;
        put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeAllOrNone);
    }
    // OrdType may be absent, but when present it must be limit ('2').
    if (const FIX::FieldBase *ord_type = find_field(fields, TAG_ORD_TYPE)) {
        if (char_value(*ord_type) != '2') {
            refuse("OrdType is Invalid");
        }
    }
    // The day bits go on before TimeInForce is read and are never cleared, so an
    // immediate-or-cancel spread carries both 0x08 and 0x02, unlike the single orders.
    data[ORDER_REQUEST_FLAGS_OFFSET] |= ORDER_FLAG_DAY;
    data[kLeg2Flags] |= ORDER_FLAG_DAY;
    if (third_leg_day) {
        data[kLeg3Flags] |= ORDER_FLAG_DAY;
    }
    if (const FIX::FieldBase *time_in_force = find_field(fields, TAG_TIME_IN_FORCE)) {
        char value = char_value(*time_in_force);
        if (value == '3') {
            // Here only the main flags and the second leg get the immediate bit; MultilegOrdType 3
            // adds it to the third block later.
            data[ORDER_REQUEST_FLAGS_OFFSET] |= ORDER_FLAG_IMMEDIATE;
            data[kLeg2Flags] |= ORDER_FLAG_IMMEDIATE;
        } else if (value != '0') {
            refuse("TimeInForce is Invalid");
        }
    }
    return int_value(fields.getFieldRef(TAG_NO_LEGS));
}

// The spread price difference: the first leg's price moves from 140 to 240.
void move_first_leg_price(uint8_t *data) {
    // Must run after the first leg's price is read: a price of 12.50, stored as 1250, moves to the
    // difference field and the first leg's own price becomes zero.
    std::memcpy(data + SPREAD_REQUEST_PRICE_DIFFERENCE_OFFSET, data + ORDER_REQUEST_PRICE_OFFSET, 4);
    std::memset(data + ORDER_REQUEST_PRICE_OFFSET, 0, 4);
}

void require_immediate_or_cancel(const uint8_t *data) {
    // Relies on read_order_fields having set the immediate bit from TimeInForce '3'; without that
    // bit, two- and three-leg orders are refused.
    if ((data[ORDER_REQUEST_FLAGS_OFFSET] & ORDER_FLAG_IMMEDIATE) == 0) {
        refuse("TimeInForce is Invalid");
    }
}

}  // namespace

// NoLegs must be 2 or 3, and legs 1 and 2 are always read. A third leg is read only for
// MultilegOrdType 3, which throws FieldNotFound when NoLegs is 2, while NoLegs 3 with type 1 or 2
// ignores the third group.
void fixNwInfoBuildSpreadOrderRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                      uint8_t *data) {
    fill_constants(data, ' ', client);
    int legs = read_order_fields(request, data, true);
    if (legs != 2 && legs != 3) {
        refuse("Nolegs is Invalid");
    }
    read_multi_leg(request, data, 1);
    read_multi_leg(request, data + SPREAD_REQUEST_LEG_2_OFFSET, 2);

    int16_t transcode = 0;
    switch (int_value(request.getFieldRef(TAG_MULTILEG_ORD_TYPE))) {
        case 1:
            transcode = FIX_SPREAD_ORDER_ENTRY_IN_TRANSCODE;
            move_first_leg_price(data);
            // A spread carries its price as the first leg's difference, so the second leg's
            // LegPrice must be exactly zero.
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
            refuse("MultilegOrdType is Invalid");
    }
    // Written last, since a refused type throws before reaching this point.
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
}

void fixNwInfoBuildSpreadCancelReplaceRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                              uint8_t *data) {
    fill_constants(data, 'T', client);
    // The order number is read before CancelRemainingQty decides between modification and
    // cancellation.
    put_order_number(request, TAG_ORDER_ID, data + ORDER_REQUEST_ORDER_ID_OFFSET);
    char cancel = 'N';
    if (const FIX::FieldBase *field = find_field(request, TAG_CANCEL_REMAINING_QTY)) {
        cancel = char_value(*field);
    }
    // An absent CancelRemainingQty counts as 'N', which gives the modification transcode and the
    // modified bit. 'Y' gives the cancel transcode and leaves that bit unset, and anything else is
    // refused.
    if (cancel == 'N') {
        put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(FIX_SPREAD_ORDER_MOD_IN_TRANSCODE));
        data[ORDER_REQUEST_FLAGS_2_OFFSET] |= ORDER_FLAG_2_MODIFIED;
    } else if (cancel == 'Y') {
        put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(FIX_SPREAD_ORDER_CANCEL_IN_TRANSCODE));
    } else {
        refuse("CancelRemainingQty is Invalid");
    }

    // Exactly two legs are allowed, and passing false leaves the third block's flags untouched.
    if (read_order_fields(request, data, false) != 2) {
        refuse("Nolegs is Invalid");
    }
    read_cancel_replace_leg(request, data, 1, cancel);
    read_cancel_replace_leg(request, data + SPREAD_REQUEST_LEG_2_OFFSET, 2, cancel);
    // Runs after both legs are read, as in the spread entry.
    move_first_leg_price(data);

    put_last_modified_time(request, data + ORDER_REQUEST_LAST_MODIFIED_OFFSET);
}

int FixNwInfoClass::fixNwInfoGetSpreadMultiLegInfo(const FIX42::SpreadMultiLegSingle *message, void *destination,
                                                   short leg) {
    // Legs above 3 are logged and refused with KI_INCOMPLETE. Leg 1 writes at the kFirstLeg
    // positions, so destination must be the start of the request, while legs 2 and 3 take the
    // start of their block. Exceptions from the readers reach the caller.
    if (leg > 3) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid value for leg_count [%d]", static_cast<int>(leg));
        return KI_INCOMPLETE;
    }
    read_multi_leg(*message, static_cast<uint8_t *>(destination), leg);
    return KI_SUCCESS;
}

int FixNwInfoClass::fixNwInfoGetSpreadCancelReplaceLegInfo(const FIX42::SpreadCancelReplaceRequest *message,
                                                           void *destination, short leg, char cancel) {
    // Same bound and area rule as the multi-leg reader; a cancel value of 'Y' skips the open
    // quantity.
    if (leg > 3) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid value for leg_count [%d]", static_cast<int>(leg));
        return KI_INCOMPLETE;
    }
    read_cancel_replace_leg(*message, static_cast<uint8_t *>(destination), leg, cancel);
    return KI_SUCCESS;
}

namespace {

// Both spread tables pair their builder and log texts with FIX_SPREAD_REQUEST_LENGTH.
const fix_request_handler kSpreadOrderHandler = {
    fixNwInfoBuildSpreadOrderRequest,
    FIX_SPREAD_REQUEST_LENGTH,
    "Session id [%s] not found in the fix_client_list.Hence not processing the SpreadMultiLegSingle message",
    "Message creation failed",
    "Sending spreadMultiLegSingle message of session index[%d] and Fix Nw handle [%d] to User Session Module",
};

const fix_request_handler kSpreadCancelReplaceHandler = {
    fixNwInfoBuildSpreadCancelReplaceRequest,
    FIX_SPREAD_REQUEST_LENGTH,
    "Session id [%s] not found in the fix_client_list.Hence not processing the SpreadCancelReplaceRequest "
    "message",
    "Message creation failed",
    "Sending spreadCancelReplaceRequest message of session index[%d] and Fix Nw handle [%d] to User Session "
    "Module",
};

}  // namespace

// Both spread messages go through fixRequestHandle, each with its own table.
void FixNwInfoClass::onMessage(const FIX42::SpreadMultiLegSingle &message, const FIX::SessionID &session_id) {
    fixRequestHandle(*this, kSpreadOrderHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::SpreadCancelReplaceRequest &message, const FIX::SessionID &session_id) {
    fixRequestHandle(*this, kSpreadCancelReplaceHandler, message, session_id);
}
