// Per-session records kept beside the engine's sessions (network handle, NIC address, state of
// the Logon gate) and the checked send in progress on a thread. Internal to the engine extensions.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <quickfix/Message.h>
#include <quickfix/SessionID.h>

namespace FIX {

class Log;
class MessageStore;

namespace ext {

// Where the current send of a session stands with the Logon gate.
enum LogonGateState {
    GATE_OPEN = 0,        // nothing held back
    GATE_DROP_STORE = 1,  // a message held back: the store skips it and its number
    GATE_DROP_SEND = 2,   // its number skipped: the log and the connection drop its bytes
};

struct SessionExt {
    std::atomic<int> nw_handle{-1};
    std::string nic_address;  // fixed when the record is attached
    int gate = GATE_OPEN;     // touched only under the session's own lock
    // The marked Logon of the current connection has gone out; until then the gate also holds
    // back the engine's Heartbeats and TestRequests. Cleared when a connection binds the session.
    std::atomic<bool> logon_released{false};
};

// A fresh record (handle -1) for a session being constructed, replacing any earlier one.
std::shared_ptr<SessionExt> sessionExtAttach(const SessionID &session_id, const std::string &nic_address);
// Drops the session's record if it is still rec.
void sessionExtDetach(const SessionID &session_id, const SessionExt *rec);
// The session's record; with create, one is made for a session that has none.
std::shared_ptr<SessionExt> sessionExtFind(const SessionID &session_id, bool create);

// The handle-checked send running on this thread, re-checked under the session's lock.
struct CheckedSend {
    const SessionExt *rec;
    int handle;
    bool mismatch;  // the handle changed before the message was serialised
    bool gated;     // the Logon gate kept the message back
};
CheckedSend *currentCheckedSend();

// The store or log inside the gated acceptor's wrapper; any other one as it is.
MessageStore *unwrapGatedStore(MessageStore *store);
Log *unwrapGatedLog(Log *log);

// A serialised message of a type that the gate may hold back (Logon, Heartbeat, TestRequest).
bool isGatedText(const std::string &text);
// The gate's verdict on an outgoing administrative message, after the application's toAdmin:
// true when it may go out. Passing a marked Logon (its marker removed) releases the session.
bool gateAdminMessage(SessionExt &rec, Message &message);

}  // namespace ext
}  // namespace FIX
