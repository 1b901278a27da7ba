// The agent's main: options ":vpc:", version and usage texts, redirection of the standard
// streams, the signal mask, then one run.
#include "zem_agent_main/agent_command_line.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "ki_getopt.h"
#include "ki_status.h"
#include "logger.h"
#include "zem_agent_main/agent_run.h"
#include "zem_agent_main/agent_version.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "redirect_output.h"
#include "startup_failure.h"
#include "stop_signals.h"

namespace {

void print_version() {
    printf("\nZem Agent Version: %s [%d]\nCompiled on %s at %s\n", ZEM_AGENT_VERSION_TEXT,
           ZEM_AGENT_VERSION_NUMBER, zem_agent_build_date(), zem_agent_build_time());
}

// Broken connections are seen by send; SIGTERM and SIGINT are taken by the run's signal watch.
void prepare_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    if (zem_stop_signals_block() != KI_SUCCESS) {
        KI_LOG(nullptr, SYSTEM_ERROR,
               "pthread_sigmask failed: SIGTERM and SIGINT would end the agent at once\n");
    }
}

int run_agent(const char *config_path, const zem_agent_analysis_routines_struct *routines) {
    printf("\nStarting ZEM Agent [%s] with config file [%s]\n", ZEM_AGENT_VERSION_TEXT, config_path);
    fflush(stdout);
    if (redirect_output(ZEM_AGENT_DEFAULT_OUTPUT_FILE, REDIRECT_BOTH) != KI_SUCCESS) {
        KI_LOG(nullptr, SYSTEM_ERROR, "redirect_output failed. Text messages would be lost\n");
    }
    prepare_signals();
    // A start-up that fails is also said on the terminal, in one line beside its log lines.
    startup_failure_begin("ZEM Agent", redirect_output_original(REDIRECT_STDOUT));
    const zem_agent_run_result_struct result = zem_agent_run(config_path, ZEM_AGENT_SESSION_FILE, routines);
    startup_failure_report();
    fflush(stdout);
    fflush(stderr);
    if (result.threads_may_run) {
        // Threads still use the run's objects: end without running any destructor.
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

int zem_agent_main(int argc, char **argv, const zem_agent_analysis_routines_struct *routines) {
    const char *program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "zem_agent";
    ki::opterr = 0;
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
            return run_agent(ki::optarg, routines);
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
