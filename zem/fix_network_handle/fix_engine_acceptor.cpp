// The FIX front end's acceptor with the Logon gate, the per-session records, NIC binding and
// the bounds on its peers.
//
// The gate follows one outgoing message through the engine's send step, which runs under the
// session's lock: the application's toAdmin marks a message held back (GATE_DROP_STORE), the
// store then skips storing it and counting its sequence number (-> GATE_DROP_SEND), and the log
// and the connection drop its bytes. The next message's toAdmin or toApp opens the gate.
//
// One thread serves every connection, so the engine's Session::next never runs twice at once
// for a session. Other threads (the FIX send thread, the status pages) reach a connection only
// through the engine's send and disconnect, which queue bytes or raise a flag and wake the thread.
#include "fix_network_handle/fix_engine_acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <quickfix/Session.h>
#include <quickfix/Utility.h>

#include "common/close_lines.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_http.h"
#include "fix_network_handle/fix_engine_session_ext.h"
#include "fix_network_handle/fix_engine_wire.h"
#include "ki_portable.h"
#include "startup_failure.h"

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications

namespace FIX {

// One source address holds at most a quarter of the places, so at least four are needed to
// fill them; a client logs on within milliseconds of its connect, so a few seconds is ample.
// A host may connect more sessions at once than its address has places: as many again wait
// without one, for the same time, in places shared by all addresses of which one address also
// holds at most a quarter; those whose Logon is not taken by then are refused. Silent
// connections thus hold at most their address's share of either kind of place.
// A client that reads in pauses takes something every few tens of milliseconds; one that has
// taken next to nothing for a second, or while more than the output cap was offered to it, has
// stopped (the latter seen only once its connection alone is past the cap, so that it cuts no
// client sooner).
// The kernel's send buffer is fixed (it doubles the value) rather than left to grow to several
// MiB, so that a client that stops reading shows within a fraction of the output cap; half a MiB
// in flight still carries 10 MB/s over a 50 ms round trip.
AcceptorLimits::AcceptorLimits()
    : max_pending_logons(32), max_pending_per_source(8), logon_timeout_ms(5000), max_waiting_for_place(32),
      max_waiting_per_source(8), place_wait_ms(5000),
      max_body_length(ext::MAX_FIX_BODY_LENGTH), max_output_bytes(4 * 1024 * 1024), stopped_taking_ms(1000),
      send_buffer_bytes(256 * 1024), refusal_note_interval_ms(1000), close_wait_ms(1000),
      max_closing(0) {}

namespace ext {

namespace {

// Timers of the engine's sessions (heartbeats, test requests, time-outs) run this often.
const long long TIMER_INTERVAL_MS = 1000;
// Bytes read from one connection in one pass, so that every connection gets its turn.
const size_t READ_CHUNK = 16 * 1024;
// Connections accepted from one listener in one pass.
const int ACCEPTS_PER_PASS = 64;
// Log lines kept for the acceptor's thread while it is busy or gone.
const size_t MAX_NOTES = 1000;
// What a client must take of what waits at its connection, within the acceptor's
// stopped_taking_ms, not to count as having stopped.
const size_t TAKING_BYTES = 16 * 1024;
// Reads of what a closing connection's client sends, in one pass.
const int PENDING_READS = 64;
// While connections close in order the thread looks at them this often: an acknowledgement that
// lets one close gives no poll event.
const long long CLOSING_STEP_MS = 10;

// Bytes written to socket that its peer has not acknowledged yet (0 when unknown).
size_t unacknowledgedBytes(int socket) {
    int waiting = 0;
    return ioctl(socket, SIOCOUTQ, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

// Session-level message types, which the engine keeps to itself.
bool isAdminType(const std::string &type) {
    return type == MsgType_Heartbeat || type == MsgType_TestRequest || type == MsgType_ResendRequest ||
           type == MsgType_Reject || type == MsgType_SequenceReset || type == MsgType_Logout || type == MsgType_Logon;
}

class GatedStore : public MessageStore {
public:
    GatedStore(MessageStore *inner, MessageStoreFactory &factory, const SessionID &session_id,
               const std::shared_ptr<SessionExt> &rec)
        : inner_(inner), factory_(factory), session_id_(session_id), rec_(rec) {}
    ~GatedStore() {
        factory_.destroy(inner_);
        sessionExtDetach(session_id_, rec_.get());
    }

    bool set(int num, const std::string &text) throw(IOException) {
        if (rec_->gate == GATE_DROP_STORE) return true;
        if (!carriesSecretFields(text)) return inner_->set(num, text);
        std::string stored(text);
        blankSecretFields(stored);
        return inner_->set(num, stored);
    }
    void get(int begin, int end, std::vector<std::string> &out) const throw(IOException) {
        inner_->get(begin, end, out);
    }
    int getNextSenderMsgSeqNum() const throw(IOException) { return inner_->getNextSenderMsgSeqNum(); }
    int getNextTargetMsgSeqNum() const throw(IOException) { return inner_->getNextTargetMsgSeqNum(); }
    void setNextSenderMsgSeqNum(int num) throw(IOException) { inner_->setNextSenderMsgSeqNum(num); }
    void setNextTargetMsgSeqNum(int num) throw(IOException) { inner_->setNextTargetMsgSeqNum(num); }
    void incrNextSenderMsgSeqNum() throw(IOException) {
        if (rec_->gate == GATE_DROP_STORE) {
            rec_->gate = GATE_DROP_SEND;
            return;
        }
        inner_->incrNextSenderMsgSeqNum();
    }
    void incrNextTargetMsgSeqNum() throw(IOException) { inner_->incrNextTargetMsgSeqNum(); }
    UtcTimeStamp getCreationTime() const throw(IOException) { return inner_->getCreationTime(); }
    // A held-back Logon's ResetSeqNumFlag must not reset the session either.
    void reset() throw(IOException) {
        if (rec_->gate != GATE_DROP_STORE) inner_->reset();
    }
    void refresh() throw(IOException) { inner_->refresh(); }

    MessageStore *inner() { return inner_; }

private:
    MessageStore *inner_;
    MessageStoreFactory &factory_;
    SessionID session_id_;
    std::shared_ptr<SessionExt> rec_;
};

class GatedLog : public Log {
public:
    GatedLog(Log *inner, LogFactory &factory, const std::shared_ptr<SessionExt> &rec)
        : inner_(inner), factory_(factory), rec_(rec) {}
    ~GatedLog() { factory_.destroy(inner_); }

    void clear() { inner_->clear(); }
    void backup() { inner_->backup(); }
    void onIncoming(const std::string &text) {
        if (!carriesSecretFields(text)) return inner_->onIncoming(text);
        inner_->onIncoming(blanked(text));
    }
    void onOutgoing(const std::string &text) {
        if (gateDropsText(*rec_, text)) return;
        if (!carriesSecretFields(text)) return inner_->onOutgoing(text);
        inner_->onOutgoing(blanked(text));
    }
    void onEvent(const std::string &text) {
        if (CheckedSend *check = currentCheckedSend()) check->event = text;  // why a send failed
        if (!carriesSecretFields(text)) return inner_->onEvent(text);
        inner_->onEvent(blanked(text));
    }

    Log *inner() { return inner_; }

private:
    static std::string blanked(const std::string &text) {
        std::string copy(text);
        blankSecretFields(copy);
        return copy;
    }

    Log *inner_;
    LogFactory &factory_;
    std::shared_ptr<SessionExt> rec_;
};

std::string upperCase(const std::string &text) {
    std::string upper(text);
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return upper;
}

// The settings without HttpAcceptPort in the default section, so that the engine does not start
// its own status server on every local address.
SessionSettings withoutHttpPort(const SessionSettings &settings) {
    if (!settings.get().has(HTTP_ACCEPT_PORT)) return settings;
    const std::string key = upperCase(HTTP_ACCEPT_PORT);
    Dictionary defaults;
    for (Dictionary::iterator it = settings.get().begin(); it != settings.get().end(); ++it)
        if (upperCase(it->first) != key) defaults.setString(it->first, it->second);
    SessionSettings stripped;
    stripped.set(defaults);
    for (const SessionID &session_id : settings.getSessions()) stripped.set(session_id, settings.get(session_id));
    return stripped;
}

}  // namespace

// Application, store factory and log factory that the engine's acceptor sees.
class AcceptorGate {
public:
    AcceptorGate(Application &application, MessageStoreFactory &stores, LogFactory *logs,
                 const SessionSettings &settings)
        : application_(*this, application), stores_(*this, stores), logs_(*this, logs), settings_(settings) {}

    // What the acceptor keeps per session besides the engine extension's record.
    struct Record {
        std::shared_ptr<SessionExt> ext;
        // The current connection's output passed its cap: the logout is the slow client's.
        std::atomic<bool> output_overflowed{false};
    };

    // The session's record, made with its NIC address while the engine constructs the session.
    const std::shared_ptr<SessionExt> &recordFor(const SessionID &session_id) {
        std::unique_ptr<Record> &rec = records_[session_id];
        if (!rec) rec.reset(new Record);
        if (!rec->ext) {
            std::string nic = settings_.has(session_id) ? readSessionNicAddress(settings_.get(session_id)) : "";
            rec->ext = sessionExtAttach(session_id, nic);
        }
        return rec->ext;
    }
    // Lookups once the sessions exist (the table no longer changes).
    Record *findRecord(const SessionID &session_id) const {
        std::map<SessionID, std::unique_ptr<Record>>::const_iterator it = records_.find(session_id);
        return it == records_.end() ? nullptr : it->second.get();
    }
    SessionExt *find(const SessionID &session_id) const {
        Record *rec = findRecord(session_id);
        return rec ? rec->ext.get() : nullptr;
    }

    std::function<void(const SessionID &)> slow_client;  // set before the start

    // Where the gate of every session writes its lines; set before the start.
    void setNote(const std::function<void(const std::string &)> &note) {
        for (std::pair<const SessionID, std::unique_ptr<Record>> &entry : records_)
            if (entry.second->ext)
                entry.second->ext->note = note;
    }
    // Whom the gate of every session tells of its released Logon; set before the start.
    void setLogonPassed(const std::function<void()> &passed) {
        for (std::pair<const SessionID, std::unique_ptr<Record>> &entry : records_)
            if (entry.second->ext)
                entry.second->ext->logon_passed = passed;
    }

    class GateApplication : public Application {
    public:
        GateApplication(AcceptorGate &gate, Application &inner) : gate_(gate), inner_(inner) {}
        void onCreate(const SessionID &id) { inner_.onCreate(id); }
        void onLogon(const SessionID &id) { inner_.onLogon(id); }
        // A client dropped for not reading is marked so before the front end hears of its
        // logout, whichever thread ends the session.
        void onLogout(const SessionID &id) {
            Record *rec = gate_.findRecord(id);
            if (rec && rec->output_overflowed.exchange(false) && gate_.slow_client) gate_.slow_client(id);
            inner_.onLogout(id);
        }
        void toAdmin(Message &message, const SessionID &id) {
            SessionExt *rec = gate_.find(id);
            if (rec) rec->gate = GATE_OPEN;
            refuseStaleHandle();
            inner_.toAdmin(message, id);
            gateOutgoingMessage(rec, message);
        }
        void toApp(Message &message, const SessionID &id) throw(DoNotSend) {
            SessionExt *rec = gate_.find(id);
            if (rec) rec->gate = GATE_OPEN;
            refuseStaleHandle();
            inner_.toApp(message, id);
            gateOutgoingMessage(rec, message);
        }
        void fromAdmin(const Message &message, const SessionID &id) throw(FieldNotFound, IncorrectDataFormat,
                                                                          IncorrectTagValue, RejectLogon) {
            inner_.fromAdmin(message, id);
        }
        void fromApp(const Message &message, const SessionID &id) throw(FieldNotFound, IncorrectDataFormat,
                                                                        IncorrectTagValue, UnsupportedMessageType) {
            inner_.fromApp(message, id);
        }

    private:
        // The handle-checked send looks again under the session's lock: a client that logged
        // out meanwhile gets nothing.
        static void refuseStaleHandle() {
            CheckedSend *check = currentCheckedSend();
            if (check && check->rec && check->rec->nw_handle.load() != check->handle) {
                check->mismatch = true;
                throw DoNotSend();
            }
        }
        AcceptorGate &gate_;
        Application &inner_;
    };

    class GateStoreFactory : public MessageStoreFactory {
    public:
        GateStoreFactory(AcceptorGate &gate, MessageStoreFactory &inner) : gate_(gate), inner_(inner) {}
        MessageStore *create(const SessionID &id) {
            const std::shared_ptr<SessionExt> &rec = gate_.recordFor(id);
            return new GatedStore(inner_.create(id), inner_, id, rec);
        }
        void destroy(MessageStore *store) { delete store; }

    private:
        AcceptorGate &gate_;
        MessageStoreFactory &inner_;
    };

    class GateLogFactory : public LogFactory {
    public:
        GateLogFactory(AcceptorGate &gate, LogFactory *inner) : gate_(gate), inner_(inner) {}
        Log *create() { return inner_ ? inner_->create() : nullptr; }
        Log *create(const SessionID &id) {
            if (!inner_) return nullptr;
            const std::shared_ptr<SessionExt> &rec = gate_.recordFor(id);
            return new GatedLog(inner_->create(id), *inner_, rec);
        }
        void destroy(Log *log) {
            if (!log) return;
            if (GatedLog *gated = dynamic_cast<GatedLog *>(log))
                delete gated;
            else if (inner_)
                inner_->destroy(log);
        }

    private:
        AcceptorGate &gate_;
        LogFactory *inner_;
    };

    GateApplication application_;
    GateStoreFactory stores_;
    GateLogFactory logs_;

private:
    SessionSettings settings_;
    std::map<SessionID, std::unique_ptr<Record>> records_;
};

MessageStore *unwrapGatedStore(MessageStore *store) {
    GatedStore *gated = dynamic_cast<GatedStore *>(store);
    return gated ? gated->inner() : store;
}

Log *unwrapGatedLog(Log *log) {
    GatedLog *gated = dynamic_cast<GatedLog *>(log);
    return gated ? gated->inner() : log;
}

AcceptorGateHolder::AcceptorGateHolder(Application &application, MessageStoreFactory &stores, LogFactory *logs,
                                       const SessionSettings &settings)
    : gate_(new AcceptorGate(application, stores, logs, settings)) {
    // Every store and log is opened once before the engine builds its sessions: a file that
    // cannot be used stops the start here, before the engine has made objects it would leave.
    for (const SessionID &session_id : settings.getSessions()) {
        stores.destroy(stores.create(session_id));
        if (logs) logs->destroy(logs->create(session_id));
    }
    if (logs) logs->destroy(logs->create());
}
AcceptorGateHolder::~AcceptorGateHolder() {}
Application &AcceptorGateHolder::gateApplication() { return gate_->application_; }
MessageStoreFactory &AcceptorGateHolder::gateStoreFactory() { return gate_->stores_; }
LogFactory &AcceptorGateHolder::gateLogFactory() { return gate_->logs_; }

// What waited for a client when it was cut.
struct Overflow {
    size_t at_connection = 0;    // bytes offered to it and not taken
    size_t in_queue = 0;         // memory of its responses still in the gateway's queue
    bool queue_counted = false;  // it had stopped taking, so in_queue was charged
    size_t taken = 0;            // bytes its connection took in the window it was judged by
    long long window_ms = 0;     // that window's length, from when its connection last took
                                 // TAKING_BYTES or all it was offered
};

// The cut line's figures: what was charged against the cap, and what waited uncharged.
static std::string overflowText(const Overflow &overflow, size_t cap) {
    const std::string at_connection = "[" + std::to_string(overflow.at_connection) + "] bytes wait to be sent";
    const std::string in_queue = "[" + std::to_string(overflow.in_queue) + "] more in the gateway's queue";
    const std::string beyond = ", beyond [" + std::to_string(cap) + "]";
    if (overflow.in_queue == 0) return at_connection + beyond;
    if (overflow.queue_counted) return at_connection + " and " + in_queue + beyond;
    // The gateway sees only its side of the connection: what the kernel takes counts as taken.
    return at_connection + beyond + " (" + in_queue + ", not counted: the connection took [" +
           std::to_string(overflow.taken) + "] bytes in the [" + std::to_string(overflow.window_ms) +
           "] ms since it last took [" + std::to_string(TAKING_BYTES) + "] bytes or all it was offered)";
}

// The line of a refused connection: count connections (of its address unless all), with places
// or waiting for one, had not logged on when it connected.
static std::string refusalText(const std::string &peer, bool all, size_t count) {
    return "Refused FIX connection from [" + peer + "]: [" + std::to_string(count) + "] connections" +
           (all ? "" : " from its address") + " have not logged on";
}

// One accepted connection: the transport of at most one session. Its reading, timers and
// closing belong to the acceptor's thread; send and disconnect come from any thread.
class AcceptorConnection : public Responder {
public:
    // waits_behind: 0 for a connection that holds a place; otherwise it waits without one, behind
    // that many connections of its address that had not logged on, with places or waiting.
    AcceptorConnection(ExtSocketAcceptor &acceptor, int fd, const std::set<SessionID> &sessions,
                       const std::string &peer, uint32_t source, long long now, size_t waits_behind)
        : acceptor_(acceptor), fd_(fd), sessions_(sessions), peer_(peer), source_(source), opened_ms_(now),
          waits_behind_(waits_behind), session_(nullptr), rec_(nullptr), gate_rec_(nullptr),
          holds_place_(waits_behind == 0), waits_for_place_(waits_behind != 0), logged_on_(false),
          peer_closed_(false), skipping_(false), refused_ms_(0), discarding_(false), disconnect_requested_(false),
          overflowed_(false), broken_(false), out_start_(0), waiting_since_ms_(0), taken_in_window_(0),
          offered_in_window_(0), stopped_taking_(false), windows_closed_(0), closed_taken_(0),
          closed_window_ms_(0) {}
    // A connection closed in order is done with; any other sends what the system holds after a
    // read-out of what the client sent.
    ~AcceptorConnection() {
        if (closed_in_order_ || read_out_)
            ::close(fd_);
        else
            ki_socket_close_sending_what_waits(fd_);
    }

    // ---- Responder: the engine calls these under the session's lock, on any thread.

    bool send(const std::string &text) {
        if (rec_ && gateDropsText(*rec_, text)) return true;
        std::lock_guard<std::mutex> hold(out_mutex_);
        if (broken_ || overflowed_.load() || disconnect_requested_.load()) return false;
        size_t offset = 0;
        bool queue_was_empty = out_start_ == out_.size();
        if (queue_was_empty) {
            ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    broken_ = true;
                    acceptor_.wake();
                    return false;
                }
                sent = 0;
            }
            offset = static_cast<size_t>(sent);
            if (offset == text.size()) return true;
            // It has taken all it was offered: a client once judged stopped is judged afresh.
            waiting_since_ms_ = monotonicMs();
            taken_in_window_ = 0;
            offered_in_window_ = 0;
            stopped_taking_ = false;
        }
        // What waits at the connection counts always. A client that has stopped taking it is
        // charged its responses still waiting in the gateway too: they are what it costs there,
        // and it would not take them either.
        const size_t offering = text.size() - offset;
        const size_t pending = out_.size() - out_start_ + offering;
        const CheckedSend *check = currentCheckedSend();
        const size_t behind = check ? check->queued_behind : 0;
        const unsigned long windows = windows_closed_;
        const size_t charged =
            behind > 0 && !queue_was_empty && stoppedTakingLocked(offering, pending) ? behind : 0;
        if (pending + charged > acceptor_.limits_.max_output_bytes) {
            overflow_.at_connection = pending;
            overflow_.in_queue = behind;
            overflow_.queue_counted = charged > 0;
            // The socket's last try may have closed the window the client was judged by: its
            // figures are the ones to show.
            const bool closed_now = windows_closed_ != windows;
            overflow_.taken = closed_now ? closed_taken_ : taken_in_window_;
            overflow_.window_ms = closed_now ? closed_window_ms_ : monotonicMs() - waiting_since_ms_;
            if (gate_rec_) gate_rec_->output_overflowed.store(true);
            overflowed_.store(true);
            acceptor_.wake();
            return false;
        }
        out_.append(text, offset, std::string::npos);
        offered_in_window_ += offering;
        if (queue_was_empty) acceptor_.wake();  // the thread now waits for the socket to take more
        return true;
    }

    void disconnect() {
        disconnect_requested_.store(true);
        acceptor_.wake();
    }

    // ---- The acceptor's thread.

    int fd() const { return fd_; }
    bool overflowed() const { return overflowed_.load(); }
    Overflow overflow() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return overflow_;
    }
    Session *session() const { return session_; }
    const std::string &peer() const { return peer_; }

    bool finished() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return peer_closed_ || broken_ || disconnect_requested_.load() || overflowed_.load();
    }

    short pollEvents() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return static_cast<short>(POLLIN | (out_start_ < out_.size() ? POLLOUT : 0));
    }

    void onWritable() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        flushLocked();
    }

    // The bytes read: 0 when nothing waited, or the client has closed.
    size_t onReadable() {
        char buffer[READ_CHUNK];
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        if (got <= 0) {
            peer_closed_ = true;
            return 0;
        }
        in_.append(buffer, static_cast<size_t>(got));
        size_t used = 0;
        while (!disconnect_requested_.load()) {
            size_t frame = 0;
            long body_length = 0;
            FrameCheck check = checkFixFrame(in_.data() + used, in_.size() - used,
                                             acceptor_.limits_.max_body_length, &frame, &body_length);
            if (check == FRAME_INCOMPLETE) break;
            if (check == FRAME_TOO_LONG) {
                drop("BodyLength [" + std::to_string(body_length) + "] beyond [" +
                     std::to_string(acceptor_.limits_.max_body_length) + "] bytes");
                break;
            }
            if (check == FRAME_MALFORMED) {
                if (!logonTaken()) {
                    drop("bytes that are not a FIX message");
                    break;
                }
                // A logged-on session carries on from the next message; the gap shows there.
                bool found = false;
                const size_t skip = nextFrameStart(in_.data() + used, in_.size() - used, &found);
                if (!skipping_)
                    acceptor_.note(false, "Ignored bytes that are not a FIX message from [" + peer_ +
                                              "] of session [" + session_->getSessionID().toString() + "]");
                skipping_ = true;
                used += skip;
                if (!found) break;
                continue;
            }
            skipping_ = false;
            deliver(in_.substr(used, frame));
            used += frame;
        }
        in_.erase(0, used);
        // The connection ends: what follows the gateway's Logout is not handed on, only counted.
        if (logout_sent_ && disconnect_requested_.load()) countSetAside();
        return static_cast<size_t>(got);
    }

    // ---- The end of the session at the gateway's stop: what the client has sent so far is read
    // and handled (and answered), then a logged-on session gets a Logout with text; any other
    // connection ends.

    // Notes what the client has sent so far: the bytes to read before the Logout.
    void noteUnreadAtEnd() {
        int pending = 0;
        if (ioctl(fd_, FIONREAD, &pending) != 0 || pending < 0) pending = 0;
        unread_at_end_ = static_cast<size_t>(pending);
    }
    // Reads and handles a part of it; true while some of it is left.
    bool readBeforeEnd() {
        if (unread_at_end_ == 0 || finished()) return false;
        const size_t got = onReadable();
        unread_at_end_ = got == 0 ? 0 : unread_at_end_ - std::min(got, unread_at_end_);
        return unread_at_end_ > 0 && !finished();
    }
    bool unreadAtEnd() { return unread_at_end_ > 0 && !finished(); }
    void endWithLogout(const std::string &text) {
        unread_at_end_ = 0;
        if (finished()) return;
        if (!session_ || refused_ms_ != 0 || !session_->isLoggedOn()) {
            disconnect_requested_.store(true);
            return;
        }
        try {
            session_->logout(text);
            session_->next();
        } catch (std::exception &error) {
            drop(std::string("its Logout could not be sent: ") + error.what());
            return;
        }
        if (rec_) flushHeldMessages(*session_, *rec_);
        logout_sent_ = session_->sentLogout();
        if (!logout_sent_) disconnect_requested_.store(true);
    }

    // ---- Closing in order, once the session has let go of the connection.

    // What waits is sent, then the end; what the client sends meanwhile is read and discarded.
    void beginClosing(long long deadline) {
        closed_in_order_ = true;
        closing_deadline_ms_ = deadline;
    }
    short closingPollEvents() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return static_cast<short>(POLLIN | (!broken_ && out_start_ < out_.size() ? POLLOUT : 0));
    }
    // What the client sends now is read: counted when it follows the gateway's Logout, else
    // discarded.
    void readClosing() {
        char buffer[READ_CHUNK];
        for (int i = 0; i < PENDING_READS; ++i) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                if (logout_sent_) {
                    in_.append(buffer, static_cast<size_t>(got));
                    countSetAside();
                }
                continue;
            }
            if (got == 0) peer_closed_ = true;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                std::lock_guard<std::mutex> hold(out_mutex_);
                broken_ = true;
            }
            return;
        }
    }
    // True once the connection can be closed: the client took everything, the connection failed
    // or the time is up; *left then gets what the client had not acknowledged, and *unwritten
    // what waited in the gateway, never written to the connection.
    bool closeStep(long long now, ki_close_result_struct *left, size_t *unwritten) {
        readClosing();
        std::lock_guard<std::mutex> hold(out_mutex_);
        if (!broken_) flushLocked();
        const size_t waiting = out_.size() - out_start_;
        if (!broken_ && waiting == 0 && !shut_) {
            ki_socket_close_begin(fd_);
            shut_ = true;
        }
        if (shut_ && ki_socket_close_check(fd_, &close_figure_)) {
            *left = close_figure_;
            *unwritten = 0;
            return true;
        }
        if (!shut_) close_figure_.untaken = unacknowledgedBytes(fd_);
        if (broken_ || now >= closing_deadline_ms_) {
            *left = close_figure_;
            left->failed = left->failed || broken_;
            *unwritten = waiting;
            return true;
        }
        return false;
    }
    // Before a close at once: what the client sent is read out (counted as readClosing does), so
    // that the close itself does not reset the connection.
    void readOut() {
        readClosing();
        read_out_ = true;
    }
    // Whether the connection still has a way to send what waits: one cut for not reading has not.
    bool canCloseInOrder() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return !broken_ && !overflowed_.load();
    }
    // The line on what the client sent after the gateway's Logout and was not taken, once the
    // connection is done; empty when it sent nothing.
    std::string setAsideText() {
        if (!logout_sent_) return "";
        countSetAside();
        const size_t bytes = set_aside_bytes_ + in_.size();
        const std::string session = "FIX session [" + session_name_ + "] after the gateway's Logout";
        if (set_aside_ == 0)
            return bytes == 0 ? "" : "Read [" + std::to_string(bytes) + "] bytes of " + session +
                                         " that are no whole message: thrown away";
        std::string text = "Read [" + std::to_string(set_aside_) + "] messages of " + session +
                           ", the first with MsgSeqNum [" + first_set_aside_ +
                           "]: not taken nor numbered; the session's next Logon asks for them again";
        if (bytes > 0) text += "; [" + std::to_string(bytes) + "] bytes more that are no whole message: thrown away";
        return text;
    }
    const std::string &sessionName() const { return session_name_; }

    // The connection leaves the places of those that have not logged on, or those that wait for
    // one (once).
    void releasePlace() {
        if (holds_place_) acceptor_.releasePendingPlace(source_);
        if (waits_for_place_) acceptor_.releaseWaitingPlace(source_);
        holds_place_ = false;
        waits_for_place_ = false;
    }

    // The client is logged on once the exchange has accepted the user and the Logon reply has
    // gone; it left its place among the connections that have not logged on when its Logon was
    // taken.
    void noteLoggedOn() {
        noteRefusal();
        if (logged_on_ || refused_ms_ != 0 || !session_ || disconnect_requested_.load()) return;
        if (!session_->isLoggedOn() || (rec_ && !rec_->logon_released.load())) return;
        logged_on_ = true;
        releasePlace();
        acceptor_.note(false, "FIX connection from [" + peer_ + "] logged on to session [" +
                                  session_->getSessionID().toString() + "]");
    }

    void onTimer(long long now) {
        if (session_ && rec_ && !disconnect_requested_.load() && dropRequested(*rec_))
            drop("an answer to the client could not be delivered");
        noteRefusal();
        if (refused_ms_ != 0 && session_ && !disconnect_requested_.load() &&
            now - refused_ms_ >= static_cast<long long>(session_->getLogoutTimeout()) * 1000)
            drop("its Logon was refused with a Logout");
        if (session_ && !disconnect_requested_.load()) {
            try {
                session_->next();
            } catch (std::exception &error) {
                drop(std::string("session timer failed: ") + error.what());
            }
            if (rec_) flushHeldMessages(*session_, *rec_);
        }
        // One without a place of its address is refused as it would have been at connect.
        if (waits_for_place_ && !logonTaken() && !disconnect_requested_.load() &&
            now - opened_ms_ >= acceptor_.limits_.place_wait_ms) {
            if (acceptor_.refusalLineDue(now)) acceptor_.note(false, refusalText(peer_, false, waits_behind_));
            disconnect_requested_.store(true);
        }
        // The time allowed is for the client's Logon, not for the exchange's answer to it.
        if (!logonTaken() && !disconnect_requested_.load() && now - opened_ms_ >= acceptor_.limits_.logon_timeout_ms)
            drop("no Logon within [" + std::to_string(acceptor_.limits_.logon_timeout_ms / 1000) + "] seconds");
    }

    // Ends the session's use of this connection (the engine's logout path runs) and sends what
    // is still queued if the socket takes it at once; the descriptor closes with the object.
    void close() {
        if (session_) {
            session_name_ = session_->getSessionID().toString();
            try {
                session_->disconnect();
            } catch (std::exception &) {
                // the session is reset all the same
            }
            if (rec_) gateConnectionEnded(*rec_);
            Session::unregisterSession(session_->getSessionID());
            session_ = nullptr;
        }
        std::lock_guard<std::mutex> hold(out_mutex_);
        if (!broken_ && !overflowed_.load()) flushLocked();
    }

private:
    // Called with out_mutex_ held.
    void flushLocked() {
        const size_t start = out_start_;
        while (out_start_ < out_.size()) {
            ssize_t sent = ::send(fd_, out_.data() + out_start_, out_.size() - out_start_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
                break;
            }
            out_start_ += static_cast<size_t>(sent);
        }
        // A few bytes now and then move as the kernels shuffle their buffers; a client that
        // reads takes a good deal more.
        taken_in_window_ += out_start_ - start;
        if (taken_in_window_ >= TAKING_BYTES) {
            const long long now = monotonicMs();
            closed_taken_ = taken_in_window_;
            closed_window_ms_ = now - waiting_since_ms_;
            ++windows_closed_;
            waiting_since_ms_ = now;
            taken_in_window_ = 0;
            offered_in_window_ = 0;
            stopped_taking_ = false;
        }
        if (out_start_ == out_.size()) {
            out_.clear();
            out_start_ = 0;
        } else if (out_start_ > out_.size() / 2) {
            out_.erase(0, out_start_);
            out_start_ = 0;
        }
    }

    // Whether the client, with bytes waiting at its connection, has taken less than TAKING_BYTES
    // of them in stopped_taking_ms, or while more than the output cap was offered to it (with
    // offering, the bytes about to be). The latter holds only once pending, what waits at the
    // connection with them, is past the cap too, so that the connection alone cuts the client
    // then: one that took up to TAKING_BYTES of what it was offered has that much less waiting
    // there. The acceptor's thread, which sends as the socket takes more, may not have run for a
    // while: the socket is tried once more before the client is judged. Called with out_mutex_
    // held.
    bool stoppedTakingLocked(size_t offering, size_t pending) {
        if (stopped_taking_) return true;
        const size_t cap = acceptor_.limits_.max_output_bytes;
        const auto judged = [&] {
            return monotonicMs() - waiting_since_ms_ >= acceptor_.limits_.stopped_taking_ms ||
                   (offered_in_window_ + offering > cap && pending > cap);
        };
        if (!judged()) return false;
        flushLocked();
        stopped_taking_ = !broken_ && out_start_ < out_.size() && judged();
        return stopped_taking_;
    }

    void drop(const std::string &why) {
        std::string who = session_ ? " of session [" + session_->getSessionID().toString() + "]" : "";
        acceptor_.note(false, "Dropped FIX connection from [" + peer_ + "]" + who + ": " + why);
        disconnect_requested_.store(true);
    }

    void deliver(const std::string &message) {
        if (!session_ && !bind(message)) return;
        if (logout_sent_) {
            takeAfterLogout(message);
            return;
        }
        noteRefusal();  // a refusal sent from another thread counts from the next message on
        if (refused_ms_ != 0) {
            discardAfterRefusal(message);
            return;
        }
        if (!logonTaken() && malformedResetFlag(message)) {
            refuseThroughTheApplication(message);
            return;
        }
        try {
            session_->next(message, UtcTimeStamp());
        } catch (InvalidMessage &error) {
            if (!session_->isLoggedOn()) drop(std::string("invalid message before Logon: ") + error.what());
        } catch (std::exception &error) {
            drop(std::string("message handling failed: ") + error.what());
        }
        // Its session has no other connection, so the session table bounds it from here on.
        noteRefusal();
        if (logonTaken()) releasePlace();
        noteLoggedOn();
    }

    // After the gateway's Logout at its stop nothing more is sent but what the engine owes the
    // session (the Logout's answer, a resend): an application message is logged and set aside,
    // neither taken nor numbered, so that the next Logon asks for it again; once one is, the
    // client's Logout only ends the connection, so that its number is not taken either.
    void takeAfterLogout(const std::string &message) {
        const std::string type = messageTypeOfText(message);
        if (set_aside_ == 0 && isAdminType(type) && type != MsgType_Logon) {
            try {
                session_->next(message, UtcTimeStamp());
            } catch (std::exception &error) {
                drop(std::string("message handling failed: ") + error.what());
            }
            return;
        }
        session_->getLog()->onIncoming(message);
        setAside(message);
        if (type == MsgType_Logout) disconnect_requested_.store(true);
    }

    void setAside(const std::string &message) {
        if (set_aside_++ == 0) fieldOfText(message, FIELD::MsgSeqNum, &first_set_aside_);
    }

    // Counts what in_ holds as set aside after the gateway's Logout: whole messages, and bytes of
    // none; the beginning of one is left in in_ for what follows.
    void countSetAside() {
        size_t used = 0;
        while (used < in_.size() && !set_aside_garbled_) {
            size_t frame = 0;
            long body_length = 0;
            const FrameCheck check = checkFixFrame(in_.data() + used, in_.size() - used,
                                                   acceptor_.limits_.max_body_length, &frame, &body_length);
            if (check == FRAME_INCOMPLETE) break;
            if (check == FRAME_TOO_LONG) {
                set_aside_garbled_ = true;  // no message can be told apart from here on
                break;
            }
            if (check == FRAME_MALFORMED) {
                bool found = false;
                const size_t skip = nextFrameStart(in_.data() + used, in_.size() - used, &found);
                set_aside_bytes_ += skip;
                used += skip;
                if (!found) break;
                continue;
            }
            setAside(in_.substr(used, frame));
            used += frame;
        }
        if (set_aside_garbled_) {
            set_aside_bytes_ += in_.size() - used;
            used = in_.size();
        }
        in_.erase(0, used);
    }

    // A Logon whose ResetSeqNumFlag is neither Y nor N: the engine reads that flag before the
    // application sees the Logon and would drop the Logon without a word.
    static bool malformedResetFlag(const std::string &message) {
        std::string flag;
        return messageTypeOfText(message) == MsgType_Logon &&
               fieldOfText(message, FIELD::ResetSeqNumFlag, &flag) && flag != "Y" && flag != "N";
    }

    // Hands such a Logon to the application's checks without the engine, so that the client
    // gets their Logout naming the field; the connection then ends as for any refused Logon.
    void refuseThroughTheApplication(const std::string &message) {
        try {
            session_->getLog()->onIncoming(message);
            const Message logon(message, false);
            acceptor_.gate().application_.fromAdmin(logon, session_->getSessionID());
        } catch (std::exception &error) {
            drop(std::string("its Logon could not be checked: ") + error.what());
            return;
        }
        noteRefusal();
        if (refused_ms_ == 0)
            drop("its Logon carries a ResetSeqNumFlag that is neither Y nor N");
    }

    // Once its Logon is refused the connection only waits to close: a corrected Logon would sign
    // the user on and an order would trade on a connection about to be dropped. The client's
    // Logout answers ours, so the connection ends at once.
    void discardAfterRefusal(const std::string &message) {
        if (messageTypeOfText(message) == MsgType_Logout) {
            drop("its Logon was refused with a Logout, which the client answered");
            return;
        }
        if (!discarding_)
            acceptor_.note(false, "Ignoring what FIX connection from [" + peer_ + "] of session [" +
                                      session_->getSessionID().toString() + "] sends after its refused Logon");
        discarding_ = true;
    }

    // A Logout before the released Logon refused the client's Logon: the connection ends after
    // the session's logout time-out, as after a Logout of the engine's own, whether or not the
    // client answers; it never counts as logged on.
    void noteRefusal() {
        if (refused_ms_ == 0 && rec_ && rec_->logout_before_logon.load())
            refused_ms_ = monotonicMs();
    }

    // The engine has taken the client's Logon and nobody refused it: the client is logged on or
    // waits for the exchange's answer.
    bool logonTaken() { return logged_on_ || (refused_ms_ == 0 && session_ && session_->isLoggedOn()); }

    // The first message names the session: one this listening socket serves and that no other
    // connection holds.
    bool bind(const std::string &message) {
        Session *session = nullptr;
        try {
            session = Session::lookupSession(message, true);
        } catch (std::exception &) {
            session = nullptr;
        }
        if (!session || !sessions_.count(session->getSessionID())) {
            drop("its first message names no session served on this port");
            return false;
        }
        if (!Session::registerSession(session->getSessionID())) {
            drop("session [" + session->getSessionID().toString() + "] is connected already");
            return false;
        }
        gate_rec_ = acceptor_.gate().findRecord(session->getSessionID());
        rec_ = gate_rec_ ? gate_rec_->ext.get() : nullptr;
        if (rec_) gateConnectionBound(*rec_);
        if (gate_rec_) gate_rec_->output_overflowed.store(false);
        session->setResponder(this);
        session_ = session;
        return true;
    }

    ExtSocketAcceptor &acceptor_;
    const int fd_;
    const std::set<SessionID> sessions_;
    const std::string peer_;
    const uint32_t source_;  // the peer's IPv4 address, network order
    const long long opened_ms_;
    const size_t waits_behind_;
    Session *session_;
    SessionExt *rec_;
    AcceptorGate::Record *gate_rec_;
    bool holds_place_;      // among the connections that have not logged on
    bool waits_for_place_;  // its address held all its places at connect
    bool logged_on_;        // the Logon reply has gone
    bool peer_closed_;
    bool skipping_;         // within bytes that are not a FIX message
    long long refused_ms_;  // when the Logon was seen refused; 0 while it is not
    bool discarding_;       // something sent after the refusal was discarded
    std::string in_;
    size_t unread_at_end_ = 0;  // bytes the client had sent when the end began, not yet read
    bool logout_sent_ = false;  // the gateway's Logout at its stop has gone
    // Read after it and not taken: whole messages (the first one's MsgSeqNum), and bytes of none.
    size_t set_aside_ = 0;
    std::string first_set_aside_;
    size_t set_aside_bytes_ = 0;
    bool set_aside_garbled_ = false;
    std::string session_name_;  // kept when the session lets go of the connection
    bool closed_in_order_ = false;
    bool read_out_ = false;  // read out before a close at once
    ki_close_result_struct close_figure_ = {0, false};  // the in-order close's last look at the socket
    long long closing_deadline_ms_ = 0;

    std::atomic<bool> disconnect_requested_;
    std::atomic<bool> overflowed_;
    std::mutex out_mutex_;  // guards what follows
    bool broken_;
    bool shut_ = false;  // the sending side is shut: what waited has gone to the system
    std::string out_;
    size_t out_start_;
    long long waiting_since_ms_;  // since bytes wait at the connection, or it last took TAKING_BYTES
    size_t taken_in_window_;      // taken since then
    size_t offered_in_window_;    // offered since then
    bool stopped_taking_;         // too little taken in stopped_taking_ms, and the socket tried again
    unsigned long windows_closed_;  // windows ended by TAKING_BYTES taken
    size_t closed_taken_;           // of the last of them: what was taken in it,
    long long closed_window_ms_;    // and how long it lasted
    Overflow overflow_;
};

}  // namespace ext

ExtSocketAcceptor::ExtSocketAcceptor(Application &application, MessageStoreFactory &stores,
                                     const SessionSettings &settings, LogFactory &logs)
    : ext::AcceptorGateHolder(application, stores, &logs, settings),
      Acceptor(gateApplication(), gateStoreFactory(), ext::withoutHttpPort(settings), gateLogFactory()),
      http_settings_(settings) {
    noteGateLines();
}

ExtSocketAcceptor::ExtSocketAcceptor(Application &application, MessageStoreFactory &stores,
                                     const SessionSettings &settings)
    : ext::AcceptorGateHolder(application, stores, nullptr, settings),
      Acceptor(gateApplication(), gateStoreFactory(), ext::withoutHttpPort(settings)),
      http_settings_(settings) {
    noteGateLines();
}

void ExtSocketAcceptor::noteGateLines() {
    gate().setNote([this](const std::string &text) { note(false, text); });
    gate().setLogonPassed([this] { wake(); });
}

ExtSocketAcceptor::~ExtSocketAcceptor() {
    if (initialized_ && !isStopped()) stop(true);
    if (http_) http_->stop();
    dropAll();
    // The engine's sessions outlive this part of the acceptor: their gates no longer write here.
    gate().setNote(std::function<void(const std::string &)>());
    gate().setLogonPassed(std::function<void()>());
    closeListeners();
    closeWakePipe();
}

void ExtSocketAcceptor::setSlowClientHandler(const SlowClientHandler &handler) {
    gate().slow_client = handler;
}

bool ExtSocketAcceptor::running() { return initialized_ && !isStopped() && !failed_.load(); }

int ExtSocketAcceptor::listeningPort(const SessionID &session_id) const {
    for (const Endpoint &endpoint : endpoints_) {
        if (endpoint.fd < 0 || !endpoint.sessions.count(session_id)) continue;
        sockaddr_in local = {};
        socklen_t length = sizeof local;
        if (getsockname(endpoint.fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) return ntohs(local.sin_port);
    }
    return 0;
}

int ExtSocketAcceptor::httpPort() const { return http_ ? http_->port() : 0; }

void ExtSocketAcceptor::onConfigure(const SessionSettings &settings) throw(ConfigError) {
    endpoints_.clear();
    try {
        for (const SessionID &session_id : getSessions()) {
            const Dictionary &dict = settings.get(session_id);
            int port = dict.getInt(SOCKET_ACCEPT_PORT);
            bool reuse = dict.has(SOCKET_REUSE_ADDRESS) ? dict.getBool(SOCKET_REUSE_ADDRESS) : true;
            bool nodelay = dict.has(SOCKET_NODELAY) && dict.getBool(SOCKET_NODELAY);
            std::string address = getSessionNicAddress(session_id);
            Endpoint *found = nullptr;
            for (Endpoint &endpoint : endpoints_)
                if (endpoint.port == port && endpoint.address == address) found = &endpoint;
            if (!found) {
                endpoints_.push_back(Endpoint{address, port, reuse, nodelay, std::set<SessionID>(), -1});
                found = &endpoints_.back();
            }
            found->nodelay = found->nodelay || nodelay;
            found->sessions.insert(session_id);
        }
        if (http_settings_.get().has(HTTP_ACCEPT_PORT)) http_settings_.get().getInt(HTTP_ACCEPT_PORT);
    } catch (FieldConvertError &error) {
        throw ConfigError(error.what());
    }
}

void ExtSocketAcceptor::onInitialize(const SessionSettings &) throw(RuntimeError) {
    closeListeners();
    closeWakePipe();
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw RuntimeError("Unable to create wake-up pipe");
    for (Endpoint &endpoint : endpoints_) {
        endpoint.fd = socket_createAcceptor(endpoint.port, endpoint.reuse, endpoint.address);
        if (endpoint.fd < 0) startup_failure_note_port("FIX", endpoint.address.c_str(), endpoint.port, errno);
        if (endpoint.fd < 0 || !ext::setNonBlocking(endpoint.fd, true)) {
            closeListeners();
            throw RuntimeError("Unable to create, bind, or listen to port " + std::to_string(endpoint.port));
        }
    }
    const Dictionary &defaults = http_settings_.get();
    if (defaults.has(HTTP_ACCEPT_PORT)) {
        std::string address = defaults.has(NIC_IP_ADDRESS) ? defaults.getString(NIC_IP_ADDRESS) : std::string();
        http_.reset(new ext::HttpStatusServer([this](bool error, const std::string &text) { note(error, text); }));
        try {
            http_->start(defaults.getInt(HTTP_ACCEPT_PORT), address);
        } catch (RuntimeError &) {
            closeListeners();
            throw;
        }
    }
    stopping_.store(false);
    failed_.store(false);
    initialized_ = true;
}

void ExtSocketAcceptor::onStart() {
    last_timer_ms_ = ext::monotonicMs();
    while (!stopping_.load()) {
        if (!servePass()) {
            failed_.store(true);
            break;
        }
        if (endStep()) break;
    }
    dropAll();
    closeListeners();
    writeNotes();
    finishEnding();
}

void ExtSocketAcceptor::endSessions(const std::string &text, int logout_wait_ms, int close_wait_ms) {
    std::unique_lock<std::mutex> hold(end_mutex_);
    if (end_phase_.load() == END_NONE) {
        end_text_ = text;
        end_logout_wait_ms_ = logout_wait_ms;
        end_close_wait_ms_ = close_wait_ms;
        end_phase_.store(END_ASKED);
        wake();
    }
    // The thread keeps its own time; this wait only guards against a thread that no longer runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(logout_wait_ms + close_wait_ms) +
                       std::chrono::seconds(5);
    end_changed_.wait_until(hold, limit, [this] { return end_phase_.load() == END_DONE || !running(); });
}

void ExtSocketAcceptor::finishEnding() {
    {
        std::lock_guard<std::mutex> hold(end_mutex_);
        end_phase_.store(END_DONE);
    }
    end_changed_.notify_all();
}

bool ExtSocketAcceptor::endStep() {
    const long long now = ext::monotonicMs();
    // A phase with nothing to wait for gives way to the next at once.
    for (;;) {
        const int phase = end_phase_.load();
        if (phase == END_NONE) return false;
        if (phase == END_ASKED) {
            std::string text;
            {
                std::lock_guard<std::mutex> hold(end_mutex_);
                text = end_text_;
            }
            closeListeners();
            if (http_) http_->stop();
            readBeforeLogouts(now + end_logout_wait_ms_ / 2);
            for (const std::unique_ptr<ext::AcceptorConnection> &connection : connections_)
                connection->endWithLogout(text);
            end_deadline_ms_ = now + end_logout_wait_ms_;
            end_phase_.store(END_LOGOUT);
            dropFinished();
            writeNotes();
            continue;
        }
        if (phase == END_LOGOUT) {
            if (!connections_.empty() && now < end_deadline_ms_) return false;
            if (!connections_.empty())
                note(false, "Closing [" + std::to_string(connections_.size()) +
                                "] FIX connections whose clients did not answer the gateway's Logout within [" +
                                std::to_string(end_logout_wait_ms_) + "] ms");
            while (!connections_.empty()) {
                std::unique_ptr<ext::AcceptorConnection> connection = std::move(connections_.front());
                connections_.pop_front();
                closeConnection(std::move(connection), now);
            }
            end_deadline_ms_ = now + end_close_wait_ms_;
            end_phase_.store(END_CLOSE);
            writeNotes();
            continue;
        }
        return phase != END_CLOSE || closing_.empty() || now >= end_deadline_ms_;
    }
}

void ExtSocketAcceptor::readBeforeLogouts(long long deadline) {
    for (const std::unique_ptr<ext::AcceptorConnection> &connection : connections_) connection->noteUnreadAtEnd();
    // A part of each in turn, so that every client's is read within the time.
    for (bool more = true; more && ext::monotonicMs() < deadline;) {
        more = false;
        for (const std::unique_ptr<ext::AcceptorConnection> &connection : connections_) {
            if (ext::monotonicMs() >= deadline) break;
            more = connection->readBeforeEnd() || more;
        }
    }
    size_t unread = 0;
    for (const std::unique_ptr<ext::AcceptorConnection> &connection : connections_)
        unread += connection->unreadAtEnd() ? 1 : 0;
    if (unread > 0)
        note(false, "Ending the FIX sessions: [" + std::to_string(unread) +
                        "] clients had sent more than was read in its time; the rest is read after the gateway's "
                        "Logout");
}

bool ExtSocketAcceptor::onPoll(double) {
    // Threaded only: the acceptor's own thread serves every connection.
    return !isStopped();
}

void ExtSocketAcceptor::onStop() {
    stopping_.store(true);
    wake();
    if (http_) http_->stop();
}

bool ExtSocketAcceptor::servePass() {
    long long now = ext::monotonicMs();
    std::vector<struct pollfd> watched;
    std::vector<ext::AcceptorConnection *> served;
    watched.push_back(pollfd{wake_pipe_[0], POLLIN, 0});
    bool accepting = now >= accept_paused_until_ms_;
    for (const Endpoint &endpoint : endpoints_) watched.push_back(pollfd{endpoint.fd, static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const std::unique_ptr<ext::AcceptorConnection> &connection : connections_) {
        watched.push_back(pollfd{connection->fd(), connection->pollEvents(), 0});
        served.push_back(connection.get());
    }
    const size_t first_closing = watched.size();
    std::vector<ext::AcceptorConnection *> closing;
    for (const std::unique_ptr<ext::AcceptorConnection> &connection : closing_) {
        watched.push_back(pollfd{connection->fd(), connection->closingPollEvents(), 0});
        closing.push_back(connection.get());
    }
    long long wait = std::max(0LL, std::min(ext::TIMER_INTERVAL_MS, last_timer_ms_ + ext::TIMER_INTERVAL_MS - now));
    if (!accepting) wait = std::min(wait, std::max(0LL, accept_paused_until_ms_ - now));
    if (!closing_.empty()) wait = std::min(wait, ext::CLOSING_STEP_MS);
    const int phase = end_phase_.load();
    if (phase == END_ASKED) wait = 0;
    if (phase == END_LOGOUT || phase == END_CLOSE) wait = std::min(wait, std::max(0LL, end_deadline_ms_ - now));

    int ready = ::poll(watched.data(), watched.size(), static_cast<int>(wait));
    if (ready < 0) {
        if (errno == EINTR) return true;
        note(true, std::string("FIX acceptor stopped: poll failed: ") + std::strerror(errno));
        return false;
    }
    for (size_t i = 0; i <= endpoints_.size(); ++i) {
        if (watched[i].revents & POLLNVAL) {
            note(true, "FIX acceptor stopped: its socket [" + std::to_string(watched[i].fd) + "] is no longer open");
            return false;
        }
    }
    if (watched[0].revents) {
        char drain[256];
        while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {}
    }
    const size_t first = 1 + endpoints_.size();
    for (size_t i = 0; i < served.size(); ++i) {
        short revents = watched[first + i].revents;
        if (revents & POLLOUT) served[i]->onWritable();
        if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) served[i]->onReadable();
        served[i]->noteLoggedOn();  // a Logon reply sent by another thread
    }
    for (size_t i = 0; i < closing.size(); ++i) {
        if (watched[first_closing + i].revents & (POLLIN | POLLHUP | POLLERR)) closing[i]->readClosing();
    }
    now = ext::monotonicMs();
    stepClosing(now);
    if (now - last_timer_ms_ >= ext::TIMER_INTERVAL_MS) {
        last_timer_ms_ = now;
        runTimers(now);
    }
    // Connections that ended in this pass give up their places before new ones are counted.
    dropFinished();
    for (size_t i = 0; i < endpoints_.size(); ++i)
        if ((watched[1 + i].revents & POLLIN) && !acceptFrom(endpoints_[i])) return false;
    writeNotes();
    return true;
}

bool ExtSocketAcceptor::acceptFrom(const Endpoint &endpoint) {
    for (int i = 0; i < ext::ACCEPTS_PER_PASS; ++i) {
        sockaddr_in from = {};
        socklen_t from_length = sizeof from;
        int fd = ::accept4(endpoint.fd, reinterpret_cast<sockaddr *>(&from), &from_length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EOPNOTSUPP || errno == EFAULT) {
                note(true, "FIX acceptor stopped: listening socket [" + std::to_string(endpoint.fd) +
                               "] unusable: " + std::strerror(errno));
                return false;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                note(true, std::string("FIX acceptor cannot take connections for a second: ") + std::strerror(errno));
                accept_paused_until_ms_ = ext::monotonicMs() + ext::TIMER_INTERVAL_MS;
            }
            return true;  // nothing more waiting, or a connection that went away before it was taken
        }
        const uint32_t source = from.sin_addr.s_addr;
        std::map<uint32_t, size_t>::const_iterator held = pending_by_source_.find(source);
        const size_t from_source = held == pending_by_source_.end() ? 0 : held->second;
        const bool all = pending_logons_.load() >= limits_.max_pending_logons;
        // Its address's places all held: it may wait for its Logon without one, in its
        // address's share of the waiting places.
        const bool waits = from_source >= limits_.max_pending_per_source;
        std::map<uint32_t, size_t>::const_iterator waiting = waiting_by_source_.find(source);
        const size_t waiting_from_source = waiting == waiting_by_source_.end() ? 0 : waiting->second;
        if (all || (waits && (waiting_for_place_.load() >= limits_.max_waiting_for_place ||
                              waiting_from_source >= limits_.max_waiting_per_source))) {
            if (refusalLineDue(ext::monotonicMs()))
                note(false, ext::refusalText(ext::peerText(fd), all,
                                             all ? pending_logons_.load() + waiting_for_place_.load()
                                                 : from_source + waiting_from_source));
            ::close(fd);
            continue;
        }
        std::string peer = ext::peerText(fd);
        if (limits_.send_buffer_bytes > 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer_bytes, sizeof limits_.send_buffer_bytes);
        if (endpoint.nodelay) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        connections_.push_back(std::unique_ptr<ext::AcceptorConnection>(
            new ext::AcceptorConnection(*this, fd, endpoint.sessions, peer, source, ext::monotonicMs(),
                                        waits ? from_source + waiting_from_source : 0)));
        if (waits) {
            ++waiting_for_place_;
            ++waiting_by_source_[source];
        } else {
            ++pending_logons_;
            ++pending_by_source_[source];
        }
        // A client's Logon often comes with its connection: read at once, it is on its way to
        // the exchange before the next connection is taken.
        connections_.back()->onReadable();
    }
    return true;
}

bool ExtSocketAcceptor::refusalLineDue(long long now) {
    if (now - last_refusal_note_ms_ < limits_.refusal_note_interval_ms) {
        ++refusals_unnoted_;
        return false;
    }
    noteUnnotedRefusals();
    last_refusal_note_ms_ = now;
    return true;
}

void ExtSocketAcceptor::noteUnnotedRefusals() {
    if (refusals_unnoted_ == 0) return;
    note(false, "Refused [" + std::to_string(refusals_unnoted_) +
                    "] more FIX connections beyond the places for connections that have not logged on");
    refusals_unnoted_ = 0;
}

void ExtSocketAcceptor::releasePendingPlace(uint32_t source) {
    --pending_logons_;
    std::map<uint32_t, size_t>::iterator held = pending_by_source_.find(source);
    if (held != pending_by_source_.end() && --held->second == 0) pending_by_source_.erase(held);
}

void ExtSocketAcceptor::releaseWaitingPlace(uint32_t source) {
    --waiting_for_place_;
    std::map<uint32_t, size_t>::iterator waiting = waiting_by_source_.find(source);
    if (waiting != waiting_by_source_.end() && --waiting->second == 0) waiting_by_source_.erase(waiting);
}

void ExtSocketAcceptor::closeConnection(std::unique_ptr<ext::AcceptorConnection> connection, long long now) {
    connection->close();
    connection->releasePlace();
    if (!connection->canCloseInOrder()) {
        connection->readOut();
        noteSetAside(*connection);
        return;  // its destructor closes it at once
    }
    connection->beginClosing(now + limits_.close_wait_ms);
    closing_.push_back(std::move(connection));
    // Past the cap the oldest is closed at once: a peer that connects faster than its connections
    // close holds no more descriptors than that.
    while (closing_.size() > closingCap()) {
        ext::AcceptorConnection &oldest = *closing_.front();
        oldest.readOut();
        size_t unwritten = 0;
        ki_close_result_struct left = {0, false};
        oldest.closeStep(std::numeric_limits<long long>::max(), &left, &unwritten);
        noteClosed(oldest, left, unwritten, " at once, as [" + std::to_string(closing_.size() - 1) +
                                                "] more connections were closing,");
        closing_.pop_front();
    }
    closing_count_.store(closing_.size());
}

size_t ExtSocketAcceptor::closingCap() const {
    if (limits_.max_closing > 0) return limits_.max_closing;
    return getSessions().size() + limits_.max_pending_logons + limits_.max_waiting_for_place;
}

void ExtSocketAcceptor::noteSetAside(ext::AcceptorConnection &connection) {
    const std::string text = connection.setAsideText();
    if (!text.empty()) note(false, text);
}

void ExtSocketAcceptor::noteClosed(ext::AcceptorConnection &connection, const ki_close_result_struct &left,
                                   size_t unwritten, const std::string &how) {
    noteSetAside(connection);
    if (left.untaken == 0 && unwritten == 0) return;
    const std::string who = connection.sessionName().empty() ? "" : " of session [" + connection.sessionName() + "]";
    std::string figures;
    if (unwritten > 0) figures = "[" + std::to_string(unwritten) + "] bytes not written to it, lost";
    if (unwritten > 0 && left.untaken > 0) figures += ", and ";
    if (left.untaken > 0) figures += close_untaken_text(left, "client");
    note(true, "Closed FIX connection from [" + connection.peer() + "]" + who + how + " with " + figures);
}

void ExtSocketAcceptor::stepClosing(long long now) {
    for (auto it = closing_.begin(); it != closing_.end();) {
        ext::AcceptorConnection &connection = **it;
        size_t unwritten = 0;
        ki_close_result_struct left = {0, false};
        if (!connection.closeStep(now, &left, &unwritten)) {
            ++it;
            continue;
        }
        noteClosed(connection, left, unwritten, "");
        it = closing_.erase(it);
    }
    closing_count_.store(closing_.size());
}

void ExtSocketAcceptor::runTimers(long long now) {
    for (const std::unique_ptr<ext::AcceptorConnection> &connection : connections_) connection->onTimer(now);
    if (refusals_unnoted_ > 0 && now - last_refusal_note_ms_ >= limits_.refusal_note_interval_ms) {
        noteUnnotedRefusals();
        last_refusal_note_ms_ = now;
    }
}

void ExtSocketAcceptor::dropFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        ext::AcceptorConnection &connection = **it;
        if (!connection.finished()) {
            ++it;
            continue;
        }
        if (connection.overflowed() && connection.session()) {
            note(false, "Disconnecting FIX client of session [" + connection.session()->getSessionID().toString() +
                            "] at [" + connection.peer() + "]: " +
                            ext::overflowText(connection.overflow(), limits_.max_output_bytes));
            writeNotes();
        }
        std::unique_ptr<ext::AcceptorConnection> finished = std::move(*it);
        it = connections_.erase(it);
        closeConnection(std::move(finished), ext::monotonicMs());
    }
}

// What is still open closes now, in order as far as the peers take what waits at once.
void ExtSocketAcceptor::dropAll() {
    const long long now = ext::monotonicMs();
    while (!connections_.empty()) {
        std::unique_ptr<ext::AcceptorConnection> connection = std::move(connections_.front());
        connections_.pop_front();
        closeConnection(std::move(connection), now);
    }
    stepClosing(std::numeric_limits<long long>::max());
}

void ExtSocketAcceptor::note(bool error, const std::string &text) {
    {
        std::lock_guard<std::mutex> hold(notes_mutex_);
        if (notes_.size() >= ext::MAX_NOTES) return;
        notes_.push_back(std::make_pair(error, text));
    }
    wake();
}

void ExtSocketAcceptor::writeNotes() {
    std::deque<std::pair<bool, std::string>> lines;
    {
        std::lock_guard<std::mutex> hold(notes_mutex_);
        lines.swap(notes_);
    }
    for (const std::pair<bool, std::string> &line : lines) {
        if (log_sink_)
            log_sink_(line.first, line.second);
        else
            getLog()->onEvent(line.second);
    }
}

void ExtSocketAcceptor::wake() {
    if (wake_pipe_[1] >= 0) {
        char byte = 'c';
        ssize_t written = ::write(wake_pipe_[1], &byte, 1);
        (void)written;  // a full pipe already wakes the loop
    }
}

void ExtSocketAcceptor::closeWakePipe() {
    for (int &fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ExtSocketAcceptor::closeListeners() {
    for (Endpoint &endpoint : endpoints_) {
        if (endpoint.fd >= 0) ::close(endpoint.fd);
        endpoint.fd = -1;
    }
}

}  // namespace FIX
