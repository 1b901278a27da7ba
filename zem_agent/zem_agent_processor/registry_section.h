// Readers of the ZEM registry: one section copied into memory, and a key's value in that copy.
#pragma once

// 0 with the section (its header line included) copied into output, -1 when the file has no such
// section, KI_FILE_OPEN_FAILED when it cannot be opened, KI_BUFFER_TOO_SMALL when the section
// does not fit. Section names are compared without regard to case.
int get_section_contents_into_string(const char *path, const char *section, char *output, int output_size);
// 0 with the value of key (exact, case-sensitive; runs of "=" are one separator; blanks kept)
// copied into output; -1 when the key is missing, has no value or the value does not fit.
int get_config_string_parameter_from_string(const char *text, const char *key, char *output, int output_size);
