// Line rules of the FIX config file and the steps both FIX dialogs take when they open.
#include "fix_config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "config_line.h"
#include "dialog_support.h"
#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

// Clears lines first, so a reused vector holds only this file's lines, then strips each line's
// line feed and one carriage return: "A=B\r\n" is kept as "A=B".
bool ReadFixLines(FILE *file, std::vector<std::string> &lines) {
    lines.clear();
    std::string line;
    while (config_line::read_line(file, line)) {
        std::string_view text = config_line::drop_last(line, '\n');
        text = config_line::drop_last(text, '\r');
        lines.emplace_back(text);
    }
    // A read that failed part way is no end of the file: a rewrite would drop the rest.
    return std::ferror(file) == 0;
}

// When there is no '=', find gives npos and substr(0, npos) keeps the whole line, so
// "PersistMessages=Y" gives "PersistMessages" and "abc" gives "abc".
std::string_view FixLineKey(std::string_view line) {
    return line.substr(0, line.find('='));
}

// Traced: "TargetCompID=ABC,123,  BR1" gives key "TargetCompID", user "ABC", broker "123", branch
// "BR1" and parts 4. "TargetCompID=ABC" stops at parts 2.
fix_session_line SplitFixSessionLine(std::string_view line) {
    fix_session_line result;
    const size_t equals = line.find('=');
    // A line that starts with '=' has an empty key, so like an empty line it gives parts 0.
    if (equals == 0 || line.empty())
        return result;
    result.key = line.substr(0, equals);
    result.parts = 1;
    // Without '=' the whole line is the key and parts stays 1.
    if (equals == std::string_view::npos)
        return result;
    std::string_view rest = line.substr(equals + 1);
    // Two pieces up to the next comma, each of at least one character, the comma after each.
    std::string *pieces[] = {&result.user, &result.broker};
    for (std::string *piece : pieces) {
        const size_t comma = rest.find(',');
        const size_t length = comma == std::string_view::npos ? rest.size() : comma;
        // An empty piece stops the split: "K=,x" gives parts 1, and "K=a,,b" gives parts 2 with
        // only user set.
        if (length == 0)
            return result;
        piece->assign(rest.substr(0, length));
        ++result.parts;
        // No comma after the broker, as in "K=a,b", leaves parts 3 and an empty branch.
        if (comma == std::string_view::npos)
            return result;
        rest.remove_prefix(comma + 1);
    }
    // Only leading blanks are skipped; trailing ones stay in the branch, and a rest of blanks only
    // leaves parts 3.
    const size_t start = rest.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos)
        return result;
    result.branch.assign(rest.substr(start));
    ++result.parts;
    return result;
}

// parts 4 implies an '=' in raw_line, so find never returns npos below. The placeholder
// "000,000000,0" splits into four pieces too, so only this exact, case-sensitive comparison of the
// raw value excludes it.
bool IsFixUserLine(const fix_session_line &line, std::string_view raw_line) {
    if (line.parts != 4 || !SameText(line.key, "TargetCompID"))
        return false;
    return raw_line.substr(raw_line.find('=') + 1) != FIX_PLACEHOLDER_SESSION;
}

// "/etc/vesk/fix.cfg" gives "/etc/vesk/temp_ZEM_FIX_<name>.cfg", "fix.cfg" gives
// "./temp_ZEM_FIX_<name>.cfg", and "/fix.cfg" (slash at 0) gives "/temp_ZEM_FIX_<name>.cfg".
std::string FixTemporaryFilePath(const std::string &fix_config_path, int market_type) {
    const size_t slash = fix_config_path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : fix_config_path.substr(0, slash);
    return Format("%s%ctemp_ZEM_FIX_%s.cfg", directory.c_str(), '/', market_name_by_type(market_type).data());
}

// The lookup's error is dropped; callers read the empty result as no base.
std::string FixRewriteTemporaryBase(const std::string &fix_config_path, int market_type) {
    std::string behind;
    int error = 0;
    return FollowLinks(fix_config_path, behind, &error) ? FixTemporaryFilePath(behind, market_type) : "";
}

// rewrite_ is declared before temporary_base_, so it is built first and its file() (the file
// behind the links) is known when the temporary name is derived from it.
FixConfigRewrite::FixConfigRewrite(const std::string &fix_config_path, int market_type, CLoggerObject *logger,
                                   const char *function)
    : rewrite_(fix_config_path, logger, function),
      temporary_base_(FixTemporaryFilePath(rewrite_.file(), market_type)),
      logger_(logger),
      function_(function) {}

// FileRewrite has already said links that lead to no file, so they are folded into file_unreadable
// here; only an unwritable file gets this function's own log line.
FixConfigRewrite::opened FixConfigRewrite::Open() {
    switch (rewrite_.Open(temporary_base_)) {
        case FileRewrite::opened::ready:
            break;
        case FileRewrite::opened::links_unfollowed:
        case FileRewrite::opened::file_unreadable:
            return opened::file_unreadable;
        case FileRewrite::opened::file_unwritable:
            VESK_LOG(logger_, LogSystemError, function_, "Couldn't open file [%s] in write mode.",
                     rewrite_.path().c_str());
            return opened::file_unwritable;
        case FileRewrite::opened::temporary_unwritable:
            return opened::temporary_unwritable;
    }
    // The lines are read only once both files are open. ReadFailed gives up the rewrite and
    // records why, for SayFailure.
    if (!ReadFixLines(rewrite_.original(), lines_)) {
        // ferror can be set while errno is 0; EIO keeps the reported code from being 0.
        const int error = errno != 0 ? errno : EIO;
        VESK_LOG(logger_, LogSystemError, function_, "Reading the file [%s] failed. Error Code : [%d] ",
                 rewrite_.path().c_str(), error);
        rewrite_.ReadFailed(error);
        return opened::file_unreadable;
    }
    return opened::ready;
}

// A done commit returns at once; either failure logs its step, then falls through to SayFailure,
// which puts the file and the reason on the terminal.
bool FixConfigRewrite::Commit(const std::string &text, bool name_temporary_file) {
    int error = 0;
    switch (rewrite_.Commit(text, &error)) {
        case FileRewrite::committed::write_failed:
            VESK_LOG(logger_, LogSystemError, function_,
                     "Writing the temporary file [%s] failed. Error Code : [%d] ", temporary_path().c_str(),
                     error);
            break;
        case FileRewrite::committed::rename_failed:
            if (name_temporary_file) {
                VESK_LOG(logger_, LogSystemError, function_,
                         "Renaming the temporary file %s at %s failed. Error Code : [%d] ",
                         temporary_path().c_str(), rewrite_.path().c_str(), error);
            } else {
                VESK_LOG(logger_, LogSystemError, function_,
                         "Renaming the temporary file at %s failed. Error Code : [%d] ",
                         rewrite_.path().c_str(), error);
            }
            break;
        case FileRewrite::committed::done:
            rewrite_.LogLinkKept();
            return true;
    }
    SayFailure();
    return false;
}

// Only probes that the file can be read: it is closed at once, and the dialog is built either way.
void InitFixDialog(int market_type, const std::string &zem_config_path, const std::string &fix_config_path,
                   unsigned interactive_port, CLoggerObject *logger, const char *function) {
    VESK_LOG(logger, LogActivity, function, "Market type for dialog is %d - %s", market_type,
             market_name_by_type(market_type).data());
    VESK_LOG(logger, LogActivity, function, "ZEM Config file path is - %s", zem_config_path.c_str());
    VESK_LOG(logger, LogActivity, function, "FIX Config file path is - %s", fix_config_path.c_str());
    VESK_LOG(logger, LogActivity, function, "Interface thread interactive port is %u", interactive_port);

    // Nothing is put in place of a file that cannot be read: the console's own rewrites never
    // leave one missing, and an unreadable one may be another user's. The dialogs say it.
    FILE *file = config_line::open_for_reading(fix_config_path);
    if (file != nullptr) {
        std::fclose(file);
        return;
    }
    VESK_LOG(logger, LogSystemError, function, "Couldn't open file [%s] in read mode.",
             fix_config_path.c_str());
}

// The read failure is said first. Then the old fixed name (no unique ending) beside the file
// behind the links is checked. lstat does not follow a link, so only a regular file there is
// named.
void SayFixFileUnreadable(const std::string &fix_config_path, int market_type, int error,
                          CLoggerObject *logger, const char *function) {
    SayRewriteFailure({rewrite_failure::step::reading, fix_config_path, error}, logger, function);
    // What a rewrite of an earlier version left between removing the file and renaming.
    const std::string left = FixRewriteTemporaryBase(fix_config_path, market_type);
    struct stat status {};
    if (left.empty() || lstat(left.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    const std::string text = Format(
        "[%s] was left by an interrupted save and was not put in place: look at it, and restore it "
        "by hand if it holds the FIX settings.",
        left.c_str());
    VESK_LOG(logger, LogEvent, function, "%s", text.c_str());
    PrintText("\n" + text + "\n");
}

}  // namespace vesk
