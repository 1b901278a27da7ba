// The FIX config file as the console rewrites it: lines without their line feed and one carriage
// return, keys before the first '=' compared without regard to case, the session value split
// into user, broker and branch, the temporary file "temp_ZEM_FIX_<market>.cfg.XXXXXX" beside the
// file, and what the dialogs say of a file they cannot read: a file left at the old fixed name
// "temp_ZEM_FIX_<market>.cfg" by a rewrite that removed the file before renaming is named for
// the operator, never put in its place.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_replace.h"

namespace vesk {

class CLoggerObject;

// TargetCompID value of the placeholder session that the gateway keeps when no FIX user is
// configured: never listed, counted or rewritten as a user.
constexpr std::string_view FIX_PLACEHOLDER_SESSION = "000,000000,0";

// Every line of the file, each without its line feed and then without one carriage return; false
// (errno telling why) when a read failed before the end of the file.
bool ReadFixLines(FILE *file, std::vector<std::string> &lines);

// The text before the first '=' (the whole line when it has none).
std::string_view FixLineKey(std::string_view line);

// A line split like "%[^=]=%[^,],%[^,],%s": parts counts the pieces found (0 to 4): the key
// before the first '=', then the user and broker up to the next commas, then the rest of the
// line (leading blanks skipped) as the branch. Each piece holds at least one character.
struct fix_session_line {
    int parts = 0;
    std::string key;
    std::string user;
    std::string broker;
    std::string branch;
};
fix_session_line SplitFixSessionLine(std::string_view line);

// True for a TargetCompID line of a FIX user: all four pieces and not the placeholder session.
bool IsFixUserLine(const fix_session_line &line, std::string_view raw_line);

// "<directory of the FIX config file>/temp_ZEM_FIX_<market name>.cfg"; a path without '/' takes
// the working directory. A rewrite's temporary file is this name with a unique ending.
std::string FixTemporaryFilePath(const std::string &fix_config_path, int market_type);
// The same beside the file behind the path's links; empty when the links lead to no file.
std::string FixRewriteTemporaryBase(const std::string &fix_config_path, int market_type);

// One rewrite of the FIX config file: the file behind the path's links is read whole while the
// temporary file beside it (in that file's directory) is created, and the new text written there
// then takes the file's name. logger and function name the log lines of the rewrite.
class FixConfigRewrite {
  public:
    FixConfigRewrite(const std::string &fix_config_path, int market_type, CLoggerObject *logger,
                     const char *function);

    enum class opened { ready, file_unreadable, file_unwritable, temporary_unwritable };
    // Opens the file and the temporary file (with the file's permission bits) and reads the lines.
    // Links that lead to no file are said to the operator and count as a file that cannot be read,
    // as does a read that fails part way; a file the console's user may not write is refused
    // (logged here).
    opened Open();
    const std::vector<std::string> &lines() const { return lines_; }
    // Writes text to the temporary file and renames it over the file; true when it took its
    // place. Failures are logged (the rename's naming the temporary file when asked) and said on
    // the terminal, and the temporary file is removed.
    bool Commit(const std::string &text, bool name_temporary_file = true);
    // Removes the temporary file.
    void Discard() { rewrite_.Discard(); }
    // After Open or Commit failed: the file and the reason on the terminal and in the log.
    void SayFailure() const { SayRewriteFailure(rewrite_.failure(), logger_, function_); }
    const std::string &temporary_path() const { return rewrite_.temporary_path(); }

  private:
    FileRewrite rewrite_;
    std::string temporary_base_;
    CLoggerObject *logger_;
    const char *function_;
    std::vector<std::string> lines_;
};

// Construction steps of both FIX dialogs: the log lines, and a line when the FIX config file
// cannot be read. Nothing is put in its place.
void InitFixDialog(int market_type, const std::string &zem_config_path, const std::string &fix_config_path,
                   unsigned interactive_port, CLoggerObject *logger, const char *function);

// A FIX config file that a dialog cannot read as it opens: "VESK could not read [file]: reason."
// on the terminal and in the log and, when a file sits at the temporary file's old fixed name
// beside it, that file named for the operator to look at and restore by hand.
void SayFixFileUnreadable(const std::string &fix_config_path, int market_type, int error,
                          CLoggerObject *logger, const char *function);

}  // namespace vesk
