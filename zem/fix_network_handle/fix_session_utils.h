// Small services of the FIX front end: heap copies of session ids, the exchange's host time
// forms as FIX UTC time stamps, and the engine sessions' store and log files (access,
// removal, day roll-over) and acceptor status.
#pragma once

#include <cstdint>

#include <quickfix/FieldTypes.h>
#include <quickfix/SessionID.h>

#include "fix_network_handle/fix_field_utils.h"
#include "logger.h"

namespace FIX {
class Acceptor;
class Log;
class MessageStore;
class Session;
}  // namespace FIX

// Longest BeginString, SenderCompID, TargetCompID and session qualifier a copy accepts.
constexpr int FIX_SESSION_ID_TEXT_MAX = 2047;

// Host seconds (decoded) to a UTC time stamp with whole seconds.
FIX::UtcTimeStamp fixUtcTimeStampFromHostSeconds(int64_t host_seconds);
// The 8-byte host jiffies field as received (its bytes carried unchanged in the double).
FIX::UtcTimeStamp fixNwInfoGetUTCTimeStampFromHostJiffy(double host_jiffies);
// The 4-byte host seconds field as received (its bytes, in memory order, in the low 32 bits).
FIX::UtcTimeStamp fixNwInfoGetUTCTimeStampFromHostSeconds(long host_seconds);

// A new heap copy of *source in *copy, which the caller owns: KI_SUCCESS; KI_INCOMPLETE for a
// null or uncopyable source; KI_ERROR when memory is exhausted. Never throws.
int fixNwInfoGetCopyOfSessionId(const FIX::SessionID *source, FIX::SessionID **copy, logger_object_struct *logger);

// The session's own log and message store as the engine holds them; null for a null session.
FIX::Log *fixNwInfogetSessionLog(FIX::Session *session);
FIX::MessageStore *fixNwInfogetSessionStore(FIX::Session *session);

// Removes the message store files of the session; nothing when it or its store is missing.
void fixNwInfoDeleteSessionStoreFile(const FIX::SessionID &session_id);
// Closes the session log's message and event files and removes them; nothing when the session
// or its log is missing.
void fixNwInfoDeleteSessionLogFile(const FIX::SessionID &session_id);

// Moves a session log whose files carry an older date before their extension to today's files
// (opened afresh). A stream whose close or reopen fails is left failed.
void fixNwInfoinitLogs(FIX::Log *log);
// Day roll-over of the FIX receiving side: renews its logger, then moves every listed session's
// log to today's files. KI_SUCCESS, or KI_ERROR when a session id cannot be copied for lack of memory.
int fixNwInfomonitorlogfiles(FIX::SessionID *const *session_id_list, int count, logger_object_struct *logger);

// KI_ERROR once the acceptor has been stopped, or its thread has failed (or there is none);
// KI_SUCCESS while it runs.
int fixNwInfoCheckRecvThreadStatus(FIX::Acceptor *acceptor);
