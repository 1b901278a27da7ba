// The upload record, the zip step and the paced upload of one report file.
#include "zem_agent_processor/log_file_transfer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent_message.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "shared_queue.h"
#include "zem_agent_processor/agent_protocol.h"
#include "zem_agent_processor/fe_client_session_info.h"
#include "zem_agent_processor/report_file.h"
#include "zem_agent_processor/statistics_request.h"
#include "zem_agent_processor/zem_agent_data_proc.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_agent_session.h"
#include "zem_agent_processor/zem_info_container.h"

// The spawned zip receives this process's environment.
extern char **environ;

namespace {

// Upper bound on each wait for a flow-control post, so the reset and stop flags are looked at
// about every 10 ms while no post arrives.
constexpr int FLOW_CONTROL_WAIT_MS = 10;
constexpr const char *ZIP_EXTENSION = ".zip";

// Returns the text after the last slash, or the whole path when it has none; the upload header
// carries this name, not the directory.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// An argument that zip must not take for an option.
std::string as_operand(const char *path) {
    // Example: "-r.log" becomes "./-r.log", which names the same file in the current directory.
    return path[0] == '-' ? std::string("./") + path : std::string(path);
}

// zip's exit statuses in words.
constexpr struct {
    int status;
    const char *text;
} ZIP_STATUS_TEXTS[] = {
    {2, "unexpected end of an archive"},
    {3, "an archive's structure is invalid"},
    {4, "out of memory"},
    {5, "severe error in an archive's format"},
    {6, "entry too large"},
    {7, "invalid comment"},
    {8, "archive test failed or out of memory"},
    {9, "interrupted"},
    {10, "error in a temporary file"},
    {11, "read or seek error"},
    {12, "nothing to do"},
    {13, "missing or empty archive"},
    {14, "error writing a file"},
    {15, "cannot create a file to write"},
    {16, "bad command line"},
    {18, "a file to archive cannot be read"},
};

// Gives the failure reason for zip's exit status; a status missing from the table reads "unknown
// status".
const char *zip_status_text(int status) {
    for (const auto &entry : ZIP_STATUS_TEXTS) {
        if (entry.status == status)
            return entry.text;
    }
    return "unknown status";
}

[[gnu::format(printf, 3, 4)]] void say_why(char *reason, size_t size, const char *format, ...) {
    // A caller that wants no reason passes null or size 0, and nothing is written.
    if (reason == nullptr || size == 0)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, size, format, arguments);
    va_end(arguments);
}

bool any_stop_flag(const zem_agent_session_info_struct *session) {
    // Null pointers among the market slots are skipped; any flag holding 1 counts as a stop
    // request.
    for (const auto *flag : session->stop_statistics_flag) {
        if (flag != nullptr && flag->load() == 1)
            return true;
    }
    return false;
}

// A new upload message: tag, transcode, error code and the session and requester fields.
message_struct *upload_message(zem_agent_data_proc_info_struct *proc, int16_t transcode, int32_t error_code,
                               uint16_t length) {
    message_struct *m = message_create(length, NORMAL_MESSAGE);
    if (m == nullptr)
        return nullptr;
    const zem_agent_session_info_struct *session = proc->zem_agent_session_info;
    m->transcode = transcode;
    m->error_code = error_code;
    m->session_id = session->session_id;
    m->agent_nw_handle = session->agent_nw_handle;
    // The requester's handle goes into header_fe_nw_handle while fe_nw_handle is set to 0; the
    // time is the sending time in whole seconds.
    m->header_fe_nw_handle = proc->fe_client_session_info->fe_nw_handle;
    m->fe_thread_id = proc->fe_client_session_info->fe_thread_id;
    m->fe_nw_handle = 0;
    m->time = static_cast<int32_t>(std::time(nullptr));
    return m;
}

// Header added and the message handed to the link; KI_ERROR (message freed) on a failure. The
// upload header's failed insertion has its own line.
int send_upload_message(message_struct *m, shared_queue_struct *queue, int pipe_write_descriptor,
                        logger_object_struct *logger) {
    // After KI_ERROR the message is already destroyed, and after KI_SUCCESS this code no longer
    // touches it, so callers never free it themselves.
    if (zem_agent_extract_message(m, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
        message_destroy(m);
        return KI_ERROR;
    }
    if (shared_queue_insert_single_element_with_pipe(queue, m, pipe_write_descriptor) != KI_SUCCESS) {
        if (m->transcode == FILE_UPLOAD_FROM_AGENT_HEADER) {
            KI_LOG(logger, SYSTEM_ERROR, "Shared queue insertion failed.");
        } else {
            KI_LOG(logger, PREV_LEVEL, "Queue insertion failed.");
        }
        message_destroy(m);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

enum abort_kind { NO_ABORT, ABORT_EXITED, ABORT_STOPPED };

// A reset outranks a stop request: with both set the upload ends as KI_EXITED, not as a stopped
// market.
abort_kind abort_test(const zem_agent_data_proc_info_struct *proc) {
    if (proc->reset_flag != nullptr && proc->reset_flag->load() == 1)
        return ABORT_EXITED;
    return any_stop_flag(proc->zem_agent_session_info) ? ABORT_STOPPED : NO_ABORT;
}

}  // namespace

int log_file_transfer_run_zip(const char *archive, const char *const *files, int count, char *reason,
                              size_t reason_size) {
    // The operands live in strings so that the char pointers taken from them stay valid through
    // the spawn; argv is zip, -j, the archive, each file, then a null.
    std::vector<std::string> operands;
    operands.reserve(static_cast<size_t>(count) + 1);
    operands.push_back(as_operand(archive));
    for (int i = 0; i < count; ++i)
        operands.push_back(as_operand(files[i]));
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(LOG_FILE_TRANSFER_ZIP_COMMAND));
    // -j stores each file under its name alone, without its directories.
    argv.push_back(const_cast<char *>("-j"));
    for (std::string &operand : operands)
        argv.push_back(operand.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
        say_why(reason, reason_size, "zip could not be run: %s", std::strerror(error));
        errno = error;
        return -1;
    }
    // The child's standard input, output and error all go to /dev/null, so zip can neither wait
    // for input nor write into the agent's streams.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Each archive starts afresh, empty and 0640, in place of whatever stood at its name, so zip
    // never updates an old or broken archive, nor writes through a link.
    if (!report_file_create_empty_archive(operands[0].c_str())) {
        const int error = errno;
        posix_spawn_file_actions_destroy(&actions);
        say_why(reason, reason_size, "the archive could not be made afresh: %s", std::strerror(error));
        errno = error;
        return -1;
    }
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, LOG_FILE_TRANSFER_ZIP_COMMAND, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The result is zip's exit status when it exits, 0 on success; otherwise -1 with errno holding
    // the spawn or wait error, or 0 when a signal ended zip.
    int result = -1;
    int error = 0;
    if (spawned == ENOENT) {
        say_why(reason, reason_size, "zip not found on the PATH");
        error = spawned;
    } else if (spawned != 0) {
        say_why(reason, reason_size, "zip could not be run: %s", std::strerror(spawned));
        error = spawned;
    } else {
        int status = 0;
        int waited;
        // A waitpid interrupted by a signal is repeated; only another failure is reported.
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited < 0) {
            error = errno;
            say_why(reason, reason_size, "zip could not be waited for: %s", std::strerror(error));
        } else if (WIFEXITED(status)) {
            result = WEXITSTATUS(status);
            if (result != 0)
                say_why(reason, reason_size, "zip ended with status %d (%s)", result, zip_status_text(result));
        } else {
            say_why(reason, reason_size, "zip was ended by signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
    }
    // Only an archive zip completed is kept; after any other outcome the archive is removed, so no
    // partial file stays at its name.
    if (result == 0) {
        report_file_narrow(operands[0].c_str());
    } else {
        unlink(operands[0].c_str());
    }
    // errno is set last so the caller reads this run's error, 0 when zip was started and waited
    // for.
    errno = error;
    return result;
}

log_file_transfer_struct *log_file_transfer_create(const char * /*config_path*/, logger_object_struct *logger) {
    auto *transfer = static_cast<log_file_transfer_struct *>(calloc(1, sizeof(log_file_transfer_struct)));
    if (transfer == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Creation of the log_file_transfer object failed.");
        return nullptr;
    }
    // The path starts empty; the configuration path is not read.
    log_file_transfer_reset(transfer, logger);
    KI_LOG(logger, ACTIVITY, "log_file_transfer object created successfully");
    return transfer;
}

void log_file_transfer_reset(log_file_transfer_struct *transfer, logger_object_struct *logger) {
    std::memset(transfer->file_path, 0, sizeof transfer->file_path);
    KI_LOG(logger, EVENT, "Log file transfer information reset.");
}

void log_file_transfer_destroy(log_file_transfer_struct *transfer) {
    free(transfer);
}

bool log_file_transfer_set_path(log_file_transfer_struct *transfer, const char *path, int length) {
    // The path needs room for its terminator, so the longest accepted length is
    // LOG_FILE_TRANSFER_PATH_SIZE - 1; only length bytes of path are read, so it need not be
    // terminated.
    if (length < 0 || length >= LOG_FILE_TRANSFER_PATH_SIZE)
        return false;
    std::memcpy(transfer->file_path, path, static_cast<size_t>(length));
    transfer->file_path[length] = '\0';
    return true;
}

int log_file_transfer_create_zip(log_file_transfer_struct *transfer, logger_object_struct *logger) {
    const char *dot = std::strrchr(transfer->file_path, '.');
    // A path whose last dot starts ".zip", ".zipped" as well, is taken as already archived and
    // uploaded as it is.
    if (dot != nullptr && std::strncmp(dot, ZIP_EXTENSION, std::strlen(ZIP_EXTENSION)) == 0)
        return 0;
    char archive[LOG_FILE_TRANSFER_PATH_SIZE];
    // Example: "/r/cm.csv" becomes "/r/cm.csv.zip"; a name that does not fit with its terminator
    // is refused before zip runs.
    const int n = std::snprintf(archive, sizeof archive, "%s%s", transfer->file_path, ZIP_EXTENSION);
    if (n < 0 || n >= static_cast<int>(sizeof archive)) {
        KI_LOG(logger, SYSTEM_ERROR,
               "Zipping log file [%s] return value[%d] failed with system Error code [%d]: the archive's name is "
               "too long",
               transfer->file_path, -1, ENAMETOOLONG);
        return KI_ERROR;
    }
    const char *files[] = {transfer->file_path};
    char reason[LOG_FILE_TRANSFER_REASON_SIZE] = "";
    const int status = log_file_transfer_run_zip(archive, files, 1, reason, sizeof reason);
    if (status != 0) {
        // errno here is what log_file_transfer_run_zip left: the spawn or wait error, or 0 when
        // zip ran and failed.
        KI_LOG(logger, SYSTEM_ERROR, "Zipping log file [%s] return value[%d] failed with system Error code [%d]: %s",
               transfer->file_path, status, errno, reason);
        return KI_ERROR;
    }
    KI_LOG(logger, ACTIVITY, "Log file [%s] successfully zipped into the file [%s]", transfer->file_path,
           archive);
    // The archive's name, with its terminator, replaces the report path, so the upload that
    // follows opens the archive.
    std::memcpy(transfer->file_path, archive, static_cast<size_t>(n) + 1);
    return 0;
}

int zem_agent_data_proc_info_file_transfer_start(zem_agent_data_proc_info_struct *proc,
                                                 shared_queue_struct *output_queue, int market_index,
                                                 int32_t *error_code, int pipe_write_descriptor,
                                                 logger_object_struct *logger) {
    // Returns 0 when the whole file and its trailer were queued, UPLOAD_FAILED with *error_code
    // set for a failed market, KI_EXITED on a reset, and KI_ERROR on a failure of the agent such
    // as a message, queue, semaphore or stat failure.
    log_file_transfer_struct *transfer = proc->log_file_transfer;
    *error_code = 0;
    // A report that is not there, or is a link, is a failed market, not a failed agent: looked at
    // before zip. So is a report whose archive cannot be made.
    if (FILE *report = report_file_open(transfer->file_path, "rb"); report != nullptr) {
        std::fclose(report);
    } else {
        KI_LOG(logger, SYSTEM_ERROR, "Can not open log file [%s].", transfer->file_path);
        *error_code = UPLOAD_FILE_OPEN_ERROR;
        return UPLOAD_FAILED;
    }
    if (log_file_transfer_create_zip(transfer, logger) != 0) {
        KI_LOG(logger, PREV_LEVEL, "log_file_transfer_create_zip failed");
        *error_code = UPLOAD_FILE_OPEN_ERROR;
        return UPLOAD_FAILED;
    }
    // The file to send, the archive or a report already ending in .zip, is opened without
    // following a final symbolic link, and its size comes from this descriptor.
    const int fd = open(transfer->file_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KI_LOG(logger, SYSTEM_ERROR, "Can not open log file [%s].", transfer->file_path);
        *error_code = UPLOAD_FILE_OPEN_ERROR;
        return UPLOAD_FAILED;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        KI_LOG(logger, SYSTEM_ERROR, "stat failed. Error code [%d]. Error Message[%s]", errno, strerror(errno));
        close(fd);
        return KI_ERROR;
    }
    const char *name = base_name(transfer->file_path);
    KI_LOG(logger, EVENT, "Reading data packets from log file with name [%s]", name);

    const zem_info_struct *market = nullptr;
    // An index with no entry in the container gives an empty broker id and box id 0.
    if (proc->zem_info_container != nullptr && market_index >= 0 &&
        market_index < proc->zem_info_container->market_count) {
        market = &proc->zem_info_container->zem_info[market_index];
    }
    char header_body[AGENT_MESSAGE_DATA_AREA_SIZE];
    // Example: with no market entry, index 4 and a 5000-byte "cd.csv.zip", the body is
    // "|0|4|cd.csv.zip|5000".
    const int header_length = std::snprintf(header_body, sizeof header_body, "%s|%hd|%d|%s|%lu",
                                            market != nullptr ? market->broker_id : "",
                                            market != nullptr ? market->box_id : static_cast<int16_t>(0),
                                            market_index, name, static_cast<unsigned long>(status.st_size));
    // The message length counts the terminator; a body whose length reaches the buffer size less
    // one is treated as a failed creation.
    message_struct *header = header_length > 0 && header_length < static_cast<int>(sizeof header_body) - 1
                                 ? upload_message(proc, FILE_UPLOAD_FROM_AGENT_HEADER, 0,
                                                  static_cast<uint16_t>(header_length + 1))
                                 : nullptr;
    if (header == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Creation of message failed.");
        close(fd);
        return KI_ERROR;
    }
    std::memcpy(header->data, header_body, static_cast<size_t>(header_length));
    header->data[header_length] = 0;
    KI_LOG(logger, EVENT, "Sent FILE_UPLOAD_FROM_AGENT_HEADER to network handle [%d] thread ID [%ld].",
           header->fe_nw_handle, static_cast<long>(header->fe_thread_id));
    if (send_upload_message(header, output_queue, pipe_write_descriptor, logger) != KI_SUCCESS) {
        close(fd);
        return KI_ERROR;
    }

    // Each pass sends one full packet as a data message; the first short read ends the file with a
    // trailer.
    for (;;) {
        // One post of the flow-control semaphore per packet; the stop flags between waits.
        for (;;) {
            // A stop request ends the upload as a failed market with ANALYSIS_STOPPED and sends no
            // trailer; a reset ends it as KI_EXITED.
            const abort_kind before = abort_test(proc);
            if (before != NO_ABORT) {
                close(fd);
                if (before == ABORT_EXITED)
                    return KI_EXITED;
                *error_code = ANALYSIS_STOPPED;
                return UPLOAD_FAILED;
            }
            const int waited = ki_sync_info_wait_for_semaphore(proc->flow_control_semaphore, FLOW_CONTROL_WAIT_MS);
            if (waited == KI_WAIT_TIME_OUT)
                continue;
            if (waited != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "Wait for semaphore failed.");
                close(fd);
                return KI_ERROR;
            }
            const abort_kind after = abort_test(proc);
            if (after != NO_ABORT)
                continue;  // the test at the top ends the upload
            // Link record 0 must allow invitations; when it does not, the post just taken is spent
            // and another is awaited, so each packet waits for both.
            if (proc->allow_invitations_flag == nullptr || proc->allow_invitations_flag[0].load() != 0)
                break;
        }
        uint8_t packet[FILE_UPLOAD_PACKET_SIZE];
        int read_total = 0;
        bool read_error = false;
        // read may return less than asked; reads repeat until a full packet, the end of the file
        // or an error, and an interrupted read is retried.
        while (read_total < FILE_UPLOAD_PACKET_SIZE) {
            const ssize_t n = read(fd, packet + read_total, static_cast<size_t>(FILE_UPLOAD_PACKET_SIZE - read_total));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                read_error = true;
                break;
            }
            if (n == 0)
                break;
            read_total += static_cast<int>(n);
        }
        if (read_total == FILE_UPLOAD_PACKET_SIZE) {
            // *error_code is still 0 here, since nothing on this path has set it yet.
            message_struct *data = upload_message(proc, FILE_UPLOAD_FROM_AGENT_DATA, *error_code,
                                                  FILE_UPLOAD_PACKET_SIZE);
            if (data == nullptr) {
                KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
                close(fd);
                return KI_ERROR;
            }
            std::memcpy(data->data, packet, FILE_UPLOAD_PACKET_SIZE);
            if (send_upload_message(data, output_queue, pipe_write_descriptor, logger) != KI_SUCCESS) {
                close(fd);
                return KI_ERROR;
            }
            continue;
        }
        // After a read error the bytes already read are dropped and the trailer goes out empty,
        // carrying UPLOAD_FILE_READ_ERROR.
        if (read_error) {
            KI_LOG(logger, SYSTEM_ERROR, "Log file reading failed. Error code [%d]", errno);
            *error_code = UPLOAD_FILE_READ_ERROR;
            read_total = 0;
        }
        close(fd);
        // Example: a file two and a half packets long gives two data messages and a trailer
        // holding the last half packet; a file of exactly two packets gives a trailer of length 0.
        message_struct *trailer =
            upload_message(proc, FILE_UPLOAD_FROM_AGENT_TRAILER, *error_code, static_cast<uint16_t>(read_total));
        if (trailer == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
            return KI_ERROR;
        }
        if (read_total > 0)
            std::memcpy(trailer->data, packet, static_cast<size_t>(read_total));
        KI_LOG(logger, EVENT, "Sent FILE_UPLOAD_FROM_AGENT_TRAILER witherror code [%d] to QUELM.", *error_code);
        if (send_upload_message(trailer, output_queue, pipe_write_descriptor, logger) != KI_SUCCESS)
            return KI_ERROR;
        // The error code decides the result: 0 only when every byte was read.
        return *error_code != 0 ? UPLOAD_FAILED : 0;
    }
}
