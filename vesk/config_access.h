// The console's own readers and writer of key-value files (gateway, FIX and common configuration
// files) and of section files (the registry). A line's key is the text before the first "="
// (leading "=" skipped), its value the text up to the next "=" or the line end; blanks belong to
// keys and values, keys match exactly, the first matching line decides. Lines are read whole,
// however long.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk {

class CLoggerObject;
struct rewrite_failure;

// Results besides VESK_FILE_OPEN_FAILED (300), VESK_BUFFER_TOO_SMALL (302) and VESK_ERROR (200).
constexpr int CONFIG_FOUND = 0;
constexpr int CONFIG_NOT_FOUND = -1;
constexpr int CONFIG_NO_VALUE = -2;
constexpr int CONFIG_VALUE_TOO_LONG = -3;
constexpr int CONFIG_VALUE_REPLACED = 9000;
constexpr int CONFIG_KEY_DELETED = 9001;
constexpr int CONFIG_KEY_ADDED = 9002;
constexpr int CONFIG_UNCHANGED = 1;
constexpr int SECTION_ADDED = 10001;

// The value of key from the file (its line feed and one carriage return dropped): 0, -1 (no such
// key), -2 (the key has no value), -3 (value length >= capacity) or 300 (errno telling why, as
// for the integer reader).
int get_config_string_parameter(const std::string &path, std::string_view key, std::string &value,
                                size_t capacity);

// The file read as blank-separated words key=value; the value converted like atoi: 0, -1 (no such
// word, or the first such word has no value) or 300. *value is untouched unless 0.
int get_config_int_parameter(const std::string &path, std::string_view key, int *value);

// Appends the first section of that name (header compared without regard to case) to destination:
// its header and every line up to the next header, each with one line feed. 0, -1, 300, or 302
// when the text with its terminating NUL would exceed capacity. A last line without a line feed
// is not read.
int get_section_contents_into_string(const std::string &path, std::string_view section,
                                     std::string &destination, size_t capacity);

// The value of key within text (lines end at line feeds; one carriage return dropped): 0, or -1
// when the key is missing, has no value or the value length is capacity or more.
int get_config_string_parameter_from_string(std::string_view text, std::string_view key, std::string &value,
                                            size_t capacity);

// As above for an integer (atoi), without dropping carriage returns: 0 or -1.
int get_config_int_parameter_from_string(std::string_view text, std::string_view key, int *value);

// Rewrites the file with each key set to its value (an empty value deletes every line of the
// key; a key not present is added at the end). The new text goes to a temporary file
// "<file>.tmp.XXXXXX" of this rewrite's own, created without following a link and given the
// file's permission bits, which is then renamed over the file; when path is a symbolic link, the
// file is the one it leads to and the link stays.
// 300 or 200 on failure (the file untouched, *failure telling the step, file and reason when
// given); else the code of the last change made (9000, 9001, 9002) or 1 when nothing changed.
// A file the console's user may read but not write is not replaced (200).
// message gets the text of the last step reached.
int configure_param(const std::string &path, std::span<const std::string> keys,
                    std::span<const std::string> values, std::string &message, CLoggerObject *logger,
                    rewrite_failure *failure = nullptr);

// configure_param's rules over the lines of source, the result appended to destination: lines keep
// their line feeds (one is added to a line without), and keys to add go after the last line but
// before the source's closing lines of nothing but line feeds and carriage returns. 9000, 9001,
// 9002 or 1; message is left as it is.
int configure_param_in_string(std::string_view source, std::string &destination,
                              std::span<const std::string> keys, std::span<const std::string> values,
                              std::string &message);

// Rewrites the section file (as configure_param does) with the first section of that name
// (header compared without regard to case) replaced by section_text, which holds its own header
// and line ends, or left out when delete_section is set; a section not found is added at the
// end unless deleting. 0 (found), 10001 (added), -1 (not found to delete), 300 when the file or
// the temporary file cannot be opened, 200 when the rewrite fails after that.
int replace_section_from_string_containing_section(const std::string &path, std::string_view section,
                                                   std::string_view section_text, CLoggerObject *logger,
                                                   bool delete_section);

}  // namespace vesk
