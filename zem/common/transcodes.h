// Transcodes of exchange messages that gateway modules act on by number (first two bytes of a
// trimmed message, or the transcode field of the untrimmed header), big-endian on the wire.
#pragma once

#include <cstdint>

enum exchange_transcode : int16_t {
    // Gateway router and box logon.
    GR_REQUEST = 2400,
    GR_RESPONSE = 2401,
    BOX_SIGN_ON_REQUEST = 23000,
    BOX_SIGN_ON_RESPONSE = 23001,
    BOX_PARAMETERS_OUT = 23007,
    BOX_SIGN_OFF_RESPONSE = 20322,
    BOX_RELOGON_RESPONSE = 23503,
    RATE_CONTROL_UPDATE = 23504,
    RATE_CONTROL_HEART_BEAT_TRANSCODE = 23004,

    // Host link keep-alives and acknowledgements.
    HOST_HEART_BEAT = 23006,
    HEART_BEAT_TRANSCODE = 23506,
    ACKNOWLEDGEMENT_RESPONSE = 25003,

    // Client port: the invitation that allows FLOW_CONTROL_COUNT more requests.
    INVITATION_TRANSCODE = 15000,

    // User sign-on, logoff and the user's state at the host (untrimmed transcodes).
    SYSTEM_INFORMATION_IN = 1600,
    SYSTEM_INFORMATION_OUT = 1601,
    USER_SIGNON_REQUEST = 2300,
    USER_SIGNON_RESPONSE = 2301,
    LOGOFF_TRANSCODE = 2320,
    LOGOFF_RESPONSE = 2321,
    USER_QUERY_REQUEST = 23002,
    USER_QUERY_RESPONSE = 23003,
};
