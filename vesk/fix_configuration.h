// The FIX session configuration dialog of a FIX-enabled market: switches PersistMessages in the
// market's FIX config file and FIX_LOGGING in its gateway configuration file, then has the
// running gateway stop so that it starts with the new values.
#pragma once

#include <cstdint>
#include <string>

#include "console_input.h"

namespace vesk {

class CLoggerObject;

class CFixConfiguration {
  public:
    // Logs the dialog's files.
    CFixConfiguration(int market_type, const std::string &zem_config_path, const std::string &fix_config_path,
                      uint16_t interactive_port, CLoggerObject *logger,
                      ConsoleInput &input = StandardInput());

    void DoModal();
    // PersistMessages and FIX_LOGGING as current and saved values: 0, or 300 when a file cannot
    // be opened (the file and the reason kept for the dialog to say).
    int ReadFixConfigurationParameters();
    void SaveFixConfigurationParameters();

    const std::string &persist_messages() const { return persist_messages_; }
    const std::string &fix_logging() const { return fix_logging_; }

  private:
    // "N" becomes "Y" and "Y" becomes "N"; any other value stays.
    static void Toggle(std::string &value);
    bool anything_modified() const { return persist_messages_modified_ || fix_logging_modified_; }

    int market_type_;
    CLoggerObject *logger_;
    std::string zem_config_path_;
    std::string fix_config_path_;
    uint16_t interactive_port_;
    std::string fix_logging_;
    std::string saved_fix_logging_;
    std::string persist_messages_;
    std::string saved_persist_messages_;
    bool fix_logging_modified_ = false;
    bool persist_messages_modified_ = false;
    // The file the last reading could not open, and why.
    std::string unreadable_file_;
    int unreadable_error_ = 0;
    ConsoleInput &input_;
};

}  // namespace vesk
