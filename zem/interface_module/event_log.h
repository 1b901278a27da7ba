// The console's event log file: a u16 day of the month (machine order) of the day the file was
// started, then the day's VESK_LOG_MESSAGE frames, whole and in the order sent. Opened without
// following a symbolic link and created 0640. A write that does not complete is cut back to the
// last whole frame, and a same-day file is trimmed to whole frames when reopened, so the file
// always replays cleanly.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct logger_object_struct;
struct queue_struct;

constexpr int EVENT_LOG_PATH_SIZE = 260;
constexpr int EVENT_LOG_DAY_OFFSET = 0;  // u16
constexpr int EVENT_LOG_FIRST_FRAME_OFFSET = 2;
constexpr mode_t EVENT_LOG_FILE_MODE = 0640;

// Writes count bytes at offset; pwrite unless a test puts its own here.
typedef ssize_t (*event_log_write_function)(int descriptor, const void *bytes, size_t count, off_t offset);

struct event_log_struct {
    int descriptor;  // -1 when no file is open
    char path[EVENT_LOG_PATH_SIZE];
    uint16_t frame_size;  // 40 or 42, by the market's layout
    int day;              // day of the month the open file was started
    off_t end;            // bytes of the day field and whole frames
    event_log_write_function write_at;
    bool unwritable_said;  // a failed write was said on standard error; again only for a new file
};

// Reopens the file when it was started on today (1..31), trimmed to whole frames: KI_SUCCESS;
// KI_INCOMPLETE when it is missing, unreadable or of another day (to be started afresh); KI_ERROR
// when today's file cannot be used (no file open). Logs each outcome.
int event_log_reopen(event_log_struct *log, const char *path, uint16_t frame_size, int today,
                     logger_object_struct *logger);
// event_log_reopen, then event_log_create unless today's file was reopened. KI_SUCCESS, or
// KI_ERROR after logging (no file open).
int event_log_open(event_log_struct *log, const char *path, uint16_t frame_size, int today,
                   logger_object_struct *logger);
// Starts the file afresh for today: truncated, with only the day. KI_SUCCESS or KI_ERROR.
int event_log_create(event_log_struct *log, int today, logger_object_struct *logger);
// Starts the file afresh when it belongs to another day (or none is open). KI_SUCCESS or KI_ERROR.
int event_log_roll(event_log_struct *log, int today, logger_object_struct *logger);
// Appends one frame of frame_size bytes. KI_ERROR when it could not be written whole (the file
// keeps only whole frames); the first such failure of a file is also said on standard error and
// in the logger's text log.
int event_log_append(event_log_struct *log, const uint8_t *frame, logger_object_struct *logger);
// The day field of the open file: KI_SUCCESS, or KI_INCOMPLETE when it cannot be read.
int event_log_read_day(const event_log_struct *log, int *day);
// Appends a copy of every frame of the file to frames, as messages addressed to every realtime
// client; count gets the frames queued. KI_SUCCESS; KI_INCOMPLETE when the day or a frame could
// not be read or is not an event frame (the replay stops there, frames queued before stay; the
// caller logs the failed read); KI_ERROR when no message could be made or queued.
int event_log_replay(event_log_struct *log, queue_struct *frames, int *count, logger_object_struct *logger);
void event_log_close(event_log_struct *log);
