// Where the console finds the registry: "/etc/ZEM_REGISTRY", or the absolute directory named by
// the environment variable ZEM_REGISTRY_DIR, read once.
#pragma once

#include <string>

namespace vesk {

constexpr const char *DEFAULT_REGISTRY_DIRECTORY = "/etc/ZEM_REGISTRY";
constexpr const char *REGISTRY_DIRECTORY_VARIABLE = "ZEM_REGISTRY_DIR";
constexpr const char *INSTALLATION_MARKER_NAME = "inst_type";

// The registry directory; the environment is read at the first call.
const std::string &RegistryDirectory();
// Why ZEM_REGISTRY_DIR was not taken (a relative path), or empty.
const std::string &RegistryDirectoryNote();
// Replaces the directory (tests).
void SetRegistryDirectory(const std::string &directory);

// The broker id's registry file: "%s/%s" with the directory and the broker id.
std::string RegistryFilePath(const std::string &broker_id);
// The installation marker "inst_type" of the registry directory.
std::string InstallationMarkerPath();

// 0 when the registry file at path opens and reads, else the errno value of the step that failed.
int RegistryFileError(const std::string &path);

}  // namespace vesk
