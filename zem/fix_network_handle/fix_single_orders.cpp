// Single-order requests of FIX clients: field checks and the untrimmed order request they become;
// the handlers hand the builders to the shared request handling.
#include "fix_network_handle/fix_single_orders.h"

#include <cstring>

#include "byte_order.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_request_fields.h"
#include "fix_network_handle/fix_request_handler.h"

using namespace fix_request_fields;

namespace {

// FIX tags read by the builders besides the shared ones.
constexpr int TAG_CUM_QTY = 14;
constexpr int TAG_HANDL_INST = 21;
constexpr int TAG_ORDER_ID = 37;
constexpr int TAG_ORDER_QTY = 38;
constexpr int TAG_ORD_TYPE = 40;
constexpr int TAG_PRICE = 44;
constexpr int TAG_SECURITY_ID = 48;
constexpr int TAG_SIDE = 54;
constexpr int TAG_SYMBOL = 55;
constexpr int TAG_TIME_IN_FORCE = 59;
constexpr int TAG_STOP_PX = 99;
constexpr int TAG_MAX_FLOOR = 111;

// Big-endian 16-bit values: the settlement period goes to byte 216 of every request, and book type
// 1 is the default that the stop order types replace with 3.
constexpr uint16_t kSettlementPeriod = 10;
constexpr uint16_t kBookTypeRegular = 1;
constexpr uint16_t kBookTypeStop = 3;

// Constant bytes of every order request; the rest of the area starts at zero.
constexpr constant_fill kConstantFills[] = {
    {UNTRIMMED_ALPHA_CHAR_OFFSET, 2, ' '},  // the Symbol's first two bytes once read
    {40, 1, ' '},
    {50, 4, ' '},
    {ORDER_REQUEST_TOKEN_OFFSET, 4, 0xFF},
    {ORDER_REQUEST_SYMBOL_OFFSET, ORDER_REQUEST_SYMBOL_SIZE, ' '},
    {ORDER_REQUEST_STRIKE_OFFSET, 4, 0xFF},
    {86, 5, ' '},
    {94, 1, ' '},
    {ORDER_REQUEST_ACCOUNT_OFFSET, ORDER_REQUEST_ACCOUNT_SIZE, ' '},
    {177, 24, ' '},
    {201, 1, 'O'},
    {ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET, ORDER_REQUEST_CLEARING_ACCOUNT_SIZE, ' '},
    {218, 1, 'U'},
    {219, 1, 'P'},
};

// Lays down the fixed image before any field is read: put_constants writes the runs listed above,
// then the transcode and the 316-byte length go into the header, followed by the kind byte at 46,
// book type 1 and the settlement period. Each builder calls it first, because every later step
// writes only its own bytes and relies on this prefill for the rest, such as the blank padding and
// the -1 token and strike.
void fill_constants(uint8_t *data, int16_t transcode, char request_kind) {
    put_constants(data, FIX_ORDER_REQUEST_LENGTH, kConstantFills);
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_ORDER_REQUEST_LENGTH);
    data[ORDER_REQUEST_REQUEST_KIND_OFFSET] = static_cast<uint8_t>(request_kind);
    put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeRegular);
    put_be16(data + 216, kSettlementPeriod);
}

// Steps c to i: Symbol, the client's identity, the instrument and its expiry.
void read_instrument(const FIX::FieldMap &fields, const fix_session_info_struct &client, uint8_t *data) {
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_SYMBOL), reinterpret_cast<char *>(data) +
                                  ORDER_REQUEST_SYMBOL_OFFSET, ORDER_REQUEST_SYMBOL_SIZE, TAG_SYMBOL);
    // Runs after the Symbol copy so that the header's alpha bytes take the Symbol field's first
    // two bytes; for example, a Symbol of ABCD gives "AB".
    std::memcpy(data + UNTRIMMED_ALPHA_CHAR_OFFSET, data + ORDER_REQUEST_SYMBOL_OFFSET, 2);
    // The branch, user and member ids come from the sending client's session record, not from the
    // FIX message.
    put_client_identity(client, data, ORDER_REQUEST_BRANCH_ID_OFFSET, ORDER_REQUEST_USER_ID_OFFSET,
                        ORDER_REQUEST_MEMBER_ID_OFFSET);
    put_instrument(fields, PLAIN_INSTRUMENT,
                   {data + ORDER_REQUEST_INSTRUMENT_OFFSET, data + ORDER_REQUEST_STRIKE_OFFSET,
                    data + ORDER_REQUEST_OPTION_TYPE_OFFSET});
    put_maturity(fields, data + ORDER_REQUEST_EXPIRY_OFFSET);
}

// Step j of entry and modification: account fields by CustomerOrFirm.
void read_customer_or_firm(const FIX::FieldMap &fields, uint8_t *data) {
    put_customer_or_firm(fields, data, ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET, ORDER_REQUEST_ACCOUNT_OFFSET,
                         ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET);
}

// Step k.
void read_side(const FIX::FieldMap &fields, uint8_t *data) {
    // Only '1' (buy) and '2' (sell) pass, and subtracting '0' stores them as the big-endian 16-bit
    // values 1 or 2.
    char side = char_value(fields.getFieldRef(TAG_SIDE));
    if (side != '1' && side != '2') {
        refuse("Side is Invalid");
    }
    put_be16(data + ORDER_REQUEST_SIDE_OFFSET, static_cast<uint16_t>(side - '0'));
}

// Step l: the optional disclosed quantity.
void read_max_floor(const FIX::FieldMap &fields, uint8_t *data) {
    // Without MaxFloor the disclosed quantity keeps its prefill. With it, the value is checked
    // against QUANTITY_LIMIT and then stored as its truncated 32-bit value.
    if (const FIX::FieldBase *field = find_field(fields, TAG_MAX_FLOOR)) {
        double max_floor = quantity_value(*field, TAG_MAX_FLOOR);
        fixNwInfoValidateUpperValue(max_floor, QUANTITY_LIMIT, TAG_MAX_FLOOR);
        put_be32(data + ORDER_REQUEST_DISCLOSED_QTY_OFFSET, static_cast<uint32_t>(truncate_quantity(max_floor)));
    }
}

// Writes the same truncated quantity to both the open quantity and its copy, so the two fields
// always agree.
void put_quantity(uint8_t *data, double quantity) {
    uint32_t value = static_cast<uint32_t>(truncate_quantity(quantity));
    put_be32(data + ORDER_REQUEST_QTY_OFFSET, value);
    put_be32(data + ORDER_REQUEST_QTY_COPY_OFFSET, value);
}

void read_limit_price(const FIX::FieldMap &fields, uint8_t *data) {
    double price = price_value(fields.getFieldRef(TAG_PRICE), TAG_PRICE);
    // The check runs in hundredths, the unit put_hundredths stores: a Price of 123.45 is checked
    // as 12345 against the range 0 to QUANTITY_LIMIT.
    fixNwInfoValidateRange(price * 100, 0L, QUANTITY_LIMIT, TAG_PRICE);
    put_hundredths(data + ORDER_REQUEST_PRICE_OFFSET, price, TAG_PRICE);
}

void read_stop_price(const FIX::FieldMap &fields, uint8_t *data) {
    double stop_price = price_value(fields.getFieldRef(TAG_STOP_PX), TAG_STOP_PX);
    // Only an upper bound applies to the stop price, again measured in hundredths.
    fixNwInfoValidateUpperValue(stop_price * 100, QUANTITY_LIMIT, TAG_STOP_PX);
    put_hundredths(data + ORDER_REQUEST_STOP_PRICE_OFFSET, stop_price, TAG_STOP_PX);
}

// Step n of entry and modification: book type, prices and the flag byte.
void read_ord_type(const FIX::FieldMap &fields, uint8_t *data) {
    // Every order starts as a day order. OrdType 1 writes no price, 2 writes the limit price, 3
    // the stop price alone and 4 both. Types 3 and 4 also switch to book type 3 and set the stop
    // bit, so OrdType 4 gives flags 0x08 | 0x20 = 0x28.
    uint8_t flags = ORDER_FLAG_DAY;
    switch (char_value(fields.getFieldRef(TAG_ORD_TYPE))) {
        case '1':
            break;
        case '2':
            read_limit_price(fields, data);
            break;
        case '4':
            read_stop_price(fields, data);
            read_limit_price(fields, data);
            put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeStop);
            flags |= ORDER_FLAG_STOP;
            break;
        case '3':
            read_stop_price(fields, data);
            put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeStop);
            flags |= ORDER_FLAG_STOP;
            break;
        default:
            refuse("OrdType is Invalid");
    }
    // The byte is written whole, overwriting it, so read_time_in_force must run afterwards to
    // adjust it.
    data[ORDER_REQUEST_FLAGS_OFFSET] = flags;
}

// Step o: day order unless TimeInForce asks for immediate-or-cancel.
void read_time_in_force(const FIX::FieldMap &fields, uint8_t *data) {
    // A missing TimeInForce, or the value '0', keeps the day bit; any value other than '0' and '3'
    // is refused.
    const FIX::FieldBase *field = find_field(fields, TAG_TIME_IN_FORCE);
    if (field == nullptr) {
        return;
    }
    char time_in_force = char_value(*field);
    if (time_in_force == '3') {
        // Immediate-or-cancel replaces the day bit: a stop order's 0x28 becomes (0x28 | 0x02) &
        // ~0x08 = 0x22.
        data[ORDER_REQUEST_FLAGS_OFFSET] = static_cast<uint8_t>(
            (data[ORDER_REQUEST_FLAGS_OFFSET] | ORDER_FLAG_IMMEDIATE) & ~ORDER_FLAG_DAY);
    } else if (time_in_force != '0') {
        refuse("Unsupported value for TimeInForce ");
    }
}

}  // namespace

// Builds an order entry. HandlInst must be '1', CustomerOrFirm fills the account fields, and
// ComplianceID is read through getFieldRef, so a missing one throws FieldNotFound.
void fixNwInfoBuildOrderEntryRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                     uint8_t *data) {
    fill_constants(data, FIX_ORDER_ENTRY_IN_TRANSCODE, ' ');
    put_security_id(request, TAG_SECURITY_ID, data + ORDER_REQUEST_TOKEN_OFFSET);
    if (char_value(request.getFieldRef(TAG_HANDL_INST)) != '1') {
        refuse("HandInst is Invalid");
    }
    read_instrument(request, client, data);
    read_customer_or_firm(request, data);
    read_side(request, data);
    read_max_floor(request, data);
    // Placed after read_max_floor so that the copy matches the disclosed quantity, or the zero
    // prefill when MaxFloor is absent.
    std::memcpy(data + ORDER_REQUEST_DISCLOSED_QTY_COPY_OFFSET, data + ORDER_REQUEST_DISCLOSED_QTY_OFFSET, 4);
    put_quantity(data, order_quantity(request.getFieldRef(TAG_ORDER_QTY), TAG_ORDER_QTY));
    read_ord_type(request, data);
    read_time_in_force(request, data);
    put_compliance_id(request.getFieldRef(TAG_COMPLIANCE_ID), data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET);
    put_clordid(request, data + ORDER_REQUEST_CLIENT_REFERENCE_OFFSET);
}

// Builds a modification: the request carries OrderQty minus CumQty as the open quantity and CumQty
// as the filled quantity, and takes the last-modified time and the exchange order number from the
// request.
void fixNwInfoBuildOrderModRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                   uint8_t *data) {
    fill_constants(data, FIX_ORDER_MOD_IN_TRANSCODE, 'T');
    put_security_id(request, TAG_SECURITY_ID, data + ORDER_REQUEST_TOKEN_OFFSET);
    read_instrument(request, client, data);
    read_customer_or_firm(request, data);
    read_side(request, data);
    read_max_floor(request, data);

    double filled = put_filled_quantity(request, TAG_CUM_QTY, data + ORDER_REQUEST_FILLED_QTY_OFFSET);
    double quantity = order_quantity(request.getFieldRef(TAG_ORDER_QTY), TAG_ORDER_QTY);
    // The negated test also refuses a NaN. With OrderQty 100 and CumQty 40 the request carries 60,
    // while a CumQty of 100 is refused.
    if (!(quantity > filled)) {
        refuse("OrderQty lesser than CumQty ");
    }
    put_quantity(data, quantity - filled);

    read_ord_type(request, data);
    read_time_in_force(request, data);
    put_last_modified_time(request, data + ORDER_REQUEST_LAST_MODIFIED_OFFSET);
    // Set whole, so the second flag byte of a modification holds only the modified bit.
    data[ORDER_REQUEST_FLAGS_2_OFFSET] = ORDER_FLAG_2_MODIFIED;
    put_order_number(request, TAG_ORDER_ID, data + ORDER_REQUEST_ORDER_ID_OFFSET);
    put_compliance_id(request.getFieldRef(TAG_COMPLIANCE_ID), data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET);
    put_clordid(request, data + ORDER_REQUEST_CLIENT_REFERENCE_OFFSET);
}

// Builds a cancellation with fewer checks: Account is copied as given instead of through
// CustomerOrFirm, OrderQty and ComplianceID are optional, CumQty is not subtracted, and no price
// is read.
void fixNwInfoBuildOrderCancelRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                      uint8_t *data) {
    fill_constants(data, FIX_ORDER_CANCEL_IN_TRANSCODE, 'T');
    put_security_id(request, TAG_SECURITY_ID, data + ORDER_REQUEST_TOKEN_OFFSET);
    read_instrument(request, client, data);
    if (const FIX::FieldBase *account = find_field(request, TAG_ACCOUNT)) {
        fixNwInfoValidateAndGetString(*account, reinterpret_cast<char *>(data) + ORDER_REQUEST_ACCOUNT_OFFSET,
                                      ORDER_REQUEST_ACCOUNT_SIZE, TAG_ACCOUNT);
    }
    read_side(request, data);
    if (const FIX::FieldBase *quantity = find_field(request, TAG_ORDER_QTY)) {
        put_quantity(data, order_quantity(*quantity, TAG_ORDER_QTY));
    }
    switch (char_value(request.getFieldRef(TAG_ORD_TYPE))) {
        case '1':
        case '2':
            break;
        case '3':
        case '4':
            put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeStop);
            // A stop cancellation sets the flag byte to the stop bit alone. Other types leave the
            // byte as prefilled, without the day bit that entry and modification set.
            data[ORDER_REQUEST_FLAGS_OFFSET] = ORDER_FLAG_STOP;
            break;
        default:
            refuse("OrdType is Invalid");
    }
    put_order_number(request, TAG_ORDER_ID, data + ORDER_REQUEST_ORDER_ID_OFFSET);
    if (const FIX::FieldBase *compliance_id = find_field(request, TAG_COMPLIANCE_ID)) {
        put_compliance_id(*compliance_id, data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET);
    }
    put_clordid(request, data + ORDER_REQUEST_CLIENT_REFERENCE_OFFSET);
}

namespace {

// Binds the entry builder to the 316-byte length and to the log texts for an unknown session, a
// failed message creation and the hand-over; fixRequestHandle receives the whole table.
const fix_request_handler kOrderEntryHandler = {
    fixNwInfoBuildOrderEntryRequest,
    FIX_ORDER_REQUEST_LENGTH,
    "Session id [%s] not found in the fix_client_list.Hence not processing the NewOrderSingle message",
    "Message creation failed",
    "Sending newSingleOrder message of session index[%d] and Fix Nw handle [%d] to User Session Module",
};

const fix_request_handler kOrderModHandler = {
    fixNwInfoBuildOrderModRequest,
    FIX_ORDER_REQUEST_LENGTH,
    "Session id [%s] not found in the fix_client_list. Hence not processing OrderCancelReplaceRequest",
    "Message creation failed ",
    "Sending OrderCancelReplaceRequest message of session index[%d] and Fix Nw handle [%d] to User Session "
    "Module",
};

const fix_request_handler kOrderCancelHandler = {
    fixNwInfoBuildOrderCancelRequest,
    FIX_ORDER_REQUEST_LENGTH,
    "Session id [%s] not found in the fix_client_list.Hence not processing OrderCancelRequest.",
    "Message creation failed",
    "Sending OrderCancelRequest message of session index[%d] and Fix Nw handle [%d] to User Session Module",
};

}  // namespace

// Each FIX 4.2 single-order message goes to fixRequestHandle with its own table, and the building,
// queueing and rejects all happen there.
void FixNwInfoClass::onMessage(const FIX42::NewOrderSingle &message, const FIX::SessionID &session_id) {
    fixRequestHandle(*this, kOrderEntryHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::OrderCancelReplaceRequest &message, const FIX::SessionID &session_id) {
    fixRequestHandle(*this, kOrderModHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::OrderCancelRequest &message, const FIX::SessionID &session_id) {
    fixRequestHandle(*this, kOrderCancelHandler, message, session_id);
}
