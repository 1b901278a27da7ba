// Registry directory, taken once from the environment.
#include "vesk_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace vesk {

namespace {

struct registry_location {
    std::string directory;
    std::string note;
};

// The cached location stays empty until resolved or SetRegistryDirectory fills it. Once filled,
// the environment is never read again.
std::optional<registry_location> &location() {
    static std::optional<registry_location> value;
    return value;
}

const registry_location &resolved() {
    auto &value = location();
    if (!value) {
        registry_location found{DEFAULT_REGISTRY_DIRECTORY, ""};
        const char *given = std::getenv(REGISTRY_DIRECTORY_VARIABLE);
        // Only a value starting with "/" is taken. Any other value keeps "/etc/ZEM_REGISTRY" and
        // records why in note; "etc/x", for one, is refused.
        if (given != nullptr && given[0] == '/') {
            found.directory = given;
        } else if (given != nullptr) {
            found.note =
                std::string(REGISTRY_DIRECTORY_VARIABLE) + " [" + given + "] is not an absolute path";
        }
        value = found;
    }
    return *value;
}

}  // namespace

const std::string &RegistryDirectory() {
    return resolved().directory;
}
const std::string &RegistryDirectoryNote() {
    return resolved().note;
}
void SetRegistryDirectory(const std::string &directory) {
    // Clears any note. Later calls return this directory without reading the environment.
    location() = registry_location{directory, ""};
}

std::string RegistryFilePath(const std::string &broker_id) {
    return RegistryDirectory() + "/" + broker_id;
}
std::string InstallationMarkerPath() {
    return RegistryDirectory() + "/" + INSTALLATION_MARKER_NAME;
}

int RegistryFileError(const std::string &path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    // A directory, for one, opens but does not read.
    char byte = 0;
    ssize_t n = 0;
    // One byte is read, retried after EINTR. An empty file reads 0 bytes and counts as success.
    while ((n = read(descriptor, &byte, 1)) < 0 && errno == EINTR) {
    }
    const int error = n < 0 ? errno : 0;
    close(descriptor);
    return error;
}

}  // namespace vesk
