// The gateway configuration dialog of one installed market: shows the settings of the gateway's
// configuration file in a numbered menu, checks every entry, writes fourteen keys back (ports
// derived from the gateway port), keeps the market's FIX config file in step and has the running
// gateway stop (and started again by the monitoring service, or by the operator where the start
// script is used). PRIMARY, BCP and, from gateway version 7.01, the development environment.
#pragma once

#include <string>

#include "console_input.h"

namespace vesk {

class CLoggerObject;

class CGenericConfiguration {
  public:
    enum environment_type : int { PRIMARY = 0, BCP = 1, DEV = 2 };

    // interactive_port and realtime_port point at the market's entries of the console's port
    // table, which every reading of the file refreshes.
    CGenericConfiguration(int market_type, const std::string &zem_config_path,
                          const std::string &fix_config_path, double gateway_version, int *interactive_port,
                          int *realtime_port, CLoggerObject *logger, const std::string &broker_id,
                          ConsoleInput &input = StandardInput());

    // Reads the file and runs the menu until the operator leaves it.
    void DoModal();
    // Fills the current and saved values: 0, or 300 when a file cannot be opened (the file and the
    // reason kept for the dialog to say).
    int read_configuration_parameters();
    // Writes the file, updates the FIX config file, stops or restarts the gateway, reads again.
    void save_configuration_parameters();
    // The development sub-menu: 1 when it saved the development configuration.
    int connection_type_configuration();
    // 0 when no gateway of this market type of any broker id uses the WAN IP, 10 when one does,
    // 200 when the registry directory cannot be read.
    int check_for_unique_wan_ip();

    // Values as the menu shows them (tests).
    const std::string &local_ip() const { return local_ip_; }
    const std::string &wan_ip() const { return wan_ip_; }
    const std::string &host_ip() const { return host_ip_; }
    const std::string &bcp_ip() const { return bcp_ip_; }
    const std::string &broker_id() const { return broker_id_; }
    int box_id() const { return box_id_; }
    int host_port() const { return host_port_; }
    int zem_port() const { return zem_port_; }
    int fix_port() const { return fix_port_; }
    int environment() const { return environment_; }
    int connection_type() const { return connection_type_; }
    int binary_logging() const { return binary_logging_; }
    int live_mock_choice() const { return live_mock_choice_; }
    bool development_allowed() const { return development_allowed_; }
    void set_wan_ip(const std::string &wan_ip);

  private:
    bool is_ipo() const;
    // Recomputes anything_modified_ from every modified and pending flag.
    void UpdateAnythingModified();
    void PrintMenu();
    void PrintEnvironmentLines();
    void PrintLiveMockLines();
    // Carries out a menu choice; false when the dialog is to end.
    bool OnChoice(int choice);
    // A typed address for the value; refusal text and log line name what.
    void EditAddress(const char *prompt, const char *what, std::string &value);
    void SwitchToLive();
    void SwitchToMock();
    // The IPO market configuration swap of a save with a pending switch.
    void SwapMarketConfiguration();
    // Leaves the dialog when input ended during a choice.
    bool InputEnded() const { return input_.AtEnd(); }

    int market_type_;
    std::string zem_config_path_;
    std::string fix_config_path_;
    [[maybe_unused]] double gateway_version_;  // kept as given; no step reads it
    int *interactive_port_;
    int *realtime_port_;
    CLoggerObject *logger_;
    std::string console_broker_id_;
    bool development_allowed_;
    ConsoleInput &input_;

    // Current values.
    std::string bcp_ip_;
    std::string host_ip_;
    std::string wan_ip_;
    std::string local_ip_;
    int box_id_ = 0;
    std::string broker_id_;
    int host_port_ = 0;
    int zem_port_ = 0;
    int fix_port_ = 0;
    int environment_ = PRIMARY;
    int connection_type_ = 0;
    int binary_logging_ = 0;
    int live_mock_choice_ = 0;

    // As last read: the reference of the '*' marks.
    std::string saved_development_host_ip_;
    std::string saved_primary_host_ip_;
    std::string saved_bcp_ip_;
    std::string saved_wan_ip_;
    std::string saved_current_config_;
    std::string saved_local_ip_;
    int saved_box_id_ = 0;
    int saved_host_port_ = 0;
    int saved_zem_port_ = 0;
    std::string saved_broker_id_;
    int saved_environment_ = PRIMARY;
    int saved_connection_type_ = 0;
    std::string saved_binary_logging_;
    int live_mock_in_force_ = 0;

    bool local_ip_modified_ = false;
    bool wan_ip_modified_ = false;
    bool box_id_modified_ = false;
    bool broker_id_modified_ = false;
    bool host_ip_modified_ = false;
    bool host_port_modified_ = false;
    bool zem_port_modified_ = false;
    bool connection_type_modified_ = false;
    bool binary_logging_modified_ = false;
    bool environment_modified_ = false;
    bool switch_to_mock_pending_ = false;
    bool switch_to_live_pending_ = false;
    bool wan_check_passed_ = false;
    bool anything_modified_ = false;

    int environment_in_force_ = PRIMARY;

    // The file the last reading could not open, and why.
    std::string unreadable_file_;
    int unreadable_error_ = 0;
};

}  // namespace vesk
