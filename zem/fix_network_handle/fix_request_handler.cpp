// The life of a FIX client's request on its way to the user session module, shared by the
// single-order, spread and position maintenance handlers.
#include "fix_network_handle/fix_request_handler.h"

#include "ki_status.h"
#include "message.h"
#include "shared_queue.h"

namespace {

// Owns the request until the queue takes it.
class owned_message {
public:
    explicit owned_message(message_struct *message) : message_(message) {}
    // The destructor frees the message on every early return of fixRequestHandle, such as a
    // refused build, an engine exception passing through or a failed queue insert; after release
    // it does nothing.
    ~owned_message() {
        if (message_ != nullptr) {
            message_destroy(message_);
        }
    }
    // Copying is deleted so that two owners can never both destroy the same message.
    owned_message(const owned_message &) = delete;
    owned_message &operator=(const owned_message &) = delete;
    message_struct *get() const { return message_; }
    // Called only once the queue has accepted the pointer; from then on the message belongs to the
    // user session module and must not be destroyed here.
    void release() { message_ = nullptr; }

private:
    message_struct *message_;
};

}  // namespace

uint16_t fixRequestClientSlot(FixNwInfoClass &fix, const FIX::SessionID &session_id, const char *session_not_found) {
    uint16_t slot = fix.current_session_index;
    // The engine's current session index is used only when it is set and below max_sessions, so
    // indexing fix_session_info with it stays in range.
    if (slot != FIX_NO_SESSION_INDEX && slot < fix.fix_client_list->max_sessions) {
        return slot;
    }
    KI_LOG(fix.logger, EVENT, session_not_found, session_id.toString().c_str());
    fix.fixNwInfoLogoutTheUser(session_id, FIX::Text("Session Not Found"));
    return FIX_NO_SESSION_INDEX;
}

message_struct *fixRequestCreate(FixNwInfoClass &fix, uint16_t length, uint16_t slot,
                                 const fix_session_info_struct &client) {
    message_struct *message = message_create(length, NORMAL_MESSAGE);
    if (message != nullptr) {
        message->message_type = 1;
        // The tws index is the slot offset by the client list's index_base; slot 3 with an
        // index_base of 100 gives 103.
        message->tws_index = static_cast<uint16_t>(slot + fix.fix_client_list->index_base);
        message->tws_nw_handle = client.fix_nw_handle;
    }
    return message;
}

void fixRequestSendReject(FixNwInfoClass &fix, const FIX::Message &message, const FIX::SessionID &session_id,
                          const std::string &text, int reason) {
    FIX::MsgType msg_type;
    FIX::MsgSeqNum msg_seq_num;
    message.getHeader().getFieldIfSet(msg_type);
    // A header without MsgType or MsgSeqNum does not stop the reject: getFieldIfSet fills only the
    // fields that are present.
    message.getHeader().getFieldIfSet(msg_seq_num);
    fix.fixNwInfoSendBusinessReject(session_id, msg_type, msg_seq_num, FIX::Text(text),
                                    FIX::BusinessRejectReason(reason));
}

void fixRequestHandle(FixNwInfoClass &fix, const fix_request_handler &handler, const FIX::Message &message,
                      const FIX::SessionID &session_id) {
    uint16_t slot = fixRequestClientSlot(fix, session_id, handler.session_not_found);
    if (slot == FIX_NO_SESSION_INDEX) {
        return;
    }
    const fix_session_info_struct &client = fix.fix_client_list->fix_session_info[slot];
    // The message is wrapped at once so that each return below frees it.
    owned_message request(fixRequestCreate(fix, handler.length, slot, client));
    if (request.get() == nullptr) {
        KI_LOG(fix.logger, SYSTEM_ERROR, "%s", handler.creation_failed);
        // Failing to make a message is treated as a system failure and raises the stop flag rather
        // than answering the client.
        fix.reset_flag->store(1);
        return;
    }
    // fixRequestCreate leaves the link index to the caller, so it is set here before the builder
    // runs.
    request.get()->link_index = static_cast<uint16_t>(client.link_index);

    bool built = fixRequestGuarded(fix, message, session_id, [&] {
        handler.build(message, client, request.get()->data);
        return true;
    });
    // False means fixRequestGuarded has already sent the reject or logged the exception; an
    // IncorrectDataFormat leaves fixRequestHandle from the call above, and the request is freed
    // during unwinding.
    if (!built) {
        return;
    }

    // The message is logged while this handler still owns it; once it is queued, the user session
    // module holds it.
    fix.fix_client_list->fixSessionInfoContainerLogBinaryMessage(fix.logger, request.get(), LOG_SOURCE_FIX,
                                                                 LOG_KIND_REQUEST, 0, 0, 0);
    if (shared_queue_insert_single_element_with_sempost(fix.user_session_queue, request.get(),
                                                        fix.user_session_semaphore) != KI_SUCCESS) {
        KI_LOG(fix.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        fix.reset_flag->store(1);
        return;
    }
    // Released only after a successful insert, so a failed insert still frees the message on
    // return.
    request.release();
    KI_LOG(fix.logger, ACTIVITY, handler.queued, static_cast<int>(slot), static_cast<int>(client.fix_nw_handle));
}
