// FIX engine extensions: the handle-checked send, the Logon gate, the missing-field text, the
// store and log files, and NIC binding, against an in-process gated acceptor and a plain
// engine initiator on a free loopback port.
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quickfix/Application.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSocketInitiator.h>

#include "fix_network_handle/fix_engine_acceptor.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_files.h"
#include "peer_ports.h"

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's Application carries exception specifications

namespace {

// Exercises the engine extensions in two layers: table-driven tests call the free functions
// directly, and AcceptorFixture runs a gated ExtSocketAcceptor against a ThreadedSocketInitiator
// over real TCP. AcceptorApp gives the acceptor session a fresh handle on every inbound Logon and
// clears it on logout, so a send carrying an older handle must throw NwHandleMismatch. Engine
// callbacks run on the engine's threads; each app records what it sees through its Events, and the
// test thread waits there for at most kWait before reading that state under the same mutex. Each
// fixture keeps its settings, store and log files under one TempDir that is deleted afterwards.
const FIX::SessionID kAcceptorSide("FIX.4.2", "ZEM", "CLIENT1");
const FIX::SessionID kInitiatorSide("FIX.4.2", "CLIENT1", "ZEM");
// Every wait is capped by this; a wait that times out returns false, so the ASSERT around it fails
// instead of hanging the test.
const std::chrono::seconds kWait(15);

// mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; the result is
// copied into path before the array goes out of scope.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/fix_engine_ext_XXXXXX";
        path = mkdtemp(pattern);
    }
    // FTW_DEPTH visits a directory's contents before the directory itself, so std::remove empties
    // each directory before deleting it; FTW_PHYS keeps the walk from following symlinks, and 16
    // caps the descriptors nftw may hold open.
    ~TempDir() {
        nftw(path.c_str(), [](const char *name, const struct stat *, int, struct FTW *) { return std::remove(name); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    std::string path;
};

// A loopback port reserved for this test (see peer_ports.h).
int freeLoopbackPort() { return peer_ports::reserve(); }

std::string boundAddress(int fd) {
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
}

// True only when a blocking connect to address:port completes; the socket is closed either way.
// Used to probe which local addresses a listener accepts.
bool tcpConnects(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &peer.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
    close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string &name) {
    std::ifstream in(name.c_str());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts overlapping matches as well, because each search restarts one character past the last
// hit: countOf("aaa", "aa") is 2.
int countOf(const std::string &text, const std::string &part) {
    int count = 0;
    for (std::string::size_type pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++count;
    return count;
}

// An octal escape takes at most three digits, so "\00199999=" is SOH followed by "99999=".
// Matching from SOH means only a field that starts with tag 99999 counts, not one that merely
// contains "99999=" inside its value. The other raw-text checks below read the same way.
bool hasMarker(const std::string &raw) { return raw.find("\00199999=") != std::string::npos; }

// Waits on a condition that the engine's threads make true.
class Events {
public:
    // The change runs under the lock before waiters are woken, so a waiter cannot check its
    // predicate, miss the change, and then sleep through it.
    void notify(const std::function<void()> &change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        changed_.notify_all();
    }
    // Returns the predicate's value at wake-up, which is false on timeout.
    bool waitFor(const std::function<bool()> &done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, done);
    }
    // Kept public so a test can hold it while it reads the fields an app has written.
    std::mutex mutex_;

private:
    std::condition_variable changed_;
};

// Stands in for the front end: a Logon gives the session a new handle, a logout takes it away.
class AcceptorApp : public FIX::Application {
public:
    // Every session starts with no handle (-1), which the fixture checks before any client
    // connects.
    void onCreate(const FIX::SessionID &id) { FIX::setSessionNwHandle(id, -1); }
    void onLogon(const FIX::SessionID &) {
        events.notify([this] { ++logons; });
    }
    // Clearing the handle on logout makes a send that still carries the last client's handle fail.
    void onLogout(const FIX::SessionID &id) {
        FIX::setSessionNwHandle(id, -1);
        events.notify([this] { ++logouts; });
    }
    void toAdmin(FIX::Message &, const FIX::SessionID &) {}
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    // getField throws FieldNotFound if MsgType is missing. On each inbound Logon, the
    // pre-increment hands out 1 for the first and 2 for the second, which the tests expect.
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        if (message.getHeader().getField(FIX::FIELD::MsgType) == FIX::MsgType_Logon)
            FIX::setSessionNwHandle(id, ++next_handle);
    }
    void fromApp(const FIX::Message &, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {}

    Events events;
    int logons = 0;
    int logouts = 0;
    int next_handle = 0;
};

// The client: keeps every message it receives, as received.
class InitiatorApp : public FIX::Application {
public:
    void onCreate(const FIX::SessionID &) {}
    void onLogon(const FIX::SessionID &) {
        events.notify([this] { logged_on = true; });
    }
    void onLogout(const FIX::SessionID &) {
        events.notify([this] { logged_on = false; });
    }
    void toAdmin(FIX::Message &, const FIX::SessionID &) {}
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        keep(message);
    }
    void fromApp(const FIX::Message &message, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {
        keep(message);
    }
    // The message is turned into text outside the lock. Capturing raw by reference is fine because
    // notify runs the change before keep returns. received keeps arrival order.
    void keep(const FIX::Message &message) {
        std::string raw = message.toString();
        events.notify([this, &raw] { received.push_back(raw); });
    }

    Events events;
    bool logged_on = false;
    std::vector<std::string> received;
};

// An empty nic leaves the NicIpAddress line out entirely, so the acceptor gets no NIC setting.
// Store and log files go under dir, and the session ID matches kAcceptorSide.
std::string acceptorSettings(const std::string &dir, int port, const std::string &nic) {
    return "[DEFAULT]\nConnectionType=acceptor\nHeartBtInt=30\nStartTime=00:00:00\nEndTime=00:00:00\n"
           "UseDataDictionary=N\nFileStorePath=" + dir + "/store\nFileLogPath=" + dir + "/log\n"
           "SocketAcceptPort=" + std::to_string(port) + "\n" + (nic.empty() ? "" : "NicIpAddress=" + nic + "\n") +
           "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=CLIENT1\n";
}

// The initiator also sets NicIpAddress, which lets a test check that the NIC address is read only
// for acceptor sessions. Its IDs mirror the acceptor's, and it connects to the port the acceptor
// reserved.
std::string initiatorSettings(int port) {
    return "[DEFAULT]\nConnectionType=initiator\nHeartBtInt=30\nReconnectInterval=1\nStartTime=00:00:00\n"
           "EndTime=00:00:00\nUseDataDictionary=N\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
           std::to_string(port) + "\nNicIpAddress=127.0.0.1\n"
           "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=CLIENT1\nTargetCompID=ZEM\n";
}

// The temporary ofstream is flushed and closed at the end of its statement, so the file is
// complete before SessionSettings reads it.
FIX::SessionSettings writeSettings(const std::string &file, const std::string &text) {
    std::ofstream(file.c_str()) << text;
    return FIX::SessionSettings(file);
}

// A null marker leaves tag LOGON_MARKER_TAG unset; any string, including an empty one, sets it in
// the header.
FIX::Message logonReply(const char *marker) {
    FIX::Message logon;
    logon.getHeader().setField(FIX::MsgType(FIX::MsgType_Logon));
    logon.setField(FIX::EncryptMethod(0));
    logon.setField(FIX::HeartBtInt(30));
    if (marker) logon.getHeader().setField(FIX::LOGON_MARKER_TAG, marker);
    return logon;
}

// The headline travels as tag 148, which the tests look for in the raw text.
FIX::Message news(const char *headline) {
    FIX::Message message;
    message.getHeader().setField(FIX::MsgType(FIX::MsgType_News));
    message.setField(FIX::Headline(headline));
    return message;
}

// A gated acceptor for ZEM->CLIENT1 with file store and log, started on a free port.
class AcceptorFixture : public ::testing::Test {
protected:
    // A new port is reserved on each call, so calling it again in a loop never reuses the last
    // listener's port. The store and log factories are created before the acceptor that uses them.
    void startAcceptor(const std::string &nic) {
        port = freeLoopbackPort();
        acceptor_settings = writeSettings(dir.path + "/acceptor.cfg", acceptorSettings(dir.path, port, nic));
        stores.reset(new FIX::ExtFileStoreFactory(acceptor_settings));
        logs.reset(new FIX::ExtFileLogFactory(acceptor_settings));
        acceptor.reset(new FIX::ExtSocketAcceptor(acceptor_app, *stores, acceptor_settings, *logs));
        acceptor->start();
    }
    // Connects to port, so it must run after startAcceptor.
    void startInitiator() {
        initiator_settings = writeSettings(dir.path + "/initiator.cfg", initiatorSettings(port));
        initiator.reset(new FIX::ThreadedSocketInitiator(initiator_app, initiator_store, initiator_settings));
        initiator->start();
    }
    // The client is stopped before the acceptor, so the client side does not log a dropped
    // connection mid-test. Both are reset before the factories and dir go away.
    void TearDown() {
        if (initiator) initiator->stop(true);
        if (acceptor) acceptor->stop(true);
        initiator.reset();
        acceptor.reset();
    }
    // Null until the acceptor has created the session from its settings.
    FIX::Session *session() { return FIX::Session::lookupSession(kAcceptorSide); }
    bool waitAcceptorLogons(int count) {
        return acceptor_app.events.waitFor([&] { return acceptor_app.logons >= count; });
    }

    TempDir dir;
    int port = 0;
    AcceptorApp acceptor_app;
    InitiatorApp initiator_app;
    FIX::SessionSettings acceptor_settings;
    FIX::SessionSettings initiator_settings;
    // stores and logs are declared before acceptor, so they are destroyed after it; dir is
    // declared first and is destroyed last, after every file user.
    std::unique_ptr<FIX::ExtFileStoreFactory> stores;
    std::unique_ptr<FIX::ExtFileLogFactory> logs;
    FIX::MemoryStoreFactory initiator_store;
    std::unique_ptr<FIX::ExtSocketAcceptor> acceptor;
    std::unique_ptr<FIX::ThreadedSocketInitiator> initiator;
};

// Binds a listener on an ephemeral port so the table has a port that is known to be taken.
TEST(FixEngineExt, SocketCreateAcceptorBindsAsAsked) {
    int busy = FIX::socket_createAcceptor(0, true, "127.0.0.1");
    ASSERT_GE(busy, 0);
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    getsockname(busy, reinterpret_cast<sockaddr *>(&local), &length);
    int busy_port = ntohs(local.sin_port);

    struct Case {
        int port;
        bool reuse;
        const char *address;
        const char *bound;  // null: refused
    } cases[] = {
        {0, true, "127.0.0.1", "127.0.0.1"}, {0, false, "", "0.0.0.0"},       {0, true, "127.0.0.300", nullptr},
        {0, true, "localhost", nullptr},     {70000, true, "", nullptr},      {busy_port, true, "127.0.0.1", nullptr},
        {busy_port, false, "", nullptr},
    };
    for (const Case &c : cases) {
        int fd = FIX::socket_createAcceptor(c.port, c.reuse, c.address);
        if (!c.bound) {
            EXPECT_EQ(fd, -1) << c.port << " " << c.address;
            continue;
        }
        ASSERT_GE(fd, 0) << c.address;
        EXPECT_EQ(boundAddress(fd), c.bound);
        int reuse = -1;
        socklen_t size = sizeof reuse;
        // getsockopt reports a non-zero value when SO_REUSEADDR is set, so this checks that the
        // reuse flag was applied as requested.
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
        EXPECT_EQ(reuse != 0, c.reuse);
        close(fd);
    }
    close(busy);
}

TEST(FixEngineExt, FieldNotFoundTextCarriesTheTag) {
    FIX::Message logon;
    try {
        FIX::Password password;
        logon.getField(password);
        FAIL() << "no exception";
    } catch (FIX::FieldNotFound &error) {
        // Password is tag 554 in FIX, so the text must name that tag number.
        EXPECT_EQ(FIX::fieldNotFoundText(error), "Field not found 554");
    }
}

TEST(FixEngineExt, LogonGatePassesOnlyMarkedLogons) {
    // The table expects a Logon (A) to pass only with exactly "VALID_LOGON", so case, a trailing
    // space and an empty value all fail. A passing Logon has its marker removed, and a failing one
    // keeps it. Other message types always pass and keep whatever marker they carry.
    struct Case {
        const char *type;
        const char *marker;  // null: no tag 99999
        bool passes;
        bool marker_kept;
    } cases[] = {
        {"A", "VALID_LOGON", true, false}, {"A", nullptr, false, false},     {"A", "valid_logon", false, true},
        {"A", "VALID_LOGON ", false, true}, {"A", "", false, true},           {"0", nullptr, true, false},
        {"5", nullptr, true, false},        {"D", "VALID_LOGON", true, true}, {"0", "OTHER", true, true},
    };
    for (const Case &c : cases) {
        FIX::Message message;
        message.getHeader().setField(FIX::MsgType(c.type));
        if (c.marker) message.getHeader().setField(FIX::LOGON_MARKER_TAG, c.marker);
        EXPECT_EQ(FIX::logonGatePass(message), c.passes) << c.type << " " << (c.marker ? c.marker : "-");
        EXPECT_EQ(message.getHeader().isSetField(FIX::LOGON_MARKER_TAG), c.marker_kept) << c.type;
    }
}

TEST(FixEngineExt, NicAddressOnlyForAcceptorSessions) {
    struct Case {
        const char *type;
        const char *nic;
        const char *expected;
    } cases[] = {
        {"acceptor", "10.1.2.3", "10.1.2.3"}, {"acceptor", nullptr, ""}, {"initiator", "10.1.2.3", ""}};
    // A NIC address is read only when CONNECTION_TYPE is acceptor; otherwise the result is an
    // empty string.
    for (const Case &c : cases) {
        FIX::Dictionary settings;
        settings.setString(FIX::CONNECTION_TYPE, c.type);
        if (c.nic) settings.setString(FIX::NIC_IP_ADDRESS, c.nic);
        EXPECT_EQ(FIX::readSessionNicAddress(settings), c.expected) << c.type;
    }
}

// For a session that does not exist, the handle reads as -1 and cannot be set. Sending throws
// SessionNotFound even when the handle given equals that -1, and even for a correctly marked
// Logon.
TEST(FixEngineExt, UnknownSessionHasNoHandle) {
    FIX::SessionID nobody("FIX.4.2", "NOBODY", "NOWHERE");
    EXPECT_EQ(FIX::getSessionNwHandle(nobody), -1);
    EXPECT_FALSE(FIX::setSessionNwHandle(nobody, 3));
    FIX::Message message = news("x");
    EXPECT_THROW(FIX::sendToTarget(message, nobody, -1), FIX::SessionNotFound);
    FIX::Message logon = logonReply("VALID_LOGON");
    EXPECT_THROW(FIX::sendToTarget(logon, nobody, 3), FIX::SessionNotFound);
}

TEST_F(AcceptorFixture, LogonGateAndHandleCheckedSend) {
    startAcceptor("127.0.0.1");
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(FIX::getSessionNwHandle(kAcceptorSide), -1);
    EXPECT_EQ(FIX::getSessionNicAddress(kAcceptorSide), "127.0.0.1");

    startInitiator();
    // The engine counts the session as logged on although its own reply was dropped.
    ASSERT_TRUE(waitAcceptorLogons(1));
    // 1 is the handle AcceptorApp::fromAdmin gave the first client Logon.
    EXPECT_EQ(FIX::getSessionNwHandle(kAcceptorSide), 1);
    EXPECT_EQ(FIX::getSessionNicAddress(kInitiatorSide), "");
    // 1 means the dropped reply took no sequence number.
    EXPECT_EQ(session()->getExpectedSenderNum(), 1);

    // Refusals: nothing sent, nothing numbered.
    FIX::Message unmarked = logonReply(nullptr);
    // A Logon the gate refuses comes back false. A wrong handle (7, or -1 against the current 1)
    // throws NwHandleMismatch even for a correctly marked Logon. Neither kind of refusal consumes
    // a sequence number.
    EXPECT_FALSE(FIX::sendToTarget(unmarked, kAcceptorSide, 1));
    FIX::Message wrong_marker = logonReply("INVALID_LOGON");
    EXPECT_FALSE(FIX::sendToTarget(wrong_marker, kAcceptorSide, 1));
    FIX::Message stale = news("stale");
    EXPECT_THROW(FIX::sendToTarget(stale, kAcceptorSide, 7), FIX::NwHandleMismatch);
    FIX::Message marked_stale = logonReply("VALID_LOGON");
    EXPECT_THROW(FIX::sendToTarget(marked_stale, kAcceptorSide, -1), FIX::NwHandleMismatch);
    EXPECT_EQ(session()->getExpectedSenderNum(), 1);

    FIX::Message marked = logonReply("VALID_LOGON");
    EXPECT_TRUE(FIX::sendToTarget(marked, kAcceptorSide, 1));
    FIX::Message headline = news("first");
    EXPECT_TRUE(FIX::sendToTarget(headline, kAcceptorSide, 1));
    // The two released messages took 1 and 2.
    EXPECT_EQ(session()->getExpectedSenderNum(), 3);

    // The client's first message is the released Logon, numbered 1, without the marker.
    ASSERT_TRUE(initiator_app.events.waitFor([&] { return initiator_app.received.size() >= 2; }));
    {
        // received and logged_on are written on engine threads, so they are read under the Events
        // mutex.
        std::lock_guard<std::mutex> lock(initiator_app.events.mutex_);
        EXPECT_TRUE(initiator_app.logged_on);
        EXPECT_NE(initiator_app.received[0].find("\00135=A\001"), std::string::npos);
        EXPECT_NE(initiator_app.received[0].find("\00134=1\001"), std::string::npos);
        EXPECT_FALSE(hasMarker(initiator_app.received[0]));
        EXPECT_NE(initiator_app.received[1].find("\00134=2\001"), std::string::npos);
        EXPECT_NE(initiator_app.received[1].find("\001148=first\001"), std::string::npos);
    }

    // The store holds the released Logon and the news only; the log shows one Logon each way.
    FIX::MessageStore *store = FIX::getSessionStore(session());
    std::vector<std::string> stored;
    // The range 1..10 returns only the two messages that were actually sent, in sequence order.
    store->get(1, 10, stored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].find("\00135=A\001"), std::string::npos);
    EXPECT_FALSE(hasMarker(stored[0]));
    std::unique_ptr<std::vector<std::string>> files = FIX::getStoreFiles(store);
    ASSERT_TRUE(files);
    // The store reports four files. Each must exist on disk, and the first must hold the released
    // Logon exactly once.
    ASSERT_EQ(files->size(), 4u);
    for (const std::string &name : *files) EXPECT_EQ(access(name.c_str(), F_OK), 0) << name;
    EXPECT_EQ(countOf(readFile((*files)[0]), "\00135=A\001"), 1);

    FIX::Log *log = FIX::getSessionLog(session());
    ASSERT_NE(FIX::getMessageFile(log), nullptr);
    ASSERT_NE(FIX::getMessageStream(log), nullptr);
    ASSERT_NE(FIX::getEventStream(log), nullptr);
    std::string messages = readFile(*FIX::getMessageFile(log));
    // Two Logons: the client's inbound one and the released reply. The refused Logons never reach
    // the log.
    EXPECT_EQ(countOf(messages, "\00135=A\001"), 2);
    EXPECT_FALSE(hasMarker(messages));
    EXPECT_NE(FIX::getEventFile(log)->find(".event."), std::string::npos);
}

TEST_F(AcceptorFixture, HandleOfAnEarlierClientIsRefusedAfterRelogon) {
    startAcceptor("");
    startInitiator();
    ASSERT_TRUE(waitAcceptorLogons(1));
    FIX::Message marked = logonReply("VALID_LOGON");
    ASSERT_TRUE(FIX::sendToTarget(marked, kAcceptorSide, 1));
    // Waits until the client is logged on, so its logout below is a real session end.
    ASSERT_TRUE(initiator_app.events.waitFor([&] { return initiator_app.logged_on; }));

    FIX::Session *client = FIX::Session::lookupSession(kInitiatorSide);
    // The client's logout reaches AcceptorApp::onLogout, which clears the handle to -1.
    client->logout();
    ASSERT_TRUE(acceptor_app.events.waitFor([&] { return acceptor_app.logouts >= 1; }));
    EXPECT_EQ(FIX::getSessionNwHandle(kAcceptorSide), -1);
    // The second Logon gets handle 2, so 1 now belongs to an earlier client.
    client->logon();
    ASSERT_TRUE(waitAcceptorLogons(2));
    EXPECT_EQ(FIX::getSessionNwHandle(kAcceptorSide), 2);

    int next = session()->getExpectedSenderNum();
    FIX::Message old_reply = logonReply("VALID_LOGON");
    // The stale handle throws without taking a number; the current handle is accepted and takes
    // exactly one.
    EXPECT_THROW(FIX::sendToTarget(old_reply, kAcceptorSide, 1), FIX::NwHandleMismatch);
    EXPECT_EQ(session()->getExpectedSenderNum(), next);
    FIX::Message new_reply = logonReply("VALID_LOGON");
    EXPECT_TRUE(FIX::sendToTarget(new_reply, kAcceptorSide, 2));
    EXPECT_EQ(session()->getExpectedSenderNum(), next + 1);
}

TEST_F(AcceptorFixture, ListensOnTheSessionsNicAddress) {
    struct Case {
        const char *nic;
        bool other_loopback_connects;
    } cases[] = {{"127.0.0.1", false}, {"", true}};
    for (const Case &c : cases) {
        startAcceptor(c.nic);
        EXPECT_EQ(acceptor->listeningPort(kAcceptorSide), port);
        EXPECT_TRUE(tcpConnects("127.0.0.1", port)) << c.nic;
        EXPECT_EQ(tcpConnects("127.0.0.2", port), c.other_loopback_connects) << c.nic;
        // The acceptor is stopped and released before the next case starts a new one.
        acceptor->stop(true);
        acceptor.reset();
    }
}

TEST_F(AcceptorFixture, BindFailureIsARuntimeError) {
    port = freeLoopbackPort();
    // Holding the port on the same address without reuse makes the acceptor's bind fail.
    int holder = FIX::socket_createAcceptor(port, false, "127.0.0.1");
    ASSERT_GE(holder, 0);
    acceptor_settings = writeSettings(dir.path + "/acceptor.cfg", acceptorSettings(dir.path, port, "127.0.0.1"));
    FIX::MemoryStoreFactory memory;
    // Built without a log factory; memory suffices because start is expected to fail before any
    // session traffic.
    FIX::ExtSocketAcceptor busy(acceptor_app, memory, acceptor_settings);
    try {
        busy.start();
        FAIL() << "started on a busy port";
    } catch (FIX::RuntimeError &error) {
        // The error text must name the port that could not be bound.
        EXPECT_NE(std::string(error.what()).find("Unable to create, bind, or listen to port " + std::to_string(port)),
                  std::string::npos);
    }
    close(holder);
}

}  // namespace
