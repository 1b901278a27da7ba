// The FIX user list dialog of a FIX-enabled market: lists the users of the market's FIX config
// file and adds, edits and deletes their four-line session blocks, each change written through
// the temporary file at once; leaving after a change has the running gateway stop. Also the
// rewrite of the keys that follow the gateway's settings (broker id, FIX port, local address).
#pragma once

#include <cstdint>
#include <string>

#include "console_input.h"

namespace vesk {

class CLoggerObject;

class CFixUserSessions {
  public:
    // Logs the dialog's files.
    CFixUserSessions(int market_type, const std::string &zem_config_path, const std::string &fix_config_path,
                     uint16_t interactive_port, CLoggerObject *logger, ConsoleInput &input = StandardInput());

    // The dialog: reads BROKER_ID and MAX_TWS_CLIENTS, then lists and changes users until 0.
    void DoModal();
    // Prints the user list and counts the users: 0, or -1 when the FIX config file cannot be read.
    int RefreshList();
    // Adds (mode 1) or edits (mode 2) a user's session block.
    void SaveFixConfigurationParameters(int user_id, int branch_id, int mode);
    // After the operator's yes, removes a user's session block.
    void DeleteFIXUser(int user_id);
    // Rewrites every TargetCompID (broker part), SocketAcceptPort and NicIpAddress line; false
    // (said on the terminal and in the log) when the file was not rewritten.
    bool OnFixConfigParamsChanged(const std::string &broker_id, const std::string &fix_port,
                                  const std::string &local_ip);

    int user_count() const { return user_count_; }
    bool changes_saved() const { return changes_saved_; }
    // The broker id of new session values (DoModal reads it from the gateway's file).
    void set_broker_id(const std::string &broker_id) { broker_id_ = broker_id; }

    static constexpr int MODE_ADD = 1;
    static constexpr int MODE_EDIT = 2;

  private:
    // Reads a user id and checks it; false (after the refusal) when invalid or at the end of input.
    bool ReadUserId(const char *prompt, int *user_id);
    bool ReadBranchId(int *branch_id);
    // Before a choice asks for ids: false, said on the terminal and in the log, when the FIX
    // config file cannot be read.
    bool FixFileReadable();
    // The exit of choice 0: after a change, the message and the running gateway's restart.
    void OnExit();

    int market_type_;
    int user_count_ = 0;
    // Why the last listing could not read the FIX config file.
    int list_error_ = 0;
    // The FIX config file was said to be unreadable since it was last read.
    bool unreadable_said_ = false;
    int max_tws_clients_ = 0;
    std::string broker_id_;
    bool changes_saved_ = false;
    CLoggerObject *logger_;
    std::string zem_config_path_;
    std::string fix_config_path_;
    uint16_t interactive_port_;
    ConsoleInput &input_;
};

}  // namespace vesk
