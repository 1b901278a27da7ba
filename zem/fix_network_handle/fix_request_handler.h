// What the FIX request handlers share: the current client's slot, the request message for the
// user session module, the guarded reading with its three answers, and the whole life of a
// request that one builder fills (created, built, logged, queued to the user session module).
#pragma once

#include <cstdint>
#include <string>

#include <quickfix/Exceptions.h>
#include <quickfix/Message.h>
#include <quickfix/SessionID.h>

#include "fix_network_handle/fix_client_table.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "logger.h"

struct message_struct;

// The current client's slot. Without one, logs session_not_found (%s: the session id), logs the
// client out and returns FIX_NO_SESSION_INDEX.
uint16_t fixRequestClientSlot(FixNwInfoClass &fix, const FIX::SessionID &session_id, const char *session_not_found);

// A request of length bytes from the client at slot: message type 1 (FIX client), its tws index
// and network handle; the link index is the caller's. Null when no message can be made.
message_struct *fixRequestCreate(FixNwInfoClass &fix, uint16_t length, uint16_t slot,
                                 const fix_session_info_struct &client);

// BusinessMessageReject of message (its MsgType and MsgSeqNum) with text and reason.
void fixRequestSendReject(FixNwInfoClass &fix, const FIX::Message &message, const FIX::SessionID &session_id,
                          const std::string &text, int reason);

// Runs read, which returns false after a failure it has dealt with, and answers what it throws:
// a missing field with a BusinessMessageReject of reason 5, a refused value with one of reason 0,
// any other engine exception with a log line only. A value that does not convert
// (FIX::IncorrectDataFormat) passes on: the engine answers it with a session-level Reject naming
// the tag. True when read went through.
template <typename Read>
bool fixRequestGuarded(FixNwInfoClass &fix, const FIX::Message &message, const FIX::SessionID &session_id,
                       Read read) {
    try {
        return read();
    } catch (const FIX::FieldNotFound &error) {
        fixRequestSendReject(fix, message, session_id, FIX::fieldNotFoundText(error), 5);
    } catch (const LogException &error) {
        fixRequestSendReject(fix, message, session_id, error.what(), 0);
    } catch (const FIX::IncorrectDataFormat &) {
        throw;
    } catch (const FIX::Exception &error) {
        KI_LOG(fix.logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
    }
    return false;
}

// Fills data (the request's length bytes) from the FIX request and the client's record; throws
// as fixRequestGuarded expects.
typedef void (*fix_request_builder)(const FIX::Message &request, const fix_session_info_struct &client,
                                    uint8_t *data);

// One request handler: its builder and request length, and its log texts, which differ slightly
// from handler to handler.
struct fix_request_handler {
    fix_request_builder build;
    uint16_t length;
    const char *session_not_found;  // %s: the session id
    const char *creation_failed;
    const char *queued;  // %d, %d: the client's slot and network handle
};

// Builds one request of the current client and queues it to the user session module; a refused
// request is answered with a BusinessMessageReject; a malformed value throws
// FIX::IncorrectDataFormat for the engine to answer. A failure to make or queue the message
// raises the stop flag. A stop flag raised meanwhile changes nothing: fromApp saw it down under
// the lock, which closeIntake waits for, so the request is queued before the intake closes.
void fixRequestHandle(FixNwInfoClass &fix, const fix_request_handler &handler, const FIX::Message &message,
                      const FIX::SessionID &session_id);
