// The gateway around the FIX front end, for the fuzz targets that make its application object:
// the queues and semaphores it writes to and the flags it reads. C++14, like the FIX module.
#pragma once

#include <atomic>
#include <cstdint>

#include "fix_network_handle/fix_nw_info_api.h"
#include "fuzz_require.h"
#include "ki_portable.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

constexpr uint16_t FUZZ_FIX_MAX_CLIENTS = 4;

struct fuzz_fix_gateway {
    explicit fuzz_fix_gateway(uint16_t client_count) : clients(client_count) {
        fuzz_require(clients <= FUZZ_FIX_MAX_CLIENTS);
        for (auto &queue : queues) queue = shared_queue_create(0);
        for (auto &semaphore : semaphores) semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
    }

    // The application object for the settings file (empty: none), flow-control count 2.
    FixNwInfoClass *create_application(const char *settings_path) {
        FixNwInfoClass *fix = fix_nw_info_create(2, settings_path, "", queues[0], queues[1], queues[2], clients,
                                                 &reset_flag, allow, overflow, &abnormal, recovery, logoff,
                                                 &day_change, semaphores[0], semaphores[1], nullptr);
        fuzz_require(fix != nullptr);
        return fix;
    }

    // Destroys whatever the front end put into the queues.
    void drain() {
        queue_struct *batch = queue_create();
        for (auto *queue : queues) {
            shared_queue_retrieve_elements(queue, batch);
            while (void *element = queue_getnext(batch)) message_destroy(static_cast<message_struct *>(element));
        }
        queue_destroy(batch);
    }

    uint16_t clients;
    shared_queue_struct *queues[3] = {};  // user session, box controller, interface
    ki_sync_info_struct *semaphores[2] = {};
    std::atomic<int16_t> reset_flag{0};
    std::atomic<int16_t> allow[1] = {{1}};
    std::atomic<int16_t> overflow[1] = {{0}};
    std::atomic<int16_t> recovery[1] = {{0}};
    std::atomic<int16_t> abnormal{0};
    std::atomic<int16_t> logoff[2 * FUZZ_FIX_MAX_CLIENTS] = {};
    std::atomic<int16_t> day_change{0};
};
