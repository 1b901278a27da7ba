// Key-value configuration file reader: lines of key=value, exact case-sensitive keys,
// first match wins, no comments. Each call opens, searches and closes the file.
// Lines are read ki_config_line_length characters at a time (the rest of a longer line counts
// as a line of its own); a value is cut at the first blank or tab and keeps a carriage return,
// which is told to the start-up failure reason (startup_failure.h).
#pragma once

// KI_SUCCESS with the value copied; -1 when the key is missing, has no value or the value does
// not fit (its length must be below size); KI_ERROR when the file cannot be opened.
int get_config_string_parameter(const char *path, const char *key, char *buffer, int size);
// Reads the file as white-space separated words of key=value. KI_SUCCESS with the value read
// as a decimal (0 without digits, clamped to the int range); -1 when the key is missing or has no
// value; KI_ERROR when the file cannot be opened. *value is untouched unless KI_SUCCESS.
int get_config_int_parameter(const char *path, const char *key, int *value);
