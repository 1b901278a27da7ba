// Gateway configuration dialog: reading, the menu and its entries, the development sub-menu,
// the save with its FIX follow-up and gateway restart, and the unique WAN check.
#include "generic_configuration.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config_access.h"
#include "dialog_support.h"
#include "field_validators.h"
#include "file_replace.h"
#include "fix_config_file.h"
#include "fix_user_sessions.h"
#include "logger_object.h"
#include "vesk_globals.h"
#include "vesk_helper.h"
#include "vesk_linux.h"
#include "vesk_registry.h"

namespace vesk {

namespace {

// Values are held whole up to the readers' line limit; only typed entries are checked.
constexpr size_t TEXT_CAPACITY = 1024;
// BINARY_LOGGING_ENABLED holds at most 5 characters ("FALSE").
constexpr size_t LOGGING_CAPACITY = 6;
// Capacity for one market section of a registry file. A larger section returns
// VESK_BUFFER_TOO_SMALL, and that registry entry is skipped in the WAN check.
constexpr size_t REGISTRY_SECTION_CAPACITY = 5000;
// SwapMarketConfiguration copies nothing when the gateway's file path is longer than 259
// characters.
constexpr size_t IPO_PATH_LIMIT = 259;
// The IPO gateway's market file, beside its configuration file; copied from "<live|mock>_" + this.
constexpr const char *IPO_MARKET_FILE = "ipo_mkt_config.dat";
// Printed on the terminal when configure_param fails, with the detailed reason given by
// SayRewriteFailure.
constexpr const char *ZEM_SETUP_ERROR = "ZEM Setup Error.";

// The text written to CURRENT_CONFIG. Any value other than BCP or DEV writes "PRIMARY", and
// read_configuration_parameters maps the text back, accepting DEV only when development is
// allowed.
const char *environment_text(int environment) {
    switch (environment) {
        case CGenericConfiguration::BCP:
            return "BCP";
        case CGenericConfiguration::DEV:
            return "DEV";
        default:
            return "PRIMARY";
    }
}

// The menu's text for the connection type: 0 is Lease Line and 1 is VSAT. Any other number is
// shown as its digits, so 5 prints "5".
std::string connection_type_text(int type) {
    if (type == 0)
        return "Lease Line";
    if (type == 1)
        return "VSAT";
    return std::to_string(type);
}

}  // namespace

CGenericConfiguration::CGenericConfiguration(int market_type, const std::string &zem_config_path,
                                             const std::string &fix_config_path, double gateway_version,
                                             int *interactive_port, int *realtime_port, CLoggerObject *logger,
                                             const std::string &broker_id, ConsoleInput &input)
    : market_type_(market_type),
      zem_config_path_(zem_config_path),
      fix_config_path_(fix_config_path),
      gateway_version_(gateway_version),
      interactive_port_(interactive_port),
      realtime_port_(realtime_port),
      logger_(logger),
      console_broker_id_(broker_id),
      development_allowed_(gateway_version >= 7.01),
      input_(input) {
    constexpr const char *FUNCTION = "CGenericConfiguration::CGenericConfiguration";
    VESK_LOG(logger_, LogActivity, FUNCTION, "Market type for dialog is %d - %s", market_type_,
             market_name_by_type(market_type_).data());
    // Both port pointers are dereferenced here and rewritten by read_configuration_parameters, so
    // they must point at the caller's live port values.
    VESK_LOG(logger_, LogActivity, FUNCTION, "Interface thread interactive port is %u",
             static_cast<unsigned>(*interactive_port_));
    VESK_LOG(logger_, LogActivity, FUNCTION, "Interface thread non interactive port is %u",
             static_cast<unsigned>(*realtime_port_));
}

bool CGenericConfiguration::is_ipo() const {
    return market_type_ == IPO;
}

void CGenericConfiguration::set_wan_ip(const std::string &wan_ip) {
    wan_ip_ = wan_ip;
    // The flag comes from comparing with the saved value, so setting the saved address again
    // clears it.
    wan_ip_modified_ = wan_ip_ != saved_wan_ip_;
}

// Keys are read one at a time in a fixed order. The first file that cannot be opened returns
// VESK_FILE_OPEN_FAILED at once, with unreadable_file_ and unreadable_error_ left for DoModal.
// Missing keys take defaults and do not fail the read.
int CGenericConfiguration::read_configuration_parameters() {
    constexpr const char *FUNCTION = "CGenericConfiguration::read_configuration_parameters";
    VESK_LOG(logger_, LogActivity, FUNCTION, "Reading ZEM config parameters from file %s",
             zem_config_path_.c_str());
    bool unopenable = false;
    // A text key: its value, or the default when it is absent or unusable.
    const auto text = [&](const char *key, const std::string &fallback, size_t capacity,
                          bool *found = nullptr) {
        std::string value;
        // errno is read right after the call, so the reason kept belongs to the failed open.
        const int result = get_config_string_parameter(zem_config_path_, key, value, capacity);
        if (result == VESK_FILE_OPEN_FAILED) {
            unreadable_error_ = errno;
            unreadable_file_ = zem_config_path_;
            VESK_LOG(logger_, LogEvent, FUNCTION, "VESK could not open ZEM config file.");
            unopenable = true;
            return value;
        }
        if (result == CONFIG_NOT_FOUND)
            VESK_LOG(logger_, LogEvent, FUNCTION, "Cannot read %s from config file.", key);
        // *found is written only when the file opened. A key that is absent or gives any other
        // result falls back to the default.
        if (found != nullptr)
            *found = result == CONFIG_FOUND;
        if (result != CONFIG_FOUND)
            value = fallback;
        return value;
    };
    const auto number = [&](const std::string &path, const char *key, int fallback, const char *missing) {
        // value starts at the fallback, and the function returns whatever the reader leaves in it.
        int value = fallback;
        const int result = get_config_int_parameter(path, key, &value);
        if (result == VESK_FILE_OPEN_FAILED) {
            unreadable_error_ = errno;
            unreadable_file_ = path;
            // The line names the file that could not be opened: the gateway's or the FIX settings.
            VESK_LOG(logger_, LogEvent, FUNCTION, "%s",
                     path == fix_config_path_ ? "VESK could not open FIX config file."
                                              : "VESK could not open ZEM config file.");
            unopenable = true;
        } else if (result != CONFIG_FOUND) {
            VESK_LOG(logger_, LogEvent, FUNCTION, "%s", missing);
        }
        return value;
    };
    const auto logged = [&](const char *key, const std::string &value) {
        VESK_LOG(logger_, LogPrev, FUNCTION, "%s = %s", key, value.c_str());
    };
    const auto logged_number = [&](const char *key, int value) {
        VESK_LOG(logger_, LogPrev, FUNCTION, "%s = %d", key, value);
    };
    const auto missing = [](const char *key) { return Format("Cannot read %s from config file.", key); };

    // Each read is followed by the unopenable check, so a failed open stops before any later key
    // or saved copy is touched.
    local_ip_ = text("MACHINE_LAN_IP", "", TEXT_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("MACHINE_LAN_IP", local_ip_);
    saved_local_ip_ = local_ip_;

    wan_ip_ = text("MACHINE_WAN_IP", "", TEXT_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("MACHINE_WAN_IP", wan_ip_);
    saved_wan_ip_ = wan_ip_;

    const std::string host_machine_ip = text("HOST_MACHINE_IP", "", TEXT_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("HOST_MACHINE_IP", host_machine_ip);
    // With development allowed, HOST_MACHINE_IP becomes the saved development host address.
    // host_ip_ is overwritten by the primary address just below.
    if (development_allowed_) {
        host_ip_ = host_machine_ip;
        saved_development_host_ip_ = host_machine_ip;
    }

    bool found = false;
    std::string primary_host_ip = text("PRIMARY_HOST_IP", "", TEXT_CAPACITY, &found);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    if (!found) {
        VESK_LOG(logger_, LogPrev, FUNCTION, "Copying HOST_IP to PRIMARY_HOST_IP.");
        primary_host_ip = host_machine_ip;
    }
    logged("PRIMARY_HOST_IP", primary_host_ip);
    host_ip_ = primary_host_ip;
    saved_primary_host_ip_ = primary_host_ip;
    // Without development, the primary address is the baseline that choice 5 compares host_ip_
    // with.
    if (!development_allowed_)
        saved_development_host_ip_ = primary_host_ip;

    // A missing BCP_HOST_IP becomes 0.0.0.0.
    bcp_ip_ = text("BCP_HOST_IP", "0.0.0.0", TEXT_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("BCP_HOST_IP", bcp_ip_);
    saved_bcp_ip_ = bcp_ip_;

    saved_current_config_ = text("CURRENT_CONFIG", "", TEXT_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("CURRENT_CONFIG", saved_current_config_);
    // DEV is accepted only when development is allowed. Every other value, including DEV without
    // development, becomes PRIMARY in both environment_ and the saved text.
    if (SameText(saved_current_config_, "PRIMARY")) {
        environment_ = PRIMARY;
    } else if (SameText(saved_current_config_, "BCP")) {
        environment_ = BCP;
    } else if (development_allowed_ && SameText(saved_current_config_, "DEV")) {
        environment_ = DEV;
    } else {
        VESK_LOG(logger_, LogPrev, FUNCTION, "Unknown value of CURRENT_CONFIG flag");
        VESK_LOG(logger_, LogPrev, FUNCTION, "Setting default values");
        saved_current_config_ = "PRIMARY";
        VESK_LOG(logger_, LogPrev, FUNCTION, "CURRENT_CONFIG set to %s", saved_current_config_.c_str());
        VESK_LOG(logger_, LogPrev, FUNCTION, "Configuration (Radio Button) set to Primary");
        environment_ = PRIMARY;
    }
    saved_environment_ = environment_;

    host_port_ = number(zem_config_path_, "HOST_PORT_NUMBER", 0, missing("HOST_PORT_NUMBER").c_str());
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged_number("HOST_PORT_NUMBER", host_port_);
    saved_host_port_ = host_port_;

    // LIVE_MOCK_TYPE defaults to 1, and any value other than 0 or 1 is treated as 1, so 7 gives 1.
    // No saved copy is kept; DoModal takes live_mock_in_force_ from this value.
    live_mock_choice_ = number(zem_config_path_, "LIVE_MOCK_TYPE", 1, missing("LIVE_MOCK_TYPE").c_str());
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    if (live_mock_choice_ != 0 && live_mock_choice_ != 1)
        live_mock_choice_ = 1;
    logged_number("LIVE_MOCK_TYPE", live_mock_choice_);

    box_id_ = number(zem_config_path_, "BOX_ID", 0, missing("BOX_ID").c_str());
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged_number("BOX_ID", box_id_);
    saved_box_id_ = box_id_;

    broker_id_ = text("BROKER_ID", "", TEXT_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("BROKER_ID", broker_id_);
    saved_broker_id_ = broker_id_;

    zem_port_ = number(zem_config_path_, "PORT_NUMBER", 0, missing("PORT_NUMBER").c_str());
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged_number("PORT_NUMBER", zem_port_);
    saved_zem_port_ = zem_port_;

    // The console's port table follows the file from here on.
    const struct {
        const char *key;
        int *entry;
    } ports[] = {{"INTERFACE_INTERACTIVE_PORT_NUMBER", interactive_port_},
                 {"INTERFACE_REALTIME_PORT_NUMBER", realtime_port_}};
    // Each entry points at the caller's int, so the console's interactive and realtime ports
    // follow the file once it has been read.
    for (const auto &port : ports) {
        *port.entry = 0;
        *port.entry = number(zem_config_path_, port.key, 0, missing(port.key).c_str());
        if (unopenable)
            return VESK_FILE_OPEN_FAILED;
        logged_number(port.key, *port.entry);
    }

    // FIX_ENABLED_MARKET is indexed by market_type_ - 1. valid_market_type is checked first to
    // keep that index in range.
    if (valid_market_type(market_type_) && FIX_ENABLED_MARKET[market_type_ - 1] == 1) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "Reading fix config parameters from file %s",
                 fix_config_path_.c_str());
        // The FIX port is read from the FIX config file. If that file cannot be opened, the whole
        // read fails with unreadable_file_ set to the FIX path, which DoModal uses to choose the
        // FIX-specific message.
        fix_port_ = number(fix_config_path_, "SocketAcceptPort", 0,
                           "Cannot read FIX SocketAcceptPort from FIX config file.");
        if (unopenable)
            return VESK_FILE_OPEN_FAILED;
        VESK_LOG(logger_, LogPrev, FUNCTION, "FIX SocketAcceptPort = %d", fix_port_);
    }

    connection_type_ = number(zem_config_path_, "CONNECTION_TYPE", 0, missing("CONNECTION_TYPE").c_str());
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged_number("CONNECTION_TYPE", connection_type_);
    saved_connection_type_ = connection_type_;

    saved_binary_logging_ = text("BINARY_LOGGING_ENABLED", "", LOGGING_CAPACITY);
    if (unopenable)
        return VESK_FILE_OPEN_FAILED;
    logged("BINARY_LOGGING_ENABLED", saved_binary_logging_);
    // Any value other than TRUE or FALSE enables logging and sets the saved text to TRUE.
    if (SameText(saved_binary_logging_, "TRUE")) {
        binary_logging_ = 1;
    } else if (SameText(saved_binary_logging_, "FALSE")) {
        binary_logging_ = 0;
    } else {
        VESK_LOG(logger_, LogPrev, FUNCTION, "Unknown value of BINARY_LOGGING_ENABLED flag");
        VESK_LOG(logger_, LogPrev, FUNCTION, "Setting default values");
        saved_binary_logging_ = "TRUE";
        VESK_LOG(logger_, LogPrev, FUNCTION, "BINARY_LOGGING_ENABLED set to %s",
                 saved_binary_logging_.c_str());
        VESK_LOG(logger_, LogPrev, FUNCTION, "Boolen ZEM Logging value set to TRUE");
        binary_logging_ = 1;
    }

    // The flags are cleared only after a complete read. A re-read after a save or a declined
    // restart therefore discards every pending edit; an early return leaves the flags as they
    // were.
    local_ip_modified_ = wan_ip_modified_ = box_id_modified_ = broker_id_modified_ = false;
    host_ip_modified_ = host_port_modified_ = zem_port_modified_ = false;
    connection_type_modified_ = binary_logging_modified_ = environment_modified_ = false;
    switch_to_mock_pending_ = switch_to_live_pending_ = false;
    return 0;
}

void CGenericConfiguration::UpdateAnythingModified() {
    // Called once before each menu, so a change made by a choice shows in the Save entries on the
    // next menu. OnChoice's save cases also test this flag.
    anything_modified_ = local_ip_modified_ || wan_ip_modified_ || box_id_modified_ || broker_id_modified_ ||
                         host_ip_modified_ || host_port_modified_ || zem_port_modified_ ||
                         connection_type_modified_ || binary_logging_modified_ || environment_modified_ ||
                         switch_to_mock_pending_ || switch_to_live_pending_;
}

void CGenericConfiguration::PrintEnvironmentLines() {
    const auto marker = [&](int environment) {
        // The in-force environment's line carries IN_FORCE_MARKER. environment_in_force_ can
        // differ from environment_ while a switch is still unsaved.
        return std::string(environment_in_force_ == environment ? IN_FORCE_MARKER : "");
    };
    if (development_allowed_) {
        // With development allowed, the current environment's line has no number. The default case
        // covers DEV, where both switch entries stay numbered.
        switch (environment_) {
            case PRIMARY:
                PrintMenuLine("-. PRIMARY Configuration." + marker(PRIMARY),
                              environment_in_force_ != PRIMARY && environment_modified_);
                PrintMenuLine("6. Switch to Development Configuration." + marker(DEV));
                break;
            case BCP:
                PrintMenuLine("5. Switch to Primary Configuration." + marker(PRIMARY));
                PrintMenuLine("-. BCP configuration." + marker(BCP),
                              environment_in_force_ != BCP && environment_modified_);
                PrintMenuLine("6. Switch to Development Configuration." + marker(DEV));
                break;
            default:
                PrintMenuLine("5. Switch to Primary configuration." + marker(PRIMARY));
                PrintMenuLine("6. Development configuration." + marker(DEV));
                break;
        }
        return;
    }
    // No choice edits the host port here: its line carries no number, and the switch is 6.
    if (environment_ == BCP) {
        PrintMenuLine(Format("-. BCP IP..........[%s] (Not Configurable).", bcp_ip_.c_str()));
        PrintMenuLine(Format("-. Host Port.......[%d] (Not Configurable).", host_port_));
        PrintMenuLine("6. Switch to Primary configuration.", environment_modified_);
    } else {
        PrintMenuLine(Format("5. Host IP.........[%s]", host_ip_.c_str()), host_ip_modified_);
        PrintMenuLine(Format("-. Host Port.......[%d]", host_port_), host_port_modified_);
        PrintMenuLine("6. Switch to BCP configuration.", environment_modified_);
    }
}

void CGenericConfiguration::PrintLiveMockLines() {
    const auto marker = [&](int value) {
        return std::string(live_mock_in_force_ == value ? IN_FORCE_MARKER : "");
    };
    // While DEV is in force, both entries are shown without numbers, and SwitchToLive and
    // SwitchToMock also refuse.
    if (environment_in_force_ == DEV) {
        PrintMenuLine("-. Switch to Live Environment.");
        PrintMenuLine("-. Switch to Mock Environment.");
    } else if (live_mock_choice_ == 0) {
        PrintMenuLine("10. Switch to Live Environment." + marker(1));
        PrintMenuLine("-. Switch to Mock Environment." + marker(0), switch_to_mock_pending_);
    } else {
        PrintMenuLine("-. Switch to Live Environment." + marker(1), switch_to_live_pending_);
        PrintMenuLine("11. Switch to Mock Environment." + marker(0));
    }
}

void CGenericConfiguration::PrintMenu() {
    PrintText(Format("\n\t\t\t\t******* [ ZEM %s Configuration Menu ] ********",
                     market_name_by_type(market_type_).data()));
    PrintText(Format("\n\n\t\t\t\tBroker ID..........[%s]", broker_id_.c_str()) +
              (broker_id_modified_ ? "*" : "") + "\n");
    PrintMenuLine(Format("1. Local IP........[%s]", local_ip_.c_str()), local_ip_modified_);
    PrintMenuLine(Format("2. WAN IP..........[%s]", wan_ip_.c_str()), wan_ip_modified_);
    PrintMenuLine(Format("3. Box ID..........[%d]", box_id_), box_id_modified_);
    // The ZEM port is editable only with multi_zem; otherwise case 4 prints the invalid-choice
    // message.
    if (multi_zem) {
        PrintMenuLine(Format("4. ZEM Port........[%d]", zem_port_), zem_port_modified_);
    } else {
        PrintMenuLine(Format("-. ZEM Port........[%d] (Not Configurable).", zem_port_));
    }
    // The FIX port is never edited here; save_configuration_parameters derives it from the ZEM
    // port.
    PrintMenuLine(Format("-. FIX Port........[%d] (Not Configurable).", fix_port_));
    PrintEnvironmentLines();
    PrintMenuLine(Format("7. Connection Type.[%s]", connection_type_text(connection_type_).c_str()),
                  connection_type_modified_);
    if (is_ipo()) {
        PrintMenuLine("-. Enable ZEM Logging (Not Configurable).");
    } else {
        PrintMenuLine(Format("8. Enable ZEM Logging.[%s]", binary_logging_ == 1 ? "Enabled" : "Disabled"),
                      binary_logging_modified_);
    }
    PrintMenuLine("09. Change Broker_ID.");
    if (is_ipo())
        PrintLiveMockLines();
    if (anything_modified_) {
        // An IPO market uses 10 and 11 for the live and mock switches, so its saves move to 12 and
        // 13, matching OnChoice.
        PrintMenuLine(is_ipo() ? "12. Save." : "10. Save.");
        PrintMenuLine(is_ipo() ? "13. Save & exit." : "11. Save & exit.");
        PrintMenuLine("0. Exit without saving.");
    } else {
        PrintMenuLine("-. Save.");
        PrintMenuLine("-. Save & exit.");
        PrintMenuLine("0. Exit.");
    }
    PrintMenuLine("**********************************************");
    PrintText("\n\nEnter parameter number to modify : ");
}

void CGenericConfiguration::EditAddress(const char *prompt, const char *what, std::string &value) {
    PrintText(prompt);
    std::string word;
    // At end of input the value is left as it was.
    if (!ReadText(input_, word))
        return;
    std::string address = word;
    // value changes only when isIPValid accepts the word; a rejected address keeps the old one.
    // Callers recompute their modified flag afterwards.
    if (isIPValid(address)) {
        value = address;
    } else {
        PrintText("\nInvalid IP!!!\n");
        VESK_LOG(logger_, LogActivity, "CGenericConfiguration::DoModal", "%s [%s] is invalid.", what,
                 word.c_str());
    }
}

void CGenericConfiguration::SwitchToLive() {
    constexpr const char *FUNCTION = "CGenericConfiguration::DoModal";
    if (environment_in_force_ == DEV) {
        PrintText("\nInvalid Choice");
        return;
    }
    // When live is already in force, both pending switches are cleared and the choice is reset, so
    // nothing is left to save.
    if (live_mock_in_force_ == 1) {
        PrintText("\nIPO ZEM is already connected to Live Environment");
        switch_to_live_pending_ = switch_to_mock_pending_ = false;
        live_mock_choice_ = 1;
        return;
    }
    PrintText("\nDo you want to connect to Live Environment (Y/N)? : ");
    const int answer = ReadAnswer(input_);
    if (IsYes(answer)) {
        live_mock_choice_ = 1;
        switch_to_live_pending_ = true;
        switch_to_mock_pending_ = false;
        VESK_LOG(logger_, LogActivity, FUNCTION,
                 "User has typed %c. IPO ZEM will now connect to Live Environment", AnswerText(answer));
        PrintText("Save the parameters to connect IPO ZEM to Live Environment . ");
    } else if (answer == 'N' || answer == 'n') {
        live_mock_choice_ = 0;
        switch_to_live_pending_ = false;
        VESK_LOG(logger_, LogActivity, FUNCTION,
                 "User has typed %c. IPO ZEM will not connect to Live Environment", AnswerText(answer));
    } else {
        VESK_LOG(logger_, LogActivity, FUNCTION, "User has typed %c. Invalid Choice", AnswerText(answer));
        PrintText("\nInvalid Choice");
    }
}

void CGenericConfiguration::SwitchToMock() {
    constexpr const char *FUNCTION = "CGenericConfiguration::DoModal";
    if (environment_in_force_ == DEV) {
        PrintText("\nInvalid Choice");
        return;
    }
    // When mock is already in force, both pending switches are cleared, mirroring SwitchToLive.
    if (live_mock_in_force_ == 0) {
        PrintText("\nIPO ZEM is already connected to Mock Environment");
        switch_to_live_pending_ = switch_to_mock_pending_ = false;
        live_mock_choice_ = 0;
        return;
    }
    PrintText("\nDo you want to connect to Mock Environment (Y/N)? : ");
    const int answer = ReadAnswer(input_);
    if (IsYes(answer)) {
        live_mock_choice_ = 0;
        switch_to_mock_pending_ = true;
        switch_to_live_pending_ = false;
        VESK_LOG(logger_, LogActivity, FUNCTION,
                 "User has typed %c. IPO ZEM will now connect to Mock Environment", AnswerText(answer));
        PrintText("Save the parameters to connect IPO ZEM to Mock Environment . ");
    } else if (answer == 'N' || answer == 'n') {
        live_mock_choice_ = 1;
        switch_to_mock_pending_ = false;
        VESK_LOG(logger_, LogActivity, FUNCTION,
                 "User has typed %c. IPO ZEM will not connect to Mock Environment", AnswerText(answer));
    } else {
        VESK_LOG(logger_, LogActivity, FUNCTION, "User has typed %c. Invalid Choice", AnswerText(answer));
        PrintText("\nInvalid Choice");
    }
}

// Returns false to leave the dialog and true to show the menu again. Each edit recomputes its flag
// against the saved value, so with BOX_ID 3 saved, entering 5 flags the change and entering 3
// again clears it.
bool CGenericConfiguration::OnChoice(int choice) {
    constexpr const char *FUNCTION = "CGenericConfiguration::DoModal";
    int value = 0;
    switch (choice) {
        case 0:
            return false;
        case 1:
            EditAddress("\nEnter new value of Local IP : ", "Local IP", local_ip_);
            local_ip_modified_ = local_ip_ != saved_local_ip_;
            break;
        case 2:
            EditAddress("\nEnter new value of WAN IP : ", "WAN IP", wan_ip_);
            wan_ip_modified_ = wan_ip_ != saved_wan_ip_;
            break;
        case 3:
            PrintText("\nEnter new value of BOX ID : ");
            if (!ReadNumber(input_, &value))
                break;
            // A rejected or out-of-range entry keeps the previous box id; the flag is recomputed
            // either way.
            if (isBoxIDValid(value)) {
                box_id_ = value;
            } else {
                PrintText("\nInvalid Box ID!!!\n");
                VESK_LOG(logger_, LogActivity, FUNCTION, "Box ID [%d] is invalid.", value);
            }
            box_id_modified_ = box_id_ != saved_box_id_;
            break;
        case 4:
            if (!multi_zem) {
                PrintInvalidChoice();
                break;
            }
            PrintText("\nEnter new value of ZEM Port : ");
            if (!ReadNumber(input_, &value))
                break;
            if (isZEMPortValid(value)) {
                zem_port_ = value;
            } else {
                PrintText("\nInvalid ZEM Port!!!\n");
                PrintText(
                    Format("\n%s\n",
                           Format("ZEM Port no. value should be greater than or equal to %d and less than or "
                                  "equal to %d",
                                  9000, 9999)
                               .c_str()));
                VESK_LOG(logger_, LogActivity, FUNCTION, "ZEM Port [%d] is invalid.", value);
            }
            zem_port_modified_ = zem_port_ != saved_zem_port_;
            break;
        case 5:
            if (development_allowed_) {
                // Returning to PRIMARY flags a change only when leaving BCP or DEV. DoModal clears
                // the flag again once environment_ matches the environment in force.
                if (environment_ == BCP || environment_ == DEV)
                    environment_modified_ = true;
                environment_ = PRIMARY;
            } else if (environment_ == PRIMARY) {
                // Without development, the host address can be edited only in PRIMARY.
                // saved_development_host_ip_ holds the primary address in that mode.
                EditAddress("\nEnter new value of Host IP : ", "Host IP", host_ip_);
                host_ip_modified_ = host_ip_ != saved_development_host_ip_;
            }
            break;
        case 6:
            if (development_allowed_) {
                if (environment_ == PRIMARY || environment_ == BCP)
                    environment_modified_ = true;
                // The development sub-menu runs straight away. DEV becomes the environment in
                // force only when that sub-menu saved, which means it returned 1.
                if (connection_type_configuration() == 1)
                    environment_in_force_ = DEV;
                break;
            }
            // Switching PRIMARY to BCP undoes unsaved host edits, and switching back undoes the
            // BCP address, so only the switch itself stays pending.
            if (environment_ == PRIMARY) {
                host_ip_ = saved_primary_host_ip_;
                host_port_ = saved_host_port_;
                host_ip_modified_ = host_port_modified_ = false;
                environment_ = BCP;
            } else {
                bcp_ip_ = saved_bcp_ip_;
                environment_ = PRIMARY;
            }
            environment_modified_ = environment_ != saved_environment_;
            break;
        case 7:
            PrintText("\n\t\t\t\t 0. Lease Line\n\t\t\t\t 1. VSAT  \n\nEnter Connection Type(0 or 1) : ");
            if (!ReadNumber(input_, &value))
                break;
            if (isConnectionTypeValid(value)) {
                connection_type_ = value;
            } else {
                PrintText("\nInvalid Connection Type!!!\n");
                VESK_LOG(logger_, LogActivity, FUNCTION, "Connection Type [%d] is invalid.", value);
            }
            connection_type_modified_ = connection_type_ != saved_connection_type_;
            break;
        case 8:
            if (is_ipo()) {
                PrintText("\n Invalid Choice ");
                break;
            }
            PrintText("\n\t\t\t\t 0. Disable\n\t\t\t\t 1. Enable  \n\nEnter ZEM Logging Status(0 or 1) : ");
            if (!ReadNumber(input_, &value))
                break;
            if (isEnableZEMLoggingValid(value)) {
                binary_logging_ = value;
            } else {
                PrintText("\nInvalid Enable ZEM Logging choice!!!\n");
                VESK_LOG(logger_, LogActivity, FUNCTION, "Enable ZEM Logging choice [%d] is invalid.", value);
            }
            // The flag compares the chosen value's text, TRUE or FALSE, with the saved text.
            binary_logging_modified_ =
                !SameText(binary_logging_ == 1 ? "TRUE" : "FALSE", saved_binary_logging_);
            break;
        case 9: {
            PrintText("\nEnter new value of Broker ID : ");
            std::string word;
            if (!ReadText(input_, word))
                break;
            if (isBrokerIDValid(word)) {
                broker_id_ = word;
            } else {
                PrintText("\nInvalid Broker ID!!!\n");
                VESK_LOG(logger_, LogActivity, FUNCTION, "Broker ID [%s] is invalid.", word.c_str());
            }
            broker_id_modified_ = broker_id_ != saved_broker_id_;
            break;
        }
        case 10:
        case 12:
            // For an IPO market, 10 switches to live and 12 saves; for any other market, 10 saves
            // and 12 is invalid. Without modifications, the save choice does nothing.
            if (is_ipo() != (choice == 12)) {
                if (is_ipo()) {
                    SwitchToLive();
                } else {
                    PrintText("\n Invalid Choice ");
                }
            } else if (anything_modified_) {
                save_configuration_parameters();
                // After a save, the environment in force follows environment_ except when a
                // multi-ZEM WAN check did not pass.
                if (!(multi_zem && !wan_check_passed_))
                    environment_in_force_ = environment_;
            }
            break;
        case 11:
        case 13:
            if (is_ipo() != (choice == 13)) {
                if (is_ipo()) {
                    SwitchToMock();
                } else {
                    PrintText("\n Invalid Choice ");
                }
            } else if (anything_modified_) {
                save_configuration_parameters();
                // Save & exit leaves after the save attempt, whatever its outcome. Without
                // modifications the dialog stays open.
                return false;
            }
            break;
        default:
            PrintInvalidChoice();
            break;
    }
    return true;
}

void CGenericConfiguration::DoModal() {
    constexpr const char *FUNCTION = "CGenericConfiguration::DoModal";
    const bool fix_enabled = valid_market_type(market_type_) && FIX_ENABLED_MARKET[market_type_ - 1] == 1;
    // Temporary files left from earlier rewrites are logged before reading: the gateway's file,
    // the FIX file for FIX-enabled markets, and the IPO market file.
    LogLeftoverTemporaryFiles(RewriteTemporaryBase(zem_config_path_), logger_, FUNCTION);
    if (fix_enabled)
        LogLeftoverTemporaryFiles(FixRewriteTemporaryBase(fix_config_path_, market_type_), logger_, FUNCTION);
    if (is_ipo() && zem_config_path_.rfind('/') != std::string::npos) {
        // The IPO market file sits beside the gateway's file. "/opt/ipo/zem.cfg" gives
        // "/opt/ipo/ipo_mkt_config.dat".
        const std::string market_file =
            zem_config_path_.substr(0, zem_config_path_.rfind('/') + 1) + IPO_MARKET_FILE;
        LogLeftoverTemporaryFiles(RewriteTemporaryBase(market_file), logger_, FUNCTION);
    }
    if (read_configuration_parameters() != 0) {
        const char *text = "Error in reading parameters from configuration file!!!";
        VESK_LOG(logger_, LogActivity, FUNCTION, "%s", text);
        PrintText(Format("\n%s\n", text));
        // A read that stopped at the FIX config file gets the FIX-specific message; any other file
        // gets the generic reading failure.
        if (fix_enabled && unreadable_file_ == fix_config_path_) {
            SayFixFileUnreadable(fix_config_path_, market_type_, unreadable_error_, logger_, FUNCTION);
        } else {
            SayRewriteFailure({rewrite_failure::step::reading, unreadable_file_, unreadable_error_}, logger_,
                              FUNCTION);
        }
        return;
    }
    // The in-force environment and live or mock choice are taken once from the file. Later saves
    // and switches move them.
    environment_in_force_ = environment_;
    live_mock_in_force_ = live_mock_choice_;
    for (;;) {
        // The end of input leaves without saving, as 0 does.
        if (InputEnded())
            return;
        // Choosing the in-force environment again clears its pending flag.
        if (environment_ == environment_in_force_)
            environment_modified_ = false;
        UpdateAnythingModified();
        PrintMenu();
        // -100 matches no case, and a failed read leaves before OnChoice.
        int choice = -100;
        if (!ReadNumber(input_, &choice))
            return;
        if (!OnChoice(choice))
            return;
    }
}

int CGenericConfiguration::connection_type_configuration() {
    constexpr const char *FUNCTION = "CGenericConfiguration::connection_type_configuration";
    // The sub-menu starts from the saved development host and port, dropping any earlier unsaved
    // host edits.
    host_ip_ = saved_development_host_ip_;
    host_port_ = saved_host_port_;
    host_ip_modified_ = host_port_modified_ = false;
    const auto drop_edits = [&] {
        host_ip_ = saved_development_host_ip_;
        host_port_ = saved_host_port_;
        host_ip_modified_ = host_port_modified_ = false;
    };
    for (;;) {
        if (InputEnded()) {
            drop_edits();
            return 0;
        }
        PrintText("\n\t\t\t\t******* [ Dev Connection Type Menu ] *********");
        PrintMenuLine(Format("1. Host IP........[%s]", host_ip_.c_str()), host_ip_modified_);
        PrintMenuLine(Format("2. Host Port........[%d]", host_port_), host_port_modified_);
        PrintMenuLine("3. Save and Exit");
        PrintMenuLine("0. Exit Without Saving");
        PrintMenuLine("**********************************************");
        PrintText("\n\nPlease enter your choice : ");
        int choice = -100;
        // A failed read counts as 0, so end of input exits without saving.
        if (!ReadNumber(input_, &choice))
            choice = 0;
        int value = 0;
        switch (choice) {
            case 1:
                EditAddress("\nEnter new value of Host IP : ", "Host IP", host_ip_);
                host_ip_modified_ = host_ip_ != saved_development_host_ip_;
                break;
            case 2:
                PrintText("\nEnter new value of Host Port : ");
                if (!ReadNumber(input_, &value))
                    break;
                if (isHostPortValid(value)) {
                    host_port_ = value;
                } else {
                    PrintText("\nInvalid Host Port!!!\n");
                    VESK_LOG(logger_, LogActivity, FUNCTION, "Host Port [%d] is invalid.", value);
                }
                host_port_modified_ = host_port_ != saved_host_port_;
                break;
            case 3: {
                // environment_ is set to DEV for the save, so HOST_MACHINE_IP, PRIMARY_HOST_IP and
                // CURRENT_CONFIG take the development values. It is restored when a multi-ZEM WAN
                // check fails.
                const int remembered = environment_;
                environment_ = DEV;
                save_configuration_parameters();
                // Returns 1 only when the save ran and was not stopped by the WAN check; the
                // caller then marks DEV as in force.
                if (!multi_zem || wan_check_passed_)
                    return 1;
                host_ip_modified_ = host_port_modified_ = false;
                environment_ = remembered;
                return 0;
            }
            case 0:
                drop_edits();
                return 0;
            default:
                PrintInvalidChoice();
                break;
        }
    }
}

void CGenericConfiguration::SwapMarketConfiguration() {
    constexpr const char *FUNCTION = "CGenericConfiguration::save_configuration_parameters";
    // A path over IPO_PATH_LIMIT or without a slash is only logged. save_configuration_parameters
    // continues with the rest of the save anyway.
    if (zem_config_path_.size() > IPO_PATH_LIMIT) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "IPO config file path is too long [%d]",
                 static_cast<int>(zem_config_path_.size()));
        return;
    }
    const size_t slash = zem_config_path_.rfind('/');
    if (slash == std::string::npos) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "IPO config file path is NULL");
        return;
    }
    const std::string directory = zem_config_path_.substr(0, slash);
    const char *environment = switch_to_live_pending_ ? "live" : "mock";
    // With a pending switch to live and the gateway file at "/opt/ipo/zem.cfg",
    // "/opt/ipo/live_ipo_mkt_config.dat" is copied over "/opt/ipo/ipo_mkt_config.dat". Without a
    // pending switch to live, the mock file is used.
    const std::string source = Format("%s/%s_%s", directory.c_str(), environment, IPO_MARKET_FILE);
    const std::string destination = directory + "/" + IPO_MARKET_FILE;
    const std::string command = Format("cp -f %s %s", source.c_str(), destination.c_str());
    // Copied in-process; the log keeps the command's form.
    rewrite_failure failure;
    if (!CopyFileReplacing(source, destination, failure, logger_)) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "Error in copying file  [%s]\n",
                 std::strerror(failure.error));
        SayRewriteFailure(failure, logger_, FUNCTION);
    }
    VESK_LOG(logger_, LogEvent, FUNCTION, "Executed %s", command.c_str());
}

void CGenericConfiguration::save_configuration_parameters() {
    constexpr const char *FUNCTION = "CGenericConfiguration::save_configuration_parameters";
    if (multi_zem) {
        if (wan_ip_modified_) {
            // A result of 10 means another registered gateway already uses this WAN address: the
            // edit is undone and nothing is saved. Any other nonzero result also saves nothing but
            // keeps the edit.
            const int unique = check_for_unique_wan_ip();
            if (unique == 10) {
                wan_ip_ = saved_wan_ip_;
                wan_ip_modified_ = false;
                return;
            }
            if (unique != 0)
                return;
            VESK_LOG(logger_, LogActivity, FUNCTION, "WAN IP entered is Unique");
        } else {
            // An unchanged WAN address needs no registry scan, and the check counts as passed.
            wan_check_passed_ = true;
        }
    }
    const bool running = cVESKLinux != nullptr && cVESKLinux->zem_status_query(market_type_) == 1;
    // Declining the restart re-reads the file, which discards every unsaved edit and pending flag.
    if (running) {
        PrintText("ZEM will stop to take changes into effect. Do you want to continue (Y/N)? : ");
        if (!IsYes(ReadAnswer(input_))) {
            read_configuration_parameters();
            return;
        }
    }
    if (!development_allowed_)
        saved_primary_host_ip_ = host_ip_;

    std::string host_machine_ip;
    // HOST_MACHINE_IP depends on the environment: BCP writes the BCP address, DEV writes the
    // development host and copies it into PRIMARY_HOST_IP and BCP_HOST_IP, and PRIMARY writes the
    // saved primary address.
    switch (environment_) {
        case BCP:
            host_machine_ip = bcp_ip_;
            break;
        case DEV:
            host_machine_ip = host_ip_;
            saved_primary_host_ip_ = host_ip_;
            bcp_ip_ = host_ip_;
            break;
        default:
            host_machine_ip = saved_primary_host_ip_;
            break;
    }
    saved_current_config_ = environment_text(environment_);
    saved_binary_logging_ = binary_logging_ == 1 ? "TRUE" : "FALSE";
    std::string live_mock;
    // For an IPO market, a pending switch writes the new choice, marks it in force and copies the
    // matching market file. With no pending switch, the in-force choice is written back.
    if (is_ipo() && (switch_to_live_pending_ || switch_to_mock_pending_)) {
        live_mock = std::to_string(live_mock_choice_);
        live_mock_in_force_ = live_mock_choice_;
        SwapMarketConfiguration();
    } else if (is_ipo()) {
        live_mock = std::to_string(live_mock_in_force_);
    }
    const int port = zem_port_;
    // With multi_zem the FIX port is the ZEM port + 1000, and the interface ports are −2000 and
    // −1000: 9100 gives 10100, 7100 and 8100. Otherwise they are +50, +10 and +20: 9000 gives
    // 9050, 9010 and 9020.
    const std::string fix_port = std::to_string(multi_zem ? port + 1000 : port + 50);
    // keys and values are paired by position, so both arrays must keep the same 14 entries in the
    // same order.
    const std::string keys[] = {"MACHINE_LAN_IP",
                                "MACHINE_WAN_IP",
                                "HOST_MACHINE_IP",
                                "HOST_PORT_NUMBER",
                                "BOX_ID",
                                "BROKER_ID",
                                "PRIMARY_HOST_IP",
                                "CURRENT_CONFIG",
                                "CONNECTION_TYPE",
                                "BINARY_LOGGING_ENABLED",
                                "LIVE_MOCK_TYPE",
                                "PORT_NUMBER",
                                "INTERFACE_INTERACTIVE_PORT_NUMBER",
                                "INTERFACE_REALTIME_PORT_NUMBER"};
    const std::string values[] = {local_ip_,
                                  wan_ip_,
                                  host_machine_ip,
                                  std::to_string(host_port_),
                                  std::to_string(box_id_),
                                  broker_id_,
                                  saved_primary_host_ip_,
                                  saved_current_config_,
                                  std::to_string(connection_type_),
                                  saved_binary_logging_,
                                  live_mock,
                                  std::to_string(port),
                                  std::to_string(multi_zem ? port - 2000 : port + 10),
                                  std::to_string(multi_zem ? port - 1000 : port + 20)};
    std::string error_text;
    rewrite_failure failure;
    const int result = configure_param(zem_config_path_, keys, values, error_text, logger_, &failure);
    // Both failures return before the FIX follow-up, the restart and the re-read, so the dialog
    // keeps its unsaved edits and flags.
    if (result == VESK_ERROR) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "%s", error_text.c_str());
        VESK_LOG(logger_, LogEvent, FUNCTION, "Parameter(s) updation failed in zem configuration file.");
        PrintText(Format("\n Error : %s\n", ZEM_SETUP_ERROR));
        SayRewriteFailure(failure, logger_, FUNCTION);
        return;
    }
    if (result == VESK_FILE_OPEN_FAILED) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "%s", error_text.c_str());
        VESK_LOG(logger_, LogEvent, FUNCTION, "VESK could not open ZEM config file");
        PrintText(Format("\nError : %s", ZEM_SETUP_ERROR));
        SayRewriteFailure(failure, logger_, FUNCTION);
        return;
    }
    bool fix_updated = true;
    // The FIX config file is rewritten only for FIX-enabled markets, and only when the broker id,
    // ZEM port or local address changed. Those are the sources of its broker parts,
    // SocketAcceptPort and NicIpAddress.
    if (valid_market_type(market_type_) && FIX_ENABLED_MARKET[market_type_ - 1] == 1 &&
        (broker_id_modified_ || zem_port_modified_ || local_ip_modified_)) {
        CFixUserSessions sessions(market_type_, zem_config_path_, fix_config_path_,
                                  static_cast<uint16_t>(*interactive_port_), logger_, input_);
        fix_updated = sessions.OnFixConfigParamsChanged(broker_id_, fix_port, local_ip_);
    }
    std::string message = "Parameter(s) updated successfully in ZEM configuration file.";
    VESK_LOG(logger_, LogActivity, FUNCTION, "%s", message.c_str());
    // Half a save is said in its closing line: the two files no longer agree.
    if (!fix_updated) {
        const std::string note =
            Format("FIX settings file [%s] NOT updated: it no longer agrees with the ZEM configuration file.",
                   fix_config_path_.c_str());
        VESK_LOG(logger_, LogEvent, FUNCTION, "%s", note.c_str());
        message += " " + note;
    }

    // The running gateway listens on the ports of the last reading, still in the table.
    RestartAfterSave(message, market_type_, static_cast<uint16_t>(*interactive_port_), running, true,
                     logger_);
    // The re-read refreshes the saved values and the console's port table, and clears every
    // modified flag.
    read_configuration_parameters();
}

int CGenericConfiguration::check_for_unique_wan_ip() {
    constexpr const char *FUNCTION = "CGenericConfiguration::check_for_unique_wan_ip";
    // Cleared first, so the flag is true only after a full scan finds no clash. Returns 10 on a
    // clash, VESK_ERROR when the registry directory cannot be opened, and 0 otherwise.
    wan_check_passed_ = false;
    const std::string &directory = RegistryDirectory();
    DIR *registry = opendir(directory.c_str());
    if (registry == nullptr) {
        const int error = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "\n Cannot open ZEM Registry : %s\n", std::strerror(error));
        VESK_LOG(logger_, LogActivity, FUNCTION, "Cannot open ZEM Registry : %s ", std::strerror(error));
        return VESK_ERROR;
    }
    VESK_LOG(logger_, LogActivity, FUNCTION, "Registry key [%s] read successfully", directory.c_str());
    // Each registry file is searched for the section named after this market's number, so market
    // type 3 reads section "3".
    const std::string section = std::to_string(market_type_);
    const char *market =
        valid_market_type(market_type_) ? MARKET_NAME[static_cast<size_t>(market_type_ - 1)].data() : "";
    while (const dirent *entry = readdir(registry)) {
        const std::string name = entry->d_name;
        // Broker ids have at most 5 characters; the inst_type marker is longer.
        if (name == "." || name == ".." || name.size() > 5)
            continue;
        const std::string path = directory + "/" + name;
        std::string text;
        // An entry that cannot be opened, has too large a section, or lacks this market is
        // skipped, and the scan goes on.
        const int result = get_section_contents_into_string(path, section, text, REGISTRY_SECTION_CAPACITY);
        if (result == VESK_FILE_OPEN_FAILED) {
            VESK_LOG(logger_, LogSystemError, FUNCTION, "VESK could not open ZEM registry file - %s",
                     path.c_str());
        } else if (result == VESK_BUFFER_TOO_SMALL) {
            VESK_LOG(logger_, LogSystemError, FUNCTION,
                     "Buffer of size [%d] is smaller than required to store [%s] section content",
                     static_cast<int>(REGISTRY_SECTION_CAPACITY), section.c_str());
        } else if (result == CONFIG_NOT_FOUND) {
            VESK_LOG(logger_, LogActivity, FUNCTION, "Market %s is not installed\n", market);
        }
        if (result != CONFIG_FOUND)
            continue;
        VESK_LOG(logger_, LogActivity, FUNCTION, "Market %s is installed", market);
        // The gateway file of each registered entry is found through its CONFIG_FILE_PATH, and its
        // MACHINE_WAN_IP is compared with the new address.
        std::string config_path;
        if (get_config_string_parameter_from_string(text, "CONFIG_FILE_PATH", config_path, TEXT_CAPACITY) !=
            CONFIG_FOUND) {
            VESK_LOG(logger_, LogActivity, FUNCTION, "String [%s] is not found for the market [%s]",
                     "CONFIG_FILE_PATH", market);
            continue;
        }
        std::string wan_ip;
        const int read = get_config_string_parameter(config_path, "MACHINE_WAN_IP", wan_ip, TEXT_CAPACITY);
        if (read == VESK_FILE_OPEN_FAILED || read == CONFIG_NOT_FOUND) {
            VESK_LOG(logger_, LogActivity, FUNCTION, "MACHINE_WAN_IP parameter not found for %s market",
                     market);
            continue;
        }
        if (read != CONFIG_FOUND)
            wan_ip.clear();
        if (wan_ip == wan_ip_) {
            const std::string message =
                Format("\nParameters are not saved, as WAN IP is already used in ZEM : %s\n ", name.c_str());
            VESK_LOG(logger_, LogActivity, FUNCTION, "%s", message.c_str());
            PrintText("\n " + message);
            // The directory is closed on both the clash return and the normal end.
            closedir(registry);
            return 10;
        }
    }
    closedir(registry);
    wan_check_passed_ = true;
    return 0;
}

}  // namespace vesk
