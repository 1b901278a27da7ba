// Writing a file anew: the new content goes to a temporary file beside the file it replaces,
// under a name of its own for each rewrite (a file or link already at a name is never opened, so
// one left by an interrupted rewrite or planted there is passed by) with the replaced file's
// permission bits, which reaches the disk and then takes the file's name by rename (the directory
// flushed after it); a temporary file is removed whenever the rewrite does not complete. A file
// the console's user may not write itself is never replaced. An operator's configuration file
// reached through a symbolic link keeps its link: the file the link leads to is the one rewritten,
// and links that lead to no file (a loop, a lookup that fails) refuse the rewrite. Also the
// in-process copy that the IPO market file swap uses, and the naming of what interrupted
// rewrites left.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class CLoggerObject;

// The file that a rewrite of path replaces: path itself or, when path is a symbolic link, the
// file at the end of its links (a relative target taken from its link's directory). A link that
// leads to a missing file gives the path of that file. False with *error when the links cannot
// be followed to their end: ELOOP after as many links as the kernel follows, else the error of
// the lookup that failed.
bool FollowLinks(const std::string &path, std::string &file, int *error);

// Why a rewrite did not complete: the step, the file behind the path's links and the errno value.
struct rewrite_failure {
    enum class step {
        none,
        unfollowed_links,  // said to the operator when found
        reading,
        writing,
    };
    step at = step::none;
    std::string file;
    int error = 0;
};

// Says a failure on the terminal, "VESK could not read [file]: reason." or "VESK could not write
// [file]: reason." on a line of its own, and in logger's log; nothing for none or for links
// already said.
void SayRewriteFailure(const rewrite_failure &failure, CLoggerObject *logger, const char *function);

// One rewrite of the file named by a path, through a temporary file in the directory of the
// file behind the path's links.
class FileRewrite {
  public:
    // logger and function name the rewrite's own log lines.
    FileRewrite(const std::string &path, CLoggerObject *logger, const char *function);
    // Closes what is open; a temporary file that was not committed is removed.
    ~FileRewrite();
    FileRewrite(const FileRewrite &) = delete;
    FileRewrite &operator=(const FileRewrite &) = delete;

    enum class opened { ready, links_unfollowed, file_unreadable, file_unwritable, temporary_unwritable };
    // Opens the file for reading (original()) and creates the temporary file with its permission
    // bits (and owner, where allowed), named temporary_base and a unique ending of six
    // characters (".XXXXXX"). Links that lead to no file are said on the terminal and in the log,
    // and nothing is opened; a file that the console's user may not write is not replaced.
    opened Open(const std::string &temporary_base);
    // Creates only the temporary file, with the permission bits of the open file like (owner
    // read and write when like < 0); links as for Open, and a file already there that the
    // console's user may not write refused. False with errno.
    bool Create(const std::string &temporary_base, int like);
    // The file being rewritten, open for reading after Open until Commit or Discard.
    FILE *original() const { return original_; }

    enum class committed { done, write_failed, rename_failed };
    // Writes text to the temporary file and renames it over the file; on failure the temporary
    // file is removed and *error holds the errno value of the step that failed (failure() too).
    committed Commit(std::string_view text, int *error);
    // Gives up the rewrite: the file closed, the temporary file removed.
    void Discard();
    // Gives up the rewrite when the file could not be read to its end; failure() tells why.
    void ReadFailed(int error);
    // After a commit: says in the log that a link was kept and its target written (nothing when
    // the path is the file itself).
    void LogLinkKept() const;

    const std::string &path() const { return path_; }
    const std::string &file() const { return file_; }
    // The temporary file created, or the name tried ("<base>.XXXXXX") when none was.
    const std::string &temporary_path() const { return temporary_path_; }
    // What stopped the rewrite, after Open, Create or Commit failed.
    const rewrite_failure &failure() const { return failure_; }

  private:
    // False, said to the operator, when the path's links lead to no file.
    bool LinksFollowed();
    // False (the failure recorded) when the file is there and the console's user may not write it.
    bool MayReplace();
    bool CreateTemporary(const std::string &temporary_base, int like);
    // After the rename: the directory's entry taken to the disk; a failure is only logged.
    void SyncDirectory() const;
    void CloseOriginal();
    void RemoveTemporary();
    void Fail(rewrite_failure::step at, int error);

    std::string path_;
    std::string file_;
    int links_error_ = 0;
    std::string temporary_path_;
    CLoggerObject *logger_;
    const char *function_;
    FILE *original_ = nullptr;
    int temporary_ = -1;
    bool created_ = false;
    rewrite_failure failure_;
};

// Takes a descriptor's data to the disk: fsync. A rewrite calls it on its new file before the
// rename and on the directory after it; tests put their own in its place to observe or fail it.
extern int (*rewrite_sync)(int descriptor);

// "<file behind the path's links>.tmp", the temporary base of configure_param's rewrites and of
// the in-process copy; empty when the links lead to no file.
std::string RewriteTemporaryBase(const std::string &path);

// The files "<temporary base>.XXXXXX" (six letters or digits) beside temporary_base, in name
// order: what interrupted rewrites left.
std::vector<std::string> LeftoverTemporaryFiles(const std::string &temporary_base);

// Names in logger's log, with its size, each file that interrupted rewrites left beside
// temporary_base, for the operator to remove; nothing for an empty base.
void LogLeftoverTemporaryFiles(const std::string &temporary_base, CLoggerObject *logger,
                               const char *function);

// Copies source to destination (the file behind its links) in-process through a temporary file
// "<that file>.tmp.XXXXXX" and a rename; false with failure (the source's read or the
// destination's write). Links that lead to no file are said as by FileRewrite, in logger's log.
bool CopyFileReplacing(const std::string &source, const std::string &destination, rewrite_failure &failure,
                       CLoggerObject *logger = nullptr);

}  // namespace vesk
