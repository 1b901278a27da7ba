// The console's main object: the registry's picture of the installed markets, the menus, the
// operations on the gateways' console ports and the process control. One object per run,
// reached through the global cVESKLinux; everything runs on the one thread of the console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

class ConsoleInput;

// version_check_state values.
constexpr int VERSION_CHECKED = 1;
constexpr int VERSION_NOT_CHECKED = 2;

class CVESKLinux {
  public:
    // Creates the console log for the broker id (which reads the registry's ROOT section and
    // moves old log files).
    explicit CVESKLinux(const std::string &broker_id, CLoggerObject::Clock clock = {});
    ~CVESKLinux() = default;
    CVESKLinux(const CVESKLinux &) = delete;
    CVESKLinux &operator=(const CVESKLinux &) = delete;

    // ---- start-up and registry (vesk_linux.cpp)
    void init_all_members();
    // Sets multi_zem from the inst_type marker and reads REPO_CONFIG_FILE_PATH of ROOT.
    void GetCommonConfigFilePath();
    // Reads sections "1" to "8": installed markets, their file paths, versions and console ports.
    void InitTypesOfMarketsConfigFilePathsAndPorts();
    std::string RegistryPath() const;

    // ---- menus and screens (vesk_menus.cpp); each returns when the operator leaves it
    void MainMenu(ConsoleInput &input);
    void zem_configuration_menu(ConsoleInput &input);
    void FIX_configuration_menu(ConsoleInput &input);
    void FIX_user_configuration_menu(ConsoleInput &input);
    void FIX_session_configuration_menu(ConsoleInput &input);
    void show_zem_status();
    void show_active_users_of_a_market(ConsoleInput &input);
    void show_logs_of_a_market(ConsoleInput &input);
    void common_configuration_menu(ConsoleInput &input);
    void DisplayInstalledComponents();

    // ---- configuration dialogs by market index (vesk_dialogs.cpp)
    void RunGatewayConfigurationDialog(int index, ConsoleInput &input);
    void RunFixUserDialog(int index, ConsoleInput &input);
    void RunFixSessionDialog(int index, ConsoleInput &input);
    void RunCommonConfigurationDialog(ConsoleInput &input);

    // ---- console ports (vesk_gateway.cpp)
    // 1 when box_version satisfies required (same market code, level at least the required
    // one); sets the type's user id width flag first.
    int compatible(int box_version, int required_version, int market_type);
    // The gateway's box version from its realtime port when compatible; 200 when none could be
    // read or the type is not 1..8; an incompatible version ends the console with 200.
    int GetZEMVersion(int realtime_port, int market_type);
    // Runs the version check unless the market's version was checked already.
    void CheckBeforeUse(int market_type);
    // Prints the gateway's boxes and users.
    void ShowActiveUsers(int interactive_port, int market_type);
    // Prints the gateway's events until it has been silent for 2 seconds.
    void ShowZEMLogs(int realtime_port, int market_type);

    // ---- process control (vesk_process.cpp)
    // 1 when a process runs the market's gateway executable "zem_ip_<market>_<broker id>".
    int zem_status_query(int market_type);
    // Process id of the first process whose executable's file name is name (case-blind), or 0.
    int GetProcessIDSafe(const std::string &name);
    // Process id of the first process whose executable's path (its first 235 characters) holds
    // text anywhere, with case, or 0.
    int GetProcessIDUnsafe(const std::string &text);
    // Runs "./run_zem.sh" of the working directory and waits for it.
    void StartApplications();
    // Asks the monitoring service on 127.0.0.1:10001 to start the gateways that are not running:
    // 0 when the request went out, else the error number of the step that failed.
    int StartApplications_using_monitoring();
    // After the operator's yes, sends terminate requests to the installed gateways.
    void StopAllZEMs(ConsoleInput &input);
    // After the operator's yes, sends restart requests to the running gateways, then runs the script.
    void RestartAllZEMs(ConsoleInput &input);
    // 1 when the market's realtime port takes a connection, 0 when refused, 200 without a socket.
    int zem_status_query_using_socket_connection(int market_type);
    // The gateway executable's name for a market type.
    std::string GatewayExecutableName(int market_type) const;

    CLoggerObject *logger;
    std::string section_buffer;
    int fix_enabled;
    int version_check_state[MARKET_COUNT];
    int installed_count;
    int market_type[MARKET_COUNT];
    std::string config_file_path[MARKET_COUNT];
    std::string fix_config_file_path[MARKET_COUNT];
    std::string common_config_file_path;
    double gateway_version[MARKET_COUNT];
    int realtime_port[MARKET_COUNT];
    int interactive_port[MARKET_COUNT];
    std::string broker_id;

  private:
    // The process table in the order of /proc: the first process whose executable link target
    // (at most target_limit characters of it) matches wanted, or 0; logged under function.
    int ScanProcesses(const char *function, const std::string &wanted, size_t target_limit,
                      bool (*matches)(std::string_view target, const std::string &wanted));
    // Lists the installed markets (FIX-enabled only when asked) and runs the chosen one's action.
    template <typename Action>
    void MarketChoiceMenu(ConsoleInput &input, const char *title, int rule_length, const char *prompt,
                          bool fix_only, Action action);
};

// Sends the restart (8000) or terminate (8001) request to the market's gateway on its interactive
// port and waits (bounded) until the gateway closes the connection. Reports only to the log.
void kill_zem_exe(int market_type, uint16_t interactive_port, uint16_t transcode, CLoggerObject *logger);

// The close of a dialog's save, message being its success text. With the installation marker the
// running gateway is told to stop with its restart status and the operator to start it. Without
// it the running gateway is told so too; with ask_monitoring (the gateway dialog) the monitoring
// service is then asked to start the gateways that are not running, and the restart is announced
// only when that request went out, else a line says what failed and how to start the gateway.
void RestartAfterSave(std::string message, int market_type, uint16_t interactive_port, bool running,
                      bool ask_monitoring, CLoggerObject *logger);

// Says on a line of its own, and logs as an event, that the start request did not reach the
// monitoring service: what will not happen (outcome), the service's address with the system's
// reason for error, and how to start the gateways (then ends "choose 7 (Start non running ZEMs)").
void SayStartRequestNotSent(const char *outcome, int error, const char *then, CLoggerObject *logger,
                            const char *function);

}  // namespace vesk
