// Reading the fields of a FIX request as the request handlers need them.
#pragma once

#include <cstdint>

#include <quickfix/FieldMap.h>

namespace fix_request_fields {

// The field of tag, or null when the message does not carry it.
const FIX::FieldBase *find_field(const FIX::FieldMap &fields, int tag);

// Typed values as the engine's typed fields read them: a malformed value is IncorrectDataFormat.
char char_value(const FIX::FieldBase &field);
int int_value(const FIX::FieldBase &field);
double decimal_value(const FIX::FieldBase &field);

// The text's leading decimal integer; 0 when it starts with no digits.
long leading_integer(const FIX::FieldBase &field);
// The text's leading decimal number, as the 8-byte value goes to the exchange.
void put_leading_decimal(uint8_t *destination, const FIX::FieldBase &field);

// Quantity truncated towards zero; values beyond 32 bits saturate instead of being undefined.
int32_t truncate_quantity(double value);

}  // namespace fix_request_fields
