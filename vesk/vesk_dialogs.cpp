// Entry points of the configuration dialogs, one per market menu choice. The dialogs themselves
// (gateway configuration, FIX session, FIX user list, common configuration) are not part of this
// build yet: choosing one logs that and returns to the menu.
#include "vesk_linux.h"

namespace vesk {

namespace {

void dialog_missing(CLoggerObject *logger, const char *dialog, int index) {
    VESK_LOG(logger, LogActivity, dialog, "Dialog not available in this build for market %s.",
             index >= 0 && index < MARKET_COUNT ? MARKET_NAME[static_cast<size_t>(index)].data() : "");
}

}  // namespace

void CVESKLinux::RunGatewayConfigurationDialog(int index, ConsoleInput &) {
    dialog_missing(logger, "CGenericConfiguration::DoModal", index);
}

void CVESKLinux::RunFixUserDialog(int index, ConsoleInput &) {
    dialog_missing(logger, "CFixUserSessions::DoModal", index);
}

void CVESKLinux::RunFixSessionDialog(int index, ConsoleInput &) {
    dialog_missing(logger, "CFixConfiguration::DoModal", index);
}

void CVESKLinux::RunCommonConfigurationDialog(ConsoleInput &) {
    dialog_missing(logger, "CCommonConfig::DoModal", -1);
}

}  // namespace vesk
