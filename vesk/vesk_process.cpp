// Gateway processes: running by the file name of their executable in /proc, start through the
// start script or the monitoring service, stop and restart of all gateways.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_input.h"
#include "vesk_globals.h"
#include "vesk_helper.h"
#include "vesk_linux.h"

// The process environment, handed unchanged to the shell that StartApplications spawns.
extern char **environ;

namespace vesk {

namespace {

// In this file the address is only logged and printed, because LocalConnection's Connect is given
// the port alone.
constexpr const char *LOCAL_ADDRESS = "127.0.0.1";
constexpr int MONITORING_PORT = 10001;
// A hook for the test suite only, not a setting of the console: the tests point the start
// request at their own stand-in service on a free port. Operators never set it.
constexpr const char *MONITORING_PORT_VARIABLE = "VESK_TEST_MONITORING_PORT";
// StartApplications_using_monitoring sends this as four big-endian bytes: 0, 0, 0, 130.
constexpr uint32_t START_NON_RUNNING_ZEMS_REQUEST = 130;
// How much of an executable link's target each lookup reads.
constexpr size_t SAFE_TARGET_LIMIT = 1023;
// The substring lookup sees at most this many bytes of a link target, so text lying past that
// point never matches. The file-name lookup reads up to the full buffer.
constexpr size_t UNSAFE_TARGET_LIMIT = 235;

// True only for a non-empty run of ASCII digits: "1234" passes, while "", "12a" and "-5" fail.
// This keeps /proc entries such as "self" out of the scan and keeps signs out of the port.
bool all_digits(const char *text) {
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// Falls back to 10001 when the variable is unset, holds anything but digits, or lies outside 1 to
// 65535. For example, "0" and "70000" both give 10001. A digit string too long for long saturates
// strtol above 65535, so it does too.
int monitoring_port() {
    const char *given = std::getenv(MONITORING_PORT_VARIABLE);
    if (given == nullptr || !all_digits(given))
        return MONITORING_PORT;
    const long port = std::strtol(given, nullptr, 10);
    return port > 0 && port <= 65535 ? static_cast<int>(port) : MONITORING_PORT;
}

// Fails when getcwd does, for instance when the path plus its terminator exceeds the 1024-byte
// buffer. StartApplications then returns without running the script.
bool working_directory(std::string &directory) {
    char buffer[1024];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return false;
    directory = buffer;
    return true;
}

// The operator's one-character answer; end of input answers no.
bool confirmed(ConsoleInput &input, const char *question, CLoggerObject *logger, const char *function,
               const char *no_text, const char *yes_text) {
    std::printf("%s", question);
    // A negative value means end of input. Only 'Y' or 'y' count as yes, so any other character,
    // Enter included, declines.
    const int answer = input.ReadChar();
    if (answer < 0) {
        VESK_LOG(logger, LogActivity, function, "No answer (end of input). %s", no_text);
        return false;
    }
    if (answer != 'Y' && answer != 'y') {
        VESK_LOG(logger, LogActivity, function, "User has typed %c. %s", answer, no_text);
        return false;
    }
    VESK_LOG(logger, LogActivity, function, "User has typed %c. %s", answer, yes_text);
    return true;
}

}  // namespace

// This is the name the file-name lookup compares against: "zem_ip_", the market's short name, "_"
// and the broker id. A type that valid_market_type rejects yields just "_" followed by the broker
// id.
std::string CVESKLinux::GatewayExecutableName(int type) const {
    if (!valid_market_type(type))
        return "_" + broker_id;
    return "zem_ip_" + std::string(MARKET_SHORT_NAME_BY_TYPE[static_cast<size_t>(type)]) + "_" + broker_id;
}

// Returns 1 when /proc holds a process whose executable file name equals the gateway name, else 0.
int CVESKLinux::zem_status_query(int type) {
    constexpr const char *FUNCTION = "CVESKLinux::zem_status_query";
    const std::string name = GatewayExecutableName(type);
    VESK_LOG(logger, LogActivity, FUNCTION, "Checking status for %s.", name.c_str());
    if (GetProcessIDSafe(name) != 0) {
        VESK_LOG(logger, LogActivity, FUNCTION, "%s status is running.", name.c_str());
        return 1;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "%s status is not running.", name.c_str());
    return 0;
}

// Walks the numeric entries of /proc and reads each process's exe link. Returns the id of the
// first process, in readdir order, whose target the predicate accepts, or 0 when none does or
// /proc cannot be opened.
int CVESKLinux::ScanProcesses(const char *function, const std::string &wanted, size_t target_limit,
                              bool (*matches)(std::string_view target, const std::string &wanted)) {
    DIR *processes = opendir("/proc/");
    if (processes == nullptr)
        return 0;
    int found = 0;
    while (const dirent *entry = readdir(processes)) {
        if (!all_digits(entry->d_name))
            continue;
        const std::string directory = std::string("/proc/") + entry->d_name + "/";
        DIR *process = opendir(directory.c_str());
        if (process == nullptr) {
            VESK_LOG(logger, LogError, function, "Dir %s opening failed \n", directory.c_str());
            continue;
        }
        char target[SAFE_TARGET_LIMIT];
        // readlinkat writes no terminator and truncates a longer target to the limit, so only the
        // length it returns bounds the view handed to matches.
        const ssize_t length =
            readlinkat(dirfd(process), "exe", target, std::min(target_limit, sizeof target));
        closedir(process);
        // A length of -1 means the link could not be read, as for another user's process without
        // permission. Such processes are passed over without a log line.
        if (length <= 0 || !matches(std::string_view(target, static_cast<size_t>(length)), wanted))
            continue;
        VESK_LOG(logger, LogActivity, function, "[%s] Found. PROCESS ID is [%s]", wanted.c_str(),
                 entry->d_name);
        // The directory name already passed all_digits, so atoi yields the process id.
        found = std::atoi(entry->d_name);
        break;
    }
    closedir(processes);
    return found;
}

int CVESKLinux::GetProcessIDSafe(const std::string &name) {
    // The executable's file name, after the link target's last "/", without regard to case.
    const auto matches = [](std::string_view target, const std::string &wanted) {
        // Example: target "/usr/bin/Abc" matches wanted "abc", since "Abc" and "abc" have the same
        // length and compare equal ignoring case. "/usr/bin/abcd" does not match, and a target
        // with no "/" never matches.
        const size_t slash = target.rfind('/');
        if (slash == std::string_view::npos)
            return false;
        const std::string_view file = target.substr(slash + 1);
        return file.size() == wanted.size() && strncasecmp(file.data(), wanted.data(), file.size()) == 0;
    };
    return ScanProcesses("CVESKLinux::GetProcessIDSafe", name, SAFE_TARGET_LIMIT, matches);
}

int CVESKLinux::GetProcessIDUnsafe(const std::string &text) {
    // Anywhere in the link target, with case.
    const auto matches = [](std::string_view target, const std::string &wanted) {
        // Any occurrence counts, so "zem" matches both "/opt/zem/bin/x" and "/bin/zemx". Letters
        // must match case exactly.
        return target.find(wanted) != std::string_view::npos;
    };
    return ScanProcesses("CVESKLinux::GetProcessIDUnsafe", text, UNSAFE_TARGET_LIMIT, matches);
}

// Runs ./run_zem.sh through /bin/sh and waits for it to finish. Logs its status, and the working
// directory before and after.
void CVESKLinux::StartApplications() {
    constexpr const char *FUNCTION = "StartApplications";
    std::string directory;
    if (!working_directory(directory))
        return;
    VESK_LOG(logger, LogActivity, FUNCTION, "getcwd op is %s", directory.c_str());

    // A fixed command, run as the shell would run it, with no input of the console's: what the
    // operator typed ahead stays for the menus.
    std::fflush(stdout);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char shell[] = "/bin/sh";
    char option[] = "-c";
    // The script path is relative, so which script runs depends on the working directory logged
    // above.
    char command[] = "./run_zem.sh";
    char *arguments[] = {shell, option, command, nullptr};
    pid_t child = 0;
    int status = -1;
    if (posix_spawn(&child, shell, &actions, nullptr, arguments, environ) == 0) {
        int raw = 0;
        // waitpid is retried while a signal interrupts it, so the status is read only after the
        // script has ended.
        while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
        }
        // Follows the shell's convention: exit 3 gives 3, and death by signal 15 gives 143. status
        // stays -1 when posix_spawn fails.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    posix_spawn_file_actions_destroy(&actions);
    VESK_LOG(logger, LogActivity, FUNCTION, "start_zem_command executed, returned %d", status);
    if (working_directory(directory)) {
        VESK_LOG(logger, LogActivity, FUNCTION, "After running start_zem_command getcwd op is %s",
                 directory.c_str());
    }
}

// Sends the monitoring service one request to start every gateway not running. Returns 0 on
// success, or the errno of the step that failed: creating the socket, connecting or sending.
int CVESKLinux::StartApplications_using_monitoring() {
    constexpr const char *FUNCTION = "StartApplications_using_monitoring";
    const int port = monitoring_port();
    VESK_LOG(logger, LogActivity, FUNCTION, "Establishing connection to %s:%d", LOCAL_ADDRESS, port);
    LocalConnection connection;
    bool option_failed = false;
    // Create reports through option_failed whether setsockopt was the failing step; it changes
    // only the log text.
    if (!connection.Create(&option_failed)) {
        const int error = errno;
        VESK_LOG(logger, LogSystemError, FUNCTION, "%s. Error [%d] - %s",
                 option_failed ? "setsockopt error" : "Unable to create socket", error, std::strerror(error));
        return error;
    }
    if (!connection.Connect(port)) {
        const int error = errno;
        VESK_LOG(logger, LogSystemError, FUNCTION, "Can not connect. Error [%d] - %s", error,
                 std::strerror(error));
        return error;
    }
    const std::vector<uint8_t> request = {static_cast<uint8_t>(START_NON_RUNNING_ZEMS_REQUEST >> 24),
                                          static_cast<uint8_t>(START_NON_RUNNING_ZEMS_REQUEST >> 16),
                                          static_cast<uint8_t>(START_NON_RUNNING_ZEMS_REQUEST >> 8),
                                          static_cast<uint8_t>(START_NON_RUNNING_ZEMS_REQUEST)};
    if (!connection.Send(request)) {
        const int error = errno;
        VESK_LOG(logger, LogActivity, FUNCTION, "Error in sending packet to server. Error [%d] - %s", error,
                 std::strerror(error));
        return error;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Request to Start all non-running ZEMs sent.");
    return 0;
}

// After a configuration save, stops the gateway of the given type if it is running. It then either
// asks the monitoring service to start gateways or tells the operator what to do, adding the
// outcome to message before printing it.
void RestartAfterSave(std::string message, int type, uint16_t interactive_port, bool running,
                      bool ask_monitoring, CLoggerObject *logger) {
    constexpr const char *FUNCTION = "RestartAfterSave";
    // In multi-ZEM mode the monitoring service is never asked; the operator is told to start the
    // application.
    if (multi_zem) {
        if (running) {
            message += " ZEM will stop to take changes into effect.";
            kill_zem_exe(type, interactive_port, ZEM_APPLICATION_RESTART_TRANSCODE, logger);
        }
        std::printf("\n%s Start ZEM Application.\n", message.c_str());
        return;
    }
    if (running)
        kill_zem_exe(type, interactive_port, ZEM_APPLICATION_RESTART_TRANSCODE, logger);
    // When monitoring is not to be asked, or cVESKLinux is null, error stays 0 and the success
    // message is printed.
    const int error =
        ask_monitoring && cVESKLinux != nullptr ? cVESKLinux->StartApplications_using_monitoring() : 0;
    if (error == 0) {
        if (running)
            message += " ZEM will restart to take changes into effect.";
        std::printf("\n%s\n", message.c_str());
        return;
    }
    // Nothing will start the gateway: the operator is told so, and how to start it.
    if (running)
        message += " ZEM will stop to take changes into effect.";
    std::printf("\n%s", message.c_str());
    SayStartRequestNotSent(running ? "ZEM will not restart" : "ZEM will not start", error, "in the main menu",
                           logger, FUNCTION);
}

// Logs and prints one message with the port monitoring_port actually uses and the errno text, then
// tells where to choose the start option.
void SayStartRequestNotSent(const char *outcome, int error, const char *then, CLoggerObject *logger,
                            const char *function) {
    const std::string failure = Format(
        "%s: the start request could not be sent to the ZEM Monitoring System at %s:%d (%s). "
        "Start the ZEM Monitoring System, then choose 7 (Start non running ZEMs) %s.",
        outcome, LOCAL_ADDRESS, monitoring_port(), std::strerror(error), then);
    VESK_LOG(logger, LogEvent, function, "%s", failure.c_str());
    std::printf("\n%s\n", failure.c_str());
}

void CVESKLinux::StopAllZEMs(ConsoleInput &input) {
    constexpr const char *FUNCTION = "CVESKLinux::StopAllZEMs";
    VESK_LOG(logger, LogActivity, FUNCTION, "User has selected option to Stop All ZEMs.");
    // Anything but Y or y, including end of input, returns before any gateway is touched.
    if (!confirmed(input, "All ZEMs will be stopped. Do you want to continue (Y/N)? : ", logger, FUNCTION,
                   "Not stopping ZEMs", "Stopping all ZEMs")) {
        return;
    }
    for (int index = 0; index < MARKET_COUNT; ++index) {
        const int type = market_type[index];
        // -1 marks a market slot with no gateway configured.
        if (type == -1)
            continue;
        // In multi-ZEM mode every configured market receives the terminate request without a
        // status query. Otherwise only markets whose gateway process is found receive it.
        if (multi_zem == 0 && zem_status_query(type) != 1)
            continue;
        kill_zem_exe(type, static_cast<uint16_t>(interactive_port[index]),
                     ZEM_APPLICATION_TERMINATE_TRANSCODE, logger);
        VESK_LOG(logger, LogActivity, FUNCTION, "kill_zem_exe executed for %s market.",
                 market_name_by_type(type).data());
    }
}

void CVESKLinux::RestartAllZEMs(ConsoleInput &input) {
    constexpr const char *FUNCTION = "CVESKLinux::RestartAllZEMs";
    VESK_LOG(logger, LogActivity, FUNCTION, "User has selected option to Restart all ZEMs");
    if (!confirmed(input, "All ZEMs will restart. Do you want to continue (Y/N)? : ", logger, FUNCTION,
                   "Not restarting ZEMs", "Restarting all ZEMs")) {
        return;
    }
    for (int index = 0; index < MARKET_COUNT; ++index) {
        const int type = market_type[index];
        // Only gateways found running are stopped, and with the restart transcode rather than the
        // terminate one.
        if (type == -1 || zem_status_query(type) != 1)
            continue;
        kill_zem_exe(type, static_cast<uint16_t>(interactive_port[index]), ZEM_APPLICATION_RESTART_TRANSCODE,
                     logger);
        VESK_LOG(logger, LogActivity, FUNCTION, "kill_zem_exe executed for %s market.",
                 market_name_by_type(type).data());
    }
    // The start script runs once, after all stops, even when no gateway was running.
    StartApplications();
}

// Reports a market as running when a connection to its real-time port succeeds. Returns 1 for
// running, 0 for not, and VESK_ERROR when no socket can be created.
int CVESKLinux::zem_status_query_using_socket_connection(int type) {
    constexpr const char *FUNCTION = "CVESKLinux::zem_status_query";
    const char *name = market_name_by_type(type).data();
    VESK_LOG(logger, LogActivity, FUNCTION, "Checking status for %s.", name);
    LocalConnection connection;
    if (!connection.Create())
        return VESK_ERROR;
    // realtime_port is indexed by type minus one, so type 1 reads realtime_port[0]. An invalid
    // type yields port 0.
    const int port = valid_market_type(type) ? realtime_port[type - 1] : 0;
    VESK_LOG(logger, LogActivity, FUNCTION, "Establishing connection to %s:%d", LOCAL_ADDRESS, port);
    // Any connect failure, whatever the errno, is reported as not running.
    if (!connection.Connect(port)) {
        VESK_LOG(logger, LogError, FUNCTION, "Unable to connect. Error [%d] - %s", errno,
                 std::strerror(errno));
        VESK_LOG(logger, LogActivity, FUNCTION, "%s market is not running.", name);
        return 0;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Connection successful");
    VESK_LOG(logger, LogActivity, FUNCTION, "%s market is running.", name);
    return 1;
}

}  // namespace vesk
