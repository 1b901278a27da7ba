// The FIX front end's acceptor: one thread per connection like the engine's threaded acceptor,
// listening per session on its NicIpAddress, and gating outgoing Logons. Every session it
// creates gets a network-handle record (-1) and its NIC address; its application, store and
// log are wrapped so that a Logon without the marker is neither sent, logged, stored nor
// numbered.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <quickfix/Acceptor.h>

namespace FIX {
namespace ext {

class AcceptorGate;
class AcceptorConnection;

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

class ExtSocketAcceptor : private ext::AcceptorGateHolder, public Acceptor {
public:
    ExtSocketAcceptor(Application &application, MessageStoreFactory &stores, const SessionSettings &settings,
                      LogFactory &logs);
    ExtSocketAcceptor(Application &application, MessageStoreFactory &stores, const SessionSettings &settings);
    ~ExtSocketAcceptor();

    // Local port of the listening socket serving session_id (0 when none; for tests and logs).
    int listeningPort(const SessionID &session_id) const;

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

    void closeListeners();
    void closeWakePipe();
    void acceptFrom(const Endpoint &endpoint);
    void reapConnections(bool all);
    void wake();

    std::vector<Endpoint> endpoints_;
    int wake_pipe_[2];
    std::atomic<bool> stopping_;
    bool initialized_;
    std::mutex connections_mutex_;
    std::list<std::unique_ptr<ext::AcceptorConnection>> connections_;
};

}  // namespace FIX
