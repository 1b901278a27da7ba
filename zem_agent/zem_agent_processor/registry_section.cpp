// Section readers over the registry file of the agent's broker.
#include "zem_agent_processor/registry_section.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "ki_status.h"

namespace {

// fgets reads at most 5000 characters per call, so a longer line comes back in pieces and each
// piece is handled as a line of its own.
constexpr int REGISTRY_LINE_SIZE = 5001;
constexpr int SECTION_LINE_SIZE = 1024;

struct file_closer {
    void operator()(FILE *file) const { std::fclose(file); }
};

void strip_line_end(char *line) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
}

}  // namespace

int get_section_contents_into_string(const char *path, const char *section, char *output, int output_size) {
    // The "e" in the mode is the glibc flag that opens the file close-on-exec.
    std::unique_ptr<FILE, file_closer> file(std::fopen(path, "re"));
    if (file == nullptr) {
        return KI_FILE_OPEN_FAILED;
    }
    // The area is zeroed first because lines are copied without terminators. A missing section
    // therefore leaves it empty, and a section that does not fit leaves only the lines copied so
    // far.
    std::memset(output, 0, static_cast<size_t>(output_size));
    size_t used = 0;
    bool inside = false;
    bool found = false;
    char line[REGISTRY_LINE_SIZE];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        strip_line_end(line);
        std::string_view test(line);
        // The trailing carriage return is dropped only for the header test; the copied line keeps
        // it, since n below comes from strlen of line.
        if (!test.empty() && test.back() == '\r')
            test.remove_suffix(1);
        const bool header = test.size() >= 2 && test.front() == '[' && test.back() == ']';
        if (header) {
            // Reaching the next header ends the wanted section, so a section name that appears
            // twice yields only its first occurrence.
            if (inside)
                break;
            const std::string_view name = test.substr(1, test.size() - 2);
            // The lengths are compared first so that a header that is only a prefix of section, or
            // the reverse, does not match.
            if (name.size() == std::strlen(section) && strncasecmp(name.data(), section, name.size()) == 0) {
                inside = true;
                found = true;
            } else {
                continue;
            }
        } else if (!inside) {
            continue;
        }
        const size_t n = std::strlen(line);
        // The line, its newline and the terminating zero must fit.
        if (used + n + 1 > static_cast<size_t>(output_size) - 1) {
            return KI_BUFFER_TOO_SMALL;
        }
        std::memcpy(output + used, line, n);
        used += n;
        output[used++] = '\n';
    }
    // A section that is found but has no lines still returns 0.
    return found ? 0 : -1;
}

int get_config_string_parameter_from_string(const char *text, const char *key, char *output,
                                            int output_size) {
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    const char *cursor = text;
    while (*cursor != '\0') {
        const char *end = std::strchr(cursor, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - cursor) : std::strlen(cursor);
        char line[SECTION_LINE_SIZE];
        const size_t n = length < sizeof line - 1 ? length : sizeof line - 1;
        std::memcpy(line, cursor, n);
        line[n] = '\0';
        cursor = end != nullptr ? end + 1 : cursor + length;
        if (n > 0 && line[n - 1] == '\r')
            line[n - 1] = '\0';

        char *save = nullptr;
        // strtok_r skips leading "=" characters, and the key must match exactly, so "KEY =v" does
        // not match "KEY".
        const char *line_key = strtok_r(line, "=", &save);
        if (line_key == nullptr || std::strcmp(line_key, key) != 0)
            continue;
        const char *value = strtok_r(nullptr, "=", &save);
        // A value whose length equals output_size is refused, because the terminator also needs a
        // byte.
        if (value == nullptr || std::strlen(value) >= static_cast<size_t>(output_size)) {
            return -1;
        }
        std::strcpy(output, value);
        return 0;
    }
    return -1;
}
