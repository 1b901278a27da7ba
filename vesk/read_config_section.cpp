// Section file reader: the text of one "[name]" section of the registry.
#include "config_access.h"
#include "config_line.h"
#include "vesk_markets.h"

namespace vesk {

int get_section_contents_into_string(const std::string &path, std::string_view section,
                                     std::string &destination, size_t capacity) {
    FILE *file = config_line::open_for_reading(path);
    if (file == nullptr)
        return VESK_FILE_OPEN_FAILED;
    bool found = false;
    std::string line;
    while (config_line::read_line(file, line) && line.back() == '\n') {
        const std::string_view copy = config_line::drop_last(line, '\n');
        const std::string_view tested = config_line::drop_last(copy, '\r');
        std::string_view name;
        if (config_line::header_name(tested, name)) {
            if (found)
                break;
            if (!config_line::same_name(name, section))
                continue;
            found = true;
        } else if (!found) {
            continue;
        }
        // The copy, its line feed and the terminating NUL must fit.
        if (destination.size() + copy.size() + 2 > capacity) {
            std::fclose(file);
            return VESK_BUFFER_TOO_SMALL;
        }
        destination.append(copy);
        destination.push_back('\n');
    }
    std::fclose(file);
    return found ? CONFIG_FOUND : CONFIG_NOT_FOUND;
}

}  // namespace vesk
