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
                    std::span<const std::string> values, std::string &message, CLoggerObject *logger,
                    rewrite_failure *failure) {
    // The new file takes the old one's permission bits (and owner, where allowed).
    FileRewrite rewrite(path, logger, FUNCTION);
    const auto failed = [&](int result) {
        if (failure != nullptr)
            *failure = rewrite.failure();
        return result;
    };
    const FileRewrite::opened opened = rewrite.Open(rewrite.file() + ".tmp");
    if (opened == FileRewrite::opened::links_unfollowed || opened == FileRewrite::opened::file_unreadable) {
        message = Format("Couldn't open file [%s] in read mode.", path.c_str());
        return failed(VESK_FILE_OPEN_FAILED);
    }
    // The console's user may read the file but not write it: it is not replaced, and the log
    // says the refusal, not an open.
    if (opened == FileRewrite::opened::file_unwritable) {
        message = Format("Couldn't open file [%s] in write mode.", path.c_str());
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        return failed(VESK_ERROR);
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Orignal file opened successfully");
    if (opened == FileRewrite::opened::temporary_unwritable) {
        message =
            Format("Couldn't open temporary file [%s] in write mode.", rewrite.temporary_path().c_str());
        return failed(VESK_ERROR);
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Temp file opened successfully");

    config_line::key_rewrite key_rewrite(keys, values);
    std::string text;
    std::string line;
    while (config_line::read_line(rewrite.original(), line)) {
        key_rewrite.line(line, text, [&](size_t i, bool deleted) {
            message = Format(
                deleted ? "Value of %s deleted from config file" : "Value of %s written to config file",
                keys[i].c_str());
            VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        });
    }
    // A read that failed part way must not pass for the end of the file: the rewrite would drop the rest.
    if (std::ferror(rewrite.original()) != 0) {
        const int error = errno;
        message =
            Format("Reading the configuration file [%s] failed. Error Code : [%d]", path.c_str(), error);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        if (failure != nullptr)
            *failure = {rewrite_failure::step::reading, rewrite.file(), error};
        return VESK_ERROR;
    }
    key_rewrite.additions(text);

    if (!config_line::commit_rewrite(rewrite, text, logger, FUNCTION, message))
        return failed(VESK_ERROR);
    return key_rewrite.result();
}

}  // namespace vesk
