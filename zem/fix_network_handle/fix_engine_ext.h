// What the FIX front end needs of the engine beyond its published behaviour, kept beside the
// engine's sessions: a network handle per session and a send that checks it.
#pragma once

#include <quickfix/Exceptions.h>
#include <quickfix/Message.h>
#include <quickfix/SessionID.h>

namespace FIX {

// Raised by the handle-checked send when the session now serves another client.
struct NwHandleMismatch : public Exception {
    NwHandleMismatch() : Exception("NW Handle Mismatch", "") {}
};

// The session's network handle: the FIX client table's handle of the client logged on in it,
// -1 while none is (and for a SessionID that names no session).
int getSessionNwHandle(const SessionID &session_id);
// Sets it; false when no session has that SessionID.
bool setSessionNwHandle(const SessionID &session_id, int handle);
// Sends only if the session's network handle equals handle. Throws SessionNotFound when no
// session has the SessionID and NwHandleMismatch when the handle differs; nothing is sent then.
bool sendToTarget(Message &message, const SessionID &session_id, int handle);

}  // namespace FIX
