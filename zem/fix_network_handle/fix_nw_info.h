// The FIX front end's application object: the engine's callbacks, the message cracker that
// hands each FIX 4.2 message to its handler, admission of application messages under the
// per-client in-flight limit, the Logout and reject senders, and the queues that connect FIX
// clients to the gateway's pipeline. Engine threads and the FIX send thread share it under
// fix_critical_section.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quickfix/Acceptor.h>
#include <quickfix/Application.h>
#include <quickfix/Log.h>
#include <quickfix/MessageCracker.h>
#include <quickfix/MessageStore.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/fix42/Logon.h>
#include <quickfix/fix42/Logout.h>
#include <quickfix/fix42/NewOrderSingle.h>
#include <quickfix/fix42/OrderCancelReplaceRequest.h>
#include <quickfix/fix42/OrderCancelRequest.h>
#include <quickfix/fix42/TradingSessionStatusRequest.h>

#include "common/message_tags.h"
#include "fix_network_handle/fix42_dialect.h"
#include "fix_network_handle/fix_client_table.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_nw_info_api.h"
#include "fix_network_handle/fix_waiting_responses.h"
#include "ki_portable.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

// TargetCompID of the placeholder session of a FIX settings file without FIX users.
const char ZEM_FIX_DUMMY_SESSION[] = "000,000000,0";

constexpr uint16_t FIX_NO_SESSION_INDEX = 0xFFFF;

// fixNwInfoProcessSession results besides KI_SUCCESS, KI_NOT_FOUND and KI_DISCARD.
constexpr int FIX_ADMIT_JOURNAL_DOWNLOAD = -4;  // state 1
constexpr int FIX_ADMIT_EXPECT_TRADING_STATUS = -5;  // state 0
constexpr int FIX_ADMIT_LOGON_IN_PROGRESS = -6;  // state 3

// Sizes of the exchange sign-on (2300) and system information (1600) requests.
constexpr uint16_t FIX_SIGNON_REQUEST_LENGTH = 278;
constexpr uint16_t FIX_SYSTEM_INFO_REQUEST_LENGTH = 44;
constexpr uint16_t FIX_TWS_HEADER_LENGTH = 40;

// The handlers below override the cracker's handlers of their own message types only; the others
// stay the cracker's, which is what hiding the rest of the overload set means here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
class FixNwInfoClass : public FIX::Application, public FIX::MessageCracker {
public:
    // Throws LogException (its text names what could not be made); nothing is left behind.
    FixNwInfoClass(int16_t flow_control_count, const char *fix_settings_path, shared_queue_struct *user_session_queue,
                   shared_queue_struct *box_comm_queue, shared_queue_struct *interface_queue,
                   uint16_t max_tws_clients, std::atomic<int16_t> *reset_flag,
                   std::atomic<int16_t> *allow_invitations_flag, std::atomic<int16_t> *recovery_queue_overflow,
                   std::atomic<int16_t> *abnormal_state_flag, std::atomic<int16_t> *session_recovery_flag,
                   std::atomic<int16_t> *user_logoff_in_progress, std::atomic<int16_t> *day_change_flag,
                   ki_sync_info_struct *user_session_semaphore, ki_sync_info_struct *box_comm_semaphore,
                   logger_object_struct *logger);
    ~FixNwInfoClass();
    FixNwInfoClass(const FixNwInfoClass &) = delete;
    FixNwInfoClass &operator=(const FixNwInfoClass &) = delete;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
    // Engine callbacks (Application).
    void onCreate(const FIX::SessionID &session_id);
    void onLogon(const FIX::SessionID &session_id);
    void onLogout(const FIX::SessionID &session_id);
    void toAdmin(FIX::Message &message, const FIX::SessionID &session_id);
    void toApp(FIX::Message &message, const FIX::SessionID &session_id) throw(FIX::DoNotSend);
    void fromAdmin(const FIX::Message &message, const FIX::SessionID &session_id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::RejectLogon);
    void fromApp(const FIX::Message &message, const FIX::SessionID &session_id) throw(
        FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue, FIX::UnsupportedMessageType);
#pragma GCC diagnostic pop

    // Cracker handlers, called with fix_critical_section held.
    void onMessage(const FIX42::Logon &message, const FIX::SessionID &session_id);  // fix_logon.cpp
    void onMessage(const FIX42::Logout &message, const FIX::SessionID &session_id);
    void onMessage(const FIX42::NewOrderSingle &message, const FIX::SessionID &session_id);  // fix_single_orders.cpp
    void onMessage(const FIX42::OrderCancelRequest &message, const FIX::SessionID &session_id);
    void onMessage(const FIX42::OrderCancelReplaceRequest &message, const FIX::SessionID &session_id);
    void onMessage(const FIX42::TradingSessionStatusRequest &message, const FIX::SessionID &session_id);
    virtual void onMessage(const FIX42::SpreadMultiLegSingle &message, const FIX::SessionID &session_id);
    virtual void onMessage(const FIX42::SpreadCancelReplaceRequest &message, const FIX::SessionID &session_id);
    virtual void onMessage(const FIX42::PositionMaintenanceRequest &message, const FIX::SessionID &session_id);
    // The cracker's catch-all: the dialect's U1, U2 and U4 go to their handlers, anything else
    // raises FIX::UnsupportedMessageType.
    void onMessage(const FIX42::Message &message, const FIX::SessionID &session_id);

    // Admission of one application message: the client's slot in *slot; KI_SUCCESS, KI_NOT_FOUND,
    // KI_DISCARD or FIX_ADMIT_* (critical section held).
    int fixNwInfoProcessSession(FIX::SessionID session_id, uint16_t *slot, logger_object_struct *logger);

    // Senders; they route by SessionID without a handle check. MsgSeqNum that is not a number
    // throws FIX::IncorrectDataFormat.
    void fixNwInfoLogoutTheUser(FIX::SessionID session_id, FIX::Text text);
    void fixNwInfoSendAdminReject(FIX::SessionID session_id, FIX::MsgType msg_type, FIX::MsgSeqNum msg_seq_num,
                                  FIX::Text text);
    void fixNwInfoSendBusinessReject(FIX::SessionID session_id, FIX::MsgType msg_type, FIX::MsgSeqNum msg_seq_num,
                                     FIX::Text text, FIX::BusinessRejectReason reason);

    // Parses "trader,member,branch" into the caller's values; throws LogException.
    void fixNwInfoValidateSenderCompID(const char *sender_comp_id, long *trader_id, char *member_id,
                                       short *branch_id);

    // FIX send thread operations (defined with that thread).
    int fixNwInfoProcessIncomingClients(int operation, logger_object_struct *logger);
    int fixNwInfoDisconnectClient(message_struct *message, int16_t disconnect_type, logger_object_struct *logger);
    int fixNwInfoUpdateLinkIndex(message_struct *message, uint16_t number_of_links, logger_object_struct *logger);
    int fixNwInfoProcessBoxLogoffFlush(message_struct *message, logger_object_struct *logger);
    // Delivery of one exchange response to its FIX client (FIX response side).
    int fixNwInfoSendMesg(message_struct *message, logger_object_struct *logger);
    // Responses that the Logon gate held when they were delivered and that have since gone out
    // are binary-logged as sent; those dropped are logged and freed. FIX send thread only.
    void fixNwInfoSettleHeldResponses(logger_object_struct *logger);

    // Spread leg readers (defined with the spread handlers).
    int fixNwInfoGetSpreadMultiLegInfo(const FIX42::SpreadMultiLegSingle *message, void *destination, short leg);
    int fixNwInfoGetSpreadCancelReplaceLegInfo(const FIX42::SpreadCancelReplaceRequest *message, void *destination,
                                               short leg, char cancel);

    // Builds the session settings, store and log factories and the gated acceptor from the FIX
    // settings file and starts it; KI_SUCCESS or KI_ERROR after logging.
    int fixNwInfoStartAcceptor(logger_object_struct *logger);
    // KI_ERROR once the started acceptor has stopped or failed; KI_SUCCESS while it runs and
    // before it has been started.
    int fixNwInfoCheckRecvThreadStatus();
    // Once the stop flag is raised: returns when no application message admitted before it can
    // still be on its way into the user session's queue (fromApp holds the critical section
    // until it has queued its request, and refuses what it reads under it after the stop).
    void closeIntake();
    // At the stop, once every answer has been handed to the engine: each logged-on session gets a
    // Logout saying that the gateway stops, its client a bounded time to answer it, and the
    // connections close in order. Once; returns when that is done.
    void endSessions();
    // The acceptor is about to disconnect the client of session_id because it does not read what
    // is sent to it: its logout reports reason 11012 unless the client had logged out itself.
    void fixNwInfoMarkSlowClient(const FIX::SessionID &session_id);

    // The queues, semaphores and session list shared with the other threads, and the engine's objects.
    uint16_t current_session_index;
    shared_queue_struct *user_session_queue;  // 20
    queue_struct *jd_output_request_queue;
    queue_struct *journal_request_queue;
    shared_queue_struct *box_comm_queue;   // 14
    shared_queue_struct *interface_queue;  // 19
    FixSessionInfoContainerClass *fix_client_list;
    ki_sync_info_struct *fix_critical_section;
    std::atomic<int16_t> *reset_flag;
    ki_sync_info_struct *user_session_semaphore;  // 0
    ki_sync_info_struct *box_comm_semaphore;      // 2
    logger_object_struct *logger;
    FIX::SessionSettings *session_settings;
    FIX::MessageStoreFactory *message_store_factory;
    FIX::LogFactory *log_factory;
    FIX::Acceptor *acceptor;
    FIX::SessionID **session_id_list;
    int session_id_count;
    int session_id_capacity;

    // The settings file of the acceptor and the receive side's day-change flag.
    std::string fix_settings_path;
    std::atomic<int16_t> *day_change_flag;
    // Raised once the acceptor has started, so that other threads may ask for its status.
    std::atomic<bool> acceptor_started;
    // Responses waiting for the released Logon of their client, each with what became of it;
    // the FIX send thread's own.
    struct held_response {
        std::shared_ptr<FIX::HeldMessageFate> fate;
        message_struct *message;
    };
    std::vector<held_response> held_responses;
    // The exchange responses for each client slot that wait for the FIX send thread, in its batch
    // or still in its queue (whose first responses_counted_ahead are counted): what a client that
    // has stopped reading is charged besides its connection's queue. The FIX send thread's own.
    FixWaitingResponses responses_waiting;
    uint32_t responses_counted_ahead = 0;

  private:
    // reset_flag raised or the object being destroyed: callbacks return at once, but for the
    // refusals below.
    bool stopped() const;
    // An application message read once the gateway is stopping gets a BusinessMessageReject
    // (reason 4, "System is not ready to accept requests."), so that none is taken in silence.
    void refuseAtStop(const FIX::Message &message, const FIX::SessionID &session_id);
    // A Logon read then is refused with a Logout of the same text; other admin messages need nothing.
    void refuseLogonAtStop(const FIX::Message &message, const FIX::SessionID &session_id);
    // Console event (VESK_MESSAGE) with reason and user id; null after "Message creation failed."
    // with reset_flag raised.
    message_struct *createConsoleEvent(uint16_t reason, int32_t user_id);
    // Inserts it into queue 19; a failed insert destroys it and raises reset_flag.
    void postConsoleEvent(message_struct *event);
    // Both, logged "Sent VESK_MESSAGE to Interface Thread with reason code [%d].".
    void sendConsoleEvent(uint16_t reason, int32_t user_id);
    // Enter or leave fix_critical_section; a failure is logged, raises reset_flag, gives false.
    bool enterCriticalSection();
    bool leaveCriticalSection();
    // fix_critical_section held for a scope and left on every path, exceptions included.
    class CriticalSectionGuard {
    public:
        explicit CriticalSectionGuard(FixNwInfoClass &object) : object_(object), held_(object.enterCriticalSection()) {}
        ~CriticalSectionGuard() { leave(); }
        CriticalSectionGuard(const CriticalSectionGuard &) = delete;
        CriticalSectionGuard &operator=(const CriticalSectionGuard &) = delete;
        bool held() const { return held_; }
        // Leaves now (once); false when leaving failed.
        bool leave() {
            if (!held_) return true;
            held_ = false;
            return object_.leaveCriticalSection();
        }

    private:
        FixNwInfoClass &object_;
        bool held_;
    };
    // A failure of the engine callbacks that is not the engine's own (memory, for one): logged,
    // and the gateway stops as for any resource failure.
    void onUnexpectedException(const FIX::SessionID &session_id, const char *what);
    // onLogout's work with the critical section held by guard, which it may leave early.
    void logoutLocked(const FIX::SessionID &session_id, CriticalSectionGuard &guard);
    // Day roll-over of the receiving side when its day-change flag is raised.
    void checkDayChange();
    // Refill of the in-flight counts (admission step 1).
    void refillInFlightCounts();
    // fixNwInfoSendMesg's delivery, before the held responses are settled.
    int fixNwInfoDeliver(message_struct *message, logger_object_struct *logger);
    // BusinessMessageReject (or log only) for an admission result other than KI_SUCCESS.
    void rejectUnadmitted(int status, const FIX::SessionID &session_id, const FIX::MsgType &msg_type,
                          const FIX::MsgSeqNum &msg_seq_num);
    void destroyMembers();

    std::atomic<bool> closing;
    std::atomic<bool> sessions_ended;
};
#pragma GCC diagnostic pop

// The exchange requests of the logon handshake; null after logging "Message creation failed".
// new_password may be null (bytes 68 to 75 then stay 0).
message_struct *create_user_signon_request(int32_t trader_id, const char *password, const char *new_password,
                                           const char *member_id, int32_t front_end_version,
                                           logger_object_struct *logger);
message_struct *create_system_info_request(int32_t trader_id, logger_object_struct *logger);
// The 40-byte untrimmed header: trader id, alpha (two blanks when null), transcode, length.
void set_tws_message_header(uint8_t *header, int32_t trader_id, int16_t transcode, int16_t length,
                            const char *alpha);
// The 44-byte system information request: the header and value at offset 40.
void set_system_info(uint8_t *area, int32_t trader_id, int16_t transcode, int16_t length, const char *alpha,
                     int32_t value);
