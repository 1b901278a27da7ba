// The event log file: reopen or start afresh, whole-frame appends, replay to a new realtime client.
#include "interface_module/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "byte_order.h"
#include "interface_module/console_frame.h"
#include "interface_module/interface_nw.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "startup_failure.h"

namespace {

// Replay reads this many bytes at a time, rounded down to whole frames. With a 40-byte frame that
// is 4096 / 40 = 102 frames (4080 bytes) per read; with a 42-byte frame it is 97 frames (4074
// bytes).
constexpr size_t REPLAY_CHUNK_SIZE = 4096;

// Writes at successive offsets until all count bytes are down, retrying on EINTR and stopping at
// the first error or zero-byte write. The return is the number of bytes written so far, so callers
// compare it with count. The writer is log->write_at when set, else pwrite. Because pwrite never
// moves the file position, placement depends only on the offset passed in.
ssize_t write_fully_at(const event_log_struct *log, const void *bytes, size_t count, off_t offset) {
    event_log_write_function write_at = log->write_at != nullptr ? log->write_at : pwrite;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write_at(log->descriptor, static_cast<const uint8_t *>(bytes) + done, count - done,
                                   offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Same loop for reads, with pread. A short count means end of file or an error; for example,
// reading the 2-byte day of an empty file returns 0.
ssize_t read_fully_at(int descriptor, void *bytes, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(descriptor, static_cast<uint8_t *>(bytes) + done, count - done,
                                offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Opens without following a symbolic link and only a regular file; -1 otherwise.
int open_regular(const char *path, int flags) {
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link. The mode
    // argument only matters when O_CREAT is passed, as event_log_create does.
    const int descriptor = open(path, flags | O_NOFOLLOW | O_CLOEXEC, EVENT_LOG_FILE_MODE);
    if (descriptor < 0) return -1;
    struct stat status {};
    // fstat on the descriptor checks the very file that was opened, so a directory or device is
    // closed again and refused with errno set to EINVAL.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        errno = EINVAL;
        return -1;
    }
    return descriptor;
}

}  // namespace

int event_log_reopen(event_log_struct *log, const char *path, uint16_t frame_size, int today,
                     logger_object_struct *logger) {
    // Every field is reset first, so each failure return leaves descriptor -1, day 0 and end 0.
    // frame_size is kept, and the path is kept when it fits, for a later event_log_create.
    log->descriptor = -1;
    log->frame_size = frame_size;
    log->day = 0;
    log->end = 0;
    log->unwritable_said = false;
    // The path must fit together with its terminator, so at most 259 characters. A longer one is
    // KI_ERROR, not a fresh start, and log->path is left unchanged.
    if (std::strlen(path) >= sizeof log->path) {
        startup_failure_note_file("event log file", path, ENAMETOOLONG);
        KI_LOG(logger, SYSTEM_ERROR, "Error opening vesk log file [%s] in write mode", path);
        return KI_ERROR;
    }
    std::strcpy(log->path, path);
    // Opened read-write without O_CREAT, so a missing file gives KI_INCOMPLETE and the caller
    // creates it.
    const int descriptor = open_regular(log->path, O_RDWR);
    if (descriptor < 0) {
        KI_LOG(logger, EVENT, "Error opening vesk log file [%s] for reading. Craeting new log file", log->path);
        return KI_INCOMPLETE;
    }
    uint8_t day_field[2];
    if (read_fully_at(descriptor, day_field, sizeof day_field, EVENT_LOG_DAY_OFFSET) != sizeof day_field) {
        KI_LOG(logger, EVENT, "Error reading date from [%s] file. Creating new log file.", log->path);
        close(descriptor);
        return KI_INCOMPLETE;
    }
    // The day is stored in host byte order, so it only reads back as written on a machine of the
    // same byte order.
    const int day = get_host16(day_field);
    // For example, a file started on the 3rd and reopened on the 4th is closed here, and the
    // caller's event_log_create truncates it.
    if (day != today) {
        KI_LOG(logger, EVENT, "Date [%d] in log file [%s] is not matching with today's date[%d]. Creating new log file.",
               day, log->path, today);
        close(descriptor);
        return KI_INCOMPLETE;
    }
    // Today's events are kept: a file whose end cannot be found is an error, never started afresh.
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Error while seeking to the end of the file.");
        close(descriptor);
        return KI_ERROR;
    }
    // A frame cut short by an earlier failure is dropped, so every later frame lines up.
    const off_t frames = (status.st_size - EVENT_LOG_FIRST_FRAME_OFFSET) / log->frame_size;
    const off_t whole = EVENT_LOG_FIRST_FRAME_OFFSET + frames * log->frame_size;
    // Appends go to the end of the whole frames either way, so the next frame covers a torn one.
    if (whole != status.st_size) {
        // A failed trim is only logged. The file is still reopened with KI_SUCCESS.
        if (ftruncate(descriptor, whole) != 0) {
            KI_LOG(logger, SYSTEM_ERROR, "Event log file [%s] could not be trimmed to whole frames: [%d] - [%s]",
                   log->path, errno, strerror(errno));
        } else {
            KI_LOG(logger, EVENT, "Event log file [%s] trimmed from [%lld] to [%lld] bytes of whole frames",
                   log->path, static_cast<long long>(status.st_size), static_cast<long long>(whole));
        }
    }
    log->descriptor = descriptor;
    log->day = day;
    // end is the offset each append writes at and the point where replay stops, so bytes past it
    // are never replayed.
    log->end = whole;
    return KI_SUCCESS;
}

int event_log_open(event_log_struct *log, const char *path, uint16_t frame_size, int today,
                   logger_object_struct *logger) {
    // Only KI_INCOMPLETE (file missing, unreadable or from another day) goes on to a fresh file.
    // KI_SUCCESS and KI_ERROR are returned as they are.
    const int status = event_log_reopen(log, path, frame_size, today, logger);
    if (status != KI_INCOMPLETE) return status;
    return event_log_create(log, today, logger);
}

int event_log_create(event_log_struct *log, int today, logger_object_struct *logger) {
    // Any descriptor still open is closed first. The path stored by the last event_log_reopen is
    // reused, so reopen must have run before this.
    event_log_close(log);
    // O_TRUNC empties a former day's file. open_regular still refuses a symbolic link or a
    // non-regular file at the path.
    const int descriptor = open_regular(log->path, O_RDWR | O_CREAT | O_TRUNC);
    if (descriptor < 0) {
        startup_failure_note_file("event log file", log->path, errno);
        KI_LOG(logger, SYSTEM_ERROR, "Error opening vesk log file [%s] in write mode", log->path);
        return KI_ERROR;
    }
    log->descriptor = descriptor;
    uint8_t day_field[2];
    put_host16(day_field, static_cast<uint16_t>(today));
    // This goes through log->write_at like appends do. If the day cannot be written whole, the new
    // file is closed and the log is left with descriptor -1.
    if (write_fully_at(log, day_field, sizeof day_field, EVENT_LOG_DAY_OFFSET) != sizeof day_field) {
        KI_LOG(logger, SYSTEM_ERROR, "Error while writing to vesk log file.");
        event_log_close(log);
        return KI_ERROR;
    }
    log->day = today;
    // The file now holds only the 2-byte day, so the first frame goes at offset 2.
    log->end = EVENT_LOG_FIRST_FRAME_OFFSET;
    // A new file may report its own first write failure.
    log->unwritable_said = false;
    return KI_SUCCESS;
}

int event_log_roll(event_log_struct *log, int today, logger_object_struct *logger) {
    // Nothing is done while today's file is open. A closed log (descriptor -1) or a different day
    // starts a new file; for example, day 31 is open and today is 1.
    if (log->descriptor >= 0 && log->day == today) return KI_SUCCESS;
    return event_log_create(log, today, logger);
}

int event_log_append(event_log_struct *log, const uint8_t *frame, logger_object_struct *logger) {
    // With no file open the frame is not stored; this is only logged and reported as KI_ERROR.
    if (log->descriptor < 0) {
        KI_LOG(logger, EVENT, "Error while writing message to vesk log file");
        return KI_ERROR;
    }
    // The frame is written at log->end, and end only advances when all frame_size bytes landed, so
    // frames stay contiguous.
    const ssize_t written = write_fully_at(log, frame, log->frame_size, log->end);
    if (written == log->frame_size) {
        log->end += log->frame_size;
        return KI_SUCCESS;
    }
    // errno is saved before logging, which may change it.
    const int reason = errno;
    KI_LOG(logger, EVENT, "Error while writing message to vesk log file");
    KI_LOG(logger, PREV_LEVEL, "Wrote [%zd] of [%d] bytes: [%d] - [%s]", written, log->frame_size, reason,
           strerror(reason));
    // Only the first failure for this file reaches logger_report_unwritable_file. event_log_create
    // clears the flag for the next file.
    if (!log->unwritable_said) {
        log->unwritable_said = true;
        logger_report_unwritable_file(logger, log->path, reason);
    }
    // Whatever part of the frame reached the file is cut off again.
    if (written > 0 && ftruncate(log->descriptor, log->end) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Event log file [%s] could not be cut back to [%lld] bytes: [%d] - [%s]",
               log->path, static_cast<long long>(log->end), errno, strerror(errno));
    }
    return KI_ERROR;
}

// Reads the day from the file rather than log->day, so it also fails when the open descriptor can
// no longer be read.
int event_log_read_day(const event_log_struct *log, int *day) {
    uint8_t day_field[2];
    if (log->descriptor < 0 ||
        read_fully_at(log->descriptor, day_field, sizeof day_field, EVENT_LOG_DAY_OFFSET) != sizeof day_field) {
        return KI_INCOMPLETE;
    }
    *day = get_host16(day_field);
    return KI_SUCCESS;
}

int event_log_replay(event_log_struct *log, queue_struct *frames, int *count, logger_object_struct *logger) {
    *count = 0;
    int day = 0;
    if (event_log_read_day(log, &day) != KI_SUCCESS) return KI_INCOMPLETE;
    uint8_t chunk[REPLAY_CHUNK_SIZE];
    const size_t chunk_frames = sizeof chunk / log->frame_size;
    off_t offset = EVENT_LOG_FIRST_FRAME_OFFSET;
    while (offset < log->end) {
        // left counts whole frames before end, and wanted is the smaller of left and chunk_frames.
        // For example, 250 frames of 40 bytes are read as 102, 102 and 46.
        const off_t left = (log->end - offset) / log->frame_size;
        const size_t wanted = static_cast<size_t>(left < static_cast<off_t>(chunk_frames) ? left : chunk_frames);
        // wanted is 0 only when fewer than frame_size bytes remain before end, which ends the
        // loop.
        if (wanted == 0) break;
        const size_t bytes = wanted * log->frame_size;
        if (read_fully_at(log->descriptor, chunk, bytes, offset) != static_cast<ssize_t>(bytes)) return KI_INCOMPLETE;
        for (size_t i = 0; i < wanted; ++i) {
            const uint8_t *frame = chunk + i * log->frame_size;
            // Each frame's own length field must equal frame_size and its transcode must be
            // VESK_LOG_MESSAGE. The first frame that fails either check stops the replay, and
            // frames queued before it stay in the queue and in count.
            if (console_frame_length(frame) != log->frame_size || console_frame_transcode(frame) != VESK_LOG_MESSAGE) {
                KI_LOG(logger, EVENT, "Frame at offset [%lld] of [%s] is not an event frame",
                       static_cast<long long>(offset + static_cast<off_t>(i * log->frame_size)), log->path);
                return KI_INCOMPLETE;
            }
            // Each frame becomes its own message. Once queue_append succeeds, the queue holds it.
            message_struct *message = message_create(log->frame_size, NORMAL_MESSAGE);
            if (message == nullptr) {
                KI_LOG(logger, SYSTEM_ERROR, "message creation failed.");
                return KI_ERROR;
            }
            std::memcpy(message->data, frame, log->frame_size);
            // Replayed frames are addressed to every realtime client, as live event frames are.
            message->tws_nw_handle = INTERFACE_NW_ALL_CLIENTS;
            if (queue_append(frames, message) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "queue append failed");
                message_destroy(message);
                return KI_ERROR;
            }
            ++*count;
        }
        // offset moves by a whole number of frames, so it stays on a frame boundary.
        offset += static_cast<off_t>(bytes);
    }
    return KI_SUCCESS;
}

void event_log_close(event_log_struct *log) {
    // A log already at -1 is left alone, so event_log_create and interface_info_destroy can both
    // call this.
    if (log->descriptor >= 0) close(log->descriptor);
    log->descriptor = -1;
}
