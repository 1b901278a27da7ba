// The link table of the agent's QUELM link.
#include "th_nw_handler/user_link_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_reader.h"
#include "ki_status.h"
#include "logger.h"
#include "startup_failure.h"
#include "zem_agent_processor/zem_info_container.h"

user_link_info_struct *user_link_info_create(const char *config_path, int count,
                                             const zem_info_struct *markets, logger_object_struct *logger) {
    // Both configuration keys are read before anything is allocated, so a missing key returns null
    // with nothing to free; markets must hold at least count entries, since record i is built from
    // markets[i].
    char address[LINK_ADDRESS_SIZE] = "";
    if (get_config_string_parameter(config_path, "HOST_MACHINE_IP", address, sizeof address) != KI_SUCCESS) {
        startup_failure_note_key("HOST_MACHINE_IP", config_path);
        KI_LOG(logger, SYSTEM_ERROR, "Parameter [%s] not found in config file [%s]", "HOST_MACHINE_IP",
               config_path);
        return nullptr;
    }
    int port = 0;
    if (get_config_int_parameter(config_path, "HOST_PORT_NUMBER", &port) != KI_SUCCESS) {
        startup_failure_note_key("HOST_PORT_NUMBER", config_path);
        KI_LOG(logger, SYSTEM_ERROR, "Parameter [%s] not found in config file [%s]", "HOST_PORT_NUMBER",
               config_path);
        return nullptr;
    }
    auto *table = static_cast<user_link_info_struct *>(calloc(1, sizeof(user_link_info_struct)));
    // The record array is only tried when the table itself was allocated; calloc zeroes the table,
    // so a failed second calloc leaves link_info null for the shared failure path below.
    if (table != nullptr) {
        table->link_info =
            static_cast<link_info_struct *>(calloc(static_cast<size_t>(count), sizeof(link_info_struct)));
    }
    if (table == nullptr || table->link_info == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "calloc failed for user_link_info object");
        // Handles both a null table and a table whose record array is null, so one call covers
        // either failed allocation.
        user_link_info_destroy(table);
        return nullptr;
    }
    table->number_of_links = static_cast<uint16_t>(count);
    table->record_count = static_cast<uint16_t>(count);
    for (int i = 0; i < count; ++i) {
        link_info_struct &link = table->link_info[i];
        // A market without a WAN address still gets a record, but valid 0 makes
        // user_link_info_get_link_info refuse it.
        link.valid = markets[i].machine_wan_ip[0] != '\0' ? 1 : 0;
        std::memcpy(link.source_ip, markets[i].machine_wan_ip, sizeof link.source_ip);
        // Forces a terminator even when the copied address fills all of source_ip.
        link.source_ip[sizeof link.source_ip - 1] = '\0';
        // Every record gets the same server address and port; only the source differs by market.
        std::memcpy(link.destination_ip, address, sizeof link.destination_ip);
        link.destination_port = static_cast<uint16_t>(port);
    }
    return table;
}

int user_link_info_get_link_info(const user_link_info_struct *table, int index, link_info_struct *output) {
    // The index is checked against number_of_links before link_info is read, so an out-of-range
    // index never touches the array.
    if (index < 0 || index >= table->number_of_links || table->link_info[index].valid != 1) {
        return KI_NOT_FOUND;
    }
    *output = table->link_info[index];
    return 0;
}

void user_link_info_destroy(user_link_info_struct *table) {
    // Accepts null, so the failure path of user_link_info_create can call it on a partly built
    // table.
    if (table == nullptr)
        return;
    free(table->link_info);
    free(table);
}
