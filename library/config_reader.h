// Key-value configuration file reader: lines of key=value, exact case-sensitive keys,
// first match wins, no comments. Each call opens, searches and closes the file.
#pragma once

// KI_SUCCESS with the value copied; -1 when the key is missing, has no value or the value does
// not fit (its length must be below size); KI_ERROR when the file cannot be opened.
int get_config_string_parameter(const char *path, const char *key, char *buffer, int size);
// KI_SUCCESS with the value; -1 when the key is missing or has no value; KI_ERROR when the file
// cannot be opened.
int get_config_int_parameter(const char *path, const char *key, int *value);
