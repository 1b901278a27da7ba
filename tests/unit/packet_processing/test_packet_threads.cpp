// Both packet processing threads running: a request pulled through to the host session, a
// compressed host packet through to the user session, and both threads ending on the stop flag.
#include <chrono>
#include <future>

#include "common/message_tags.h"
#include "packet_test_support.h"

namespace {

using namespace packet_test;
using namespace std::chrono_literals;

// Waits on the consumer side of a shared queue (its own semaphore, bounded waits) until it
// yields something or the limit passes.
std::vector<message_struct *> wait_for(shared_queue_struct *shared, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<message_struct *> out;
    queue_struct *batch = queue_create();
    while (out.empty() && std::chrono::steady_clock::now() < deadline) {
        shared_queue_get_elements_from_single_queue(shared, batch, 100);
        out = PacketRig::drain(batch);
    }
    queue_destroy(batch);
    return out;
}

TEST(PacketThreads, CarryTrafficBothWaysAndEndOnTheStopFlag) {
    PacketRig rig;
    auto request_thread = std::async(std::launch::async, request_data_processing_thread, &rig.request_args);
    auto response_thread =
        std::async(std::launch::async, response_data_processing_thread, &rig.response_args);

    const bytes request = untrimmed_message(2300, 120, 42);
    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, request_of(request, 0, 1));
    rig.put(QUEUE_HOST_NW_TO_REQUEST_PROCESSING, notification_of(PULL_NOTIFICATION, 0));
    auto packets = wait_for(rig.queue(QUEUE_REQUEST_PROCESSING_TO_HOST_SESSION));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(data_of(packets[0]), rig.trim(request));
    message_destroy(packets[0]);

    const bytes response = trimmed_message(2301, 160, 42);
    rig.put(QUEUE_HOST_SESSION_TO_RESPONSE_PROCESSING, host_packet_of(compressed_packet(response), 9));
    auto delivered = wait_for(rig.queue(QUEUE_RESPONSE_PROCESSING_TO_USER_SESSION));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(data_of(delivered[0]), rig.untrim(response));
    message_destroy(delivered[0]);

    rig.global->reset_flag = 1;
    ASSERT_EQ(request_thread.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(response_thread.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(request_thread.get(), KI_EXITED);
    EXPECT_EQ(response_thread.get(), KI_EXITED);
}

TEST(PacketThreads, AFaultEndsTheThreadAndStopsTheGateway) {
    PacketRig rig(MARKET_WDM);
    auto request_thread = std::async(std::launch::async, request_data_processing_thread, &rig.request_args);
    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, request_of(untrimmed_message(2300, 120, 42), 0, 1));
    rig.put(QUEUE_USER_SESSION_TO_REQUEST_PROCESSING, request_of(untrimmed_message(2300, 120, 42), 0, 2));
    ASSERT_EQ(request_thread.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(request_thread.get(), KI_ERROR);
    EXPECT_EQ(rig.global->reset_flag.load(), 1);
}

}  // namespace
