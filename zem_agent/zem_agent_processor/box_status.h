// The box status reported to the QUELM server: a status text and code sent once, and the default
// text "Running" for every other report.
#pragma once

#include <cstdint>

struct logger_object_struct;

constexpr int BOX_STATUS_TEXT_SIZE = 2048;
constexpr const char *BOX_STATUS_DEFAULT_TEXT = "Running";

struct box_status_struct {
    int32_t status_updated_flag;  // 1 while the text and code have not been sent
    char status_text[BOX_STATUS_TEXT_SIZE];
    char default_status_text[BOX_STATUS_TEXT_SIZE];
    int32_t status_code;
};

box_status_struct *box_status_create(logger_object_struct *logger);
void box_status_reset_default(box_status_struct *record);
void box_status_set(box_status_struct *record, int32_t code, const char *text);
void box_status_destroy(box_status_struct *record);
