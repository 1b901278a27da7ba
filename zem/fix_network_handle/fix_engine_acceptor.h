// The FIX front end's acceptor: one thread serves every connection with poll(), listening per
// session on its NicIpAddress, and gating outgoing Logons. Every session it creates gets a
// network-handle record (-1) and its NIC address; its application, store and log are wrapped so
// that a message held back by the gate is neither sent, logged, stored nor numbered, and so that
// no logged or stored copy carries a password.
//
// Peers are bounded: connections whose Logon has not been taken are capped, in all and per source
// address, and must send their Logon in time (once taken, a Logon binds the connection to its
// session, which has no other; the client is logged on once its Logon reply has gone, after the
// exchange's answer); a message's declared length is limited, and what a client does not take is
// queued only up to a limit, past which the client is disconnected. The
// engine's HTTP status pages, when the settings ask for them, are served read-only on the
// default section's NicIpAddress.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <quickfix/Acceptor.h>

#include "ki_portable.h"

namespace FIX {
namespace ext {

class AcceptorGate;
class AcceptorConnection;
class HttpStatusServer;

// Built before the engine's Acceptor so that the wrappers exist when it creates the sessions.
class AcceptorGateHolder {
protected:
    AcceptorGateHolder(Application &application, MessageStoreFactory &stores, LogFactory *logs,
                       const SessionSettings &settings);
    ~AcceptorGateHolder();
    Application &gateApplication();
    MessageStoreFactory &gateStoreFactory();
    LogFactory &gateLogFactory();

    std::unique_ptr<AcceptorGate> gate_;
};

}  // namespace ext

// What the acceptor lets a peer cost.
struct AcceptorLimits {
    AcceptorLimits();
    size_t max_pending_logons;      // open connections whose Logon has not been taken
    size_t max_pending_per_source;  // of those, from one source address
    int logon_timeout_ms;           // from accept to the first Logon
    size_t max_waiting_for_place;   // connections beyond their address's places, all addresses together
    size_t max_waiting_per_source;  // of those, from one source address
    int place_wait_ms;              // from accept to the Logon taken, for one of those
    size_t max_body_length;         // BodyLength of an incoming message
    size_t max_output_bytes;        // queued for a client that does not read
    int stopped_taking_ms;          // next to nothing taken so long (or while max_output_bytes were
                                    // offered, once as many are queued) with bytes queued: the
                                    // client has stopped
    int send_buffer_bytes;          // SO_SNDBUF of a client's connection: what the kernel holds for it
    int refusal_note_interval_ms;   // at most one line on refused connections this often
    int close_wait_ms;              // a connection that ends has this long for its client to take
                                    // what still waits to be sent to it
    size_t max_closing;             // connections closing so at once, beyond which the oldest is
                                    // closed at once; 0: as many as can be open (the sessions and
                                    // the places for connections that have not logged on)
};

class ExtSocketAcceptor : private ext::AcceptorGateHolder, public Acceptor {
public:
    // A line for the FIX receiving side's log (failure: the acceptor itself failed; otherwise an
    // event such as a refused or dropped peer).
    typedef std::function<void(bool failure, const std::string &text)> LogSink;
    // Told before a client that does not read is disconnected, so that the logout names the cause.
    typedef std::function<void(const SessionID &session_id)> SlowClientHandler;

    ExtSocketAcceptor(Application &application, MessageStoreFactory &stores, const SessionSettings &settings,
                      LogFactory &logs);
    ExtSocketAcceptor(Application &application, MessageStoreFactory &stores, const SessionSettings &settings);
    ~ExtSocketAcceptor();

    // Set before start. Every line and handler call comes from the acceptor's thread; without a
    // sink the lines go to the engine's global log.
    void setLimits(const AcceptorLimits &limits) { limits_ = limits; }
    void setLogSink(const LogSink &sink) { log_sink_ = sink; }
    // The handler runs just before the front end hears of the client's logout.
    void setSlowClientHandler(const SlowClientHandler &handler);

    // True from start until stop, unless the acceptor's thread failed and ended.
    bool running();
    // Local port of the listening socket serving session_id (0 when none; for tests and logs).
    int listeningPort(const SessionID &session_id) const;
    // Local port of the HTTP status server (0 when not serving).
    int httpPort() const;
    // Ends every session in order, from any thread: new connections are refused; what each client
    // has sent is read and handled; each logged-on session gets a Logout with text, and its
    // connection ends once the client answers it or logout_wait_ms have passed; what a client sends
    // after the Logout is not taken (nor numbered: it is asked for again at its next Logon). Then
    // the connections close in order, what waits being sent first, within close_wait_ms. Returns
    // once that is done (or the acceptor's thread has ended); stop() follows.
    void endSessions(const std::string &text, int logout_wait_ms, int close_wait_ms);
    // Whether the end of the sessions has been asked for (any thread).
    bool ending() const { return end_phase_.load() != END_NONE; }

    // Connections open whose Logon has not been taken (any thread; for tests).
    size_t pendingLogons() const { return pending_logons_.load(); }
    // Connections open beyond their address's places, whose Logon has not been taken (for tests).
    size_t waitingForPlace() const { return waiting_for_place_.load(); }
    // Connections ended and still closing in order (for tests).
    size_t closingConnections() const { return closing_count_.load(); }

private:
    friend class ext::AcceptorConnection;

    // One listening socket per local address and port.
    struct Endpoint {
        std::string address;
        int port;
        bool reuse;
        bool nodelay;
        std::set<SessionID> sessions;
        int fd;
    };

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
    void onConfigure(const SessionSettings &settings) throw(ConfigError);
    void onInitialize(const SessionSettings &settings) throw(RuntimeError);
#pragma GCC diagnostic pop
    void onStart();
    bool onPoll(double timeout);
    void onStop();

    // One pass of the thread: wait, accept, read, flush, run timers, drop what must go. False
    // when the wait itself failed.
    bool servePass();
    // False when the listening socket can no longer be used.
    bool acceptFrom(const Endpoint &endpoint);
    // Whether a refused connection gets its line: the first in a second does, the others are
    // only counted and their number written before the next line, or after a second without one.
    bool refusalLineDue(long long now);
    void noteUnnotedRefusals();
    // The connection no longer waits for its first Logon, with a place or without.
    void releasePendingPlace(uint32_t source);
    void releaseWaitingPlace(uint32_t source);
    // Ends the connection: one that can still send closes in order among closing_, else at once.
    void closeConnection(std::unique_ptr<ext::AcceptorConnection> connection, long long now);
    size_t closingCap() const;
    // The lines of a connection done with: what its client sent after the gateway's Logout, and
    // what it had not taken (how: said of a close cut short).
    void noteSetAside(ext::AcceptorConnection &connection);
    void noteClosed(ext::AcceptorConnection &connection, const ki_close_result_struct &left, size_t unwritten,
                    const std::string &how);
    // At the end, before the Logouts: what the clients had sent is read and handled, each in turn,
    // until deadline.
    void readBeforeLogouts(long long deadline);
    // The in-order closes under way: those done, or past their time, are closed.
    void stepClosing(long long now);
    // The end of every session, once asked: true when it is over.
    bool endStep();
    void finishEnding();
    void runTimers(long long now);
    void dropFinished();
    void dropAll();
    void closeListeners();
    void closeWakePipe();
    void wake();
    // A log line from any thread; the acceptor's thread writes it.
    void note(bool error, const std::string &text);
    // The sessions' Logon gates write their lines through note.
    void noteGateLines();
    void writeNotes();

    ext::AcceptorGate &gate() { return *gate_; }

    SessionSettings http_settings_;  // as given: the base class sees them without HttpAcceptPort
    AcceptorLimits limits_;
    LogSink log_sink_;
    std::vector<Endpoint> endpoints_;
    int wake_pipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    bool initialized_ = false;
    long long last_timer_ms_ = 0;
    long long accept_paused_until_ms_ = 0;
    std::atomic<size_t> pending_logons_{0};
    std::map<uint32_t, size_t> pending_by_source_;  // the acceptor's thread only
    std::atomic<size_t> waiting_for_place_{0};
    std::map<uint32_t, size_t> waiting_by_source_;  // the acceptor's thread only
    long long last_refusal_note_ms_ = 0;
    size_t refusals_unnoted_ = 0;
    std::list<std::unique_ptr<ext::AcceptorConnection>> connections_;  // the acceptor's thread only
    std::list<std::unique_ptr<ext::AcceptorConnection>> closing_;      // closing in order; that thread only
    std::atomic<size_t> closing_count_{0};                             // its size
    // The end of every session: asked from any thread, carried out by the acceptor's thread.
    enum EndPhase { END_NONE, END_ASKED, END_LOGOUT, END_CLOSE, END_DONE };
    std::atomic<int> end_phase_{END_NONE};
    std::mutex end_mutex_;
    std::condition_variable end_changed_;
    std::string end_text_;      // under end_mutex_
    int end_logout_wait_ms_ = 0;
    int end_close_wait_ms_ = 0;
    long long end_deadline_ms_ = 0;  // the acceptor's thread only
    std::mutex notes_mutex_;
    std::deque<std::pair<bool, std::string>> notes_;
    std::unique_ptr<ext::HttpStatusServer> http_;
};

}  // namespace FIX
