// Fuzz target of the host session: host messages (outside bytes, numbered as the input picks,
// mostly in order) mixed with the flushes, session resets and client requests that change the
// session's state. Against a model of the session's numbers and flags: the first gap fails the
// session with one 12007 and everything after it is dropped until the session is reset or
// recovered; accepted messages reach the box controller (its six answers) or response
// processing unchanged, heart beats, acknowledgements and one-byte messages nowhere; requests
// leave numbered 1, 2, 3 ... unless the session drops them.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "session_layer/th_session/host_session.h"

namespace {

constexpr int32_t CURRENT_HANDLE = 42;
constexpr int16_t TRANSCODES[] = {HOST_HEART_BEAT,
                                  ACKNOWLEDGEMENT_RESPONSE,
                                  GR_RESPONSE,
                                  BOX_SIGN_OFF_RESPONSE,
                                  BOX_SIGN_ON_RESPONSE,
                                  BOX_PARAMETERS_OUT,
                                  BOX_RELOGON_RESPONSE,
                                  RATE_CONTROL_UPDATE,
                                  2073,
                                  20073,
                                  -40};
constexpr size_t TRANSCODE_COUNT = sizeof TRANSCODES / sizeof TRANSCODES[0];

bool for_box(int16_t transcode) {
    return transcode == GR_RESPONSE || transcode == BOX_SIGN_OFF_RESPONSE ||
           transcode == BOX_SIGN_ON_RESPONSE || transcode == BOX_PARAMETERS_OUT ||
           transcode == BOX_RELOGON_RESPONSE || transcode == RATE_CONTROL_UPDATE;
}

const std::string &config_path() {
    static const std::string path = [] {
        std::string p = fuzz_temp_dir() + "/zem.cfg";
        std::ofstream(p, std::ios::trunc) << "HOST_RESPONSE_TIMEOUT=190000\n";
        return p;
    }();
    return path;
}

struct input_reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    bool empty() const { return size == 0; }
};

// The session as its rules describe it.
struct session_model {
    int32_t expected = 1;  // host number expected next
    int32_t next_send = 1;
    bool failed = false;   // a gap was seen; everything received is dropped
    bool discard = false;  // the box logoff flush passed upwards
    bool relogon = false;  // the session-recovery flush passed
    void reset() { *this = session_model{}; }
};

// The container's private queues as the thread uses them.
struct queues {
    queue_struct *q[TH_SESSION_LOCAL_QUEUE_COUNT];
    queues() {
        for (auto &queue : q) {
            queue = queue_create();
            fuzz_require(queue != nullptr);
        }
    }
    ~queues() {
        for (auto *queue : q) {
            while (auto *m = static_cast<message_struct *>(queue_getnext(queue)))
                fuzz_message_destroy(m);
            queue_destroy(queue);
        }
    }
    queue_struct *operator[](int index) const { return q[index]; }
};

message_struct *take_one(queue_struct *queue) {
    auto *m = static_cast<message_struct *>(queue_getnext(queue));
    fuzz_require(m != nullptr && queue_getcount(queue) == 0);
    return m;
}

void require_empty(const queues &q) {
    for (int i = TH_SESSION_TO_SEND_VALIDATOR; i < TH_SESSION_LOCAL_QUEUE_COUNT; ++i) {
        fuzz_require(queue_getcount(q[i]) == 0);
    }
}

}  // namespace

// Input: steps, each an operation byte and its arguments (see the switch below).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    box_comm_info_struct box_records[1]{};
    box_records[0].th_nw_handle = CURRENT_HANDLE;
    std::atomic<int16_t> overflow[1] = {}, recovery[1] = {}, base{100};
    host_session_info_container_struct *container = host_session_info_container_create(
        config_path().c_str(), 1, box_records, box_comm_info_connection_handle, overflow, &base, recovery,
        nullptr);
    fuzz_require(container != nullptr);
    queues q;
    session_model model;
    uint32_t receive_counter = 0;

    auto host = [&](message_struct *m) {
        queue_append(q[TH_SESSION_FROM_HOST], m);
        fuzz_require(host_session_info_container_process_response_messages(
                         container, q[TH_SESSION_TO_RESPONSE], q[TH_SESSION_TO_NOTIFICATION],
                         q[TH_SESSION_TO_SEND_VALIDATOR], q[TH_SESSION_FROM_HOST], q[TH_SESSION_TO_BOX],
                         nullptr) == KI_SUCCESS);
    };

    input_reader r{data, size};
    for (int step = 0; step < 128 && !r.empty(); ++step) {
        const uint8_t op = r.byte();
        switch (op % 10) {
            case 7: {  // the box logoff flush on its way up
                message_struct *flush = message_create(0, BOX_LOGOFF_FLUSH);
                host(flush);
                fuzz_require(take_one(q[TH_SESSION_TO_RESPONSE]) == flush);
                message_destroy(flush);
                model.discard = true;
                break;
            }
            case 8: {  // the session-recovery flush from the host network thread
                message_struct *flush = message_create(0, SESSION_RECOVERY_FLUSH);
                host(flush);
                fuzz_require(take_one(q[TH_SESSION_TO_SEND_VALIDATOR]) == flush);
                message_destroy(flush);
                fuzz_require(overflow[0].load() == 1 && recovery[0].load() == 1);
                model.failed = false;
                model.relogon = true;
                break;
            }
            case 9: {  // a session reset (DROP_HOST_SESSION), or a client request coming down
                const bool reset = (op & 0x80) != 0;
                const bool flush_down = reset && (op & 0x40) != 0;
                uint16_t tag = NORMAL_MESSAGE;
                if (reset)
                    tag = flush_down ? BOX_LOGOFF_FLUSH : DROP_HOST_SESSION;
                message_struct *m = message_create(2, tag);
                fuzz_require(m != nullptr);
                put_be16(m->data, 2000);
                if (reset && !flush_down) {
                    queue_append(q[TH_SESSION_FROM_BOX], m);
                    fuzz_require(host_session_info_container_process_box_messages(
                                     container, q[TH_SESSION_TO_SEND_VALIDATOR], q[TH_SESSION_FROM_BOX],
                                     nullptr) == KI_SUCCESS);
                } else {
                    queue_append(q[TH_SESSION_FROM_REQUEST], m);
                    fuzz_require(host_session_info_container_process_request_messages(
                                     container, q[TH_SESSION_TO_SEND_VALIDATOR], q[TH_SESSION_FROM_REQUEST],
                                     nullptr) == KI_SUCCESS);
                }
                if (reset) {
                    fuzz_require(take_one(q[TH_SESSION_TO_SEND_VALIDATOR]) == m);
                    message_destroy(m);
                    model.reset();
                    fuzz_require(overflow[0].load() == 0 && recovery[0].load() == 0);
                } else if (!model.discard) {
                    // Numbered in order whether or not it goes on.
                    const int32_t number = model.next_send++;
                    if (model.relogon) {
                        fuzz_require(queue_getcount(q[TH_SESSION_TO_SEND_VALIDATOR]) == 0);
                    } else {
                        fuzz_require(take_one(q[TH_SESSION_TO_SEND_VALIDATOR]) == m);
                        fuzz_require(m->network_sequence_number == number);
                        fuzz_require(m->th_nw_handle == CURRENT_HANDLE);
                        message_destroy(m);
                    }
                }
                break;
            }
            default: {  // a host message as the host receive validator hands it up
                const uint8_t form = r.byte();
                const size_t length = r.byte();
                int32_t number;
                switch (form & 7) {
                    case 0:
                        number = 0;
                        break;
                    case 1:
                        number = model.expected + 1;
                        break;
                    case 2:
                        number = static_cast<int32_t>((r.byte() << 24) | (r.byte() << 16) | (r.byte() << 8) |
                                                      r.byte());
                        break;
                    default:
                        number = model.expected;
                        break;
                }
                const uint16_t link = (form & 0x80) != 0 ? 1 : 0;
                uint8_t body[256];
                for (size_t i = 0; i < length; ++i)
                    body[i] = r.byte();
                if (length >= 2 && (form & 0x40) == 0) {
                    put_be16(body, static_cast<uint16_t>(TRANSCODES[(form >> 3) % TRANSCODE_COUNT]));
                }
                message_struct *m = fuzz_message_from(body, length);
                fuzz_require(m != nullptr);
                m->network_sequence_number = number;
                m->link_index = link;
                m->th_nw_handle = CURRENT_HANDLE;
                m->sequence_number = ++receive_counter;
                host(m);

                if (link != 0 || model.failed) {
                    require_empty(q);
                    break;
                }
                if (number != 0 && number != model.expected) {
                    // The first gap: one notification, then the session has failed.
                    model.failed = true;
                    message_struct *failure = take_one(q[TH_SESSION_TO_NOTIFICATION]);
                    fuzz_require(failure->tag == HOST_VALIDATION_FAILURE);
                    fuzz_require(failure->reason_code == REASON_HOST_SEQUENCE_FAILED);
                    fuzz_message_destroy(failure);
                    require_empty(q);
                    break;
                }
                if (number != 0)
                    ++model.expected;
                const int16_t transcode = length >= 2 ? static_cast<int16_t>(get_be16(body)) : 0;
                if (length < 2 || transcode == HOST_HEART_BEAT || transcode == ACKNOWLEDGEMENT_RESPONSE) {
                    require_empty(q);
                    break;
                }
                message_struct *out =
                    take_one(q[for_box(transcode) ? TH_SESSION_TO_BOX : TH_SESSION_TO_RESPONSE]);
                require_empty(q);
                // Passed on as it came, with the box's answers named by their transcode.
                fuzz_require(out == m && out->tag == NORMAL_MESSAGE && out->buffer_length == length);
                fuzz_require(std::memcmp(out->data, body, length) == 0);
                if (for_box(transcode))
                    fuzz_require(out->transcode == transcode);
                fuzz_message_destroy(out);
                break;
            }
        }
        require_empty(q);
        const host_session_info_struct &session = container->host_session_info_array[0];
        fuzz_require(session.recv_sequence_no == model.expected);
        fuzz_require(session.send_sequence_no == model.next_send);
        fuzz_require((session.validation_failure_flag == KI_DO_NOT_FORWARD) == model.failed);
    }
    host_session_info_container_destroy(container);
    return 0;
}
