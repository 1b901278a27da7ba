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

int replace_section_from_string_containing_section(const std::string &path, std::string_view section,
                                                   std::string_view section_text, CLoggerObject *logger,
                                                   bool delete_section) {
    constexpr const char *FUNCTION = "replace_section_from_string_containing_section";
    const std::string file = FileBehindLinks(path);
    FILE *original = config_line::open_for_reading(file, false);
    if (original == nullptr) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Couldn't open file [%s] in read mode.", path.c_str());
        return VESK_FILE_OPEN_FAILED;
    }
    ReplacementFile temporary;
    if (!temporary.Open(file + ".tmp", fileno(original))) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Couldn't open temporary file [%s] in write mode.",
                 temporary.path().c_str());
        std::fclose(original);
        return VESK_FILE_OPEN_FAILED;
    }

    // Lines before the section and from the next header on are copied, each with one line feed.
    enum { before, inside, after } where = before;
    std::string text;
    std::string line;
    while (config_line::read_line(original, line)) {
        const std::string_view copy = config_line::drop_last(line, '\n');
        std::string_view name;
        const bool header = config_line::header_name(config_line::drop_last(copy, '\r'), name);
        if (where == inside && header)
            where = after;
        if (where == before && header && config_line::same_name(name, section)) {
            where = inside;
            if (!delete_section)
                text.append(section_text);
        }
        if (where == inside)
            continue;
        text.append(copy);
        text.push_back('\n');
    }
    const bool read_failed = std::ferror(original) != 0;
    const int read_error = errno;
    std::fclose(original);
    if (read_failed) {
        VESK_LOG(logger, LogActivity, FUNCTION,
                 "Reading the configuration file [%s] failed. Error Code : [%d]", path.c_str(), read_error);
        temporary.Remove();
        return VESK_ERROR;
    }
    int result = CONFIG_FOUND;
    if (where == before && delete_section) {
        result = CONFIG_NOT_FOUND;
    } else if (where == before) {
        text.append(section_text);
        result = SECTION_ADDED;
        VESK_LOG(logger, LogActivity, FUNCTION, "Following added to [%s].", path.c_str());
        VESK_LOG(logger, LogPrev, FUNCTION, "%s", std::string(section_text).c_str());
    }

    int error = 0;
    if (!temporary.WriteAndClose(text, &error)) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Writing the temporary file [%s] failed. Error Code : [%d]",
                 temporary.path().c_str(), error);
        temporary.Remove();
        return VESK_ERROR;
    }
    if (rename(temporary.path().c_str(), file.c_str()) != 0) {
        VESK_LOG(logger, LogActivity, FUNCTION, "Renaming the temporary file failed. Error Code : [%d]",
                 errno);
        return VESK_ERROR;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Temp file renamed");
    LogRewriteThroughLink(logger, FUNCTION, path, file);
    return result;
}

}  // namespace vesk
