// Section file writer: one section of a section file replaced by a text that holds its own
// header, deleted, or added at the end, through a temporary file renamed over the file.
#include <cerrno>
#include <cstdio>

#include "config_access.h"
#include "config_line.h"
#include "file_replace.h"
#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

// Rewrites path with the named section replaced by section_text, deleted, or appended when absent.
// Returns CONFIG_FOUND, SECTION_ADDED or CONFIG_NOT_FOUND, or an error code when opening, reading
// or committing fails.
int replace_section_from_string_containing_section(const std::string &path, std::string_view section,
                                                   std::string_view section_text, CLoggerObject *logger,
                                                   bool delete_section) {
    constexpr const char *FUNCTION = "replace_section_from_string_containing_section";
    FileRewrite rewrite(path, logger, FUNCTION);
    // The temporary file is rewrite.file() with ".tmp" appended.
    const FileRewrite::opened opened = rewrite.Open(rewrite.file() + ".tmp");
    if (opened == FileRewrite::opened::links_unfollowed || opened == FileRewrite::opened::file_unreadable) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Couldn't open file [%s] in read mode.", path.c_str());
        return VESK_FILE_OPEN_FAILED;
    }
    if (opened == FileRewrite::opened::file_unwritable) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Couldn't open file [%s] in write mode.", path.c_str());
        return VESK_ERROR;
    }
    if (opened == FileRewrite::opened::temporary_unwritable) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Couldn't open temporary file [%s] in write mode.",
                 rewrite.temporary_path().c_str());
        return VESK_FILE_OPEN_FAILED;
    }

    // Lines before the section and from the next header on are copied, each with one line feed.
    enum { before, inside, after } where = before;
    std::string text;
    std::string line;
    while (config_line::read_line(rewrite.original(), line)) {
        const std::string_view copy = config_line::drop_last(line, '\n');
        std::string_view name;
        // The line feed is dropped for copying, but the carriage return only for the header test,
        // so a copied line keeps its "\r".
        const bool header = config_line::header_name(config_line::drop_last(copy, '\r'), name);
        // The first header after the matched one ends the section and is itself copied.
        if (where == inside && header)
            where = after;
        // where never returns to before, so only the first section with the name is replaced. A
        // later section of the same name is copied unchanged.
        if (where == before && header && config_line::same_name(name, section)) {
            where = inside;
            // section_text goes in verbatim in place of the old header line, so it must carry its
            // own header and line endings.
            if (!delete_section)
                text.append(section_text);
        }
        if (where == inside)
            continue;
        text.append(copy);
        text.push_back('\n');
    }
    if (std::ferror(rewrite.original()) != 0) {
        VESK_LOG(logger, LogActivity, FUNCTION,
                 "Reading the configuration file [%s] failed. Error Code : [%d]", path.c_str(), errno);
        return VESK_ERROR;
    }
    int result = CONFIG_FOUND;
    // A missing section under delete still rewrites the file. It is unchanged apart from a line
    // feed added to a last line that lacked one.
    if (where == before && delete_section) {
        result = CONFIG_NOT_FOUND;
    } else if (where == before) {
        text.append(section_text);
        result = SECTION_ADDED;
        VESK_LOG(logger, LogActivity, FUNCTION, "Following added to [%s].", path.c_str());
        VESK_LOG(logger, LogPrev, FUNCTION, "%s", std::string(section_text).c_str());
    }

    std::string message;
    if (!config_line::commit_rewrite(rewrite, text, logger, FUNCTION, message))
        return VESK_ERROR;
    return result;
}

}  // namespace vesk
