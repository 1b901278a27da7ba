// Reason code texts: 11000-11033 clients, 12001-12018 (no 12014) host link and box, 13001-13002 queues.
#include "reason_codes_description.h"

#include <cstdio>

namespace vesk {

namespace {

// One table row: a reason code and the string literal that describes it.
struct reason_text {
    int code;
    const char *text;
};

// Searched from the start on every lookup; a repeated code would always return its first text.
// 12014 has no row and gets the fallback text.
constexpr reason_text REASON_TEXTS[] = {
    {11000, "Disconnected the user as user already signed on"},
    {11001, "Disconnected the user as user id is invalid"},
    {11002, "Disconnected the user as ZEM has logged off"},
    {11003, "Disconnected the user as the first message sent by the user is not Login Request"},
    {11004, "Disconnected the user as user is logged off by the trading host"},
    {11005, "Disconnected the user as user login failed"},
    {11006, "Disconnected the user as user is not found in the user link mapping table"},
    {11007, "Disconnected the user as logoff is initiated by the user"},
    {11008, "Disconnected the user as all the links corresponding to the user are down"},
    {11009, "User has disconnected. "},
    {11010, "Disconnected the user as more number of messages than invitation count were sent by the user."},
    {11011,
     "Disconnected the user as contents of the \"message length\" field of the received message are invalid"},
    {11012, "Disconnected the user as number of response messages pending in ZEM exceed the threshold"},
    {11013,
     "Disconnected the user as number of users connected exceeded the maximum number of users configured."},
    {11014, "Disconnected the user as checksum verification for received message failed"},
    {11015, "Disconnected the user as sequence number check for received message failed"},
    {11016, "Disconnected the user as ZEM was unable to login to the trading host."},
    {11017, "Disconnected the user as ZEM is still logging on to the trading host"},
    {11018, "The user successfully logged on to the trading host"},
    {11019, "Did not receive response to User Status Query. Querying the user status again"},
    {11020, "Did not receive response to User Logoff Request. Querying the user status."},
    {11021, "Disconnected the user as system is not allowing logon request"},
    {11022, "Disconnected the user as number of users connected exceeded the maximum limit"},
    {11023, "User status query request timed out"},
    {11024, "Disconnected the user as the packet length is invalid"},
    {11025, "Disconnected the user as the message header length is invalid"},
    {11026, "Disconnected the user as the logon request is invalid."},
    {11027, "Disconnected the user as unsupported book type received in Untrimmed message."},
    {11028, "Disconnected the user as length of trimmed message is mismatched."},
    {11029, "Disconnected the user as message count is invalid."},
    {11030, "Disconnected the user as invalid data sent in System Information Request."},
    {11031, "Disconnected the user as the user id mismatched"},
    {11032, "Disconnected the user as unsupported trimmed message transcode received."},
    {11033, "Disconnected the user as unsupported book type received in trimmed message."},
    {12001, "ZEM failed to login to the trading host."},
    {12002, "ZEM is logged off by the trading host"},
    {12003, "ZEM did not receive logon response from the trading host"},
    {12004,
     "ZEM has logged off as contents of the \"message length\" field of the message received from the "
     "trading host are invalid"},
    {12005, "ZEM has logged off as no response message was received from the host."},
    {12006, "ZEM has logged off as checksum verification for message received from the host failed"},
    {12007, "ZEM has logged off as sequence number check for message received from the trading host failed"},
    {12008, "ZEM has logged off as it was disconnected from the trading host."},
    {12009, "ZEM is unable to connect to the trading host"},
    {12010, "ZEM successfully logged on to the trading host"},
    {12011, "System is not ready to accept requests"},
    {12012, "System is ready to accept requests"},
    {12013, "ZEM has logged off as message with insufficient length was received from the trading host"},
    {12015, "ZEM is expecting configuration parameters from the trading host"},
    {12016, "Configuration parameters received and updated successfully"},
    {12017, "ZEM failed to update the configuration parameters"},
    {12018, "Zem has logged off as no heart beat message was received from the trading host"},
    {13001, "Communication queue build up detected inside ZEM. System in abnormal condition"},
    {13002, "Communication queue size inside ZEM is reduced to normal. System is now in normal condition"},
};
// 34 client codes, 17 host and box codes and 2 queue codes make 53; adding or removing a row
// without changing this count stops the build.
static_assert(sizeof REASON_TEXTS / sizeof REASON_TEXTS[0] == 53, "53 reason codes");

// One buffer for every unknown code: each such lookup overwrites it, so a pointer returned for an
// earlier unknown code then reads the newest text. 1024 bytes hold the fixed words plus any int.
char unknown_text[1024];

}  // namespace

// Never returns null: a listed code gets its literal, which lives for the whole program, and any
// other code gets unknown_text.
const char *get_reason_code_description(int reason_code) {
    for (const reason_text &entry : REASON_TEXTS) {
        if (entry.code == reason_code)
            return entry.text;
    }
    // For example 12014 gives "No description for reason code [12014]".
    std::snprintf(unknown_text, sizeof unknown_text, "No description for reason code [%d]", reason_code);
    return unknown_text;
}

}  // namespace vesk
