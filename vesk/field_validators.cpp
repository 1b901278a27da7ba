// Field validators of the configuration dialogs.
#include "field_validators.h"

#include <cctype>
#include <cstdio>

#include "logger_object.h"
#include "vesk_globals.h"

namespace vesk {

namespace {

// Indexed by octet position for the log messages.
constexpr const char *OCTET_NAMES[] = {"First", "Second", "Third", "Fourth"};

bool all_digits(const std::string &text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// Decimal value of a digit string, saturated above 255.
int octet_value(const std::string &digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Saturating keeps long digit strings from overflowing int: "0000300" returns 256 and is
        // refused, while "000012" gives 12.
        if (value > 255)
            return 256;
    }
    return value;
}

}  // namespace

int isIPValid(std::string &address) {
    VESK_LOG(pcLoggerObject, LogActivity, "isIPValid", "User has entered IP [%s]", address.c_str());
    std::string parts[4];
    // Each buffer holds the whole address plus a NUL, so no %[ or %s conversion can run past its
    // end.
    for (std::string &part : parts)
        part.assign(address.size() + 1, '\0');
    // sscanf stops at the first conversion that fails, leaving later parts empty: "10.0.0" leaves
    // the fourth blank, ".1.2.3" leaves all four blank. The final %s runs to white space, so
    // "1.2.3.4.5" puts "4.5" in the fourth part, refused as not a number.
    std::sscanf(address.c_str(), "%[^.].%[^.].%[^.].%s", parts[0].data(), parts[1].data(), parts[2].data(),
                parts[3].data());
    // Trims each buffer at its first NUL to the text sscanf wrote.
    for (std::string &part : parts)
        part.resize(part.find('\0'));

    // All four octets are checked for blanks before any is checked for digits, so the log names a
    // blank octet first.
    for (int i = 0; i < 4; ++i) {
        if (parts[i].empty()) {
            VESK_LOG(pcLoggerObject, LogActivity, "isIPValid", "Invalid IP as %s Octet is blank",
                     OCTET_NAMES[i]);
            return 0;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (!all_digits(parts[i])) {
            VESK_LOG(pcLoggerObject, LogActivity, "isIPValid", "Invalid IP as %s Octet is not number",
                     OCTET_NAMES[i]);
            return 0;
        }
    }
    int values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = octet_value(parts[i]);
        if (values[i] > 255) {
            VESK_LOG(pcLoggerObject, LogActivity, "isIPValid",
                     "Invalid IP as %s Octet is not between 0 and 255", OCTET_NAMES[i]);
            return 0;
        }
    }
    if (values[0] == 0 && values[1] == 0 && values[2] == 0 && values[3] == 0) {
        VESK_LOG(pcLoggerObject, LogActivity, "isIPValid", "[0.0.0.0] IP is invalid");
        return 0;
    }
    VESK_LOG(pcLoggerObject, LogActivity, "isIPValid", "Making proper IP");
    address = Format("%d.%d.%d.%d", values[0], values[1], values[2], values[3]);
    VESK_LOG(pcLoggerObject, LogActivity, "isIPValid", "Changed IP to [%s]", address.c_str());
    return 1;
}

int isBrokerIDValid(const std::string &broker_id) {
    // Six characters or more are refused; an empty ID passes both checks.
    if (broker_id.size() >= 6) {
        VESK_LOG(pcLoggerObject, LogActivity, "isBrokerIDValid",
                 "Broker ID [%s] is greater than %d characters ", broker_id.c_str(), 5);
        return 0;
    }
    for (char c : broker_id) {
        // isalnum is given an unsigned char so bytes above 127 do not lead to undefined behaviour.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            VESK_LOG(pcLoggerObject, LogActivity, "isBrokerIDValid",
                     "Broker ID [%s] contains special character [%c]", broker_id.c_str(), c);
            return 0;
        }
    }
    return 1;
}

int isBoxIDValid(int box_id) {
    // Both bounds are inclusive, here and in the other range checks below.
    if (box_id >= 1 && box_id <= 32767)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isBoxIDValid",
             "Box ID [%d] is not greater than zero and less than or equal to %u", box_id, 32767u);
    return 0;
}

int isZEMPortValid(int port) {
    if (port >= 9000 && port <= 9999)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isZEMPortValid",
             "ZEM port no [%u] is not greater than or equal to %d and less than or equal to %d",
             static_cast<unsigned>(port), 9000, 9999);
    return 0;
}

int isHostPortValid(int port) {
    if (port > 0)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isHostPortValid", "Host Port [%d] is not greater than zero.",
             port);
    return 0;
}

int isConnectionTypeValid(int type) {
    if (type == 0 || type == 1)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isConnectionTypeValid",
             "Connection Type Entry is not Valid - [%d] is should be Lease Line[0] or VSAT [1]", type);
    return 0;
}

int isEnableZEMLoggingValid(int enabled) {
    if (enabled == 0 || enabled == 1)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isEnableZEMLoggingValid",
             "Enable ZEM Logging Entry is not Valid - [%d] is should be 0[Disabled] or  1[Enabled]", enabled);
    return 0;
}

int isUserIDValid(int user_id) {
    if (user_id >= 1 && user_id <= 99999)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isUserIDValid",
             "User ID [%d] is not greater than zero and less than or equal to %ul", user_id, 99999u);
    return 0;
}

int isBranchIDValid(int branch_id) {
    if (branch_id >= 1 && branch_id <= 999)
        return 1;
    VESK_LOG(pcLoggerObject, LogActivity, "isBranchIDValid",
             "Branch ID [%d] is not greater than zero and less than or equal to %u", branch_id, 999u);
    return 0;
}

}  // namespace vesk
