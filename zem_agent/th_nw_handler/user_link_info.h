// The link table: one QUELM link record per market index, from the market's WAN address (the
// source) to the server's address and port of the agent's configuration.
#pragma once

#include <cstdint>

struct logger_object_struct;
struct zem_info_struct;

constexpr int LINK_ADDRESS_SIZE = 16;
constexpr int LINK_RESERVED_SIZE = 32;

struct link_info_struct {
    int32_t valid;  // 1 when the market has a WAN address
    uint8_t reserved[LINK_RESERVED_SIZE];
    char source_ip[LINK_ADDRESS_SIZE];
    char destination_ip[LINK_ADDRESS_SIZE];
    uint16_t destination_port;
};

struct user_link_info_struct {
    uint16_t number_of_links;
    link_info_struct *link_info;
    uint16_t record_count;  // equal to number_of_links; the connection procedure reads this one
};

// Null after a log line when HOST_MACHINE_IP or HOST_PORT_NUMBER is missing or the address is too
// long, or when memory is short.
user_link_info_struct *user_link_info_create(const char *config_path, int count,
                                             const zem_info_struct *markets, logger_object_struct *logger);
// Copies record index into output: 0, or KI_NOT_FOUND for an index out of range or an invalid record.
int user_link_info_get_link_info(const user_link_info_struct *table, int index, link_info_struct *output);
void user_link_info_destroy(user_link_info_struct *table);
