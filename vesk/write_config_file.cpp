// Key-value file writer: every line of a given key rewritten or dropped, missing keys added at
// the end, the result renamed over the file from a temporary file.
#include <cerrno>
#include <cstdio>

#include "config_access.h"
#include "config_line.h"
#include "file_replace.h"
#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

namespace {

constexpr const char *FUNCTION = "configure_param";

}  // namespace

int configure_param(const std::string &path, std::span<const std::string> keys,
                    std::span<const std::string> values, std::string &message, CLoggerObject *logger) {
    const std::string file = FileBehindLinks(path);
    FILE *original = config_line::open_for_reading(file, false);
    if (original == nullptr) {
        message = Format("Couldn't open file [%s] in read mode.", path.c_str());
        return VESK_FILE_OPEN_FAILED;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Orignal file opened successfully");

    // The new file takes the old one's permission bits (and owner, where allowed).
    ReplacementFile temporary;
    if (!temporary.Open(file + ".tmp", fileno(original))) {
        message = Format("Couldn't open temporary file [%s] in write mode.", temporary.path().c_str());
        std::fclose(original);
        return VESK_ERROR;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Temp file opened successfully");

    config_line::key_rewrite rewrite(keys, values);
    std::string text;
    std::string line;
    while (config_line::read_line(original, line)) {
        rewrite.line(line, text, [&](size_t i, bool deleted) {
            message = Format(
                deleted ? "Value of %s deleted from config file" : "Value of %s written to config file",
                keys[i].c_str());
            VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        });
    }
    // A read that failed part way must not pass for the end of the file: the rewrite would drop the rest.
    const bool read_failed = std::ferror(original) != 0;
    const int read_error = errno;
    std::fclose(original);
    if (read_failed) {
        message =
            Format("Reading the configuration file [%s] failed. Error Code : [%d]", path.c_str(), read_error);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        temporary.Remove();
        return VESK_ERROR;
    }
    rewrite.additions(text);

    int error = 0;
    if (!temporary.WriteAndClose(text, &error)) {
        message = Format("Writing the temporary file [%s] failed. Error Code : [%d]",
                         temporary.path().c_str(), error);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        temporary.Remove();
        return VESK_ERROR;
    }
    if (rename(temporary.path().c_str(), file.c_str()) != 0) {
        message = Format("Renaming the temporary file failed. Error Code : [%d]", errno);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        return VESK_ERROR;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Temp file renamed");
    LogRewriteThroughLink(logger, FUNCTION, path, file);
    return rewrite.result();
}

}  // namespace vesk
