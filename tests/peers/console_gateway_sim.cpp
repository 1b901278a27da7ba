// console_gateway_sim: a gateway's two console ports as a program, for trying the console tool by
// hand: prints "realtime <port> interactive <port>" and serves until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fake_console_gateway.h"

namespace {

// Set by the signal handler and read by the main loop; volatile sig_atomic_t keeps that store and
// load well defined across the handler.
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) {
    stop_requested = 1;
}

// Shared by --help, which prints to stdout and exits 0, and by argument errors, which print to
// stderr and exit 2.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: console_gateway_sim [options]\n"
                 "  --box-version N        version frame value (default 70202)\n"
                 "  --short                2-byte user id layout (default 4-byte)\n"
                 "  --box ID:STATUS        a box of the box listing (repeatable)\n"
                 "  --user ID:STATUS       a user of the user listing (repeatable)\n"
                 "  --event CODE:USER:EXTRA  an event replayed to each realtime client (repeatable)\n"
                 "  --live N               then N live events, one every --live-interval-ms (default 500)\n"
                 "  --piece-size N         send frames in pieces of N bytes, --piece-delay-ms apart\n"
                 "  --version-delay-ms N   wait before the version frame\n"
                 "  --silent               accept connections, send nothing\n");
}

}  // namespace

int main(int argc, char **argv) {
    fake_console::config settings;
    // The short option string is empty, so options are recognised only by their long names, each
    // mapped to the letter in its fourth field.
    const option options[] = {{"box-version", required_argument, nullptr, 'V'},
                              {"short", no_argument, nullptr, 's'},
                              {"box", required_argument, nullptr, 'b'},
                              {"user", required_argument, nullptr, 'u'},
                              {"event", required_argument, nullptr, 'e'},
                              {"live", required_argument, nullptr, 'l'},
                              {"live-interval-ms", required_argument, nullptr, 'i'},
                              {"piece-size", required_argument, nullptr, 'p'},
                              {"piece-delay-ms", required_argument, nullptr, 'd'},
                              {"version-delay-ms", required_argument, nullptr, 'D'},
                              {"silent", no_argument, nullptr, 'S'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    int letter;
    while ((letter = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        int a = 0, b = 0, c = 0;
        switch (letter) {
            case 'V':
                // atoi gives 0 for text that is not a number and reports no error.
                settings.box_version = std::atoi(optarg);
                break;
            case 's':
                settings.long_layout = false;
                break;
            case 'b':
                // Both numbers must parse, or the program prints usage and exits with status 2.
                // The values are cast to 16-bit unsigned.
                if (std::sscanf(optarg, "%d:%d", &a, &b) != 2)
                    return usage(stderr), 2;
                settings.boxes.push_back({static_cast<uint16_t>(a), static_cast<uint16_t>(b)});
                break;
            case 'u':
                if (std::sscanf(optarg, "%d:%d", &a, &b) != 2)
                    return usage(stderr), 2;
                settings.users.push_back({a, static_cast<uint16_t>(b)});
                break;
            case 'e':
                if (std::sscanf(optarg, "%d:%d:%d", &a, &b, &c) != 3)
                    return usage(stderr), 2;
                // The initialiser puts the current time first, then the second number, the first
                // and the third, so --event 2073:101:5 pushes {now, 101, 2073, 5}.
                settings.events.push_back(
                    {static_cast<int32_t>(time(nullptr)), b, static_cast<uint16_t>(a), c});
                break;
            case 'l':
                settings.live_events = std::atoi(optarg);
                break;
            case 'i':
                settings.live_interval_ms = std::atoi(optarg);
                break;
            case 'p':
                settings.piece_size = std::atoi(optarg);
                break;
            case 'd':
                settings.piece_delay_ms = std::atoi(optarg);
                break;
            case 'D':
                settings.version_delay_ms = std::atoi(optarg);
                break;
            case 'S':
                settings.silent = true;
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
    }
    // The handlers only set the flag. Ignoring SIGPIPE makes a write to a console client that has
    // gone away return an error instead of ending the process.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    fake_console::gateway ports(settings);
    if (!ports.start()) {
        std::fprintf(stderr, "console_gateway_sim: cannot listen\n");
        return 1;
    }
    // Flushed at once, so a parent reading the pipe learns both ports without waiting for exit.
    std::printf("realtime %d interactive %d\n", ports.realtime_port(), ports.interactive_port());
    std::fflush(stdout);
    // pause returns after each handled signal, and the loop ends once one of the handlers has set
    // the flag.
    while (!stop_requested)
        pause();
    ports.stop();
    // After the ports stop, each stop request the gateway collected is printed on a line of its
    // own.
    for (uint16_t transcode : ports.stop_requests())
        std::printf("stop request %u\n", transcode);
    return 0;
}
