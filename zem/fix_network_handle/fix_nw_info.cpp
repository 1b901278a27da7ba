// The FIX application object: creation and destruction, the engine callbacks, admission of
// application messages under the in-flight limit, the Logout and reject senders.
#include "fix_network_handle/fix_nw_info.h"

#include <memory>
#include <new>

#include <quickfix/FieldConvertors.h>
#include <quickfix/Session.h>
#include <quickfix/fix42/BusinessMessageReject.h>
#include <quickfix/fix42/Reject.h>

#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/stop_drain.h"
#include "fix_network_handle/fix_engine_acceptor.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_engine_files.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_status.h"

namespace {

// RefSeqNum of a reject: the refused message's MsgSeqNum as an integer.
int refSeqNum(const FIX::MsgSeqNum &msg_seq_num) {
    // Throws IncorrectDataFormat when the MsgSeqNum text is not an integer, so the reject senders
    // can throw before anything is sent.
    int value = 0;
    if (!FIX::IntConvertor::convert(msg_seq_num.getString(), value)) throw FIX::IncorrectDataFormat();
    return value;
}

}  // namespace

// Every owned member starts null so destroyMembers can run at any point of a failed construction.
// A null settings path becomes "", and fixNwInfoStartAcceptor later refuses to start with it.
FixNwInfoClass::FixNwInfoClass(int16_t flow_control_count, const char *fix_settings_path_text,
                               shared_queue_struct *user_session_queue_p, shared_queue_struct *box_comm_queue_p,
                               shared_queue_struct *interface_queue_p, uint16_t max_tws_clients,
                               std::atomic<int16_t> *reset_flag_p, std::atomic<int16_t> *allow_invitations_flag,
                               std::atomic<int16_t> *recovery_queue_overflow,
                               std::atomic<int16_t> *abnormal_state_flag,
                               std::atomic<int16_t> *session_recovery_flag,
                               std::atomic<int16_t> *user_logoff_in_progress,
                               std::atomic<int16_t> *day_change_flag_p, ki_sync_info_struct *user_session_semaphore_p,
                               ki_sync_info_struct *box_comm_semaphore_p, logger_object_struct *logger_p)
    : current_session_index(FIX_NO_SESSION_INDEX),
      user_session_queue(user_session_queue_p),
      jd_output_request_queue(nullptr),
      journal_request_queue(nullptr),
      box_comm_queue(box_comm_queue_p),
      interface_queue(interface_queue_p),
      fix_client_list(nullptr),
      fix_critical_section(nullptr),
      reset_flag(reset_flag_p),
      user_session_semaphore(user_session_semaphore_p),
      box_comm_semaphore(box_comm_semaphore_p),
      logger(logger_p),
      session_settings(nullptr),
      message_store_factory(nullptr),
      log_factory(nullptr),
      acceptor(nullptr),
      session_id_list(nullptr),
      session_id_count(0),
      session_id_capacity(max_tws_clients),
      fix_settings_path(fix_settings_path_text != nullptr ? fix_settings_path_text : ""),
      day_change_flag(day_change_flag_p),
      acceptor_started(false),
      closing(false),
      sessions_ended(false) {
    try {
        // Allocates at least one zero-initialized slot, even when max_tws_clients is 0.
        session_id_list = new FIX::SessionID *[max_tws_clients > 0 ? max_tws_clients : 1]();
        jd_output_request_queue = queue_create();
        if (jd_output_request_queue == nullptr) throw LogException("queue_create() failed for jd_output_request_queue.");
        journal_request_queue = queue_create();
        if (journal_request_queue == nullptr) throw LogException("queue_create() failed.");
        // The session table receives the shared flags that refillInFlightCounts later reads per
        // link and per client.
        fix_client_list = new FixSessionInfoContainerClass(flow_control_count, max_tws_clients, allow_invitations_flag,
                                                           recovery_queue_overflow, abnormal_state_flag,
                                                           session_recovery_flag, user_logoff_in_progress, logger);
        fix_critical_section = ki_sync_info_create(KI_CRITICAL_SECTION, 0);
        if (fix_critical_section == nullptr) throw LogException("ki_sync_info_create fail");
    } catch (...) {
        // Frees whatever was built before the failure and rethrows. fix_nw_info_create turns a
        // LogException or bad_alloc into a null result.
        destroyMembers();
        throw;
    }
}

FixNwInfoClass::~FixNwInfoClass() { destroyMembers(); }

// The constructor's failure path uses this too, so each step checks for null and resets its member
// afterwards. The acceptor is stopped and deleted before the session table its callbacks use and
// before the settings and factories it holds by reference.
void FixNwInfoClass::destroyMembers() {
    // The engine's last logouts find the object closing: no notification goes anywhere.
    closing.store(true);
    if (acceptor != nullptr) {
        // Logs the sessions out while the acceptor still runs. endSessions does nothing if the
        // acceptor never started or the sessions have already ended.
        endSessions();
        acceptor->stop(true);
        delete acceptor;
        acceptor = nullptr;
    }
    delete fix_client_list;
    fix_client_list = nullptr;
    delete session_settings;
    session_settings = nullptr;
    delete message_store_factory;
    message_store_factory = nullptr;
    delete log_factory;
    log_factory = nullptr;
    if (session_id_list != nullptr) {
        // Deletes the session ID copies that onCreate stored.
        for (int i = 0; i < session_id_count; ++i) delete session_id_list[i];
        delete[] session_id_list;
        session_id_list = nullptr;
        session_id_count = 0;
    }
    if (fix_critical_section != nullptr) {
        ki_sync_info_destroy(fix_critical_section);
        fix_critical_section = nullptr;
    }
    // Held responses still own their messages, so those messages are destroyed here rather than
    // queued.
    for (held_response &held : held_responses) message_destroy(held.message);
    held_responses.clear();
    if (jd_output_request_queue != nullptr) message_queue_destroy(jd_output_request_queue);
    if (journal_request_queue != nullptr) message_queue_destroy(journal_request_queue);
    jd_output_request_queue = nullptr;
    journal_request_queue = nullptr;
}

// True once the shared reset flag is 1 or destruction has begun. Callbacks test it both before and
// after taking the lock.
bool FixNwInfoClass::stopped() const { return reset_flag->load() == 1 || closing.load(); }

// A failure to lock raises the reset flag and returns false.
bool FixNwInfoClass::enterCriticalSection() {
    if (ki_sync_info_enter_critical_section(fix_critical_section) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
        reset_flag->store(1);
        return false;
    }
    return true;
}

// A failure to unlock likewise raises the reset flag and returns false.
bool FixNwInfoClass::leaveCriticalSection() {
    if (ki_sync_info_leave_critical_section(fix_critical_section) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_leave_critical_section failed");
        reset_flag->store(1);
        return false;
    }
    return true;
}

// The flag is raised first, so the stop holds even if logging throws. If toString throws, the
// message is logged without the session.
void FixNwInfoClass::onUnexpectedException(const FIX::SessionID &session_id, const char *what) {
    reset_flag->store(1);
    try {
        KI_LOG(logger, SYSTEM_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), what);
    } catch (std::exception &) {
        KI_LOG(logger, SYSTEM_ERROR, "Found exception, exception message [%s]", what);
    }
}

// Acts only when the flag is 1. It rechecks the log files of every stored session, raises the
// reset flag if that fails, and clears the day-change flag either way.
void FixNwInfoClass::checkDayChange() {
    if (day_change_flag == nullptr || day_change_flag->load() != 1) return;
    if (fixNwInfomonitorlogfiles(session_id_list, session_id_count, logger) == KI_ERROR) reset_flag->store(1);
    day_change_flag->store(0);
}

// Returns a VESK_MESSAGE that the caller owns, or null after raising the reset flag.
message_struct *FixNwInfoClass::createConsoleEvent(uint16_t reason, int32_t user_id) {
    message_struct *event = message_create(0, VESK_MESSAGE);
    if (event == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
        reset_flag->store(1);
        return nullptr;
    }
    event->reason_code = reason;
    event->user_id = user_id;
    return event;
}

// Takes ownership of event: on insert failure it destroys the event and raises the reset flag.
void FixNwInfoClass::postConsoleEvent(message_struct *event) {
    if (shared_queue_insert_single_element(interface_queue, event) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "insertion to shared queue failed.");
        message_destroy(event);
        reset_flag->store(1);
    }
}

// Creates and posts in one step, for callers that need no work in between.
void FixNwInfoClass::sendConsoleEvent(uint16_t reason, int32_t user_id) {
    message_struct *event = createConsoleEvent(reason, user_id);
    if (event == nullptr) return;
    KI_LOG(logger, EVENT, "Sent VESK_MESSAGE to Interface Thread with reason code [%d].", reason);
    postConsoleEvent(event);
}

// ---- Engine callbacks

void FixNwInfoClass::onCreate(const FIX::SessionID &session_id) {
    // Skips the dummy session, any session the engine cannot find, and any session beyond
    // max_sessions; only a successful copy is stored and counted. A FIX::Exception is logged and
    // not passed back to the engine.
    try {
        const std::string &target = session_id.getTargetCompID().getValue();
        if (target == ZEM_FIX_DUMMY_SESSION) {
            KI_LOG(logger, EVENT,
                   "No FIX session defined in the config file. Hence created the dummy session [%s]", target.c_str());
            return;
        }
        if (FIX::Session::lookupSession(session_id) == nullptr) {
            KI_LOG(logger, SYSTEM_ERROR, "lookupSession returns NULL for session id[%s]",
                   session_id.toString().c_str());
            return;
        }
        // The network handle is cleared for every real session, including one that then exceeds
        // the limit.
        FIX::setSessionNwHandle(session_id, FIX_NO_NW_HANDLE);
        if (session_id_count >= fix_client_list->max_sessions) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Surely config files changed manually as the Maximum session creation limit  [%d] has reached. "
                   "Hence newsession id is [%s] not added into logger object",
                   fix_client_list->max_sessions, session_id.toString().c_str());
            return;
        }
        FIX::SessionID *copy = nullptr;
        int status = fixNwInfoGetCopyOfSessionId(&session_id, &copy, logger);
        if (status == KI_SUCCESS) {
            // The check above keeps session_id_count within max_sessions. A status other than
            // KI_SUCCESS or KI_ERROR stores nothing and raises nothing.
            session_id_list[session_id_count++] = copy;
            KI_LOG(logger, EVENT, "Session created for session id [%s]", session_id.toString().c_str());
        } else if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "fixNwInfoGetCopyOfSessionId failed");
            reset_flag->store(1);
        }
    } catch (FIX::Exception &error) {
        KI_LOG(logger, SYSTEM_ERROR, "Found Exception [%s] for session id[%s]", error.what(),
               session_id.toString().c_str());
    }
}

void FixNwInfoClass::onLogon(const FIX::SessionID &) {}

void FixNwInfoClass::toAdmin(FIX::Message &, const FIX::SessionID &) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
void FixNwInfoClass::toApp(FIX::Message &, const FIX::SessionID &) throw(FIX::DoNotSend) {}

// While stopping, only a Logon is answered (with a Logout); other admin messages return with no
// effect. stopped() is tested first so a stopping gateway does not wait for the lock.
void FixNwInfoClass::fromAdmin(const FIX::Message &message, const FIX::SessionID &session_id) throw(
    FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon) {
    if (stopped()) {
        refuseLogonAtStop(message, session_id);
        return;
    }
    CriticalSectionGuard guard(*this);
    // If the lock could not be taken, the message is dropped.
    if (!guard.held()) return;
    // Seen again under the lock: a Logon that waited for it while the gateway stopped would
    // queue a sign-on that nobody takes any more.
    if (stopped()) {
        refuseLogonAtStop(message, session_id);
        return;
    }
    checkDayChange();
    // crack dispatches to the onMessage overloads, e.g. a Logout goes to the one below that
    // records the user-logoff reason.
    FIX::MessageCracker::crack(message, session_id);
}

// Admits one application message under the lock. fixNwInfoProcessSession decides, and the message
// is either cracked to its handler or answered with a Business Message Reject naming the cause.
// current_session_index holds the client's slot only during this call.
void FixNwInfoClass::fromApp(const FIX::Message &message, const FIX::SessionID &session_id) throw(
    FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType) {
    if (stopped()) {
        refuseAtStop(message, session_id);
        return;
    }
    CriticalSectionGuard guard(*this);
    if (!guard.held()) return;
    // Seen again under the lock: closeIntake relies on no request being queued after it.
    if (stopped()) {
        refuseAtStop(message, session_id);
        return;
    }
    try {
        try {
            checkDayChange();
            // Cleared before admission so a handler never sees the previous message's slot.
            current_session_index = FIX_NO_SESSION_INDEX;
            FIX::MsgType msg_type;
            FIX::MsgSeqNum msg_seq_num;
            message.getHeader().getField(msg_type);
            message.getHeader().getField(msg_seq_num);
            int status = fixNwInfoProcessSession(session_id, &current_session_index, logger);
            // For a signed-on client, only a TradingSessionStatusRequest passes. Any other type on
            // that status gets the "Expecting System Information In" reject.
            if (status == KI_SUCCESS || (status == FIX_ADMIT_EXPECT_TRADING_STATUS &&
                                         msg_type.getValue() == FIX::MsgType_TradingSessionStatusRequest)) {
                FIX::MessageCracker::crack(message, session_id);
            } else {
                rejectUnadmitted(status, session_id, msg_type, msg_seq_num);
            }
        } catch (FIX::Exception &error) {
            // FIX exceptions other than IncorrectDataFormat, such as the UnsupportedMessageType
            // thrown by the generic onMessage, are only logged: no reject is sent and nothing
            // stops.
            KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
                   session_id.toString().c_str(), error.what());
            // A value that does not convert is the engine's to answer, with a session-level Reject
            // naming the tag (as for a malformed typed field it checks itself); the session carries on.
            if (dynamic_cast<FIX::IncorrectDataFormat *>(&error) != nullptr) {
                // Cleared here because the rethrow skips the reset at the end of the function.
                current_session_index = FIX_NO_SESSION_INDEX;
                throw;
            }
        }
    } catch (FIX::IncorrectDataFormat &) {
        // Caught ahead of std::exception, so a bad value reaches the engine without stopping the
        // gateway.
        throw;
    } catch (std::exception &error) {
        // Any other std::exception raises the reset flag.
        onUnexpectedException(session_id, error.what());
    }
    current_session_index = FIX_NO_SESSION_INDEX;
}
#pragma GCC diagnostic pop

// A request that arrives during the stop gets a Business Message Reject with reason 4 and the
// not-ready text. Failures, including a sequence number that does not convert, are only logged.
void FixNwInfoClass::refuseAtStop(const FIX::Message &message, const FIX::SessionID &session_id) {
    try {
        FIX::MsgType msg_type;
        FIX::MsgSeqNum msg_seq_num;
        message.getHeader().getField(msg_type);
        message.getHeader().getField(msg_seq_num);
        KI_LOG(logger, EVENT, "The gateway is stopping: refusing the message of type [%s] for Session id [%s]",
               msg_type.getString().c_str(), session_id.toString().c_str());
        fixNwInfoSendBusinessReject(session_id, msg_type, msg_seq_num,
                                    FIX::Text("System is not ready to accept requests."),
                                    FIX::BusinessRejectReason(4));
    } catch (std::exception &error) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
    }
}

// A Logon that arrives during the stop is answered with a Logout; any other admin message gets
// nothing.
void FixNwInfoClass::refuseLogonAtStop(const FIX::Message &message, const FIX::SessionID &session_id) {
    try {
        if (message.getHeader().getField(FIX::FIELD::MsgType) != FIX::MsgType_Logon) return;
        KI_LOG(logger, EVENT, "The gateway is stopping: refusing the Logon of Session id [%s]",
               session_id.toString().c_str());
        fixNwInfoLogoutTheUser(session_id, FIX::Text("System is not ready to accept requests."));
    } catch (std::exception &error) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
    }
}

// Takes the lock and drops it at once, so it returns only after any callback already inside has
// finished. Provided stopped() is already true, later callbacks refuse under the lock and nothing
// is queued after this returns.
void FixNwInfoClass::closeIntake() { CriticalSectionGuard guard(*this); }

void FixNwInfoClass::endSessions() {
    // Runs once: exchange sets sessions_ended, so a second caller sees true and returns. Only an
    // ExtSocketAcceptor can end sessions; with any other acceptor type nothing is sent.
    if (!acceptor_started.load() || sessions_ended.exchange(true)) return;
    if (auto *own = dynamic_cast<FIX::ExtSocketAcceptor *>(acceptor))
        own->endSessions(FIX_STOP_LOGOUT_TEXT, FIX_STOP_LOGOUT_WAIT_MS, ZEM_STOP_CLOSE_LIMIT_MS);
}

// Maps an admission status to the text and reason of a Business Message Reject. An unknown status
// is logged, and no reject is sent.
void FixNwInfoClass::rejectUnadmitted(int status, const FIX::SessionID &session_id, const FIX::MsgType &msg_type,
                                      const FIX::MsgSeqNum &msg_seq_num) {
    const std::string id = session_id.toString();
    // Points into msg_type's string, which outlives this call.
    const char *type = msg_type.getString().c_str();
    const char *text = nullptr;
    // A one-digit string, turned into the reason below by reason[0] - '0': "4" gives 4, and the
    // default "0" gives 0.
    const char *reason = "0";
    switch (status) {
    case KI_DISCARD:
        KI_LOG(logger, ACTIVITY,
               "fixNwInfoProcessSession return KI_DISCARD for Session id [%s] in fix_client_list.Hence discarding the "
               "message of type[%s] ",
               id.c_str(), type);
        text = "System is not ready to accept requests.";
        reason = "4";
        break;
    case FIX_ADMIT_LOGON_IN_PROGRESS:
        KI_LOG(logger, EVENT,
               "user logon is in progress for Session id [%s] in fix client list.Hence discarding the message of "
               "type[%s] ",
               id.c_str(), type);
        text = "User Logon is in Progress";
        break;
    case FIX_ADMIT_EXPECT_TRADING_STATUS:
        KI_LOG(logger, EVENT,
               "Expecting System Information In message for Session id [%s]Hence discarding the message of type[%s] ",
               id.c_str(), type);
        text = "Message type Invalid, Expecting System Information In(35=g)";
        break;
    case FIX_ADMIT_JOURNAL_DOWNLOAD:
        KI_LOG(logger, EVENT,
               "Journal Download in progress for Session id [%s] in fix client list.Hence discarding the message of "
               "type[%s] ",
               id.c_str(), type);
        text = "Journal Download In Progress";
        break;
    case KI_NOT_FOUND:
        KI_LOG(logger, EVENT,
               " Session id [%s] not found in fix client list.Hence discarding the message of type [%s]", id.c_str(),
               type);
        text = "Session Not Found";
        break;
    default:
        KI_LOG(logger, EVENT, "Unknown return status[%d] by fixNwInfoProcessSession() Hence discarding the message of type[%s] ",
               status, type);
        return;
    }
    fixNwInfoSendBusinessReject(session_id, msg_type, msg_seq_num, FIX::Text(text),
                                FIX::BusinessRejectReason(reason[0] - '0'));
}

// Records a client-requested logout so that logoutLocked reports REASON_USER_LOGOFF_REQUESTED
// rather than a plain disconnection. An unknown session is ignored.
void FixNwInfoClass::onMessage(const FIX42::Logout &, const FIX::SessionID &session_id) {
    uint16_t slot = 0;
    if (fix_client_list->fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY, session_id, 0,
                                                         &slot, logger) == KI_SUCCESS) {
        fix_client_list->fix_session_info[slot].reason_code = REASON_USER_LOGOFF_REQUESTED;
    }
}

// Routes the three custom message types by MsgType; any other type throws UnsupportedMessageType.
void FixNwInfoClass::onMessage(const FIX42::Message &message, const FIX::SessionID &session_id) {
    const std::string &type = message.getHeader().getField(FIX::FIELD::MsgType);
    if (type == FIX42::MsgType_SpreadMultiLegSingle) {
        onMessage(static_cast<const FIX42::SpreadMultiLegSingle &>(message), session_id);
    } else if (type == FIX42::MsgType_SpreadCancelReplaceRequest) {
        onMessage(static_cast<const FIX42::SpreadCancelReplaceRequest &>(message), session_id);
    } else if (type == FIX42::MsgType_PositionMaintenanceRequest) {
        onMessage(static_cast<const FIX42::PositionMaintenanceRequest &>(message), session_id);
    } else {
        throw FIX::UnsupportedMessageType();
    }
}

// Once stopped, a logout changes no record and posts nothing.
void FixNwInfoClass::onLogout(const FIX::SessionID &session_id) {
    if (stopped()) return;
    CriticalSectionGuard guard(*this);
    if (!guard.held()) return;
    try {
        logoutLocked(session_id, guard);
    } catch (FIX::Exception &) {
        // FIX exceptions go back to the engine; any other exception raises the reset flag.
        throw;
    } catch (std::exception &error) {
        onUnexpectedException(session_id, error.what());
    }
}

// Runs with the lock held and may release it early through guard, so queue posts happen outside
// the lock. There are three outcomes: a pending sign-on frees the slot at once, a slot already
// being cleaned up is left alone, and otherwise CLIENT_DISCONNECTED goes to the user session
// queue.
void FixNwInfoClass::logoutLocked(const FIX::SessionID &session_id, CriticalSectionGuard &guard) {
    const std::string id = session_id.toString();
    uint16_t slot = 0;
    if (fix_client_list->fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY, session_id, 0,
                                                         &slot, logger) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Session id [%s] not found in the fix_client_list, Hence not sending the notification",
               id.c_str());
        return;
    }
    KI_LOG(logger, EVENT, "Received onLogout for Session id [%s],", id.c_str());
    fix_session_info_struct &record = fix_client_list->fix_session_info[slot];

    // The console event is created under the lock but posted only after the lock is released. If
    // releasing fails, the event is destroyed unsent.
    if (record.signon_pending == 1) {
        // The sign-on never reached the user session module: free the client at once.
        if (!FIX::setSessionNwHandle(session_id, FIX_NO_NW_HANDLE))
            KI_LOG(logger, SYSTEM_ERROR, "lookupSession() : Session id[%s] Not Found", id.c_str());
        message_struct *event = createConsoleEvent(REASON_CLIENT_DISCONNECTED, record.user_id);
        if (event != nullptr)
            KI_LOG(logger, EVENT, "Sent VESK_MESSAGE for user id [%ld] to Interface Thread with reasoncode [%d].",
                   static_cast<long>(record.user_id), static_cast<int>(REASON_CLIENT_DISCONNECTED));
        fix_client_list->fixSessionInfoContainerCleanupSession(slot, logger);
        if (!guard.leave()) {
            if (event != nullptr) message_destroy(event);
            return;
        }
        if (event != nullptr) postConsoleEvent(event);
        return;
    }
    // Further logouts for the same slot do nothing while the first cleanup runs.
    if (record.cleanup_in_progress == 1) {
        KI_LOG(logger, EVENT, "Session cleanup is in progress for Session id [%s],", id.c_str());
        return;
    }

    // Owned here until the queue takes it, whatever is thrown meanwhile.
    std::unique_ptr<message_struct, void (*)(message_struct *)> owned(message_create(0, CLIENT_DISCONNECTED),
                                                                      message_destroy);
    message_struct *notification = owned.get();
    if (notification == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed.");
        reset_flag->store(1);
        return;
    }
    notification->message_type = 1;
    notification->tws_nw_handle = record.fix_nw_handle;
    // Global index of the client: index_base 100 and slot 3 give 103.
    notification->tws_index = static_cast<uint16_t>(fix_client_list->index_base + slot);
    // A reason recorded earlier, e.g. by a Logout or by the slow-client handler, wins. A stored 0
    // means no reason, so REASON_CLIENT_DISCONNECTED is sent.
    notification->reason_code = record.reason_code != 0 ? static_cast<uint16_t>(record.reason_code)
                                                        : static_cast<uint16_t>(REASON_CLIENT_DISCONNECTED);
    // Set under the lock, so from now on fixNwInfoProcessSession discards this client's requests
    // and a repeated logout stops at the check above.
    record.cleanup_in_progress = 1;
    if (!FIX::setSessionNwHandle(session_id, FIX_NO_NW_HANDLE))
        KI_LOG(logger, SYSTEM_ERROR, "lookupSession() : Session id [%s] Not Found", id.c_str());
    // If releasing the lock fails, owned destroys the notification and nothing is sent.
    if (!guard.leave()) return;
    KI_LOG(logger, EVENT,
           "Sent CLIENT_DISCONNECTED notification for fix nw handle [%d] and fix session index [%u].reason code [%d]",
           notification->tws_nw_handle, static_cast<unsigned>(slot), static_cast<int>(notification->reason_code));
    // Posts the semaphore along with the insert. Only a successful insert hands the message over.
    if (shared_queue_insert_single_element_with_sempost(user_session_queue, notification, user_session_semaphore) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert_single_element() failed");
        reset_flag->store(1);
        return;
    }
    // The queue owns the message from here on.
    owned.release();
}

// ---- Admission

void FixNwInfoClass::refillInFlightCounts() {
    // Resets the in-flight count of each active client that is at the limit and whose flags show
    // nothing pending. The link must allow invitations and have no recovery overflow or session
    // recovery, there must be no abnormal state, and no logoff may be in progress for the client's
    // global index. Clients without a link are skipped.
    FixSessionInfoContainerClass &table = *fix_client_list;
    for (int i = 0; i < table.active_count; ++i) {
        fix_session_info_struct *record = table.active_list[i];
        if (record == nullptr || record->link_index == FIX_NO_LINK || record->in_flight_count < table.max_in_flight)
            continue;
        const int link = record->link_index;
        // The slot comes from the pointer difference into fix_session_info and is added to
        // index_base to find the client's logoff flag.
        const int slot = static_cast<int>(record - table.fix_session_info);
        if (table.allow_invitations_flag[link].load() == 1 && table.recovery_queue_overflow[link].load() == 0 &&
            table.session_recovery_flag[link].load() == 0 && table.abnormal_state_flag->load() == 0 &&
            table.user_logoff_in_progress[table.index_base + slot].load() == 0) {
            record->in_flight_count = 0;
            // Cleared as soon as any client is refilled. A client still at the limit raises it
            // again on its next request.
            table.flow_limit_reached = 0;
        }
    }
}

// Checks run in this order: refill if the limit was reached, find the slot, refuse a pending
// sign-on or cleanup, refuse at the in-flight limit, refuse by client state, and only then count
// the request. Only a KI_SUCCESS result increments the count.
int FixNwInfoClass::fixNwInfoProcessSession(FIX::SessionID session_id, uint16_t *slot, logger_object_struct *log) {
    FixSessionInfoContainerClass &table = *fix_client_list;
    if (table.flow_limit_reached == 1) refillInFlightCounts();
    if (table.fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY, session_id, 0, slot,
                                              log) != KI_SUCCESS)
        return KI_NOT_FOUND;
    fix_session_info_struct &record = table.fix_session_info[*slot];
    if (record.signon_pending == 1 || record.cleanup_in_progress == 1) {
        KI_LOG(log, EVENT, "Discarding request messages as the pending status is[%d]and discard status is [%d]",
               record.signon_pending, record.cleanup_in_progress);
        return KI_DISCARD;
    }
    // Example with max_in_flight 5: at count 4 a request is admitted and the count becomes 5,
    // raising flow_limit_reached. The next request finds 5 >= 5 and gets KI_DISCARD until a refill
    // resets the count.
    if (record.in_flight_count >= table.max_in_flight) {
        table.flow_limit_reached = 1;
        return KI_DISCARD;
    }
    switch (record.state) {
    case FIX_CLIENT_SIGNED_ON:
        // A signed-on client must first send a TradingSessionStatusRequest. fromApp admits that
        // one type on this status, and it is not counted.
        return FIX_ADMIT_EXPECT_TRADING_STATUS;
    case FIX_CLIENT_JOURNAL_DOWNLOAD:
        return FIX_ADMIT_JOURNAL_DOWNLOAD;
    case FIX_CLIENT_LOGON_IN_PROGRESS:
        return FIX_ADMIT_LOGON_IN_PROGRESS;
    default:
        break;
    }
    if (++record.in_flight_count >= table.max_in_flight) table.flow_limit_reached = 1;
    return KI_SUCCESS;
}

// ---- Senders

void FixNwInfoClass::fixNwInfoLogoutTheUser(FIX::SessionID session_id, FIX::Text text) {
    // Only SessionNotFound is caught here; any other exception from sending reaches the caller.
    FIX42::Logout logout;
    logout.set(text);
    try {
        FIX::Session::sendToTarget(logout, session_id);
        KI_LOG(logger, EVENT, "Sent logout successfully for session[%s], logout reason [%s]",
               session_id.toString().c_str(), text.getString().c_str());
    } catch (FIX::SessionNotFound &error) {
        KI_LOG(logger, EVENT, "Send logout failed for session[%s] exception message[%s]logout reason [%s]",
               session_id.toString().c_str(), error.what(), text.getString().c_str());
    }
}

// The refused message's type and sequence number are sent back as RefMsgType and RefSeqNum. A
// sequence number that does not convert throws before anything is sent.
void FixNwInfoClass::fixNwInfoSendAdminReject(FIX::SessionID session_id, FIX::MsgType msg_type,
                                              FIX::MsgSeqNum msg_seq_num, FIX::Text text) {
    FIX42::Reject reject(FIX::RefSeqNum(refSeqNum(msg_seq_num)));
    reject.set(FIX::RefMsgType(msg_type.getString()));
    reject.set(text);
    try {
        FIX::Session::sendToTarget(reject, session_id);
        KI_LOG(logger, ACTIVITY, "sendToTarget Admin reject reject successful for session id [%s]",
               session_id.toString().c_str());
    } catch (FIX::SessionNotFound &error) {
        KI_LOG(logger, EVENT, "Sendtotarget Admin reject failed for session id [%s], message [%s]",
               session_id.toString().c_str(), error.what());
    }
}

// Same shape as the admin reject, plus a business reason. SessionNotFound is logged and not
// rethrown.
void FixNwInfoClass::fixNwInfoSendBusinessReject(FIX::SessionID session_id, FIX::MsgType msg_type,
                                                 FIX::MsgSeqNum msg_seq_num, FIX::Text text,
                                                 FIX::BusinessRejectReason reason) {
    FIX42::BusinessMessageReject reject(FIX::RefMsgType(msg_type.getString()), reason);
    reject.set(text);
    reject.set(FIX::RefSeqNum(refSeqNum(msg_seq_num)));
    try {
        FIX::Session::sendToTarget(reject, session_id);
        KI_LOG(logger, ACTIVITY, "sendToTarget business reject successful for session id [%s]",
               session_id.toString().c_str());
    } catch (FIX::SessionNotFound &error) {
        KI_LOG(logger, EVENT, "Sendtotarget business reject failed for session id [%s], message [%s]",
               session_id.toString().c_str(), error.what());
    }
}

// ---- Acceptor

int FixNwInfoClass::fixNwInfoStartAcceptor(logger_object_struct *log) {
    // A settings path is required. Once an acceptor exists, a further call returns KI_SUCCESS
    // without creating anything.
    if (fix_settings_path.empty()) {
        KI_LOG(log, SYSTEM_ERROR, "No FIX settings file: FIX acceptor not started");
        return KI_ERROR;
    }
    if (acceptor != nullptr) return KI_SUCCESS;
    try {
        // Settings, factories and acceptor are kept as members because the acceptor refers to
        // them, and destroyMembers deletes the acceptor before them.
        session_settings = new FIX::SessionSettings(fix_settings_path);
        message_store_factory = new FIX::ExtFileStoreFactory(*session_settings);
        log_factory = new FIX::ExtFileLogFactory(*session_settings);
        FIX::ExtSocketAcceptor *own =
            new FIX::ExtSocketAcceptor(*this, *message_store_factory, *session_settings, *log_factory);
        acceptor = own;
        // The acceptor's thread is the FIX receiving side: its lines go to that side's logger.
        own->setLogSink([this](bool failure, const std::string &text) {
            // Failure lines from the acceptor are logged as SYSTEM_ERROR and all other lines as
            // EVENT.
            KI_LOG(logger, failure ? SYSTEM_ERROR : EVENT, "%s", text.c_str());
        });
        // The acceptor reports a slow client through this handler, which records the reason used
        // at the later logout.
        own->setSlowClientHandler([this](const FIX::SessionID &session_id) { fixNwInfoMarkSlowClient(session_id); });
        // Logged before the start: from then on the logger belongs to the acceptor's thread.
        KI_LOG(log, EVENT, "Starting FIX acceptor from settings file [%s]", fix_settings_path.c_str());
        acceptor->start();
    } catch (std::exception &error) {
        KI_LOG(log, SYSTEM_ERROR, "FIX acceptor not started from settings file [%s]: [%s]", fix_settings_path.c_str(),
               error.what());
        // Reset to null so destroyMembers does not try to stop an acceptor that never started.
        delete acceptor;
        acceptor = nullptr;
        return KI_ERROR;
    }
    // Set only after a successful start; endSessions and fixNwInfoCheckRecvThreadStatus do nothing
    // before then.
    acceptor_started.store(true);
    return KI_SUCCESS;
}

int FixNwInfoClass::fixNwInfoCheckRecvThreadStatus() {
    // Before the acceptor starts there is no receiving thread to check, so this counts as success.
    if (!acceptor_started.load()) return KI_SUCCESS;
    return ::fixNwInfoCheckRecvThreadStatus(acceptor);
}

// Records REASON_PENDING_MESSAGES_EXCEEDED only when the client has no reason yet, so an earlier
// reason such as a user logoff is kept. Skipped once stopped.
void FixNwInfoClass::fixNwInfoMarkSlowClient(const FIX::SessionID &session_id) {
    if (stopped()) return;
    CriticalSectionGuard guard(*this);
    if (!guard.held()) return;
    try {
        uint16_t slot = 0;
        if (fix_client_list->fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY, session_id,
                                                             0, &slot, logger) == KI_SUCCESS) {
            fix_session_info_struct &record = fix_client_list->fix_session_info[slot];
            if (record.reason_code == 0) record.reason_code = REASON_PENDING_MESSAGES_EXCEEDED;
        }
    } catch (FIX::Exception &) {
        throw;
    } catch (std::exception &error) {
        onUnexpectedException(session_id, error.what());
    }
}

// ---- Entry points

FixNwInfoClass *fix_nw_info_create(int16_t flow_control_count, const char *fix_settings_path, const char *,
                                   shared_queue_struct *user_session_queue, shared_queue_struct *box_comm_queue,
                                   shared_queue_struct *interface_queue, uint16_t max_tws_clients,
                                   std::atomic<int16_t> *reset_flag, std::atomic<int16_t> *allow_invitations_flag,
                                   std::atomic<int16_t> *recovery_queue_overflow,
                                   std::atomic<int16_t> *abnormal_state_flag,
                                   std::atomic<int16_t> *session_recovery_flag,
                                   std::atomic<int16_t> *user_logoff_in_progress,
                                   std::atomic<int16_t> *day_change_flag, ki_sync_info_struct *user_session_semaphore,
                                   ki_sync_info_struct *box_comm_semaphore, logger_object_struct *logger) {
    // Returns null after logging a LogException or bad_alloc from construction. The third
    // parameter is ignored, and other exceptions pass to the caller.
    try {
        return new FixNwInfoClass(flow_control_count, fix_settings_path, user_session_queue, box_comm_queue,
                                  interface_queue, max_tws_clients, reset_flag, allow_invitations_flag,
                                  recovery_queue_overflow, abnormal_state_flag, session_recovery_flag,
                                  user_logoff_in_progress, day_change_flag, user_session_semaphore,
                                  box_comm_semaphore, logger);
    } catch (LogException &error) {
        KI_LOG(logger, SYSTEM_ERROR, "%s", error.what());
    } catch (std::bad_alloc &) {
        KI_LOG(logger, SYSTEM_ERROR, "%s", "memory allocation failed for FixNwInfoClass");
    }
    return nullptr;
}

// Deleting runs destroyMembers, which first ends the sessions and stops the acceptor if one
// exists.
void fix_nw_info_destory(FixNwInfoClass *fix_nw_info) { delete fix_nw_info; }

// A null object is ignored.
void fix_nw_info_close_intake(FixNwInfoClass *fix_nw_info) {
    if (fix_nw_info != nullptr) fix_nw_info->closeIntake();
}

void fix_nw_info_end_sessions(FixNwInfoClass *fix_nw_info) {
    if (fix_nw_info != nullptr) fix_nw_info->endSessions();
}

// A null object counts as an error here, while the thread check below treats null as success.
int fix_nw_info_start_acceptor(FixNwInfoClass *fix_nw_info, logger_object_struct *logger) {
    if (fix_nw_info == nullptr) return KI_ERROR;
    return fix_nw_info->fixNwInfoStartAcceptor(logger);
}

int fix_nw_info_check_fix_recv_thread_status(FixNwInfoClass *fix_nw_info) {
    // A null object has no receiving thread, so it reports success.
    if (fix_nw_info == nullptr) return KI_SUCCESS;
    return fix_nw_info->fixNwInfoCheckRecvThreadStatus();
}
