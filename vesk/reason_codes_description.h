// Texts of the reason codes that the gateways' events carry.
#pragma once

namespace vesk {

// The text of the code; for a code not in the table "No description for reason code [%d]" in one
// static buffer, valid until the next such lookup.
const char *get_reason_code_description(int reason_code);

}  // namespace vesk
