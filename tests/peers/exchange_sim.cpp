// exchange_sim: the simulated gateway router and trading host (or, with --passthrough, a stand-in
// for the gateway's client port) on loopback. Prints "listening on <port>", answers until SIGINT,
// SIGTERM or "quit" on standard input, then prints what the recorder counted; the exit status is 0
// only when every frame it received was intact and in sequence.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange_sim_core.h"
#include "peer_market.h"
#include "peer_messages.h"
#include "peer_recorder.h"

namespace {

// The format has one %d, filled with SIM_NO_SUCH_ORDER_ERROR inside the --reject-error text.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: exchange_sim [options]\n"
                 "  --port N              listening port, 0 for any free one (default 0)\n"
                 "  --host-port N         also listen on a host port and announce it in the router's answer\n"
                 "  --bind ADDRESS        listening address (default 127.0.0.1)\n"
                 "  --announce ADDRESS    trading-host address in the router's answer (default: --bind)\n"
                 "  --port-file PATH      write the listening port(s) to PATH\n"
                 "  --market CM|FO|CD|SLBM|RDM   market (default FO)\n"
                 "  --user-id-size 2|4    user id width (default by market)\n"
                 "  --passthrough         accept trader workstations directly (client-side protocol)\n"
                 "  --flow-control N      passthrough: messages per invitation (default 10)\n"
                 "  --box-id N            box id in the answers (default: the gateway's)\n"
                 "  --base-rate N         base rate count in BOX_PARAMETERS_OUT (default 1000)\n"
                 "  --max-users N         maximum users per box (default 16)\n"
                 "  --signon-key TEXT     8-character sign-on value of the router's answer\n"
                 "  --refuse STEP=CODE    refuse router|box|user|sysinfo|logoff with an error code\n"
                 "  --compress N          LZO1Z-compress every Nth user answer (1: all)\n"
                 "  --trade-every N       fill every Nth order entry with a trade\n"
                 "  --journal-streams N   journal streams announced at sign-on (default 0)\n"
                 "  --journal-records N   made-up records replayed per stream on a journal download (default 0:\n"
                 "                        with journal streams, the answers kept of the user since the time asked)\n"
                 "  --journal-replay LIST transcodes the records wrap, cycled (e.g. 2073,2222,6501; default 2073)\n"
                 "  --reject-volume N     refuse orders, spreads and exercise requests of this volume\n"
                 "  --reject-every N      refuse every Nth of them\n"
                 "  --reject-error CODE   error code of a refusal (default 16004); a modification or\n"
                 "                        cancellation of an order cancelled, filled or not known: %d\n"
                 "  --fault KIND@SEQ      bad-length|bad-md5|short-frame|seq-gap|silence|close on the frame\n"
                 "                        with that sequence number (0: the router's answer)\n"
                 "  --accept-delay-ms N   accept connections only N ms after they arrive\n"
                 "  --answer-delay-ms N   answer users' requests on the host link N ms after taking them\n"
                 "  --host-receive-buffer BYTES  receive buffer of the host links (default: the system's)\n"
                 "  --router-close        close the router connection after answering\n"
                 "  --echo-password       keep the user's password in the sign-on answer (2301)\n"
                 "  --trace               print every frame\n"
                 "standard input: rate PERCENT | signoff [ERROR] | close | burst PER_USER [USER] | stats | quit\n"
                 "  pause | resume              stop reading the host links, and read them again to their end\n"
                 "  burst PER_USER [USER]       trade confirmations to each signed-on user (or USER), each\n"
                 "                              filling a lot of his open order (one is booked when he has\n"
                 "                              none), numbered 1 to PER_USER in the order number\n"
                 "  refuse STEP=CODE            from now on as --refuse (CODE 0 accepts again)\n"
                 "  news TRANSCODE LABEL TEXT   6501, 6511, 6521, 6531, 6571 or 5295 to every signed-on user\n"
                 "  giveup USER [TRANSCODE]     4506 (default) or 4507 about the user's latest order\n"
                 "  event USER TRANSCODE        any message the exchange builds, to a user (0: all)\n",
                 SIM_NO_SUCH_ORDER_ERROR);
}

// Prints the recorder's counts for fixed lists of request and answer transcodes, skipping each
// count of zero, as in "requests: 2300=1 2000=3". Transcodes outside these lists are not printed.
// A totals line follows, and then the first error when the recorder kept one.
void print_counts(exchange_sim_struct *sim, FILE *out) {
    peer_recorder_struct *r = exchange_sim_recorder(sim);
    static constexpr uint16_t requests[] = {2400, 23000, 23506, 23004, 2300, 1600, 2320, 23002, 20000, 20040,
                                            20060, 20070, 2000, 2040, 2060, 2070, 2100, 2102, 2104, 2106,
                                            2118, 4000, 4005, 4008, 7000};
    static constexpr uint16_t answers[] = {
        2401,  23001, 23007, 2301,  1601,  2321,  23003, 20073, 20074, 20075, 20222, 20231, 20042, 20072, 20012,
        2073,  2074,  2075,  2222,  2231,  2042,  2072,  2012,  2170,  2212,  9002,  2124,  2125,  2126,  2127,
        2130,  2131,  2132,  2133,  2136,  2154,  2155,  2156,  4000,  4002,  4005,  4007,  4008,  4010,  4506,
        4507,  5295,  6501,  6511,  6521,  6531,  6571,  7011,  7021,  7031,  15000, 23504, 20322};
    std::fprintf(out, "requests:");
    for (uint16_t t : requests) {
        if (peer_recorder_requests(r, t)) {
            std::fprintf(out, " %u=%llu", t, static_cast<unsigned long long>(peer_recorder_requests(r, t)));
        }
    }
    std::fprintf(out, "\nanswers:");
    for (uint16_t t : answers) {
        if (peer_recorder_responses(r, t)) {
            std::fprintf(out, " %u=%llu", t, static_cast<unsigned long long>(peer_recorder_responses(r, t)));
        }
    }
    peer_recorder_totals_struct totals;
    peer_recorder_totals(r, &totals);
    std::fprintf(out,
                 "\nframes received %llu sent %llu compressed %llu; errors: length %llu digest %llu sequence %llu "
                 "message %llu protocol %llu\n",
                 static_cast<unsigned long long>(totals.frames_received),
                 static_cast<unsigned long long>(totals.frames_sent),
                 static_cast<unsigned long long>(totals.compressed_sent),
                 static_cast<unsigned long long>(totals.errors[PEER_ERROR_LENGTH]),
                 static_cast<unsigned long long>(totals.errors[PEER_ERROR_CHECKSUM]),
                 static_cast<unsigned long long>(totals.errors[PEER_ERROR_SEQUENCE]),
                 static_cast<unsigned long long>(totals.errors[PEER_ERROR_MESSAGE]),
                 static_cast<unsigned long long>(totals.errors[PEER_ERROR_PROTOCOL]));
    // The recorder fills the buffer; an empty first character means it kept no error.
    char first[256];
    peer_recorder_first_error(r, first, sizeof first);
    if (first[0]) std::fprintf(out, "first error: %s\n", first);
    std::fflush(out);
}

// Accepts only a whole base-10 number within [low, high]. "12" passes, while "", "12x" and
// out-of-range values fail and leave out unchanged.
bool parse_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

// One command line from standard input; false on "quit".
bool run_command(exchange_sim_struct *sim, char *line) {
    // Only the verb and the first argument are cut here; later tokens are taken with the same save
    // pointer inside the matching branch.
    char *save = nullptr;
    const char *verb = strtok_r(line, " \t\r\n", &save);
    const char *arg = strtok_r(nullptr, " \t\r\n", &save);
    long value = 0;
    // A blank line does nothing and keeps the loop going.
    if (!verb) return true;
    if (std::strcmp(verb, "quit") == 0) return false;
    // A verb whose argument is missing or out of range matches no branch and ends in the last one,
    // reported as an unknown command.
    if (std::strcmp(verb, "rate") == 0 && arg && parse_number(arg, -32768, 32767, &value)) {
        exchange_sim_send_rate_control(sim, static_cast<int16_t>(value));
    } else if (std::strcmp(verb, "signoff") == 0 && (!arg || parse_number(arg, -32768, 32767, &value))) {
        exchange_sim_send_box_signoff(sim, static_cast<int16_t>(value));
    } else if (std::strcmp(verb, "close") == 0) {
        exchange_sim_close_host(sim);
    } else if (std::strcmp(verb, "pause") == 0) {
        exchange_sim_pause_reading(sim);
    } else if (std::strcmp(verb, "resume") == 0) {
        exchange_sim_resume_reading(sim);
    } else if (std::strcmp(verb, "refuse") == 0 && arg) {
        int step = 0;
        int16_t code = 0;
        if (exchange_sim_parse_step_refusal(arg, &step, &code)) {
            exchange_sim_refuse(sim, step, code);
        } else {
            std::fprintf(stderr, "refuse: takes STEP=CODE\n");
        }
    } else if (std::strcmp(verb, "burst") == 0 && arg && parse_number(arg, 1, 10000000, &value)) {
        const char *user = strtok_r(nullptr, " \t\r\n", &save);
        long user_id = 0;
        // When no user is given, user_id stays 0; a user that is not a positive number is reported
        // and nothing is sent.
        if (!user || parse_number(user, 1, 2147483647L, &user_id)) {
            exchange_sim_send_burst(sim, static_cast<int>(value), static_cast<int32_t>(user_id));
        } else {
            std::fprintf(stderr, "burst: takes PER_USER [USER]\n");
        }
    } else if (std::strcmp(verb, "news") == 0 && arg && parse_number(arg, 0, 65535, &value)) {
        const char *label = strtok_r(nullptr, " \t\r\n", &save);
        // The text is the rest of the line after the label, with leading blanks skipped, so it can
        // contain spaces; the label defaults to "SIM".
        const char *text = save ? save + std::strspn(save, " \t") : "";
        exchange_sim_send_news(sim, static_cast<uint16_t>(value), label ? label : "SIM", text);
    } else if (std::strcmp(verb, "giveup") == 0 && arg && parse_number(arg, -2147483647L, 2147483647L, &value)) {
        const char *which = strtok_r(nullptr, " \t\r\n", &save);
        long transcode = TC_GIVEUP_4506_OUT;
        // The transcode defaults to TC_GIVEUP_4506_OUT. An out-of-range transcode makes the
        // command do nothing and print nothing.
        if (!which || parse_number(which, 0, 65535, &transcode)) {
            exchange_sim_send_giveup(sim, static_cast<int32_t>(value), static_cast<uint16_t>(transcode));
        }
    } else if (std::strcmp(verb, "event") == 0 && arg && parse_number(arg, -2147483647L, 2147483647L, &value)) {
        const char *which = strtok_r(nullptr, " \t\r\n", &save);
        long transcode = 0;
        // Only transcodes that exchange_sim_builds accepts are sent; anything else, or a missing
        // transcode, is reported.
        if (which && parse_number(which, 0, 65535, &transcode) && exchange_sim_builds(uint16_t(transcode))) {
            exchange_sim_send_event(sim, static_cast<int32_t>(value), static_cast<uint16_t>(transcode));
        } else {
            std::fprintf(stderr, "event: no message of transcode %s\n", which ? which : "(none)");
        }
    } else if (std::strcmp(verb, "stats") == 0) {
        print_counts(sim, stdout);
    } else {
        std::fprintf(stderr, "unknown command: %s\n", verb);
    }
    return true;
}

// "2073,2222,6501" into the journal's replay kinds.
bool parse_replay(const char *text, exchange_sim_config_struct *config) {
    // Replaces any kinds set earlier. Each entry must be a number from 0 to 65535 that
    // exchange_sim_builds accepts, and at most SIM_MAX_REPLAY_KINDS fit. "2073,2222" gives two
    // kinds and a trailing comma is allowed, while "2073,,2222", "2073x" and an empty list fail.
    config->journal_replay_count = 0;
    for (const char *p = text; *p;) {
        char *end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v < 0 || v > 65535 || !exchange_sim_builds(uint16_t(v)) ||
            config->journal_replay_count == SIM_MAX_REPLAY_KINDS) {
            return false;
        }
        config->journal_replay[config->journal_replay_count++] = static_cast<uint16_t>(v);
        if (*end == ',') ++end;
        else if (*end != 0) return false;
        p = end;
    }
    return config->journal_replay_count > 0;
}

// Writes PATH.tmp and renames it over PATH, so a reader polling for PATH sees either no file or
// the complete one. The second line, the host port, is written only when two is set.
bool write_port_file(const char *path, exchange_sim_struct *sim, bool two) {
    char temporary[4096];
    std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE *f = std::fopen(temporary, "w");
    if (!f) return false;
    std::fprintf(f, "%u\n", exchange_sim_port(sim, 0));
    if (two) std::fprintf(f, "%u\n", exchange_sim_port(sim, 1));
    return std::fclose(f) == 0 && std::rename(temporary, path) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Starts from exchange_sim_default_config; each option overrides one field.
    exchange_sim_config_struct config = exchange_sim_default_config();
    const char *port_file = nullptr;
    bool width_given = false;
    static const option options[] = {
        {"port", required_argument, nullptr, 'p'},         {"host-port", required_argument, nullptr, 'H'},
        {"bind", required_argument, nullptr, 'b'},         {"announce", required_argument, nullptr, 'a'},
        {"port-file", required_argument, nullptr, 'f'},    {"market", required_argument, nullptr, 'm'},
        {"user-id-size", required_argument, nullptr, 'u'}, {"passthrough", no_argument, nullptr, 'P'},
        {"flow-control", required_argument, nullptr, 'F'}, {"box-id", required_argument, nullptr, 'B'},
        {"base-rate", required_argument, nullptr, 'r'},    {"max-users", required_argument, nullptr, 'M'},
        {"signon-key", required_argument, nullptr, 'k'},   {"refuse", required_argument, nullptr, 'R'},
        {"compress", required_argument, nullptr, 'c'},     {"trade-every", required_argument, nullptr, 't'},
        {"fault", required_argument, nullptr, 'x'},        {"accept-delay-ms", required_argument, nullptr, 'd'},
        {"router-close", no_argument, nullptr, 'C'},       {"trace", no_argument, nullptr, 'T'},
        {"echo-password", no_argument, nullptr, 'w'},
        {"journal-streams", required_argument, nullptr, 'j'}, {"journal-records", required_argument, nullptr, 'J'},
        {"journal-replay", required_argument, nullptr, 'y'},  {"reject-volume", required_argument, nullptr, 'v'},
        {"reject-every", required_argument, nullptr, 'e'},    {"reject-error", required_argument, nullptr, 'E'},
        {"answer-delay-ms", required_argument, nullptr, 'D'}, {"host-receive-buffer", required_argument, nullptr, 'S'},
        {"help", no_argument, nullptr, 'h'},               {nullptr, 0, nullptr, 0}};
    int option_char = 0;
    long v = 0;
    bool ok = true;
    // Parsing stops at the first bad option, and the check after the loop then exits with status
    // 2.
    while (ok && (option_char = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (option_char) {
            case 'p': ok = parse_number(optarg, 0, 65535, &v) && (config.port = uint16_t(v), true); break;
            case 'H':
                ok = parse_number(optarg, 0, 65535, &v) && (config.host_port = uint16_t(v), true);
                // --host-port also turns on the second listening port.
                config.second_port = true;
                break;
            // An address must fit in the config's fixed array together with its terminator; longer
            // text is refused, not truncated.
            case 'b': ok = std::strlen(optarg) < sizeof config.bind_address; if (ok) std::strcpy(config.bind_address, optarg); break;
            case 'a': ok = std::strlen(optarg) < sizeof config.announced_address; if (ok) std::strcpy(config.announced_address, optarg); break;
            case 'f': port_file = optarg; break;
            // peer_market_parse gives a positive type for a market it knows; any other result
            // fails the option.
            case 'm': config.market_type = peer_market_parse(optarg); ok = config.market_type > 0; break;
            // Recorded so that the market's default width does not overwrite an explicit one.
            case 'u': ok = parse_number(optarg, 2, 4, &v) && (config.user_id_size = int(v), true); width_given = true; break;
            case 'P': config.passthrough = true; break;
            case 'F': ok = parse_number(optarg, 1, 32767, &v) && (config.flow_control_count = int16_t(v), true); break;
            case 'B': ok = parse_number(optarg, 0, 32767, &v) && (config.box_id = int16_t(v), true); break;
            case 'r': ok = parse_number(optarg, -32768, 32767, &v) && (config.base_rate = int16_t(v), true); break;
            case 'M': ok = parse_number(optarg, -32768, 32767, &v) && (config.max_users = int16_t(v), true); break;
            case 'k':
                // The key may fill the whole field. Shorter keys are zero-padded, and a key of
                // exactly the field's size has no terminator.
                ok = std::strlen(optarg) <= sizeof config.signon_key;
                if (ok) {
                    std::memset(config.signon_key, 0, sizeof config.signon_key);
                    std::memcpy(config.signon_key, optarg, std::strlen(optarg));
                }
                break;
            case 'R': ok = exchange_sim_parse_refusal(optarg, &config); break;
            case 'c': ok = parse_number(optarg, 0, 1000000, &v) && (config.compress_every = int(v), true); break;
            case 't': ok = parse_number(optarg, 0, 1000000, &v) && (config.trade_every = int(v), true); break;
            case 'x':
                // Each --fault fills the next of at most SIM_MAX_FAULTS slots.
                ok = config.fault_count < SIM_MAX_FAULTS &&
                     exchange_sim_parse_fault(optarg, &config.faults[config.fault_count++]);
                break;
            case 'd': ok = parse_number(optarg, 0, 600000, &v) && (config.accept_delay_ms = int(v), true); break;
            case 'D': ok = parse_number(optarg, 0, 600000, &v) && (config.answer_delay_ms = int(v), true); break;
            case 'S':
                ok = parse_number(optarg, 0, 1 << 30, &v) && (config.host_receive_buffer = int(v), true);
                break;
            case 'C': config.router_close = true; break;
            case 'w': config.echo_password = true; break;
            // Tracing prints every frame to standard output, alongside the port lines.
            case 'T': config.trace = stdout; break;
            case 'j': ok = parse_number(optarg, 0, 255, &v) && (config.journal_streams = int(v), true); break;
            case 'J':
                ok = parse_number(optarg, 0, SIM_MAX_JOURNAL_RECORDS, &v) && (config.journal_records = int(v), true);
                break;
            case 'y': ok = parse_replay(optarg, &config); break;
            case 'v': ok = parse_number(optarg, 0, 2147483647L, &v) && (config.reject_volume = int32_t(v), true); break;
            case 'e': ok = parse_number(optarg, 0, 1000000, &v) && (config.reject_every = int(v), true); break;
            case 'E': ok = parse_number(optarg, -32768, 32767, &v) && (config.reject_error = int16_t(v), true); break;
            case 'h': usage(stdout); return 0;
            default: ok = false; break;
        }
    }
    // Leftover positional arguments also count as an error.
    if (!ok || optind != argc) {
        usage(stderr);
        return 2;
    }
    // Applied after all options, so --market and --user-id-size may come in any order.
    if (!width_given) config.user_id_size = peer_market_default_user_id_size(config.market_type);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGINT and SIGTERM are blocked before the simulator is created and started, so any thread it
    // starts inherits the mask. The signals then arrive only through signal_fd, which the loop
    // below polls.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Ignoring SIGPIPE makes a write to a closed peer return an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    exchange_sim_struct *sim = exchange_sim_create(&config);
    // A failed signalfd is reported with the same message as a failed create.
    if (!sim || signal_fd < 0) {
        std::fprintf(stderr, "exchange_sim: cannot listen on %s:%u (or the market and user id width do not match)\n",
                     config.bind_address, config.port);
        return 1;
    }
    // The port is read right after create and flushed before the simulator starts serving, so a
    // parent can learn it at once.
    std::printf("listening on %u\n", exchange_sim_port(sim, 0));
    if (config.second_port) std::printf("host port %u\n", exchange_sim_port(sim, 1));
    std::fflush(stdout);
    // When the port file cannot be written, the simulator is destroyed before exiting with 1.
    if (port_file && !write_port_file(port_file, sim, config.second_port)) {
        std::fprintf(stderr, "exchange_sim: cannot write %s\n", port_file);
        exchange_sim_destroy(sim);
        return 1;
    }
    // Starting is the last set-up step; on failure the program exits 1 without printing counts.
    if (exchange_sim_start(sim) != 0) {
        exchange_sim_destroy(sim);
        return 1;
    }

    bool stdin_open = true;
    char line[256];
    size_t used = 0;
    for (bool running = true; running;) {
        // After standard input reaches end of file, its slot gets fd -1, which poll ignores, so
        // from then on only a signal ends the loop.
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
        // A failed poll, e.g. one interrupted by a signal, is simply retried.
        if (poll(fds, 2, -1) < 0) continue;
        // The signal itself is never read from signal_fd; its readiness alone ends the loop.
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            // Appends after any partial line already held, keeping one byte for the terminator.
            const ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
            if (n <= 0) {
                stdin_open = false;
                continue;
            }
            used += size_t(n);
            line[used] = 0;
            char *newline = nullptr;
            // Runs each complete line and shifts the rest, terminator included, to the front. With
            // "stats\nquit\nra" (13 bytes), stats runs and rest = 13 - 6 = 7 leaves "quit\nra";
            // quit then ends the loop, and "ra" is never run.
            while (running && (newline = std::strchr(line, '\n')) != nullptr) {
                *newline = 0;
                running = run_command(sim, line);
                const size_t rest = used - size_t(newline + 1 - line);
                std::memmove(line, newline + 1, rest + 1);
                used = rest;
            }
            if (used == sizeof line - 1) used = 0;  // an overlong line is dropped
        }
    }
    // The simulator is stopped first, so the counts printed after it are final.
    exchange_sim_stop(sim);
    print_counts(sim, stdout);
    peer_recorder_totals_struct totals;
    peer_recorder_totals(exchange_sim_recorder(sim), &totals);
    exchange_sim_destroy(sim);
    close(signal_fd);
    // The exit status is 0 only when the recorder counted no errors of any kind.
    return totals.error_total == 0 ? 0 : 1;
}
