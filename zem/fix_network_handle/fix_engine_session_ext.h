// Per-session records kept beside the engine's sessions (network handle, NIC address, state of
// the Logon gate) and the checked send in progress on a thread. Internal to the engine extensions.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <quickfix/Message.h>
#include <quickfix/SessionID.h>

#include "fix_network_handle/fix_engine_ext.h"

namespace FIX {

class Log;
class MessageStore;
class Session;

namespace ext {

// Messages held back before the released Logon beyond this many are dropped.
const size_t MAX_HELD_MESSAGES = 64;

// Where the current send of a session stands with the Logon gate.
enum LogonGateState {
    GATE_OPEN = 0,        // nothing held back
    GATE_DROP_STORE = 1,  // a message held back: the store skips it and its number
    GATE_DROP_SEND = 2,   // its number skipped: the log and the connection drop its bytes
};

// A message the gate holds until the released Logon, with what its sender learns of its fate.
struct HeldMessage {
    std::unique_ptr<Message> message;
    std::shared_ptr<HeldMessageFate> fate;
    unsigned place;  // 1 for the first message held on the connection
};

struct SessionExt {
    std::atomic<int> nw_handle{-1};
    std::string nic_address;   // fixed when the record is attached
    std::string session_text;  // the SessionID's text, for log lines; fixed when attached
    // Where the gate's lines go (a message dropped); set before the acceptor starts, may be empty.
    std::function<void(const std::string &)> note;
    // Told when the marked Logon passes the gate (the client is logged on); set before the
    // acceptor starts, may be empty.
    std::function<void()> logon_passed;
    // A Logout went out before the released Logon: the Logon was refused, the connection is to
    // end, and no second Logout follows. Cleared when a connection binds the session.
    std::atomic<bool> logout_before_logon{false};
    int gate = GATE_OPEN;     // touched only under the session's own lock
    std::string gate_type;    // MsgType of the message the gate keeps back; same lock
    // The marked Logon of the current connection has gone out; until then every other message
    // but a Logout is held back. Cleared when a connection binds the session.
    std::atomic<bool> logon_released{false};
    // Released, nothing held and nobody flushing: messages pass without taking held_mutex.
    // Set under held_mutex; only a new connection clears it once set.
    std::atomic<bool> passing{false};
    // What was held back, sent after the Logon in order (by one flusher at a time).
    std::mutex held_mutex;  // guards what follows
    std::deque<HeldMessage> held;
    unsigned held_so_far = 0;  // messages held on the current connection
    unsigned generation = 0;   // connections bound and ended so far
    bool flushing = false;
    // Handle of the client whose answer could not be delivered: its connection is to go.
    std::atomic<int> drop_handle{-1};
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
    bool mismatch;      // the handle changed before the message was serialised
    bool gated;         // the gate dropped the message
    std::string event;  // the last event the engine logged during the send (its failure)
    // Set when the gate holds the message until the released Logon has gone: what becomes of it.
    std::shared_ptr<HeldMessageFate> fate;
    size_t queued_behind;  // memory of the client's responses still waiting in the gateway after this one
};
CheckedSend *currentCheckedSend();

// The store or log inside the gated acceptor's wrapper; any other one as it is.
MessageStore *unwrapGatedStore(MessageStore *store);
Log *unwrapGatedLog(Log *log);

enum GateVerdict {
    GATE_SEND = 0,  // goes out now
    GATE_HOLD = 1,  // a copy waits for the released Logon; this one is neither stored nor sent
    GATE_DROP = 2,  // not sent at all
};
// The gate's verdict on an outgoing message, after the application's toAdmin or toApp. Until
// the marked Logon of the connection has gone, every message but the first Logout is held (a
// resend, or one beyond MAX_HELD_MESSAGES, dropped and logged; a second Logout dropped); a Logon
// without the marker is always dropped. Passing the marked Logon (its marker removed) releases
// the session; what was held then goes out before anything newer. A message held has its fate
// in *fate when fate is given.
GateVerdict gateOutgoing(SessionExt &rec, Message &message, std::shared_ptr<HeldMessageFate> *fate = nullptr);
// The verdict applied under the session's lock: a message held or dropped is neither stored,
// numbered, logged nor sent now, and the checked send on this thread learns of it.
void gateOutgoingMessage(SessionExt *rec, Message &message);
// True when the log and the connection are to drop the serialised text (the message kept back).
bool gateDropsText(const SessionExt &rec, const std::string &text);
// A connection now serves the session: nothing released, nothing held, no drop asked for.
void gateConnectionBound(SessionExt &rec);
// The session's connection has ended: what is held can no longer go and is dropped (logged,
// its fate DROPPED); a flush in progress stops.
void gateConnectionEnded(SessionExt &rec);
// Sends what the gate held once the Logon has gone, unless another thread is at it. Called
// without any lock; the session's own sends of this thread pass the gate meanwhile.
void flushHeldMessages(Session &session, SessionExt &rec);
// True when the connection's client is the one whose answer could not be delivered.
bool dropRequested(const SessionExt &rec);

}  // namespace ext
}  // namespace FIX
