// vesk: the operator's console for the gateways of one broker id on this machine.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_input.h"
#include "vesk_getopt.h"
#include "vesk_globals.h"
#include "vesk_linux.h"
#include "vesk_registry.h"

namespace {

constexpr const char *FUNCTION = "main";

// A console that cannot work says why, on the terminal and in its log, and ends with this status.
int unusable(const std::string &reason) {
    std::printf("\n%s VESK will exit.\n", reason.c_str());
    VESK_LOG(vesk::pcLoggerObject, LogSystemError, FUNCTION, "%s VESK will exit.", reason.c_str());
    return EXIT_FAILURE;
}

// Start-up from the registry, then the main menu; the exit status.
int run(vesk::CVESKLinux &console) {
    using namespace vesk;
    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION, "Registry directory is %s", RegistryDirectory().c_str());
    if (!RegistryDirectoryNote().empty()) {
        VESK_LOG(pcLoggerObject, LogPrev, FUNCTION, "%s and is not used.", RegistryDirectoryNote().c_str());
        return unusable(RegistryDirectoryNote() +
                        ": it must be the absolute path of the registry directory.");
    }

    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION, "Initializing all members.");
    console.init_all_members();
    VESK_LOG(pcLoggerObject, LogPrev, FUNCTION, "Done.");
    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION, "Reading path of common config file from registry.");
    console.GetCommonConfigFilePath();
    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION,
             "Initializing types of market, configuration file paths and port numbers.from registry.");
    console.InitTypesOfMarketsConfigFilePathsAndPorts();
    // Menus over a registry that cannot be read could do nothing.
    const std::string registry = console.RegistryPath();
    if (const int error = RegistryFileError(registry); error != 0) {
        return unusable(Format("VESK could not read ZEM registry file [%s]: %s.", registry.c_str(),
                               std::strerror(error)));
    }

    console.MainMenu(StandardInput());
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace vesk;
    // A gateway that drops its console connection must not end the console.
    std::signal(SIGPIPE, SIG_IGN);

    std::string broker_id;
    GetMemberID(argc, argv, broker_id);
    if (broker_id.empty()) {
        std::printf("\n%s\n",
                    "Member ID could not be retrieved from command line arguments. VESK will exit.");
        print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "vesk");
        return 0;
    }

    auto *console = new CVESKLinux(broker_id);
    cVESKLinux = console;
    pcLoggerObject = console->logger;
    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION, "cVESKLinux object created.");
    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION, " VESK Version : %s", std::string(VESK_VERSION).c_str());
    VESK_LOG(pcLoggerObject, LogActivity, FUNCTION, "No. of command line arguments = [%d]", argc);
    for (int i = 0; i < argc; ++i)
        VESK_LOG(pcLoggerObject, LogPrev, FUNCTION, "Argument#%d is %s", i, argv[i]);

    const int status = run(*console);

    std::fflush(stdout);
    delete console->logger;
    pcLoggerObject = nullptr;
    delete console;
    cVESKLinux = nullptr;
    return status;
}
