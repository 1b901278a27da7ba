// Fuzz target of the user session's checks on what clients send: requests of trader
// workstations and FIX clients (outside bytes, numbered mostly in order, sign-ons for a few user
// ids) mixed with disconnections, the client side's confirmation of a close, host answers and
// changes of the box's link. What reaches request processing must have come from a connection
// that signed on first, kept its numbers 1, 2, 3 ... (trader workstations) and was not refused,
// and must carry the session's own trader id; a close the gateway sends carries one of the close
// reasons below, and a sign-on it refuses itself the code for a user already signed on, an invalid
// user or a retry; the list of users stays consistent and within the box's limit.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "interface_module/user_link_info.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "session_layer/user_session/user_session.h"
#include "session_layer/user_session/user_session_layout.h"
#include "zem_main/mkt_config.h"

namespace {

constexpr uint16_t MAX_CLIENTS = 4;  // slots 0-3 trader workstations, 4-7 FIX clients
constexpr uint16_t SLOTS = 2 * MAX_CLIENTS;
constexpr int16_t BOX_ID = 7;
constexpr int16_t TRANSCODES[] = {
    USER_SIGNON_REQUEST, SYSTEM_INFORMATION_IN, LOGOFF_TRANSCODE, 2000, 2040, 7000};
constexpr uint16_t CLIENT_REASONS[] = {REASON_CLIENT_DISCONNECTED,    REASON_INVITATION_COUNT_EXCEEDED,
                                       REASON_INVALID_MESSAGE_LENGTH, REASON_PENDING_MESSAGES_EXCEEDED,
                                       REASON_CLIENT_CHECKSUM_FAILED, REASON_INVALID_PACKET_LENGTH};
// Reasons a close of the user session may carry: its own, and those of the client side.
constexpr uint16_t CLOSE_REASONS[] = {
    REASON_USER_ALREADY_SIGNED_ON,   REASON_INVALID_USER_ID,           REASON_BOX_LOGGED_OFF,
    REASON_FIRST_MESSAGE_NOT_SIGNON, REASON_USER_LOGGED_OFF_BY_HOST,   REASON_USER_LOGIN_FAILED,
    REASON_USER_NOT_IN_LINK_TABLE,   REASON_USER_LOGOFF_REQUESTED,     REASON_ALL_LINKS_DOWN,
    REASON_CLIENT_SEQUENCE_FAILED,   REASON_BOX_LOGON_IN_PROGRESS,     REASON_LOGON_NOT_ALLOWED,
    REASON_MAX_USERS_PER_BOX,        REASON_CLIENT_DISCONNECTED,       REASON_INVITATION_COUNT_EXCEEDED,
    REASON_INVALID_MESSAGE_LENGTH,   REASON_PENDING_MESSAGES_EXCEEDED, REASON_CLIENT_CHECKSUM_FAILED,
    REASON_INVALID_PACKET_LENGTH};

// Arrival values that mark the messages handed in: client requests and host answers. The
// messages the user session makes itself carry 0.
constexpr uint32_t TOKEN_MASK = 0xFF000000u;
constexpr uint32_t REQUEST_TOKEN = 0xC1000000u;
constexpr uint32_t RESPONSE_TOKEN = 0xB0000000u;

struct market_form {
    uint16_t market_type;
    uint16_t user_id_size;
};
constexpr market_form MARKETS[] = {{MARKET_CM, 4}, {MARKET_FO, 4}, {MARKET_CD, 2}, {MARKET_RDM, 2}};

const std::string &config_path() {
    static const std::string path = [] {
        std::string p = fuzz_temp_dir() + "/zem.cfg";
        std::ofstream(p, std::ios::trunc) << "MACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=DEV\nHOST_MACHINE_IP="
                                             "127.0.0.1\nHOST_PORT_NUMBER=9702\n";
        return p;
    }();
    return path;
}

uint32_t fake_now = 0;
uint32_t fake_tick() {
    return fake_now;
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

// One connection of a slot, as the client side sees it.
struct connection {
    uint32_t sent = 0;          // requests sent on it
    bool out_of_order = false;  // one of them carried a wrong number (trader workstations)
    bool refused = false;       // the user session closed it
    bool signed_on = false;     // a sign-on of it reached request processing
};

struct bench {
    user_link_info_struct *links;
    mkt_config_info_struct mkt{};
    box_comm_info_struct box_record[1]{};
    box_comm_info_container_struct box{};
    std::atomic<int16_t> rates[1] = {};
    std::atomic<int16_t> logoff_flags[SLOTS] = {};
    user_session_info_container_struct *container = nullptr;
    queue_struct *in = nullptr, *to_host = nullptr, *to_console = nullptr;
    queue_struct *side[2] = {};  // queue 2 (trader workstations) and queue 21 (FIX clients)
    int32_t generation[SLOTS] = {};
    int32_t dropped[SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1};  // the slot's last dropped connection
    std::map<int32_t, connection> connections;                  // by network handle
    uint32_t next_token = 0;  // marks the messages handed in (arrival value)

    explicit bench(const market_form &form) {
        static user_link_info_struct *table =
            user_link_info_create(config_path().c_str(), 1, nullptr, nullptr);
        links = table;
        fuzz_require(links != nullptr);
        mkt.market_type = form.market_type;
        mkt.user_id_size = form.user_id_size;
        mkt.secondary_jrnl_transcode = 7003;
        mkt.max_message_length = 2048;
        box_record[0].link_active_flag = 1;
        box_record[0].box_status = BOX_STATUS_LOGGED_ON;
        box_record[0].max_users_per_box = 3;
        box.box_id = BOX_ID;
        box.number_of_links = 1;
        box.box_comm_info_array = box_record;
        rates[0] = 10;
        container =
            user_session_info_container_create(MAX_CLIENTS, links, &box, rates, logoff_flags, 1, nullptr);
        fuzz_require(container != nullptr);
        container->mkt_config_info = &mkt;
        container->tick = fake_tick;
        fake_now = 1000000;
        for (queue_struct **q : {&in, &to_host, &to_console, &side[0], &side[1]}) {
            *q = queue_create();
            fuzz_require(*q != nullptr);
        }
    }
    ~bench() {
        for (queue_struct *q : {in, to_host, to_console, side[0], side[1]}) {
            while (auto *m = static_cast<message_struct *>(queue_getnext(q)))
                fuzz_message_destroy(m);
            queue_destroy(q);
        }
        user_session_info_container_destroy(container);
    }
    bench(const bench &) = delete;
    bench &operator=(const bench &) = delete;

    const user_header_layout &header() const {
        return mkt.user_id_size == 2 ? USER_HEADER_SHORT : USER_HEADER_LONG;
    }
    int32_t handle_of(uint16_t slot) const { return 100 + slot + 1000 * generation[slot]; }
    static int16_t type_of(uint16_t slot) { return slot >= MAX_CLIENTS ? USER_TYPE_FIX : USER_TYPE_TWS; }

    // One batch of the client side the message belongs to.
    void from_client(message_struct *m) {
        const int type = m->message_type == USER_TYPE_FIX ? 1 : 0;
        queue_append(in, m);
        fuzz_require(user_session_info_container_process_input_request_messages(
                         container, in, to_host, side[type], side[1], nullptr) == KI_SUCCESS);
    }
    void from_host(message_struct *m) {
        queue_append(in, m);
        fuzz_require(user_session_info_container_process_input_response_messages(
                         container, in, to_host, side, to_console, nullptr) == KI_SUCCESS);
    }
    void timer_pass() {
        fuzz_require(user_session_info_container_process_users(container, to_host, side, to_console,
                                                               nullptr) == KI_SUCCESS);
    }

    uint32_t trader_id(const message_struct *m) const {
        return header().trader_id_size == 4 ? get_be32(m->data) : get_be16(m->data);
    }

    // What went to request processing: the clients' requests only from connections that may
    // send, and the gateway's own logoff requests and user queries; each with the session's id.
    void check_to_host() {
        while (auto *m = static_cast<message_struct *>(queue_getnext(to_host))) {
            fuzz_require(m->tag == NORMAL_MESSAGE);
            fuzz_require(m->user_id >= 1 && m->link_index == 0);
            fuzz_require(m->buffer_length >= header().size);
            fuzz_require(trader_id(m) == (header().trader_id_size == 4 ? static_cast<uint32_t>(m->user_id)
                                                                       : static_cast<uint16_t>(m->user_id)));
            bool user_known = false;
            for (uint16_t slot = 0; slot < SLOTS; ++slot) {
                user_known = user_known || container->user_session_info_list[slot].user_id == m->user_id;
            }
            fuzz_require(user_known);
            if ((m->arrival_value & TOKEN_MASK) == REQUEST_TOKEN) {
                connection &c = connections[m->tws_nw_handle];
                fuzz_require(!c.refused);
                if (m->message_type == USER_TYPE_TWS) {
                    fuzz_require(!c.out_of_order && m->client_sequence_number == c.sent);
                }
                if (!c.signed_on)
                    fuzz_require(m->transcode == USER_SIGNON_REQUEST);
                c.signed_on = true;
            } else {
                // Made by the user session itself.
                fuzz_require(m->arrival_value == 0);
                fuzz_require(m->transcode == LOGOFF_TRANSCODE || m->transcode == USER_QUERY_REQUEST);
                fuzz_require(m->buffer_length == header().size);
            }
            fuzz_message_destroy(m);
        }
    }

    // What went back down a client side.
    void check_side(int type) {
        queue_struct *kept = queue_create();
        fuzz_require(kept != nullptr);
        while (auto *m = static_cast<message_struct *>(queue_getnext(side[type]))) {
            if (m->tag == USER_LOGOFF_FLUSH || m->tag == DROP_CLIENT) {
                bool known = false;
                for (uint16_t reason : CLOSE_REASONS)
                    known = known || m->reason_code == reason;
                fuzz_require(known);
                fuzz_require((m->tws_index >= MAX_CLIENTS) == (type == 1) && m->tws_index < SLOTS);
                connections[m->tws_nw_handle].refused = true;
                if (m->tag == USER_LOGOFF_FLUSH) {
                    queue_append(kept, m);  // the client side returns it once the connection is closed
                    continue;
                }
                // A drop is not returned: the client side closes the connection and frees the slot.
                if (m->tws_nw_handle == handle_of(m->tws_index)) {
                    dropped[m->tws_index] = m->tws_nw_handle;
                    ++generation[m->tws_index];
                }
                fuzz_message_destroy(m);
                continue;
            }
            if (m->tag == NORMAL_MESSAGE && m->arrival_value == 0) {
                // The gateway's own refusal of a sign-on, in the market's layout.
                fuzz_require(m->transcode == USER_SIGNON_RESPONSE);
                fuzz_require(m->buffer_length ==
                             (mkt.market_type == MARKET_CM || mkt.user_id_size == 2 ? 180 : 182));
                const int16_t error = static_cast<int16_t>(get_be16(m->data + header().error_code));
                fuzz_require(error == SIGNON_ERROR_ALREADY_SIGNED_ON || error == SIGNON_ERROR_INVALID_USER ||
                             error == SIGNON_ERROR_TRY_AGAIN);
            } else {
                fuzz_require(m->tag == NORMAL_MESSAGE || m->tag == UPDATE_LINK_INDEX ||
                             m->tag == SECONDARY_JOURNAL_DOWNLOAD_REQUEST);
            }
            fuzz_message_destroy(m);
        }
        queue_destroy(side[type]);
        side[type] = kept;
    }

    // The list of users: distinct, signed on, counted on the link and within the box's limit
    // when one was added.
    void check_users(int32_t users_before) {
        const int32_t users = container->users;
        fuzz_require(users >= 0 && users <= SLOTS);
        fuzz_require(container->connected_users_count[0] == users);
        std::set<int32_t> ids;
        for (int32_t i = 0; i < users; ++i) {
            const user_session_info_struct *record = container->valid_user_session_info_list[i];
            fuzz_require(record >= container->user_session_info_list &&
                         record < container->user_session_info_list + SLOTS);
            fuzz_require(record->user_id >= 1 && ids.insert(record->user_id).second);
            fuzz_require(record->logon_status != USER_LOGGED_OFF && record->link_index == 0);
            const uint16_t slot = static_cast<uint16_t>(record - container->user_session_info_list);
            if (record->logon_status == USER_LOGOFF_IN_PROGRESS)
                fuzz_require(logoff_flags[slot].load() == 1);
        }
        if (users > users_before) {
            fuzz_require(users == users_before + 1);
            fuzz_require(box_record[0].link_active_flag.load() == 1 && rates[0].load() >= 1);
            fuzz_require(users <= box_record[0].max_users_per_box.load());
        }
    }
};

message_struct *make_request(bench &b, uint16_t slot, int32_t handle, int16_t type, uint32_t number,
                             const std::vector<uint8_t> &body) {
    message_struct *m = fuzz_message_from(body.data(), body.size());
    fuzz_require(m != nullptr);
    m->tws_index = slot;
    m->tws_nw_handle = handle;
    m->message_type = type;
    m->client_sequence_number = number;
    m->arrival_value = REQUEST_TOKEN | (++b.next_token & ~TOKEN_MASK);
    return m;
}

}  // namespace

// Input: market byte, then steps, each an operation byte and its arguments (see the switch below).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    bench b(MARKETS[data[0] % 4]);
    input_reader r{data + 1, size - 1};
    const user_header_layout &h = b.header();

    for (int step = 0; step < 96 && !r.empty(); ++step) {
        const int32_t users_before = b.container->users;
        const uint8_t op = r.byte();
        switch (op % 8) {
            case 4: {  // the client side reports a disconnection or a validation failure
                const uint16_t slot = r.byte() % SLOTS;
                message_struct *m =
                    message_create(0, (op & 0x80) != 0 ? CLIENT_VALIDATION_FAILURE : CLIENT_DISCONNECTED);
                fuzz_require(m != nullptr);
                m->tws_index = slot;
                m->tws_nw_handle = b.handle_of(slot);
                m->message_type = bench::type_of(slot);
                m->reason_code = CLIENT_REASONS[(op >> 3) % 6];
                b.dropped[slot] = -1;
                b.from_client(m);
                break;
            }
            case 5: {  // the client side closed a connection and returns its final flush
                const uint16_t slot = r.byte() % SLOTS;
                for (int type = 0; type < 2; ++type) {
                    queue_struct *left = queue_create();
                    while (auto *m = static_cast<message_struct *>(queue_getnext(b.side[type]))) {
                        if (m->tws_index == slot) {
                            if (m->tws_nw_handle == b.handle_of(slot))
                                ++b.generation[slot];
                            b.dropped[slot] = -1;
                            FUZZ_UNPOISON(m->data_area, MESSAGE_DATA_AREA_SIZE);
                            queue_append(b.in, m);
                            fuzz_require(user_session_info_container_process_input_request_messages(
                                             b.container, b.in, b.to_host, b.side[type], b.side[1],
                                             nullptr) == KI_SUCCESS);
                        } else {
                            queue_append(left, m);
                        }
                    }
                    queue_destroy(b.side[type]);
                    b.side[type] = left;
                }
                break;
            }
            case 6: {  // a host answer for a user
                const uint8_t which = r.byte();
                const uint8_t form = r.byte();
                const size_t length = static_cast<size_t>(r.byte()) + h.size / 2;
                int32_t user_id = static_cast<int32_t>(which % 4);
                if ((which & 0x80) != 0 && b.container->users > 0) {
                    user_id =
                        b.container->valid_user_session_info_list[(which >> 2) % b.container->users]->user_id;
                }
                static constexpr int16_t answers[] = {SYSTEM_INFORMATION_OUT,
                                                      USER_SIGNON_RESPONSE,
                                                      LOGOFF_RESPONSE,
                                                      USER_QUERY_RESPONSE,
                                                      7003,
                                                      2073};
                const int16_t transcode = answers[form % 6];
                std::vector<uint8_t> body(length);
                for (auto &byte : body)
                    byte = r.byte();
                if (length >= h.size) {
                    put_be16(body.data() + h.transcode, static_cast<uint16_t>(transcode));
                    if ((form & 0x40) == 0)
                        put_be16(body.data() + h.error_code, 0);
                    int slot = -1;
                    if (transcode == USER_QUERY_RESPONSE &&
                        user_session_info_container_get_index(b.container, user_id, USERID_KEY, &slot,
                                                              nullptr) == 0) {
                        put_be32(body.data() + h.query_time_stamp,
                                 b.container->user_session_info_list[slot].request_sent_timer);
                    }
                }
                message_struct *m = fuzz_message_from(body.data(), body.size());
                fuzz_require(m != nullptr);
                m->transcode = transcode;
                m->user_id = user_id;
                m->login_count = (form & 0x20) != 0 ? static_cast<int32_t>(r.byte() % 3) : -1;
                m->arrival_value = RESPONSE_TOKEN | (++b.next_token & ~TOKEN_MASK);
                b.from_host(m);
                break;
            }
            case 7: {  // the box's link changes, or time passes and the timers run
                const uint8_t value = r.byte();
                switch ((op >> 3) % 5) {
                    case 0:
                        b.box_record[0].link_active_flag =
                            b.box_record[0].link_active_flag.load() == 1 ? 0 : 1;
                        break;
                    case 1:
                        b.rates[0] = static_cast<int16_t>(value % 4);
                        break;
                    case 2:
                        b.box_record[0].max_users_per_box = static_cast<int16_t>(value % 5);
                        break;
                    case 3:
                        b.box_record[0].link_inactivity_timer = (value & 1) != 0 ? fake_now : 0;
                        break;
                    default:
                        break;
                }
                fake_now += static_cast<uint32_t>(value) * 200u;
                b.timer_pass();
                break;
            }
            default: {  // a request of a client
                const uint16_t slot = r.byte() % SLOTS;
                const uint8_t form = r.byte();
                const uint8_t id_selector = r.byte();
                const size_t length = static_cast<size_t>(r.byte()) * 2;
                // Frames of a dropped connection may still be on their way up, ahead of anything the
                // client side passes up for the slot afterwards (one queue carries them in order).
                int32_t handle = (form & 3) == 3 ? -1 : b.handle_of(slot);
                if ((form & 3) == 2 && b.dropped[slot] != -1) {
                    handle = b.dropped[slot];
                } else if (handle != -1) {
                    b.dropped[slot] = -1;
                }
                const int16_t type = bench::type_of(slot);
                connection &c = b.connections[handle];
                const uint32_t in_order = c.sent + 1;
                uint32_t number = in_order;
                switch ((form >> 2) & 3) {
                    case 1:
                        number = in_order + 1;
                        break;
                    case 2:
                        number = in_order - 1;
                        break;
                    default:
                        break;
                }
                if (type == USER_TYPE_FIX)
                    number = 0;
                ++c.sent;
                if (type == USER_TYPE_TWS && number != c.sent)
                    c.out_of_order = true;

                std::vector<uint8_t> body(length);
                for (auto &byte : body)
                    byte = r.byte();
                const int16_t transcode = TRANSCODES[(form >> 4) % 6];
                if ((form & 0x80) == 0 && length >= h.size) {
                    put_be16(body.data() + h.transcode, static_cast<uint16_t>(transcode));
                    put_be16(body.data() + h.message_length, static_cast<uint16_t>(length));
                }
                if (transcode == USER_SIGNON_REQUEST && length >= h.signon_user_id + h.trader_id_size) {
                    const uint32_t user_id = id_selector < 0xF0 ? id_selector % 4 : id_selector;
                    if (h.trader_id_size == 4) {
                        put_be32(body.data() + h.signon_user_id, user_id);
                    } else {
                        put_be16(body.data() + h.signon_user_id, static_cast<uint16_t>(user_id));
                    }
                }
                b.from_client(make_request(b, slot, handle, type, number, body));
                break;
            }
        }
        b.check_to_host();
        b.check_side(0);
        b.check_side(1);
        b.check_users(users_before);
        while (auto *m = static_cast<message_struct *>(queue_getnext(b.to_console))) {
            fuzz_require(m->tag == VESK_MESSAGE);
            fuzz_message_destroy(m);
        }
    }
    return 0;
}
