// The upload of one report file to the QUELM server: the file is zipped (zip run without a
// shell), then sent as a header (3050), packets of 512 bytes (3052) and a trailer (3054), one
// packet per post of the link's flow-control semaphore. Runs inside the processing thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct logger_object_struct;
struct shared_queue_struct;
struct zem_agent_data_proc_info_struct;

constexpr int LOG_FILE_TRANSFER_PATH_SIZE = 512;
constexpr int FILE_UPLOAD_PACKET_SIZE = 512;
// The command that zips a report file; found on the PATH.
constexpr const char *LOG_FILE_TRANSFER_ZIP_COMMAND = "zip";

struct log_file_transfer_struct {
    char file_path[LOG_FILE_TRANSFER_PATH_SIZE];  // the file to send; the archive once zipped
};

log_file_transfer_struct *log_file_transfer_create(const char *config_path, logger_object_struct *logger);
void log_file_transfer_reset(log_file_transfer_struct *transfer, logger_object_struct *logger);
void log_file_transfer_destroy(log_file_transfer_struct *transfer);
// Stores the path (false, nothing stored, when it does not fit).
bool log_file_transfer_set_path(log_file_transfer_struct *transfer, const char *path, int length);

// The words zip's failure is logged with.
constexpr int LOG_FILE_TRANSFER_REASON_SIZE = 160;

// A file whose extension begins with ".zip" is sent as it is; any other becomes "<path>.zip"
// made afresh by "zip -j <archive> <path>" (an argument starting with "-" gets "./" in front). 0,
// or KI_ERROR when the archive cannot be made (logged with the reason in words).
int log_file_transfer_create_zip(log_file_transfer_struct *transfer, logger_object_struct *logger);
// Runs "zip -j <archive> <files...>" with an argument vector (no shell; an operand starting with
// "-" gets "./" in front), its output discarded, into a new empty archive 0640 made in place of
// whatever stood at the archive's name (a link is replaced, never followed). zip's exit status,
// or -1 when it could not run (errno set); a failed run leaves no archive. reason, when given,
// gets why it failed in words: "zip not found on the PATH", "zip ended with status 3 (...)" ...
int log_file_transfer_run_zip(const char *archive, const char *const *files, int count, char *reason = nullptr,
                              size_t reason_size = 0);

// Sends the file of the upload record for the market. 0 (sent, *error_code 0); UPLOAD_FAILED with
// *error_code 10115 (not readable or its archive not made, nothing sent), 10120 (read error,
// trailer sent) or 1201 (a stop flag, no trailer); KI_EXITED (stop flag of the agent) or KI_ERROR.
int zem_agent_data_proc_info_file_transfer_start(zem_agent_data_proc_info_struct *proc,
                                                 shared_queue_struct *output_queue, int market_index,
                                                 int32_t *error_code, int pipe_write_descriptor,
                                                 logger_object_struct *logger);
