// Key-value file writer: every line of a given key rewritten or dropped, missing keys added at
// the end, the result renamed over the file from a temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "config_access.h"
#include "config_line.h"
#include "logger_object.h"
#include "vesk_markets.h"

namespace vesk {

namespace {

constexpr const char *FUNCTION = "configure_param";

bool write_all(int descriptor, const std::string &text) {
    const char *bytes = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(descriptor, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int configure_param(const std::string &path, std::span<const std::string> keys,
                    std::span<const std::string> values, std::string &message, CLoggerObject *logger) {
    const size_t count = std::min(keys.size(), values.size());
    FILE *original = config_line::open_for_reading(path, false);
    if (original == nullptr) {
        message = Format("Couldn't open file [%s] in read mode.", path.c_str());
        return VESK_FILE_OPEN_FAILED;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Orignal file opened successfully");

    struct stat status {};
    fstat(fileno(original), &status);
    const std::string temporary_path = path + ".tmp";
    const int temporary = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR);
    if (temporary < 0) {
        message = Format("Couldn't open temporary file [%s] in write mode.", temporary_path.c_str());
        std::fclose(original);
        return VESK_ERROR;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Temp file opened successfully");

    int result = CONFIG_UNCHANGED;
    std::vector<bool> handled(count, false);
    std::string text;
    std::string line;
    while (config_line::read_line(original, line)) {
        // The key of the line as read: a line without "=" keeps its line feed and matches no key.
        const config_line::key_value pair = config_line::split(line);
        bool matched = false;
        for (size_t i = 0; i < count && pair.has_key; ++i) {
            if (pair.key != keys[i])
                continue;
            matched = true;
            handled[i] = true;
            if (!values[i].empty()) {
                text += keys[i] + "=" + values[i] + "\n";
                result = CONFIG_VALUE_REPLACED;
                message = Format("Value of %s written to config file", keys[i].c_str());
            } else {
                result = CONFIG_KEY_DELETED;
                message = Format("Value of %s deleted from config file", keys[i].c_str());
            }
            VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        }
        if (!matched) {
            text += line;
            if (line.back() != '\n')
                text.push_back('\n');
        }
    }
    // A read that failed part way must not pass for the end of the file: the rewrite would drop the rest.
    const bool read_failed = std::ferror(original) != 0;
    const int read_error = errno;
    std::fclose(original);
    if (read_failed) {
        message = Format("Reading the configuration file [%s] failed. Error Code : [%d]", path.c_str(),
                         read_error);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        close(temporary);
        unlink(temporary_path.c_str());
        return VESK_ERROR;
    }
    for (size_t i = 0; i < count; ++i) {
        if (handled[i] || values[i].empty())
            continue;
        text += keys[i] + "=" + values[i] + "\n";
        result = CONFIG_KEY_ADDED;
    }

    // The new file takes the old one's permission bits (and owner, where allowed).
    bool written = write_all(temporary, text) && fchmod(temporary, status.st_mode & 07777) == 0;
    int error = errno;
    if (fchown(temporary, status.st_uid, status.st_gid) != 0) {
        // Only root may give a file away; the file stays the writer's own.
    }
    if (close(temporary) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        message = Format("Writing the temporary file [%s] failed. Error Code : [%d]", temporary_path.c_str(),
                         error);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        unlink(temporary_path.c_str());
        return VESK_ERROR;
    }
    if (rename(temporary_path.c_str(), path.c_str()) != 0) {
        message = Format("Renaming the temporary file failed. Error Code : [%d]", errno);
        VESK_LOG(logger, LogActivity, FUNCTION, "%s", message.c_str());
        return VESK_ERROR;
    }
    VESK_LOG(logger, LogActivity, FUNCTION, "Temp file renamed");
    return result;
}

}  // namespace vesk
