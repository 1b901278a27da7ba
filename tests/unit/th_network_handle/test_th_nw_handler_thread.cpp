// The host network thread itself: it runs its passes on its own, carries a connect request and
// a host frame across while other threads use the shared queues, and ends on the stop flag.
#include <gtest/gtest.h>

#include <future>

#include "host_link_test_support.h"

namespace {

using namespace host_link_test;
using Q = HostLinkRig;

// Waits until the queue holds a message with the tag; the messages seen are kept in *seen.
bool wait_for(HostLinkRig &rig, Q::queue_name name, uint16_t tag, std::vector<message_ptr> *seen) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto &m : rig.take(name)) seen->push_back(std::move(m));
        for (const auto &m : *seen) {
            if (m->tag == tag) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(HostNetworkThread, ConnectsReceivesAndEndsOnTheStopFlag) {
    logger_tick = 1000;
    Listener router;
    HostLinkRig rig({{"HOST_PORT_NUMBER", std::to_string(router.port())}});
    auto thread = std::async(std::launch::async, [&rig] { return th_nw_handler_thread(rig.args()); });

    rig.to_send_queue(frame_message(40, GATEWAY_REQUEST, -1, 0, 0x40));
    std::vector<message_ptr> events;
    ASSERT_TRUE(wait_for(rig, Q::Q14, HOST_CONNECTION_INITIATED, &events));
    const int peer = router.accept_one();
    ASSERT_GE(peer, 0);
    std::vector<uint8_t> request;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (request.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        const auto more = read_available(peer, 20ms);
        request.insert(request.end(), more.begin(), more.end());
    }
    EXPECT_EQ(request, frame_bytes(40, 0x40));

    write_all(peer, frame_bytes(60, 0x70));
    std::vector<message_ptr> received;
    ASSERT_TRUE(wait_for(rig, Q::Q12, NORMAL_MESSAGE, &received));
    EXPECT_EQ(std::vector<uint8_t>(received[0]->data, received[0]->data + received[0]->buffer_length),
              frame_bytes(60, 0x70));

    rig.reset_flag() = 1;
    ASSERT_EQ(thread.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(thread.get(), KI_EXITED);
    close(peer);
}

TEST(HostNetworkThread, MissingArgumentsEndItWithAnError) { EXPECT_EQ(th_nw_handler_thread(nullptr), KI_ERROR); }

}  // namespace
