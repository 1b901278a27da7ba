// The console's menus and screens: main menu, market choice menus, status and version details.
#include <cstdio>
#include <string>
#include <vector>

#include "config_access.h"
#include "console_input.h"
#include "vesk_globals.h"
#include "vesk_linux.h"

namespace vesk {

namespace {

// Every printed row starts on a new line indented by four tabs.
constexpr const char *LINE = "\n\t\t\t\t";
constexpr const char *INVALID_CHOICE = "\nPlease enter a valid choice";
// A section larger than this is treated like a missing one, so that market gets no row on the
// version screen.
constexpr size_t VERSION_SECTION_CAPACITY = 1024;

void print_line(const std::string &text) {
    std::printf("%s%s", LINE, text.c_str());
}
std::string stars(int count) {
    return std::string(static_cast<size_t>(count), '*');
}

// Text padded with dots to width characters (nothing added when it is that long already).
std::string dotted(const std::string &text, size_t width) {
    // For example, dotted("CM", 10) gives "CM" followed by eight dots, which lines up the columns
    // of the status and version screens.
    return text.size() >= width ? text : text + std::string(width - text.size(), '.');
}

void print_invalid_choice() {
    std::printf("%s\n", INVALID_CHOICE);
}

}  // namespace

// Loops until the operator enters 0 or input ends; every other choice runs its screen and redraws
// the menu.
void CVESKLinux::MainMenu(ConsoleInput &input) {
    for (;;) {
        print_line(Format("****** [ Main Menu - %s ] ******", broker_id.c_str()));
        print_line(" 1. ZEM configuration Menu.");
        // Without any FIX market the entry is shown with a dash, and choosing 2 then does nothing,
        // not even the invalid-choice message.
        print_line(fix_enabled ? " 2. FIX Configuration Menu." : " -. FIX Configuration Menu.");
        print_line(" 3. Show ZEM status.");
        print_line(" 4. Show Active users of a market.");
        print_line(" 5. Show Logs of a market.");
        print_line(" 6. Common Configuration.");
        print_line(" 7. Start non running ZEMs.");
        print_line(" 8. Stop All ZEMs.");
        print_line(" 9. Version Details.");
        print_line(" 0. Exit");
        print_line(stars(35));
        std::printf("\n\nPlease enter your choice : ");

        // -100 matches no case, so if ReadIntChoice leaves it unchanged the default branch reports
        // an invalid choice.
        int choice = -100;
        const ChoiceRead read = ReadIntChoice(&choice, input);
        // Only end of input leaves here; any other read result falls through to the switch with
        // whatever choice holds.
        if (read == ChoiceRead::end_of_input)
            return;
        switch (choice) {
            case 0:
                return;
            case 1:
                zem_configuration_menu(input);
                break;
            case 2:
                if (fix_enabled)
                    FIX_configuration_menu(input);
                break;
            case 3:
                show_zem_status();
                break;
            case 4:
                show_active_users_of_a_market(input);
                break;
            case 5:
                show_logs_of_a_market(input);
                break;
            case 6:
                common_configuration_menu(input);
                break;
            case 7:
                // With the installation marker the start script runs directly; without it the
                // monitoring service is asked, and a failed request is reported with the error
                // number of the failing step.
                if (multi_zem == 1) {
                    StartApplications();
                } else if (const int error = StartApplications_using_monitoring(); error != 0) {
                    SayStartRequestNotSent("Non running ZEMs will not start", error, "again", logger,
                                           "CVESKLinux::MainMenu");
                }
                break;
            case 8:
                StopAllZEMs(input);
                break;
            case 9:
                DisplayInstalledComponents();
                break;
            default:
                print_invalid_choice();
                break;
        }
    }
}

// The list is rebuilt on each pass, so it follows the current market types and FIX flags. Screen
// numbers are positions in the list, not market types: with only CM (index 0) and CD (index 4)
// listed, CM shows as 1 and CD as 2, and choosing 2 calls action(4).
template <typename Action>
void CVESKLinux::MarketChoiceMenu(ConsoleInput &input, const char *title, int rule_length, const char *prompt,
                                  bool fix_only, Action action) {
    for (;;) {
        std::vector<int> listed;  // market indexes
        for (int index = 0; index < MARKET_COUNT; ++index) {
            if (market_type[index] != -1 && (!fix_only || FIX_ENABLED_MARKET[index] == 1))
                listed.push_back(index);
        }
        print_line(Format(title, broker_id.c_str()));
        for (size_t i = 0; i < listed.size(); ++i) {
            print_line(Format("%d. %s", static_cast<int>(i + 1),
                              market_name_by_type(market_type[listed[i]]).data()));
        }
        print_line("0. Exit");
        print_line(stars(rule_length));
        std::printf("%s", prompt);

        int choice = -100;
        // Entering 0 or reaching end of input leaves the menu; after any action the loop redraws
        // the list.
        if (ReadIntChoice(&choice, input) == ChoiceRead::end_of_input || choice == 0)
            return;
        // A number past the list, such as 3 when two markets are listed, gets the invalid-choice
        // message.
        if (choice >= 1 && choice <= static_cast<int>(listed.size())) {
            action(listed[static_cast<size_t>(choice - 1)]);
        } else {
            print_invalid_choice();
        }
    }
}

void CVESKLinux::zem_configuration_menu(ConsoleInput &input) {
    // Lists every installed market; the two FIX menus below pass true and list only the
    // FIX-enabled ones.
    MarketChoiceMenu(input, "**** [ ZEM Configuration Menu - %s ] ****", 44,
                     "\n\nPlease select a market to configure : ", false,
                     [&](int index) { RunGatewayConfigurationDialog(index, input); });
}

void CVESKLinux::FIX_user_configuration_menu(ConsoleInput &input) {
    MarketChoiceMenu(input, "**** [ FIX User Configuration Menu - %s ] ****", 49,
                     "\n\nPlease select a market to configure : ", true,
                     [&](int index) { RunFixUserDialog(index, input); });
}

void CVESKLinux::FIX_session_configuration_menu(ConsoleInput &input) {
    MarketChoiceMenu(input, "**** [ FIX Session Configuration Menu - %s ] ****", 52,
                     "\n\nPlease select a market to configure : ", true,
                     [&](int index) { RunFixSessionDialog(index, input); });
}

void CVESKLinux::show_active_users_of_a_market(ConsoleInput &input) {
    MarketChoiceMenu(input, "**** [ Show Active users of a market - %s ] ****", 50,
                     "\n\nPlease select a market : ", false, [&](int index) {
                         // The action receives a market index: the type comes from market_type,
                         // while the port arrays are read by the index itself.
                         const int type = market_type[index];
                         print_line(stars(14) +
                                    Format(" Users for market %s ", market_name_by_type(type).data()) +
                                    stars(17) + "\n\n");
                         ShowActiveUsers(interactive_port[index], type);
                     });
}

void CVESKLinux::show_logs_of_a_market(ConsoleInput &input) {
    MarketChoiceMenu(input, "**** [ Show Logs of a market - %s ] ****", 42,
                     "\n\nPlease select a market : ", false, [&](int index) {
                         const int type = market_type[index];
                         print_line(stars(14) +
                                    Format(" Logs for market %s ", market_name_by_type(type).data()) +
                                    stars(17) + "\n\n");
                         ShowZEMLogs(realtime_port[index], type);
                     });
}

// A fixed two-entry menu whose choices open the FIX market menus; it loops until 0 or end of
// input.
void CVESKLinux::FIX_configuration_menu(ConsoleInput &input) {
    for (;;) {
        print_line(Format("**** [ FIX Configuration Menu - %s ] ****", broker_id.c_str()));
        print_line("1. FIX user configuration.");
        print_line("2. FIX session configuration.");
        print_line("0. Exit");
        print_line(stars(44));
        std::printf("\n\nPlease enter your choice : ");
        int choice = -100;
        if (ReadIntChoice(&choice, input) == ChoiceRead::end_of_input || choice == 0)
            return;
        if (choice == 1) {
            FIX_user_configuration_menu(input);
        } else if (choice == 2) {
            FIX_session_configuration_menu(input);
        } else {
            print_invalid_choice();
        }
    }
}

void CVESKLinux::common_configuration_menu(ConsoleInput &input) {
    // Common configuration applies to no single market, so it goes straight to its dialog without
    // a market choice.
    RunCommonConfigurationDialog(input);
}

void CVESKLinux::show_zem_status() {
    std::printf("\n\t\t\t\t******* [ ZEM Status - %s ] *******\n", broker_id.c_str());
    print_line(dotted("Market", 10) + ".....Status..........Version");
    print_line(std::string(37, '='));
    for (int index = 0; index < MARKET_COUNT; ++index) {
        const int type = market_type[index];
        if (type == -1)
            continue;
        const std::string name = dotted(std::string(market_name_by_type(type)), 10);
        // A market's version is read from its realtime port only when its process is found; a
        // stopped gateway is never contacted.
        if (zem_status_query(type) == 1) {
            print_line(name + ".....Running.........");
            const int version = GetZEMVersion(realtime_port[index], type);
            // When no version could be read the Version column stays blank. The flush is needed
            // because the number is printed without a newline.
            if (version != VESK_ERROR) {
                std::printf("%d", version);
                std::fflush(stdout);
            }
        } else {
            print_line(name + ".....Not Running.....");
        }
    }
    std::printf("\n");
    print_line(stars(38));
    std::printf("\n\n");
}

void CVESKLinux::DisplayInstalledComponents() {
    constexpr const char *FUNCTION = "CVESKLinux::DisplayInstalledComponents";
    const auto row = [](const std::string &label, const std::string &value) {
        print_line(dotted(label, 30) + "....." + value);
    };
    // Versions are read again from the registry, not from gateway_version, so the screen shows the
    // registry text as it is now.
    const std::string path = RegistryPath();
    std::printf("\n\t\t\t\t********** [ Version Details ] ***********\n");
    row("Component", "Version");

    for (int type = 1; type <= MARKET_COUNT; ++type) {
        std::string section;
        // A market type whose section cannot be read gets no row at all.
        if (get_section_contents_into_string(path, std::to_string(type), section, VERSION_SECTION_CAPACITY) !=
            CONFIG_FOUND) {
            continue;
        }
        std::string version;
        if (get_config_string_parameter_from_string(section, "VERSION", version, VERSION_SECTION_CAPACITY) !=
            CONFIG_FOUND) {
            // A section without a VERSION key still gets a row, with an empty value.
            version.clear();
        }
        row("ZEM " + std::string(market_name_by_type(type)), version);
    }

    std::string section;
    if (get_section_contents_into_string(path, "VERSION", section, VERSION_SECTION_CAPACITY) !=
        CONFIG_FOUND) {
        VESK_LOG(logger, LogSystemError, FUNCTION, "[%s] section not found in ZEM registry file - %s",
                 "VERSION", path.c_str());
    } else {
        const struct {
            const char *label;
            const char *key;
            bool shown;
        } rows[] = {
            {"VESK", "VESK_IP_VERSION", true},
            {"Repository Management System", "QARV_VERSION", true},
            {"ZEM Monitoring System", "ZEM_MONITORING_VERSION", multi_zem == 0},
            {"Data Gathering Utility", "OSKE_VERSION", true},
            {"Uninstaller", "UNINSTALLER_VERSION", true},
        };
        for (const auto &entry : rows) {
            if (!entry.shown)
                continue;
            std::string value;
            if (get_config_string_parameter_from_string(section, entry.key, value,
                                                        VERSION_SECTION_CAPACITY) != CONFIG_FOUND) {
                // A missing key is logged, and its row is still printed with an empty value.
                VESK_LOG(logger, LogSystemError, FUNCTION,
                         "%s parameter not found in [%s] section in ZEM registry file - %s", entry.key,
                         "VERSION", path.c_str());
                value.clear();
            }
            row(entry.label, value);
        }
    }
    std::printf("\n");
    print_line(stars(43));
    std::printf("\n\n");
}

}  // namespace vesk
