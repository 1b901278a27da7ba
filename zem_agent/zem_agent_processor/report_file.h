// Files the agent makes beside its logs for the statistics (reports, log copies, archives):
// never wider than 0640, whatever the umask and whatever made them.
#pragma once

#include <sys/types.h>

#include <cstdio>

constexpr mode_t REPORT_FILE_MODE = 0640;

// fopen, never through a symbolic link (null, errno ELOOP, for a link at the path): for writing
// ("wb", "a+b") a new file is created 0640 and an existing one narrowed to it; the reading modes
// ("rb", "rb+") open an existing file only.
FILE *report_file_open(const char *path, const char *mode);
// Starts a new, empty zip archive 0640 at the path (its end record only), for zip to add to: zip
// keeps an existing archive's mode, so the archive is never wider than 0640. Whatever stood at the
// name (an old or broken archive, a link) is removed first, never updated or followed. False,
// with errno, when the name cannot be cleared (a directory) or the archive not created.
bool report_file_create_empty_archive(const char *path);
// Narrows a file made by other means (a copy, zip's archive) to at most 0640; best effort.
void report_file_narrow(const char *path);
