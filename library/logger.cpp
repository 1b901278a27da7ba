// Loggers: the container with its reference clock, per-thread text log lines, file naming and
// the renaming of closed files. Binary records are in logger_binary.cpp (they need the message).
#include "logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "config_reader.h"
#include "log_file_name.h"
#include "logger_internal.h"
#include "startup_failure.h"

namespace {

struct level_name_struct {
    const char *upper;    // configuration value
    const char *written;  // as written in a line
};

// Indexed by level number. read_level_threshold turns a configuration value into its index, and
// format_line picks the written name by level, so this order follows the level numbers.
constexpr level_name_struct level_names[LOG_LEVEL_COUNT] = {
    {"SYSTEM_ERROR", "System Error"},
    {"BUSINESS_ERROR", "Business Error"},
    {"EVENT", "Event"},
    {"ACTIVITY", "Activity"},
    {"DEBUG", "Debug"},
};
// A continuation line shows as many blanks as its level name has characters, so the fields after
// it stay in place. The assertion keeps the longest name within the blanks.
constexpr char level_blanks[] = "                ";
static_assert(sizeof level_blanks > sizeof "Business Error", "blanks for the longest level name");

// Names listed per directory search while renaming; the pass loop searches again until none
// remain.
constexpr int RENAME_SEARCH_SLOTS = 3;
constexpr int RENAME_MAX_PASSES = 100000;
// Room for the directory, the logger name, and 64 bytes more for the slash, kind, stamp, state,
// counter and extension.
constexpr int FILE_PATH_SIZE = LOG_PATH_SIZE + LOGGER_NAME_SIZE + 64;
constexpr mode_t LOG_FILE_MODE = 0640;
// O_APPEND puts every write at the end even with other writers. O_NOFOLLOW refuses a symbolic link
// as the last path part. O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int LOG_OPEN_FLAGS = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// A line being built in a fixed buffer; what passes the limit is dropped.
struct line_builder_struct {
    char *buffer;
    std::size_t limit;
    std::size_t length;

    // length never passes limit, so limit - length cannot wrap. With limit 10 and length 8,
    // appending five bytes copies two.
    void append(const char *text, std::size_t n) {
        n = std::min(n, limit - length);
        std::memcpy(buffer + length, text, n);
        length += n;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    void append(char c) {
        if (length < limit)
            buffer[length++] = c;
    }
    // Digits come out lowest first into a local array and are appended in reverse. min_digits pads
    // with leading zeros: 7 with 3 gives 007, and 0 with 1 gives 0. Twenty-four slots exceed the
    // 20 digits of the largest 64-bit value.
    void append_unsigned(uint64_t value, int min_digits) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || n < min_digits);
        while (n > 0)
            append(digits[--n]);
    }
};

// Level of the caller's pending line through a null logger (which keeps no message info).
thread_local int null_logger_level = SYSTEM_ERROR;
// Whether lines through a null logger reach standard error.
std::atomic<bool> null_logger_output{true};

// Used when the container is given no clock, or one without these functions.
uint32_t default_tick() {
    return ki_get_tick_count();
}
int default_micro_stamp(ki_timestamp_struct *stamp) {
    return ki_get_micro_timestamp(stamp);
}

// 0 when every byte was written, else the system error.
int write_fully(int descriptor, const char *data, std::size_t length) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is retried. On any other failure, the bytes already written stay in the
    // file.
    while (length > 0) {
        ssize_t n = write(descriptor, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Caller holds the writer mutex.
void logging_info_publish(logging_info_struct *info, const logger_time_values_struct &values) {
    logger_time_publication_struct &t = info->times;
    // Sequence-lock writer: the count is odd while the values change and even again afterwards.
    // For example, 4 becomes 5 before the stores and 6 after. logging_info_read_times retries
    // until it reads the same even count around its loads.
    uint32_t sequence = t.sequence.load(std::memory_order_relaxed);
    // Release stores: a reader that sees any new value also sees the odd sequence.
    t.sequence.store(sequence + 1, std::memory_order_relaxed);
    t.file_time.store(values.file_time, std::memory_order_release);
    t.base_seconds.store(values.base_seconds, std::memory_order_release);
    t.base_milliseconds.store(values.base_milliseconds, std::memory_order_release);
    t.anchor_tick.store(values.anchor_tick, std::memory_order_release);
    t.reference_flag.store(values.reference_flag, std::memory_order_release);
    t.quelm_seconds.store(values.quelm_seconds, std::memory_order_release);
    t.quelm_milliseconds.store(values.quelm_milliseconds, std::memory_order_release);
    t.sequence.store(sequence + 2, std::memory_order_release);
}

// Caller holds the writer mutex, so no write can interleave.
logger_time_values_struct logging_info_read_times_locked(const logging_info_struct *info) {
    // Relaxed loads suffice here: the mutex keeps out other writers, and this thread sees its own
    // earlier stores.
    const logger_time_publication_struct &t = info->times;
    return logger_time_values_struct{
        t.file_time.load(std::memory_order_relaxed), t.base_seconds.load(std::memory_order_relaxed),
        static_cast<uint16_t>(t.base_milliseconds.load(std::memory_order_relaxed)),
        t.anchor_tick.load(std::memory_order_relaxed), t.reference_flag.load(std::memory_order_relaxed),
        t.quelm_seconds.load(std::memory_order_relaxed),
        static_cast<uint16_t>(t.quelm_milliseconds.load(std::memory_order_relaxed))};
}

// Moves the QUELM base on to tick (the caller re-anchors at tick and holds the writer mutex).
void logging_info_advance_quelm(logger_time_values_struct *values, uint32_t tick) {
    // The difference is taken in 32 bits and read as signed, so a tick counter that wrapped still
    // gives the true gap. Anchor 4294967000 and tick 200 give 496 ms.
    add_timeval_to_timestamp(&values->quelm_seconds, &values->quelm_milliseconds, values->quelm_seconds,
                             values->quelm_milliseconds, static_cast<int32_t>(tick - values->anchor_tick));
}

// Reads a level key: the logger's own, else the system key, else EVENT. A value naming no
// level gives 0.
int16_t read_level_threshold(const char *config_path, const char *upper_name) {
    char key[LOGGER_NAME_SIZE + 32];
    char value[LOG_LEVEL_NAME_SIZE];
    // The key is the upper-cased logger name plus _LOGGING_LEVEL, and the value must match an
    // upper name exactly; DEBUG gives 4. Lines pass when their level is not above the threshold,
    // so EVENT lets system errors, business errors and events through.
    std::snprintf(key, sizeof key, "%s_LOGGING_LEVEL", upper_name);
    if (get_config_string_parameter(config_path, key, value, sizeof value) != KI_SUCCESS &&
        get_config_string_parameter(config_path, "SYSTEM_LOGGING_LEVEL", value, sizeof value) != KI_SUCCESS) {
        std::strcpy(value, "EVENT");
    }
    for (int level = 0; level < LOG_LEVEL_COUNT; ++level) {
        if (std::strcmp(value, level_names[level].upper) == 0)
            return static_cast<int16_t>(level);
    }
    return SYSTEM_ERROR;
}

// Binary logging is on exactly when the value is "TRUE".
int16_t read_binary_logging(const char *config_path, const char *upper_name) {
    char key[LOGGER_NAME_SIZE + 32];
    char value[LOG_LEVEL_NAME_SIZE];
    // Only the exact value TRUE turns binary logging on, so "true" or an empty value turns it off.
    // With neither key present it is on.
    std::snprintf(key, sizeof key, "%s_BINARY_LOGGING_ENABLED", upper_name);
    if (get_config_string_parameter(config_path, key, value, sizeof value) != KI_SUCCESS &&
        get_config_string_parameter(config_path, "SYSTEM_BINARY_LOGGING_ENABLED", value, sizeof value) !=
            KI_SUCCESS) {
        std::strcpy(value, "TRUE");
    }
    return std::strcmp(value, "TRUE") == 0 ? 1 : 0;
}

// Full path of the logger's current file of a kind.
bool logger_object_file_path(const logger_object_struct *logger, int kind, char *path, std::size_t size) {
    // Built from the logger's own file_time, not the shared one, so a logger keeps its file name
    // until reinitialised. Returns false when the time cannot be converted, the name cannot be
    // built, or the path does not fit.
    struct tm time;
    if (ki_localtime_r(&logger->file_time, &time) == nullptr)
        return false;
    char name[LOGGER_NAME_SIZE + 64];
    if (log_file_name_build(name, sizeof name, logger->name, kind, &time, LOG_FILE_CURRENT, 0) !=
        KI_SUCCESS) {
        return false;
    }
    int n = std::snprintf(path, size, "%s/%s", logger->logging_info->log_directory, name);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

int logger_object_open_file(const logger_object_struct *logger, int kind) {
    char path[FILE_PATH_SIZE];
    if (!logger_object_file_path(logger, kind, path, sizeof path)) {
        // A path that cannot be built gets the reason ENAMETOOLONG, so callers that report errno
        // have one.
        errno = ENAMETOOLONG;
        return -1;
    }
    int descriptor;
    do {
        // Retried while a signal interrupts the open; -1 with errno set on any other failure.
        descriptor = open(path, LOG_OPEN_FLAGS, LOG_FILE_MODE);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// The binary streams first: what they could not write at the last flush is said in the text log.
void logger_object_close_files(logger_object_struct *logger) {
    for (int kind = LOG_KIND_REQUEST; kind <= LOG_KIND_RESPONSE; ++kind) {
        // The slot is cleared before the close, so the stream is never used again. Closing flushes
        // buffered records, and a failure there is reported. The text descriptor is set to -1 so
        // the next line opens the file again.
        FILE *stream = logger->streams[kind];
        logger->streams[kind] = nullptr;
        if (stream != nullptr && std::fclose(stream) != 0)
            logger_object_say_unwritable(logger, kind, errno);
    }
    if (logger->descriptors[LOG_KIND_TEXT] >= 0)
        close(logger->descriptors[LOG_KIND_TEXT]);
    logger->descriptors[LOG_KIND_TEXT] = -1;
}

// Moves one "current" file to the first free repository name: the name with ".current."
// replaced by ".repository.", else with a number after "repository". The number runs on across
// the files of one renaming pass (*counter). Never replaces a file.
int rename_to_repository(const char *directory, const char *entry, std::size_t search_from, int *counter) {
    // search_from skips the logger-and-kind prefix; head keeps what comes before .current., tail
    // what follows. So x_text.S.current.txt first tries x_text.S.repository.txt. If that exists,
    // the counter rises to 1 and x_text.S.repository.1.txt is tried. A later file in the same pass
    // tries its plain name first, then goes on from the counter.
    std::string_view name(entry);
    std::size_t at = name.find(".current.", search_from);
    if (at == std::string_view::npos)
        return KI_ERROR;
    std::string_view head = name.substr(0, at);
    std::string_view tail = name.substr(at + sizeof ".current." - 1);

    char source[FILE_PATH_SIZE];
    char target[FILE_PATH_SIZE];
    int n = std::snprintf(source, sizeof source, "%s/%s", directory, entry);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof source)
        return KI_ERROR;
    // Ends once the counter passes 999999, the highest counter a parsed name accepts.
    for (int attempt = 0; *counter <= LOG_FILE_NAME_MAX_COUNTER; ++attempt) {
        char number[16] = "";
        if (attempt > 0) {
            *counter += 1;
            std::snprintf(number, sizeof number, "%d.", *counter);
        }
        n = std::snprintf(target, sizeof target, "%s/%.*s.repository.%s%.*s", directory,
                          static_cast<int>(head.size()), head.data(), number, static_cast<int>(tail.size()),
                          tail.data());
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target)
            return KI_ERROR;
        // RENAME_NOREPLACE fails with EEXIST instead of replacing, so the loop tries the next
        // number. EINVAL or ENOSYS mean the flag is not supported there, and the check-then-rename
        // below is used instead.
        if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
            return KI_SUCCESS;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return KI_ERROR;
        // File system without no-replace renames: check, then rename.
        struct stat status;
        if (lstat(target, &status) == 0)
            continue;
        return rename(source, target) == 0 ? KI_SUCCESS : KI_ERROR;
    }
    return KI_ERROR;
}

// Renames this logger's files still marked "current", three names per directory search.
void logger_object_rename_log_files(const logger_object_struct *logger) {
    const char *directory = logger->logging_info->log_directory;
    int counter = 0;
    for (int kind = LOG_KIND_TEXT; kind <= LOG_KIND_RESPONSE; ++kind) {
        char pattern[FILE_PATH_SIZE];
        // Length of name_kind, from which rename_to_repository looks for .current..
        int prefix = std::snprintf(nullptr, 0, "%s_%s", logger->name, log_file_kind_name(kind));
        int n = std::snprintf(pattern, sizeof pattern, "%s/%s_%s.*.current.*", directory, logger->name,
                              log_file_kind_name(kind));
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof pattern || prefix < 0)
            continue;
        // Each search lists up to three names still marked current. Renamed ones no longer match,
        // so the next search finds the rest. Passes go on while the search reports more matches
        // than fit. They stop on a search error, on a failed rename (so an immovable file is not
        // retried without end), or on an empty list.
        for (int pass = 0; pass < RENAME_MAX_PASSES; ++pass) {
            char names[RENAME_SEARCH_SLOTS][LOG_PATH_SIZE];
            int count = RENAME_SEARCH_SLOTS;
            int status = search_files(pattern, names, &count);
            if (status == KI_ERROR)
                break;
            bool failed = false;
            for (int i = 0; i < count && !failed; ++i) {
                failed =
                    rename_to_repository(directory, names[i], static_cast<std::size_t>(prefix), &counter) != KI_SUCCESS;
            }
            if (failed || status != KI_INCOMPLETE || count == 0)
                break;
        }
    }
}

logger_object_struct *logger_object_create(logging_info_struct *info, const char *config_path,
                                           const char *name) {
    if (!log_file_name_valid_logger(name))
        return nullptr;
    // Value-initialised, so name is all zeros and strncpy of at most size - 1 bytes leaves a
    // terminator.
    auto *logger = new (std::nothrow) logger_object_struct{};
    if (logger == nullptr)
        return nullptr;
    std::strncpy(logger->name, name, sizeof logger->name - 1);
    char upper[LOGGER_NAME_SIZE];
    std::strcpy(upper, logger->name);
    // Configuration keys use the upper-cased name: logger gw reads GW_LOGGING_LEVEL.
    string_to_upper(upper);
    logger->level_threshold = read_level_threshold(config_path, upper);
    logger->binary_logging = read_binary_logging(config_path, upper);
    // -1 means no line yet, so a continuation before any line is dropped.
    logger->last_level = -1;
    for (int kind = 0; kind < LOG_KIND_COUNT; ++kind) {
        // -1 and null mean not open: each file is opened on the first write of its kind.
        logger->descriptors[kind] = -1;
        logger->streams[kind] = nullptr;
    }
    logger->logging_info = info;
    logger->file_time = static_cast<time_t>(logging_info_read_times(info).file_time);
    logger->message_info = log_message_info_struct{SYSTEM_ERROR, "", "", 0, logger};
    // -1 matches no second, so the first line formats both time texts.
    logger->local_text_second = -1;
    logger->reference_text_second = -1;
    // Files this logger left marked current, for example by an earlier run, are moved to
    // repository names before new ones are written.
    logger_object_rename_log_files(logger);
    return logger;
}

// Date-time text of a second, formatted once per second and logger.
const char *cached_time_text(int64_t second, bool local, int64_t *cached_second, char (&text)[32]) {
    // Each logger keeps two caches, local wall time and reference time, so each second is
    // formatted only once. A failed conversion formats a zeroed record, and a failed format leaves
    // empty text.
    if (*cached_second != second) {
        time_t t = static_cast<time_t>(second);
        struct tm broken;
        if ((local ? ki_localtime_r(&t, &broken) : ki_gmtime_r(&t, &broken)) == nullptr) {
            std::memset(&broken, 0, sizeof broken);
        }
        if (std::strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S", &broken) == 0)
            text[0] = '\0';
        *cached_second = second;
    }
    return text;
}

// Builds the line: level|message|function|file|line|local:ms|reference:ms|microseconds\n,
// at most LOG_LINE_SIZE - 1 characters with its newline.
std::size_t logger_object_format_line(logger_object_struct *logger, int level, bool continuation,
                                      std::string_view message, char *line) {
    const logging_info_struct *info = logger->logging_info;
    const log_message_info_struct &where = logger->message_info;
    // The limit LOG_LINE_SIZE - 2 keeps room for the newline added last, so the line is at most
    // LOG_LINE_SIZE - 1 characters. No terminator is written; the length is returned.
    line_builder_struct out{line, LOG_LINE_SIZE - 2, 0};

    std::string_view name(level_names[level].written);
    out.append(continuation ? std::string_view(level_blanks, name.size()) : name);
    out.append('|');
    out.append(message);
    out.append('|');
    out.append(where.function != nullptr ? where.function : "");
    out.append('|');
    out.append(where.file != nullptr ? get_file_name(where.file) : "");
    out.append('|');
    out.append_unsigned(static_cast<unsigned>(where.line), 1);
    out.append('|');

    time_t wall_seconds = 0;
    uint16_t wall_milliseconds = 0;
    // Wall time is broken down in the machine's zone. The reference time below is broken down as
    // UTC, since its base already holds the exchange's offset.
    info->clock.wall_clock(&wall_seconds, &wall_milliseconds);
    out.append(cached_time_text(wall_seconds, true, &logger->local_text_second, logger->local_text));
    out.append(':');
    out.append_unsigned(wall_milliseconds, 3);
    out.append('|');

    uint32_t reference_seconds = 0;
    uint16_t reference_milliseconds = 0;
    logger_reference_time(logging_info_read_times(info), info->clock.tick(), &reference_seconds,
                          &reference_milliseconds);
    out.append(
        cached_time_text(reference_seconds, false, &logger->reference_text_second, logger->reference_text));
    out.append(':');
    out.append_unsigned(reference_milliseconds, 3);
    out.append('|');

    ki_timestamp_struct now{0, 0};
    int64_t nanoseconds = 0;
    // Nanoseconds since the container's reference stamp, shown as microseconds with three
    // decimals: 1234567 ns gives 1234.567. With micro logging off or a failed read it shows 0.000.
    // A stamp before the reference gets a minus sign.
    if (info->micro_flag == 1 && info->clock.micro_stamp(&now) == KI_SUCCESS) {
        nanoseconds = (static_cast<int64_t>(now.seconds) - info->reference_stamp.seconds) * 1000000000 +
                      (static_cast<int64_t>(now.nanoseconds) - info->reference_stamp.nanoseconds);
    }
    if (nanoseconds < 0) {
        out.append('-');
        nanoseconds = -nanoseconds;
    }
    out.append_unsigned(static_cast<uint64_t>(nanoseconds / 1000), 1);
    out.append('.');
    out.append_unsigned(static_cast<uint64_t>(nanoseconds % 1000), 3);

    line[out.length++] = '\n';
    return out.length;
}

}  // namespace

// ---- Support functions

void add_timeval_to_timestamp(uint32_t *out_seconds, uint16_t *out_milliseconds, uint32_t seconds,
                              uint16_t milliseconds, int64_t elapsed_milliseconds) {
    // Works in 64-bit milliseconds and clamps below 0. So 10 s 900 ms plus 250 gives 11 s 150 ms,
    // and 1 s 0 ms minus 2000 gives 0 s 0 ms.
    int64_t total = static_cast<int64_t>(seconds) * 1000 + milliseconds + elapsed_milliseconds;
    if (total < 0)
        total = 0;
    *out_seconds = static_cast<uint32_t>(total / 1000);
    *out_milliseconds = static_cast<uint16_t>(total % 1000);
}

void get_log_time(time_t *seconds, uint16_t *milliseconds) {
    struct timespec now {
        0, 0
    };
    // A failed read leaves the zeros, giving second 0.
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = now.tv_sec;
    *milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

const char *get_file_name(const char *path) {
    if (path == nullptr)
        return nullptr;
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Only ASCII a to z change; other bytes stay.
void string_to_upper(char *text) {
    if (text == nullptr)
        return;
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
    }
}

// *count gives the room in names on entry and the number listed on return. The directory is the
// pattern's text up to its last slash, or ./ without one. fnmatch with no flags lets * match dots,
// including leading ones. KI_INCOMPLETE means one more match was found after names was full. Names
// come in readdir order, cut at LOG_PATH_SIZE - 1.
int search_files(const char *pattern_path, char (*names)[LOG_PATH_SIZE], int *count) {
    if (pattern_path == nullptr || names == nullptr || count == nullptr || *count < 0)
        return KI_ERROR;
    char directory[LOG_PATH_SIZE] = "./";
    const char *pattern = pattern_path;
    if (const char *slash = std::strrchr(pattern_path, '/'); slash != nullptr) {
        std::size_t length = static_cast<std::size_t>(slash - pattern_path) + 1;
        if (length >= sizeof directory)
            return KI_ERROR;
        std::memcpy(directory, pattern_path, length);
        directory[length] = '\0';
        pattern = slash + 1;
    }
    DIR *listing = opendir(directory);
    if (listing == nullptr)
        return KI_ERROR;
    int capacity = *count;
    int listed = 0;
    int status = KI_SUCCESS;
    while (const struct dirent *entry = readdir(listing)) {
        if (fnmatch(pattern, entry->d_name, 0) != 0)
            continue;
        if (listed == capacity) {
            status = KI_INCOMPLETE;
            break;
        }
        std::size_t length = strnlen(entry->d_name, LOG_PATH_SIZE - 1);
        std::memcpy(names[listed], entry->d_name, length);
        names[listed][length] = '\0';
        ++listed;
    }
    closedir(listing);
    *count = listed;
    return status;
}

// ---- Time record

logger_time_values_struct logging_info_read_times(const logging_info_struct *info) {
    // Sequence-lock reader: retries while the count is odd (a write in progress) or changed during
    // the loads, so all returned values come from one publication.
    const logger_time_publication_struct &t = info->times;
    for (;;) {
        uint32_t before = t.sequence.load(std::memory_order_acquire);
        logger_time_values_struct values{
            t.file_time.load(std::memory_order_acquire), t.base_seconds.load(std::memory_order_acquire),
            static_cast<uint16_t>(t.base_milliseconds.load(std::memory_order_acquire)),
            t.anchor_tick.load(std::memory_order_acquire), t.reference_flag.load(std::memory_order_acquire),
            t.quelm_seconds.load(std::memory_order_acquire),
            static_cast<uint16_t>(t.quelm_milliseconds.load(std::memory_order_acquire))};
        if ((before & 1u) == 0 && t.sequence.load(std::memory_order_relaxed) == before)
            return values;
    }
}

void logger_reference_time(const logger_time_values_struct &times, uint32_t tick, uint32_t *seconds,
                           uint16_t *milliseconds) {
    // Elapsed is read as signed 32 bits, so a wrapped tick still gives the right gap. Base 100 s
    // 500 ms and elapsed 1700 give 102 s 200 ms.
    int32_t elapsed = static_cast<int32_t>(tick - times.anchor_tick);
    add_timeval_to_timestamp(seconds, milliseconds, times.base_seconds, times.base_milliseconds, elapsed);
}

// ---- Container

logger_object_container_struct *logger_object_container_create(const char *config_path,
                                                               const char *const *names, int count) {
    return logger_object_container_create_with_clock(config_path, names, count, nullptr);
}

logger_object_container_struct *logger_object_container_create_with_clock(const char *config_path,
                                                                          const char *const *names, int count,
                                                                          const logger_clock_struct *clock) {
    // names may be null only when count is 0.
    if (config_path == nullptr || count < 0 || (count > 0 && names == nullptr)) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Invalid arguments for the logger container.\n");
        return nullptr;
    }
    auto *container = new (std::nothrow) logger_object_container_struct{};
    auto *info = container != nullptr ? new (std::nothrow) logging_info_struct{} : nullptr;
    if (info == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Creation of logging_info object failed\n");
        delete container;
        return nullptr;
    }
    container->logging_info = info;
    // LOG_FILE_PATH must be present and non-empty. KI_ERROR from the reader is reported as an
    // unreadable file with errno; any other failure, or an empty value, as a missing key.
    const int path_read = get_config_string_parameter(config_path, "LOG_FILE_PATH", info->log_directory,
                                                      sizeof info->log_directory);
    if (path_read != KI_SUCCESS || info->log_directory[0] == '\0') {
        // The first read of the configuration file: an unreadable file is said as such.
        if (path_read == KI_ERROR)
            startup_failure_note_file("configuration file", config_path, errno);
        else
            startup_failure_note_key("LOG_FILE_PATH", config_path);
        KI_LOG(nullptr, SYSTEM_ERROR, "Parameter LOG_FILE_PATH_PARAM not found in config file.\n");
        delete info;
        delete container;
        return nullptr;
    }

    // Missing functions are filled in one by one, so a supplied clock may provide only some of
    // them.
    info->clock = clock != nullptr ? *clock : logger_clock_struct{};
    if (info->clock.wall_clock == nullptr)
        info->clock.wall_clock = get_log_time;
    if (info->clock.tick == nullptr)
        info->clock.tick = default_tick;
    // A supplied micro_stamp also reads the reference stamp; otherwise the reference comes from
    // ki_get_micro_timestamp_ref.
    bool fake_micro = info->clock.micro_stamp != nullptr;
    if (!fake_micro)
        info->clock.micro_stamp = default_micro_stamp;

    time_t wall_seconds = 0;
    uint16_t wall_milliseconds = 0;
    info->clock.wall_clock(&wall_seconds, &wall_milliseconds);
    info->reference_stamp = ki_timestamp_struct{0, 0};
    int read = fake_micro ? info->clock.micro_stamp(&info->reference_stamp)
                          : ki_get_micro_timestamp_ref(&info->reference_stamp);
    // Micro logging is on only when the processor check gives 0 and the reference read succeeded.
    // Otherwise the reference is zeroed and lines show 0.000.
    info->micro_flag = ki_verify_processor_type_for_micro_logging() == 0 && read == KI_SUCCESS ? 1 : 0;
    if (info->micro_flag == 0)
        info->reference_stamp = ki_timestamp_struct{0, 0};
    {
        // logging_info_publish requires the writer mutex, so it is taken even though no logger
        // exists yet.
        std::lock_guard<std::mutex> lock(info->times.writer);
        logger_time_values_struct values{
            static_cast<int64_t>(wall_seconds), 0, 0, info->clock.tick(), 0, 0, 0};
        // The reference clock starts as the wall clock read on the exchange's clock.
        add_timeval_to_timestamp(&values.base_seconds, &values.base_milliseconds,
                                 static_cast<uint32_t>(wall_seconds), wall_milliseconds,
                                 static_cast<int64_t>(KI_EXCHANGE_UTC_OFFSET_SECONDS) * 1000);
        // The QUELM clock starts equal to the reference clock.
        values.quelm_seconds = values.base_seconds;
        values.quelm_milliseconds = values.base_milliseconds;
        logging_info_publish(info, values);
    }

    // At least one element, so a zero count still gets an array; {} sets every slot to null.
    container->loggers = new (std::nothrow) logger_object_struct *[count > 0 ? count : 1] {};
    if (container->loggers == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Creation of array of logger_objects failed\n");
        delete info;
        delete container;
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        container->loggers[i] = logger_object_create(info, config_path, names[i]);
        if (container->loggers[i] == nullptr) {
            KI_LOG(nullptr, SYSTEM_ERROR, "Creation of a logger_object failed\n");
            // count is set to the loggers made so far, so destroy frees just those.
            container->count = i;
            logger_object_container_destroy(container);
            return nullptr;
        }
    }
    container->count = count;
    return container;
}

void logger_object_container_destroy(logger_object_container_struct *container) {
    if (container == nullptr)
        return;
    if (container->loggers != nullptr) {
        // Each logger closes and renames its files before the shared logging info is freed.
        for (int i = 0; i < container->count; ++i)
            logger_object_destroy(container->loggers[i]);
        delete[] container->loggers;
    }
    delete container->logging_info;
    delete container;
}

// Day change: new file time; the reference clock re-anchored at the current tick.
void logger_object_container_update_log_file_time(logger_object_container_struct *container) {
    // The reference time at this tick becomes the new base, so the reference clock goes on without
    // a jump. Loggers keep their own file_time until logger_object_reinitialize reads the new one.
    if (container == nullptr || container->logging_info == nullptr)
        return;
    logging_info_struct *info = container->logging_info;
    std::lock_guard<std::mutex> lock(info->times.writer);
    logger_time_values_struct values = logging_info_read_times_locked(info);
    time_t wall_seconds = 0;
    uint16_t wall_milliseconds = 0;
    info->clock.wall_clock(&wall_seconds, &wall_milliseconds);
    uint32_t tick = info->clock.tick();
    logger_reference_time(values, tick, &values.base_seconds, &values.base_milliseconds);
    logging_info_advance_quelm(&values, tick);
    values.anchor_tick = tick;
    values.file_time = static_cast<int64_t>(wall_seconds);
    logging_info_publish(info, values);
}

void logger_object_container_set_reference_time(logger_object_container_struct *container, uint32_t seconds,
                                                uint16_t milliseconds) {
    if (container == nullptr || container->logging_info == nullptr)
        return;
    logging_info_struct *info = container->logging_info;
    std::lock_guard<std::mutex> lock(info->times.writer);
    logger_time_values_struct values = logging_info_read_times_locked(info);
    // milliseconds is passed as elapsed time, so a value of 1000 or more carries: seconds 10 and
    // milliseconds 1500 give 11 s 500 ms. The QUELM clock is moved on to the new anchor but not
    // reset.
    add_timeval_to_timestamp(&values.base_seconds, &values.base_milliseconds, seconds, 0, milliseconds);
    const uint32_t tick = info->clock.tick();
    logging_info_advance_quelm(&values, tick);
    values.anchor_tick = tick;
    values.reference_flag = 1;
    logging_info_publish(info, values);
}

void logger_set_null_logger_output(bool on) {
    null_logger_output.store(on, std::memory_order_relaxed);
}

// ---- Logger

logger_object_struct *logger_object_init_log_message_info(logger_object_struct *logger, int level,
                                                          const char *function, const char *file, int line) {
    // A null logger keeps only the level, in the calling thread's own variable, since it has no
    // message info to fill.
    if (logger == nullptr) {
        null_logger_level = level;
        return nullptr;
    }
    logger->message_info.level = level;
    logger->message_info.function = function;
    logger->message_info.file = file;
    logger->message_info.line = line;
    return logger;
}

void log_message(logger_object_struct *logger, const char *format, ...) {
    va_list arguments;
    // With a null logger, a SYSTEM_ERROR line goes to startup_failure_log_line, and the text goes
    // to standard error while output is on. va_copy is needed because the arguments are formatted
    // twice.
    if (logger == nullptr) {
        va_start(arguments, format);
        if (null_logger_level == SYSTEM_ERROR) {
            va_list copy;
            va_copy(copy, arguments);
            char message[LOG_LINE_SIZE];
            const int n = std::vsnprintf(message, sizeof message, format, copy);
            va_end(copy);
            startup_failure_log_line(message, n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof message - 1));
        }
        if (null_logger_output.load(std::memory_order_relaxed)) {
            std::vfprintf(stderr, format, arguments);
            std::fflush(stderr);
        }
        va_end(arguments);
        return;
    }
    int level = logger->message_info.level;
    // PREV_LEVEL continues the last line at its level. It is dropped when last_level is negative:
    // no line yet, or a last line whose level was negative.
    bool continuation = level == PREV_LEVEL;
    if (continuation) {
        if (logger->last_level < 0)
            return;
        level = logger->last_level;
    } else {
        // Any other level is the last level, even one above DEBUG that no threshold lets through.
        logger->last_level = level;
        if (level < SYSTEM_ERROR)
            return;
    }
    // Continuations are filtered by the level they continue.
    if (level > logger->level_threshold)
        return;

    char message[LOG_LINE_SIZE];
    va_start(arguments, format);
    int n = std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    // vsnprintf gives the full length it wanted, so it is clipped to what the buffer holds. A
    // format failure gives an empty message.
    std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof message - 1);
    // '|' separates the fields and '\n' ends the line, so both become ',' to keep the message in
    // one field of one line.
    for (std::size_t i = 0; i < length; ++i) {
        if (message[i] == '|' || message[i] == '\n')
            message[i] = ',';
    }

    // A system error line that is not a continuation also goes to startup_failure_log_line.
    if (level == SYSTEM_ERROR && !continuation)
        startup_failure_log_line(message, length);

    char line[LOG_LINE_SIZE];
    std::size_t line_length =
        logger_object_format_line(logger, level, continuation, std::string_view(message, length), line);
    // The text file is opened on first use. If that fails, the notice is given and this line goes
    // to standard error; the next line tries the open again.
    if (logger->descriptors[LOG_KIND_TEXT] < 0) {
        logger->descriptors[LOG_KIND_TEXT] = logger_object_open_file(logger, LOG_KIND_TEXT);
        if (logger->descriptors[LOG_KIND_TEXT] < 0)
            logger_object_say_unwritable(logger, LOG_KIND_TEXT, errno);
    }
    int descriptor = logger->descriptors[LOG_KIND_TEXT];
    if (descriptor < 0) {
        write_fully(STDERR_FILENO, line, line_length);
        return;
    }
    if (const int error = write_fully(descriptor, line, line_length); error != 0)
        logger_object_say_unwritable(logger, LOG_KIND_TEXT, error);
}

void logger_report_unwritable_file(logger_object_struct *logger, const char *path, int error) {
    char text[LOG_LINE_SIZE];
    const int n = std::snprintf(text, sizeof text,
                                "Log file [%s] cannot be written: %s. The program goes on; further failures of "
                                "this kind are not reported until the day changes.",
                                path != nullptr ? path : "", std::strerror(error));
    // Clipping at sizeof text - 2 leaves room for the newline, so text and newline fit.
    const std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text - 2);
    text[length] = '\n';
    write_fully(STDERR_FILENO, text, length + 1);
    if (logger == nullptr)
        return;
    // The caller's pending line keeps its level and place.
    const log_message_info_struct pending = logger->message_info;
    const int last_level = logger->last_level;
    // The notice also goes into the logger's own text log as a system error.
    KI_LOG(logger, SYSTEM_ERROR, "%.*s", static_cast<int>(length), text);
    logger->message_info = pending;
    logger->last_level = last_level;
}

void logger_object_say_unwritable(logger_object_struct *logger, int kind, int error) {
    // The first failure of the kind among the files of a day is said; those of an earlier day,
    // closed late, are not said again.
    std::atomic<int64_t> &said = logger->logging_info->unwritable_said[kind == LOG_KIND_TEXT ? 0 : 1];
    // One flag for the text kind and one shared by the binary kinds; each holds the file_time of
    // the last day reported. The compare-exchange stores a later day only once across threads.
    // With 1000 stored and file_time 2000, it stores 2000 and reports. Another call at 2000, or a
    // late close at 1000, returns.
    const int64_t day = static_cast<int64_t>(logger->file_time);
    int64_t seen = said.load(std::memory_order_relaxed);
    do {
        if (seen >= day)
            return;
    } while (!said.compare_exchange_weak(seen, day, std::memory_order_relaxed));
    char path[FILE_PATH_SIZE];
    // If the path cannot be built, the notice names the logger instead.
    if (!logger_object_file_path(logger, kind, path, sizeof path))
        std::snprintf(path, sizeof path, "%s", logger->name);
    // A text log that fails is not written to again for its own notice.
    logger_report_unwritable_file(kind == LOG_KIND_TEXT ? nullptr : logger, path, error);
}

FILE *logger_object_binary_stream(logger_object_struct *logger, int kind) {
    if (kind != LOG_KIND_REQUEST && kind != LOG_KIND_RESPONSE)
        return nullptr;
    // Opened on first use per binary kind and kept until closed.
    if (logger->streams[kind] != nullptr)
        return logger->streams[kind];
    int descriptor = logger_object_open_file(logger, kind);
    if (descriptor < 0) {
        logger_object_say_unwritable(logger, kind, errno);
        return nullptr;
    }
    FILE *stream = fdopen(descriptor, "ab");
    if (stream == nullptr) {
        const int error = errno;
        close(descriptor);
        logger_object_say_unwritable(logger, kind, error);
        return nullptr;
    }
    uint8_t header[BINARY_LOG_FILE_HEADER_SIZE];
    const ki_timestamp_struct &stamp = logger->logging_info->reference_stamp;
    // Each open appends a header holding the container's reference stamp at the stream's end.
    binary_log_file_header_encode(header, binary_log_file_header_struct{stamp.seconds, stamp.nanoseconds});
    std::fwrite(header, 1, sizeof header, stream);
    logger->streams[kind] = stream;
    return stream;
}

// Whole seconds of the reference clock now; 0 for a null logger.
uint32_t logger_object_get_time(logger_object_struct *logger) {
    if (logger == nullptr)
        return 0;
    const logging_info_struct *info = logger->logging_info;
    uint32_t seconds = 0;
    uint16_t milliseconds = 0;
    logger_reference_time(logging_info_read_times(info), info->clock.tick(), &seconds, &milliseconds);
    return seconds;
}

int32_t logger_object_get_quelm_time(logger_object_struct *logger) {
    if (logger == nullptr)
        return 0;
    const logging_info_struct *info = logger->logging_info;
    const logger_time_values_struct times = logging_info_read_times(info);
    const uint32_t elapsed = info->clock.tick() - times.anchor_tick;
    // Elapsed milliseconds are split into seconds and a remainder. A remainder plus the base
    // milliseconds of 1000 or more carries one second: base 50 s 800 ms and elapsed 1500 give 50 +
    // 1 + 1 = 52.
    const uint32_t milliseconds = times.quelm_milliseconds + elapsed % 1000;
    return static_cast<int32_t>(times.quelm_seconds + elapsed / 1000 + milliseconds / 1000);
}

void logger_object_set_quelm_seconds(logger_object_struct *logger, int32_t seconds) {
    if (logger == nullptr)
        return;
    logging_info_struct *info = logger->logging_info;
    std::lock_guard<std::mutex> lock(info->times.writer);
    logger_time_values_struct values = logging_info_read_times_locked(info);
    // Only the seconds change; the anchor and milliseconds stay, so get_quelm_time still adds the
    // time since the anchor. Set to 100 three seconds after the anchor, it then reads 103.
    values.quelm_seconds = static_cast<uint32_t>(seconds);
    logging_info_publish(info, values);
}

const char *logger_object_container_log_directory(const logger_object_container_struct *container) {
    // Points into the shared logging info and lasts as long as the container.
    return container != nullptr && container->logging_info != nullptr ? container->logging_info->log_directory
                                                                      : nullptr;
}

void logger_object_reinitialize(logger_object_struct *logger) {
    if (logger == nullptr)
        return;
    // Files are closed before renaming, so they are moved once no longer written. file_time is
    // read last, so the next line opens a file named for the new day.
    logger_object_close_files(logger);
    logger_object_rename_log_files(logger);
    logger->file_time = static_cast<time_t>(logging_info_read_times(logger->logging_info).file_time);
}

void logger_object_close_log_file_handles(logger_object_struct *logger) {
    if (logger == nullptr)
        return;
    // Like reinitialisation, but file_time is kept, so the next write opens a current file under
    // the old name again.
    logger_object_close_files(logger);
    logger_object_rename_log_files(logger);
}

void logger_object_destroy(logger_object_struct *logger) {
    if (logger == nullptr)
        return;
    // Each file is closed and renamed to repository before the object is freed.
    logger_object_close_files(logger);
    logger_object_rename_log_files(logger);
    delete logger;
}
