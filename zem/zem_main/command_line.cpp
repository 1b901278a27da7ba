// The gateway's main: options ":vpc:", version and usage texts, redirection of standard output
// and standard error, then one run of the gateway.
#include "zem_main/command_line.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "ki_getopt.h"
#include "ki_status.h"
#include "zem_main/gateway_run.h"
#include "redirect_output.h"
#include "startup_failure.h"
#include "stop_signals.h"
#include "zem_main/zem_version.h"

namespace {

constexpr const char *DEFAULT_OUTPUT_FILE = "zem_text_log_default.txt";

void print_version() {
    printf("\nZem Application Version: %s \nCompiled on %s at %s\n", zem_version_text(), zem_build_date(),
           zem_build_time());
}

void ignore_broken_pipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

int run_gateway(const char *config_path) {
    printf("\nStarting ZEM [%s] with config file [%s]\n", zem_version_text(), config_path);
    // The start line must reach a pipe or file before the descriptors change.
    fflush(stdout);
    if (redirect_output(DEFAULT_OUTPUT_FILE, 3) != KI_SUCCESS) {
        fprintf(stderr, "redirect_output failed. Text messages would be lost\n");
    }
    // A start-up that fails is also said on the terminal, in one line beside its log lines.
    startup_failure_begin("ZEM", redirect_output_original(REDIRECT_STDOUT));
    const zem_gateway_result_struct result = zem_gateway_run(config_path, nullptr);
    startup_failure_report();
    if (result.threads_may_run) {
        // Threads still use the process's objects: end without running any destructor.
        fflush(stdout);
        fflush(stderr);
        _exit(result.exit_code);
    }
    return result.exit_code;
}

}  // namespace

void print_usage(const char *program_name) {
    printf("\nUsage: %s -v|p|c [config-file name]\n", program_name);
    printf("\nOptions:\n");
    printf("\tv: Displays ZEM version\n");
    printf("\tp: Displays Compile time and default parameters\n");
    printf("\tc [config-file name]: Starts ZEM with the specified config file\n");
    fflush(stdout);
}

int zem_main(int argc, char **argv) {
    const char *program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "zem";
    ki::opterr = 0;
    ignore_broken_pipe();
    // Before any thread exists, so that every thread inherits the mask and only the watcher
    // thread takes the stop signals.
    if (zem_stop_signals_block() != KI_SUCCESS) {
        fprintf(stderr, "pthread_sigmask failed: SIGTERM and SIGINT would end the gateway at once\n");
    }
    tzset();

    // Only the first option counts.
    switch (ki::getopt(argc, argv, ":vpc:")) {
        case 'v':
            print_version();
            fflush(stdout);
            return 0;
        case 'p':
            print_version();
            printf("\n\nFlags defined:\n");
            fflush(stdout);
            return 0;
        case 'c':
            return run_gateway(ki::optarg);
        case ':':
            printf("\nArgument missing for option %c\n", ki::optopt);
            print_usage(program_name);
            return KI_USAGE_ERROR;
        case '?':
            printf("\nInvalid option\n");
            print_usage(program_name);
            return KI_USAGE_ERROR;
        default:
            print_usage(program_name);
            return KI_USAGE_ERROR;
    }
}
