// Common configuration dialog.
#include "common_config.h"

#include <cerrno>

#include "config_access.h"
#include "dialog_support.h"
#include "file_replace.h"
#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

// A console dialog that lets an operator view and change one setting, REPOSITORY_HISTORY, in the
// configuration file at path_. DoModal reads the value through read_configuration_parameters, then
// loops over a menu. Choice 1 validates a new value into current_days_, and modified_ records
// whether it differs from saved_days_, the value last read. Saving writes current_days_ back
// through configure_param and, on success, rereads the file so saved_days_ and modified_ match
// what is stored. The constructor only keeps its arguments and logs the market type and path.
CCommonConfig::CCommonConfig(int market_type, const std::string &common_config_path, CLoggerObject *logger,
                             ConsoleInput &input)
    : logger_(logger), market_type_(market_type), path_(common_config_path), input_(input) {
    constexpr const char *FUNCTION = "CCommonConfig::CCommonConfig";
    VESK_LOG(logger_, LogActivity, FUNCTION, "Market type for dialog is %d - COMMON", market_type_);
    VESK_LOG(logger_, LogActivity, FUNCTION, "Common config file path for dialog is %s", path_.c_str());
}

int CCommonConfig::read_configuration_parameters() {
    constexpr const char *FUNCTION = "CCommonConfig::read_configuration_parameters";
    // Reset before reading, so a value from an earlier read cannot outlive a read that sets
    // nothing.
    current_days_ = 0;
    const int result = get_config_int_parameter(path_, "REPOSITORY_HISTORY", &current_days_);
    if (result == VESK_FILE_OPEN_FAILED) {
        // errno is taken right after the failed open, before logging can change it; DoModal later
        // hands it to SayRewriteFailure.
        unreadable_error_ = errno;
        VESK_LOG(logger_, LogEvent, FUNCTION, "VESK could not open ZEM config file.");
        VESK_LOG(logger_, LogEvent, FUNCTION, "ZEM Setup Error.");
        return result;
    }
    // A missing key is only logged and falls through, but its code is still returned, and DoModal
    // stops on any nonzero result.
    if (result == CONFIG_NOT_FOUND)
        VESK_LOG(logger_, LogEvent, FUNCTION, "Cannot read REPOSITORY_HISTORY from config file.");
    VESK_LOG(logger_, LogActivity, FUNCTION, "Read repository history management in days = %d",
             current_days_);
    // The value just read becomes the baseline for modified_, so every completed read clears
    // modified_.
    saved_days_ = current_days_;
    modified_ = false;
    return result;
}

int CCommonConfig::validate_repository_management_in_days(int days) {
    // Only strictly positive days pass: 1 returns 0, while 0 or -3 log and return VESK_ERROR.
    if (days > 0)
        return 0;
    VESK_LOG(logger_, LogActivity, "CCommonConfig::validate_repository_management_in_days",
             "Repository history value [%d] is less than or equal to zero", days);
    return VESK_ERROR;
}

void CCommonConfig::save_configuration_parameters() {
    constexpr const char *FUNCTION = "CCommonConfig::save_configuration_parameters";
    const std::string keys[] = {"REPOSITORY_HISTORY"};
    const std::string values[] = {std::to_string(current_days_)};
    std::string message;
    rewrite_failure failure;
    // Keys and values are parallel arrays; on failure, message and failure describe what went
    // wrong for the logs and SayRewriteFailure.
    const int result = configure_param(path_, keys, values, message, logger_, &failure);
    if (result == VESK_ERROR) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "%s", message.c_str());
        VESK_LOG(logger_, LogEvent, FUNCTION, "Parameter(s) updation failed in configuration file.");
        PrintText(Format("\n Error : %s\n", "ZEM Setup Error."));
        SayRewriteFailure(failure, logger_, FUNCTION);
        return;
    }
    if (result == VESK_FILE_OPEN_FAILED) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "%s", message.c_str());
        VESK_LOG(logger_, LogEvent, FUNCTION, "VESK Could not open ZEM config file");
        PrintText(Format("\nError : %s", "ZEM Setup Error."));
        SayRewriteFailure(failure, logger_, FUNCTION);
        return;
    }
    const char *text = "Parameter(s) updated successfully in configuration file.";
    VESK_LOG(logger_, LogActivity, FUNCTION, "%s", text);
    PrintText(Format("\n%s\n", text));
    // Rereading after a successful write sets saved_days_ to the stored value and clears
    // modified_, which shows the Save entries as "-." again.
    read_configuration_parameters();
}

void CCommonConfig::DoModal() {
    constexpr const char *FUNCTION = "CCommonConfig::DoModal";
    VESK_LOG(logger_, LogActivity, FUNCTION, "Initializing dialog");
    // Temporary files left by an earlier rewrite of this path are logged before the file is read.
    LogLeftoverTemporaryFiles(RewriteTemporaryBase(path_), logger_, FUNCTION);
    const int read = read_configuration_parameters();
    if (read != 0) {
        const char *text = "Error in reading common parameters from configuration file!!!";
        VESK_LOG(logger_, LogActivity, FUNCTION, "%s", text);
        PrintText(Format("\n%s\n", text));
        if (read == VESK_FILE_OPEN_FAILED)
            SayRewriteFailure({rewrite_failure::step::reading, path_, unreadable_error_}, logger_, FUNCTION);
        return;
    }
    for (;;) {
        // Ending input leaves the dialog, so the loop cannot spin on exhausted input.
        if (input_.AtEnd())
            return;
        PrintText("\n\t\t\t\t******* [ Common Configuration Menu ] ********");
        PrintMenuLine(Format("1. Repository Management (in Days)........[%d]", current_days_), modified_);
        if (modified_) {
            PrintMenuLine("2. Save.");
            PrintMenuLine("3. Save & exit.");
            PrintMenuLine("0. Exit without saving.");
        } else {
            PrintMenuLine("-. Save.");
            PrintMenuLine("-. Save & exit.");
            PrintMenuLine("0. Exit.");
        }
        PrintMenuLine("**********************************************");
        PrintText("\n\nEnter parameter number to modify : ");
        int choice = -100;
        // A failed read of the choice ends the dialog without saving.
        if (!ReadNumber(input_, &choice))
            return;
        switch (choice) {
            case 0:
                return;
            case 1: {
                PrintText("\nEnter new value of Repository Management (in Days) : ");
                int days = -100;
                if (!ReadNumber(input_, &days))
                    return;
                if (validate_repository_management_in_days(days) == 0) {
                    current_days_ = days;
                } else {
                    PrintText("\nInvalid Repository Management (in Days)!!!\n");
                    VESK_LOG(logger_, LogActivity, FUNCTION,
                             "Repository Management (in Days) [%d] is invalid.", days);
                }
                // The comparison is against the saved value, so returning to it clears the flag:
                // with 30 saved, entering 45 sets modified_, and entering 30 again clears it. A
                // rejected entry leaves current_days_ unchanged.
                modified_ = current_days_ != saved_days_;
                break;
            }
            case 2:
                // Choices 2 and 3 act only when something changed, matching the "-." lines. Choice
                // 3 leaves only after saving; otherwise the menu is shown again.
                if (modified_)
                    save_configuration_parameters();
                break;
            case 3:
                if (modified_) {
                    save_configuration_parameters();
                    return;
                }
                break;
            default:
                PrintInvalidChoice();
                break;
        }
    }
}

}  // namespace vesk
