// The installed markets: which gateways the broker's registry entry names, with their box id,
// WAN address, broker id, version and log directory. Built once at start, never re-read.
#pragma once

#include <cstdint>

#include "zem_agent_processor/agent_protocol.h"

struct logger_object_struct;

constexpr int ZEM_INFO_PATH_SIZE = 260;
constexpr int ZEM_INFO_WAN_IP_SIZE = 16;
constexpr int ZEM_INFO_BROKER_ID_SIZE = 6;
constexpr int ZEM_INFO_VERSION_SIZE = 6;
constexpr int ZEM_INFO_SECTION_SIZE = 5000;

constexpr const char *ZEM_REGISTRY_DEFAULT_DIRECTORY = "/etc/ZEM_REGISTRY";
constexpr const char *ZEM_REGISTRY_DIRECTORY_VARIABLE = "ZEM_REGISTRY_DIR";

struct zem_info_struct {
    int32_t market_index;  // the index when installed, -1 not installed, 0 section unreadable
    int16_t box_id;
    char machine_wan_ip[ZEM_INFO_WAN_IP_SIZE];
    char broker_id[ZEM_INFO_BROKER_ID_SIZE];
    char config_file_path[ZEM_INFO_PATH_SIZE];
    char version[ZEM_INFO_VERSION_SIZE];
    char log_file_path[ZEM_INFO_PATH_SIZE];
    int32_t installed;  // 1 when its registry section was read whole
};

struct zem_info_container_struct {
    int32_t market_count;  // 7
    zem_info_struct *zem_info;
    int32_t installed_market_count;
};

// The registry directory: ZEM_REGISTRY_DIR when it holds an absolute path, else /etc/ZEM_REGISTRY.
const char *zem_info_registry_directory();
// The value of ZEM_REGISTRY_DIR when it is set but not taken (not an absolute path), else null.
const char *zem_info_registry_directory_ignored();

// Reads the registry file of broker_id and the configuration file of each installed market;
// installed_market_flag[i] becomes 1, -1, or stays 0 for a section too large. Null after a log
// line when the registry cannot be opened or a section lacks CONFIG_FILE_PATH, VERSION or PATH.
zem_info_container_struct *zem_info_container_create(int32_t *installed_market_flag, int count,
                                                     const char *broker_id, logger_object_struct *logger);
// BOX_ID, MACHINE_WAN_IP and BROKER_ID of the market's configuration file ("-" and 0 when absent).
void zem_info_container_get_market_details(zem_info_struct *record, const char *market_name,
                                           logger_object_struct *logger);
void zem_info_container_destroy(zem_info_container_struct *container);
// The market index of the installed gateway whose log directory is directory, or -1. Reads the
// registry quietly; the agent must not log there (its loggers would rename the gateway's logs).
int zem_info_log_directory_owner(const char *broker_id, const char *directory);
