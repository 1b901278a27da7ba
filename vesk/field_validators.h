// Checks of the values that the dialogs take from the operator: 1 valid, 0 not. A refusal is
// logged (pcLoggerObject) with its reason; nothing is printed.
#pragma once

#include <string>

namespace vesk {

// A dotted IPv4 address of four decimal octets, not 0.0.0.0; rewritten as "%d.%d.%d.%d" when valid.
int isIPValid(std::string &address);
// At most 5 characters, each a letter or a digit.
int isBrokerIDValid(const std::string &broker_id);
int isBoxIDValid(int box_id);              // 1 to 32767
int isZEMPortValid(int port);              // 9000 to 9999
int isHostPortValid(int port);             // above 0
int isConnectionTypeValid(int type);       // 0 lease line, 1 VSAT
int isEnableZEMLoggingValid(int enabled);  // 0 or 1
int isUserIDValid(int user_id);            // 1 to 99999
int isBranchIDValid(int branch_id);        // 1 to 999

}  // namespace vesk
