// The installed-markets container, read from the registry and the gateways' configuration files.
#include "zem_agent_processor/zem_info_container.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config_reader.h"
#include "ki_status.h"
#include "logger.h"
#include "startup_failure.h"
#include "zem_agent_processor/registry_section.h"

namespace {

// value into field when it fits, else "-".
void copy_or_dash(char *field, size_t size, const char *value, bool found) {
    // The found test runs first, so strlen never reads value after a failed lookup; the length
    // must be below size to leave room for the terminator, so with size 16 a 15-character address
    // is copied and a 16-character one becomes "-".
    if (found && std::strlen(value) < size) {
        std::strcpy(field, value);
    } else {
        std::strcpy(field, "-");
    }
}

// The market gateway's log directory from PATH and the LOG_FILE_PATH of its configuration.
void derive_log_directory(zem_info_struct *record, const char *path, logger_object_struct *logger) {
    // Default: what precedes "/BIN/" in PATH, followed by "/LOGS" (PATH itself when it has none).
    std::string fallback(path);
    // For PATH "/opt/gw/BIN/gw" the fallback becomes "/opt/gw/LOGS"; only the first "/BIN/"
    // counts.
    const size_t bin = fallback.find("/BIN/");
    if (bin != std::string::npos) {
        fallback = fallback.substr(0, bin) + "/LOGS";
    }
    // The directory of PATH itself, with "/opt/gw/BIN/gw" giving "/opt/gw/BIN"; empty when PATH
    // has no slash.
    const char *slash = std::strrchr(path, '/');
    const std::string path_directory =
        slash != nullptr ? std::string(path, static_cast<size_t>(slash - path)) : "";

    char value[ZEM_INFO_PATH_SIZE] = "";
    std::string directory = fallback;
    if (get_config_string_parameter(record->config_file_path, "LOG_FILE_PATH", value, sizeof value) !=
        KI_SUCCESS) {
        // A null logger lets zem_info_log_directory_owner derive directories without writing any
        // log line.
        if (logger != nullptr)
            KI_LOG(logger, SYSTEM_ERROR, "LOG_FILE_PATH parameter not found");
    } else if (value[0] == '.') {
        directory = path_directory + "/" + value;
    }
    // snprintf truncates a directory longer than the field rather than overflowing it.
    std::snprintf(record->log_file_path, sizeof record->log_file_path, "%s", directory.c_str());
}

// A directory's path for comparison: symbolic links resolved where they exist, no trailing "/".
bool directory_identity(const char *directory, std::filesystem::path *identity) {
    std::error_code error;
    // weakly_canonical resolves symbolic links and dot segments for the part that exists and
    // normalizes the rest lexically, so two spellings of one directory compare equal.
    std::filesystem::path path = std::filesystem::weakly_canonical(directory, error);
    if (error)
        return false;
    // "/a/b/" has an empty filename and becomes "/a/b"; the root "/" has no relative path and is
    // kept.
    if (path.has_relative_path() && path.filename().empty())
        path = path.parent_path();
    *identity = path;
    return true;
}

}  // namespace

const char *zem_info_registry_directory() {
    const char *directory = std::getenv(ZEM_REGISTRY_DIRECTORY_VARIABLE);
    // A relative or unset value falls back to the default; zem_info_registry_directory_ignored
    // reports the rejected relative value.
    return directory != nullptr && directory[0] == '/' ? directory : ZEM_REGISTRY_DEFAULT_DIRECTORY;
}

const char *zem_info_registry_directory_ignored() {
    const char *directory = std::getenv(ZEM_REGISTRY_DIRECTORY_VARIABLE);
    return directory != nullptr && directory[0] != '/' ? directory : nullptr;
}

void zem_info_container_get_market_details(zem_info_struct *record, const char *market_name,
                                           logger_object_struct *logger) {
    const char *config = record->config_file_path;
    int box_id = 0;
    if (get_config_int_parameter(config, "BOX_ID", &box_id) == KI_SUCCESS) {
        // The configuration value is narrowed to int16_t.
        record->box_id = static_cast<int16_t>(box_id);
    } else {
        record->box_id = 0;
        KI_LOG(logger, SYSTEM_ERROR, "BOX_ID parameter not found for %s market", market_name);
    }
    // The buffer is path-sized, but each lookup below is limited to the size of its destination
    // field.
    char value[ZEM_INFO_PATH_SIZE];
    bool found =
        get_config_string_parameter(config, "MACHINE_WAN_IP", value, ZEM_INFO_WAN_IP_SIZE) == KI_SUCCESS;
    copy_or_dash(record->machine_wan_ip, sizeof record->machine_wan_ip, value, found);
    if (!found)
        KI_LOG(logger, SYSTEM_ERROR, "MACHINE_WAN_IP parameter not found for %s market", market_name);
    found = get_config_string_parameter(config, "BROKER_ID", value, ZEM_INFO_BROKER_ID_SIZE) == KI_SUCCESS;
    copy_or_dash(record->broker_id, sizeof record->broker_id, value, found);
    if (!found)
        KI_LOG(logger, SYSTEM_ERROR, "BROKER_ID parameter not found for %s market", market_name);
}

zem_info_container_struct *zem_info_container_create(int32_t *installed_market_flag, int count,
                                                     const char *broker_id, logger_object_struct *logger) {
    // calloc zeroes everything, so installed_market_count starts at 0 and each record's
    // market_index and installed start at 0.
    auto *container = static_cast<zem_info_container_struct *>(calloc(1, sizeof(zem_info_container_struct)));
    if (container == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed");
        return nullptr;
    }
    container->market_count = count;
    container->zem_info =
        static_cast<zem_info_struct *>(calloc(static_cast<size_t>(count), sizeof(zem_info_struct)));
    if (container->zem_info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for creation of array of zem_info objects");
        // destroy frees the container here; freeing the null array is harmless.
        zem_info_container_destroy(container);
        return nullptr;
    }
    char registry[ZEM_INFO_PATH_SIZE * 2];
    std::snprintf(registry, sizeof registry, "%s/%s", zem_info_registry_directory(), broker_id);

    char section[ZEM_INFO_SECTION_SIZE];
    // Both bounds apply; records beyond ZEM_AGENT_MARKET_COUNT stay zeroed, and MARKET_NAME is
    // indexed by the same i.
    for (int i = 0; i < count && i < ZEM_AGENT_MARKET_COUNT; ++i) {
        zem_info_struct *record = &container->zem_info[i];
        const char *market = MARKET_NAME[i];
        char name[8];
        // Registry sections are numbered from 1, so market index 0 reads section "1".
        std::snprintf(name, sizeof name, "%d", i + 1);
        // The buffer is cleared for each market.
        std::memset(section, 0, sizeof section);
        const int status = get_section_contents_into_string(registry, name, section, sizeof section);
        // An unreadable registry fails the whole container; errno is taken right after the call
        // that set it.
        if (status == KI_FILE_OPEN_FAILED) {
            startup_failure_note_file("registry file", registry, errno);
            KI_LOG(logger, SYSTEM_ERROR, "ZEM Agent could not open ZEM sregistry file - %s", registry);
            KI_LOG(logger, PREV_LEVEL, "No market is installed.");
            zem_info_container_destroy(container);
            return nullptr;
        }
        // An oversized section is skipped with installed_market_flag[i] untouched and market_index
        // left at 0.
        if (status == KI_BUFFER_TOO_SMALL) {
            KI_LOG(logger, SYSTEM_ERROR,
                   "Buffer of size [%d] is smaller than required to store [%s] section content",
                   ZEM_INFO_SECTION_SIZE, name);
            continue;
        }
        if (status == -1) {
            KI_LOG(logger, ACTIVITY, "Market %s is not installed\n", market);
            installed_market_flag[i] = -1;
            record->market_index = -1;
            continue;
        }
        // Any other nonzero status skips the market without a log line.
        if (status != 0)
            continue;
        KI_LOG(logger, ACTIVITY, "Market %s is installed\n", market);
        installed_market_flag[i] = 1;

        char path[ZEM_INFO_PATH_SIZE];
        const struct {
            const char *key;
            char *field;
            int size;
        } keys[] = {{"CONFIG_FILE_PATH", record->config_file_path, ZEM_INFO_PATH_SIZE},
                    {"VERSION", record->version, ZEM_INFO_VERSION_SIZE},
                    {"PATH", path, ZEM_INFO_PATH_SIZE}};
        // Every key is required; one missing key discards the whole container, including markets
        // already read.
        for (const auto &key : keys) {
            if (get_config_string_parameter_from_string(section, key.key, key.field, key.size) != 0) {
                KI_LOG(logger, SYSTEM_ERROR, "String [%s] is not found for the market [%s]", key.key, market);
                zem_info_container_destroy(container);
                return nullptr;
            }
            // market_index is set only once VERSION has been read, since a failed key returns
            // before this line.
            if (key.field == record->version)
                record->market_index = i;
        }
        // PATH is kept only long enough to derive the log directory.
        derive_log_directory(record, path, logger);
        zem_info_container_get_market_details(record, market, logger);
        record->installed = 1;
        container->installed_market_count += 1;
    }
    return container;
}

int zem_info_log_directory_owner(const char *broker_id, const char *directory) {
    char registry[ZEM_INFO_PATH_SIZE * 2];
    std::snprintf(registry, sizeof registry, "%s/%s", zem_info_registry_directory(), broker_id);
    std::filesystem::path own;
    // A directory that cannot be resolved matches no gateway.
    if (!directory_identity(directory, &own))
        return -1;
    char section[ZEM_INFO_SECTION_SIZE];
    // Every market section is scanned, independent of any container's count.
    for (int i = 0; i < ZEM_AGENT_MARKET_COUNT; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%d", i + 1);
        zem_info_struct record{};
        char path[ZEM_INFO_PATH_SIZE];
        // Sections that are missing, unreadable or incomplete are skipped quietly instead of
        // aborting the scan.
        if (get_section_contents_into_string(registry, name, section, sizeof section) != 0 ||
            get_config_string_parameter_from_string(section, "CONFIG_FILE_PATH", record.config_file_path,
                                                    sizeof record.config_file_path) != 0 ||
            get_config_string_parameter_from_string(section, "PATH", path, sizeof path) != 0) {
            continue;
        }
        derive_log_directory(&record, path, nullptr);
        std::filesystem::path gateway;
        // The first market whose resolved log directory equals the given one wins, and its 0-based
        // index is returned.
        if (directory_identity(record.log_file_path, &gateway) && gateway == own)
            return i;
    }
    return -1;
}

void zem_info_container_destroy(zem_info_container_struct *container) {
    // Null is accepted, so failure paths can call this on partly built containers.
    if (container == nullptr)
        return;
    free(container->zem_info);
    free(container);
}
