// The analysis threads of the installed CM, FO and CD gateways: one design, the market as data.
#include "zem_agent_main/analysis_thread.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_message.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/analysis_record.h"
#include "analysis_module/analysis_request.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "zem_agent_processor/zem_info_container.h"
#include "zem_agent_processor/statistics_request.h"

namespace {

// Holds everything that differs between the three markets: the market given to the analysis, the
// two failure texts that are logged, and whether a blank gateway log directory ends the thread
// before its loop.
struct analysis_thread_market {
    const analysis_market_struct *market;
    const char *users_failure;
    const char *queue_failure;
    bool needs_log_directory;
};

// The registry version's leading decimal number ("8.01" is 8.01, "7.9b" 7.9); 0.0 for a text
// without one, so "nan", "inf" or "0x9" never pass for a version.
double version_number(const char *text, size_t size) {
    // strnlen keeps the copy inside the fixed-size field even when the field has no terminator.
    const std::string version(text, strnlen(text, size));
    size_t end = 0;
    // Scans an optional sign, then digits, then an optional '.' and more digits. For example,
    // "+8.01x" stops at 'x' and gives 8.01, ".5" gives 0.5, and a lone "-" or "." has no digits
    // and gives 0.0.
    if (end < version.size() && (version[end] == '+' || version[end] == '-'))
        ++end;
    const size_t integer = end;
    while (end < version.size() && std::isdigit(static_cast<unsigned char>(version[end])))
        ++end;
    bool digits = end > integer;
    if (end < version.size() && version[end] == '.') {
        const size_t fraction = ++end;
        while (end < version.size() && std::isdigit(static_cast<unsigned char>(version[end])))
            ++end;
        digits = digits || end > fraction;
    }
    // Only the scanned prefix reaches strtod, so an exponent or anything after it is cut off; for
    // example, "1e5" gives 1.0.
    return digits ? std::strtod(version.substr(0, end).c_str(), nullptr) : 0.0;
}

// The report's path, whatever the code: a failed 2065 still names the round-trip summary.
void answer_path(message_struct *answer, const std::string &path) {
    // An empty path, or one that does not fit the data area, leaves the answer with the empty body
    // it was created with.
    if (!path.empty() && path.size() < AGENT_MESSAGE_DATA_AREA_SIZE) {
        std::memcpy(answer->data, path.data(), path.size());
        answer->buffer_length = static_cast<uint16_t>(path.size());
    }
}

// Takes the market's statistics requests one by one and answers each with the report file of the
// day or an analysis code. KI_EXITED once the reset flag is raised; KI_ERROR after raising it.
int analysis_thread(processing_thread_args_struct *args, const analysis_thread_market &m) {
    if (args == nullptr) {
        KI_LOG(nullptr, SYSTEM_ERROR, "Thread arguments not available");
        return KI_ERROR;
    }
    queue_struct *batch = queue_create();
    if (batch == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "malloc failed for input local queue.");
        args->reset_flag->store(1);
        return KI_ERROR;
    }
    analysis_user_list_struct *users = analysis_user_list_create();
    // Every failure after the user list exists goes through here. It frees the message it is
    // given, the batch and the user list, then raises the reset flag so the whole run stops.
    const auto fail = [&](message_struct *held) {
        message_destroy(held);
        message_queue_destroy(batch);
        analysis_user_list_destroy(users);
        args->reset_flag->store(1);
        return KI_ERROR;
    };
    if (users == nullptr) {
        KI_LOG(args->logger, SYSTEM_ERROR, "%s", m.users_failure);
        return fail(nullptr);
    }
    // Without zem_info the version is 0.0 and the log directory is empty; for a market that needs
    // the directory, the check below then ends the thread.
    const double version =
        args->zem_info != nullptr ? version_number(args->zem_info->version, sizeof args->zem_info->version) : 0.0;
    const std::string log_directory = args->zem_info != nullptr ? args->zem_info->log_file_path : "";
    // The reports go to the agent's own log directory, not to the gateway's.
    const std::string output_directory(args->log_file_path, strnlen(args->log_file_path, 259));
    if (m.needs_log_directory && log_directory.empty()) {
        KI_LOG(args->logger, SYSTEM_ERROR, "ZEM Log path received is blank");
        return fail(nullptr);
    }
    for (;;) {
        if (args->reset_flag->load() == 1) {
            message_queue_destroy(batch);
            analysis_user_list_destroy(users);
            return KI_EXITED;
        }
        // Any non-zero value counts as a day change here.
        if (args->day_change_flag->load() != 0) {
            logger_object_reinitialize(args->logger);
            args->day_change_flag->store(0);
        }
        if (shared_queue_get_elements_from_single_queue(args->request_queue, batch, args->timeout) == KI_ERROR) {
            KI_LOG(args->logger, SYSTEM_ERROR, "retreival from shared queue failed.");
            return fail(nullptr);
        }
        while (auto *request = static_cast<message_struct *>(queue_getnext(batch))) {
            // The transcode is compared as an unsigned 16-bit value; any other message is dropped,
            // and the batch goes on with the next request.
            const uint16_t transcode = static_cast<uint16_t>(request->transcode);
            if (transcode != SUMMARY_STATISTICS_DOWNLOAD_REQUEST && transcode != DETAILED_STATISTICS_DOWNLOAD_REQUEST &&
                transcode != MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST) {
                KI_LOG(args->logger, SYSTEM_ERROR, "Unexpected message received. transcode [%d]. Discarding message",
                       static_cast<int>(transcode));
                message_destroy(request);
                continue;
            }
            KI_LOG(args->logger, 2, "Received statistic request [%d] ", static_cast<int>(transcode));
            // The answer is made before the analysis runs, so a failure to create it is caught
            // before any work is done; its code and path are filled in from the result afterwards.
            message_struct *answer = analysis_statistic_response(request, 0);
            if (answer == nullptr) {
                KI_LOG(args->logger, SYSTEM_ERROR, "Message creation failed.");
                message_destroy(request);
                return fail(nullptr);
            }
            // Zero-initialised, so any field the parser leaves unset stays zero.
            statistics_request_struct parsed{};
            statistics_request_parse(request->data, request->buffer_length, &parsed);
            // The analysis receives the reset and stop flags itself, so it can end early; a
            // KI_EXITED from it then ends this thread.
            const analysis_request_struct analysis{m.market,
                                                   version,
                                                   log_directory.c_str(),
                                                   output_directory.c_str(),
                                                   parsed.date,
                                                   transcode,
                                                   args->reset_flag,
                                                   args->stop_statistics_flag,
                                                   users,
                                                   args->logger,
                                                   true};
            analysis_answer_struct result;
            const int rc = analysis_run_request(analysis, &result);
            // The request is freed on every outcome of the analysis, before any branch returns.
            message_destroy(request);
            // An analysis cut short by the reset flag drops the prepared answer unsent, and
            // returns without raising the flag again.
            if (rc == KI_EXITED) {
                message_destroy(answer);
                message_queue_destroy(batch);
                analysis_user_list_destroy(users);
                return KI_EXITED;
            }
            if (rc == KI_ERROR)
                return fail(answer);
            answer->error_code = result.error_code;
            answer_path(answer, result.path);
            // Once the insertion succeeds, the answer belongs to the response queue; only when it
            // fails is the answer freed, through fail.
            if (shared_queue_insert_single_element_with_sempost(args->response_queue, answer, args->semaphore) !=
                KI_SUCCESS) {
                KI_LOG(args->logger, SYSTEM_ERROR, "%s", m.queue_failure);
                return fail(answer);
            }
        }
    }
}

}  // namespace

// The routing fields are copied so the answer reaches the front end that asked, with the request's
// transcode plus one; for example, 2061 becomes 2062. The body stays empty until a path is written
// into it.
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

// CM differs from FO and CD only in needing the gateway log directory and in its failure texts.
int cm_processing_thread(void *argument) {
    return analysis_thread(static_cast<processing_thread_args_struct *>(argument),
                           {&ANALYSIS_MARKET_CM, "Error while allocating Memory forcm_loggedin_user_list",
                            "Queue insertion failed.", true});
}
int fo_processing_thread(void *argument) {
    return analysis_thread(static_cast<processing_thread_args_struct *>(argument),
                           {&ANALYSIS_MARKET_FO, "Error while allocating Memory forfo_loggedin_user_list",
                            "Queue Instertion failed.", false});
}
int cd_processing_thread(void *argument) {
    return analysis_thread(static_cast<processing_thread_args_struct *>(argument),
                           {&ANALYSIS_MARKET_CD, "Error while allocating Memory forcd_loggedin_user_list",
                            "Queue Instertion failed.", false});
}
