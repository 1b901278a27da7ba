// fix_burst_client: one FIX 4.2 client on a plain socket that receives a burst of
// ExecutionReports. It logs on, opens trading with the journal request (one entry per journal
// stream that the Logon reply names, tag 6014), with --order places one order and waits for its
// report, writes the ready file, then takes the burst as its --mode says:
//   read    reads everything as fast as it comes
//   stop    reads nothing more (its receive buffer is small), only sends Heartbeats, until the
//           acceptor cuts the connection
//   pauses  reads --pause-bytes every --pause-ms
// Every mode sends a Heartbeat every --heartbeat-ms; read and pauses answer TestRequests. It ends
// once --expect reports are in (with a Logout), when the acceptor closes the connection, after
// --idle-ms without a byte, after --max-seconds, or on SIGTERM or SIGINT. Prints one line of figures (times on the real
// clock, in ns, for comparison with the acceptor's log) and, with --timeline, writes "ms count"
// lines: the reports taken by each moment (real clock, at least 5 ms apart).
// Exit status 0 when the session was opened and the run ended in one of those ways, 1 when the
// logon, journal or order failed, 2 on bad options.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// SOH separates fields in every message this program builds or parses.
constexpr char SOH = '\001';
// This limit applies separately to each await during logon, the journal request and the order.
constexpr int SETUP_TIMEOUT_MS = 20000;
// 5 ms, in ns: the minimum spacing between timeline points.
constexpr int64_t TIMELINE_STEP_NS = 5000000;
// Each recv asks for at most 1 MiB, and the input buffer starts at twice that.
constexpr size_t READ_CHUNK = 1 << 20;

// The signal handler only sets this flag; run_burst polls it on each pass of its loop.
volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }

enum class run_mode { read, stop, pauses };

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string sender = "2001,12345,1";
    std::string target = "ZEM";
    run_mode mode = run_mode::read;
    long expect = 0;
    bool order = false;
    int order_quantity = 50;
    std::string password = "secret1";
    std::string version = "100000";
    int receive_buffer = -1;  // -1: 4096 in stop mode, the system's default otherwise
    int pause_bytes = 65536;
    int pause_ms = 50;
    int heartbeat_ms = 1000;
    int idle_ms = 10000;
    int max_seconds = 600;
    std::string ready_file;
    std::string timeline_file;
};

// The real clock stamps the reported figures so they can be compared with the acceptor's log;
// mono_ns measures timeouts and intervals, which must not jump when the wall clock is changed.
int64_t real_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    // For example, tv_sec 2 and tv_nsec 500,000,000 give 2,500,000,000 ns.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The value of tag in a message (SOH-separated, from BeginString to CheckSum), or empty.
std::string_view field(std::string_view message, int tag) {
    char key[16];
    // The key is "\001<tag>=", so a tag must follow a separator: 35 cannot match inside "135=".
    // Because a message starts with "8=", the BeginString tag is never found. The first occurrence
    // wins.
    const int n = std::snprintf(key, sizeof key, "%c%d=", SOH, tag);
    const size_t at = message.find(std::string_view(key, size_t(n)));
    if (at == std::string_view::npos) return {};
    const size_t start = at + size_t(n);
    const size_t end = message.find(SOH, start);
    // When the last field has no trailing SOH, the value runs to the end of the view.
    return message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

class fix_connection {
  public:
    explicit fix_connection(const options &o) : o_(o), in_(READ_CHUNK * 2) {}
    ~fix_connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool connect_to() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        // An explicit --receive-buffer wins. Otherwise stop mode uses 4096 and the other modes use
        // 0, meaning no setsockopt call and the system default. An explicit 0 also leaves the
        // default.
        const int buffer = o_.receive_buffer >= 0 ? o_.receive_buffer : o_.mode == run_mode::stop ? 4096 : 0;
        // The buffer is set before connect so it is already in effect during the handshake.
        if (buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        const int one = 1;
        // Nagle is turned off so that short messages such as Heartbeats leave at once.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(o_.port));
        // inet_pton accepts only a numeric IPv4 address; a host name fails here.
        return inet_pton(AF_INET, o_.host.c_str(), &address.sin_addr) == 1 &&
               ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    // One message with the next sequence number; fields are "tag=value" joined by '|'.
    bool send(const char *type, std::string fields) {
        char now[32];
        const time_t seconds = time(nullptr);
        tm utc{};
        gmtime_r(&seconds, &utc);
        // SendingTime is UTC with one-second precision.
        strftime(now, sizeof now, "%Y%m%d-%H:%M:%S", &utc);
        // seq_ advances on every call, even when the write later fails.
        std::string body = std::string("35=") + type + "|34=" + std::to_string(seq_++) + "|49=" + o_.sender +
                           "|52=" + now + "|56=" + o_.target + "|";
        if (!fields.empty()) body += fields + "|";
        // BodyLength counts the bytes after "9=N|" up to and including the SOH before "10="; body
        // already ends with its separator.
        std::string text = "8=FIX.4.2|9=" + std::to_string(body.size()) + "|" + body;
        for (char &c : text)
            if (c == '|') c = SOH;
        unsigned sum = 0;
        for (unsigned char c : text) sum += c;
        char trailer[16];
        // The checksum is the byte sum modulo 256 as three digits: a sum of 1234 gives 1234 % 256
        // = 210, so "10=210".
        std::snprintf(trailer, sizeof trailer, "10=%03u%c", sum % 256, SOH);
        text += trailer;
        // The heartbeat timer restarts here, before the write, so a failed send still pushes the
        // next Heartbeat back by a full interval.
        last_send_ns_ = mono_ns();
        for (size_t done = 0; done < text.size();) {
            // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
            // SIGPIPE. The loop handles partial writes.
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    bool heartbeat_due() const { return mono_ns() - last_send_ns_ >= int64_t(o_.heartbeat_ms) * 1000000; }

    // Reads up to limit bytes that are there now. False once the peer has closed (or reset) the
    // connection; what came before is kept.
    bool take(size_t limit) {
        size_t total = 0;
        while (total < limit) {
            // The buffer is compacted whenever less than one READ_CHUNK is free at the tail.
            if (in_.size() - end_ < READ_CHUNK) compact();
            const size_t room = std::min(in_.size() - end_, limit - total);
            // MSG_DONTWAIT never blocks; callers use wait_readable first when they want to wait.
            const ssize_t n = ::recv(fd_, in_.data() + end_, room, MSG_DONTWAIT);
            if (n > 0) {
                end_ += size_t(n);
                total += size_t(n);
                bytes_ += uint64_t(n);
                last_byte_ns_ = mono_ns();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means nothing more is there for now, and the connection is still open.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            // A return of 0 (an orderly close) or any other error marks the connection closed.
            closed_ = true;
            return false;
        }
        return true;
    }

    // The next whole message that has come in, or empty. Sets garbled on a malformed frame.
    std::string_view next() {
        const std::string_view rest(in_.data() + start_, end_ - start_);
        // At least 16 unparsed bytes are required before a header is attempted.
        if (rest.size() < 16) return {};
        const size_t body_length_at = rest.find(SOH);
        if (rest.compare(0, 2, "8=") != 0 || body_length_at == std::string_view::npos ||
            rest.compare(body_length_at + 1, 2, "9=") != 0) {
            // Input is called garbled only on evidence: more than 64 bytes, or a separator found
            // where "8=...|9=" is missing. A short prefix without a separator may still be an
            // incomplete message.
            garbled_ = rest.size() > 64 || body_length_at != std::string_view::npos;
            return {};
        }
        size_t at = body_length_at + 3;
        size_t body = 0;
        while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') body = body * 10 + size_t(rest[at++] - '0');
        // The byte after the digits must already be present, so it can be checked for SOH.
        if (at >= rest.size()) return {};
        // Example: in "8=FIX.4.2|9=5|35=0|10=123|", body_length_at is 9 and the digit ends with at
        // 13, so whole = 13 + 1 + 5 + 7 = 26, the full length.
        const size_t whole = at + 1 + body + 7;  // "10=NNN" and its SOH
        if (rest.size() < whole) return {};
        if (rest[at] != SOH || rest.compare(whole - 7, 3, "10=") != 0) {
            garbled_ = true;
            return {};
        }
        // The returned view points into in_ and stays valid only until the next take, which may
        // move or reallocate the buffer.
        start_ += whole;
        return rest.substr(0, whole);
    }

    // Waits up to timeout_ms for something to read (or for the connection's end).
    void wait_readable(int timeout_ms) {
        // The poll result is ignored because the caller simply calls take afterwards.
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, timeout_ms);
    }
    // True when the connection has been reset or closed, without reading.
    bool broken() {
        // With no events requested, poll reports only POLLERR or POLLHUP, so stop mode can detect
        // a cut without reading any data.
        pollfd p{fd_, 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }

    bool closed() const { return closed_; }
    bool garbled() const { return garbled_; }
    uint64_t bytes() const { return bytes_; }
    int64_t last_byte_ns() const { return last_byte_ns_; }
    int fd() const { return fd_; }

  private:
    void compact() {
        // The unparsed bytes [start_, end_) are moved to the front.
        std::memmove(in_.data(), in_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        // For example, a 2 MiB buffer holding 1.5 MiB unparsed has 0.5 MiB free, less than
        // READ_CHUNK, so it grows to 4 MiB.
        if (in_.size() - end_ < READ_CHUNK) in_.resize(in_.size() * 2);
    }

    // This is a reference, so the options must outlive the connection.
    const options &o_;
    int fd_ = -1;
    int seq_ = 1;
    std::vector<char> in_;
    // [start_, end_) holds bytes received but not yet returned by next.
    size_t start_ = 0, end_ = 0;
    uint64_t bytes_ = 0;
    int64_t last_send_ns_ = 0;
    int64_t last_byte_ns_ = 0;
    bool closed_ = false;
    bool garbled_ = false;
};

std::string journal_request(std::string_view logon) {
    // The stream count comes from tag 6014 of the Logon reply; if the tag is missing, atoi gives
    // 0, so the request carries "6015=0" and no entries.
    const int streams = std::atoi(std::string(field(logon, 6014)).c_str());
    std::string journal = "335=1|263=0|6015=" + std::to_string(streams);
    // The same fixed value is repeated once for each stream.
    for (int i = 0; i < streams; ++i) journal += "|6001=20261213-03:45:00";
    return journal;
}

std::string order_fields(int quantity) {
    // Every field is fixed except OrderQty (38).
    return "21=1|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|204=1|54=1|38=" + std::to_string(quantity) +
           "|40=2|44=21000.50|59=0|376=0|11=1";
}

// Reads until a message of type arrives; a Logout, Reject or BusinessMessageReject fails it.
// Answers TestRequests meanwhile.
std::string await(fix_connection &c, std::string_view type, std::string *error) {
    // One deadline covers the whole wait, however many other messages arrive in the meantime.
    const int64_t deadline = mono_ns() + int64_t(SETUP_TIMEOUT_MS) * 1000000;
    for (;;) {
        for (std::string_view m = c.next(); !m.empty(); m = c.next()) {
            const std::string_view got = field(m, 35);
            // A copy is returned because the view would be invalidated by the next take.
            if (got == type) return std::string(m);
            // A TestRequest gets a Heartbeat that echoes its TestReqID (112).
            if (got == "1") c.send("0", "112=" + std::string(field(m, 112)));
            if (got == "5" || got == "3" || got == "j") {
                *error = "got " + std::string(got) + " waiting for " + std::string(type) + ": " + std::string(field(m, 58));
                return "";
            }
        }
        // This is checked only after draining, so a reply that arrived just before the close is
        // still found.
        if (c.garbled() || c.closed() || mono_ns() >= deadline) {
            *error = std::string(c.garbled() ? "garbled input" : c.closed() ? "connection closed" : "no answer") +
                     " waiting for " + std::string(type);
            return "";
        }
        c.wait_readable(100);
        c.take(READ_CHUNK);
    }
}

bool write_ready(const std::string &path) {
    const std::string temporary = path + ".tmp";
    FILE *f = std::fopen(temporary.c_str(), "w");
    // The file is written under a temporary name and then renamed, so anything watching path sees
    // either no file or the whole file.
    return f && std::fprintf(f, "ready\n") > 0 && std::fclose(f) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
}

struct burst_figures {
    long reports = 0;
    long other = 0;  // application messages besides ExecutionReports
    int64_t first_ns = 0, last_ns = 0;  // real clock
    int64_t closed_ns = 0;              // real clock, when the end of the connection was seen
    // This stays "timeout" when max_seconds runs out, because run_burst then returns without
    // setting it.
    const char *result = "timeout";
    std::string logout;                 // Text of a Logout the acceptor sent
    // Each pair is a real-clock ns stamp and the cumulative report count at that moment.
    std::vector<std::pair<int64_t, long>> timeline;
};

// Counts the messages that came in; answers TestRequests when answering.
void count_messages(fix_connection &c, burst_figures &f, bool answering) {
    for (std::string_view m = c.next(); !m.empty(); m = c.next()) {
        const std::string_view type = field(m, 35);
        if (type == "8") {
            const int64_t now = real_ns();
            if (f.reports++ == 0) f.first_ns = now;
            f.last_ns = now;
            // A new point starts once 5 ms have passed since the last one; otherwise the last
            // point's count is updated. Reports at 0, 2 and 6 ms give (0,2) and (6,3).
            if (f.timeline.empty() || now - f.timeline.back().first >= TIMELINE_STEP_NS)
                f.timeline.emplace_back(now, f.reports);
            else
                f.timeline.back().second = f.reports;
        } else if (type == "1") {
            if (answering) c.send("0", "112=" + std::string(field(m, 112)));
        } else if (type == "5") {
            f.logout = std::string(field(m, 58));
        } else if (type != "0") {
            ++f.other;
        }
    }
}

void run_burst(fix_connection &c, const options &o, burst_figures &f) {
    const int64_t started = mono_ns();
    const int64_t end = started + int64_t(o.max_seconds) * 1000000000;
    // Starting at started makes the first pauses-mode read immediate.
    int64_t next_pause = started;
    // At most one point per 5 ms means 200 per second, plus a small margin, so emplace_back
    // normally does not reallocate mid-burst.
    f.timeline.reserve(size_t(o.max_seconds) * 200 + 16);
    for (;;) {
        const int64_t now = mono_ns();
        // On timeout the run returns with no Logout and no drain.
        if (now >= end) return;
        if (stop_requested) {
            f.result = "stopped";
            return;
        }
        // Heartbeats go out in every mode. A failed send ends the run only in stop mode, because
        // the other modes discover the close through take.
        if (c.heartbeat_due() && !c.send("0", "") && o.mode == run_mode::stop) {
            f.closed_ns = real_ns();
            f.result = "cut";
            break;
        }
        if (o.mode == run_mode::stop) {
            // Stop mode never reads, so the end of the connection is detected only through poll.
            if (c.broken()) {
                f.closed_ns = real_ns();
                f.result = "cut";
                break;
            }
            usleep(5000);
            continue;
        }
        bool open = true;
        if (o.mode == run_mode::read) {
            c.wait_readable(50);
            open = c.take(READ_CHUNK);
        } else if (now >= next_pause) {
            open = c.take(size_t(o.pause_bytes));
            // A late wake-up is not made up for with a second read.
            next_pause += int64_t(o.pause_ms) * 1000000;
            // A late wake-up reschedules from now: with pause_ms 50, next_pause 100 and a wake at
            // 180, 150 is already past, so the next read is at 230.
            if (next_pause <= now) next_pause = now + int64_t(o.pause_ms) * 1000000;
        } else {
            // The loop sleeps until the next read or one heartbeat interval, whichever comes
            // first, so Heartbeats are not delayed.
            const int64_t wait = std::min(next_pause, now + int64_t(o.heartbeat_ms) * 1000000) - now;
            usleep(useconds_t(wait / 1000));
        }
        // Messages are counted even when take reported a close, so the last bytes received before
        // the cut are included.
        count_messages(c, f, true);
        if (c.garbled()) {
            f.result = "garbled";
            return;
        }
        if (!open) {
            f.closed_ns = real_ns();
            f.result = "cut";
            return;
        }
        if (o.expect > 0 && f.reports >= o.expect) {
            f.result = "complete";
            break;
        }
        // Idle time is measured from the later of the last byte and the start of the burst, so
        // bytes from setup do not make the run idle at once.
        if (c.last_byte_ns() > 0 && now - std::max(c.last_byte_ns(), started) > int64_t(o.idle_ms) * 1000000) {
            f.result = "idle";
            break;
        }
    }
    if (o.mode == run_mode::stop) {
        // What was left in the receive buffer at the cut.
        const int64_t until = mono_ns() + 2000000000;
        while (c.take(READ_CHUNK) && mono_ns() < until && !stop_requested) c.wait_readable(100);
        // TestRequests are not answered, because the connection is already gone.
        count_messages(c, f, false);
        return;
    }
    // A complete or idle run logs out and waits briefly for the answer.
    if (c.send("5", "")) {
        const int64_t until = mono_ns() + 2000000000;
        while (!c.closed() && mono_ns() < until) {
            c.wait_readable(100);
            c.take(READ_CHUNK);
            count_messages(c, f, false);
        }
    }
}

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: fix_burst_client --port N --expect N [options]\n"
                 "  --host ADDRESS       acceptor address (default 127.0.0.1)\n"
                 "  --port N             acceptor port\n"
                 "  --sender ID          SenderCompID (default 2001,12345,1)\n"
                 "  --target ID          TargetCompID (default ZEM)\n"
                 "  --mode read|stop|pauses  how the burst is taken (default read)\n"
                 "  --expect N           reports of the burst; the run is complete once they are in\n"
                 "  --order              place one order before the burst\n"
                 "  --order-quantity N   quantity of that order (default 50)\n"
                 "  --password TEXT      Logon password (default secret1)\n"
                 "  --version DIGITS     front-end version sent as RawData (default 100000)\n"
                 "  --receive-buffer N   SO_RCVBUF in bytes (default 4096 in stop mode, else the system's)\n"
                 "  --pause-bytes N      pauses mode: bytes read each time (default 65536)\n"
                 "  --pause-ms N         pauses mode: time between reads (default 50)\n"
                 "  --heartbeat-ms N     a Heartbeat this often (default 1000)\n"
                 "  --idle-ms N          end after this long without a byte (default 10000)\n"
                 "  --max-seconds N      end after this long in the burst (default 600)\n"
                 "  --ready-file PATH    written once trading is open (and the order answered)\n"
                 "  --timeline PATH      \"ms count\" lines: reports taken by each moment (real clock)\n");
}

bool number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be a base-10 number within [low, high]; an empty string, trailing
    // characters or an overflow is rejected.
    if (end == text || *end != 0 || errno != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

bool parse(int argc, char **argv, options *o) {
    static const option table[] = {
        {"host", required_argument, nullptr, 'H'},          {"port", required_argument, nullptr, 'p'},
        {"sender", required_argument, nullptr, 's'},        {"target", required_argument, nullptr, 't'},
        {"mode", required_argument, nullptr, 'm'},          {"expect", required_argument, nullptr, 'n'},
        {"order", no_argument, nullptr, 'O'},            {"order-quantity", required_argument, nullptr, 'q'},
        {"password", required_argument, nullptr, 'P'},      {"version", required_argument, nullptr, 'V'},
        {"receive-buffer", required_argument, nullptr, 'r'}, {"pause-bytes", required_argument, nullptr, 'b'},
        {"pause-ms", required_argument, nullptr, 'w'},      {"heartbeat-ms", required_argument, nullptr, 'e'},
        {"idle-ms", required_argument, nullptr, 'i'},       {"max-seconds", required_argument, nullptr, 'x'},
        {"ready-file", required_argument, nullptr, 'R'},    {"timeline", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},                {nullptr, 0, nullptr, 0}};
    int c = 0;
    long v = 0;
    bool ok = true;
    // The empty short-option string means only long options are accepted.
    while (ok && (c = getopt_long(argc, argv, "", table, nullptr)) != -1) {
        switch (c) {
            case 'H': o->host = optarg; break;
            // The comma expression stores the value only when number succeeded, and leaves ok
            // true.
            case 'p': ok = number(optarg, 1, 65535, &v) && (o->port = int(v), true); break;
            case 's': o->sender = optarg; break;
            case 't': o->target = optarg; break;
            case 'm':
                if (std::strcmp(optarg, "read") == 0) o->mode = run_mode::read;
                else if (std::strcmp(optarg, "stop") == 0) o->mode = run_mode::stop;
                else if (std::strcmp(optarg, "pauses") == 0) o->mode = run_mode::pauses;
                else ok = false;
                break;
            case 'n': ok = number(optarg, 1, 100000000, &v) && (o->expect = v, true); break;
            case 'O': o->order = true; break;
            case 'q': ok = number(optarg, 1, 2000000000, &v) && (o->order_quantity = int(v), true); break;
            case 'P': o->password = optarg; break;
            case 'V': o->version = optarg; break;
            case 'r': ok = number(optarg, 0, 1 << 30, &v) && (o->receive_buffer = int(v), true); break;
            case 'b': ok = number(optarg, 1, 1 << 30, &v) && (o->pause_bytes = int(v), true); break;
            case 'w': ok = number(optarg, 1, 60000, &v) && (o->pause_ms = int(v), true); break;
            case 'e': ok = number(optarg, 10, 600000, &v) && (o->heartbeat_ms = int(v), true); break;
            case 'i': ok = number(optarg, 1, 3600000, &v) && (o->idle_ms = int(v), true); break;
            case 'x': ok = number(optarg, 1, 86400, &v) && (o->max_seconds = int(v), true); break;
            case 'R': o->ready_file = optarg; break;
            case 'T': o->timeline_file = optarg; break;
            case 'h': usage(stdout); std::exit(0);
            default: ok = false; break;
        }
    }
    // --port and --expect are required, and no positional arguments may remain.
    return ok && o->port != 0 && o->expect > 0 && optind == argc;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, &o)) {
        usage(stderr);
        return 2;
    }
    fix_connection c(o);
    if (!c.connect_to()) {
        std::fprintf(stderr, "fix_burst_client: cannot connect to %s:%d: %s\n", o.host.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    std::string error;
    // RawDataLength (95) is the version's length, so the default "100000" gives 95=6.
    const std::string logon_fields = "98=0|108=30|141=Y|95=" + std::to_string(o.version.size()) + "|96=" + o.version +
                                     "|554=" + o.password;
    std::string logon;
    // The steps run in order and each one needs the previous: Logon, journal request answered by
    // type h, then the optional order answered by a report. The first failure stops the chain.
    if (!c.send("A", logon_fields) || (logon = await(c, "A", &error)).empty() ||
        !c.send("g", journal_request(logon)) || await(c, "h", &error).empty() ||
        (o.order && (!c.send("D", order_fields(o.order_quantity)) || await(c, "8", &error).empty()))) {
        std::fprintf(stderr, "fix_burst_client: %s\n", error.empty() ? "send failed" : error.c_str());
        return 1;
    }
    if (!o.ready_file.empty() && !write_ready(o.ready_file)) {
        std::fprintf(stderr, "fix_burst_client: cannot write %s\n", o.ready_file.c_str());
        return 1;
    }
    // Handlers are installed only after setup, so a signal during logon still has its default
    // effect.
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    burst_figures f;
    run_burst(c, o, f);
    // The span runs from the first report to the last on the real clock.
    const double span = f.last_ns > f.first_ns ? double(f.last_ns - f.first_ns) / 1e9 : 0.0;
    std::printf("result %s reports %ld expected %ld other %ld bytes %llu first_ns %lld last_ns %lld closed_ns %lld "
                "span_s %.3f per_s %.0f\n",
                f.result, f.reports, o.expect, f.other, static_cast<unsigned long long>(c.bytes()),
                static_cast<long long>(f.first_ns), static_cast<long long>(f.last_ns),
                static_cast<long long>(f.closed_ns), span, span > 0 ? double(f.reports - 1) / span : 0.0);
    if (!f.logout.empty()) std::printf("logout %s\n", f.logout.c_str());
    std::fflush(stdout);
    if (!o.timeline_file.empty()) {
        FILE *t = std::fopen(o.timeline_file.c_str(), "w");
        if (t) {
            // Real-clock ns are written as whole ms.
            for (const auto &[ns, count] : f.timeline) std::fprintf(t, "%lld %ld\n", static_cast<long long>(ns / 1000000), count);
            std::fclose(t);
        }
    }
    // Every way the burst can end returns 0, including timeout and garbled input.
    return 0;
}
