// Start-up of the console's main object: the registry's installed markets, their files and ports.
#include "vesk_linux.h"

#include <cstdio>
#include <cstdlib>

#include "config_access.h"
#include "vesk_globals.h"
#include "vesk_registry.h"

namespace vesk {

namespace {

// Passed as the limit to each section read; a section that does not fit gives
// VESK_BUFFER_TOO_SMALL, which ends the ROOT read and skips only that market in the market scan.
constexpr size_t SECTION_CAPACITY = 5000;
// Limit for each string value read from a section: the file paths and VERSION.
constexpr size_t PATH_CAPACITY = 1024;

}  // namespace

// broker_id keeps at most the first five characters of the text, for example "123456" becomes
// "12345", while the logger gets the whole text; the registry path and the menu titles use the
// shortened id.
CVESKLinux::CVESKLinux(const std::string &broker_id_text, CLoggerObject::Clock clock)
    : logger(new CLoggerObject(broker_id_text, std::move(clock))),
      fix_enabled(0),
      installed_count(0),
      broker_id(broker_id_text.substr(0, 5)) {
    // Every market starts unchecked, so its version check is still to be done.
    for (int i = 0; i < MARKET_COUNT; ++i)
        version_check_state[i] = VERSION_NOT_CHECKED;
    // The member arrays must hold the not-installed state before any registry read fills them.
    init_all_members();
}

std::string CVESKLinux::RegistryPath() const {
    // The registry file is chosen by the shortened broker id, so every read in this file and the
    // menus goes to the same file.
    return RegistryFilePath(broker_id);
}

void CVESKLinux::init_all_members() {
    // Only the per-market arrays and the count are reset; fix_enabled, FIX_ENABLED_MARKET,
    // version_check_state and common_config_file_path keep their values.
    installed_count = 0;
    for (int i = 0; i < MARKET_COUNT; ++i) {
        // -1 marks a market as not installed; the menus and the status screen skip every index
        // that holds it.
        market_type[i] = -1;
        config_file_path[i].clear();
        fix_config_file_path[i].clear();
        gateway_version[i] = 0;
        realtime_port[i] = 0;
        interactive_port[i] = 0;
    }
}

void CVESKLinux::GetCommonConfigFilePath() {
    constexpr const char *FUNCTION = "CVESKLinux::GetCommonConfigFilePath";
    installed_count = 0;
    // Only whether the marker file opens matters; its content is never read. The "e" mode asks
    // glibc for close-on-exec.
    FILE *marker = std::fopen(InstallationMarkerPath().c_str(), "re");
    // multi_zem decides, in the main menu and the version screen, between running the start script
    // and asking the monitoring service.
    multi_zem = marker != nullptr ? 1 : 0;
    if (marker != nullptr)
        std::fclose(marker);

    const std::string path = RegistryPath();
    // section_buffer is shared with the market scan, so it is cleared before each read.
    section_buffer.clear();
    const int result = get_section_contents_into_string(path, "ROOT", section_buffer, SECTION_CAPACITY);
    // On each of these failures common_config_file_path keeps whatever it held before.
    if (result == VESK_FILE_OPEN_FAILED) {
        VESK_LOG(logger, LogSystemError, FUNCTION, "VESK could not open ZEM registry file - %s",
                 path.c_str());
        return;
    }
    if (result == VESK_BUFFER_TOO_SMALL) {
        VESK_LOG(logger, LogError, FUNCTION,
                 "VESK Buffer of size [%d] is smaller than required to store [%s] section content",
                 static_cast<int>(SECTION_CAPACITY), "ROOT");
        return;
    }
    if (result != CONFIG_FOUND) {
        VESK_LOG(logger, LogSystemError, FUNCTION, "[%s] section not found in ZEM registry file - %s", "ROOT",
                 path.c_str());
        return;
    }
    if (get_config_string_parameter_from_string(section_buffer, "REPO_CONFIG_FILE_PATH",
                                                common_config_file_path, PATH_CAPACITY) == CONFIG_FOUND) {
        VESK_LOG(logger, LogPrev, FUNCTION, "Read common config file path = %s",
                 common_config_file_path.c_str());
        VESK_LOG(logger, LogPrev, FUNCTION, "Done.");
    } else {
        VESK_LOG(logger, LogSystemError, FUNCTION,
                 "%s parameter not found in [%s] section in ZEM registry file - %s", "REPO_CONFIG_FILE_PATH",
                 "ROOT", path.c_str());
    }
}

// A missing required key ("stop") ends the scan: later sections are not read.
void CVESKLinux::InitTypesOfMarketsConfigFilePathsAndPorts() {
    constexpr const char *FUNCTION = "CVESKLinux::InitTypesOfMarketsConfigFilePathsAndPorts";
    // The count and the market types are rebuilt from scratch, so a second call does not add to
    // the first.
    installed_count = 0;
    for (int &type : market_type)
        type = -1;
    const std::string path = RegistryPath();

    for (int index = 0; index < MARKET_COUNT; ++index) {
        // Section names are the market types: index 2 reads section "3", the WDM market.
        const std::string section = std::to_string(index + 1);
        const char *name = MARKET_NAME[static_cast<size_t>(index)].data();
        section_buffer.clear();
        const int result = get_section_contents_into_string(path, section, section_buffer, SECTION_CAPACITY);
        // An unopenable registry ends the scan; markets already read in this pass stay installed
        // and counted.
        if (result == VESK_FILE_OPEN_FAILED) {
            VESK_LOG(logger, LogSystemError, FUNCTION, "VESK could not open ZEM registry file - %s",
                     path.c_str());
            VESK_LOG(logger, LogPrev, FUNCTION, "No market is installed.");
            return;
        }
        // Only this market is skipped: it stays at -1, uncounted and out of every menu.
        if (result == VESK_BUFFER_TOO_SMALL) {
            VESK_LOG(logger, LogError, FUNCTION,
                     "VESK Buffer of size [%d] is smaller than required to store [%s] section content",
                     static_cast<int>(SECTION_CAPACITY), section.c_str());
            continue;
        }
        // Any other result counts as not installed.
        if (result != CONFIG_FOUND) {
            VESK_LOG(logger, LogActivity, FUNCTION, "Market %s is not installed", name);
            continue;
        }
        // The market is counted and listed before its keys are checked, so it stays installed even
        // when a missing key below ends the scan.
        ++installed_count;
        VESK_LOG(logger, LogActivity, FUNCTION, "Market %s is installed", name);
        market_type[index] = index + 1;

        if (get_config_string_parameter_from_string(section_buffer, "CONFIG_FILE_PATH",
                                                    config_file_path[index], PATH_CAPACITY) != CONFIG_FOUND) {
            VESK_LOG(logger, LogSystemError, FUNCTION, "Cannot read from section string %s.",
                     "CONFIG_FILE_PATH");
            return;
        }
        VESK_LOG(logger, LogPrev, FUNCTION, "Read ZEM config file path = %s",
                 config_file_path[index].c_str());

        // FIX_CONFIG_FILE_PATH is optional: without it only this market's FIX flag is cleared.
        // fix_enabled is raised by any FIX market and never lowered here, which turns on main menu
        // choice 2.
        if (get_config_string_parameter_from_string(section_buffer, "FIX_CONFIG_FILE_PATH",
                                                    fix_config_file_path[index],
                                                    PATH_CAPACITY) != CONFIG_FOUND) {
            VESK_LOG(logger, LogSystemError, FUNCTION, "Cannot read from section string %s.",
                     "FIX_CONFIG_FILE_PATH");
            FIX_ENABLED_MARKET[index] = 0;
        } else {
            FIX_ENABLED_MARKET[index] = 1;
            fix_enabled = 1;
            VESK_LOG(logger, LogPrev, FUNCTION, "Market %s is FIX enabled", name);
            VESK_LOG(logger, LogPrev, FUNCTION, "Read FIX config file path = %s",
                     fix_config_file_path[index].c_str());
        }

        // Both console ports are read by the same steps, driven by this table.
        const struct {
            const char *key;
            int *port;
            const char *missing;
            const char *read;
        } ports[] = {
            {"INTERFACE_REALTIME_PORT_NUMBER", &realtime_port[index],
             "Cannot read INTERFACE_REALTIME_PORT_NUMBER from config file.",
             "Read interface_thread_non_interactive_port = %d"},
            {"INTERFACE_INTERACTIVE_PORT_NUMBER", &interactive_port[index],
             "Cannot read INTERFACE_INTERACTIVE_PORT_NUMBER from config file.",
             "Read interface_thread_interactive_port = %d"},
        };
        for (const auto &port : ports) {
            int value = 0;
            // The ports come from the market's own config file, not from its registry section.
            const int status = get_config_int_parameter(config_file_path[index], port.key, &value);
            // An unopenable config file ends the scan, so this market's version and all later
            // markets are left unread.
            if (status == VESK_FILE_OPEN_FAILED) {
                VESK_LOG(logger, LogEvent, FUNCTION, "VESK could not open ZEM config file.");
                return;
            }
            // A missing port key is only logged; the value read is stored anyway.
            if (status != CONFIG_FOUND)
                VESK_LOG(logger, LogEvent, FUNCTION, "%s", port.missing);
            *port.port = value;
            VESK_LOG(logger, LogPrev, FUNCTION, port.read, value);
        }

        std::string version;
        // VERSION is required; without it the scan stops.
        if (get_config_string_parameter_from_string(section_buffer, "VERSION", version, PATH_CAPACITY) !=
            CONFIG_FOUND) {
            VESK_LOG(logger, LogSystemError, FUNCTION, "Cannot read from section string %s.", "VERSION");
            return;
        }
        // atof takes the leading number of the text, so "2.5" gives 2.5 and text that does not
        // start with a number gives 0.0.
        gateway_version[index] = std::atof(version.c_str());
        VESK_LOG(logger, LogPrev, FUNCTION, "Read version = %f", gateway_version[index]);
    }
    VESK_LOG(logger, LogPrev, FUNCTION, "Done.");
}

}  // namespace vesk
