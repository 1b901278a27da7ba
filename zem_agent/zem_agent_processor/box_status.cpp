// The box status record.
#include "zem_agent_processor/box_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger.h"

box_status_struct *box_status_create(logger_object_struct *logger) {
    // calloc zeroes the whole record, text past the terminators included, before the defaults are
    // written into it.
    auto *record = static_cast<box_status_struct *>(calloc(1, sizeof(box_status_struct)));
    if (record == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Creation of the box_status object failed.");
        return nullptr;
    }
    box_status_reset_default(record);
    record->status_code = 0;
    return record;
}

void box_status_reset_default(box_status_struct *record) {
    // Setting the flag marks the restored "Running" text as not yet sent, so the next report
    // carries it.
    record->status_updated_flag = 1;
    std::snprintf(record->default_status_text, sizeof record->default_status_text, "%s",
                  BOX_STATUS_DEFAULT_TEXT);
    std::snprintf(record->status_text, sizeof record->status_text, "%s", record->default_status_text);
}

void box_status_set(box_status_struct *record, int32_t code, const char *text) {
    record->status_updated_flag = 1;
    record->status_code = code;
    // snprintf cuts a text longer than 2047 characters and always terminates it.
    std::snprintf(record->status_text, sizeof record->status_text, "%s", text);
}

void box_status_destroy(box_status_struct *record) {
    // A null record is ignored.
    if (record == nullptr)
        return;
    record->status_text[0] = '\0';
    free(record);
}
