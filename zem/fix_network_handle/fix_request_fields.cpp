#include "fix_network_handle/fix_request_fields.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <quickfix/Exceptions.h>
#include <quickfix/FieldConvertors.h>

#include "byte_order.h"

namespace fix_request_fields {

const FIX::FieldBase *find_field(const FIX::FieldMap &fields, int tag) {
    return fields.isSetField(tag) ? &fields.getFieldRef(tag) : nullptr;
}

char char_value(const FIX::FieldBase &field) {
    char value = '\0';
    if (!FIX::CharConvertor::convert(field.getString(), value)) {
        throw FIX::IncorrectDataFormat(field.getTag(), field.getString());
    }
    return value;
}

int int_value(const FIX::FieldBase &field) {
    FIX::signed_int value = 0;
    if (!FIX::IntConvertor::convert(field.getString(), value)) {
        throw FIX::IncorrectDataFormat(field.getTag(), field.getString());
    }
    return value;
}

double decimal_value(const FIX::FieldBase &field) {
    double value = 0.0;
    if (!FIX::DoubleConvertor::convert(field.getString(), value)) {
        throw FIX::IncorrectDataFormat(field.getTag(), field.getString());
    }
    return value;
}

long leading_integer(const FIX::FieldBase &field) { return std::strtol(field.getString().c_str(), nullptr, 10); }

void put_leading_decimal(uint8_t *destination, const FIX::FieldBase &field) {
    double value = std::strtod(field.getString().c_str(), nullptr);
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_be64(destination, bits);
}

int32_t truncate_quantity(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(INT32_MIN)) {
        return INT32_MIN;
    }
    if (value >= static_cast<double>(INT32_MAX)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace fix_request_fields
