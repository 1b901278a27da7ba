// What the FIX acceptor lets a peer cost (connections that do not log on, oversized or garbled
// input, a client that stops reading), the gate that holds every other message behind the
// released Logon, garbled input of a logged-on client, resends over the stored copies (whose
// passwords are blanked), a failed acceptor, and the HTTP status pages. Clients are raw sockets
// on loopback, so that every byte on the wire is the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quickfix/Application.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>

#include "fix_network_handle/fix_engine_acceptor.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_files.h"
#include "fix_network_handle/fix_engine_http.h"
#include "fix_network_handle/fix_engine_session_ext.h"
#include "fix_network_handle/fix_engine_wire.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_status.h"
#include "peer_ports.h"

#pragma GCC diagnostic ignored "-Wdeprecated"  // the engine's Application carries exception specifications

namespace {

using Clock = std::chrono::steady_clock;
const int kWaitMs = 15000;
const FIX::SessionID kC1("FIX.4.2", "ZEM", "C1");
const FIX::SessionID kC2("FIX.4.2", "ZEM", "C2");
const FIX::SessionID kC3("FIX.4.2", "ZEM", "C3");

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/fix_engine_bounds_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        nftw(path.c_str(), [](const char *name, const struct stat *, int, struct FTW *) { return std::remove(name); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    std::string path;
};

// A loopback port reserved for this test (see peer_ports.h).
int freeLoopbackPort() { return peer_ports::reserve(); }

bool eventually(const std::function<bool()> &done, int limit_ms = kWaitMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readFile(const std::string &name) {
    std::ifstream in(name.c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string utcNow() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d-%H:%M:%S", &utc);
    return text;
}

// Adds BeginString, BodyLength and CheckSum around body ("35=...<SOH>...<SOH>").
std::string framed(const std::string &body) {
    std::string text = "8=FIX.4.2\0019=" + std::to_string(body.size()) + "\001" + body;
    unsigned sum = 0;
    for (char c : text) sum += static_cast<unsigned char>(c);
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "10=%03u\001", sum % 256);
    return text + checksum;
}

// A message from a client to ZEM; fields are "tag=value" separated by '|'.
std::string fromClient(const char *type, const std::string &sender, int seq, const std::string &fields) {
    std::string body = std::string("35=") + type + "\00149=" + sender + "\00156=ZEM\00134=" + std::to_string(seq) +
                       "\00152=" + utcNow() + "\001";
    std::istringstream in(fields);
    std::string field;
    while (std::getline(in, field, '|'))
        if (!field.empty()) body += field + "\001";
    return framed(body);
}

std::string logonFrom(const std::string &sender, int heartbeat = 30, const std::string &extra = "") {
    return fromClient("A", sender, 1, "98=0|108=" + std::to_string(heartbeat) + "|" + extra);
}

bool hasField(const std::string &message, const std::string &field) {
    return message.find("\001" + field + "\001") != std::string::npos;
}

// A client socket whose every byte the test writes and reads; from a given local address when
// source is set.
class RawClient {
public:
    explicit RawClient(int port, const char *address = "127.0.0.1", int receive_buffer = 0,
                       const char *source = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (source) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        }
        sockaddr_in peer = {};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &peer.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    // Each message goes out as it is sent, not held behind an unacknowledged one.
    void noDelay() {
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    bool send(const std::string &bytes) {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next whole message received within limit_ms, or empty.
    std::string next(int limit_ms) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            size_t frame = 0;
            long length = 0;
            if (FIX::ext::checkFixFrame(pending_.data(), pending_.size(), 1 << 20, &frame, &length) ==
                FIX::ext::FRAME_COMPLETE) {
                std::string message = pending_.substr(0, frame);
                pending_.erase(0, frame);
                return message;
            }
            if (!receive(deadline)) return std::string();
        }
    }
    // Takes exactly limit bytes of what has come, waiting for them at most limit_ms; the bytes
    // taken (their messages are read with next).
    size_t take(size_t limit, int limit_ms) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        size_t taken = 0;
        while (taken < limit) {
            long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            struct pollfd readable = {fd_, POLLIN, 0};
            if (fd_ < 0 || left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, limit - taken), 0);
            if (got <= 0) break;
            pending_.append(buffer, static_cast<size_t>(got));
            taken += static_cast<size_t>(got);
        }
        return taken;
    }
    // Bytes come and not yet read.
    size_t unread() const {
        int waiting = 0;
        return fd_ >= 0 && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
    }
    // Bytes read and not yet taken as messages.
    size_t received() const { return pending_.size(); }
    // Bytes sent that the other side's system has not acknowledged yet.
    size_t unacknowledged() const {
        int waiting = 0;
        return fd_ >= 0 && ioctl(fd_, SIOCOUTQ, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
    }
    // True once the other side has closed the connection within limit_ms (what it sent is read
    // and dropped).
    bool closedByPeer(int limit_ms) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (!closed_) {
            if (!receive(deadline)) return closed_;
        }
        return true;
    }

private:
    bool receive(Clock::time_point deadline) {
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (fd_ < 0 || closed_ || left <= 0) return false;
        struct pollfd readable = {fd_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[65536];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buffer, static_cast<size_t>(got));
        return true;
    }

    int fd_;
    bool closed_ = false;
    std::string pending_;
};

// Stands in for the front end: a Logon gives the session a new handle, a logout takes it away.
class HandleApp : public FIX::Application {
public:
    void onCreate(const FIX::SessionID &id) { FIX::setSessionNwHandle(id, -1); }
    void onLogon(const FIX::SessionID &) {}
    void onLogout(const FIX::SessionID &id) {
        FIX::setSessionNwHandle(id, -1);
        std::lock_guard<std::mutex> hold(mutex);
        logouts.push_back(id.toString());
    }
    void toAdmin(FIX::Message &, const FIX::SessionID &) {}
    void toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
        if (message.getHeader().getField(FIX::FIELD::MsgType) == FIX::MsgType_Logon)
            FIX::setSessionNwHandle(id, ++next_handle);
    }
    void fromApp(const FIX::Message &, const FIX::SessionID &) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {
        ++entered;
        { std::lock_guard<std::mutex> wait(hold); }
        ++handled;
    }

    std::mutex mutex;
    std::vector<std::string> logouts;
    std::atomic<int> next_handle{0};
    std::mutex hold;  // held by a test, it stops the acceptor's thread in the next application message
    std::atomic<int> entered{0}, handled{0};
};

FIX::Message markedLogon() {
    FIX::Message logon;
    logon.getHeader().setField(FIX::MsgType(FIX::MsgType_Logon));
    logon.setField(FIX::EncryptMethod(0));
    logon.setField(FIX::HeartBtInt(30));
    logon.getHeader().setField(FIX::LOGON_MARKER_TAG, FIX::LOGON_MARKER_VALUE);
    return logon;
}

FIX::Message news(const std::string &headline, const std::string &password = "", const std::string &new_password = "") {
    FIX::Message message;
    message.getHeader().setField(FIX::MsgType(FIX::MsgType_News));
    message.setField(FIX::Headline(headline));
    if (!password.empty()) message.setField(FIX::Password(password));
    if (!new_password.empty()) message.setField(FIX::NewPassword(new_password));
    return message;
}

// A file-backed acceptor for ZEM->C1, C2 and C3 on a free port, with small bounds, collecting
// its log lines and slow-client calls.
class AcceptorBounds : public ::testing::Test {
protected:
    static FIX::AcceptorLimits smallLimits() {
        FIX::AcceptorLimits limits;
        limits.max_pending_logons = 3;
        limits.max_pending_per_source = 2;
        limits.logon_timeout_ms = 1500;
        limits.place_wait_ms = 1500;
        limits.max_output_bytes = 256 * 1024;
        limits.refusal_note_interval_ms = 0;  // every refusal gets its line
        return limits;
    }
    void start(const std::string &nic = "127.0.0.1", const std::string &extra_defaults = "",
               const FIX::AcceptorLimits &limits = smallLimits()) {
        port = freeLoopbackPort();
        const std::string file = dir.path + "/acceptor.cfg";
        std::ofstream(file.c_str())
            << "[DEFAULT]\nConnectionType=acceptor\nHeartBtInt=30\nStartTime=00:00:00\nEndTime=00:00:00\n"
               "UseDataDictionary=N\nFileStorePath="
            << dir.path << "/store\nFileLogPath=" << dir.path << "/log\nSocketAcceptPort=" << port << "\n"
            << (nic.empty() ? "" : "NicIpAddress=" + nic + "\n") << extra_defaults
            << "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=C1\n"
               "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=C2\n"
               "[SESSION]\nBeginString=FIX.4.2\nSenderCompID=ZEM\nTargetCompID=C3\n";
        settings = FIX::SessionSettings(file);
        stores.reset(new FIX::ExtFileStoreFactory(settings));
        logs.reset(new FIX::ExtFileLogFactory(settings));
        acceptor.reset(new FIX::ExtSocketAcceptor(app, *stores, settings, *logs));
        acceptor->setLimits(limits);
        acceptor->setLogSink([this](bool failure, const std::string &text) {
            ++sink_calls;
            { std::lock_guard<std::mutex> wait(sink_hold); }
            std::lock_guard<std::mutex> hold(mutex);
            lines.push_back((failure ? "FAILURE " : "") + text);
        });
        acceptor->setSlowClientHandler([this](const FIX::SessionID &id) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                slow_clients.push_back(id.toString());
            }
            std::lock_guard<std::mutex> hold(app.mutex);
            app.logouts.push_back("slow " + id.toString());
        });
        acceptor->start();
    }
    // Starts with the kernel holding little for each client (its send buffer 4 KiB, as the
    // clients' receive buffers) and the time after which one that takes nothing has stopped.
    FIX::AcceptorLimits startWithSmallBuffers(int stopped_taking_ms) {
        FIX::AcceptorLimits limits = smallLimits();
        limits.send_buffer_bytes = 4096;
        limits.stopped_taking_ms = stopped_taking_ms;
        start("127.0.0.1", "", limits);
        return limits;
    }
    void TearDown() override {
        if (acceptor) acceptor->stop(true);
        acceptor.reset();
    }
    bool waitLine(const std::string &part) {
        return eventually([&] {
            std::lock_guard<std::mutex> hold(mutex);
            for (const std::string &line : lines)
                if (line.find(part) != std::string::npos) return true;
            return false;
        });
    }
    // The first log line containing part, or empty.
    std::string lineWith(const std::string &part) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const std::string &line : lines)
            if (line.find(part) != std::string::npos) return line;
        return "";
    }
    std::string allLines() {
        std::lock_guard<std::mutex> hold(mutex);
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        return text;
    }
    // Logs sender on through client and releases the gated Logon; the client's first message.
    std::string logOn(RawClient &client, const FIX::SessionID &id, const std::string &extra = "") {
        if (!client.send(logonFrom(id.getTargetCompID().getValue(), 30, extra))) return "not sent";
        if (!eventually([&] { return FIX::getSessionNwHandle(id) > 0; })) return "no handle";
        FIX::Message logon = markedLogon();
        if (!FIX::sendToTarget(logon, id, FIX::getSessionNwHandle(id))) return "not released";
        return client.next(kWaitMs);
    }

    // A News for the client of id with behind bytes of its responses waiting in the gateway; false
    // once the client has been let go.
    static bool sendNews(const FIX::SessionID &id, const std::string &headline, size_t behind = 0) {
        FIX::Message message = news(headline);
        try {
            return FIX::sendToTarget(message, id, FIX::getSessionNwHandle(id), nullptr, nullptr, behind);
        } catch (FIX::NwHandleMismatch &) {
            return false;
        }
    }

    TempDir dir;
    int port = 0;
    HandleApp app;
    FIX::SessionSettings settings;
    std::unique_ptr<FIX::ExtFileStoreFactory> stores;
    std::unique_ptr<FIX::ExtFileLogFactory> logs;
    std::unique_ptr<FIX::ExtSocketAcceptor> acceptor;
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> slow_clients;
    std::mutex sink_hold;  // held by a test, it stops the acceptor's thread at its next log line
    std::atomic<int> sink_calls{0};  // lines begun, including one stopped there
};

// The number that follows text in line, or -1.
long numberAfter(const std::string &line, const std::string &text) {
    const size_t at = line.find(text);
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + text.size());
}

// The message with its BodyLength value replaced.
std::string lengthened(const std::string &message, int body_length) {
    const size_t start = message.find("\0019=") + 3;
    return message.substr(0, start) + std::to_string(body_length) +
           message.substr(message.find('\001', start));
}

TEST(FixWire, FramesAreCheckedBeforeTheEngineSeesThem) {
    const std::string whole = framed("35=0\00149=C1\00156=ZEM\00134=2\001");
    struct Case {
        const char *name;
        std::string bytes;
        FIX::ext::FrameCheck expected;
        long body_length;
    } cases[] = {
        {"whole message", whole, FIX::ext::FRAME_COMPLETE, 23},
        {"whole message and more", whole + "8=FIX", FIX::ext::FRAME_COMPLETE, 23},
        {"nothing yet", "", FIX::ext::FRAME_INCOMPLETE, -1},
        {"cut in BeginString", "8=FI", FIX::ext::FRAME_INCOMPLETE, -1},
        {"cut before BodyLength", "8=FIX.4.2\0019", FIX::ext::FRAME_INCOMPLETE, -1},
        {"cut in BodyLength", "8=FIX.4.2\0019=12", FIX::ext::FRAME_INCOMPLETE, -1},
        {"cut in the body", whole.substr(0, whole.size() - 3), FIX::ext::FRAME_INCOMPLETE, 23},
        {"BodyLength far too long", "8=FIX.4.2\0019=900000000\001", FIX::ext::FRAME_TOO_LONG, 900000000},
        {"BodyLength too long before its end", "8=FIX.4.2\0019=65537", FIX::ext::FRAME_TOO_LONG, 65537},
        {"BodyLength with ten digits", "8=FIX.4.2\0019=0000000001", FIX::ext::FRAME_MALFORMED, -1},
        {"garbage", "GET / HTTP/1.0\r\n", FIX::ext::FRAME_MALFORMED, -1},
        {"empty BeginString", "8=\0019=5\001", FIX::ext::FRAME_MALFORMED, -1},
        {"BodyLength not second", "8=FIX.4.2\00135=A\001", FIX::ext::FRAME_MALFORMED, -1},
        {"BodyLength not a number", "8=FIX.4.2\0019=x\001", FIX::ext::FRAME_MALFORMED, -1},
        {"endless BeginString", "8=" + std::string(40, 'F'), FIX::ext::FRAME_MALFORMED, -1},
        {"CheckSum not where BodyLength says", framed("35=0\001").insert(17, "X"), FIX::ext::FRAME_MALFORMED,
         5},
        // A BodyLength garbled upward waits for its end only until another message begins.
        {"BodyLength too long, nothing after", lengthened(whole, 4000), FIX::ext::FRAME_INCOMPLETE, 4000},
        {"BodyLength too long, next message inside", lengthened(whole, 4000) + whole,
         FIX::ext::FRAME_MALFORMED, 4000},
        {"BodyLength too long, next one begun", lengthened(whole, 4000) + "8=FIX", FIX::ext::FRAME_MALFORMED,
         4000},
    };
    for (const Case &c : cases) {
        size_t frame = 0;
        long length = 0;
        EXPECT_EQ(FIX::ext::checkFixFrame(c.bytes.data(), c.bytes.size(), FIX::ext::MAX_FIX_BODY_LENGTH, &frame,
                                          &length),
                  c.expected)
            << c.name;
        EXPECT_EQ(length, c.body_length) << c.name;
        EXPECT_EQ(frame, c.expected == FIX::ext::FRAME_COMPLETE ? whole.size() : 0u) << c.name;
    }
}

TEST(FixWire, PasswordsAreBlankedToTheirLength) {
    struct Case {
        std::string text;
        std::string blanked;
    } cases[] = {
        {"35=A\001554=secret1\001925=new2\00110=000\001", "35=A\001554=       \001925=    \00110=000\001"},
        {"554=abc\001", "554=   \001"},
        {"35=A\001925=new2\001", "35=A\001925=    \001"},
        {"58=x\001554=tail", "58=x\001554=    "},
        {"1554=keep\00158=554=keep\001", "1554=keep\00158=554=keep\001"},
        {"554=\001", "554=\001"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        FIX::ext::blankSecretFields(text);
        EXPECT_EQ(text, c.blanked);
    }
}

// A whole message is valid when its BodyLength and CheckSum agree with its bytes.
bool validMessage(const std::string &text) {
    try {
        FIX::Message message(text, true);
        return true;
    } catch (FIX::InvalidMessage &) {
        return false;
    }
}

TEST(FixWire, BlankedCopiesOfWholeMessagesStayValid) {
    const std::string logon = logonFrom("C1", 30, "554=secret1|925=new2");
    std::string stored = logon;
    FIX::ext::blankSecretFields(stored);
    EXPECT_TRUE(hasField(stored, "554=       ")) << stored;
    EXPECT_TRUE(validMessage(stored)) << stored;
    EXPECT_EQ(stored.size(), logon.size());

    // A body that changed length gets its BodyLength too; what is not a whole message stays.
    std::string longer = framed("35=0\00149=C1\00156=ZEM\00134=2\001");
    longer.insert(longer.find("34=2") + 4, "\001112=abc");
    EXPECT_FALSE(validMessage(longer));
    ASSERT_TRUE(FIX::ext::refreshBodyLengthAndCheckSum(longer));
    EXPECT_TRUE(validMessage(longer)) << longer;
    for (std::string text : {std::string("35=A\001554=x\00110=000\001"), std::string("8=FIX.4.2\0019=\00110=000\001"),
                             framed("35=0\001").substr(0, 20)}) {
        const std::string before = text;
        EXPECT_FALSE(FIX::ext::refreshBodyLengthAndCheckSum(text)) << before;
        EXPECT_EQ(text, before);
    }
}

TEST(FixWire, GarbledBytesAreSkippedToTheNextMessage) {
    struct Case {
        const char *name;
        std::string bytes;
        size_t skip;
        bool found;
    } cases[] = {
        {"next message follows", "35=0\00134=2\001" + framed("35=0\001"), 10, true},
        {"short BodyLength", "8=FIX.4.2\0019=3\00135=0\00110=123\0018=FIX", 26, true},
        {"no next message", "35=0\00158=8=x", 11, false},
        {"separator at the end kept", "garbage\001", 7, false},
        {"separator and 8 kept", "garbage\0018", 7, false},
        {"nothing", "", 0, false},
    };
    for (const Case &c : cases) {
        bool found = !c.found;
        EXPECT_EQ(FIX::ext::nextFrameStart(c.bytes.data(), c.bytes.size(), &found), c.skip) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
    }
}

FIX::Message typed(const char *type, bool resend = false, const char *marker = nullptr) {
    FIX::Message message;
    message.getHeader().setField(FIX::MsgType(type));
    if (resend) message.getHeader().setField(FIX::PossDupFlag(true));
    if (marker) message.getHeader().setField(FIX::LOGON_MARKER_TAG, marker);
    return message;
}

TEST(FixWire, EverythingButALogoutWaitsForTheReleasedLogon) {
    using FIX::ext::GATE_DROP;
    using FIX::ext::GATE_HOLD;
    using FIX::ext::GATE_SEND;
    struct Case {
        const char *type;
        bool resend;
        const char *marker;
        FIX::ext::GateVerdict before;  // before the session's marked Logon went out
        FIX::ext::GateVerdict after;
    } cases[] = {
        {"0", false, nullptr, GATE_HOLD, GATE_SEND},        {"1", false, nullptr, GATE_HOLD, GATE_SEND},
        {"2", false, nullptr, GATE_HOLD, GATE_SEND},        {"3", false, nullptr, GATE_HOLD, GATE_SEND},
        {"j", false, nullptr, GATE_HOLD, GATE_SEND},        {"5", false, nullptr, GATE_SEND, GATE_SEND},
        {"4", true, nullptr, GATE_DROP, GATE_SEND},         {"8", true, nullptr, GATE_DROP, GATE_SEND},
        {"A", false, nullptr, GATE_DROP, GATE_DROP},        {"A", false, "OTHER", GATE_DROP, GATE_DROP},
        {"A", false, "VALID_LOGON", GATE_SEND, GATE_SEND},
    };
    for (const Case &c : cases) {
        for (bool released : {false, true}) {
            FIX::ext::SessionExt rec;
            rec.logon_released.store(released);
            FIX::Message message = typed(c.type, c.resend, c.marker);
            EXPECT_EQ(FIX::ext::gateOutgoing(rec, message), released ? c.after : c.before)
                << c.type << " released " << released;
            EXPECT_EQ(rec.held.size(), (released ? c.after : c.before) == GATE_HOLD ? 1u : 0u) << c.type;
        }
    }

    // The marked Logon releases; what is newer waits behind what was held, and past the limit
    // of held messages the rest is dropped.
    FIX::ext::SessionExt rec;
    for (size_t i = 0; i < FIX::ext::MAX_HELD_MESSAGES; ++i) {
        FIX::Message heartbeat = typed("0");
        ASSERT_EQ(FIX::ext::gateOutgoing(rec, heartbeat), GATE_HOLD);
    }
    FIX::Message one_more = typed("0");
    EXPECT_EQ(FIX::ext::gateOutgoing(rec, one_more), GATE_DROP);
    FIX::Message logon = typed("A", false, "VALID_LOGON");
    ASSERT_EQ(FIX::ext::gateOutgoing(rec, logon), GATE_SEND);
    EXPECT_FALSE(logon.getHeader().isSetField(FIX::LOGON_MARKER_TAG));
    EXPECT_TRUE(rec.logon_released.load());
    FIX::Message newer = typed("8");
    EXPECT_EQ(FIX::ext::gateOutgoing(rec, newer), GATE_HOLD);
    EXPECT_EQ(rec.held.size(), FIX::ext::MAX_HELD_MESSAGES + 1);
    FIX::ext::gateConnectionBound(rec);
    EXPECT_TRUE(rec.held.empty());
    EXPECT_FALSE(rec.logon_released.load());
}

TEST(FixWire, MessagesTheGateNeverSendsAreLoggedAndTheirSendersTold) {
    using FIX::HeldMessageFate;
    FIX::ext::SessionExt rec;
    rec.session_text = "FIX.4.2:ZEM->C1";
    std::vector<std::string> lines;
    rec.note = [&](const std::string &line) { lines.push_back(line); };

    std::shared_ptr<HeldMessageFate> first, second;
    FIX::Message report = typed("8"), heartbeat = typed("0");
    ASSERT_EQ(FIX::ext::gateOutgoing(rec, report, &first), FIX::ext::GATE_HOLD);
    ASSERT_EQ(FIX::ext::gateOutgoing(rec, heartbeat, &second), FIX::ext::GATE_HOLD);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->outcome(), HeldMessageFate::WAITING);
    FIX::Message resend = typed("8", true);
    resend.getHeader().setField(FIX::MsgSeqNum(12));
    EXPECT_EQ(FIX::ext::gateOutgoing(rec, resend), FIX::ext::GATE_DROP);
    EXPECT_FALSE(rec.logout_before_logon.load());
    FIX::Message logout = typed("5");
    EXPECT_EQ(FIX::ext::gateOutgoing(rec, logout), FIX::ext::GATE_SEND);
    EXPECT_TRUE(rec.logout_before_logon.load());  // a refused Logon
    FIX::Message second_logout = typed("5");
    EXPECT_EQ(FIX::ext::gateOutgoing(rec, second_logout), FIX::ext::GATE_DROP);  // its reason is out

    FIX::ext::gateConnectionEnded(rec);
    EXPECT_TRUE(rec.held.empty());
    EXPECT_EQ(first->outcome(), HeldMessageFate::DROPPED);
    EXPECT_EQ(second->outcome(), HeldMessageFate::DROPPED);
    const std::vector<std::string> expected = {
        "Dropped resend of type [8] number [12] for session [FIX.4.2:ZEM->C1]: it came before the Logon "
        "reply",
        "Dropped held message [1] of type [8] for session [FIX.4.2:ZEM->C1]: the connection ended before it "
        "could "
        "be sent",
        "Dropped held message [2] of type [0] for session [FIX.4.2:ZEM->C1]: the connection ended before it "
        "could "
        "be sent",
    };
    EXPECT_EQ(lines, expected);

    // The next connection numbers its held messages afresh; the Logout mark is its own.
    FIX::ext::gateConnectionBound(rec);
    EXPECT_FALSE(rec.logout_before_logon.load());
    FIX::Message again = typed("8");
    std::shared_ptr<HeldMessageFate> third;
    ASSERT_EQ(FIX::ext::gateOutgoing(rec, again, &third), FIX::ext::GATE_HOLD);
    EXPECT_EQ(rec.held.front().place, 1u);
}

TEST_F(AcceptorBounds, ConnectionsThatDoNotLogOnAreCappedAndTimedOut) {
    start();
    // Two places for one address, three in all.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (const char *from : {"127.0.0.1", "127.0.0.1", "127.0.0.2"})
        silent.emplace_back(new RawClient(port, "127.0.0.1", 0, from));
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 3; }));

    RawClient refused(port, "127.0.0.1", 0, "127.0.0.3");
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine("Refused FIX connection from [127.0.0.3:")) << allLines();
    EXPECT_TRUE(waitLine("]: [3] connections have not logged on")) << allLines();
    RawClient refused_too(port);
    EXPECT_TRUE(refused_too.closedByPeer(kWaitMs));

    // The silent ones go after the time allowed for the first Logon; then a client logs on.
    for (const std::unique_ptr<RawClient> &client : silent) EXPECT_TRUE(client->closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine(": no Logon within [1] seconds")) << allLines();
    // The count drops once the acceptor has finished with each closed connection.
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 0; }));
    RawClient good(port);
    const std::string reply = logOn(good, kC1);
    EXPECT_TRUE(hasField(reply, "35=A")) << reply;
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 0; }));
}

TEST_F(AcceptorBounds, OneAddressHoldsNoMoreThanItsShareOfThePlaces) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.logon_timeout_ms = 60000;
    start("127.0.0.1", "", limits);
    RawClient silent1(port);
    RawClient silent2(port);
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 2; }));
    RawClient refused(port);
    EXPECT_TRUE(refused.closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine("]: [2] connections from its address have not logged on")) << allLines();

    // Another address logs on, and a logged-on client no longer holds a place of its own address.
    RawClient other(port, "127.0.0.1", 0, "127.0.0.2");
    EXPECT_TRUE(hasField(logOn(other, kC1), "35=A"));
    EXPECT_TRUE(waitLine("FIX connection from [127.0.0.2:")) << allLines();
    EXPECT_TRUE(waitLine("] logged on to session [FIX.4.2:ZEM->C1]")) << allLines();
    RawClient same(port, "127.0.0.1", 0, "127.0.0.2");
    EXPECT_TRUE(hasField(logOn(same, kC2), "35=A"));
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 2; }));
    RawClient third(port, "127.0.0.1", 0, "127.0.0.2");
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 3; }));
    EXPECT_FALSE(third.closedByPeer(200));
}

// A client whose Logon has been taken leaves the places of the connections that have not logged
// on (its session, which has no other connection, bounds it from then on), however long it waits
// for its reply (the exchange's answer); the time allowed for a Logon does not end it, and it is
// logged on only once the reply has gone.
TEST_F(AcceptorBounds, ClientWaitingForItsLogonReplyLeavesItsPlace) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.max_pending_per_source = 1;
    start("127.0.0.1", "", limits);
    RawClient waiting(port);
    ASSERT_TRUE(waiting.send(logonFrom("C1")));
    ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 0; }));

    // Its address's next connection takes the place; while that one holds it, another is refused.
    // The silent one goes at its time; the waiting one, past it too, stays.
    RawClient silent(port);
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 1; }));
    RawClient refused(port);
    EXPECT_TRUE(refused.closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine("]: [1] connections from its address have not logged on")) << allLines();
    EXPECT_TRUE(silent.closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine(": no Logon within [1] seconds")) << allLines();
    EXPECT_FALSE(waiting.closedByPeer(200));
    EXPECT_EQ(allLines().find("] logged on to session ["), std::string::npos) << allLines();

    FIX::Message logon = markedLogon();
    ASSERT_TRUE(FIX::sendToTarget(logon, kC1, FIX::getSessionNwHandle(kC1)));
    EXPECT_TRUE(hasField(waiting.next(kWaitMs), "35=A"));
    EXPECT_TRUE(waitLine("] logged on to session [FIX.4.2:ZEM->C1]")) << allLines();
    EXPECT_EQ(acceptor->pendingLogons(), 0u);
    RawClient next(port);
    EXPECT_TRUE(hasField(logOn(next, kC2), "35=A")) << allLines();
}

// A host may connect more of its sessions at once than its address has places: those beyond
// wait without one and log on when their Logons come. Silent ones keep to their address's
// places: one beyond is refused once its time is up, and more than may wait are refused at once.
TEST_F(AcceptorBounds, SessionsOfOneAddressConnectingAtOnceAllLogOn) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.max_pending_per_source = 1;
    limits.max_waiting_for_place = 2;
    limits.logon_timeout_ms = 60000;
    limits.place_wait_ms = 5000;
    start("127.0.0.1", "", limits);
    const FIX::SessionID sessions[] = {kC1, kC2, kC3};
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) clients.emplace_back(new RawClient(port));
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 1 && acceptor->waitingForPlace() == 2; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(clients[i]->send(logonFrom(sessions[i].getTargetCompID().getValue())));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(sessions[i]) > 0; })) << allLines();
        FIX::Message logon = markedLogon();
        ASSERT_TRUE(FIX::sendToTarget(logon, sessions[i], FIX::getSessionNwHandle(sessions[i])));
        EXPECT_TRUE(hasField(clients[i]->next(kWaitMs), "35=A")) << i << "\n" << allLines();
    }
    EXPECT_EQ(acceptor->pendingLogons(), 0u);
    EXPECT_EQ(acceptor->waitingForPlace(), 0u);
    EXPECT_EQ(allLines().find("Refused"), std::string::npos) << allLines();

    RawClient holding(port);
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 1; }));
    RawClient waiting1(port);
    RawClient waiting2(port);
    ASSERT_TRUE(eventually([&] { return acceptor->waitingForPlace() == 2; }));
    RawClient beyond(port);
    EXPECT_TRUE(beyond.closedByPeer(kWaitMs));
    // Its address's connections that have not logged on: one with its place, two waiting.
    EXPECT_TRUE(waitLine("]: [3] connections from its address have not logged on")) << allLines();
    EXPECT_EQ(acceptor->waitingForPlace(), 2u);
    EXPECT_TRUE(waiting1.closedByPeer(kWaitMs));
    EXPECT_TRUE(waiting2.closedByPeer(kWaitMs));
    EXPECT_TRUE(eventually([&] { return acceptor->waitingForPlace() == 0; }));
    EXPECT_FALSE(holding.closedByPeer(200));
    EXPECT_EQ(acceptor->pendingLogons(), 1u);
    for (const std::unique_ptr<RawClient> &client : clients) EXPECT_FALSE(client->closedByPeer(300));
}

// Those beyond their address's places wait in its share of the waiting places: one address's
// silent connections leave another host's sessions, connecting at once, room to log on.
TEST_F(AcceptorBounds, NoAddressFillsThePlacesToWaitIn) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.max_pending_per_source = 1;
    limits.max_waiting_for_place = 3;
    limits.max_waiting_per_source = 2;
    limits.logon_timeout_ms = 60000;
    limits.place_wait_ms = 60000;
    start("127.0.0.1", "", limits);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 3; ++i) silent.emplace_back(new RawClient(port));
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 1 && acceptor->waitingForPlace() == 2; }));
    RawClient beyond(port);
    EXPECT_TRUE(beyond.closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine("Refused FIX connection from [127.0.0.1:")) << allLines();
    EXPECT_EQ(acceptor->waitingForPlace(), 2u);

    const FIX::SessionID sessions[] = {kC1, kC2};
    std::vector<std::unique_ptr<RawClient>> host;
    for (int i = 0; i < 2; ++i) host.emplace_back(new RawClient(port, "127.0.0.1", 0, "127.0.0.2"));
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 2 && acceptor->waitingForPlace() == 3; }))
        << allLines();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(hasField(logOn(*host[i], sessions[i]), "35=A")) << i << "\n" << allLines();
    EXPECT_EQ(allLines().find("Refused FIX connection from [127.0.0.2:"), std::string::npos) << allLines();
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 1 && acceptor->waitingForPlace() == 2; }));
    for (const std::unique_ptr<RawClient> &client : silent) EXPECT_FALSE(client->closedByPeer(300));
}

// The places to wait in are given back: an address whose waiting connections logged on or left
// may wait again. One refused meanwhile is told how many of its address have not logged on.
TEST_F(AcceptorBounds, AnAddressWhoseWaitingConnectionsLoggedOnOrLeftMayWaitAgain) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.max_pending_per_source = 1;
    limits.max_waiting_for_place = 8;
    limits.max_waiting_per_source = 2;
    limits.logon_timeout_ms = 60000;
    limits.place_wait_ms = 60000;
    start("127.0.0.1", "", limits);
    RawClient holding(port);
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 1; }));
    std::unique_ptr<RawClient> leaving(new RawClient(port));
    RawClient logging_on(port);
    ASSERT_TRUE(eventually([&] { return acceptor->waitingForPlace() == 2; }));
    RawClient beyond(port);
    EXPECT_TRUE(beyond.closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine("]: [3] connections from its address have not logged on")) << allLines();

    EXPECT_TRUE(hasField(logOn(logging_on, kC1), "35=A")) << allLines();
    leaving.reset();
    ASSERT_TRUE(eventually([&] { return acceptor->waitingForPlace() == 0; })) << allLines();
    RawClient again1(port);
    RawClient again2(port);
    EXPECT_TRUE(eventually([&] { return acceptor->waitingForPlace() == 2; })) << allLines();
    EXPECT_TRUE(hasField(logOn(again2, kC2), "35=A")) << allLines();
    EXPECT_TRUE(eventually([&] { return acceptor->waitingForPlace() == 1; })) << allLines();
    const std::string all = allLines();
    EXPECT_EQ(all.find("Refused"), all.rfind("Refused")) << all;
}

TEST_F(AcceptorBounds, RefusalsBeyondOneLineASecondAreCounted) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.refusal_note_interval_ms = 60000;
    start("127.0.0.1", "", limits);
    RawClient silent1(port);
    RawClient silent2(port);
    ASSERT_TRUE(eventually([&] { return acceptor->pendingLogons() == 2; }));
    std::vector<std::unique_ptr<RawClient>> refused;
    for (int i = 0; i < 5; ++i) refused.emplace_back(new RawClient(port));
    for (const std::unique_ptr<RawClient> &client : refused) EXPECT_TRUE(client->closedByPeer(kWaitMs));
    EXPECT_TRUE(waitLine("]: [2] connections from its address have not logged on")) << allLines();
    const std::string all = allLines();
    size_t refusal_lines = 0;
    for (size_t at = all.find("Refused"); at != std::string::npos; at = all.find("Refused", at + 1)) ++refusal_lines;
    EXPECT_EQ(refusal_lines, 1u) << all;
}

TEST_F(AcceptorBounds, HostileInputDropsTheConnectionAtOnce) {
    start();
    std::string badChecksum = logonFrom("C1");
    badChecksum.replace(badChecksum.size() - 4, 3, "999");
    struct Case {
        const char *name;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"huge BodyLength", "8=FIX.4.2\0019=900000000\00135=A\001" + std::string(100000, 'x'),
         ": BodyLength [900000000] beyond [65536] bytes"},
        {"garbage", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", ": bytes that are not a FIX message"},
        {"allowed BodyLength, then no CheckSum", "8=FIX.4.2\0019=60000\001" + std::string(60010, 'y'),
         ": bytes that are not a FIX message"},
        {"unknown session", logonFrom("C9"), ": its first message names no session served on this port"},
        {"Logon with a wrong CheckSum", badChecksum, ": invalid message before Logon"},
    };
    for (const Case &c : cases) {
        RawClient client(port);
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.bytes);
        EXPECT_TRUE(client.closedByPeer(kWaitMs)) << c.name;
        EXPECT_TRUE(waitLine(c.line)) << c.name << "\n" << allLines();
    }
    EXPECT_TRUE(eventually([&] { return acceptor->pendingLogons() == 0; }));
    EXPECT_EQ(FIX::Session::lookupSession(kC1)->getExpectedSenderNum(), 1);
}

TEST_F(AcceptorBounds, NothingReachesTheClientBeforeTheReleasedLogon) {
    start();
    RawClient client(port);
    ASSERT_TRUE(client.send(logonFrom("C1", 3)));
    ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
    // With HeartBtInt 3 the engine wants a Heartbeat and a TestRequest within this time (and
    // gives up on a silent client only after 7.2 seconds).
    EXPECT_EQ(client.next(4000), "");
    EXPECT_EQ(FIX::Session::lookupSession(kC1)->getExpectedSenderNum(), 1);

    FIX::Message logon = markedLogon();
    ASSERT_TRUE(FIX::sendToTarget(logon, kC1, FIX::getSessionNwHandle(kC1)));
    const std::string first = client.next(kWaitMs);
    EXPECT_TRUE(hasField(first, "35=A") && hasField(first, "34=1")) << first;
    ASSERT_TRUE(client.send(fromClient("0", "C1", 2, "")));
    const std::string second = client.next(kWaitMs);
    EXPECT_TRUE(hasField(second, "34=2")) << second;
    EXPECT_TRUE(hasField(second, "35=0") || hasField(second, "35=1")) << second;
}

TEST_F(AcceptorBounds, AMessageHeldForTheLogonReplyCountsOnlyOnceSent) {
    start();
    std::string failure;
    std::shared_ptr<FIX::HeldMessageFate> fate;
    {
        RawClient client(port);
        ASSERT_TRUE(client.send(logonFrom("C1")));
        ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
        FIX::Message early = news("before the logon");
        ASSERT_TRUE(FIX::sendToTarget(early, kC1, FIX::getSessionNwHandle(kC1), &failure, &fate));
        ASSERT_TRUE(fate);
        EXPECT_EQ(fate->outcome(), FIX::HeldMessageFate::WAITING);

        FIX::Message logon = markedLogon();
        std::shared_ptr<FIX::HeldMessageFate> logon_fate;
        ASSERT_TRUE(FIX::sendToTarget(logon, kC1, FIX::getSessionNwHandle(kC1), &failure, &logon_fate));
        EXPECT_FALSE(logon_fate);  // not held: sent
        EXPECT_EQ(fate->outcome(), FIX::HeldMessageFate::SENT);
        EXPECT_TRUE(hasField(client.next(kWaitMs), "35=A"));
        const std::string released = client.next(kWaitMs);
        EXPECT_TRUE(hasField(released, "35=B") && hasField(released, "34=2")) << released;
    }

    // A client gone before its Logon reply: what was held for it is dropped, said and told.
    {
        RawClient client(port);
        ASSERT_TRUE(client.send(logonFrom("C2")));
        ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC2) > 0; }));
        FIX::Message early = news("never sent");
        ASSERT_TRUE(FIX::sendToTarget(early, kC2, FIX::getSessionNwHandle(kC2), &failure, &fate));
        ASSERT_TRUE(fate);
    }
    EXPECT_TRUE(
        waitLine("Dropped held message [1] of type [B] for session [FIX.4.2:ZEM->C2]: the connection ended "
                 "before it could be sent"))
        << allLines();
    EXPECT_EQ(fate->outcome(), FIX::HeldMessageFate::DROPPED);
}

TEST_F(AcceptorBounds, LogonNumberedTooHighGetsItsReplyBeforeTheResendRequest) {
    start();
    RawClient client(port);
    ASSERT_TRUE(client.send(fromClient("A", "C1", 5, "98=0|108=30")));
    ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
    EXPECT_EQ(client.next(1000), "");
    FIX::Message logon = markedLogon();
    ASSERT_TRUE(FIX::sendToTarget(logon, kC1, FIX::getSessionNwHandle(kC1)));
    const std::string first = client.next(kWaitMs);
    EXPECT_TRUE(hasField(first, "35=A") && hasField(first, "34=1")) << first;
    const std::string second = client.next(kWaitMs);
    EXPECT_TRUE(hasField(second, "35=2") && hasField(second, "34=2") && hasField(second, "7=1")) << second;
}

TEST_F(AcceptorBounds, ResendFromOneCoversTheStoredLogonReplyWithAGapFill) {
    start();
    RawClient client(port);
    ASSERT_TRUE(client.send(logonFrom("C1")));
    ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
    // The reply carries the password back; the store keeps it blanked.
    FIX::Message logon = markedLogon();
    logon.setField(FIX::Password("secret1"));
    ASSERT_TRUE(FIX::sendToTarget(logon, kC1, FIX::getSessionNwHandle(kC1)));
    ASSERT_TRUE(hasField(client.next(kWaitMs), "554=secret1"));
    FIX::Message message = news("after the logon");
    ASSERT_TRUE(FIX::sendToTarget(message, kC1, FIX::getSessionNwHandle(kC1)));
    ASSERT_TRUE(hasField(client.next(kWaitMs), "34=2"));

    ASSERT_TRUE(client.send(fromClient("2", "C1", 2, "7=1|16=0")));
    const std::string gap_fill = client.next(kWaitMs);
    EXPECT_TRUE(hasField(gap_fill, "35=4") && hasField(gap_fill, "34=1") && hasField(gap_fill, "123=Y") &&
                hasField(gap_fill, "36=2"))
        << gap_fill;
    const std::string resent = client.next(kWaitMs);
    EXPECT_TRUE(hasField(resent, "35=B") && hasField(resent, "34=2") && hasField(resent, "43=Y")) << resent;
}

TEST_F(AcceptorBounds, GarbledMessageOfALoggedOnClientIsSkippedAndTheGapShows) {
    start();
    RawClient client(port);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    // Number 2 arrives garbled (no BeginString nor BodyLength); number 3 shows the gap.
    std::string garbled = fromClient("0", "C1", 2, "");
    garbled.erase(0, garbled.find("35="));
    ASSERT_TRUE(client.send(garbled + fromClient("0", "C1", 3, "")));
    const std::string request = client.next(kWaitMs);
    EXPECT_TRUE(hasField(request, "35=2") && hasField(request, "7=2")) << request << allLines();
    EXPECT_TRUE(waitLine("Ignored bytes that are not a FIX message from [127.0.0.1:")) << allLines();
    EXPECT_FALSE(client.closedByPeer(500));
}

TEST_F(AcceptorBounds, ClientThatStopsReadingIsDisconnectedAndNeverBlocksTheSender) {
    start();
    RawClient reader(port);
    ASSERT_TRUE(hasField(logOn(reader, kC2), "35=A"));
    RawClient stalled(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(stalled, kC1), "35=A"));

    const int handle = FIX::getSessionNwHandle(kC1);
    const std::string headline(1000, 'h');
    long long slowest_ms = 0;
    int sent = 0;
    for (; sent < 20000; ++sent) {
        FIX::Message message = news(headline);
        const Clock::time_point before = Clock::now();
        try {
            FIX::sendToTarget(message, kC1, handle);
        } catch (FIX::NwHandleMismatch &) {
            break;  // the client has been disconnected
        }
        slowest_ms = std::max<long long>(
            slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count());
    }
    EXPECT_LT(sent, 20000);
    EXPECT_LT(slowest_ms, 2000);
    EXPECT_TRUE(waitLine("Disconnecting FIX client of session [FIX.4.2:ZEM->C1] at [127.0.0.1:")) << allLines();
    EXPECT_TRUE(waitLine("] bytes wait to be sent, beyond [262144]")) << allLines();
    {
        std::lock_guard<std::mutex> hold(mutex);
        EXPECT_EQ(slow_clients, std::vector<std::string>{kC1.toString()});
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(app.mutex);
        return std::count(app.logouts.begin(), app.logouts.end(), kC1.toString()) == 1;
    }));
    EXPECT_TRUE(stalled.closedByPeer(kWaitMs));

    // The other client is served as before.
    FIX::Message message = news("still here");
    ASSERT_TRUE(FIX::sendToTarget(message, kC2, FIX::getSessionNwHandle(kC2)));
    EXPECT_TRUE(hasField(reader.next(kWaitMs), "148=still here"));
}

// What waits at a client's connection counts always; its responses still in the gateway count
// only once it has taken nothing for a while. A client that reads in pauses is never charged
// them; one that has stopped is cut by them, the line saying both figures.
TEST_F(AcceptorBounds, ResponsesInTheGatewayCountOnlyOnceTheClientHasStoppedTaking) {
    const FIX::AcceptorLimits limits = startWithSmallBuffers(2000);
    RawClient paced(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(paced, kC2), "35=A"));
    RawClient stalled(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(stalled, kC1), "35=A"));
    const size_t behind = 4 * limits.max_output_bytes;
    const std::string headline(1000, 'h');
    const auto send = [&](const FIX::SessionID &id) { return sendNews(id, headline, behind); };
    const std::string cut = "Disconnecting FIX client of session [FIX.4.2:ZEM->";

    // 200 KB, under the cap, for a client that takes 16 messages every 20 ms: all of it arrives.
    constexpr int MESSAGES = 200;
    int received = 0;
    std::thread reader([&] {
        while (received < MESSAGES && hasField(paced.next(kWaitMs), "35=B"))
            if (++received % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    for (int i = 0; i < MESSAGES; ++i) send(kC2);
    reader.join();
    EXPECT_EQ(received, MESSAGES);

    // A client that takes nothing: what waits behind it counts only once it has taken nothing for
    // the time allowed. 150 KB, under the cap, is more than its socket holds.
    for (int i = 0; i < 150; ++i) send(kC1);
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.stopped_taking_ms + 200));
    EXPECT_EQ(allLines().find(cut), std::string::npos) << allLines();
    send(kC1);
    EXPECT_TRUE(waitLine(cut + "C1] at [127.0.0.1:")) << allLines();
    EXPECT_TRUE(waitLine("] bytes wait to be sent and [" + std::to_string(behind) +
                         "] more in the gateway's queue, beyond [262144]"))
        << allLines();
    EXPECT_TRUE(stalled.closedByPeer(kWaitMs));
    EXPECT_EQ(allLines().find(cut + "C2]"), std::string::npos) << allLines();

    // One that has just taken what it had is not charged the queue until it stops again: cut by
    // what waits at its connection alone, the line says the queue did not count.
    RawClient reading(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(reading, kC3), "35=A"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(sendNews(kC3, headline));
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(hasField(reading.next(kWaitMs), "35=B"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the acceptor sends what the socket takes
    for (int i = 0; i < 1000 && send(kC3); ++i) {
    }
    EXPECT_TRUE(waitLine(cut + "C3] at [127.0.0.1:")) << allLines();
    const std::string not_counted = "] bytes wait to be sent, beyond [262144] ([" + std::to_string(behind) +
                                    "] more in the gateway's queue, not counted: the connection took [";
    EXPECT_TRUE(waitLine(not_counted)) << allLines();
    // What it took since its window began, under what a client must take, in under the time allowed.
    const std::string line = lineWith(not_counted);
    const std::string window = "] ms since it last took [16384] bytes or all it was offered)";
    ASSERT_NE(line.find(window), std::string::npos) << line;
    EXPECT_LT(numberAfter(line, not_counted), 16384) << line;
    EXPECT_LT(numberAfter(line, "] bytes in the ["), limits.stopped_taking_ms) << line;
}

// A client that took a little and then stopped is charged its responses in the gateway only once
// what waits at its connection is past the cap: cut no sooner than by its connection alone, the
// line then counts its queue.
TEST_F(AcceptorBounds, AClientThatTookALittleIsChargedTheQueueOnlyPastTheCap) {
    const FIX::AcceptorLimits limits = startWithSmallBuffers(60000);
    RawClient client(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    const std::string headline(1000, 'h');
    const size_t behind = 4 * limits.max_output_bytes;
    // 100 KB for it, of which it takes 6,000 bytes, well under what a client must take.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sendNews(kC1, headline));
    ASSERT_EQ(client.take(6000, kWaitMs), 6000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the acceptor sends what the socket takes
    for (int i = 0; i < 1000 && sendNews(kC1, headline, behind); ++i) {
    }
    const std::string cut = "Disconnecting FIX client of session [FIX.4.2:ZEM->C1] at [127.0.0.1:";
    ASSERT_TRUE(waitLine(cut)) << allLines();
    const std::string line = lineWith(cut);
    EXPECT_GT(numberAfter(line, "]: ["), static_cast<long>(limits.max_output_bytes)) << line;
    EXPECT_NE(line.find("] bytes wait to be sent and [" + std::to_string(behind) +
                        "] more in the gateway's queue, beyond [262144]"),
              std::string::npos)
        << line;
}

// A client that takes next to nothing while more than the cap is offered to it has stopped, however
// soon: it is charged its queue in the gateway at once.
TEST_F(AcceptorBounds, AClientOfferedTheCapWithoutTakingIsChargedTheQueueAtOnce) {
    const FIX::AcceptorLimits limits = startWithSmallBuffers(60000);
    RawClient unread(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(unread, kC1), "35=A"));
    const std::string headline(1000, 'h');
    const size_t behind = 4 * limits.max_output_bytes;
    for (int i = 0; i < 1000 && sendNews(kC1, headline, behind); ++i) {
    }
    EXPECT_TRUE(waitLine("Disconnecting FIX client of session [FIX.4.2:ZEM->C1] at [127.0.0.1:")) << allLines();
    EXPECT_TRUE(waitLine("] bytes wait to be sent and [" + std::to_string(behind) +
                         "] more in the gateway's queue, beyond [262144]"))
        << allLines();
}

// A client judged stopped is judged afresh once it has taken all it was offered: reading again,
// it is not charged its responses in the gateway when its socket next fills.
TEST_F(AcceptorBounds, AClientJudgedStoppedThatReadsAgainIsNotChargedTheQueue) {
    const FIX::AcceptorLimits limits = startWithSmallBuffers(2000);
    RawClient client(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    const std::string headline(1000, 'h');
    const auto send = [&](size_t behind) { return sendNews(kC1, headline, behind); };
    // 20 KB left unread past the time allowed; the next send judges it stopped (a small queue
    // behind it keeps it under the cap).
    for (int i = 0; i < 20; ++i) send(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.stopped_taking_ms + 200));
    send(1);
    int received = 0;
    while (received < 21 && hasField(client.next(kWaitMs), "35=B")) ++received;
    ASSERT_EQ(received, 21) << allLines();

    // It reads everything while sends go out far faster than its socket takes them, with four
    // caps waiting behind each.
    constexpr int MESSAGES = 150;
    std::thread reader([&] {
        while (received < 21 + MESSAGES && hasField(client.next(kWaitMs), "35=B")) ++received;
    });
    for (int i = 0; i < MESSAGES; ++i) send(4 * limits.max_output_bytes);
    reader.join();
    EXPECT_EQ(received, 21 + MESSAGES);
    EXPECT_EQ(allLines().find("Disconnecting FIX client"), std::string::npos) << allLines();
}

// The socket's last try before a client is judged may take enough to end the window it is judged
// by (here the client read while the acceptor's thread was held up, then stopped): the cut line
// gives the figures of that window, not those of the one just begun.
TEST_F(AcceptorBounds, TheCutLineGivesTheWindowTheSocketsLastTryClosed) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.max_output_bytes = 1024 * 1024;
    limits.send_buffer_bytes = 64 * 1024;
    limits.stopped_taking_ms = 500;
    start("127.0.0.1", "", limits);
    RawClient client(port, "127.0.0.1", 64 * 1024);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    // 900 KB, far more than the sockets hold, under the cap.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(sendNews(kC1, std::string(100000, 'h')));
    {
        std::lock_guard<std::mutex> hold_acceptor(sink_hold);
        // The acceptor's thread stops at its next line, the drop of a peer that sends garbage.
        const int calls = sink_calls.load();
        RawClient garbage(port, "127.0.0.1", 0, "127.0.0.2");
        ASSERT_TRUE(garbage.send("GET / HTTP/1.0\r\n\r\n"));
        ASSERT_TRUE(eventually([&] { return sink_calls.load() > calls; }));
        // The client takes 32 KiB, then nothing for longer than a client may.
        ASSERT_EQ(client.take(32 * 1024, kWaitMs), 32u * 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(limits.stopped_taking_ms + 300));
        // 600 KB more with responses waiting behind it: the last try takes what the client freed,
        // and what waits at the connection alone is past the cap.
        sendNews(kC1, std::string(600000, 'h'), 4 * limits.max_output_bytes);
    }
    const std::string not_counted = "] more in the gateway's queue, not counted: the connection took [";
    ASSERT_TRUE(waitLine(not_counted)) << allLines();
    const std::string line = lineWith(not_counted);
    EXPECT_GE(numberAfter(line, not_counted), 16384) << line;
    EXPECT_GE(numberAfter(line, "] bytes in the ["), limits.stopped_taking_ms + 300) << line;
}

TEST_F(AcceptorBounds, SlowClientIsMarkedBeforeItsLogoutWhicheverThreadEndsTheSession) {
    start();
    RawClient stalled(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(stalled, kC1), "35=A"));

    // Far more than the socket and the cap take, while the acceptor's thread waits at its next
    // log line; then the sender ends the session itself, before the acceptor can.
    {
        std::lock_guard<std::mutex> hold_acceptor(sink_hold);
        const int handle = FIX::getSessionNwHandle(kC1);
        const std::string headline(1000, 'h');
        for (int sent = 0; sent < 20000; ++sent) {
            FIX::Message message = news(headline);
            FIX::sendToTarget(message, kC1, handle);
        }
        FIX::Session::lookupSession(kC1)->disconnect();
    }
    EXPECT_TRUE(waitLine("] bytes wait to be sent, beyond [262144]")) << allLines();
    EXPECT_TRUE(stalled.closedByPeer(kWaitMs));
    std::lock_guard<std::mutex> hold(app.mutex);
    EXPECT_EQ(app.logouts, (std::vector<std::string>{"slow " + kC1.toString(), kC1.toString()}));
}

TEST_F(AcceptorBounds, PasswordsLeaveOnTheWireButNotInTheLogOrStore) {
    start();
    RawClient client(port);
    ASSERT_TRUE(hasField(logOn(client, kC1, "554=secret1|925=newsecret2"), "35=A"));
    FIX::Message message = news("with password", "outsecret");
    ASSERT_TRUE(FIX::sendToTarget(message, kC1, FIX::getSessionNwHandle(kC1)));
    EXPECT_TRUE(hasField(client.next(kWaitMs), "554=outsecret"));
    // A NewPassword without a Password, either way.
    ASSERT_TRUE(client.send(fromClient("0", "C1", 2, "925=innew3")));
    FIX::Message alone = news("with a new password only", "", "outnew4");
    ASSERT_TRUE(FIX::sendToTarget(alone, kC1, FIX::getSessionNwHandle(kC1)));
    EXPECT_TRUE(hasField(client.next(kWaitMs), "925=outnew4"));
    ASSERT_TRUE(eventually([&] { return FIX::Session::lookupSession(kC1)->getExpectedTargetNum() == 3; }));

    FIX::Session *session = FIX::Session::lookupSession(kC1);
    const std::string log = readFile(*FIX::getMessageFile(FIX::getSessionLog(session)));
    const std::string body = readFile((*FIX::getStoreFiles(FIX::getSessionStore(session)))[0]);
    for (const char *secret : {"secret1", "newsecret2", "outsecret", "innew3", "outnew4"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(log.find("\001554=       \001925=          \001"), std::string::npos) << log;
    EXPECT_NE(log.find("\001554=         \001"), std::string::npos) << log;
    EXPECT_NE(body.find("\001554=         \001"), std::string::npos) << body;
    EXPECT_NE(log.find("\001925=      \001"), std::string::npos) << log;
    EXPECT_NE(log.find("\001925=       \001"), std::string::npos) << log;
    EXPECT_NE(body.find("\001925=       \001"), std::string::npos) << body;
}

// The descriptor listening on port (the acceptor's, in this process).
int listeningSocketOn(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in local = {};
        socklen_t length = sizeof local;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 && ntohs(local.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST_F(AcceptorBounds, AcceptorWhoseListenerFailsReportsItselfStopped) {
    start();
    EXPECT_TRUE(acceptor->running());
    EXPECT_EQ(fixNwInfoCheckRecvThreadStatus(acceptor.get()), KI_SUCCESS);
    const int listener = listeningSocketOn(port);
    ASSERT_GE(listener, 0);
    // Something that is not a socket now sits under the listener's descriptor.
    const int not_a_socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(dup2(not_a_socket, listener), listener);
    close(not_a_socket);
    EXPECT_TRUE(eventually([&] { return !acceptor->running(); }));
    EXPECT_EQ(fixNwInfoCheckRecvThreadStatus(acceptor.get()), KI_ERROR);
    EXPECT_TRUE(waitLine("FAILURE FIX acceptor stopped: listening socket [")) << allLines();
}

// Sends the request's parts a little apart and reads the whole answer (the server closes the
// connection after it); empty when nothing answers.
std::string httpAnswer(const char *address, int port, const std::vector<std::string> &parts) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &peer.sin_addr);
    std::string answer;
    bool sent = connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
    for (size_t i = 0; sent && i < parts.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sent = send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) == static_cast<ssize_t>(parts[i].size());
    }
    if (sent) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        char buffer[4096];
        struct pollfd readable = {fd, POLLIN, 0};
        while (Clock::now() < deadline && poll(&readable, 1, 1000) >= 0) {
            ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (got > 0) answer.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return answer;
}

// The end of the sessions at the stop: what the client sent before it is handled before the
// Logout, which carries the reason; what it sends after the Logout is neither handled nor
// numbered, and its Logout then ends the connection.
TEST_F(AcceptorBounds, AtTheEndWhatTheClientSentIsHandledBeforeItsLogoutAndWhatFollowsIsSetAside) {
    start();
    RawClient client(port);
    client.noDelay();
    ASSERT_NE(logOn(client, kC1), "");
    // The acceptor's thread is held in the application while more of the client's messages arrive.
    std::unique_lock<std::mutex> held(app.hold);
    ASSERT_TRUE(client.send(fromClient("B", "C1", 2, "148=first")));
    ASSERT_TRUE(eventually([&] { return app.entered.load() == 1; }));
    for (int seq = 3; seq <= 5; ++seq) ASSERT_TRUE(client.send(fromClient("B", "C1", seq, "148=more")));
    std::thread ending([&] { acceptor->endSessions("Stopping now.", 5000, 1000); });
    ASSERT_TRUE(eventually([&] { return acceptor->ending(); }));
    held.unlock();

    std::string logout;
    for (std::string message = client.next(kWaitMs); !message.empty(); message = client.next(kWaitMs)) {
        if (hasField(message, "35=5")) {
            logout = message;
            break;
        }
    }
    EXPECT_TRUE(hasField(logout, "58=Stopping now.")) << logout;
    EXPECT_EQ(app.handled.load(), 4);
    ASSERT_TRUE(client.send(fromClient("B", "C1", 6, "148=late")));
    ASSERT_TRUE(client.send(fromClient("5", "C1", 7, "")));
    EXPECT_TRUE(client.closedByPeer(kWaitMs));
    ending.join();
    EXPECT_EQ(app.handled.load(), 4);
    EXPECT_EQ(FIX::Session::lookupSession(kC1)->getExpectedTargetNum(), 6);
    EXPECT_NE(lineWith("after the gateway's Logout, the first with MsgSeqNum [6]"), "") << allLines();

    // The session's next Logon is asked for what was set aside.
    acceptor->stop(true);
    acceptor.reset();
    start();
    RawClient again(port);
    ASSERT_TRUE(again.send(fromClient("A", "C1", 8, "98=0|108=30")));
    ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
    FIX::Message logon = markedLogon();
    ASSERT_TRUE(FIX::sendToTarget(logon, kC1, FIX::getSessionNwHandle(kC1)));
    EXPECT_TRUE(hasField(again.next(kWaitMs), "35=A"));
    const std::string resend = again.next(kWaitMs);
    EXPECT_TRUE(hasField(resend, "35=2") && hasField(resend, "7=6")) << resend;
}

// Bytes of the messages the acceptor sent the session but its Logon replies, as its message log
// has them.
size_t sentBesidesLogons(const FIX::SessionID &id) {
    const std::string log = readFile(*FIX::getMessageFile(FIX::getSessionLog(FIX::Session::lookupSession(id))));
    size_t bytes = 0;
    for (size_t at = log.find("8=FIX.4.2\001"); at != std::string::npos; at = log.find("8=FIX.4.2\001", at + 1)) {
        size_t frame = 0;
        long length = 0;
        if (FIX::ext::checkFixFrame(log.data() + at, log.size() - at, 1 << 20, &frame, &length) !=
            FIX::ext::FRAME_COMPLETE)
            continue;
        const std::string message = log.substr(at, frame);
        if (hasField(message, "49=ZEM") && !hasField(message, "35=A")) bytes += frame;
    }
    return bytes;
}

// What a client sends after the gateway's Logout at the end, once its connection is closing too,
// whole messages and the start of one, is counted in the session's one line when it is done.
TEST_F(AcceptorBounds, AtTheEndWhatTheClientSendsAfterTheLogoutIsCountedUntilItsConnectionIsDone) {
    startWithSmallBuffers(60000);
    RawClient client(port, "127.0.0.1", 4096);
    client.noDelay();
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    // The client reads nothing for now: what waits for it holds its connection open while it closes.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(sendNews(kC1, std::string(1000, 'n')));
    std::thread ending([&] { acceptor->endSessions("Stopping now.", 300, 10000); });
    ASSERT_TRUE(waitLine("Closing [1] FIX connections whose clients did not answer the gateway's Logout")) << allLines();
    const std::string cut = fromClient("D", "C1", 4, "11=c");
    ASSERT_TRUE(client.send(fromClient("D", "C1", 2, "11=a") + fromClient("D", "C1", 3, "11=b") + cut.substr(0, 20)));
    ASSERT_TRUE(eventually([&] { return client.unacknowledged() == 0; }));  // at the acceptor's end
    std::string last;
    for (std::string message = client.next(kWaitMs); !message.empty(); message = client.next(kWaitMs)) last = message;
    EXPECT_TRUE(client.closedByPeer(kWaitMs));
    ending.join();
    EXPECT_TRUE(hasField(last, "35=5") && hasField(last, "58=Stopping now.")) << last;
    EXPECT_EQ(app.handled.load(), 0);
    EXPECT_EQ(FIX::Session::lookupSession(kC1)->getExpectedTargetNum(), 2);
    EXPECT_NE(lineWith("Read [2] messages of FIX session [FIX.4.2:ZEM->C1] after the gateway's Logout, the first "
                       "with MsgSeqNum [2]: not taken nor numbered; the session's next Logon asks for them again; "
                       "[20] bytes more that are no whole message: thrown away"),
              "")
        << allLines();
    EXPECT_EQ(lineWith("Closed FIX connection"), "") << allLines();
}

// A client that takes nothing until its connection has closed: the line tells apart what never
// left the gateway, lost, from what the client had not acknowledged, which the system still
// delivers to it as it reads, and then the end.
TEST_F(AcceptorBounds, AClientThatTookNothingByItsCloseHasWhatWaitedInTheGatewayAndInTheSystemCountedApart) {
    startWithSmallBuffers(60000);
    RawClient client(port, "127.0.0.1", 4096);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(sendNews(kC1, std::string(1000, 'n')));
    acceptor->endSessions("Stopping now.", 200, 300);
    const std::string line = lineWith("Closed FIX connection from [127.0.0.1:");
    const long unwritten = numberAfter(line, "of session [FIX.4.2:ZEM->C1] with [");
    const long unacknowledged = numberAfter(line, "bytes not written to it, lost, and [");
    EXPECT_NE(line.find("] bytes the client had not acknowledged, left to the system: delivered if the client only "
                        "reads, lost if it sends"),
              std::string::npos)
        << line;
    const size_t acknowledged = client.unread();
    EXPECT_TRUE(client.closedByPeer(kWaitMs));
    const size_t delivered = client.received();
    ASSERT_GT(unwritten, 0) << line;
    ASSERT_GT(unacknowledged, 0) << line;
    EXPECT_EQ(static_cast<size_t>(unacknowledged), delivered - acknowledged) << line;
    EXPECT_EQ(static_cast<size_t>(unwritten), sentBesidesLogons(kC1) - delivered) << line;
}

// Connections that end faster than they can close hold no more than the cap: beyond it the
// oldest is closed at once, with its line; the system still delivers what it held to its client.
TEST_F(AcceptorBounds, ConnectionsClosingBeyondTheCapAreClosedAtOnceOldestFirst) {
    FIX::AcceptorLimits limits = smallLimits();
    limits.send_buffer_bytes = 4096;
    limits.stopped_taking_ms = 60000;
    limits.max_closing = 1;
    start("127.0.0.1", "", limits);
    const FIX::SessionID ids[] = {kC1, kC2, kC3};
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const FIX::SessionID &id : ids) {
        clients.emplace_back(new RawClient(port, "127.0.0.1", 4096));
        ASSERT_TRUE(hasField(logOn(*clients.back(), id), "35=A"));
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(sendNews(id, std::string(1000, 'n')));
    }
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ids[i].toString());
        FIX::Session::lookupSession(ids[i])->disconnect();
        if (i > 0) {
            EXPECT_TRUE(waitLine("of session [" + ids[i - 1].toString() +
                                 "] at once, as [1] more connections were closing, with ["))
                << allLines();
        }
        EXPECT_TRUE(eventually([&] { return acceptor->closingConnections() == 1; }));
    }
    // Those closed at once end once their clients take what the system held; the last closes
    // in order as its client reads.
    for (const std::unique_ptr<RawClient> &client : clients) EXPECT_TRUE(client->closedByPeer(kWaitMs));
    EXPECT_TRUE(eventually([&] { return acceptor->closingConnections() == 0; }));
    EXPECT_EQ(lineWith("of session [" + kC3.toString() + "] at once"), "") << allLines();
}

// At the end, what the clients had sent is read before the Logouts only within its time; the rest
// is read after them, set aside and counted.
TEST_F(AcceptorBounds, AtTheEndTheReadBeforeTheLogoutsKeepsItsTime) {
    start();
    RawClient client(port);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    std::unique_lock<std::mutex> held(app.hold);
    ASSERT_TRUE(client.send(fromClient("D", "C1", 2, "11=first")));
    ASSERT_TRUE(eventually([&] { return app.entered.load() == 1; }));
    std::string more;
    for (int seq = 3; seq < 403; ++seq) more += fromClient("D", "C1", seq, "11=more");
    ASSERT_TRUE(client.send(more));
    ASSERT_TRUE(eventually([&] { return client.unacknowledged() == 0; }));  // at the acceptor's end
    // No time to read before the Logouts.
    std::thread ending([&] { acceptor->endSessions("Stopping now.", 0, 5000); });
    ASSERT_TRUE(eventually([&] { return acceptor->ending(); }));
    held.unlock();
    std::string logout;
    for (std::string message = client.next(kWaitMs); !message.empty() && logout.empty(); message = client.next(kWaitMs))
        if (hasField(message, "35=5")) logout = message;
    EXPECT_TRUE(hasField(logout, "58=Stopping now.")) << logout;
    EXPECT_TRUE(client.closedByPeer(kWaitMs));
    ending.join();
    EXPECT_EQ(app.handled.load(), 1);
    EXPECT_NE(lineWith("Ending the FIX sessions: [1] clients had sent more than was read in its time"), "")
        << allLines();
    EXPECT_NE(lineWith("Read [400] messages of FIX session [FIX.4.2:ZEM->C1] after the gateway's Logout, the first "
                       "with MsgSeqNum [3]"),
              "")
        << allLines();
}

// A client whose Logon waits for the exchange's answer at the end gets the Logout with its text
// in place of the reply; what it sends after it is set aside.
TEST_F(AcceptorBounds, AtTheEndAClientWaitingForItsLogonReplyGetsTheLogoutWithItsText) {
    start();
    RawClient client(port);
    client.noDelay();
    ASSERT_TRUE(client.send(logonFrom("C1")));
    ASSERT_TRUE(eventually([&] { return FIX::getSessionNwHandle(kC1) > 0; }));
    std::thread ending([&] { acceptor->endSessions("Stopping now.", 5000, 1000); });
    const std::string logout = client.next(kWaitMs);
    EXPECT_TRUE(hasField(logout, "35=5") && hasField(logout, "34=1") && hasField(logout, "58=Stopping now."))
        << logout;
    ASSERT_TRUE(client.send(fromClient("D", "C1", 2, "11=late") + fromClient("5", "C1", 3, "")));
    EXPECT_TRUE(client.closedByPeer(kWaitMs));
    ending.join();
    EXPECT_EQ(app.handled.load(), 0);
    EXPECT_NE(lineWith("Read [2] messages of FIX session [FIX.4.2:ZEM->C1] after the gateway's Logout, the first "
                       "with MsgSeqNum [2]"),
              "")
        << allLines();
}

TEST_F(AcceptorBounds, StatusPagesAreServedOnTheDefaultNicAddressOnly) {
    struct Case {
        const char *nic;
        bool other_loopback_answers;
    } cases[] = {{"127.0.0.1", false}, {"", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nic);
        const int http_port = freeLoopbackPort();
        start(c.nic, "HttpAcceptPort=" + std::to_string(http_port) + "\n");
        EXPECT_EQ(acceptor->httpPort(), http_port);
        const std::string page = httpAnswer("127.0.0.1", http_port, {"GET / HTTP/1.0\r\n\r\n"});
        EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page;
        EXPECT_NE(page.find("Sessions managed"), std::string::npos);
        const std::string other = httpAnswer("127.0.0.2", http_port, {"GET / HTTP/1.0\r\n\r\n"});
        EXPECT_EQ(other.compare(0, 15, "HTTP/1.1 200 OK") == 0, c.other_loopback_answers) << other;
        acceptor->stop(true);
        acceptor.reset();
    }
}

TEST(FixHttpStatus, OnlyTheStatusPagesReachTheEngine) {
    const std::string c1 = "BeginString=FIX.4.2&SenderCompID=ZEM&TargetCompID=C1";
    struct Case {
        std::string request_line;
        FIX::ext::HttpVerdict verdict;
    } cases[] = {
        {"GET / HTTP/1.1", FIX::ext::HTTP_SERVE},
        {"GET /session?" + c1 + " HTTP/1.1", FIX::ext::HTTP_SERVE},
        {"GET /session?" + c1 + "&SessionQualifier=Q HTTP/1.0", FIX::ext::HTTP_SERVE},
        {"GET /resetSessions HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /resetSessions?confirm=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /refreshSessions?confirm=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /enableSessions?confirm=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /disableSessions?confirm=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /resetSession?" + c1 + "&confirm=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /refreshSession?" + c1 + "&confirm=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /session?" + c1 + "&Enabled=0 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /session?" + c1 + "&Next%20Incoming=1 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /session?Enabled=0&" + c1 + " HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /?Enabled=0 HTTP/1.1", FIX::ext::HTTP_FORBIDDEN},
        {"GET /favicon.ico HTTP/1.1", FIX::ext::HTTP_NOT_FOUND},
        {"GET /Session HTTP/1.1", FIX::ext::HTTP_NOT_FOUND},
        {"POST /resetSessions?confirm=1 HTTP/1.1", FIX::ext::HTTP_BAD_REQUEST},
        {"GET /resetSessions?confirm=1", FIX::ext::HTTP_BAD_REQUEST},
        {"\x16\x03\x01", FIX::ext::HTTP_BAD_REQUEST},
    };
    for (const Case &c : cases) {
        std::string target;
        EXPECT_EQ(FIX::ext::httpStatusVerdict(c.request_line + "\r\nHost: x\r\n\r\n", &target), c.verdict)
            << c.request_line;
    }
    // Only the first request of the bytes counts, as for the engine.
    std::string target;
    EXPECT_EQ(FIX::ext::httpStatusVerdict("GET / HTTP/1.1\r\n\r\nGET /resetSessions?confirm=1 HTTP/1.1\r\n\r\n",
                                          &target),
              FIX::ext::HTTP_SERVE);
    EXPECT_EQ(FIX::ext::httpStatusVerdict("GET /resetSession?" + c1 + "&confirm=1 HTTP/1.1\r\n\r\n", &target),
              FIX::ext::HTTP_FORBIDDEN);
    EXPECT_EQ(target, "/resetSession?" + c1 + "&confirm=1");
}

TEST_F(AcceptorBounds, StatusPagesShowSessionsButNeverChangeThem) {
    const int http_port = freeLoopbackPort();
    start("127.0.0.1", "HttpAcceptPort=" + std::to_string(http_port) + "\n");
    RawClient client(port);
    ASSERT_TRUE(hasField(logOn(client, kC1), "35=A"));
    FIX::Session *session = FIX::Session::lookupSession(kC1);
    // The engine counts the client's Logon only after it has sent the reply.
    ASSERT_TRUE(eventually([&] { return session->getExpectedTargetNum() == 2; }));
    const int next_in = session->getExpectedTargetNum();
    const int next_out = session->getExpectedSenderNum();

    const std::string c1 = "BeginString=FIX.4.2&SenderCompID=ZEM&TargetCompID=C1";
    const std::string page = httpAnswer("127.0.0.1", http_port, {"GET /session?" + c1 + " HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page;
    EXPECT_NE(page.find("ZEM"), std::string::npos) << page;
    for (const std::string &target :
         {"/session?" + c1 + "&Enabled=0", "/session?" + c1 + "&Next%20Incoming=1", "/resetSession?" + c1 + "&confirm=1",
          std::string("/resetSessions?confirm=1"), std::string("/disableSessions?confirm=1"),
          std::string("/refreshSessions?confirm=1")}) {
        const std::string answer = httpAnswer("127.0.0.1", http_port, {"GET " + target + " HTTP/1.1\r\n\r\n"});
        EXPECT_EQ(answer.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << target << "\n" << answer;
        EXPECT_TRUE(waitLine("Refused HTTP status request from [127.0.0.1:")) << allLines();
        EXPECT_TRUE(waitLine("] for [" + target + "]: the status pages are read-only")) << allLines();
    }
    const std::string missing = httpAnswer("127.0.0.1", http_port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(missing.compare(0, 22, "HTTP/1.1 404 Not Found"), 0) << missing;
    const std::string garbage = httpAnswer("127.0.0.1", http_port, {"\x16\x03\x01\x02\r\n\r\n"});
    EXPECT_EQ(garbage.compare(0, 24, "HTTP/1.1 400 Bad Request"), 0) << garbage;

    // The session is as it was: logged on, same numbers, still served.
    EXPECT_TRUE(session->isLoggedOn());
    EXPECT_TRUE(session->isEnabled());
    EXPECT_EQ(session->getExpectedTargetNum(), next_in);
    EXPECT_EQ(session->getExpectedSenderNum(), next_out);
    FIX::Message message = news("after the status pages");
    ASSERT_TRUE(FIX::sendToTarget(message, kC1, FIX::getSessionNwHandle(kC1)));
    EXPECT_TRUE(hasField(client.next(kWaitMs), "148=after the status pages"));
}

TEST_F(AcceptorBounds, StatusPortThatCannotBeBoundStopsTheStart) {
    const int http_port = freeLoopbackPort();
    const int holder = FIX::socket_createAcceptor(http_port, false, "127.0.0.1");
    ASSERT_GE(holder, 0);
    try {
        start("127.0.0.1", "HttpAcceptPort=" + std::to_string(http_port) + "\n");
        FAIL() << "started with a busy status port";
    } catch (FIX::RuntimeError &error) {
        EXPECT_NE(std::string(error.what()).find("Unable to create, bind, or listen to port " + std::to_string(http_port)),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(acceptor->running());
    close(holder);
}

TEST(FixHttpStatus, PeersAreBoundedInNumberSizeAndTime) {
    std::mutex mutex;
    std::vector<std::string> notes;
    FIX::ext::HttpStatusLimits limits;
    limits.max_connections = 2;
    limits.request_timeout_ms = 1000;
    limits.max_request_bytes = 256;
    FIX::ext::HttpStatusServer server(
        [&](bool, const std::string &text) {
            std::lock_guard<std::mutex> hold(mutex);
            notes.push_back(text);
        },
        limits);
    server.start(0, "127.0.0.1");
    const int port = server.port();
    ASSERT_GT(port, 0);
    auto noted = [&](const std::string &part) {
        return eventually([&] {
            std::lock_guard<std::mutex> hold(mutex);
            for (const std::string &note : notes)
                if (note.find(part) != std::string::npos) return true;
            return false;
        });
    };

    // A request that arrives in parts is answered once whole.
    const std::string page = httpAnswer("127.0.0.1", port, {"GET / HT", "TP/1.0\r\n", "\r\n"});
    EXPECT_EQ(page.compare(0, 15, "HTTP/1.1 200 OK"), 0) << page;

    RawClient too_big(port);
    too_big.send("GET /" + std::string(300, 'a'));
    EXPECT_TRUE(too_big.closedByPeer(kWaitMs));
    EXPECT_TRUE(noted("]: request beyond [256] bytes"));

    RawClient idle1(port);
    RawClient idle2(port);
    RawClient refused(port);
    EXPECT_TRUE(refused.closedByPeer(kWaitMs));
    EXPECT_TRUE(noted("]: [2] connections are open"));
    EXPECT_TRUE(idle1.closedByPeer(kWaitMs));
    EXPECT_TRUE(idle2.closedByPeer(kWaitMs));
    EXPECT_TRUE(noted("]: no complete request within [1] seconds"));
    server.stop();
    EXPECT_EQ(server.port(), 0);
}

}  // namespace
