// The simulated QUELM monitoring server's engine.
#include "quelm_sim_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_order.h"

namespace {

// Transcodes the engine reads or sends. The logon and market details answers use the request's
// code plus one, and 9999 appears only in the header of the faulty frames built by send_fault.
constexpr int16_t TC_LOGON = 3000;
constexpr int16_t TC_LOGON_ANSWER = 3001;
constexpr int16_t TC_MARKET_DETAILS = 5000;
constexpr int16_t TC_MARKET_DETAILS_ANSWER = 5001;
constexpr int16_t TC_UPLOAD_HEADER = 3050;
constexpr int16_t TC_UPLOAD_DATA = 3052;
constexpr int16_t TC_UPLOAD_TRAILER = 3054;
constexpr int16_t TC_UPLOAD_CONFIRMATION = 3055;
constexpr int16_t TC_FAULT_CARRIER = 9999;
constexpr int32_t ERROR_LOGGED_OFF_TODAY = 10002;
constexpr int32_t ERROR_SERVER_TIME_PENDING = 10006;
constexpr int READ_CHUNK = 4096;

// State of one accepted socket. The entry is kept after the socket closes, with fd set to -1, so
// ids stay equal to index plus one. in holds bytes not yet cut into frames, and out holds bytes
// not yet accepted by send.
struct connection_struct {
    int id;
    int fd;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    // Both counters start at 0, so the first frame each way is expected to carry
    // quelm_next_sequence(0).
    uint16_t last_received_sequence;
    uint16_t last_sent_sequence;
    int upload;  // index of the upload in progress, -1 none
};

// A command is queued under the mutex by any thread and carried out by the next pass of
// quelm_sim_do_work. header and body matter only for COMMAND_SEND, and fault matters only for
// COMMAND_FAULT.
enum command_kind { COMMAND_SEND, COMMAND_FAULT, COMMAND_CLOSE };

struct command_struct {
    command_kind kind;
    quelm_header_struct header;
    std::vector<uint8_t> body;
    int fault;
};

}  // namespace

// Everything except config, listen_fd, port, thread and stop is touched only under mutex. A pass
// holds the mutex throughout, except while it waits in poll.
struct quelm_sim_struct {
    quelm_sim_config_struct config;
    int listen_fd = -1;
    uint16_t port = 0;
    std::mutex mutex;
    std::vector<connection_struct> connections;
    std::vector<command_struct> commands;
    std::vector<quelm_received_struct> received;
    std::vector<quelm_upload_struct> uploads;
    int logons = 0;
    // Every header the engine sends carries this value, including frames queued by commands before
    // any logon.
    int32_t session_id = -1;  // the last one handed out
    uint64_t frames_received = 0;
    uint64_t errors = 0;
    std::string first_error;
    std::thread thread;
    std::atomic<bool> stop{false};
};

namespace {

// Counts the error and keeps only the first message, cut to 255 characters by vsnprintf. Callers
// already hold the mutex.
void record_error(quelm_sim_struct *sim, const char *format, ...) __attribute__((format(printf, 2, 3)));
void record_error(quelm_sim_struct *sim, const char *format, ...) {
    sim->errors += 1;
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (sim->first_error.empty())
        sim->first_error = text;
    if (sim->config.trace)
        std::fprintf(sim->config.trace, "quelm_sim: error: %s\n", text);
}

// Current time in seconds, narrowed to 32 bits for the header's time field.
int32_t wall_seconds() {
    return static_cast<int32_t>(std::time(nullptr));
}

// The payload is the header text followed by the body. The counter is advanced before framing, so
// the value stored is the one the frame carries. Bytes are only appended to out, and
// write_connection sends them later.
void queue_frame(quelm_sim_struct *sim, connection_struct *c, const quelm_header_struct &header,
                 const std::vector<uint8_t> &body) {
    const std::string text = quelm_header_text(header);
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.insert(payload.end(), body.begin(), body.end());
    c->last_sent_sequence = quelm_next_sequence(c->last_sent_sequence);
    const std::vector<uint8_t> frame = quelm_frame(payload, c->last_sent_sequence);
    c->out.insert(c->out.end(), frame.begin(), frame.end());
    if (sim->config.trace) {
        std::fprintf(sim->config.trace, "quelm_sim: sent on %d seq %u: %s (+%zu body bytes)\n", c->id,
                     c->last_sent_sequence, text.c_str(), body.size());
    }
}

// An answer or request: body bytes plus the one zero byte that ends every body.
void send_message(quelm_sim_struct *sim, connection_struct *c, int16_t transcode, int16_t error, int32_t time,
                  std::vector<uint8_t> body, int32_t fe = 0, int32_t thread_id = 0) {
    // An empty body gets no zero byte, so its header says body length 0. A body "AB" goes out as
    // three bytes with body length 3.
    if (!body.empty())
        body.push_back(0);
    const quelm_header_struct header{
        transcode, sim->session_id, fe, thread_id, time, error, static_cast<uint16_t>(body.size())};
    queue_frame(sim, c, header, body);
}

// Builds a correct header-only frame, then damages it. The sequence counter advances as for a
// normal frame. Any kind other than 0, 1 or 2 falls to the short frame.
void send_fault(quelm_sim_struct *sim, connection_struct *c, int kind) {
    quelm_header_struct header{TC_FAULT_CARRIER, sim->session_id, 0, 0, wall_seconds(), 0, 0};
    const std::string text = quelm_header_text(header);
    std::vector<uint8_t> payload(text.begin(), text.end());
    c->last_sent_sequence = quelm_next_sequence(c->last_sent_sequence);
    std::vector<uint8_t> frame = quelm_frame(payload, c->last_sent_sequence);
    switch (kind) {
        case QUELM_FAULT_SEQUENCE:
            // With the counter at n after advancing, the frame carries the number after n. The
            // next normal frame advances to that same number, so two frames share it.
            put_be16(frame.data() + 2, quelm_next_sequence(c->last_sent_sequence));
            break;
        case QUELM_FAULT_CHECKSUM:
            // Only a change above the lowest bit of a byte reaches the checksum.
            frame[QUELM_FRAME_HEADER] ^= 0x02;
            break;
        case QUELM_FAULT_LENGTH:
            // The length field claims 2048 bytes whatever the frame actually holds.
            put_be16(frame.data(), 2048);
            break;
        default:
            // Keeps the length, the sequence and one checksum byte, and makes the length field
            // agree with that size.
            frame.resize(5);
            put_be16(frame.data(), 5);
            break;
    }
    c->out.insert(c->out.end(), frame.begin(), frame.end());
}

void answer_logon(quelm_sim_struct *sim, connection_struct *c) {
    // Counts every logon on every connection, silent ones included, so the n-th configured answer
    // applies to the n-th logon overall.
    const int n = sim->logons++;
    const quelm_logon_answer_struct answer = n < sim->config.logon_answer_count
                                                 ? sim->config.logon_answers[n]
                                                 : quelm_logon_answer_struct{QUELM_LOGON_ACCEPT, 0, {}};
    switch (answer.kind) {
        case QUELM_LOGON_TIME_PENDING:
            send_message(sim, c, TC_LOGON_ANSWER, ERROR_SERVER_TIME_PENDING, answer.value, {});
            return;
        case QUELM_LOGON_LOGGED_OFF:
            send_message(sim, c, TC_LOGON_ANSWER, ERROR_LOGGED_OFF_TODAY, wall_seconds(), {});
            return;
        case QUELM_LOGON_REFUSE:
            send_message(sim, c, TC_LOGON_ANSWER, static_cast<int16_t>(answer.value), wall_seconds(), {});
            return;
        case QUELM_LOGON_GARBLED:
        case QUELM_LOGON_TEXT: {
            // The garbled body is enciphered like a real answer with error 0. Because only TEXT
            // may set the id, session_id keeps its last value.
            const std::string text = answer.kind == QUELM_LOGON_TEXT ? answer.text : "ab12";
            // A text that starts with an id hands it out.
            char *end = nullptr;
            // For example, "42x" hands out 42, while "x42" leaves end at the start and session_id
            // unchanged.
            const long id = std::strtol(text.c_str(), &end, 10);
            if (answer.kind == QUELM_LOGON_TEXT && end != text.c_str())
                sim->session_id = static_cast<int32_t>(id);
            send_message(sim, c, TC_LOGON_ANSWER, 0, wall_seconds(),
                         quelm_encipher(sim->config.receive_key,
                                        reinterpret_cast<const uint8_t *>(text.data()), text.size()));
            return;
        }
        // The logon is still counted above, but no frame is queued.
        case QUELM_LOGON_SILENT:
            return;
        // Covers ACCEPT and any unknown kind. Only this branch and TEXT ever change session_id.
        default: {
            sim->session_id = sim->config.session_id;
            const std::string text = std::to_string(sim->session_id);
            send_message(sim, c, TC_LOGON_ANSWER, 0, wall_seconds(),
                         quelm_encipher(sim->config.receive_key,
                                        reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        }
    }
}

// The body up to its first zero byte, or the whole body when it has none.
std::string text_of(const std::vector<uint8_t> &body) {
    std::string text(body.begin(), body.end());
    return text.substr(0, text.find('\0'));
}

// A header always opens a new record. An upload already in progress on this connection stays
// incomplete, with one error recorded. Data and trailer bodies are appended in arrival order, and
// the trailer closes the record.
void handle_upload(quelm_sim_struct *sim, connection_struct *c, const quelm_received_struct &r) {
    const int16_t transcode = r.header.transcode;
    if (transcode == TC_UPLOAD_HEADER) {
        if (c->upload >= 0)
            record_error(sim, "upload header while an upload is in progress");
        sim->uploads.push_back(quelm_upload_struct{c->id, text_of(r.body), {}, 0, 0, false});
        c->upload = static_cast<int>(sim->uploads.size()) - 1;
        return;
    }
    if (c->upload < 0) {
        record_error(sim, "upload packet %d without its header", transcode);
        return;
    }
    // The index stays valid because uploads only ever grows.
    quelm_upload_struct &upload = sim->uploads[static_cast<size_t>(c->upload)];
    // Bodies are appended as received, so each one's terminating zero byte stays in data.
    upload.data.insert(upload.data.end(), r.body.begin(), r.body.end());
    if (transcode == TC_UPLOAD_DATA) {
        upload.data_packets += 1;
        // A data body of any other size is recorded as an error, but its bytes are still kept.
        if (r.body.size() != 512)
            record_error(sim, "data packet of %zu bytes", r.body.size());
        return;
    }
    upload.trailer_error = r.header.error_code;
    upload.complete = true;
    c->upload = -1;
    if (sim->config.confirm_uploads)
        send_message(sim, c, TC_UPLOAD_CONFIRMATION, 0, wall_seconds(), {});
}

// Gets one complete frame whose length take_frames has already bounded. Every fault is recorded
// and processing continues, so even a damaged frame ends up in received.
void handle_frame(quelm_sim_struct *sim, connection_struct *c, const uint8_t *frame, size_t length) {
    sim->frames_received += 1;
    quelm_received_struct r{c->id, std::vector<uint8_t>(frame, frame + length), false, {}, {}, {}};
    const uint16_t sequence = get_be16(frame + 2);
    const uint16_t expected = quelm_next_sequence(c->last_received_sequence);
    if (sequence != expected)
        record_error(sim, "sequence %u where %u was due", sequence, expected);
    // Adopts the number received even when it is wrong. A single skip thus yields one error, not
    // one on every later frame.
    c->last_received_sequence = sequence;
    const uint8_t *payload = frame + QUELM_FRAME_HEADER;
    const size_t size = length - QUELM_FRAME_HEADER;
    // Bytes 4 to 7 hold the checksum of the payload that follows the frame header.
    if (quelm_checksum(payload, size) != get_be32(frame + 4)) {
        record_error(sim, "checksum mismatch on frame %u", sequence);
    }
    size_t header_length = 0;
    r.header_ok = quelm_header_parse(payload, size, &r.header, &header_length);
    if (!r.header_ok) {
        record_error(sim, "unreadable header on frame %u", sequence);
    } else {
        // Everything after the header text is the body, compared against the header's body length.
        r.body.assign(payload + header_length, payload + size);
        if (r.header.body_length != r.body.size()) {
            record_error(sim, "transcode %d: body length %u, %zu bytes present", r.header.transcode,
                         r.header.body_length, r.body.size());
        }
    }
    if (sim->config.trace) {
        std::fprintf(sim->config.trace, "quelm_sim: received on %d seq %u: %.*s\n", c->id, sequence,
                     static_cast<int>(header_length), reinterpret_cast<const char *>(payload));
    }
    if (r.header_ok) {
        switch (r.header.transcode) {
            case TC_LOGON:
                // plain is deciphered before the answer is queued and stored with the frame below.
                r.plain = quelm_decipher_text(sim->config.send_key, r.body.data(), r.body.size());
                answer_logon(sim, c);
                break;
            case TC_MARKET_DETAILS:
                r.plain = quelm_decipher_text(sim->config.send_key, r.body.data(), r.body.size());
                if (sim->config.answer_market_details) {
                    send_message(sim, c, TC_MARKET_DETAILS_ANSWER, sim->config.market_details_error,
                                 wall_seconds(), {});
                }
                break;
            case TC_UPLOAD_HEADER:
            case TC_UPLOAD_DATA:
            case TC_UPLOAD_TRAILER:
                handle_upload(sim, c, r);
                break;
            default:
                break;
        }
    }
    // Pushed after handling, so received lists frames in arrival order.
    sim->received.push_back(std::move(r));
}

// Complete frames at the front of the input; false when the stream cannot be framed any more.
bool take_frames(quelm_sim_struct *sim, connection_struct *c) {
    // The length field counts the whole frame from its first byte. For example, with 30 bytes in,
    // a first frame of 20 and a second claiming 24, the first is handled and the remaining 10
    // bytes stay at the front for later.
    size_t at = 0;
    while (c->in.size() - at >= 2) {
        const uint16_t length = get_be16(c->in.data() + at);
        // Returns false without discarding input, and the caller then closes the connection.
        if (length < QUELM_FRAME_HEADER || length > QUELM_FRAME_MAXIMUM) {
            record_error(sim, "frame length %u", length);
            return false;
        }
        if (c->in.size() - at < length)
            break;
        handle_frame(sim, c, c->in.data() + at, length);
        at += length;
    }
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(at));
    return true;
}

// Only the socket is closed. The entry stays so ids, records and counts keep referring to it.
void close_connection(connection_struct *c) {
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

// Searches from the back, so the open connection accepted last wins.
connection_struct *latest_open(quelm_sim_struct *sim) {
    for (auto it = sim->connections.rbegin(); it != sim->connections.rend(); ++it) {
        if (it->fd >= 0)
            return &*it;
    }
    return nullptr;
}

// The target is looked up again for each command. After CLOSE, SEND the send goes to the open
// connection accepted just before the closed one, or becomes a recorded error if there is none.
void run_commands(quelm_sim_struct *sim) {
    for (command_struct &command : sim->commands) {
        connection_struct *c = latest_open(sim);
        if (c == nullptr) {
            record_error(sim, "command without a connection");
            continue;
        }
        switch (command.kind) {
            case COMMAND_SEND:
                // The session id is filled in when the command runs, not when it was queued.
                command.header.session_id = sim->session_id;
                queue_frame(sim, c, command.header, command.body);
                break;
            case COMMAND_FAULT:
                send_fault(sim, c, command.fault);
                break;
            case COMMAND_CLOSE:
                close_connection(c);
                break;
        }
    }
    sim->commands.clear();
}

// Drains the nonblocking listen socket until accept4 fails. TCP_NODELAY lets small frames leave
// without waiting to be coalesced.
void accept_connections(quelm_sim_struct *sim) {
    for (;;) {
        const int fd = accept4(sim->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Ids follow acceptance order starting from 1, so connection id k sits at
        // connections[k-1].
        const int id = static_cast<int>(sim->connections.size()) + 1;
        sim->connections.push_back(connection_struct{id, fd, {}, {}, 0, 0, -1});
        if (sim->config.trace)
            std::fprintf(sim->config.trace, "quelm_sim: connection %d accepted\n", id);
    }
}

// Reads until the socket would block. End of stream or any other recv error still frames the bytes
// already read before the socket is closed.
void read_connection(quelm_sim_struct *sim, connection_struct *c) {
    uint8_t chunk[READ_CHUNK];
    for (;;) {
        const ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c->in.insert(c->in.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        if (sim->config.trace)
            std::fprintf(sim->config.trace, "quelm_sim: connection %d closed by the agent\n", c->id);
        take_frames(sim, c);
        close_connection(c);
        return;
    }
    // Frames are cut only after draining, and input that can no longer be framed closes the
    // connection.
    if (!take_frames(sim, c))
        close_connection(c);
}

// A partial send erases only the bytes sent. Would-block leaves the rest for the next pass, and
// any other failure closes the socket.
void write_connection(connection_struct *c) {
    while (!c->out.empty() && c->fd >= 0) {
        const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            close_connection(c);
            return;
        }
        c->out.erase(c->out.begin(), c->out.begin() + n);
    }
}

}  // namespace

// Value-initialised first, so port 0 picks any free port. logon_answer_count 0 accepts every
// logon, market_details_error 0 accepts the market list, and trace is null.
quelm_sim_config_struct quelm_sim_default_config() {
    quelm_sim_config_struct config{};
    std::strcpy(config.bind_address, "127.0.0.1");
    std::strcpy(config.send_key, "QUELMSENDKEY0123456789ABCDEFGHIJKLMNOP");
    std::strcpy(config.receive_key, "QUELMRECEIVEKEY0123456789ABCDEFGHIJKLM");
    config.session_id = 4711;
    config.answer_market_details = true;
    config.confirm_uploads = true;
    return config;
}

// The kind is the text before the first colon, and the value is strtol of the rest, 0 if not a
// number. "refuse:77" yields REFUSE with 77, "pending" without a colon is rejected, and "accept:5"
// reads as accept. answer is reset before any check, so a rejected text leaves it zeroed.
bool quelm_sim_parse_logon_answer(const char *text, quelm_logon_answer_struct *answer) {
    const std::string s(text);
    const size_t colon = s.find(':');
    const std::string kind = s.substr(0, colon);
    const long value = colon == std::string::npos ? 0 : std::strtol(s.c_str() + colon + 1, nullptr, 10);
    *answer = quelm_logon_answer_struct{};
    if (kind == "accept")
        answer->kind = QUELM_LOGON_ACCEPT;
    else if (kind == "pending" && colon != std::string::npos)
        *answer = {QUELM_LOGON_TIME_PENDING, static_cast<int32_t>(value), {}};
    else if (kind == "off")
        answer->kind = QUELM_LOGON_LOGGED_OFF;
    else if (kind == "refuse" && colon != std::string::npos)
        *answer = {QUELM_LOGON_REFUSE, static_cast<int32_t>(value), {}};
    else if (kind == "garbled")
        answer->kind = QUELM_LOGON_GARBLED;
    else if (kind == "text" && colon != std::string::npos && s.size() - colon - 1 < QUELM_LOGON_TEXT_SIZE) {
        answer->kind = QUELM_LOGON_TEXT;
        std::snprintf(answer->text, sizeof answer->text, "%s", s.c_str() + colon + 1);
    } else if (kind == "silent")
        answer->kind = QUELM_LOGON_SILENT;
    else
        return false;
    return true;
}

// The port is read back with getsockname, so a configured 0 yields the port the system chose. On
// failure the unique_ptr frees the engine, and the socket is closed once it exists.
quelm_sim_struct *quelm_sim_create(const quelm_sim_config_struct *config) {
    auto sim = std::make_unique<quelm_sim_struct>();
    sim->config = *config;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config->port);
    if (inet_pton(AF_INET, config->bind_address, &address.sin_addr) != 1)
        return nullptr;
    sim->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sim->listen_fd < 0)
        return nullptr;
    int one = 1;
    setsockopt(sim->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof address;
    if (bind(sim->listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(sim->listen_fd, 16) != 0 ||
        getsockname(sim->listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(sim->listen_fd);
        return nullptr;
    }
    sim->port = ntohs(address.sin_port);
    return sim.release();
}

// The thread is joined first, so no pass is still using the sockets being closed.
void quelm_sim_destroy(quelm_sim_struct *sim) {
    if (sim == nullptr)
        return;
    quelm_sim_stop(sim);
    for (connection_struct &c : sim->connections)
        close_connection(&c);
    if (sim->listen_fd >= 0)
        close(sim->listen_fd);
    delete sim;
}

uint16_t quelm_sim_port(const quelm_sim_struct *sim) {
    return sim->port;
}

// Commands run and pending output is tried under the lock before polling. poll runs without the
// lock so other threads can queue commands. POLLOUT is requested only while output is waiting.
int quelm_sim_do_work(quelm_sim_struct *sim, int timeout_ms) {
    std::vector<pollfd> fds;
    {
        std::lock_guard<std::mutex> lock(sim->mutex);
        run_commands(sim);
        for (connection_struct &c : sim->connections)
            write_connection(&c);
        fds.push_back(pollfd{sim->listen_fd, POLLIN, 0});
        for (const connection_struct &c : sim->connections) {
            if (c.fd >= 0)
                fds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        }
    }
    // poll only waits and its results are not inspected. Afterwards every socket is tried in
    // nonblocking mode, and a connection accepted now is read in this same pass.
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
        return -1;
    std::lock_guard<std::mutex> lock(sim->mutex);
    accept_connections(sim);
    for (connection_struct &c : sim->connections) {
        if (c.fd >= 0)
            read_connection(sim, &c);
        if (c.fd >= 0)
            write_connection(&c);
    }
    if (sim->config.trace)
        std::fflush(sim->config.trace);
    return 0;
}

// Runs 20 ms passes until stop is set or a pass returns -1, and that failure ends the thread
// without a recorded error.
int quelm_sim_start(quelm_sim_struct *sim) {
    sim->stop.store(false);
    sim->thread = std::thread([sim] {
        while (!sim->stop.load()) {
            if (quelm_sim_do_work(sim, 20) != 0)
                break;
        }
    });
    return 0;
}

// When no thread is running, this only sets the flag.
void quelm_sim_stop(quelm_sim_struct *sim) {
    sim->stop.store(true);
    if (sim->thread.joinable())
        sim->thread.join();
}

// The zero byte is added here, and body length counts it. The session id is left 0 until
// run_commands fills it in.
void quelm_sim_send(quelm_sim_struct *sim, int16_t transcode, int16_t error_code, const std::string &body,
                    int32_t fe_nw_handle, int32_t fe_thread_id) {
    std::vector<uint8_t> bytes(body.begin(), body.end());
    if (!bytes.empty())
        bytes.push_back(0);
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->commands.push_back(
        command_struct{COMMAND_SEND,
                       quelm_header_struct{transcode, 0, fe_nw_handle, fe_thread_id, wall_seconds(),
                                           error_code, static_cast<uint16_t>(bytes.size())},
                       bytes, 0});
}

void quelm_sim_send_fault(quelm_sim_struct *sim, int kind) {
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->commands.push_back(command_struct{COMMAND_FAULT, {}, {}, kind});
}

void quelm_sim_close(quelm_sim_struct *sim) {
    std::lock_guard<std::mutex> lock(sim->mutex);
    sim->commands.push_back(command_struct{COMMAND_CLOSE, {}, {}, 0});
}

std::vector<quelm_received_struct> quelm_sim_received(quelm_sim_struct *sim) {
    std::lock_guard<std::mutex> lock(sim->mutex);
    return sim->received;
}

std::vector<quelm_upload_struct> quelm_sim_uploads(quelm_sim_struct *sim) {
    std::lock_guard<std::mutex> lock(sim->mutex);
    return sim->uploads;
}

// connections counts every accepted connection, open or closed.
quelm_sim_counts_struct quelm_sim_counts(quelm_sim_struct *sim) {
    std::lock_guard<std::mutex> lock(sim->mutex);
    return quelm_sim_counts_struct{static_cast<int>(sim->connections.size()), sim->logons,
                                   sim->frames_received, sim->errors, sim->first_error};
}

int quelm_sim_open_connections(quelm_sim_struct *sim) {
    std::lock_guard<std::mutex> lock(sim->mutex);
    int open = 0;
    for (const connection_struct &c : sim->connections)
        open += c.fd >= 0 ? 1 : 0;
    return open;
}
