// Fuzz target of the box controller's handling of the host's answers (router answer 2401, box
// sign-on response 23001, box parameters 23007, sign-off 20322, rate control 23504, relogon
// 23503) within a logon driven by the input: clients connect, connections open and fail, time
// passes. Each host answer has outside bytes. An answer that fails a check (link, transcode,
// length, connection handle, box id) changes nothing and produces nothing; an accepted one moves
// the box only along the transitions its transcode allows, and takes box parameters only within
// their bounds. The box's records stay consistent after every step.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "controller_module/box_messages.h"
#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"

namespace {

// Written into the config file and stamped into answers when flags bit 0 is set; an answer whose
// box id field holds any other value must be ignored.
constexpr int16_t BOX_ID = 17;
// rates has one entry per link; answers sent on link 1 or 5 and any state of link 1 serve as
// checks that a wrong link is never acted on.
constexpr uint16_t LINKS = 2;  // only link 0 is valid
constexpr uint16_t MAX_CLIENTS = 40;
// Handles the test may announce or put on answers; handle selector 3 uses the box's current handle
// instead, so an answer's handle matches only in some cases.
constexpr int32_t HANDLES[] = {1, 2, 9};

// For each host answer the test knows: the length the controller must accept it at and where its
// box id sits, which together decide whether an answer must pass.
struct answer_rule {
    int16_t transcode;
    uint16_t min_length;  // end of the last field read
    int box_id_offset;    // -1: none
};
// Entries are picked by selector % 6 and later looked up by transcode, so a transcode outside this
// table gets no rule and must be rejected; rate control has no box id, so only link, length and
// handle gate it.
constexpr answer_rule ANSWERS[] = {
    {GR_RESPONSE, GR_RESPONSE_MIN_SIZE, GR_RESPONSE_BOX_ID_OFFSET},
    {BOX_SIGN_ON_RESPONSE, BOX_SIGN_ON_RESPONSE_MIN_SIZE, BOX_SIGN_ON_RESPONSE_BOX_ID_OFFSET},
    {BOX_PARAMETERS_OUT, BOX_PARAMETERS_MIN_SIZE, BOX_PARAMETERS_BOX_ID_OFFSET},
    {BOX_SIGN_OFF_RESPONSE, BOX_SIGN_OFF_MIN_SIZE, BOX_SIGN_OFF_BOX_ID_OFFSET},
    {RATE_CONTROL_UPDATE, RATE_CONTROL_UPDATE_MIN_SIZE, -1},
    {BOX_RELOGON_RESPONSE, BOX_RELOGON_RESPONSE_MIN_SIZE, BOX_RELOGON_RESPONSE_BOX_ID_OFFSET},
};
constexpr size_t ANSWER_COUNT = sizeof ANSWERS / sizeof ANSWERS[0];

// The function-local static writes the file once per process on first call, truncating it; every
// later call returns the same path.
const std::string &config_path() {
    static const std::string path = [] {
        std::string p = fuzz_temp_dir() + "/zem.cfg";
        std::ofstream out(p, std::ios::trunc);
        out << "MACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=PRIMARY\nPRIMARY_GATEWAY_ROUTER_PORT_NO=9702\n"
               "PRIMARY_GATEWAY_ROUTER_IP=127.0.0.1\nBROKER_ID=AB\nBOX_ID="
            << BOX_ID << "\nRATE_CONTROL_HEART_BEAT_TIME_INTERVAL=2000\n";
        return p;
    }();
    return path;
}

// The controller's clock, installed as box->tick; reset to 50000 at the start of each input and
// advanced only by the time step, in multiples of 100.
uint32_t fake_now = 0;
uint32_t fake_tick() {
    return fake_now;
}

// Reads the input front to back; zeros once it is used up.
struct input_reader {
    const uint8_t *data;
    size_t size;
    // Returns 0 once exhausted, so a step cut short still runs: an answer step with nothing after
    // its operation byte gets selector 0 (the router answer), flags 0 and length 0.
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    bool empty() const { return size == 0; }
};

// What a step may change: the link-0 record, the container's counts and the pending flags.
struct box_snapshot {
    int16_t link_active, box_status, session_status, rate_control_per, next_expected, max_users;
    int32_t handle, extra_info, pending, pending_tws, pending_fix;
    uint32_t request_timer, inactivity_timer, heart_beat_timer;
    uint16_t reason, attempts;
    int16_t rate_count, base_rate;
    uint8_t sign_on_value[BOX_SIGN_ON_VALUE_SIZE];

    // Compares raw bytes, padding included, which is why snapshot zeroes the whole struct before
    // filling its fields.
    bool operator==(const box_snapshot &other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};

box_snapshot snapshot(const box_comm_info_container_struct *c, const std::atomic<int16_t> *rates,
                      const std::atomic<int16_t> &base) {
    box_snapshot s;
    // Clears padding so two snapshots with equal fields compare equal under memcmp.
    std::memset(&s, 0, sizeof s);
    const box_comm_info_struct &b = c->box_comm_info_array[0];
    s.link_active = b.link_active_flag.load();
    s.box_status = b.box_status.load();
    s.session_status = b.session_status;
    s.rate_control_per = b.rate_control_per;
    s.next_expected = b.next_expected_transcode;
    s.max_users = b.max_users_per_box.load();
    s.handle = b.th_nw_handle.load();
    s.extra_info = b.extra_info;
    s.pending = c->incoming_client_response_pending;
    s.pending_tws = c->incoming_tws_client_response_pending;
    s.pending_fix = c->incoming_fix_client_response_pending;
    s.request_timer = b.request_sent_timer;
    s.inactivity_timer = b.link_inactivity_timer.load();
    s.heart_beat_timer = b.rate_control_heart_beat_timer;
    s.reason = b.reason_code;
    s.attempts = b.connection_attempts;
    // Only rates[0] belongs to link 0; rates[1] is checked separately in check_records.
    s.rate_count = rates[0].load();
    s.base_rate = base.load();
    std::memcpy(s.sign_on_value, c->sign_on_value, sizeof s.sign_on_value);
    return s;
}

// Reasons the test attaches to host-side failure notifications (which % 5), so a dropped host
// session may carry any of them.
constexpr uint16_t FAILURE_REASONS[] = {REASON_HOST_INVALID_MESSAGE_LENGTH, REASON_HOST_CHECKSUM_FAILED,
                                        REASON_HOST_SEQUENCE_FAILED, REASON_HOST_DISCONNECTED,
                                        REASON_HOST_CONNECT_FAILED};

bool is_failure_reason(uint16_t reason) {
    for (uint16_t failure : FAILURE_REASONS) {
        if (reason == failure)
            return true;
    }
    return false;
}

// The order must match the box_comm_outputs_struct initializer in the fuzz entry point, which
// takes the queues in this sequence.
enum output_index { OUT_HOST_SESSION, OUT_HOST_NW, OUT_CLIENT_SEND, OUT_FIX_SEND, OUT_INTERFACE, OUT_COUNT };

// The flushes the box controller started, which come back to it after their round trip.
struct flushes_out {
    // Set when the controller emits the matching INITIATE flush; the failure step sends back the
    // matching RECVD flush only while its flag is set, then clears it, so each returned flush
    // pairs with one that was started.
    bool session_recovery = false;
    bool box_logoff = false;
};

// Takes what the box controller produced; checks each message's tag and reason.
size_t check_outputs(queue_struct **outputs, flushes_out &flushes) {
    // Drains all five queues, so the count is everything produced since the last call; callers
    // treat 0 as "the step produced nothing".
    size_t count = 0;
    while (auto *m = static_cast<message_struct *>(queue_getnext(outputs[OUT_HOST_SESSION]))) {
        fuzz_require(m->tag == GATEWAY_REQUEST || m->tag == BOX_LOGON_REQUEST ||
                     m->tag == DROP_HOST_SESSION ||
                     (m->tag == NORMAL_MESSAGE && m->transcode == RATE_CONTROL_HEART_BEAT_TRANSCODE));
        if (m->tag == DROP_HOST_SESSION) {
            // The logon's own ends, or the failure of its connection.
            fuzz_require(m->reason_code == REASON_BOX_LOGIN_FAILED ||
                         m->reason_code == REASON_BOX_LOGGED_OFF_BY_HOST ||
                         m->reason_code == REASON_BOX_LOGON_RESPONSE_MISSING ||
                         m->reason_code == REASON_BOX_PARAMETERS_FAILED || is_failure_reason(m->reason_code));
        }
        if (m->tag == BOX_LOGON_REQUEST) {
            fuzz_require(m->buffer_length == BOX_SIGN_ON_SIZE);
            // The sign-on request must carry the configured box id, read big-endian at its offset.
            fuzz_require(static_cast<int16_t>(get_be16(m->data + BOX_SIGN_ON_BOX_ID_OFFSET)) == BOX_ID);
        }
        message_destroy(m);
        ++count;
    }
    while (auto *m = static_cast<message_struct *>(queue_getnext(outputs[OUT_HOST_NW]))) {
        fuzz_require(m->tag == INITIATE_BOX_LOGOFF_FLUSH || m->tag == INITIATE_SESSION_RECOVERY_FLUSH);
        (m->tag == INITIATE_BOX_LOGOFF_FLUSH ? flushes.box_logoff : flushes.session_recovery) = true;
        message_destroy(m);
        ++count;
    }
    for (int side : {OUT_CLIENT_SEND, OUT_FIX_SEND}) {
        while (auto *m = static_cast<message_struct *>(queue_getnext(outputs[side]))) {
            fuzz_require(m->tag == CONNECTION_ACCEPT || m->tag == NEW_CONNECTION_REJECT);
            message_destroy(m);
            ++count;
        }
    }
    while (auto *m = static_cast<message_struct *>(queue_getnext(outputs[OUT_INTERFACE]))) {
        fuzz_require(m->tag == VESK_MESSAGE);
        message_destroy(m);
        ++count;
    }
    return count;
}

// Box status transitions a host answer may cause.
bool answer_transition_allowed(int16_t transcode, int16_t from, int16_t to) {
    // An unchanged status is always allowed, since an accepted answer need not move the box.
    if (from == to)
        return true;
    switch (transcode) {
        case GR_RESPONSE:
        case BOX_SIGN_ON_RESPONSE:
        case BOX_RELOGON_RESPONSE:
            // These answers can only end a logon in progress unsuccessfully.
            return from == BOX_STATUS_LOGON_IN_PROGRESS && to == BOX_STATUS_LOGGED_OFF;
        case BOX_PARAMETERS_OUT:
            return from == BOX_STATUS_LOGON_IN_PROGRESS && to == BOX_STATUS_LOGGED_ON;
        case BOX_SIGN_OFF_RESPONSE:
            // A sign-off either ends a logon in progress or starts a logoff from the logged-on
            // state.
            return (from == BOX_STATUS_LOGON_IN_PROGRESS && to == BOX_STATUS_LOGGED_OFF) ||
                   (from == BOX_STATUS_LOGGED_ON && to == BOX_STATUS_LOGOFF_IN_PROGRESS);
        default:
            return false;
    }
}

void check_records(const box_comm_info_container_struct *c, const std::atomic<int16_t> *rates,
                   const std::atomic<int16_t> &base) {
    const box_comm_info_struct &b = c->box_comm_info_array[0];
    const int16_t status = b.box_status.load();
    // The range check relies on the status constants lying between LOGGED_OFF and
    // LOGON_IN_PROGRESS.
    fuzz_require(status >= BOX_STATUS_LOGGED_OFF && status <= BOX_STATUS_LOGON_IN_PROGRESS);
    fuzz_require(b.session_status >= BOX_SESSION_INACTIVE && b.session_status <= BOX_SESSION_ESTABLISHED);
    // Clients may use the link exactly while the box is logged on.
    fuzz_require((b.link_active_flag.load() == 1) == (status == BOX_STATUS_LOGGED_ON));
    fuzz_require(base.load() >= 1);
    fuzz_require(b.rate_control_per >= 0);
    fuzz_require(b.max_users_per_box.load() >= 0 && b.max_users_per_box.load() <= MAX_CLIENTS);
    if (status == BOX_STATUS_LOGGED_ON) {
        // The link's rate is the percentage of the base rate, by integer division and capped at
        // the int16 maximum: percent 50 with base 300 gives 150; percent 200 with base 30000 gives
        // 60000, capped to 32767.
        int expected = b.rate_control_per * base.load() / 100;
        if (expected > 32767)
            expected = 32767;
        fuzz_require(rates[0].load() == expected);
        fuzz_require(b.max_users_per_box.load() >= 1);
    }
    // While logging off, the link is given no rate.
    if (status == BOX_STATUS_LOGOFF_IN_PROGRESS)
        fuzz_require(rates[0].load() == 0);
    // The invalid link is never touched.
    const box_comm_info_struct &other = c->box_comm_info_array[1];
    // Link 1 never goes through a logon, so it must stay logged off and inactive.
    fuzz_require(other.box_status.load() == BOX_STATUS_LOGGED_OFF && other.link_active_flag.load() == 0);
    fuzz_require(rates[1].load() == 0);
}

// An empty message carrying only routing fields; for client connections message_type comes from
// bit 3 of the operation byte.
message_struct *notification(uint16_t tag, uint16_t link, int32_t handle, uint16_t reason, int16_t type) {
    message_struct *m = message_create(0, tag);
    fuzz_require(m != nullptr);
    m->link_index = link;
    m->th_nw_handle = handle;
    m->reason_code = reason;
    m->message_type = type;
    return m;
}

}  // namespace

// Input: a sequence of steps, each an operation byte and its arguments (see the switch below).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The link table is static and shared by all inputs, while the box container, rates and queues
    // are built anew for each input.
    static user_link_info_struct *links =
        user_link_info_create(config_path().c_str(), LINKS, nullptr, nullptr);
    fuzz_require(links != nullptr);

    std::atomic<int16_t> rates[LINKS] = {};
    // Starts at 100; check_records requires it to stay at least 1.
    std::atomic<int16_t> base{100};
    box_comm_info_container_struct *box = box_comm_info_container_create(
        config_path().c_str(), LINKS, rates, links, &base, MAX_CLIENTS, 70205, nullptr);
    fuzz_require(box != nullptr);
    // The clock restarts at the same value for each input, so timer behaviour depends only on the
    // input bytes.
    fake_now = 50000;
    box->tick = fake_tick;
    queue_struct *in = queue_create();
    queue_struct *outputs[OUT_COUNT];
    for (auto &q : outputs) {
        q = queue_create();
        fuzz_require(q != nullptr);
    }
    const box_comm_outputs_struct out{outputs[OUT_HOST_SESSION], outputs[OUT_HOST_NW],
                                      outputs[OUT_CLIENT_SEND], outputs[OUT_FIX_SEND],
                                      outputs[OUT_INTERFACE]};
    // Gives each answer a rising sequence number within one input.
    uint32_t receive_counter = 0;
    flushes_out flushes;

    input_reader r{data, size};
    // At most 64 steps; op % 8 chooses the operation and the higher bits of op choose its variant.
    for (int step = 0; step < 64 && !r.empty(); ++step) {
        const uint8_t op = r.byte();
        const box_comm_info_struct &b = box->box_comm_info_array[0];
        // Values 2 to 4 are all host answers, so answers make up three of the eight operation
        // values; 6 and 7 fall through to the time step.
        switch (op % 8) {
            case 0:  // a client connects (trader workstation or FIX client)
                queue_append(in, notification(INCOMING_CLIENT_CONNECTION, 0, -1, 0, (op >> 3) & 1));
                fuzz_require(box_comm_info_container_process_notifications(box, in, &out, nullptr) ==
                             KI_SUCCESS);
                break;
            case 1:  // the host network thread opened a connection for the box
                // (op >> 3) % 3 picks handle 1, 2 or 9 for the new connection.
                queue_append(in, notification(HOST_CONNECTION_INITIATED, 0, HANDLES[(op >> 3) % 3], 0, 0));
                fuzz_require(box_comm_info_container_process_notifications(box, in, &out, nullptr) ==
                             KI_SUCCESS);
                break;
            case 2:
            case 3:
            case 4: {  // a host answer
                // An answer step reads selector, handle selector, flags and length, then two
                // transcode bytes if the selector is 0xF0 or more, then length body bytes.
                const uint8_t selector = r.byte();
                const uint8_t handle_selector = r.byte();
                const uint8_t flags = r.byte();
                const size_t length = r.byte();
                int16_t transcode = ANSWERS[selector % ANSWER_COUNT].transcode;
                if (selector >= 0xF0)
                    transcode = static_cast<int16_t>((r.byte() << 8) | r.byte());
                // Flags bit 6 sends the answer on a wrong link (5 if bit 7 is also set, else 1),
                // which must be rejected.
                const uint16_t link = (flags & 0x40) != 0 ? ((flags & 0x80) != 0 ? 5 : 1) : 0;
                // Selector values 0 to 2 take a fixed handle, which may or may not match the
                // box's; 3 takes the box's current handle.
                const int32_t handle =
                    handle_selector % 4 == 3 ? b.th_nw_handle.load() : HANDLES[handle_selector % 4];
                message_struct *m = message_create(static_cast<uint16_t>(length), NORMAL_MESSAGE);
                fuzz_require(m != nullptr);
                for (size_t i = 0; i < length; ++i)
                    m->data[i] = r.byte();
                // The first two bytes are overwritten big-endian with the transcode, so body and
                // message field agree whenever the body can hold it.
                if (length >= 2)
                    put_be16(m->data, static_cast<uint16_t>(transcode));
                const answer_rule *rule = nullptr;
                for (const auto &candidate : ANSWERS) {
                    if (candidate.transcode == transcode)
                        rule = &candidate;
                }
                // Flags bit 0 stamps the right box id when the body reaches past its field;
                // otherwise the field keeps input bytes.
                if (rule != nullptr && rule->box_id_offset >= 0 && (flags & 1) != 0 &&
                    length >= static_cast<size_t>(rule->box_id_offset) + 2) {
                    put_be16(m->data + rule->box_id_offset, static_cast<uint16_t>(BOX_ID));
                }
                m->transcode = transcode;
                m->th_nw_handle = handle;
                m->link_index = link;
                m->sequence_number = ++receive_counter;
                // Marks the data area past the answer's length, so any read beyond it trips the
                // sanitizer.
                FUZZ_POISON(m->data_area + length, MESSAGE_DATA_AREA_SIZE - length);

                // Whether the answer passes the checks every answer must pass.
                const bool checked =
                    link == 0 && rule != nullptr && length >= rule->min_length &&
                    handle == b.th_nw_handle.load() &&
                    (rule->box_id_offset < 0 ||
                     static_cast<int16_t>(get_be16(m->data + rule->box_id_offset)) == BOX_ID);
                // Read only from a checked rate-control update; a negative percent must leave
                // everything unchanged, like a rejected answer.
                const int16_t percent =
                    rule != nullptr && transcode == RATE_CONTROL_UPDATE && checked
                        ? static_cast<int16_t>(get_be16(m->data + RATE_CONTROL_UPDATE_PERCENT_OFFSET))
                        : 0;
                int16_t base_rate = 0, max_users = 0;
                // Kept to compare with what the controller takes from a parameters answer; both
                // stay 0 for other answers.
                if (checked && transcode == BOX_PARAMETERS_OUT) {
                    base_rate = static_cast<int16_t>(get_be16(m->data + BOX_PARAMETERS_BASE_RATE_OFFSET));
                    max_users = static_cast<int16_t>(get_be16(m->data + BOX_PARAMETERS_MAX_USERS_OFFSET));
                }
                const box_snapshot before = snapshot(box, rates, base);
                // The unchecked message keeps its poison until the box controller is done with it.
                queue_append(in, m);
                fuzz_require(box_comm_info_container_process_th_session_messages(box, in, &out, nullptr) ==
                             KI_SUCCESS);
                const box_snapshot after = snapshot(box, rates, base);
                // A rejected answer must leave every snapshot field byte-equal and produce no
                // message at all.
                if (!checked || (transcode == RATE_CONTROL_UPDATE && percent < 0)) {
                    fuzz_require(after == before);
                    fuzz_require(check_outputs(outputs, flushes) == 0);
                    break;
                }
                fuzz_require(answer_transition_allowed(transcode, before.box_status, after.box_status));
                if (after.box_status == BOX_STATUS_LOGGED_ON &&
                    before.box_status == BOX_STATUS_LOGON_IN_PROGRESS) {
                    // The logon's last step takes only parameters within their bounds.
                    fuzz_require(base_rate >= 1 && max_users >= 1 && max_users <= MAX_CLIENTS);
                    // Entering the logged-on state must adopt exactly the host's base rate and
                    // user limit.
                    fuzz_require(after.base_rate == base_rate && after.max_users == max_users);
                }
                // Only a parameters answer sets base_rate; for other answers it is 0, so a base
                // change there fails this check.
                if (after.base_rate != before.base_rate)
                    fuzz_require(after.base_rate == base_rate);
                // The logon's last step takes the host's value as it is; an update only lets it grow.
                if (after.max_users != before.max_users) {
                    fuzz_require(max_users == after.max_users);
                    if (before.box_status == BOX_STATUS_LOGGED_ON)
                        fuzz_require(max_users >= before.max_users);
                }
                // One accepted answer produces at most three messages across all queues.
                fuzz_require(check_outputs(outputs, flushes) <= 3);
                break;
            }
            case 5: {  // the host side reports a failure, or a flush the box started came back
                static constexpr uint16_t tags[] = {HOST_CONNECTION_LOST,   HOST_VALIDATION_FAILURE,
                                                    HOST_CONNECTION_FAILED, RECVD_SESSION_RECOVERY_FLUSH,
                                                    RECVD_BOX_LOGOFF_FLUSH, GATEWAY_CONNECTION_LOST};
                const uint8_t which = r.byte();
                // which bit 7 reports the failure on handle 9 instead of the current connection,
                // which may not be the box's.
                const int32_t handle = (which & 0x80) != 0 ? 9 : b.th_nw_handle.load();
                const uint16_t tag = tags[(op >> 3) % 6];
                bool *returning = tag == RECVD_SESSION_RECOVERY_FLUSH ? &flushes.session_recovery
                                  : tag == RECVD_BOX_LOGOFF_FLUSH     ? &flushes.box_logoff
                                                                      : nullptr;
                // A returning flush is sent only if the controller started one; otherwise the step
                // does nothing, but the records are still checked after the switch.
                if (returning != nullptr) {
                    if (!*returning)
                        break;
                    *returning = false;
                }
                queue_append(in, notification(tag, 0, handle, FAILURE_REASONS[which % 5], 0));
                fuzz_require(box_comm_info_container_process_notifications(box, in, &out, nullptr) ==
                             KI_SUCCESS);
                break;
            }
            default:  // time passes, then the timers and the answer to waiting clients
                // Advances the clock by 0 to 25500 in steps of 100.
                fake_now += static_cast<uint32_t>(r.byte()) * 100u;
                fuzz_require(box_comm_info_container_process_box(box, &out, nullptr) == KI_SUCCESS);
                break;
        }
        // Runs after every step, including ones that sent nothing, so the invariants hold at each
        // point of the logon.
        check_records(box, rates, base);
        // Drains what the step produced; the count is not checked here, but tags and reasons are,
        // and started flushes are recorded.
        check_outputs(outputs, flushes);
    }

    queue_destroy(in);
    multiple_message_queues_destroy(outputs, OUT_COUNT);
    box_comm_info_container_destroy(box, nullptr);
    return 0;
}
