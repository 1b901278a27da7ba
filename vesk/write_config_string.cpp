// Key-value writer over text: the file writer's rules applied to a text, the result appended to
// another text.
#include "config_access.h"
#include "config_line.h"

namespace vesk {

int configure_param_in_string(std::string_view source, std::string &destination,
                              std::span<const std::string> keys, std::span<const std::string> values,
                              [[maybe_unused]] std::string &message) {
    // The closing run: the lines after the last one that holds anything but line feeds and
    // carriage returns. Added keys go in front of it, so it stays at the very end.
    const size_t last = source.find_last_not_of("\r\n");
    size_t body_end = 0;
    if (last != std::string_view::npos) {
        const size_t line_end = source.find('\n', last);
        body_end = line_end == std::string_view::npos ? source.size() : line_end + 1;
    }
    std::string_view body = source.substr(0, body_end);
    config_line::key_rewrite rewrite(keys, values);
    while (!body.empty()) {
        const size_t end = body.find('\n');
        const size_t length = end == std::string_view::npos ? body.size() : end + 1;
        rewrite.line(body.substr(0, length), destination, [](size_t, bool) {});
        body.remove_prefix(length);
    }
    rewrite.additions(destination);
    destination.append(source.substr(body_end));
    return rewrite.result();
}

}  // namespace vesk
