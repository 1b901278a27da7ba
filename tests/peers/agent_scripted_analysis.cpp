// zem_agent_scripted: the agent program whose analysis threads answer from prepared files, so a
// test drives statistics transactions and uploads through the real link, processing thread and
// upload without gateway logs. A request of market M for date D is answered from the file
// "<agent log directory>/<M>_<D>.answer": a number is the answer's error code, "hold" means no
// answer at all, anything else is the path of the report to upload (code 0). Without the file
// the answer is 1200; a raised stop-statistics flag is lowered and answered 1201 first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_message.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "shared_queue.h"
#include "zem_agent_main/agent_command_line.h"
#include "zem_agent_main/agent_run.h"
#include "zem_agent_main/analysis_thread.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/statistics_request.h"

namespace {

// The answer the files prescribe; false for "hold".
bool scripted_answer(const processing_thread_args_struct *args, int market_index, const message_struct *request,
                     int32_t *code, std::string *path) {
    statistics_request_struct parsed{};
    statistics_request_parse(request->data, request->buffer_length, &parsed);
    const std::string name = std::string(args->log_file_path) + "/" + MARKET_NAME[market_index] + "_" +
                             parsed.date + ".answer";
    std::ifstream in(name);
    std::string word;
    if (!(in >> word)) {
        *code = ANALYSIS_ERROR;
        return true;
    }
    if (word == "hold")
        return false;
    char *end = nullptr;
    const long number = std::strtol(word.c_str(), &end, 10);
    if (end != word.c_str() && *end == '\0') {
        *code = static_cast<int32_t>(number);
        return true;
    }
    *code = 0;
    *path = word;
    return true;
}

int scripted_thread(void *argument, int market_index) {
    auto *args = static_cast<processing_thread_args_struct *>(argument);
    queue_struct *batch = queue_create();
    if (batch == nullptr) {
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    for (;;) {
        if (args->reset_flag->load() == 1) {
            message_queue_destroy(batch);
            return KI_EXITED;
        }
        if (shared_queue_get_elements_from_single_queue(args->request_queue, batch, args->timeout) == KI_ERROR) {
            message_queue_destroy(batch);
            args->reset_flag->store(1);
            return KI_ERROR;
        }
        while (auto *request = static_cast<message_struct *>(queue_getnext(batch))) {
            int32_t code = ANALYSIS_STOPPED;
            std::string path;
            bool answer = true;
            if (args->stop_statistics_flag != nullptr && args->stop_statistics_flag->load() == 1) {
                args->stop_statistics_flag->store(0);
            } else {
                answer = scripted_answer(args, market_index, request, &code, &path);
            }
            message_struct *response = answer ? analysis_statistic_response(request, code) : nullptr;
            message_destroy(request);
            if (!answer)
                continue;
            if (response != nullptr && !path.empty() && path.size() < AGENT_MESSAGE_DATA_AREA_SIZE) {
                std::memcpy(response->data, path.data(), path.size());
                response->buffer_length = static_cast<uint16_t>(path.size());
            }
            if (response == nullptr || shared_queue_insert_single_element_with_sempost(
                                           args->response_queue, response, args->semaphore) != KI_SUCCESS) {
                message_destroy(response);
                message_queue_destroy(batch);
                args->reset_flag->store(1);
                return KI_ERROR;
            }
        }
    }
}

int scripted_cm(void *argument) {
    return scripted_thread(argument, MARKET_INDEX_CM);
}
int scripted_fo(void *argument) {
    return scripted_thread(argument, MARKET_INDEX_FO);
}
int scripted_cd(void *argument) {
    return scripted_thread(argument, MARKET_INDEX_CD);
}

}  // namespace

int main(int argc, char **argv) {
    const zem_agent_analysis_routines_struct routines{scripted_cm, scripted_fo, scripted_cd};
    return zem_agent_main(argc, argv, &routines);
}
