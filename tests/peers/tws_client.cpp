// tws_client: the scripted trader workstation. By default it runs a script (the built-in demo or
// --script FILE) as one user and prints every message; with --load it drives many connections and
// prints round-trip percentiles, throughput and losses (with --duration for a time, with a window
// line every --report-every seconds); with --burst-listen the connections only sign on and receive
// the exchange's burst, reported in the same form with delivery latencies. Exit status 0 when
// everything was answered (or delivered) and the gateway's frames were intact and in sequence.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ki_status.h"
#include "peer_market.h"
#include "tws_burst.h"
#include "tws_load.h"
#include "tws_script.h"
#include "tws_session.h"

namespace {

// Prints the whole option and script reference in one call, to stdout for --help and to stderr
// after a usage error.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: tws_client [options]\n"
                 "  --address ADDRESS     gateway client port address (default 127.0.0.1)\n"
                 "  --port N | --port-file PATH   client port, or a file whose first line holds it\n"
                 "  --market CM|FO|CD|SLBM|RDM   market (default FO)\n"
                 "  --user-id-size 2|4    user id width (default by market)\n"
                 "  --user ID             user id of the script (default 1001)\n"
                 "  --password TEXT       sign-on password\n"
                 "  --broker ID           broker id (member id) in sign-on and orders\n"
                 "  --timeout-ms N        longest wait for one answer (default 5000)\n"
                 "  --script FILE         script to run instead of the built-in demo (see below)\n"
                 "  --quiet               no transcript\n"
                 "load mode:\n"
                 "  --load                run load instead of a script\n"
                 "  --clients N           connections, users from --user upward (default 1)\n"
                 "  --messages N          order requests per client (default 1000)\n"
                 "  --rate R              total requests per second (default: closed loop)\n"
                 "  --window N            closed loop: outstanding requests per client (default 1)\n"
                 "  --cycle               enter, modify and cancel each order (default: entries only); an\n"
                 "                        order that trades is left alone, and the exchange's refusal of a\n"
                 "                        change sent before its trade came is counted apart, not as rejected\n"
                 "  --drain-ms N          give up after N ms without progress (default 5000)\n"
                 "  --no-logoff           do not log the clients off at the end\n"
                 "  --duration S          send for S seconds instead of a count (--messages is ignored)\n"
                 "  --report-every S      print a window line every S seconds\n"
                 "  --reconnect           timed run: sign on again after the gateway closes a connection\n"
                 "  --answer-timeout-ms N timed run: give a request up after N ms without answer (default 10000)\n"
                 "  --first-reference N   order reference of each client's first request (default 1)\n"
                 "burst listening mode (--clients, --user, --drain-ms and --no-logoff apply too):\n"
                 "  --burst-listen N      sign on, then receive a burst of N trade confirmations per client\n"
                 "  --ready-file PATH     written once every client is signed on\n"
                 "script: one step per line, each waiting for its answer before the next is sent; blank lines\n"
                 "and lines starting with # are skipped. A trailing expect=ERROR makes a step pass only when its\n"
                 "answer carries that error code (default 0: accepted), an order step's only when it is the\n"
                 "refusal.\n"
                 "  signon [PASSWORD]                 sign-on 2300, answer 2301\n"
                 "  sysinfo                           system information request 1600, answer 1601\n"
                 "  order buy|sell VOLUME PRICE [SYMBOL]  order entry 2000, answer 2073 (refusal 2231);\n"
                 "                                    PRICE like 100.25\n"
                 "  modify N VOLUME PRICE             modifies the script's Nth order: 2040, answer 2074 (2042)\n"
                 "  cancel N                          cancels the script's Nth order: 2070, answer 2075 (2072)\n"
                 "  wait MS                           stays signed on MS milliseconds (0 to 600000), printing\n"
                 "                                    what arrives; prints \"user ID wait MS ms\" first\n"
                 "  await TRANSCODE                   waits up to --timeout-ms for a message of that transcode\n"
                 "                                    (an exchange's event, say), printing what arrives; prints\n"
                 "                                    \"user ID await TRANSCODE\" first\n"
                 "  logoff                            logoff 2320; waits for the gateway to close the connection\n"
                 "built-in demo: signon, sysinfo, order buy 10 100.00, order sell 5 101.50, modify 1 20 100.25,\n"
                 "cancel 1, logoff. The transcript has a line per message: user ID -> (sent) or <- (received).\n");
}

// Accepts only a base-10 number that fills the whole text and lies within low to high, both
// inclusive. "80x" and "" fail. A value outside long's range comes back clamped by strtol and then
// fails the range test.
bool parse_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

// Appends the file's contents to text. It returns false only when the file cannot be opened, and
// the loop stops at the first read that returns nothing.
bool read_file(const char *path, std::string *text) {
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // With SIGPIPE ignored, a write to a socket the gateway has closed returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    tws_client_config_struct config = tws_client_default_config();
    // Script mode prints a transcript to stdout by default. --quiet clears it, and the load and
    // burst modes clear it too.
    config.transcript = stdout;
    tws_load_config_struct load = tws_load_default_config();
    const char *script_path = nullptr;
    const char *port_file = nullptr;
    bool load_mode = false;
    // Zero means burst mode was not asked for. --burst-listen accepts only 1 or more.
    int burst_per_user = 0;
    const char *ready_file = nullptr;
    bool width_given = false;
    bool port_given = false;
    int32_t user_id = 1001;
    // Long options only: the short-option string is empty, so the characters here serve just as
    // switch labels.
    static const option options[] = {
        {"address", required_argument, nullptr, 'a'},      {"port", required_argument, nullptr, 'p'},
        {"port-file", required_argument, nullptr, 'f'},    {"market", required_argument, nullptr, 'm'},
        {"user-id-size", required_argument, nullptr, 'u'}, {"user", required_argument, nullptr, 'U'},
        {"password", required_argument, nullptr, 'w'},     {"broker", required_argument, nullptr, 'b'},
        {"timeout-ms", required_argument, nullptr, 't'},   {"script", required_argument, nullptr, 's'},
        {"quiet", no_argument, nullptr, 'q'},              {"load", no_argument, nullptr, 'L'},
        {"clients", required_argument, nullptr, 'c'},      {"messages", required_argument, nullptr, 'n'},
        {"rate", required_argument, nullptr, 'r'},         {"window", required_argument, nullptr, 'W'},
        {"cycle", no_argument, nullptr, 'C'},              {"drain-ms", required_argument, nullptr, 'd'},
        {"no-logoff", no_argument, nullptr, 'N'},          {"help", no_argument, nullptr, 'h'},
        {"burst-listen", required_argument, nullptr, 'B'}, {"ready-file", required_argument, nullptr, 'R'},
        {"duration", required_argument, nullptr, 'D'},     {"report-every", required_argument, nullptr, 'E'},
        {"reconnect", no_argument, nullptr, 'X'},          {"answer-timeout-ms", required_argument, nullptr, 'A'},
        {"first-reference", required_argument, nullptr, 'F'}, {nullptr, 0, nullptr, 0}};
    int option_char = 0;
    long v = 0;
    bool ok = true;
    // Parsing stops at the first bad value. An unknown option reaches the default case and also
    // clears ok.
    while (ok && (option_char = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (option_char) {
            // A text option must fit with its terminator, so its length must be below the field's
            // size. A longer one fails instead of being cut.
            case 'a': ok = std::strlen(optarg) < sizeof config.address; if (ok) std::strcpy(config.address, optarg); break;
            // The comma expression assigns the port only when the number parses. port_given is set
            // either way, but a failed parse has already cleared ok.
            case 'p': ok = parse_number(optarg, 1, 65535, &v) && (config.port = uint16_t(v), true); port_given = true; break;
            case 'f': port_file = optarg; break;
            // A market name that is not recognised gives 0 or less and is refused.
            case 'm': config.market_type = peer_market_parse(optarg); ok = config.market_type > 0; break;
            case 'u': ok = parse_number(optarg, 2, 4, &v) && (config.user_id_size = int(v), true); width_given = true; break;
            case 'U': ok = parse_number(optarg, 1, 2147483647, &v) && (user_id = int32_t(v), true); break;
            case 'w': ok = std::strlen(optarg) < sizeof config.password; if (ok) std::strcpy(config.password, optarg); break;
            case 'b': ok = std::strlen(optarg) < sizeof config.broker_id; if (ok) std::strcpy(config.broker_id, optarg); break;
            case 't': ok = parse_number(optarg, 1, 3600000, &v) && (config.timeout_ms = int(v), true); break;
            case 's': script_path = optarg; break;
            case 'q': config.transcript = nullptr; break;
            case 'L': load_mode = true; break;
            case 'c': ok = parse_number(optarg, 1, 4096, &v) && (load.clients = int(v), true); break;
            case 'n': ok = parse_number(optarg, 0, 100000000, &v) && (load.messages_per_client = int(v), true); break;
            // Non-numeric text gives 0 from atof and is refused, so only a positive rate turns on
            // rate mode.
            case 'r': load.rate = std::atof(optarg); ok = load.rate > 0; break;
            case 'W': ok = parse_number(optarg, 1, 65535, &v) && (load.window = int(v), true); break;
            case 'C': load.cycle = true; break;
            case 'd': ok = parse_number(optarg, 1, 3600000, &v) && (load.drain_ms = int(v), true); break;
            case 'N': load.logoff = false; break;
            case 'B': ok = parse_number(optarg, 1, 100000000, &v) && (burst_per_user = int(v), true); break;
            case 'R': ready_file = optarg; break;
            // Seconds become milliseconds here. The upper bound of 86400 s gives 86,400,000, which
            // fits an int.
            case 'D': ok = parse_number(optarg, 1, 86400, &v) && (load.duration_ms = int(v * 1000), true); break;
            case 'E': ok = parse_number(optarg, 1, 86400, &v) && (load.report_interval_ms = int(v * 1000), true); break;
            case 'X': load.reconnect = true; break;
            case 'A': ok = parse_number(optarg, 1, 3600000, &v) && (load.answer_timeout_ms = int(v), true); break;
            case 'F': ok = parse_number(optarg, 1, 2147483647, &v) && (load.first_reference = uint32_t(v), true); break;
            case 'h': usage(stdout); return 0;
            default: ok = false; break;
        }
    }
    // A port file overrides --port. Only its first line is read, so "40123\nrest" gives port
    // 40123, and a file without a newline is read whole.
    if (ok && port_file) {
        std::string text;
        ok = read_file(port_file, &text) && parse_number(text.substr(0, text.find('\n')).c_str(), 1, 65535, &v);
        if (ok) config.port = uint16_t(v);
        port_given = ok;
    }
    // A port is required from one of the two sources, and stray positional arguments are refused.
    // Usage errors exit with 2 and test failures with 1.
    if (!ok || !port_given || optind != argc) {
        usage(stderr);
        return 2;
    }
    // The user-id width defaults per market. An explicit width is then checked against the market,
    // because not every pairing exists.
    if (!width_given) config.user_id_size = peer_market_default_user_id_size(config.market_type);
    if (!peer_market_get(config.market_type, config.user_id_size)) {
        std::fprintf(stderr, "tws_client: the market does not use %d-byte user ids\n", config.user_id_size);
        return 2;
    }

    // Burst mode wins over --load and scripts. It borrows the load settings for client count, idle
    // time and logoff, and starts at --user.
    if (burst_per_user > 0) {
        tws_burst_config_struct burst = tws_burst_default_config();
        burst.clients = load.clients;
        burst.first_user_id = user_id;
        burst.per_user = burst_per_user;
        burst.idle_ms = load.drain_ms;
        burst.logoff = load.logoff;
        burst.ready_file = ready_file;
        config.transcript = nullptr;
        tws_burst_report_struct report;
        const int rc = tws_client_run_burst(&config, &burst, &report);
        tws_burst_print(&report, stdout);
        return rc == KI_SUCCESS ? 0 : 1;
    }
    // The load report is printed even when the run fails. Exit status 0 is returned only on
    // KI_SUCCESS.
    if (load_mode) {
        load.first_user_id = user_id;
        config.transcript = nullptr;
        load.report_out = stdout;
        tws_load_report_struct report;
        const int rc = tws_client_run_load(&config, &load, &report);
        tws_load_print(&report, stdout);
        return rc == KI_SUCCESS ? 0 : 1;
    }

    // static keeps the step array out of main's stack frame.
    static tws_step_struct steps[TWS_MAX_STEPS];
    int count = 0;
    if (script_path) {
        std::string text;
        char error[200];
        if (!read_file(script_path, &text)) {
            std::fprintf(stderr, "tws_client: cannot read %s\n", script_path);
            return 2;
        }
        // A parse failure reports the script path and the parser's message, and exits with 2
        // before any connection is made.
        if (tws_script_parse(text.c_str(), steps, TWS_MAX_STEPS, &count, error, sizeof error) != KI_SUCCESS) {
            std::fprintf(stderr, "tws_client: %s: %s\n", script_path, error);
            return 2;
        }
    } else {
        // Without --script, the built-in demo described in the usage text is run.
        count = tws_script_default(steps, TWS_MAX_STEPS);
    }
    tws_script_result_struct result;
    const int rc = tws_client_run_script(&config, user_id, steps, count, &result);
    // The summary is printed whether or not the script passed. The first error follows on its own
    // line when it failed.
    std::printf("steps %d/%d orders %d modifications %d cancellations %d trades %d login count %d frames %llu "
                "invitations %llu%s\n",
                result.steps_done, count, result.orders_confirmed, result.modifications, result.cancellations,
                result.trades, result.login_count, static_cast<unsigned long long>(result.gateway_frames),
                static_cast<unsigned long long>(result.invitations),
                result.closed_by_gateway ? " closed by the gateway" : "");
    if (rc != KI_SUCCESS) std::printf("FAILED: %s\n", result.first_error);
    return rc == KI_SUCCESS ? 0 : 1;
}
