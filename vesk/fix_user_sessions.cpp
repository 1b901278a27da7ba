// FIX user list dialog and the FIX config file's user blocks.
#include "fix_user_sessions.h"

#include <cerrno>
#include <cstdio>

#include "config_access.h"
#include "config_line.h"
#include "dialog_support.h"
#include "field_validators.h"
#include "fix_config_file.h"
#include "logger_object.h"
#include "vesk_globals.h"
#include "vesk_helper.h"
#include "vesk_linux.h"

namespace vesk {

namespace {

// Capacity passed to get_config_string_parameter when DoModal reads BROKER_ID from the gateway's
// file.
constexpr size_t BROKER_ID_CAPACITY = 1024;

// User 42's block opens with the line "#BeginSession_42". The add's duplicate check, the edit and
// the delete all find blocks by comparing whole lines with SameText, so this form must match the
// marker the add writes.
const std::string begin_line(int user_id) {
    return Format("#BeginSession_%d", user_id);
}
// The closing marker of a user's block, such as "#EndSession_42". The edit stops replacing
// TargetCompID lines after it, and the delete drops every line up to and including it.
const std::string end_line(int user_id) {
    return Format("#EndSession_%d", user_id);
}

// The FIX config file's lines; false with *error when it cannot be opened or read to its end.
bool read_fix_file(const std::string &path, std::vector<std::string> &lines, int *error) {
    // errno is taken straight after the failed open, before any other call can overwrite it.
    FILE *file = config_line::open_for_reading(path);
    if (file == nullptr) {
        *error = errno;
        return false;
    }
    // When the read fails but errno is 0, EIO is reported instead, so a false return always comes
    // with a nonzero *error.
    const bool read = ReadFixLines(file, lines);
    *error = read ? 0 : (errno != 0 ? errno : EIO);
    // The file is closed whether or not the read reached its end.
    std::fclose(file);
    return read;
}

}  // namespace

CFixUserSessions::CFixUserSessions(int market_type, const std::string &zem_config_path,
                                   const std::string &fix_config_path, uint16_t interactive_port,
                                   CLoggerObject *logger, ConsoleInput &input)
    : market_type_(market_type),
      logger_(logger),
      zem_config_path_(zem_config_path),
      fix_config_path_(fix_config_path),
      interactive_port_(interactive_port),
      input_(input) {
    // InitFixDialog receives every constructor argument plus this function's name.
    InitFixDialog(market_type, zem_config_path, fix_config_path, interactive_port, logger,
                  "CFixUserSessions::CFixUserSessions");
}

int CFixUserSessions::RefreshList() {
    constexpr const char *FUNCTION = "CFixUserSessions::RefreshList";
    std::vector<std::string> lines;
    // A failed read prints nothing here. list_error_ keeps the reason so that DoModal can report
    // it once, and user_count_ keeps its previous value.
    if (!read_fix_file(fix_config_path_, lines, &list_error_)) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open file %s in read mode.",
                 fix_config_path_.c_str());
        return -1;
    }

    const char *market = market_name_by_type(market_type_).data();
    PrintText(Format("\n\t\t\t\t******* [ FIX %s Configured Users ] ********\n", market));
    PrintText(Format("\n\t\t\t\tBroker ID : %s\n", broker_id_.c_str()));
    PrintMenuLine("User ID...");
    PrintText(".....Branch ID");
    PrintMenuLine("=========================");
    // The count starts again on each listing. DoModal compares it with MAX_TWS_CLIENTS and uses it
    // to decide whether Edit and Delete are offered.
    user_count_ = 0;
    for (const std::string &line : lines) {
        const fix_session_line session = SplitFixSessionLine(line);
        // Only lines that IsFixUserLine accepts for their split are listed and counted; every
        // other line is passed over.
        if (!IsFixUserLine(session, line))
            continue;
        // User ids are padded with dots to 10 characters. User "42" with branch "7" prints as
        // "42", 8 padding dots, the fixed 5 dots, then "7". Ids of 10 or more characters get no
        // padding dots.
        const size_t width = 10;
        const std::string dots =
            session.user.size() >= width ? "" : std::string(width - session.user.size(), '.');
        PrintMenuLine(session.user + dots + "....." + session.branch);
        ++user_count_;
        VESK_LOG(logger_, LogPrev, FUNCTION, "TraderID = %s , BranchID = %s ", session.user.c_str(),
                 session.branch.c_str());
    }
    PrintText(Format("\n\n\t\t\t\tNo. of Users : %d\n\n", user_count_));
    return 0;
}

void CFixUserSessions::SaveFixConfigurationParameters(int user_id, int branch_id, int mode) {
    constexpr const char *FUNCTION = "CFixUserSessions::SaveFixConfigurationParameters";
    // The session value is user, broker and branch joined by commas. User 42, broker "AB12" and
    // branch 7 give "42,AB12,7".
    const std::string session = Format("%d,%s,%d", user_id, broker_id_.c_str(), branch_id);
    FixConfigRewrite rewrite(fix_config_path_, market_type_, logger_, FUNCTION);
    const FixConfigRewrite::opened opened = rewrite.Open();
    // Only this outcome prints its own error line before SayFailure. An unwritable temporary file
    // is logged next and then shares the generic not-ready branch with every other failed outcome.
    if (opened == FixConfigRewrite::opened::file_unreadable) {
        PrintText("\n\nError - Can not open FIX config file");
        VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open file [%s] in read mode.",
                 fix_config_path_.c_str());
        rewrite.SayFailure();
        return;
    }
    if (opened == FixConfigRewrite::opened::temporary_unwritable) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open temporary file [%s] in write mode.",
                 rewrite.temporary_path().c_str());
    }
    if (opened != FixConfigRewrite::opened::ready) {
        rewrite.SayFailure();
        return;
    }
    const std::vector<std::string> &lines = rewrite.lines();

    const std::string begin = begin_line(user_id);
    const std::string end = end_line(user_id);
    std::string text;
    bool found = false;
    size_t at = 0;
    // Lines are copied until the begin marker. Afterwards, at < lines.size() means the user
    // already has a block.
    for (; at < lines.size() && !SameText(lines[at], begin); ++at)
        text += lines[at] + "\n";
    // Adding a user who already has a block discards the temporary file, so the FIX config file
    // stays exactly as it was.
    if (at < lines.size() && mode == MODE_ADD) {
        PrintText(Format("\n\nError - User ID %d already exists.\n", user_id));
        VESK_LOG(logger_, LogEvent, FUNCTION,
                 "Addition of trader id %d failed as that trader id already exists.", user_id);
        VESK_LOG(logger_, LogPrev, FUNCTION,
                 "Fix config file and temp file closed. Removing temp file generated.");
        rewrite.Discard();
        return;
    }
    if (at < lines.size()) {
        // Edit: the block's TargetCompID lines take the new session value.
        found = true;
        // The marker line itself is copied first. The loop then replaces each TargetCompID line
        // until the end marker, which is written before the check that stops the loop.
        text += lines[at++] + "\n";
        for (; at < lines.size(); ++at) {
            const std::string &line = lines[at];
            if (SameText(FixLineKey(line), "TargetCompID")) {
                text += "TargetCompID=" + session + "\n";
                VESK_LOG(logger_, LogActivity, FUNCTION, "%s=%s set for Trader ID %d",
                         std::string(FixLineKey(line)).c_str(), session.c_str(), user_id);
            } else {
                text += line + "\n";
            }
            if (SameText(line, end)) {
                ++at;
                break;
            }
        }
        // Lines after the end marker are copied unchanged. With no end marker, the TargetCompID
        // lines to the end of the file are all replaced.
        for (; at < lines.size(); ++at)
            text += lines[at] + "\n";
    }
    if (mode == MODE_ADD) {
        // Adding user 42 appends an empty line, "#BeginSession_42", "[SESSION]",
        // "TargetCompID=42,AB12,7" and "#EndSession_42". Every copied line already ends in a line
        // feed, so the empty line separates this block from the one before.
        text += Format("\n#BeginSession_%d\n[SESSION]\nTargetCompID=%s\n#EndSession_%d\n", user_id,
                       session.c_str(), user_id);
        VESK_LOG(logger_, LogActivity, FUNCTION, "New Session added for Trader ID %d in FIX config file.",
                 user_id);
    }
    // An edit of a user with no block writes nothing and discards the temporary file.
    if (mode != MODE_ADD && !found) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "User ID %d not found in FIX config file for Editing.",
                 user_id);
        PrintText(Format("\nUser ID %d does not exist!!!\n", user_id));
        VESK_LOG(logger_, LogPrev, FUNCTION, "Removing temp file generated.");
        rewrite.Discard();
        return;
    }
    // changes_saved_ is set only when Commit succeeds, and OnExit restarts the gateway only when
    // it is set.
    if (rewrite.Commit(text))
        changes_saved_ = true;
}

void CFixUserSessions::DeleteFIXUser(int user_id) {
    constexpr const char *FUNCTION = "CFixUserSessions::DeleteFIXUser";
    PrintText(Format("\nAre you sure you want to delete User ID %d (Y/N)? : ", user_id));
    const int answer = ReadAnswer(input_);
    // Any answer other than yes returns before the file is opened, so nothing is changed or
    // created.
    if (!IsYes(answer)) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "User have typed %c. Not Deleting User ID %d",
                 AnswerText(answer), user_id);
        return;
    }
    FixConfigRewrite rewrite(fix_config_path_, market_type_, logger_, FUNCTION);
    const FixConfigRewrite::opened opened = rewrite.Open();
    if (opened == FixConfigRewrite::opened::file_unreadable) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "Couldn't open FIX config file [%s] in read mode.",
                 fix_config_path_.c_str());
        rewrite.SayFailure();
        return;
    }
    if (opened == FixConfigRewrite::opened::temporary_unwritable) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "Couldn't open temporary FIX config file [%s] in write mode.",
                 rewrite.temporary_path().c_str());
    }
    if (opened != FixConfigRewrite::opened::ready) {
        rewrite.SayFailure();
        return;
    }
    const std::vector<std::string> &lines = rewrite.lines();

    // The lines kept are joined by line feeds, none after the last: deleting the block that an
    // add appended gives back the file as it was before the add.
    const std::string begin = begin_line(user_id);
    const std::string end = end_line(user_id);
    std::string text;
    bool found = false;
    bool first = true;
    for (size_t at = 0; at < lines.size(); ++at) {
        // Every line outside a matching block is kept. Each block with this begin marker is
        // dropped, so duplicate blocks for one user are all removed in a single delete.
        if (!SameText(lines[at], begin)) {
            text += (first ? "" : "\n") + lines[at];
            first = false;
            continue;
        }
        found = true;
        // The while loop skips the block's lines up to the end marker. A block with no end marker
        // drops every line to the end of the file.
        while (at < lines.size() && !SameText(lines[at], end))
            ++at;
        // at is on the end line (or past the last line); the empty line after it goes too.
        if (at + 1 < lines.size() && lines[at + 1].empty())
            ++at;
    }
    // Deleting a user with no block writes nothing and discards the temporary file.
    if (!found) {
        VESK_LOG(logger_, LogActivity, FUNCTION, "User ID %d not found in FIX config file for Deleting.",
                 user_id);
        PrintText(Format("\nUser ID %d does not exist!!!\n", user_id));
        VESK_LOG(logger_, LogPrev, FUNCTION, "Removing temp file generated.");
        rewrite.Discard();
        return;
    }
    if (rewrite.Commit(text))
        changes_saved_ = true;
}

bool CFixUserSessions::OnFixConfigParamsChanged(const std::string &broker_id, const std::string &fix_port,
                                                const std::string &local_ip) {
    constexpr const char *FUNCTION = "CFixUserSessions::OnFixConfigParamsChanged";
    FixConfigRewrite rewrite(fix_config_path_, market_type_, logger_, FUNCTION);
    const FixConfigRewrite::opened opened = rewrite.Open();
    // An unreadable file and an unwritable temporary file are both logged. Every outcome other
    // than ready then ends with SayFailure and false.
    if (opened == FixConfigRewrite::opened::file_unreadable) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open file [%s] in read mode.",
                 fix_config_path_.c_str());
    }
    if (opened == FixConfigRewrite::opened::temporary_unwritable) {
        VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open temporary file %s in write mode.",
                 rewrite.temporary_path().c_str());
    }
    if (opened != FixConfigRewrite::opened::ready) {
        rewrite.SayFailure();
        return false;
    }
    const std::vector<std::string> &lines = rewrite.lines();

    std::string text;
    for (const std::string &line : lines) {
        const fix_session_line split = SplitFixSessionLine(line);
        // Only the broker part of each user line is replaced; the user and branch parts are kept.
        // "TargetCompID=42,OLD,7" becomes "TargetCompID=42,NEW,7" when broker_id is "NEW".
        if (IsFixUserLine(split, line)) {
            text += Format("TargetCompID=%s,%s,%s\n", split.user.c_str(), broker_id.c_str(),
                           split.branch.c_str());
            VESK_LOG(logger_, LogPrev, FUNCTION,
                     "TargetCompID=%s,%s,%s written in fix config file for trader id %s", split.user.c_str(),
                     broker_id.c_str(), split.branch.c_str(), split.user.c_str());
        } else if (split.parts > 0 && SameText(split.key, "SocketAcceptPort")) {
            text += Format("SocketAcceptPort=%s\n", fix_port.c_str());
            VESK_LOG(logger_, LogActivity, FUNCTION, "SocketAcceptPort=%s written in fix config file",
                     fix_port.c_str());
        } else if (split.parts > 0 && SameText(split.key, "NicIpAddress")) {
            text += Format("NicIpAddress=%s\n", local_ip.c_str());
            VESK_LOG(logger_, LogPrev, FUNCTION, "NicIpAddress=%s written in fix config file",
                     local_ip.c_str());
        } else {
            // The placeholder session and TargetCompID values of another form stay as they are.
            text += line + "\n";
        }
    }
    // The caller learns from this result whether the FIX config file now follows the gateway's
    // settings.
    return rewrite.Commit(text, false);
}

// *user_id is cleared before the read, so a failed read leaves 0. A failed ReadNumber returns
// false without printing the range.
bool CFixUserSessions::ReadUserId(const char *prompt, int *user_id) {
    PrintText(prompt);
    *user_id = 0;
    if (!ReadNumber(input_, user_id))
        return false;
    if (isUserIDValid(*user_id))
        return true;
    PrintText("\nInvalid User ID!!!\n");
    // The printed range 1 to 99999 is literal text and does not come from isUserIDValid, so the
    // two must be kept in step by hand.
    PrintText(Format("\n%s\n",
                     Format("User ID value should be between %d and %d both inclusive", 1, 99999).c_str()));
    VESK_LOG(logger_, LogActivity, "CFixUserSessions::ReadUserId", "User ID [%d] is invalid.", *user_id);
    return false;
}

bool CFixUserSessions::ReadBranchId(int *branch_id) {
    PrintText("\nEnter new Branch ID : ");
    *branch_id = 0;
    if (!ReadNumber(input_, branch_id))
        return false;
    if (isBranchIDValid(*branch_id))
        return true;
    PrintText("\nInvalid Branch ID!!!\n");
    // The printed range 1 to 999 is literal text, separate from isBranchIDValid.
    PrintText(Format("\n%s\n",
                     Format("Branch ID value should be between %d and %d both inclusive", 1, 999).c_str()));
    VESK_LOG(logger_, LogActivity, "CFixUserSessions::ReadBranchId", "Branch ID [%d] is invalid.",
             *branch_id);
    return false;
}

bool CFixUserSessions::FixFileReadable() {
    constexpr const char *FUNCTION = "CFixUserSessions::FixFileReadable";
    std::vector<std::string> lines;
    int error = 0;
    // The whole file is read only to test that it can be read; the lines are thrown away.
    if (read_fix_file(fix_config_path_, lines, &error))
        return true;
    PrintText("\n\nError - Can not open FIX config file");
    VESK_LOG(logger_, LogSystemError, FUNCTION, "Couldn't open file [%s] in read mode.",
             fix_config_path_.c_str());
    SayFixFileUnreadable(fix_config_path_, market_type_, error, logger_, FUNCTION);
    // Setting the flag keeps the next failed listing in DoModal from reporting the same unreadable
    // file again.
    unreadable_said_ = true;
    return false;
}

void CFixUserSessions::OnExit() {
    // Without a committed change, leaving does nothing: no message and no restart.
    if (!changes_saved_)
        return;
    // A null cVESKLinux counts as a gateway that is not running. Only a status of 1 counts as
    // running.
    const bool running = cVESKLinux != nullptr && cVESKLinux->zem_status_query(market_type_) == 1;
    RestartAfterSave("User list updated successfully in configuration file.", market_type_, interactive_port_,
                     running, false, logger_);
}

void CFixUserSessions::DoModal() {
    constexpr const char *FUNCTION = "CFixUserSessions::DoModal";
    VESK_LOG(logger_, LogActivity, FUNCTION, "Market type is %d [%s]", market_type_,
             market_name_by_type(market_type_).data());
    // Temporary files left behind by earlier rewrites are logged before the dialog reads anything.
    LogLeftoverTemporaryFiles(FixRewriteTemporaryBase(fix_config_path_, market_type_), logger_, FUNCTION);
    // A gateway file that cannot be read closes the dialog; the operator is told which and why.
    const auto unreadable = [&] {
        // errno is taken before logging, so the reason reported belongs to the failed open.
        const int error = errno;
        VESK_LOG(logger_, LogEvent, FUNCTION, "VESK could not open ZEM config file.");
        SayRewriteFailure({rewrite_failure::step::reading, zem_config_path_, error}, logger_, FUNCTION);
    };
    const int broker =
        get_config_string_parameter(zem_config_path_, "BROKER_ID", broker_id_, BROKER_ID_CAPACITY);
    if (broker == VESK_FILE_OPEN_FAILED) {
        unreadable();
        return;
    }
    // A missing BROKER_ID closes the dialog with only a log line, because new session values need
    // the broker part.
    if (broker != CONFIG_FOUND) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "Cannot read BROKER_ID from ZEM config file.");
        return;
    }
    const int limit = get_config_int_parameter(zem_config_path_, "MAX_TWS_CLIENTS", &max_tws_clients_);
    if (limit == VESK_FILE_OPEN_FAILED) {
        unreadable();
        return;
    }
    // Without MAX_TWS_CLIENTS the add limit cannot be checked, so the dialog closes with only a
    // log line.
    if (limit != CONFIG_FOUND) {
        VESK_LOG(logger_, LogEvent, FUNCTION, "Cannot read MAX_TWS_CLIENTS from ZEM config file.");
        return;
    }
    VESK_LOG(logger_, LogActivity, FUNCTION, "BROKER_ID = %s", broker_id_.c_str());
    VESK_LOG(logger_, LogActivity, FUNCTION, "MAX_TWS_CLIENTS = %d", max_tws_clients_);

    for (;;) {
        // The end of input leaves as 0 does.
        if (input_.AtEnd())
            break;
        // A FIX config file that cannot be read is said once, as the dialog finds it.
        if (RefreshList() == 0) {
            // A successful listing resets the flag, so a later failure is reported again.
            unreadable_said_ = false;
        } else if (!unreadable_said_) {
            SayFixFileUnreadable(fix_config_path_, market_type_, list_error_, logger_, FUNCTION);
            unreadable_said_ = true;
        }
        PrintText(Format("\n\t\t\t\t******* [ FIX %s User Configuration Menu ] *******",
                         market_name_by_type(market_type_).data()));
        PrintMenuLine("1. Add New User.");
        // With no users, Edit and Delete are shown without numbers, and cases 2 and 3 also test
        // user_count_ before doing anything.
        PrintMenuLine(user_count_ == 0 ? "-. Edit User." : "2. Edit User.");
        PrintMenuLine(user_count_ == 0 ? "-. Delete User." : "3. Delete User.");
        PrintMenuLine("0. Exit");
        PrintMenuLine("**************************************************");
        PrintText("\n\nPlease enter your choice : ");
        // -100 matches no case, and a failed read leaves the loop before the switch uses it.
        int choice = -100;
        if (!ReadNumber(input_, &choice))
            break;
        int user_id = 0;
        int branch_id = 0;
        switch (choice) {
            case 0:
                OnExit();
                return;
            // A FIX config file that cannot be read is said before any id is asked for.
            case 1:
                // The limit is checked against the count from the latest listing. With
                // MAX_TWS_CLIENTS 10 and 10 users listed, the add is refused before any id is
                // asked for.
                if (user_count_ >= max_tws_clients_) {
                    PrintText("Maximum User limit is reached. New User cannot be added!!!");
                } else if (FixFileReadable() && ReadUserId("\nEnter new User ID : ", &user_id) &&
                           ReadBranchId(&branch_id)) {
                    SaveFixConfigurationParameters(user_id, branch_id, MODE_ADD);
                }
                break;
            case 2:
                if (user_count_ > 0 && FixFileReadable() &&
                    ReadUserId("\nEnter User ID you want to Edit : ", &user_id) && ReadBranchId(&branch_id)) {
                    SaveFixConfigurationParameters(user_id, branch_id, MODE_EDIT);
                }
                break;
            case 3:
                if (user_count_ > 0 && FixFileReadable() &&
                    ReadUserId("\nEnter User ID you want to delete : ", &user_id))
                    DeleteFIXUser(user_id);
                break;
            default:
                PrintInvalidChoice();
                break;
        }
    }
    // Leaving on end of input or an unreadable choice still runs OnExit, so a saved change still
    // restarts a running gateway.
    OnExit();
}

}  // namespace vesk
