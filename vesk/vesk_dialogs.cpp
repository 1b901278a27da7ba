// Entry points of the configuration dialogs, one per market menu choice: each dialog object
// lives for one run of its menu.
#include "common_config.h"
#include "fix_configuration.h"
#include "fix_user_sessions.h"
#include "generic_configuration.h"
#include "vesk_linux.h"

namespace vesk {

// Builds the generic dialog from the index-th entry of each per-market array and passes both ports
// by address, so the dialog can change this object's interactive_port and realtime_port; DoModal
// runs it to its end before the function returns.
void CVESKLinux::RunGatewayConfigurationDialog(int index, ConsoleInput &input) {
    CGenericConfiguration dialog(market_type[index], config_file_path[index], fix_config_file_path[index],
                                 gateway_version[index], &interactive_port[index], &realtime_port[index],
                                 logger, broker_id, input);
    dialog.DoModal();
}

void CVESKLinux::RunFixUserDialog(int index, ConsoleInput &input) {
    // Here the interactive port is narrowed to 16 bits and passed by value, so the dialog cannot
    // change the port stored in this object.
    CFixUserSessions dialog(market_type[index], config_file_path[index], fix_config_file_path[index],
                            static_cast<uint16_t>(interactive_port[index]), logger, input);
    dialog.DoModal();
}

void CVESKLinux::RunFixSessionDialog(int index, ConsoleInput &input) {
    // Takes the same arguments as the FIX user dialog, with the interactive port again passed as a
    // 16-bit copy.
    CFixConfiguration dialog(market_type[index], config_file_path[index], fix_config_file_path[index],
                             static_cast<uint16_t>(interactive_port[index]), logger, input);
    dialog.DoModal();
}

void CVESKLinux::RunCommonConfigurationDialog(ConsoleInput &input) {
    // The common dialog takes no market index, because it works on the one common configuration
    // file.
    CCommonConfig dialog(100, common_config_file_path, logger, input);
    dialog.DoModal();
}

}  // namespace vesk
