// Test support for the user session: a small global object with the link table, a box
// controller with one record per link, the container on a fake clock, and the thread's argument
// record; messages as the client sides and response processing hand them up.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "controller_module/box_comm.h"
#include "interface_module/interface.h"
#include "interface_module/user_link_info.h"
#include "pipeline_test_support.h"
#include "session_layer/user_session/user_session.h"
#include "session_layer/user_session/user_session_layout.h"

namespace user_session_test {

using pipeline_test::message_ptr;

constexpr uint16_t MAX_CLIENTS = 4;  // the test global object's MAX_TWS_CLIENTS
constexpr int16_t BOX_ID = 7;

// The fake clock of every container made here; tests move it.
inline std::atomic<uint32_t> fake_now{1000000};
inline uint32_t fake_tick() {
    return fake_now.load();
}

inline std::string link_config() {
    return "MACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=DEV\nHOST_MACHINE_IP=127.0.0.1\nHOST_PORT_NUMBER=9702\n";
}

inline uint16_t be16_at(const message_struct *m, size_t offset) {
    return get_be16(m->data + offset);
}
inline uint32_t be32_at(const message_struct *m, size_t offset) {
    return get_be32(m->data + offset);
}

class Bench {
  public:
    explicit Bench(uint16_t user_id_size = 4, uint16_t links = 1)
        : g_(user_id_size, 1, links, link_config()) {
        ki_global_struct *g = g_.global();
        fake_now = 1000000;
        links_ = user_link_info_create(g_.config_path().c_str(), links, g->mkt_config_info, logger());
        EXPECT_NE(links_, nullptr);
        box_records_ = new box_comm_info_struct[links]();
        box_.box_id = BOX_ID;
        box_.number_of_links = links;
        box_.box_comm_info_array = box_records_;
        for (uint16_t i = 0; i < links; ++i) {
            box_records_[i].link_active_flag = 1;
            box_records_[i].max_users_per_box = MAX_CLIENTS;
            g->box_rate_control_count[i] = 10;
        }
        container_ = user_session_info_container_create(MAX_CLIENTS, links_, &box_, g->box_rate_control_count,
                                                        g->user_logoff_in_progress, links, logger());
        EXPECT_NE(container_, nullptr);
        container_->mkt_config_info = g->mkt_config_info;
        container_->tick = fake_tick;
        user_session_thread_args *args = g_.records().user_session;
        args->container = container_;
        args->timeout = 0;  // a pass only tries its inputs
        for (auto &queue : q_)
            queue = queue_create();
    }
    ~Bench() {
        multiple_message_queues_destroy(q_, USER_SESSION_LOCAL_QUEUE_COUNT);
        user_session_info_container_destroy(container_);
        delete[] box_records_;
        user_link_info_destroy(links_);
    }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    pipeline_test::TestGlobal &global() { return g_; }
    mkt_config_info_struct &market() { return *g_.global()->mkt_config_info; }
    user_session_info_container_struct *container() { return container_; }
    box_comm_info_struct &box(uint16_t link = 0) { return box_records_[link]; }
    user_session_info_struct &record(uint16_t slot) { return container_->user_session_info_list[slot]; }
    int16_t logoff_in_progress(uint16_t slot) { return g_.global()->user_logoff_in_progress[slot].load(); }
    logger_object_struct *logger() { return g_.logger(USER_SESSION_THREAD_INDEX); }
    const user_header_layout &header() {
        return market().user_id_size == 2 ? USER_HEADER_SHORT : USER_HEADER_LONG;
    }

    // One pass of the thread.
    void pass() { ASSERT_EQ(user_session_pass(g_.records().user_session, q_), KI_SUCCESS); }

    // Client side (queue 1) for trader workstations, FIX side (queue 20) for FIX clients.
    void from_client(message_ptr m) {
        const int queue = m->message_type == USER_TYPE_FIX ? QUEUE_FIX_TO_USER_SESSION
                                                           : QUEUE_CLIENT_RECV_VALIDATOR_TO_USER_SESSION;
        g_.put(queue, std::move(m), SEMAPHORE_USER_SESSION);
    }
    void from_host(message_ptr m) {
        g_.put(QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION, std::move(m), SEMAPHORE_USER_SESSION);
    }
    std::vector<message_ptr> take(int queue) { return g_.take(queue); }
    std::vector<message_ptr> to_client() { return take(QUEUE_USER_SESSION_TO_CLIENT_SEND_VALIDATOR); }
    std::vector<message_ptr> to_fix() { return take(QUEUE_USER_SESSION_TO_FIX_SEND); }
    std::vector<message_ptr> to_host() { return take(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING); }
    std::vector<message_ptr> to_console() { return take(QUEUE_INTERFACE_EVENTS); }
    std::vector<message_ptr> to_side(int16_t type) { return type == USER_TYPE_FIX ? to_fix() : to_client(); }
    void drain_outputs() {
        to_client();
        to_fix();
        to_host();
        to_console();
    }

    // A client request in the untrimmed form; trader workstations number their messages per slot.
    message_ptr request(uint16_t slot, int16_t transcode, uint16_t length = 0, int32_t trader_id = 0) {
        const user_header_layout &h = header();
        if (length == 0)
            length = h.size + 20;
        std::vector<uint8_t> data(length, 0);
        if (h.trader_id_size == 4) {
            put_be32(data.data(), static_cast<uint32_t>(trader_id));
        } else {
            put_be16(data.data(), static_cast<uint16_t>(trader_id));
        }
        if (length >= h.size) {
            put_be16(data.data() + h.transcode, static_cast<uint16_t>(transcode));
            put_be16(data.data() + h.message_length, length);
        }
        message_ptr m = pipeline_test::make_message(data);
        m->tws_index = slot;
        m->tws_nw_handle = handle_of(slot);
        m->message_type = slot >= MAX_CLIENTS ? USER_TYPE_FIX : USER_TYPE_TWS;
        m->client_sequence_number = slot >= MAX_CLIENTS ? 0 : ++sequence_[slot];
        return m;
    }

    // A sign-on request carrying user_id as the first field of its body.
    message_ptr signon(uint16_t slot, int32_t user_id, uint16_t length = 0) {
        const user_header_layout &h = header();
        message_ptr m = request(slot, USER_SIGNON_REQUEST, length != 0 ? length : h.signon_marker + 40);
        if (m->buffer_length >= h.signon_user_id + h.trader_id_size) {
            if (h.trader_id_size == 4) {
                put_be32(m->data + h.signon_user_id, static_cast<uint32_t>(user_id));
            } else {
                put_be16(m->data + h.signon_user_id, static_cast<uint16_t>(user_id));
            }
        }
        return m;
    }

    // A notification of the client side for the slot's connection.
    message_ptr notification(uint16_t slot, uint16_t tag, uint16_t reason = 0) {
        message_ptr m = pipeline_test::make_message({}, tag);
        m->tws_index = slot;
        m->tws_nw_handle = handle_of(slot);
        m->message_type = slot >= MAX_CLIENTS ? USER_TYPE_FIX : USER_TYPE_TWS;
        m->reason_code = reason;
        return m;
    }

    // A host response as response processing hands it up.
    message_ptr response(int32_t user_id, int16_t transcode, int16_t error_code = 0, int32_t login_count = -1,
                         uint16_t length = 0) {
        const user_header_layout &h = header();
        if (length == 0)
            length = h.size + 20;
        std::vector<uint8_t> data(length, 0);
        put_be16(data.data() + h.transcode, static_cast<uint16_t>(transcode));
        put_be16(data.data() + h.error_code, static_cast<uint16_t>(error_code));
        message_ptr m = pipeline_test::make_message(data);
        m->transcode = transcode;
        m->user_id = user_id;
        m->login_count = login_count;
        return m;
    }

    // The host's answer to a user query: the query's time stamp and the user's state.
    message_ptr query_answer(int32_t user_id, uint32_t stamp, uint8_t state) {
        message_ptr m = response(user_id, USER_QUERY_RESPONSE);
        put_be32(m->data + header().query_time_stamp, stamp);
        m->data[header().query_state] = state;
        return m;
    }

    // The connection of a slot; a new connection takes a new handle.
    int32_t handle_of(uint16_t slot) { return 100 + slot + 1000 * reconnections_[slot]; }
    void reconnect(uint16_t slot) {
        ++reconnections_[slot];
        sequence_[slot] = 0;
    }

    // Signs the user on and answers it like the host: LOGGED_ON with the login count.
    void logon(uint16_t slot, int32_t user_id, int32_t login_count = 6) {
        from_client(signon(slot, user_id));
        pass();
        from_host(response(user_id, SYSTEM_INFORMATION_OUT, 0, login_count));
        pass();
        ASSERT_EQ(record(slot).logon_status, USER_LOGGED_ON);
        drain_outputs();
    }

    // The client side confirms the close: the flush comes back up.
    void confirm_close(message_ptr flush) {
        ASSERT_EQ(flush->tag, USER_LOGOFF_FLUSH);
        from_client(std::move(flush));
        pass();
    }

  private:
    pipeline_test::TestGlobal g_;
    user_link_info_struct *links_ = nullptr;
    box_comm_info_container_struct box_{};
    box_comm_info_struct *box_records_ = nullptr;
    user_session_info_container_struct *container_ = nullptr;
    queue_struct *q_[USER_SESSION_LOCAL_QUEUE_COUNT] = {};
    std::map<uint16_t, uint32_t> sequence_;
    std::map<uint16_t, int32_t> reconnections_;
};

}  // namespace user_session_test
