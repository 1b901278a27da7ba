// Files the agent makes beside its logs for the statistics (reports, log copies, archives):
// never wider than 0640, whatever the umask and whatever made them.
#pragma once

#include <sys/types.h>

#include <cstdio>

constexpr mode_t REPORT_FILE_MODE = 0640;

// fopen: for writing ("wb", "a+b") a new file is created 0640 and an existing one narrowed to
// it; the reading modes ("rb", "rb+") are fopen's own.
FILE *report_file_open(const char *path, const char *mode);
// Creates a new, empty zip archive 0640 (its end record only), for zip to add to: zip keeps an
// existing archive's mode, so the archive is never wider than 0640. False when the path already
// exists (nothing is changed) or cannot be created.
bool report_file_create_empty_archive(const char *path);
// Narrows a file made by other means (a copy, zip's archive) to at most 0640; best effort.
void report_file_narrow(const char *path);
