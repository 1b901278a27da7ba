// FIX session configuration dialog: message persistence and FIX logging.
#include "fix_configuration.h"

#include <cerrno>
#include <cstdio>

#include "config_access.h"
#include "config_line.h"
#include "dialog_support.h"
#include "fix_config_file.h"
#include "logger_object.h"
#include "vesk_globals.h"
#include "vesk_helper.h"
#include "vesk_linux.h"

namespace vesk {

namespace {

// Both values hold at most 4 characters.
constexpr size_t SWITCH_CAPACITY = 5;

}  // namespace

// Construction only logs; a FIX file that cannot be read is reported again when DoModal reads the
// values.
CFixConfiguration::CFixConfiguration(int market_type, const std::string &zem_config_path,
                                     const std::string &fix_config_path, uint16_t interactive_port,
                                     CLoggerObject *logger, ConsoleInput &input)
    : market_type_(market_type),
      logger_(logger),
      zem_config_path_(zem_config_path),
      fix_config_path_(fix_config_path),
      interactive_port_(interactive_port),
      input_(input) {
    InitFixDialog(market_type, zem_config_path, fix_config_path, interactive_port, logger,
                  "CFixConfiguration::CFixConfiguration");
}

// Reads the FIX file's PersistMessages, then the ZEM file's FIX_LOGGING. A file that cannot be
// opened stops the loop and records its errno and path for DoModal, so a failing FIX file leaves
// the ZEM value unread. The modified flags are cleared only when both reads succeed.
int CFixConfiguration::ReadFixConfigurationParameters() {
    constexpr const char *FUNCTION = "CFixConfiguration::ReadFixConfigurationParameters";
    // The fields refer to the members, so assigning through value stores the text in the dialog's
    // own state.
    const struct {
        const std::string &path;
        const char *key;
        std::string &current;
        std::string &saved;
        const char *unopenable;
        const char *absent;
        const char *read;
    } values[] = {
        {fix_config_path_, "PersistMessages", persist_messages_, saved_persist_messages_,
         "VESK could not open FIX config file.", "Cannot read PersistMessages from FIX config file.",
         "PersistMessages = %s"},
        {zem_config_path_, "FIX_LOGGING", fix_logging_, saved_fix_logging_,
         "VESK could not open ZEM config file.", "Cannot read FIX_LOGGING from ZEM config file.",
         "FIX_LOGGING = %s"},
    };
    for (const auto &value : values) {
        // A value without text or longer than 4 characters reads as empty.
        std::string text;
        const int result = get_config_string_parameter(value.path, value.key, text, SWITCH_CAPACITY);
        if (result == VESK_FILE_OPEN_FAILED) {
            // errno is taken before any logging can change it.
            unreadable_error_ = errno;
            unreadable_file_ = value.path;
            VESK_LOG(logger_, LogEvent, FUNCTION, "%s", value.unopenable);
            return VESK_FILE_OPEN_FAILED;
        }
        if (result == CONFIG_NOT_FOUND)
            VESK_LOG(logger_, LogEvent, FUNCTION, "%s", value.absent);
        if (result != CONFIG_FOUND)
            text.clear();
        VESK_LOG(logger_, LogPrev, FUNCTION, value.read, text.c_str());
        // Current and saved get the same text, so a value just read never counts as modified.
        value.current = text;
        value.saved = text;
    }
    persist_messages_modified_ = false;
    fix_logging_modified_ = false;
    return 0;
}

// Only "N" and "Y" flip, in either case ("n" becomes "Y"); any other value, empty included, stays
// as it is.
void CFixConfiguration::Toggle(std::string &value) {
    if (SameText(value, "N")) {
        value = "Y";
    } else if (SameText(value, "Y")) {
        value = "N";
    }
}

void CFixConfiguration::SaveFixConfigurationParameters() {
    constexpr const char *FUNCTION = "CFixConfiguration::SaveFixConfigurationParameters";
    // Running only when a status object exists and its query for this market returns 1.
    const bool running = cVESKLinux != nullptr && cVESKLinux->zem_status_query(market_type_) == 1;
    if (running) {
        PrintText("ZEM will stop to take changes into effect. Do you want to continue (Y/N)? : ");
        if (!IsYes(ReadAnswer(input_))) {
            // Declining reloads both files, which drops the unsaved edits and clears the modified
            // flags.
            ReadFixConfigurationParameters();
            return;
        }
    }
    if (fix_logging_modified_) {
        const std::string keys[] = {"FIX_LOGGING"};
        const std::string values[] = {fix_logging_};
        std::string message;
        rewrite_failure failure;
        // The ZEM file is written first, and either failure returns before the FIX file is
        // touched.
        const int result = configure_param(zem_config_path_, keys, values, message, logger_, &failure);
        // A failed write ends the save here: nothing else is changed and the gateway runs on.
        if (result == VESK_ERROR) {
            VESK_LOG(logger_, LogEvent, FUNCTION, "%s", message.c_str());
            VESK_LOG(logger_, LogEvent, FUNCTION, "Parameter(s) updation failed in ZEM configuration file.");
            PrintText(Format("\n Error : %s\n", "ZEM Setup Error."));
            SayRewriteFailure(failure, logger_, FUNCTION);
            return;
        }
        if (result == VESK_FILE_OPEN_FAILED) {
            VESK_LOG(logger_, LogEvent, FUNCTION, "%s", message.c_str());
            VESK_LOG(logger_, LogEvent, FUNCTION, "VESK could not open ZEM config file");
            PrintText(Format("\nError : %s", "ZEM Setup Error."));
            SayRewriteFailure(failure, logger_, FUNCTION);
            return;
        }
    }
    if (persist_messages_modified_) {
        // Each line whose key is PersistMessages in any case is replaced, and every other line is
        // copied. Because ReadFixLines dropped carriage returns, each line is rewritten ending in
        // '\n' alone.
        FixConfigRewrite rewrite(fix_config_path_, market_type_, logger_, FUNCTION);
        const FixConfigRewrite::opened opened = rewrite.Open();
        if (opened == FixConfigRewrite::opened::file_unreadable) {
            const std::string text =
                Format("Couldn't open file [%s] in read mode.", fix_config_path_.c_str());
            VESK_LOG(logger_, LogSystemError, FUNCTION, "%s", text.c_str());
            PrintText("\n" + text + "\n");
            rewrite.SayFailure();
            return;
        }
        // An unwritable FIX file is already logged inside FixConfigRewrite::Open; only the
        // temporary file's failure needs its line here.
        if (opened == FixConfigRewrite::opened::temporary_unwritable) {
            VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open temporary file [%s] in write mode.",
                     rewrite.temporary_path().c_str());
        }
        if (opened != FixConfigRewrite::opened::ready) {
            rewrite.SayFailure();
            return;
        }
        std::string text;
        for (const std::string &line : rewrite.lines()) {
            if (SameText(FixLineKey(line), "PersistMessages")) {
                text += "PersistMessages=" + persist_messages_ + "\n";
            } else {
                text += line + "\n";
            }
        }
        // Commit has already logged and said the failure; returning skips the restart and the
        // reload, so the edits stay marked.
        if (!rewrite.Commit(text))
            return;
    }
    const std::string message = "Parameter(s) updated successfully in configuration file.";
    VESK_LOG(logger_, LogActivity, FUNCTION, "%s", message.c_str());
    // running tells RestartAfterSave whether the gateway was stopped for this save.
    RestartAfterSave(message, market_type_, interactive_port_, running, false, logger_);
    // The reload makes the saved values match the files and clears both modified flags.
    ReadFixConfigurationParameters();
}

void CFixConfiguration::DoModal() {
    constexpr const char *FUNCTION = "CFixConfiguration::DoModal";
    VESK_LOG(logger_, LogActivity, FUNCTION, "Market type is %d [%s]", market_type_,
             market_name_by_type(market_type_).data());
    // Files left by interrupted rewrites of either file are logged before anything is read; an
    // empty base logs nothing.
    LogLeftoverTemporaryFiles(FixRewriteTemporaryBase(fix_config_path_, market_type_), logger_, FUNCTION);
    LogLeftoverTemporaryFiles(RewriteTemporaryBase(zem_config_path_), logger_, FUNCTION);
    if (ReadFixConfigurationParameters() != 0) {
        const char *text = "Error in reading parameters from configuration file!!!";
        VESK_LOG(logger_, LogActivity, FUNCTION, "%s", text);
        PrintText(Format("\n%s\n", text));
        // unreadable_file_ holds whichever path failed. Only the FIX file has an old fixed
        // temporary name worth naming, so the ZEM file gets the plain read failure.
        if (unreadable_file_ == fix_config_path_) {
            SayFixFileUnreadable(fix_config_path_, market_type_, unreadable_error_, logger_, FUNCTION);
        } else {
            SayRewriteFailure({rewrite_failure::step::reading, unreadable_file_, unreadable_error_}, logger_,
                              FUNCTION);
        }
        return;
    }
    // A value that is neither "N" nor "Y" prints no line, yet the choice stays accepted by the
    // switch below.
    const auto switch_line = [](const std::string &value, const char *number, const char *what, bool marked) {
        if (SameText(value, "N")) {
            PrintMenuLine(Format("%s. Enable %s.", number, what), marked);
        } else if (SameText(value, "Y")) {
            PrintMenuLine(Format("%s. Disable %s.", number, what), marked);
        }
    };
    for (;;) {
        // The loop ends when input ends, so a closed input cannot make it redraw without end.
        if (input_.AtEnd())
            return;
        PrintText(Format("\n\t\t\t\t****** [ FIX %s Session Configuration Menu ] ******",
                         market_name_by_type(market_type_).data()));
        switch_line(persist_messages_, "1", "Persist Messages", persist_messages_modified_);
        switch_line(fix_logging_, "2", "FIX Logging", fix_logging_modified_);
        if (anything_modified()) {
            PrintMenuLine("3. Save.");
            PrintMenuLine("4. Save & exit.");
            PrintMenuLine("0. Exit without saving.");
        } else {
            PrintMenuLine("-. Save.");
            PrintMenuLine("-. Save & exit.");
            PrintMenuLine("0. Exit.");
        }
        PrintMenuLine("***************************************************");
        PrintText("\n\nPlease enter your choice : ");
        int choice = -100;
        if (!ReadNumber(input_, &choice))
            return;
        switch (choice) {
            case 0:
                return;
            case 1:
                Toggle(persist_messages_);
                // Modified is recomputed against the saved value, so a second toggle ("N" to "Y"
                // to "N") clears the mark again.
                persist_messages_modified_ = !SameText(persist_messages_, saved_persist_messages_);
                break;
            case 2:
                Toggle(fix_logging_);
                fix_logging_modified_ = !SameText(fix_logging_, saved_fix_logging_);
                break;
            // With nothing modified, 3 and 4 do nothing and the menu is redrawn (shown as "-.").
            case 3:
                if (anything_modified())
                    SaveFixConfigurationParameters();
                break;
            case 4:
                if (anything_modified()) {
                    SaveFixConfigurationParameters();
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
