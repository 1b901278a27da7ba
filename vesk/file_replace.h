// Writing a file anew: the new content goes to a temporary file beside it, opened without
// following a link and given the replaced file's permission bits, which then takes the file's
// name by rename. An operator's configuration file reached through a symbolic link keeps its
// link: the file the link leads to is the one rewritten. Also the in-process copy that the IPO
// market file swap uses.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

class CLoggerObject;

// The file that a rewrite of path replaces: path itself or, when path is a symbolic link, the
// file at the end of its links (a relative target taken from its link's directory). A link that
// leads nowhere gives the path of the missing file.
std::string FileBehindLinks(const std::string &path);

// After a rewrite of file for path: says in the log that a link was kept and its target written
// (nothing when path is the file itself).
void LogRewriteThroughLink(CLoggerObject *logger, const char *function, const std::string &path,
                           const std::string &file);

class ReplacementFile {
  public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Creates or empties path for writing, never through a symbolic link; the permission bits
    // (and owner, where allowed) are those of the open file like, when like >= 0. False with errno.
    bool Open(const std::string &path, int like);
    // Writes content and closes; false with *error (an errno value) when either fails.
    bool WriteAndClose(std::string_view content, int *error);
    // Closes, if open, and removes the file.
    void Remove();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    int descriptor_ = -1;
};

// Copies source to destination (the file behind its links) in-process through "<that file>.tmp"
// and a rename; false with *error (an errno value).
bool CopyFileReplacing(const std::string &source, const std::string &destination, int *error);

}  // namespace vesk
