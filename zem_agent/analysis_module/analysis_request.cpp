/*
 * Answers a statistics download request for one market in fixed steps. First the internal latency
 * pass over the day's logs runs. Next comes the round-trip day file with its summary, unless that
 * summary file already exists. Last, depending on the request's transcode, three reports are
 * zipped or the machine-wise summary is built. Each step reports through the answer: error_code,
 * and path, which is set on success. analysis_run_request turns a KI_INCOMPLETE that left error
 * code 0 into ANALYSIS_ERROR. Files are held in file_ptr, so every early return closes them.
 */
#include "analysis_module/analysis_request.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analysis_module/analysis_market.h"
#include "analysis_module/internal_latency.h"
#include "analysis_module/latency_summary.h"
#include "analysis_module/log_record_reader.h"
#include "analysis_module/round_trip.h"
#include "ki_status.h"
#include "logger.h"
#include "zem_agent_processor/log_file_transfer.h"
#include "zem_agent_processor/report_file.h"
#include "zem_agent_processor/statistics_request.h"

namespace {

// The archive path plus the space-joined operand paths may total at most this many characters.
constexpr size_t ARCHIVE_BODY_LIMIT = 2048;

// Deleter that skips null, so an empty file_ptr needs no test before it goes out of scope.
struct file_closer {
    void operator()(FILE *f) const {
        if (f)
            fclose(f);
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Opens through report_file_open. On failure, when a logger exists, it logs text with the path as
// its single %s argument. The result may be empty.
file_ptr open_logged(const std::string &path, const char *mode, const char *text, logger_object_struct *logger) {
    file_ptr f(report_file_open(path.c_str(), mode));
    if (!f && logger)
        KI_LOG(logger, 0, text, path.c_str());
    return f;
}

// The function names of the log texts, by market.
std::string named(const analysis_market_struct &market, const char *function) {
    // Compares record addresses, so only the three market objects themselves match. CM and any
    // other record get the bare function name.
    if (&market == &ANALYSIS_MARKET_FO)
        return std::string("fo_") + function;
    if (&market == &ANALYSIS_MARKET_CD)
        return std::string("cd_") + function;
    return function;
}

// The analysis thread's line for a step that ends it (KI_ERROR or KI_EXITED); the machine-wise
// step is named with the market's prefix, CM's included.
enum class analysis_step { internal_latency, round_trip, machinewise };
// Logs only KI_ERROR and KI_EXITED; KI_SUCCESS and KI_INCOMPLETE leave no line. A failed internal
// latency pass is logged at level 5, every other line at 0.
void log_step_end(const analysis_request_struct &r, analysis_step step, int rc) {
    if (r.logger == nullptr || (rc != KI_ERROR && rc != KI_EXITED))
        return;
    const bool failed = rc == KI_ERROR;
    switch (step) {
        case analysis_step::internal_latency:
            if (failed)
                KI_LOG(r.logger, 5, "ZEM internal latency calculation failed");
            else
                KI_LOG(r.logger, 0, "calculate_internal_latency() returned KI_EXITED.");
            return;
        case analysis_step::round_trip:
            KI_LOG(r.logger, 0, failed ? "start_rtt_analysis() failed." : "start_rtt_analysis() returned KI_EXITED.");
            return;
        case analysis_step::machinewise: {
            // Any market that is neither FO nor CD gets the prefix "cm".
            const char *prefix = r.market == &ANALYSIS_MARKET_FO ? "fo" : r.market == &ANALYSIS_MARKET_CD ? "cd" : "cm";
            KI_LOG(r.logger, 0, failed ? "%s_start_machinewise_analysis() failed."
                                       : "%s_start_machinewise_analysis() returned KI_EXITED.",
                   prefix);
            return;
        }
    }
}

// Hands the summary functions the answer's error_code by pointer, so they set it directly.
summary_context_struct summary_context(const analysis_request_struct &r, analysis_answer_struct *answer) {
    return summary_context_struct{r.reset_flag, r.stop_statistics_flag, &answer->error_code, r.logger};
}

}  // namespace

// Directory "out", market FO, kind "_dl_rpt", date text D and ending ".zip" give
// "out/FO_dl_rpt.D.repository.zip".
std::string analysis_report_path(const char *output_directory, const analysis_market_struct &market,
                                 const char *kind, const char *date, const char *ending) {
    return std::string(output_directory) + "/" + market.name + kind + "." + date + ".repository" + ending;
}

// Reads the day's _rtt_all file and writes _rtt_summary from it, using the record count from
// rtt_make_day_file. If either file fails to open, it answers ANALYSIS_FILE_OPEN_ERROR with
// KI_INCOMPLETE. On success it clears the error code and answers the summary path.
int analysis_summary_step(const analysis_request_struct &r, int32_t record_count, analysis_answer_struct *answer) {
    const std::string all = analysis_report_path(r.output_directory, *r.market, "_rtt_all", r.date);
    const std::string summary = analysis_report_path(r.output_directory, *r.market, "_rtt_summary", r.date);
    file_ptr in = open_logged(all, "rb", "Unable to open output binary file [%s] in Read mode", r.logger);
    if (!in) {
        answer->error_code = ANALYSIS_FILE_OPEN_ERROR;
        return KI_INCOMPLETE;
    }
    file_ptr out = open_logged(summary, "wb", "Unable to open output binary file [%s] in Write mode", r.logger);
    if (!out) {
        answer->error_code = ANALYSIS_FILE_OPEN_ERROR;
        return KI_INCOMPLETE;
    }
    int rc = rtt_day_summary(summary_context(r, answer), in.get(), out.get(), record_count);
    // The written check runs only when the summary itself succeeded; a failed check turns the
    // result into KI_INCOMPLETE.
    if (rc == KI_SUCCESS && !analysis_report_written(out.get(), summary.c_str(), &answer->error_code, r.logger))
        rc = KI_INCOMPLETE;
    if (rc == KI_ERROR && r.logger)
        KI_LOG(r.logger, 0, "%s() failed", named(*r.market, "calculate_summary_from_detailed_report").c_str());
    if (rc == KI_EXITED && r.logger)
        KI_LOG(r.logger, 0, "%s() returned KI_EXITED",
               named(*r.market, "calculate_summary_from_detailed_report").c_str());
    if (rc == KI_SUCCESS) {
        answer->error_code = 0;
        answer->path = summary;
    }
    return rc;
}

// Each of the three inputs is opened only when the one before it opened. Any failure therefore
// ends at the single !responses test. The output is removed and rewritten: first the machine-wise
// summary of _rtt_all, then the request and the response internal latency summaries, in that
// order.
int analysis_machinewise_step(const analysis_request_struct &r, analysis_answer_struct *answer) {
    const char *text = "Unable to open output binary file [%s] in Write mode";
    file_ptr all = open_logged(analysis_report_path(r.output_directory, *r.market, "_rtt_all", r.date), "rb", text,
                               r.logger);
    file_ptr requests, responses;
    if (all)
        requests = open_logged(internal_latency_report_path(r.output_directory, r.market->name, r.date,
                                                            INTERNAL_LATENCY_REQUEST),
                               "rb", text, r.logger);
    if (requests)
        responses = open_logged(internal_latency_report_path(r.output_directory, r.market->name, r.date,
                                                             INTERNAL_LATENCY_RESPONSE),
                                "rb", text, r.logger);
    if (!responses) {
        answer->error_code = ANALYSIS_FILE_OPEN_ERROR;
        return KI_INCOMPLETE;
    }
    const std::string path = analysis_report_path(r.output_directory, *r.market, "_machinewise_summary", r.date);
    std::remove(path.c_str());
    file_ptr out = open_logged(path, "wb", text, r.logger);
    if (!out) {
        answer->error_code = ANALYSIS_FILE_OPEN_ERROR;
        return KI_INCOMPLETE;
    }
    const summary_context_struct c = summary_context(r, answer);
    int rc = machinewise_summary(c, all.get(), out.get());
    // _rtt_all is closed once machinewise_summary is done, since nothing reads it later.
    all.reset();
    if (rc != KI_SUCCESS) {
        if (r.logger)
            KI_LOG(r.logger, 0, "get_machine_and_transcode_wise_summary_report() failed");
        return rc;
    }
    rc = internal_latency_summary(c, requests.get(), out.get(), INTERNAL_REQUEST_KIND);
    if (rc == KI_SUCCESS)
        rc = internal_latency_summary(c, responses.get(), out.get(), INTERNAL_RESPONSE_KIND);
    if (rc == KI_SUCCESS && !analysis_report_written(out.get(), path.c_str(), &answer->error_code, r.logger))
        return KI_INCOMPLETE;
    if (rc != KI_SUCCESS) {
        if (r.logger)
            KI_LOG(r.logger, 0, "get_summary_of_zem_internal_latency() failed");
        return rc;
    }
    answer->error_code = 0;
    answer->path = path;
    return KI_SUCCESS;
}

// Clears the path first so that a failure answers none. Each of the three reports must open for
// reading (it is closed again at once), or the step answers ANALYSIS_FILE_OPEN_ERROR. The
// space-joined body serves the length check and the failure log line.
int analysis_compress_step(const analysis_request_struct &r, analysis_answer_struct *answer) {
    answer->path.clear();
    const std::string archive = analysis_report_path(r.output_directory, *r.market, "_dl_rpt", r.date, ".zip");
    std::remove(archive.c_str());
    std::vector<std::string> files;
    std::string body;
    for (const std::string &path :
         {internal_latency_report_path(r.output_directory, r.market->name, r.date, INTERNAL_LATENCY_REQUEST),
          internal_latency_report_path(r.output_directory, r.market->name, r.date, INTERNAL_LATENCY_RESPONSE),
          analysis_report_path(r.output_directory, *r.market, "_rtt_all", r.date)}) {
        if (!file_ptr(fopen(path.c_str(), "rb"))) {
            answer->error_code = ANALYSIS_FILE_OPEN_ERROR;
            return KI_INCOMPLETE;
        }
        // The first path is added without a leading space.
        body += (body.empty() ? "" : " ") + path;
        files.push_back(path);
        answer->error_code = 0;
    }
    // For example, a 60-character archive path and a 1990-character body make 2050, which exceeds
    // 2048. The step logs and returns KI_INCOMPLETE with error code 0, which analysis_run_request
    // turns into ANALYSIS_ERROR.
    if (archive.size() + body.size() > ARCHIVE_BODY_LIMIT) {
        if (r.logger)
            KI_LOG(r.logger, 0, "Incorrent Buffer length %d", static_cast<int>(archive.size() + body.size()));
        return KI_INCOMPLETE;
    }
    const char *operands[] = {files[0].c_str(), files[1].c_str(), files[2].c_str()};
    char reason[LOG_FILE_TRANSFER_REASON_SIZE] = "";
    const int status = log_file_transfer_run_zip(archive.c_str(), operands, 3, reason, sizeof reason);
    // errno is saved right after the zip call so that the fopen below cannot change the value that
    // gets logged.
    const int error = errno;
    // Success needs both a zero status and an archive that can be opened.
    if (status != 0 || !file_ptr(fopen(archive.c_str(), "rb"))) {
        if (r.logger)
            KI_LOG(r.logger, 0, "Zipping log file [%s] return value[%d] failed with system Error code [%d]: %s",
                   body.c_str(), status, error, reason);
        // A failed archive is answered, never uploaded.
        answer->error_code = ANALYSIS_ERROR;
        return KI_INCOMPLETE;
    }
    answer->path = archive;
    return KI_SUCCESS;
}

// Resets the answer first. The incomplete lambda passes every result through unchanged, except
// that KI_INCOMPLETE without an error code gets ANALYSIS_ERROR.
int analysis_run_request(const analysis_request_struct &r, analysis_answer_struct *answer) {
    answer->error_code = 0;
    answer->path.clear();
    const auto incomplete = [&](int rc) {
        if (rc == KI_INCOMPLETE && answer->error_code == 0)
            answer->error_code = ANALYSIS_ERROR;
        return rc;
    };
    // CD requests need a version of at least 4.0.
    if (r.market == &ANALYSIS_MARKET_CD && r.version < 4.0) {
        answer->error_code = ANALYSIS_OLD_VERSION;
        return KI_INCOMPLETE;
    }
    // A version of 8.0 or above reads the nnf flavour, so 7.5 reads plain.
    const int flavour = r.version >= 8.0 ? ANALYSIS_NNF : ANALYSIS_PLAIN;
    analysis_reader_struct reader = analysis_reader_make(*r.market, flavour, r.logger);
    // The internal latency pass must succeed before any round-trip work starts.
    int rc = internal_latency_day(internal_latency_day_struct{&reader, r.reset_flag, r.stop_statistics_flag,
                                                              &answer->error_code, r.users, r.log_directory,
                                                              r.output_directory, r.date, r.pace});
    if (rc != KI_SUCCESS) {
        log_step_end(r, analysis_step::internal_latency, rc);
        return incomplete(rc);
    }

    const std::string summary = analysis_report_path(r.output_directory, *r.market, "_rtt_summary", r.date);
    // An existing summary is reused: both round-trip steps are skipped and its path is answered.
    // The file is opened only to test that it exists.
    if (file_ptr(fopen(summary.c_str(), "rb"))) {
        answer->path = summary;
    } else {
        // Only the step's work arrays need memory, and the step ends in order without them.
        rtt_day_state_struct state{};
        state.reader = &reader;
        state.reset_flag = r.reset_flag;
        state.stop_statistics_flag = r.stop_statistics_flag;
        state.users = r.users;
        state.pace = r.pace;
        rc = rtt_make_day_file(&state, r.output_directory, r.date, &answer->error_code);
        if (rc == KI_SUCCESS)
            rc = analysis_summary_step(r, state.record_count, answer);
        if (rc != KI_SUCCESS) {
            log_step_end(r, analysis_step::round_trip, rc);
            return incomplete(rc);
        }
    }
    // Any other transcode keeps KI_SUCCESS and the summary path as the answer. The compress step
    // clears that path before it runs.
    if (r.transcode == DETAILED_STATISTICS_DOWNLOAD_REQUEST) {
        rc = analysis_compress_step(r, answer);
    } else if (r.transcode == MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST) {
        rc = analysis_machinewise_step(r, answer);
        // Only the machine-wise step is logged here; the compress step logs its own failures.
        log_step_end(r, analysis_step::machinewise, rc);
    }
    return incomplete(rc);
}
