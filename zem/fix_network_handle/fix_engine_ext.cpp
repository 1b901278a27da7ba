// Network handle per session, the handle-checked send, the Logon gate's test, the missing-field
// text, the session's own store and log, and the NIC-bound listening socket.
#include "fix_network_handle/fix_engine_ext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>

#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/SessionState.h>

#include "fix_network_handle/fix_engine_session_ext.h"
#include "fix_network_handle/fix_engine_wire.h"

namespace FIX {
namespace ext {

namespace {

typedef std::map<SessionID, std::shared_ptr<SessionExt>> SessionExtTable;

// Never destroyed: engine sessions may be torn down after static destructors have run.
std::mutex &tableMutex() {
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}
SessionExtTable &table() {
    static SessionExtTable *records = new SessionExtTable;
    return *records;
}

// Non-null only inside a CheckedSendScope, that is, while sendToTarget's session->send runs on
// this thread. The gate hooks reach it through currentCheckedSend to hand back a held message's
// fate or mark the send as gated.
thread_local CheckedSend *t_checked_send = nullptr;

}  // namespace

// Always makes a fresh record and replaces whatever the table held for session_id. Holders of an
// earlier record keep it alive through their shared_ptr, and its later detach leaves the new one
// alone.
std::shared_ptr<SessionExt> sessionExtAttach(const SessionID &session_id, const std::string &nic_address) {
    std::shared_ptr<SessionExt> rec = std::make_shared<SessionExt>();
    rec->nic_address = nic_address;
    rec->session_text = session_id.toString();
    std::lock_guard<std::mutex> lock(tableMutex());
    table()[session_id] = rec;
    return rec;
}

// Erases only while the entry is still rec, so detaching a record that a later attach has replaced
// does not remove the newer one.
void sessionExtDetach(const SessionID &session_id, const SessionExt *rec) {
    std::lock_guard<std::mutex> lock(tableMutex());
    SessionExtTable::iterator it = table().find(session_id);
    if (it != table().end() && it->second.get() == rec) table().erase(it);
}

// With create false an unknown session yields an empty pointer. With create true a bare record is
// inserted whose NIC address and session text stay empty, since only sessionExtAttach fills them.
std::shared_ptr<SessionExt> sessionExtFind(const SessionID &session_id, bool create) {
    std::lock_guard<std::mutex> lock(tableMutex());
    SessionExtTable::iterator it = table().find(session_id);
    if (it != table().end()) return it->second;
    if (!create) return std::shared_ptr<SessionExt>();
    std::shared_ptr<SessionExt> rec = std::make_shared<SessionExt>();
    table()[session_id] = rec;
    return rec;
}

CheckedSend *currentCheckedSend() { return t_checked_send; }

namespace {

// The flusher of this thread: its sends pass the gate while the connection it flushes for lasts.
struct Flusher {
    const SessionExt *rec;
    unsigned generation;
};
// Set only while flushHeldMessages runs on this thread. gateOutgoing compares its rec to tell the
// flush loop's own re-entrant sends from everyone else's.
thread_local Flusher t_flusher = {nullptr, 0};

// Only the value "Y" counts; an absent flag or any other value is not a resend.
bool isResend(const Header &header) {
    return header.isSetField(FIELD::PossDupFlag) && header.getField(FIELD::PossDupFlag) == "Y";
}

// An empty string when MsgType is absent, so such a message matches no type test in the gate.
std::string typeOf(const Message &message) {
    const Header &header = message.getHeader();
    return header.isSetField(FIELD::MsgType) ? header.getField(FIELD::MsgType) : std::string();
}

// One line for a message the gate will never send.
void noteDropped(const SessionExt &rec, const std::string &what, const std::string &why) {
    if (rec.note) rec.note("Dropped " + what + " for session [" + rec.session_text + "]: " + why);
}

std::string heldText(const HeldMessage &held) {
    return "held message [" + std::to_string(held.place) + "] of type [" + typeOf(*held.message) + "]";
}

// Drops everything held (held_mutex held by the caller).
void dropAllHeld(SessionExt &rec, const std::string &why) {
    // Each held message's fate is settled DROPPED and gets its own line before the queue is
    // emptied, so no waiter is left with an unsettled fate.
    for (HeldMessage &held : rec.held) {
        held.fate->settle(HeldMessageFate::DROPPED);
        noteDropped(rec, heldText(held), why);
    }
    rec.held.clear();
}

}  // namespace

// A Logon that passes logonGatePass releases the gate. passing is set only when nothing is held
// and no flush runs, so later messages cannot overtake held ones. Any other message takes the
// lock-free path while passing, is sent or dropped by the flush loop, or is held in order.
GateVerdict gateOutgoing(SessionExt &rec, Message &message, std::shared_ptr<HeldMessageFate> *fate) {
    Header &header = message.getHeader();
    const std::string type = typeOf(message);
    if (type == MsgType_Logon) {
        if (!logonGatePass(message)) return GATE_DROP;
        {
            std::lock_guard<std::mutex> hold(rec.held_mutex);
            rec.logon_released.store(true);
            rec.passing.store(rec.held.empty() && !rec.flushing);
        }
        if (rec.logon_passed) rec.logon_passed();
        return GATE_SEND;
    }
    if (rec.passing.load() && t_flusher.rec != &rec) return GATE_SEND;
    std::lock_guard<std::mutex> hold(rec.held_mutex);
    // On the flush thread, a changed generation means the connection was rebound or ended
    // mid-flush. What the flush still sends then belongs to the old connection and is dropped.
    if (t_flusher.rec == &rec) return t_flusher.generation == rec.generation ? GATE_SEND : GATE_DROP;
    // A resend answers a ResendRequest: before the Logon it is dropped (the client asks again
    // once it sees the gap); after it, it takes its own number and needs no place in the line.
    if (!rec.logon_released.load()) {
        // The first Logout refuses the Logon; the client has its reason and another (the
        // gateway's logoff of the refused user, say) would only tell it less.
        if (type == MsgType_Logout) return rec.logout_before_logon.exchange(true) ? GATE_DROP : GATE_SEND;
        if (isResend(header)) {
            noteDropped(rec,
                        "resend of type [" + type + "] number [" +
                            (header.isSetField(FIELD::MsgSeqNum) ? header.getField(FIELD::MsgSeqNum) : "") +
                            "]",
                        "it came before the Logon reply");
            return GATE_DROP;
        }
        // Before the Logon reply the queue is bounded. Once MAX_HELD_MESSAGES wait, each further
        // message is dropped with a line rather than held.
        if (rec.held.size() >= MAX_HELD_MESSAGES) {
            noteDropped(
                rec, "message of type [" + type + "]",
                "[" + std::to_string(rec.held.size()) + "] messages wait for the Logon reply already");
            return GATE_DROP;
        }
    } else if (isResend(header) || (rec.held.empty() && !rec.flushing)) {
        return GATE_SEND;
    }
    try {
        // Places count from 1 within one connection: the first held message is [1], the second
        // [2]. held_so_far is bumped only after the push succeeds, so a failed copy uses up no
        // place.
        HeldMessage held{std::unique_ptr<Message>(new Message(message)), std::make_shared<HeldMessageFate>(),
                         rec.held_so_far + 1};
        rec.held.push_back(std::move(held));
    } catch (std::bad_alloc &) {
        // out of memory: in the engine's callbacks nothing may be thrown
        noteDropped(rec, "message of type [" + type + "]", "no memory to hold it until the Logon reply");
        return GATE_DROP;
    }
    ++rec.held_so_far;
    // The fate lets a checked send's caller learn later whether the held message went out or was
    // dropped.
    if (fate)
        *fate = rec.held.back().fate;
    return GATE_HOLD;
}

// Any verdict but SEND arms the store/log gate with this message's type, so gateDropsText can keep
// its text out of the store and log. Only a DROP marks the checked send as gated. A HOLD leaves
// check->fate set, which sendToTarget reports as success.
void gateOutgoingMessage(SessionExt *rec, Message &message) {
    if (!rec) return;
    CheckedSend *check = currentCheckedSend();
    const GateVerdict verdict = gateOutgoing(*rec, message, check ? &check->fate : nullptr);
    if (verdict == GATE_SEND) return;
    rec->gate = GATE_DROP_STORE;
    rec->gate_type = message.getHeader().getField(FIELD::MsgType);
    if (check && verdict == GATE_DROP) check->gated = true;
}

bool gateDropsText(const SessionExt &rec, const std::string &text) {
    return rec.gate != GATE_OPEN && messageTypeOfText(text) == rec.gate_type;
}

// A new connection starts the gate afresh. Held messages are dropped and the Logon must pass
// again. Bumping generation stops any flush under way, and the drop request is cleared to -1,
// which dropRequested never matches.
void gateConnectionBound(SessionExt &rec) {
    std::lock_guard<std::mutex> hold(rec.held_mutex);
    dropAllHeld(rec, "a new connection took the session before the Logon reply");
    rec.logon_released.store(false);
    rec.passing.store(false);
    rec.logout_before_logon.store(false);
    rec.held_so_far = 0;
    rec.flushing = false;
    ++rec.generation;
    rec.drop_handle.store(-1);
}

// With nothing held and no flush running, nothing changes. Otherwise the held messages are dropped
// and the generation bump makes a running flush stop at its next pop.
void gateConnectionEnded(SessionExt &rec) {
    std::lock_guard<std::mutex> hold(rec.held_mutex);
    if (rec.held.empty() && !rec.flushing) return;
    dropAllHeld(rec, "the connection ended before it could be sent");
    rec.flushing = false;
    ++rec.generation;
}

// Returns at once if the gate is already passing, the Logon has not passed, a flush is under way,
// nothing is held, or this thread already flushes some session. Messages are popped one at a time
// under the lock and sent without it, so other threads may append meanwhile. passing turns true
// only when the queue empties under an unchanged generation.
void flushHeldMessages(Session &session, SessionExt &rec) {
    if (rec.passing.load()) return;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> hold(rec.held_mutex);
        if (!rec.logon_released.load() || rec.flushing || rec.held.empty() || t_flusher.rec != nullptr) return;
        rec.flushing = true;
        generation = rec.generation;
    }
    t_flusher = Flusher{&rec, generation};
    for (;;) {
        HeldMessage next;
        {
            std::lock_guard<std::mutex> hold(rec.held_mutex);
            if (rec.generation != generation || rec.held.empty()) {
                if (rec.generation == generation) {
                    rec.flushing = false;
                    rec.passing.store(true);
                }
                break;
            }
            next = std::move(rec.held.front());
            rec.held.pop_front();
        }
        bool sent = false;
        try {
            sent = session.send(*next.message);
        } catch (std::exception &) {
            // the engine has logged what it met; the next one is tried all the same
        }
        // Every popped message gets a settled fate, SENT or DROPPED, even when the send threw.
        next.fate->settle(sent ? HeldMessageFate::SENT : HeldMessageFate::DROPPED);
        if (!sent) noteDropped(rec, heldText(next), "it could not be sent after the Logon reply");
    }
    t_flusher = Flusher{nullptr, 0};
}

// Only a request naming the session's current handle counts. Once the handle changes, a request
// for the old one is ignored, and -1 never matches.
bool dropRequested(const SessionExt &rec) {
    const int handle = rec.drop_handle.load();
    return handle != -1 && handle == rec.nw_handle.load();
}

namespace {

// Publishes the checked send to the gate hooks of this thread for the duration of the send.
class CheckedSendScope {
public:
    // The previous pointer is restored on exit, so nested checked sends on one thread each see
    // their own CheckedSend.
    explicit CheckedSendScope(CheckedSend *check) : previous_(t_checked_send) { t_checked_send = check; }
    ~CheckedSendScope() { t_checked_send = previous_; }

private:
    CheckedSend *previous_;
};

}  // namespace
}  // namespace ext

// -1 both when the engine has no such session and when no record exists for it.
int getSessionNwHandle(const SessionID &session_id) {
    if (!Session::lookupSession(session_id)) return -1;
    std::shared_ptr<ext::SessionExt> rec = ext::sessionExtFind(session_id, false);
    return rec ? rec->nw_handle.load() : -1;
}

// Creates the record when absent, so the handle can be set before the acceptor attaches one.
bool setSessionNwHandle(const SessionID &session_id, int handle) {
    if (!Session::lookupSession(session_id)) return false;
    ext::sessionExtFind(session_id, true)->nw_handle.store(handle);
    return true;
}

bool sendToTarget(Message &message, const SessionID &session_id, int handle) {
    return sendToTarget(message, session_id, handle, nullptr, nullptr);
}

bool sendToTarget(Message &message, const SessionID &session_id, int handle, std::string *failure,
                  std::shared_ptr<HeldMessageFate> *held, size_t queued_behind) {
    if (held) held->reset();
    message.setSessionID(session_id);
    Session *session = Session::lookupSession(session_id);
    if (!session) throw SessionNotFound();
    std::shared_ptr<ext::SessionExt> rec = ext::sessionExtFind(session_id, false);
    // A missing record counts as handle -1: for such a session, handle -1 passes and handle 5
    // throws NwHandleMismatch.
    if ((rec ? rec->nw_handle.load() : -1) != handle) throw NwHandleMismatch();

    ext::CheckedSend check = {rec.get(), handle, false, false, std::string(), nullptr, queued_behind};
    bool sent;
    {
        ext::CheckedSendScope scope(&check);
        try {
            sent = session->send(message);
        } catch (DoNotSend &) {
            sent = false;
        }
    }
    // mismatch is raised by the hooks during the send, so it is checked only after the scope has
    // been left.
    if (check.mismatch) throw NwHandleMismatch();
    if (held) *held = check.fate;
    // The flush runs outside the scope, so messages it sends are not attributed to this call's
    // CheckedSend.
    if (rec) ext::flushHeldMessages(*session, *rec);
    // A held message counts as accepted, with its outcome left to *held. A send the engine made
    // counts only if the gate did not drop it.
    if (check.fate || (sent && !check.gated)) return true;
    if (failure) {
        if (check.gated)
            *failure = "held back by the Logon gate";
        else
            *failure = check.event.empty() ? std::string("the engine did not send it") : check.event;
    }
    return false;
}

bool requestClientDisconnect(const SessionID &session_id, int handle) {
    if (!Session::lookupSession(session_id)) return false;
    std::shared_ptr<ext::SessionExt> rec = ext::sessionExtFind(session_id, false);
    if (!rec) return false;
    rec->drop_handle.store(handle);
    return true;
}

bool logonGatePass(Message &message) {
    Header &header = message.getHeader();
    // Messages other than Logon pass untouched. A Logon passes only with the marker tag set to the
    // marker value, and the tag is removed so it never goes on the wire.
    if (!header.isSetField(FIELD::MsgType) || header.getField(FIELD::MsgType) != MsgType_Logon) return true;
    if (!header.isSetField(LOGON_MARKER_TAG) || header.getField(LOGON_MARKER_TAG) != LOGON_MARKER_VALUE) return false;
    header.removeField(LOGON_MARKER_TAG);
    return true;
}

std::string fieldNotFoundText(const FieldNotFound &error) {
    return "Field not found " + std::to_string(error.field);
}

std::string incorrectDataFormatText(const IncorrectDataFormat &error) {
    // Field 0 means no field id is known, so the text names none.
    if (error.field == 0) return "Incorrect data format for value";
    return "Incorrect data format for field id " + std::to_string(error.field);
}

std::string readSessionNicAddress(const Dictionary &settings) {
    // Only sessions whose ConnectionType is acceptor have a NIC address; for any other the result
    // is empty.
    if (!settings.has(CONNECTION_TYPE) || settings.getString(CONNECTION_TYPE) != "acceptor") return std::string();
    return settings.has(NIC_IP_ADDRESS) ? settings.getString(NIC_IP_ADDRESS) : std::string();
}

std::string getSessionNicAddress(const SessionID &session_id) {
    std::shared_ptr<ext::SessionExt> rec = ext::sessionExtFind(session_id, false);
    return rec ? rec->nic_address : std::string();
}

// -1 with errno set (EINVAL for a port or address that is not one).
int socket_createAcceptor(int port, bool reuse, const std::string &address) {
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty address keeps INADDR_ANY. Any text that is not a dotted IPv4 address fails with
    // EINVAL before a socket is made.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if ((reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || listen(fd, 128) != 0) {
        // errno is saved across close so the caller sees the failure of setsockopt, bind or
        // listen, not close's.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

MessageStore *getSessionStore(Session *session) {
    if (!session) return nullptr;
    // The engine hands out its state object, which forwards to the store it holds.
    SessionState *state = dynamic_cast<SessionState *>(const_cast<MessageStore *>(session->getStore()));
    MessageStore *store = state ? state->store() : nullptr;
    return ext::unwrapGatedStore(store);
}

Log *getSessionLog(Session *session) {
    if (!session) return nullptr;
    // Same path as the store: the SessionState's inner log, passed through unwrapGatedLog.
    SessionState *state = dynamic_cast<SessionState *>(session->getLog());
    Log *log = state ? state->log() : nullptr;
    return ext::unwrapGatedLog(log);
}

}  // namespace FIX
