// HTTP status server: our listener and request bounds in front of the engine's page builder.
#include "fix_network_handle/fix_engine_http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <quickfix/HttpConnection.h>
#include <quickfix/HttpMessage.h>

#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_wire.h"

namespace FIX {
namespace ext {

namespace {

// How often a partly received request is looked at again.
const int PARTIAL_REQUEST_TICK_MS = 100;
// Bounds on writing a page to a client that reads slowly: the kernel takes the page at once
// into a buffer this large, and a send that still blocks gives up after this long.
const int PAGE_SEND_BUFFER_BYTES = 256 * 1024;
const int PAGE_SEND_TIMEOUT_MS = 1000;

// The engine's pages and the parameters that only name a session on them.
const char *const STATUS_PAGES[] = {"/", "/session"};
const char *const SESSION_NAMING[] = {"BeginString", "SenderCompID", "TargetCompID", "SessionQualifier"};
// The engine's commands: each changes one session or all of them.
const char *const SESSION_COMMANDS[] = {"/resetSessions",  "/refreshSessions", "/enableSessions",
                                        "/disableSessions", "/resetSession",    "/refreshSession"};

bool listed(const std::string &text, const char *const *first, const char *const *last) {
    for (const char *const *item = first; item != last; ++item)
        if (text == *item) return true;
    return false;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
HttpVerdict httpStatusVerdict(const std::string &request, std::string *target) {
    target->clear();
    std::string first;
    HttpMessage message;
    try {
        HttpParser parser;
        parser.addToStream(request);
        if (!parser.readHttpMessage(first)) return HTTP_BAD_REQUEST;
        message.setString(first);
    } catch (std::exception &) {
        return HTTP_BAD_REQUEST;
    }
    // The target as sent, for the log: printable characters only.
    const std::string line = first.substr(0, first.find("\r\n"));
    const size_t target_end = line.rfind(" HTTP");
    if (target_end != std::string::npos && target_end > 4) target->assign(line, 4, target_end - 4);
    for (char &c : *target)
        if (c < 0x20 || c > 0x7e) c = '?';
    const std::string &path = message.getRootString();
    if (listed(path, std::begin(SESSION_COMMANDS), std::end(SESSION_COMMANDS))) return HTTP_FORBIDDEN;
    if (!listed(path, std::begin(STATUS_PAGES), std::end(STATUS_PAGES))) return HTTP_NOT_FOUND;
    // The session page changes a session's settings when it is given any other parameter.
    for (const HttpMessage::Parameters::value_type &parameter : message.getParameters())
        if (!listed(parameter.first, std::begin(SESSION_NAMING), std::end(SESSION_NAMING)))
            return HTTP_FORBIDDEN;
    return HTTP_SERVE;
}
#pragma GCC diagnostic pop

HttpStatusServer::HttpStatusServer(const Note &note, const HttpStatusLimits &limits)
    : note_(note), limits_(limits), listener_(-1), wake_pipe_{-1, -1}, stopping_(false) {}

HttpStatusServer::~HttpStatusServer() { stop(); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
void HttpStatusServer::start(int port, const std::string &address) throw(RuntimeError) {
    stop();
    listener_ = socket_createAcceptor(port, true, address);
    if (listener_ < 0 || !setNonBlocking(listener_, true) || pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop();
        throw RuntimeError("Unable to create, bind, or listen to port " + std::to_string(port));
    }
    stopping_.store(false);
    thread_ = std::thread(&HttpStatusServer::run, this);
}
#pragma GCC diagnostic pop

void HttpStatusServer::stop() {
    stopping_.store(true);
    if (wake_pipe_[1] >= 0) {
        char byte = 'c';
        ssize_t written = ::write(wake_pipe_[1], &byte, 1);
        (void)written;  // a full pipe wakes the thread as well
    }
    if (thread_.joinable()) thread_.join();
    closeAll();
    for (int &fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

int HttpStatusServer::port() const {
    if (listener_ < 0) return 0;
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (getsockname(listener_, reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

void HttpStatusServer::closeAll() {
    for (Client &client : clients_) ::close(client.fd);
    clients_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void HttpStatusServer::run() {
    std::vector<struct pollfd> watched;
    while (!stopping_.load()) {
        watched.clear();
        watched.push_back(pollfd{wake_pipe_[0], POLLIN, 0});
        watched.push_back(pollfd{listener_, POLLIN, 0});
        bool partial = false;
        for (const Client &client : clients_) {
            watched.push_back(pollfd{client.fd, static_cast<short>(client.has_data ? 0 : POLLIN), 0});
            partial = partial || client.has_data;
        }
        int ready = ::poll(watched.data(), watched.size(), partial ? PARTIAL_REQUEST_TICK_MS : 1000);
        if (ready < 0 && errno != EINTR) {
            note_(true, std::string("HTTP status server stopped: poll failed: ") + std::strerror(errno));
            break;
        }
        if (watched[0].revents) {
            char drain[64];
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {}
        }
        if (stopping_.load()) break;

        const long long now = monotonicMs();
        std::vector<Client> kept;
        for (size_t i = 0; i < clients_.size(); ++i) {
            Client &client = clients_[i];
            bool finished = false;
            if (client.has_data || watched[i + 2].revents) finished = examine(client);
            if (!finished && now - client.accepted_ms >= limits_.request_timeout_ms) {
                note_(false, "Dropped HTTP status connection from [" + client.peer + "]: no complete request within [" +
                                std::to_string(limits_.request_timeout_ms / 1000) + "] seconds");
                ::close(client.fd);
                finished = true;
            }
            if (!finished) kept.push_back(client);
        }
        clients_.swap(kept);
        if ((watched[0].revents | watched[1].revents) & POLLNVAL) {
            note_(true, "HTTP status server stopped: its socket is no longer open");
            break;
        }
        if ((watched[1].revents & POLLIN) && !acceptClients()) break;
    }
}

bool HttpStatusServer::acceptClients() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EBADF && errno != ENOTSOCK && errno != EINVAL && errno != EOPNOTSUPP) return true;
            note_(true, std::string("HTTP status server stopped: ") + std::strerror(errno));
            return false;
        }
        std::string peer = peerText(fd);
        if (clients_.size() >= limits_.max_connections) {
            note_(false, "Refused HTTP status connection from [" + peer + "]: [" + std::to_string(clients_.size()) +
                            "] connections are open");
            ::close(fd);
            continue;
        }
        // The engine's connection waits with select(), which cannot watch descriptors this high.
        if (fd >= FD_SETSIZE) {
            note_(false, "Refused HTTP status connection from [" + peer + "]: descriptor [" + std::to_string(fd) +
                            "] out of range");
            ::close(fd);
            continue;
        }
        clients_.push_back(Client{fd, peer, monotonicMs(), false});
    }
}

bool HttpStatusServer::examine(Client &client) {
    // Looked at in place: the engine's connection reads the request itself.
    std::vector<char> seen(limits_.max_request_bytes + 1);
    ssize_t got = ::recv(client.fd, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (got <= 0) {
        ::close(client.fd);
        return true;
    }
    client.has_data = true;
    std::string request(seen.data(), static_cast<size_t>(got));
    std::string::size_type end = request.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > limits_.max_request_bytes) {
        if (static_cast<size_t>(got) <= limits_.max_request_bytes) return false;
        note_(false, "Dropped HTTP status connection from [" + client.peer + "]: request beyond [" +
                        std::to_string(limits_.max_request_bytes) + "] bytes");
        ::close(client.fd);
        return true;
    }
    std::string target;
    const HttpVerdict verdict = httpStatusVerdict(request.substr(0, end + 4), &target);
    if (verdict != HTTP_SERVE) {
        if (verdict == HTTP_FORBIDDEN)
            note_(false, "Refused HTTP status request from [" + client.peer + "] for [" + target +
                             "]: the status pages are read-only");
        refuse(client, end + 4, verdict);
        return true;
    }
    int buffer = PAGE_SEND_BUFFER_BYTES;
    struct timeval limit = {PAGE_SEND_TIMEOUT_MS / 1000, (PAGE_SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setNonBlocking(client.fd, false);
    // With the whole request present the engine's connection answers it and closes the socket.
    try {
        HttpConnection connection(client.fd);
        connection.read();
    } catch (std::exception &error) {
        note_(true, "HTTP status request from [" + client.peer + "] failed: " + error.what());
    }
    return true;
}

void HttpStatusServer::refuse(Client &client, size_t request_bytes, HttpVerdict verdict) {
    // The request is taken off the socket first, so that the close does not reset the answer.
    std::vector<char> request(request_bytes);
    ssize_t taken = ::recv(client.fd, request.data(), request.size(), MSG_DONTWAIT);
    (void)taken;  // peeked already: the bytes are there
    const std::string answer =
        HttpMessage::createResponse(verdict, verdict == HTTP_FORBIDDEN ? "The status pages are read-only." : "");
    ssize_t sent = ::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;  // a short answer to a fresh socket goes at once; a peer that cannot take it gets none
    ::shutdown(client.fd, SHUT_WR);
    ::close(client.fd);
}

}  // namespace ext
}  // namespace FIX
