// Fuzz target of the console event log reader: the input (after a first byte that picks the
// frame size, 42 or 40) follows today's day field as the file's contents; the file is reopened
// (trimmed to whole frames) and replayed. Every replayed frame must be one whole event frame.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "interface_module/console_frame.h"
#include "interface_module/event_log.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_temp_dir() + "/events.dat";
    if (size < 1) return 0;
    const uint16_t frame_size = (data[0] & 1) != 0 ? CONSOLE_SHORT_LAYOUT.event_frame_size
                                                    : CONSOLE_LONG_LAYOUT.event_frame_size;
    const bool same_day = (data[0] & 2) == 0;
    ++data;
    --size;

    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const int today = local.tm_mday;
    const uint16_t file_day = static_cast<uint16_t>(same_day ? today : today % 31 + 1);
    FILE *f = std::fopen(path.c_str(), "wb");
    fuzz_require(f != nullptr);
    fuzz_require(std::fwrite(&file_day, sizeof file_day, 1, f) == 1);
    if (size > 0) fuzz_require(std::fwrite(data, 1, size, f) == size);
    fuzz_require(std::fclose(f) == 0);

    event_log_struct log{};
    log.descriptor = -1;
    fuzz_require(event_log_open(&log, path.c_str(), frame_size, today, nullptr) == KI_SUCCESS);
    // Reopened on the same day: the day field and the whole frames; otherwise started afresh.
    const off_t whole = same_day ? static_cast<off_t>(size / frame_size * frame_size) : 0;
    fuzz_require(log.end == EVENT_LOG_FIRST_FRAME_OFFSET + whole);

    queue_struct *frames = queue_create();
    fuzz_require(frames != nullptr);
    int count = -1;
    const int status = event_log_replay(&log, frames, &count, nullptr);
    fuzz_require(status == KI_SUCCESS || status == KI_INCOMPLETE);
    fuzz_require(count >= 0 && static_cast<uint32_t>(count) == queue_getcount(frames));
    fuzz_require(static_cast<off_t>(count) * frame_size <= whole);
    if (status == KI_SUCCESS) fuzz_require(static_cast<off_t>(count) * frame_size == whole);
    while (auto *frame = static_cast<message_struct *>(queue_getnext(frames))) {
        fuzz_require(frame->buffer_length == frame_size);
        fuzz_require(console_frame_length(frame->data) == frame_size);
        fuzz_require(console_frame_transcode(frame->data) == VESK_LOG_MESSAGE);
        message_destroy(frame);
    }
    queue_destroy(frames);
    event_log_close(&log);
    return 0;
}
