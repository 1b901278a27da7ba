// Stand-in routines of the analysis threads; a routine is deleted here when its analysis lands.
#include "zem_agent_main/analysis_stand_ins.h"

#include "agent_message.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "zem_agent_processor/statistics_request.h"

namespace {

// Answers every request in its queue with ANALYSIS_ERROR, or with ANALYSIS_STOPPED when the
// market's stop flag was raised, and never analyses anything. It returns KI_EXITED when it sees
// the reset flag, and KI_ERROR after raising that flag itself when the local queue or a queue call
// fails.
int analysis_stand_in(processing_thread_args_struct *args) {
    queue_struct *batch = queue_create();
    if (batch == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "Local queue creation failed");
        // Raising the shared reset flag here makes every other thread that polls it end as well,
        // so one failed thread stops the run.
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    for (;;) {
        if (args->reset_flag->load() == 1) {
            message_queue_destroy(batch);
            return KI_EXITED;
        }
        // The flag is cleared only after the logger is reinitialised, so a later pass does not
        // reinitialise it a second time.
        if (args->day_change_flag->load() == 1) {
            logger_object_reinitialize(args->logger);
            args->day_change_flag->store(0);
        }
        // Waits at most args->timeout for requests, so the reset and day-change flags are checked
        // again even when no request arrives.
        if (shared_queue_get_elements_from_single_queue(args->request_queue, batch, args->timeout) ==
            KI_ERROR) {
            KI_LOG(args->logger, SYSTEM_ERROR, "shared_queue_get_elements_from_single_queue failed.");
            message_queue_destroy(batch);
            args->reset_flag->store(1);
            return KI_ERROR;
        }
        while (auto *request = static_cast<message_struct *>(queue_getnext(batch))) {
            int32_t code = ANALYSIS_ERROR;
            // The stop flag is consumed here: the first request that sees it set resets it to 0,
            // so only that one answer carries ANALYSIS_STOPPED and the requests after it get
            // ANALYSIS_ERROR again.
            if (args->stop_statistics_flag != nullptr && args->stop_statistics_flag->load() == 1) {
                args->stop_statistics_flag->store(0);
                code = ANALYSIS_STOPPED;
            }
            message_struct *answer = analysis_statistic_response(request, code);
            // The request can be freed before the answer is queued because the answer holds its
            // own copies of the routing fields.
            message_destroy(request);
            if (answer == nullptr || shared_queue_insert_single_element_with_sempost(
                                         args->response_queue, answer, args->semaphore) != KI_SUCCESS) {
                KI_LOG(args->logger, SYSTEM_ERROR, "Queue insertion failed.");
                message_destroy(answer);
                message_queue_destroy(batch);
                args->reset_flag->store(1);
                return KI_ERROR;
            }
        }
    }
}

}  // namespace

// The answer is created with a zero-sized body and takes the request's routing fields, so it goes
// back to whoever asked. The transcode is the request's plus one; for example, 2055 gives 2056.
message_struct *analysis_statistic_response(const message_struct *request, int32_t error_code) {
    message_struct *answer = message_create(0, NORMAL_MESSAGE);
    if (answer == nullptr)
        return nullptr;
    answer->fe_nw_handle = request->fe_nw_handle;
    answer->agent_nw_handle = request->agent_nw_handle;
    answer->header_fe_nw_handle = request->header_fe_nw_handle;
    answer->fe_thread_id = request->fe_thread_id;
    answer->session_id = request->session_id;
    answer->market_index = request->market_index;
    answer->time = request->time;
    answer->transcode = static_cast<int16_t>(request->transcode + 1);
    answer->error_code = error_code;
    return answer;
}

// All three markets run the same loop, and no market-specific data is passed to it.
int cm_processing_thread(void *argument) {
    return analysis_stand_in(static_cast<processing_thread_args_struct *>(argument));
}
int fo_processing_thread(void *argument) {
    return analysis_stand_in(static_cast<processing_thread_args_struct *>(argument));
}
int cd_processing_thread(void *argument) {
    return analysis_stand_in(static_cast<processing_thread_args_struct *>(argument));
}
