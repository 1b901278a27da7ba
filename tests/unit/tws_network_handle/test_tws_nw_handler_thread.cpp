// The client network thread on its own, with a scripted trader workstation: admission, a request
// up, a response down with the connection's next sequence number, and a prompt stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client_side_test_support.h"
#include "common/message_tags.h"
#include "common/queue_plan.h"
#include "tws_session.h"

namespace {

using namespace client_side_test;

// Takes from a queue until a message shows or the limit passes; null on time-out.
message_ptr wait_for(ClientSideRig &rig, int queue_index, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto taken = rig.take(queue_index);
        if (!taken.empty()) return std::move(taken.front());
        std::this_thread::sleep_for(5ms);
    }
    return nullptr;
}

TEST(TwsNwHandlerThread, AdmitsAWorkstationCarriesItsTrafficAndStops) {
    ClientSideRig rig;
    auto thread = std::async(std::launch::async, [&] { return tws_nw_handler_thread(rig.args()); });

    tws_client_config_struct config = tws_client_default_config();
    config.port = rig.info()->port;
    tws_session_struct *session = tws_session_connect(&config, 1001);
    ASSERT_NE(session, nullptr);

    message_ptr incoming = wait_for(rig, QUEUE_BOX_CONTROLLER_NOTIFICATIONS);
    ASSERT_NE(incoming, nullptr);
    EXPECT_EQ(incoming->tag, INCOMING_CLIENT_CONNECTION);
    rig.to_network(message_of(admission_frame(1), CONNECTION_ACCEPT));

    const uint8_t *message = nullptr;
    int length = 0;
    ASSERT_EQ(tws_session_wait(session, &message, &length, 5000), KI_SUCCESS);
    EXPECT_TRUE(session->admitted);
    EXPECT_EQ(session->credit, 1);

    // A request goes up whole, with the client's own sequence number in its header.
    uint8_t request[40] = {};
    put_be16(request + 10, 2300);
    put_be16(request + 38, sizeof request);
    ASSERT_EQ(tws_session_send(session, request, sizeof request, false, 5000), KI_SUCCESS);
    message_ptr up = wait_for(rig, QUEUE_CLIENT_NW_TO_CLIENT_RECV_VALIDATOR);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->tag, NORMAL_MESSAGE);
    ASSERT_EQ(up->buffer_length, NETWORK_HEADER_SIZE + sizeof request);
    EXPECT_EQ(get_be32(up->data + 2), 1u);

    // The next invitation went out at once; the response follows as the connection's third frame.
    bytes response(NETWORK_HEADER_SIZE + 40, 0);
    put_be16(response.data() + NETWORK_HEADER_SIZE + 10, 2301);
    put_be16(response.data() + NETWORK_HEADER_SIZE + 38, 40);
    network_header_apply(response.data(), static_cast<int>(response.size()), 1);
    message_struct *down = message_of(response);
    down->tws_index = up->tws_index;
    down->tws_nw_handle = up->tws_nw_handle;
    rig.to_network(down);
    ASSERT_EQ(tws_session_wait(session, &message, &length, 5000), KI_SUCCESS);
    EXPECT_EQ(get_be16(message + 10), 15000);
    ASSERT_EQ(tws_session_wait(session, &message, &length, 5000), KI_SUCCESS);
    EXPECT_EQ(get_be16(message + 10), 2301);
    EXPECT_EQ(session->invitations, 2u);
    EXPECT_EQ(session->expected_sequence, 4u);
    EXPECT_EQ(session->errors, 0u) << session->first_error;
    tws_session_close(session);

    rig.global()->reset_flag = 1;
    ASSERT_EQ(thread.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(thread.get(), KI_EXITED);
}

}  // namespace
