// Session-id copies, host time conversion and the engine sessions' files.
#include "fix_network_handle/fix_session_utils.h"

#include <strings.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <quickfix/Acceptor.h>
#include <quickfix/Session.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_acceptor.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_files.h"
#include "ki_status.h"

// Converts seconds counted from the host epoch to a FIX timestamp by adding
// FIX_HOST_EPOCH_UNIX_OFFSET, so host second 0 becomes Unix second FIX_HOST_EPOCH_UNIX_OFFSET; if
// gmtime_r cannot break the value down, the timestamp of host second 0 is returned instead of an
// error.
FIX::UtcTimeStamp fixUtcTimeStampFromHostSeconds(int64_t host_seconds) {
    const time_t unix_seconds = static_cast<time_t>(host_seconds + FIX_HOST_EPOCH_UNIX_OFFSET);
    struct tm broken_down;
    if (gmtime_r(&unix_seconds, &broken_down) == nullptr)
        return FIX::UtcTimeStamp(static_cast<time_t>(FIX_HOST_EPOCH_UNIX_OFFSET));
    return FIX::UtcTimeStamp(&broken_down);
}

FIX::UtcTimeStamp fixNwInfoGetUTCTimeStampFromHostJiffy(double host_jiffies) {
    // The double only carries eight raw bytes: memcpy copies its bit pattern, get_be64 reads those
    // bytes as a big-endian integer, and integer division by FIX_HOST_JIFFIES_PER_SECOND drops any
    // part second, truncating toward zero.
    uint8_t bytes[sizeof host_jiffies];
    std::memcpy(bytes, &host_jiffies, sizeof bytes);
    const int64_t jiffies = static_cast<int64_t>(get_be64(bytes));
    return fixUtcTimeStampFromHostSeconds(jiffies / FIX_HOST_JIFFIES_PER_SECOND);
}

FIX::UtcTimeStamp fixNwInfoGetUTCTimeStampFromHostSeconds(long host_seconds) {
    // Only the low 32 bits of host_seconds survive; they are laid out with put_host32, read back
    // as big-endian and taken as signed, so a top bit set after that read gives a time before the
    // host epoch.
    uint8_t bytes[4];
    put_host32(bytes, static_cast<uint32_t>(host_seconds));
    return fixUtcTimeStampFromHostSeconds(static_cast<int32_t>(get_be32(bytes)));
}

// On KI_SUCCESS *copy owns a new SessionID the caller must delete; on any other result *copy is
// left untouched. A null source or a FIX, log or other standard exception gives KI_INCOMPLETE, and
// only an allocation failure gives KI_ERROR.
int fixNwInfoGetCopyOfSessionId(const FIX::SessionID *source, FIX::SessionID **copy, logger_object_struct *logger) {
    if (source == nullptr) {
        KI_LOG(logger, BUSINESS_ERROR, "Source session id is NULL");
        return KI_INCOMPLETE;
    }
    try {
        char begin_string[FIX_SESSION_ID_TEXT_MAX + 1];
        char sender_comp_id[FIX_SESSION_ID_TEXT_MAX + 1];
        char target_comp_id[FIX_SESSION_ID_TEXT_MAX + 1];
        // Each field is checked against FIX_SESSION_ID_TEXT_MAX and copied into its own buffer;
        // the last argument is the field's FIX tag number.
        fixNwInfoValidateAndGetString(source->getBeginString(), begin_string, FIX_SESSION_ID_TEXT_MAX, 8);
        fixNwInfoValidateAndGetString(source->getSenderCompID(), sender_comp_id, FIX_SESSION_ID_TEXT_MAX, 49);
        fixNwInfoValidateAndGetString(source->getTargetCompID(), target_comp_id, FIX_SESSION_ID_TEXT_MAX, 56);
        const std::string &qualifier = source->getSessionQualifier();
        // The qualifier is only length-checked and is passed through as it stands.
        fixNwInfoValidateUpperValue(static_cast<unsigned int>(qualifier.size()), FIX_SESSION_ID_TEXT_MAX, 0);

        // Each text is cut to the source field's own length instead of stopping at a terminator.
        FIX::SessionID *made = new (std::nothrow) FIX::SessionID(
            std::string(begin_string, source->getBeginString().getString().size()),
            std::string(sender_comp_id, source->getSenderCompID().getString().size()),
            std::string(target_comp_id, source->getTargetCompID().getString().size()), qualifier);
        if (made == nullptr) {
            KI_LOG(logger, BUSINESS_ERROR, "System Function new() returns NULL for creating new session id");
            return KI_ERROR;
        }
        *copy = made;
        return KI_SUCCESS;
    } catch (const LogException &exception) {
        KI_LOG(logger, BUSINESS_ERROR, "Found log exception [%s]", exception.what());
    } catch (const FIX::Exception &exception) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception [%s]", exception.what());
    } catch (const std::bad_alloc &) {
        // The texts of the copy could not be allocated: as a failed new.
        KI_LOG(logger, BUSINESS_ERROR, "System Function new() returns NULL for creating new session id");
        return KI_ERROR;
    } catch (const std::exception &exception) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception [%s]", exception.what());
    }
    return KI_INCOMPLETE;
}

// Null-tolerant so a failed lookupSession falls through to the callers' null checks.
FIX::Log *fixNwInfogetSessionLog(FIX::Session *session) {
    return session == nullptr ? nullptr : FIX::getSessionLog(session);
}

FIX::MessageStore *fixNwInfogetSessionStore(FIX::Session *session) {
    return session == nullptr ? nullptr : FIX::getSessionStore(session);
}

void fixNwInfoDeleteSessionStoreFile(const FIX::SessionID &session_id) {
    // Only a session that lookupSession finds has a store; otherwise nothing is removed.
    FIX::MessageStore *store = fixNwInfogetSessionStore(FIX::Session::lookupSession(session_id));
    if (store == nullptr)
        return;
    std::unique_ptr<std::vector<std::string>> files = FIX::getStoreFiles(store);
    if (!files)
        return;
    // The store offers no close; its open handles keep the unlinked files until it is destroyed.
    for (const std::string &file : *files) std::remove(file.c_str());
}

namespace {

// Holds a file log's lock while its streams and names change under the threads that write to it.
class log_files_guard {
  public:
    // A log without a mutex is changed unlocked; the mutex is recursive, so a thread already
    // holding it does not deadlock.
    explicit log_files_guard(FIX::Log *log) : mutex_(FIX::getLogMutex(log)) {
        if (mutex_ != nullptr)
            mutex_->lock();
    }
    ~log_files_guard() {
        if (mutex_ != nullptr)
            mutex_->unlock();
    }
    // Copying would unlock the same mutex twice.
    log_files_guard(const log_files_guard &) = delete;
    log_files_guard &operator=(const log_files_guard &) = delete;

  private:
    std::recursive_mutex *mutex_;
};

}  // namespace

void fixNwInfoDeleteSessionLogFile(const FIX::SessionID &session_id) {
    // Both streams are closed under the lock before their files are removed, and are not reopened
    // here.
    FIX::Log *log = fixNwInfogetSessionLog(FIX::Session::lookupSession(session_id));
    if (log == nullptr)
        return;
    log_files_guard hold(log);
    FIX::LogFileStream *message_stream = FIX::getMessageStream(log);
    FIX::LogFileStream *event_stream = FIX::getEventStream(log);
    std::string *message_file = FIX::getMessageFile(log);
    std::string *event_file = FIX::getEventFile(log);
    // If any accessor yields null, neither file is touched.
    if (message_stream == nullptr || event_stream == nullptr || message_file == nullptr || event_file == nullptr)
        return;
    message_stream->close();
    event_stream->close();
    std::remove(message_file->c_str());
    std::remove(event_file->c_str());
}

namespace {

// Renames a "<prefix><YYYYMMDD><.ext>" file to today's date when its date is older, reopening
// the stream afresh under the new name; any other name stays.
void fix_log_file_roll_over(std::string &file_name, FIX::LogFileStream &stream, const std::string &today) {
    std::string prefix;
    std::string date;
    std::string suffix;
    try {
        fixNwInfotokonizeFileName(file_name, prefix, date, suffix);
    } catch (const std::out_of_range &) {
        return;  // fewer than 8 characters before the last "."
    }
    // YYYYMMDD has fixed width, so comparing as text orders by date: only a stored date sorting
    // before today's renames the file; an equal or later date, or a date part that is not 8
    // characters long, leaves it.
    if (date.size() != 8 || strcasecmp(today.c_str(), date.c_str()) <= 0)
        return;
    // The log's stored name changes before the reopen, so later writers see the new name.
    file_name = prefix + today + suffix;
    stream.close();
    if (stream.fail())
        return;
    FIX::openLogStream(stream, file_name, true);
}

}  // namespace

void fixNwInfoinitLogs(FIX::Log *log) {
    if (log == nullptr)
        return;
    // Today's date is read once, so both files roll to the same date.
    const std::string today = fixNwInfogetTodaysDate();
    // The lock covers both rollovers, so writers never see one stream renamed and the other not.
    log_files_guard hold(log);
    std::string *message_file = FIX::getMessageFile(log);
    std::string *event_file = FIX::getEventFile(log);
    FIX::LogFileStream *message_stream = FIX::getMessageStream(log);
    FIX::LogFileStream *event_stream = FIX::getEventStream(log);
    if (message_file == nullptr || event_file == nullptr || message_stream == nullptr || event_stream == nullptr)
        return;
    fix_log_file_roll_over(*message_file, *message_stream, today);
    fix_log_file_roll_over(*event_file, *event_stream, today);
}

int fixNwInfomonitorlogfiles(FIX::SessionID *const *session_id_list, int count, logger_object_struct *logger) {
    // Reset before the loop, so every log message below goes through the reinitialized logger.
    logger_object_reinitialize(logger);
    for (int i = 0; i < count; ++i) {
        FIX::SessionID *copy = nullptr;
        // Works on a copy and deletes it after use; a null or invalid id is skipped.
        const int status = fixNwInfoGetCopyOfSessionId(session_id_list[i], &copy, logger);
        if (status == KI_ERROR) {
            log_message(logger_object_init_log_message_info(logger, PREV_LEVEL, "fixNwInfoLoggerObjectReinitialize",
                                                            __FILE__, __LINE__),
                        "fixNwInfoGetCopyOfSessionId failed");
            // An allocation failure stops the pass, leaving the remaining sessions' logs unrolled;
            // a count of zero or less returns KI_SUCCESS at once.
            return KI_ERROR;
        }
        if (status != KI_SUCCESS)
            continue;
        // A session that is not registered yields a null log, which fixNwInfoinitLogs ignores.
        fixNwInfoinitLogs(fixNwInfogetSessionLog(FIX::Session::lookupSession(*copy)));
        delete copy;
    }
    return KI_SUCCESS;
}

int fixNwInfoCheckRecvThreadStatus(FIX::Acceptor *acceptor) {
    if (acceptor == nullptr || acceptor->isStopped())
        return KI_ERROR;
    // The front end's own acceptor also counts as stopped once its thread has failed.
    FIX::ExtSocketAcceptor *own = dynamic_cast<FIX::ExtSocketAcceptor *>(acceptor);
    return own != nullptr && !own->running() ? KI_ERROR : KI_SUCCESS;
}
