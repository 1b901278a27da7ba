// The common configuration dialog: the installation's REPOSITORY_HISTORY (days of history that
// repository management keeps) in the common config file named by the registry. Saving touches
// no gateway.
#pragma once

#include <string>

#include "console_input.h"

namespace vesk {

class CLoggerObject;

class CCommonConfig {
  public:
    CCommonConfig(int market_type, const std::string &common_config_path, CLoggerObject *logger,
                  ConsoleInput &input = StandardInput());

    void DoModal();
    // The integer reader's result: 0 found, -1 absent, 300 file unopenable.
    int read_configuration_parameters();
    void save_configuration_parameters();
    // 0 for more than 0 days, else 200.
    int validate_repository_management_in_days(int days);

    int current_days() const { return current_days_; }

  private:
    CLoggerObject *logger_;
    int market_type_;
    std::string path_;
    int current_days_ = 0;
    int saved_days_ = 0;
    bool modified_ = false;
    // Why the last reading could not open the file.
    int unreadable_error_ = 0;
    ConsoleInput &input_;
};

}  // namespace vesk
