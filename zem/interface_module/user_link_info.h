// The link table: per host link, the local address every host-link socket binds to, the
// configured gateway-router address and the trading-host address learnt from the router; and
// the links a user may use. Only link 0 is ever configured and valid.
#pragma once

#include <cstdint>

struct logger_object_struct;
struct hash_table_struct;
struct ki_sync_info_struct;
struct mkt_config_info_struct;

constexpr int LINK_IP_ADDRESS_SIZE = 16;  // dotted quad and its NUL
constexpr int LINK_ENVIRONMENT_TEXT_SIZE = 8;
constexpr int USER_LINK_MAPPING_EXPECTED_COUNT = 10;

// Entries of the list user_link_info_get_user_info writes, the last one being the end mark.
constexpr int USER_LINK_LIST_SIZE = 2;
constexpr uint16_t USER_LINK_LIST_END = 0xFFFF;

enum link_environment_type : int16_t {
    LINK_ENVIRONMENT_UNKNOWN = 0,
    LINK_ENVIRONMENT_PRIMARY = 1,
    LINK_ENVIRONMENT_BCP = 2,
    LINK_ENVIRONMENT_DEV = 3,
};

// One link record; the address texts are NUL-terminated, ports in host byte order.
struct link_info_struct {
    uint32_t valid;                              // 1 once the link's keys were read
    char wan_ip_address[LINK_IP_ADDRESS_SIZE];   // MACHINE_WAN_IP: source of every connection
    char host_ip_address[LINK_IP_ADDRESS_SIZE];  // learnt from the gateway router; empty until then
    uint16_t host_port_number;                   // learnt with it; 0 until then
    uint16_t router_port_number;                 // configured router port (host port in DEV)
    char router_ip_address[LINK_IP_ADDRESS_SIZE];  // configured router address (host address in DEV)
};

struct user_link_info_struct {
    link_info_struct *link_info;                  // number_of_links records, guarded by link_info_lock
    hash_table_struct *user_link_mapping;         // user-to-link mapping; stays empty
    ki_sync_info_struct *user_link_mapping_lock;  // guards the user lookup
    ki_sync_info_struct *link_info_lock;          // guards the link records
    uint16_t number_of_links;
    uint16_t highest_valid_link_index;            // 0, never changed
    int16_t environment_type;                     // link_environment_type; written once at creation
    int16_t ip_type;                              // never set
    mkt_config_info_struct *mkt_config_info;
    int32_t config_version;                       // never set
    int16_t box_id;                               // copied in by the global object at creation
};

// Builds the table and reads the link keys of the configuration file. Null after logging.
user_link_info_struct *user_link_info_create(const char *config_path, uint16_t number_of_links,
                                             mkt_config_info_struct *mkt_config_info, logger_object_struct *logger);
// Fills record 0 from the configuration; only during creation, so without locks. 0 or KI_ERROR.
int user_link_info_init(user_link_info_struct *table, const char *config_path, logger_object_struct *logger);
void user_link_info_destroy(user_link_info_struct *table);

// 0 when the link is valid, KI_NOT_FOUND otherwise, KI_ERROR when the lock fails.
int user_link_info_is_link_valid(user_link_info_struct *table, uint16_t link_index, logger_object_struct *logger);
// Copies a valid link's record into *record: 0, KI_NOT_FOUND (nothing copied) or KI_ERROR.
int user_link_info_get_link_info(user_link_info_struct *table, uint16_t link_index, link_info_struct *record,
                                 logger_object_struct *logger);
// Stores the trading-host address of the gateway router's answer (16 bytes, not trusted) and the
// port's low 16 bits as the link's learnt address: 0, KI_NOT_FOUND for an invalid link, KI_ERROR.
// Bytes that are not a NUL-terminated dotted quad are stored as an empty address, so the next
// connect to the trading host fails like any invalid destination.
int user_link_info_get_link_info_for_host(user_link_info_struct *table, uint16_t link_index,
                                          const char host_ip_address[LINK_IP_ADDRESS_SIZE], int32_t port,
                                          logger_object_struct *logger);
// Writes the user's links into links[0 .. USER_LINK_LIST_SIZE): {0, USER_LINK_LIST_END} for every
// user. 0 or KI_ERROR.
int user_link_info_get_user_info(user_link_info_struct *table, int32_t user_id, uint16_t *links,
                                 logger_object_struct *logger);
