// Stand-in routines of the analysis threads; a routine is deleted here when its analysis lands.
#include "zem_agent_main/analysis_stand_ins.h"

#include "agent_message.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"

namespace {

int analysis_stand_in(processing_thread_args_struct *args) {
    queue_struct *batch = queue_create();
    if (batch == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Local queue creation failed");
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    for (;;) {
        if (args->reset_flag->load() == 1) {
            message_queue_destroy(batch);
            return KI_EXITED;
        }
        if (args->day_change_flag->load() == 1) {
            logger_object_reinitialize(args->logger);
            args->day_change_flag->store(0);
        }
        if (shared_queue_get_elements_from_single_queue(args->request_queue, batch, args->timeout) ==
            KI_ERROR) {
            KI_LOG(args->logger, SYSTEM_ERROR, "shared_queue_get_elements_from_single_queue failed.");
            message_queue_destroy(batch);
            args->reset_flag->store(1);
            return KI_ERROR;
        }
        while (auto *request = static_cast<message_struct *>(queue_getnext(batch))) {
            message_destroy(request);
        }
    }
}

}  // namespace

int cm_processing_thread(void *argument) {
    return analysis_stand_in(static_cast<processing_thread_args_struct *>(argument));
}
int fo_processing_thread(void *argument) {
    return analysis_stand_in(static_cast<processing_thread_args_struct *>(argument));
}
int cd_processing_thread(void *argument) {
    return analysis_stand_in(static_cast<processing_thread_args_struct *>(argument));
}
