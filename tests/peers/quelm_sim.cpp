// quelm_sim: the simulated QUELM monitoring server on loopback. Prints "listening on <port>",
// serves the agent until SIGINT, SIGTERM or "quit" on standard input, then prints what it
// counted; the exit status is 0 only when every frame it received was intact and in sequence.
// With --statistics it asks the logged-on agent for the day's three reports in turn, prints
// each final answer, writes the uploads to --upload-dir and ends after the third answer; its
// exit status is then 0 only when all three came, each without an error code.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "quelm_sim_core.h"

namespace {

// The --help path prints this to standard output, and a bad option or --logon item prints it to
// standard error.
void usage(FILE *out) {
    std::fprintf(
        out,
        "usage: quelm_sim [options]\n"
        "  --port N              listening port, 0 for any free one (default 0)\n"
        "  --bind ADDRESS        listening address (default 127.0.0.1)\n"
        "  --port-file PATH      write the listening port to PATH\n"
        "  --send-key TEXT       the agent's QUELM_SEND_KEY\n"
        "  --receive-key TEXT    the agent's QUELM_RECEIVE_KEY\n"
        "  --session-id N        session id of an accepted logon (default 4711)\n"
        "  --logon LIST          answers of successive logons: accept, pending:T, off, refuse:CODE,\n"
        "                        garbled, text:TEXT (that plain body), silent (no answer)\n"
        "                        (comma-separated; later logons are accepted)\n"
        "  --market-error CODE   refuse the market list with this error code\n"
        "  --silent-market-list  never answer the market list\n"
        "  --no-confirm          do not answer uploads with 3055\n"
        "  --trace               print every frame\n"
        "  --statistics BODY     once the agent's market list is in, ask for the summary (2055),\n"
        "                        the detail archive (2061) and the machine-wise summary (2065)\n"
        "                        with BODY (date|count|index|...), one after the other; end after\n"
        "                        the third final answer (exit status 1 when one is not 0, or when\n"
        "                        stopped before the third came)\n"
        "  --upload-dir DIR      write every complete upload to DIR under its file name\n"
        "standard input: send TRANSCODE [BODY] | logoff | restart | stop | stats TRANSCODE BODY |\n"
        "                fault seq|crc|length|short | close | counts | quit\n");
}

// Prints the counts, then every upload, complete or still open; the first error text follows only
// when there were errors.
void print_counts(quelm_sim_struct *sim, FILE *out) {
    const quelm_sim_counts_struct counts = quelm_sim_counts(sim);
    std::fprintf(out, "connections %d logons %d frames %llu errors %llu%s%s\n", counts.connections,
                 counts.logons, static_cast<unsigned long long>(counts.frames_received),
                 static_cast<unsigned long long>(counts.errors), counts.errors ? " first: " : "",
                 counts.first_error.c_str());
    for (const quelm_upload_struct &upload : quelm_sim_uploads(sim)) {
        std::fprintf(out, "upload [%s] %zu bytes in %d packets, trailer error %d%s\n", upload.header.c_str(),
                     upload.data.size(), upload.data_packets, upload.trailer_error,
                     upload.complete ? "" : " (open)");
    }
    std::fflush(out);
}

// One line of standard input; false for "quit".
bool command(quelm_sim_struct *sim, const std::string &line) {
    // The first word is the verb; the rest of the line, less one leading space, is its argument.
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ')
        rest.erase(0, 1);
    if (verb == "quit")
        return false;
    // send and stats take the same path. The transcode is 0 when none can be read and is narrowed
    // to 16 bits; the body is whatever follows it.
    if (verb == "send" || verb == "stats") {
        std::istringstream tail(rest);
        int transcode = 0;
        tail >> transcode;
        std::string body;
        std::getline(tail, body);
        if (!body.empty() && body[0] == ' ')
            body.erase(0, 1);
        quelm_sim_send(sim, static_cast<int16_t>(transcode), 0, body, 1, 1);
    } else if (verb == "logoff") {
        quelm_sim_send(sim, 8001, 0, "");
    } else if (verb == "restart") {
        quelm_sim_send(sim, 8002, 0, "");
    } else if (verb == "stop") {
        quelm_sim_send(sim, 8004, 0, "");
    } else if (verb == "fault") {
        // Any argument other than seq, crc or length sends the short fault.
        const int kind = rest == "seq"      ? QUELM_FAULT_SEQUENCE
                         : rest == "crc"    ? QUELM_FAULT_CHECKSUM
                         : rest == "length" ? QUELM_FAULT_LENGTH
                                            : QUELM_FAULT_SHORT;
        quelm_sim_send_fault(sim, kind);
    } else if (verb == "close") {
        quelm_sim_close(sim);
    } else if (verb == "counts") {
        print_counts(sim, stdout);
    } else if (!verb.empty()) {
        std::fprintf(stderr, "quelm_sim: unknown command [%s]\n", verb.c_str());
    }
    return true;
}

// The day's statistics, asked for one after the other once the agent's market list is in.
struct statistics_asker_struct {
    std::string body;        // empty: nothing to ask
    std::string upload_dir;  // empty: uploads are not written
    size_t next = 0;         // the request asked for or to ask for next
    // True from sending request next until its answer is seen; reset for the following request.
    bool asked = false;
    size_t answers_before = 0;  // answers of that transcode before it was asked for
    size_t uploads_written = 0;
    int failures = 0;  // answers with an error code, uploads not written
};

// Each request's answer is taken to be its transcode plus 1, so 2055 is answered by 2056.
constexpr int16_t STATISTICS_REQUESTS[] = {2055, 2061, 2065};
constexpr size_t STATISTICS_REQUEST_COUNT = sizeof STATISTICS_REQUESTS / sizeof STATISTICS_REQUESTS[0];
constexpr int16_t TC_MARKET_DETAILS = 3040;

// Counts only frames whose header parsed.
size_t received_count(const std::vector<quelm_received_struct> &received, int16_t transcode) {
    size_t n = 0;
    for (const quelm_received_struct &r : received)
        n += r.header_ok && r.header.transcode == transcode ? 1 : 0;
    return n;
}

// The n-th "|"-separated field of text (from 0), or "".
std::string field_of(const std::string &text, int n) {
    // Fields are split by getline on '|', so "a|b|c" gives "b" for 1 and "" for 3.
    std::istringstream fields(text);
    std::string field;
    for (int i = 0; i <= n; ++i) {
        if (!std::getline(fields, field, '|'))
            return "";
    }
    return field;
}

// Writes the uploads completed since the last call, each under the file name of its header.
void write_uploads(quelm_sim_struct *sim, statistics_asker_struct *asker) {
    const std::vector<quelm_upload_struct> uploads = quelm_sim_uploads(sim);
    // Goes in order and stops at the first incomplete upload, so later finished ones wait for a
    // later call. uploads_written keeps the place between calls.
    for (; asker->uploads_written < uploads.size() && uploads[asker->uploads_written].complete;
         ++asker->uploads_written) {
        const quelm_upload_struct &upload = uploads[asker->uploads_written];
        const std::string name = field_of(upload.header, 3);
        bool written = false;
        // The file name is field 3 of the upload header. It is used only when it is not empty, not
        // "." or "..", and contains no '/', so files land directly in the upload directory.
        if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos) {
            const std::string path = asker->upload_dir + "/" + name;
            if (FILE *out = std::fopen(path.c_str(), "wb")) {
                written = std::fwrite(upload.data.data(), 1, upload.data.size(), out) == upload.data.size();
                // An upload counts as written only when every byte was written and the close
                // succeeded.
                written = std::fclose(out) == 0 && written;
            }
        }
        if (written) {
            std::printf("upload written %s %zu bytes\n", name.c_str(), upload.data.size());
        } else {
            std::fprintf(stderr, "quelm_sim: upload [%s] not written\n", upload.header.c_str());
            // Each upload not written counts as a failure, which makes the exit status 1.
            asker->failures += 1;
        }
    }
}

// One step: asks for the next report, or prints its final answer once it is in. True when
// every report has been answered.
bool statistics_step(quelm_sim_struct *sim, statistics_asker_struct *asker) {
    if (asker->next == STATISTICS_REQUEST_COUNT)
        return true;
    const std::vector<quelm_received_struct> received = quelm_sim_received(sim);
    const int16_t request = STATISTICS_REQUESTS[asker->next];
    const auto answer = static_cast<int16_t>(request + 1);
    if (!asker->asked) {
        // Nothing is asked until at least one market details answer has come. After the first
        // request this check always passes.
        if (received_count(received, TC_MARKET_DETAILS) == 0)
            return false;
        // Answers of this transcode already received are noted, so an older one is not taken for
        // the answer to this request.
        asker->answers_before = received_count(received, answer);
        quelm_sim_send(sim, request, 0, asker->body, 1, 1);
        asker->asked = true;
        std::printf("asked %d [%s]\n", request, asker->body.c_str());
        std::fflush(stdout);
        return false;
    }
    if (received_count(received, answer) <= asker->answers_before)
        return false;
    // The last answer of the transcode is the one printed; one exists because the count just rose
    // above answers_before.
    const quelm_received_struct *last = nullptr;
    for (const quelm_received_struct &r : received) {
        if (r.header_ok && r.header.transcode == answer)
            last = &r;
    }
    std::printf("answer %d error %d body [%s]\n", answer, last->header.error_code,
                std::string(last->body.begin(), last->body.end()).c_str());
    // An answer with an error code counts as a failure, but the next report is still asked for.
    asker->failures += last->header.error_code != 0 ? 1 : 0;
    // Uploads are written after each final answer, so those made for a report are written before
    // the next request goes out.
    if (!asker->upload_dir.empty())
        write_uploads(sim, asker);
    std::fflush(stdout);
    asker->next += 1;
    asker->asked = false;
    // After the third answer this returns true and the main loop ends.
    return asker->next == STATISTICS_REQUEST_COUNT;
}

}  // namespace

int main(int argc, char **argv) {
    quelm_sim_config_struct config = quelm_sim_default_config();
    const char *port_file = nullptr;
    statistics_asker_struct asker;
    // The short option string is empty, so only these long forms are accepted; anything unknown
    // ends with usage and status 2.
    static const option options[] = {{"port", required_argument, nullptr, 'p'},
                                     {"bind", required_argument, nullptr, 'b'},
                                     {"port-file", required_argument, nullptr, 'f'},
                                     {"send-key", required_argument, nullptr, 's'},
                                     {"receive-key", required_argument, nullptr, 'r'},
                                     {"session-id", required_argument, nullptr, 'i'},
                                     {"logon", required_argument, nullptr, 'l'},
                                     {"market-error", required_argument, nullptr, 'm'},
                                     {"silent-market-list", no_argument, nullptr, 'd'},
                                     {"no-confirm", no_argument, nullptr, 'n'},
                                     {"trace", no_argument, nullptr, 't'},
                                     {"statistics", required_argument, nullptr, 'S'},
                                     {"upload-dir", required_argument, nullptr, 'U'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
            case 'p':
                // atoi reads a non-number as 0, which asks for any free port.
                config.port = static_cast<uint16_t>(std::atoi(optarg));
                break;
            case 'b':
                // snprintf cuts values too long for the fixed config buffers and always terminates
                // them.
                std::snprintf(config.bind_address, sizeof config.bind_address, "%s", optarg);
                break;
            case 'f':
                port_file = optarg;
                break;
            case 's':
                std::snprintf(config.send_key, sizeof config.send_key, "%s", optarg);
                break;
            case 'r':
                std::snprintf(config.receive_key, sizeof config.receive_key, "%s", optarg);
                break;
            case 'i':
                config.session_id = std::atoi(optarg);
                break;
            case 'l': {
                std::istringstream list(optarg);
                std::string item;
                // A --logon list replaces any earlier one. More items than
                // QUELM_MAX_LOGON_ANSWERS, or one that does not parse, ends with usage and status
                // 2.
                config.logon_answer_count = 0;
                while (std::getline(list, item, ',')) {
                    if (config.logon_answer_count == QUELM_MAX_LOGON_ANSWERS ||
                        !quelm_sim_parse_logon_answer(item.c_str(),
                                                      &config.logon_answers[config.logon_answer_count++])) {
                        usage(stderr);
                        return 2;
                    }
                }
                break;
            }
            case 'm':
                config.market_details_error = static_cast<int16_t>(std::atoi(optarg));
                break;
            case 'd':
                config.answer_market_details = false;
                break;
            case 'n':
                config.confirm_uploads = false;
                break;
            case 't':
                // Traced frames go to standard output, mixed with the other printed lines.
                config.trace = stdout;
                break;
            case 'S':
                // A non-empty body turns on the statistics requests in the main loop.
                asker.body = optarg;
                break;
            case 'U':
                asker.upload_dir = optarg;
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
    }
    // Stop signals are taken from here on, so a stop as soon as the port is said is one too.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // While blocked, the signals wait in the signalfd instead of ending the process. The loop
    // below reads them, so the counts are still printed on a stop.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    // When the server cannot be created, the process returns 1 before any port is printed.
    quelm_sim_struct *sim = quelm_sim_create(&config);
    if (sim == nullptr) {
        std::fprintf(stderr, "quelm_sim: cannot listen on %s:%u\n", config.bind_address, config.port);
        return 1;
    }
    std::printf("listening on %u\n", quelm_sim_port(sim));
    std::fflush(stdout);
    if (port_file != nullptr) {
        // A port file that cannot be opened is skipped without a message.
        if (FILE *f = std::fopen(port_file, "w")) {
            std::fprintf(f, "%u\n", quelm_sim_port(sim));
            std::fclose(f);
        }
    }
    quelm_sim_start(sim);
    std::string pending;
    bool running = true;
    bool input_open = true;
    while (running) {
        // Once standard input has closed, it stays in the array but asks for no events.
        pollfd fds[2] = {{signal_fd, POLLIN, 0},
                         {STDIN_FILENO, static_cast<short>(input_open ? POLLIN : 0), 0}};
        // The 200 ms timeout lets statistics_step run while no input arrives; a failed poll simply
        // tries again.
        if (poll(fds, 2, 200) < 0)
            continue;
        // A pending signal ends the loop without the signal being read.
        if (fds[0].revents & POLLIN)
            break;
        if (input_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[512];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            // End of input or a read error stops reading standard input, but the server keeps
            // running until a signal, quit or the end of the statistics.
            if (n <= 0) {
                input_open = false;
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            // pending keeps a partial line until its newline arrives. After "quit", the rest of
            // the buffer is left unrun.
            for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
                running = command(sim, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (!asker.body.empty() && statistics_step(sim, &asker))
            break;
    }
    quelm_sim_stop(sim);
    print_counts(sim, stdout);
    // Without --statistics there is nothing to wait for; with it, all three reports must have been
    // answered.
    const bool answered = asker.body.empty() || asker.next == STATISTICS_REQUEST_COUNT;
    if (!answered)
        std::fprintf(stderr, "quelm_sim: stopped before every answer came (%zu of %zu)\n", asker.next,
                     STATISTICS_REQUEST_COUNT);
    // Exit status 0 needs no frame errors, no failed answers or uploads, and every asked report
    // answered.
    const bool clean = quelm_sim_counts(sim).errors == 0 && asker.failures == 0 && answered;
    quelm_sim_destroy(sim);
    return clean ? 0 : 1;
}
