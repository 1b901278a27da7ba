// The FIX front end's acceptor with the Logon gate, the per-session records and NIC binding.
//
// The gate follows one outgoing message through the engine's send step, which runs under the
// session's lock: the application's toAdmin marks a Logon without the marker (GATE_DROP_STORE),
// the store then skips storing it and counting its sequence number (-> GATE_DROP_SEND), and the
// log and the connection drop its bytes. The next message's toAdmin or toApp opens the gate.
#include "fix_network_handle/fix_engine_acceptor.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <quickfix/Parser.h>
#include <quickfix/Session.h>

#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_session_ext.h"

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's interfaces carry exception specifications

namespace FIX {
namespace ext {

namespace {

// Seconds of silence after which a connection that has not named its session is closed.
const int UNBOUND_CONNECTION_SECONDS = 60;

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
        return inner_->set(num, text);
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
    void onIncoming(const std::string &text) { inner_->onIncoming(text); }
    void onOutgoing(const std::string &text) {
        if (rec_->gate == GATE_DROP_SEND && isLogonText(text)) return;
        inner_->onOutgoing(text);
    }
    void onEvent(const std::string &text) { inner_->onEvent(text); }

    Log *inner() { return inner_; }

private:
    Log *inner_;
    LogFactory &factory_;
    std::shared_ptr<SessionExt> rec_;
};

}  // namespace

// Application, store factory and log factory that the engine's acceptor sees.
class AcceptorGate {
public:
    AcceptorGate(Application &application, MessageStoreFactory &stores, LogFactory *logs,
                 const SessionSettings &settings)
        : application_(*this, application), stores_(*this, stores), logs_(*this, logs), settings_(settings) {}

    // The session's record, made with its NIC address while the engine constructs the session.
    const std::shared_ptr<SessionExt> &recordFor(const SessionID &session_id) {
        std::shared_ptr<SessionExt> &rec = records_[session_id];
        if (!rec) {
            std::string nic = settings_.has(session_id) ? readSessionNicAddress(settings_.get(session_id)) : "";
            rec = sessionExtAttach(session_id, nic);
        }
        return rec;
    }
    // Lookup once the sessions exist (the table no longer changes).
    SessionExt *find(const SessionID &session_id) const {
        std::map<SessionID, std::shared_ptr<SessionExt>>::const_iterator it = records_.find(session_id);
        return it == records_.end() ? nullptr : it->second.get();
    }

    class GateApplication : public Application {
    public:
        GateApplication(AcceptorGate &gate, Application &inner) : gate_(gate), inner_(inner) {}
        void onCreate(const SessionID &id) { inner_.onCreate(id); }
        void onLogon(const SessionID &id) { inner_.onLogon(id); }
        void onLogout(const SessionID &id) { inner_.onLogout(id); }
        void toAdmin(Message &message, const SessionID &id) {
            SessionExt *rec = gate_.find(id);
            if (rec) rec->gate = GATE_OPEN;
            refuseStaleHandle();
            inner_.toAdmin(message, id);
            if (rec && !logonGatePass(message)) {
                rec->gate = GATE_DROP_STORE;
                if (CheckedSend *check = currentCheckedSend()) check->gated = true;
            }
        }
        void toApp(Message &message, const SessionID &id) throw(DoNotSend) {
            if (SessionExt *rec = gate_.find(id)) rec->gate = GATE_OPEN;
            refuseStaleHandle();
            inner_.toApp(message, id);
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
    std::map<SessionID, std::shared_ptr<SessionExt>> records_;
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
    : gate_(new AcceptorGate(application, stores, logs, settings)) {}
AcceptorGateHolder::~AcceptorGateHolder() {}
Application &AcceptorGateHolder::gateApplication() { return gate_->application_; }
MessageStoreFactory &AcceptorGateHolder::gateStoreFactory() { return gate_->stores_; }
LogFactory &AcceptorGateHolder::gateLogFactory() { return gate_->logs_; }

// One accepted connection: the transport of at most one session, read on its own thread.
class AcceptorConnection : public Responder {
public:
    AcceptorConnection(ExtSocketAcceptor &acceptor, AcceptorGate &gate, int fd, const std::set<SessionID> &sessions)
        : acceptor_(acceptor), gate_(gate), fd_(fd), sessions_(sessions), session_(nullptr), rec_(nullptr),
          done_(false) {}
    ~AcceptorConnection() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    void start() { thread_ = std::thread(&AcceptorConnection::run, this); }
    bool done() const { return done_.load(); }
    // Wakes the reading thread; the descriptor stays open until the connection is deleted.
    void disconnect() { ::shutdown(fd_, SHUT_RDWR); }

    bool send(const std::string &text) {
        if (rec_ && rec_->gate == GATE_DROP_SEND && isLogonText(text)) return true;
        const char *data = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t sent = ::send(fd_, data, left, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            data += sent;
            left -= static_cast<size_t>(sent);
        }
        return true;
    }

private:
    void run() {
        try {
            serve();
        } catch (std::exception &) {
            // An unexpected engine failure ends this connection only.
        }
        if (session_) {
            session_->disconnect();
            Session::unregisterSession(session_->getSessionID());
        }
        done_.store(true);
        acceptor_.wake();
    }

    void serve() {
        int64_t last_timer = monotonicMs();
        int64_t opened = last_timer;
        while (!acceptor_.stopping_.load()) {
            struct pollfd readable = {fd_, POLLIN, 0};
            int ready = ::poll(&readable, 1, 1000);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0) {
                ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return;
                parser_.addToStream(buffer_, static_cast<size_t>(got));
                if (!processStream()) return;
            }
            int64_t now = monotonicMs();
            if (now - last_timer >= 1000) {
                last_timer = now;
                if (session_)
                    session_->next();
                else if (now - opened >= UNBOUND_CONNECTION_SECONDS * 1000)
                    return;
            }
        }
    }

    bool processStream() {
        std::string message;
        try {
            while (parser_.readFixMessage(message)) {
                if (!session_ && !bindSession(message)) return false;
                try {
                    session_->next(message, UtcTimeStamp());
                } catch (InvalidMessage &) {
                    if (!session_->isLoggedOn()) return false;
                }
            }
        } catch (MessageParseError &) {
            return false;
        }
        return true;
    }

    // The first message names the session: it must be one this listening socket serves and
    // not connected elsewhere.
    bool bindSession(const std::string &message) {
        Session *session = Session::lookupSession(message, true);
        if (!session || !sessions_.count(session->getSessionID())) return false;
        if (!Session::registerSession(session->getSessionID())) return false;
        rec_ = gate_.find(session->getSessionID());
        session->setResponder(this);
        session_ = session;
        return true;
    }

    ExtSocketAcceptor &acceptor_;
    AcceptorGate &gate_;
    int fd_;
    std::set<SessionID> sessions_;
    Session *session_;
    SessionExt *rec_;
    std::atomic<bool> done_;
    Parser parser_;
    char buffer_[8192];
    std::thread thread_;
};

}  // namespace ext

ExtSocketAcceptor::ExtSocketAcceptor(Application &application, MessageStoreFactory &stores,
                                     const SessionSettings &settings, LogFactory &logs)
    : ext::AcceptorGateHolder(application, stores, &logs, settings),
      Acceptor(gateApplication(), gateStoreFactory(), settings, gateLogFactory()), wake_pipe_{-1, -1},
      stopping_(false), initialized_(false) {}

ExtSocketAcceptor::ExtSocketAcceptor(Application &application, MessageStoreFactory &stores,
                                     const SessionSettings &settings)
    : ext::AcceptorGateHolder(application, stores, nullptr, settings),
      Acceptor(gateApplication(), gateStoreFactory(), settings), wake_pipe_{-1, -1}, stopping_(false),
      initialized_(false) {}

ExtSocketAcceptor::~ExtSocketAcceptor() {
    if (initialized_ && !isStopped()) stop(true);
    reapConnections(true);
    closeListeners();
    closeWakePipe();
}

int ExtSocketAcceptor::listeningPort(const SessionID &session_id) const {
    for (const Endpoint &endpoint : endpoints_) {
        if (endpoint.fd < 0 || !endpoint.sessions.count(session_id)) continue;
        sockaddr_in local = {};
        socklen_t length = sizeof local;
        if (getsockname(endpoint.fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) return ntohs(local.sin_port);
    }
    return 0;
}

void ExtSocketAcceptor::onConfigure(const SessionSettings &settings) throw(ConfigError) {
    endpoints_.clear();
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
}

void ExtSocketAcceptor::onInitialize(const SessionSettings &) throw(RuntimeError) {
    closeListeners();
    closeWakePipe();
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw RuntimeError("Unable to create wake-up pipe");
    for (Endpoint &endpoint : endpoints_) {
        endpoint.fd = socket_createAcceptor(endpoint.port, endpoint.reuse, endpoint.address);
        if (endpoint.fd < 0) {
            closeListeners();
            throw RuntimeError("Unable to create, bind, or listen to port " + std::to_string(endpoint.port));
        }
    }
    stopping_.store(false);
    initialized_ = true;
}

void ExtSocketAcceptor::onStart() {
    std::vector<struct pollfd> watched;
    watched.push_back(pollfd{wake_pipe_[0], POLLIN, 0});
    for (const Endpoint &endpoint : endpoints_) watched.push_back(pollfd{endpoint.fd, POLLIN, 0});

    while (!stopping_.load()) {
        int ready = ::poll(watched.data(), watched.size(), 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char drain[64];
            if (watched[0].revents) while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {}
            for (size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents & POLLIN) acceptFrom(endpoints_[i - 1]);
        }
        reapConnections(false);
    }
    reapConnections(true);
    closeListeners();
}

bool ExtSocketAcceptor::onPoll(double) {
    // Threaded only: connections are served on their own threads.
    return !isStopped();
}

void ExtSocketAcceptor::onStop() {
    stopping_.store(true);
    wake();
}

void ExtSocketAcceptor::acceptFrom(const Endpoint &endpoint) {
    int fd = ::accept4(endpoint.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (endpoint.nodelay) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::unique_ptr<ext::AcceptorConnection> connection(
        new ext::AcceptorConnection(*this, *gate_, fd, endpoint.sessions));
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connection->start();
    connections_.push_back(std::move(connection));
}

// Joins finished connections; with all, ends every connection first.
void ExtSocketAcceptor::reapConnections(bool all) {
    std::list<std::unique_ptr<ext::AcceptorConnection>> finished;
    {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all) (*it)->disconnect();
            if (all || (*it)->done()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    finished.clear();  // joins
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
