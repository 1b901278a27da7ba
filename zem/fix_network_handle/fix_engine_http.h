// The engine's HTTP status pages served from a listener of our own: bound to one local
// address (the engine's own server binds every address), with a cap on open connections, a
// time limit and a size limit on the request. The pages are read-only and need no login: a
// complete request for a status page is handed to the engine's HttpConnection, which answers
// it and closes the socket; the engine's commands that reset, refresh, enable or disable
// sessions, or change a session's settings, are refused here (403) and logged.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <quickfix/Exceptions.h>

namespace FIX {
namespace ext {

// What becomes of one whole request (its bytes up to the blank line).
enum HttpVerdict {
    HTTP_SERVE = 200,        // a status page: the engine answers
    HTTP_BAD_REQUEST = 400,  // not a GET request line the engine can read
    HTTP_FORBIDDEN = 403,    // would change a session
    HTTP_NOT_FOUND = 404,    // no such page
};
// Read with the engine's own parser, so that what is checked is what the engine would act on;
// target gets the request's target as sent (non-printable characters as '?'), for the log.
HttpVerdict httpStatusVerdict(const std::string &request, std::string *target);

struct HttpStatusLimits {
    HttpStatusLimits() : max_connections(8), request_timeout_ms(5000), max_request_bytes(4096) {}
    size_t max_connections;    // open connections waiting for their request
    int request_timeout_ms;    // from accept to the end of the request header
    size_t max_request_bytes;  // request header, its closing blank line included
};

class HttpStatusServer {
public:
    // A line for the gateway's log, from the server's thread (failure: the server itself failed;
    // otherwise a refused or dropped peer).
    typedef std::function<void(bool failure, const std::string &text)> Note;

    explicit HttpStatusServer(const Note &note, const HttpStatusLimits &limits = HttpStatusLimits());
    ~HttpStatusServer();
    HttpStatusServer(const HttpStatusServer &) = delete;
    HttpStatusServer &operator=(const HttpStatusServer &) = delete;

    // Listens on port at address (dotted decimal; empty: every local address) and serves on a
    // thread of its own. Throws RuntimeError "Unable to create, bind, or listen to port <port>".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
    void start(int port, const std::string &address) throw(RuntimeError);
#pragma GCC diagnostic pop
    // Ends the thread and closes every socket it still owns.
    void stop();
    // Local port of the listener; 0 when not listening.
    int port() const;

private:
    struct Client {
        int fd;
        std::string peer;
        long long accepted_ms;
        bool has_data;  // some of the request has arrived: looked at on a short tick, not polled
    };

    void run();
    // False when the listener can no longer be used.
    bool acceptClients();
    // Looks at what a client has sent; true when the client is finished with (answered or dropped).
    bool examine(Client &client);
    // Answers a request that does not reach the engine, and closes the client.
    void refuse(Client &client, size_t request_bytes, HttpVerdict verdict);
    void closeAll();

    Note note_;
    HttpStatusLimits limits_;
    int listener_;
    int wake_pipe_[2];
    std::atomic<bool> stopping_;
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace ext
}  // namespace FIX
