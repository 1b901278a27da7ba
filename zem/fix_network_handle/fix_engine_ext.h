// What the FIX front end needs of the engine beyond its published behaviour, kept beside the
// engine's sessions: a network handle per session and a send that checks it, the Logon gate,
// the text of a missing field, a session's own store and log, and listening on a NIC address.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <quickfix/Dictionary.h>
#include <quickfix/Exceptions.h>
#include <quickfix/Message.h>
#include <quickfix/SessionID.h>

namespace FIX {

class Log;
class MessageStore;
class Session;

// Raised by the handle-checked send when the session now serves another client.
struct NwHandleMismatch : public Exception {
    NwHandleMismatch() : Exception("NW Handle Mismatch", "") {}
};

// Settings key of the local address an acceptor session listens on (empty: all addresses).
const char NIC_IP_ADDRESS[] = "NicIpAddress";

// Header tag and value that release an outgoing Logon; the tag is removed before sending.
const int LOGON_MARKER_TAG = 99999;
const char LOGON_MARKER_VALUE[] = "VALID_LOGON";

// What became of a message that the Logon gate held back when it was sent: decided once, when
// the released Logon lets it go (SENT) or when it can no longer go (DROPPED). Any thread.
class HeldMessageFate {
  public:
    enum Outcome { WAITING = 0, SENT = 1, DROPPED = 2 };
    Outcome outcome() const { return static_cast<Outcome>(outcome_.load()); }
    // The first settlement holds.
    void settle(Outcome outcome) {
        int waiting = WAITING;
        outcome_.compare_exchange_strong(waiting, outcome);
    }

  private:
    std::atomic<int> outcome_{WAITING};
};

// The session's network handle: the FIX client table's handle of the client logged on in it,
// -1 while none is (and for a SessionID that names no session).
int getSessionNwHandle(const SessionID &session_id);
// Sets it; false when no session has that SessionID.
bool setSessionNwHandle(const SessionID &session_id, int handle);
// Sends only if the session's network handle equals handle. Throws SessionNotFound when no
// session has the SessionID and NwHandleMismatch when the handle differs; nothing is sent then.
// Returns the engine's send result, true also for a message that the gate holds until the
// released Logon, false for a message that the gate drops. Sends what the gate held once the
// Logon has gone.
bool sendToTarget(Message &message, const SessionID &session_id, int handle);
// The same; when the result is false, *failure says why (the engine's own words for a store that
// could not take the message). When the gate holds the message, *held (if given) receives its
// fate: the message has reached the client only once that says SENT; otherwise *held is reset.
// queued_behind: memory that the client's responses still waiting in the gateway after this one
// hold; once the client has stopped taking what waits at its connection, they count towards
// what the connection may hold for it.
bool sendToTarget(Message &message, const SessionID &session_id, int handle, std::string *failure,
                  std::shared_ptr<HeldMessageFate> *held = nullptr, size_t queued_behind = 0);
// Asks the acceptor to drop the connection of the client holding handle in the session, as
// when the client goes away (the engine's logout follows); it acts on its next timer pass.
// False when no session has that SessionID.
bool requestClientDisconnect(const SessionID &session_id, int handle);

// The Logon gate applied to every outgoing administrative message of the gated acceptor:
// true when the message may go out. A Logon passes only with the marker, which is removed.
bool logonGatePass(Message &message);

// "Field not found " followed by the missing tag (the engine's own what() omits the tag).
std::string fieldNotFoundText(const FieldNotFound &error);
// "Incorrect data format for field id " followed by the tag of a value that does not convert
// (the engine's own words without a tag when it names none).
std::string incorrectDataFormatText(const IncorrectDataFormat &error);

// The NIC address a session's settings give: NicIpAddress for an acceptor session, empty when
// the key is absent and for an initiator session.
std::string readSessionNicAddress(const Dictionary &settings);
// The NIC address recorded for a session by the gated acceptor; empty for any other session.
std::string getSessionNicAddress(const SessionID &session_id);

// Listening IPv4 socket on port, bound to address (dotted decimal; empty: any local address),
// with SO_REUSEADDR when reuse is set and a backlog of 128; the descriptor, or -1.
int socket_createAcceptor(int port, bool reuse, const std::string &address);

// The session's own message store and log (not the engine's forwarding state object, nor the
// gated acceptor's wrappers); null for a null session.
MessageStore *getSessionStore(Session *session);
Log *getSessionLog(Session *session);

}  // namespace FIX
