// Fuzz target of the console interface's interactive frame handling: each input is one frame
// from the interactive port, handled by interface_info_process_message together with a realtime
// connection notice (which replays the event log). The first input byte picks the user id width
// and how many users and links the listing source reports. Every reply must be a whole frame of
// the console's send limits addressed to the client that asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/message_tags.h"
#include "fuzz_message.h"
#include "fuzz_temp_dir.h"
#include "interface_module/console_frame.h"
#include "interface_module/interface.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "zem_main/mkt_config.h"

namespace {

// Handle stamped on the request; every reply found in the interactive reply queue must carry it
// back.
constexpr int32_t CLIENT_HANDLE = 17;
// Capacities given to the listing source; the form byte picks user counts 0 to MAX_USERS and link
// counts 0 to MAX_LINKS, so counts at and below each capacity are reached.
constexpr int MAX_USERS = 40;
constexpr int MAX_LINKS = 3;

// Shared with the callbacks through the source's context pointer; the one static instance is
// rewritten for each input before processing, so the callbacks see that input's counts.
struct listing {
    int users;
    int links;
};

int16_t box_id(void *) { return 7; }

// Fills statuses 1, 2, … and returns the smaller of links and capacity, e.g. links 3 with capacity
// 2 writes 1, 2 and returns 2.
int box_statuses(void *context, int16_t *statuses, int capacity) {
    const int links = static_cast<listing *>(context)->links;
    for (int i = 0; i < links && i < capacity; ++i) statuses[i] = static_cast<int16_t>(i + 1);
    return links < capacity ? links : capacity;
}

// Every third user (index 0, 3, 6, …) gets id 0 and the rest 1000 + index, with the second field
// cycling 0 to 3; the count returned is clamped to capacity as above.
int user_records(void *context, interface_user_record_struct *users, int capacity) {
    const int count = static_cast<listing *>(context)->users;
    for (int i = 0; i < count && i < capacity; ++i) {
        users[i] = {i % 3 == 0 ? 0 : 1000 + i, static_cast<int16_t>(i % 4)};
    }
    return count < capacity ? count : capacity;
}

// Each width writes its own config naming its own event log file, so the two interface objects
// never share a log; width 2 is taken as the cash market, any other as F&O.
interface_info_struct *make_info(uint16_t user_id_size, mkt_config_info_struct *mkt, listing *source_state) {
    const std::string config = fuzz_temp_dir() + "/zem_" + std::to_string(user_id_size) + ".cfg";
    std::ofstream(config) << "VESK_EVENT_LOG_FILE=" << fuzz_temp_dir() << "/events_" << user_id_size << ".dat\n";
    mkt->market_type = user_id_size == 2 ? MARKET_CM : MARKET_FO;
    mkt->user_id_size = user_id_size;
    mkt->box_version = 3;
    interface_info_struct *info = interface_info_create(config.c_str(), mkt, nullptr);
    fuzz_require(info != nullptr);
    const interface_listing_source_struct source = {source_state, box_id, box_statuses, user_records, MAX_LINKS,
                                                    MAX_USERS};
    interface_info_set_listing_source(info, &source);
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once on the first call and kept across inputs; both interface objects read the same
    // listing state.
    static mkt_config_info_struct long_mkt{}, short_mkt{};
    static listing state{};
    static interface_info_struct *long_info = make_info(4, &long_mkt, &state);
    static interface_info_struct *short_info = make_info(2, &short_mkt, &state);
    if (size < 1) return 0;
    const uint8_t form = data[0];
    ++data;
    --size;
    if (size > MESSAGE_DATA_AREA_SIZE) size = MESSAGE_DATA_AREA_SIZE;
    interface_info_struct *info = (form & 1) != 0 ? short_info : long_info;
    // Bits 1 to 7 pick users and bits 6 to 7 pick links, e.g. form 0xFF gives 127 % 41 = 4 users
    // and 3 % 4 = 3 links.
    state.users = (form >> 1) % (MAX_USERS + 1);
    state.links = (form >> 6) % (MAX_LINKS + 1);

    interface_thread_queues_struct q{};
    fuzz_require(interface_thread_queues_create(&q) == KI_SUCCESS);
    message_struct *request = fuzz_message_from(data, size);
    fuzz_require(request != nullptr);
    request->tws_nw_handle = CLIENT_HANDLE;
    fuzz_require(queue_append(q.interactive_input, request) == KI_SUCCESS);
    // A realtime connection notice queued beside the request, which makes the processing replay
    // the event log.
    message_struct *notice = message_create(0, INCOMING_VESK_CONNECTION);
    fuzz_require(notice != nullptr && queue_append(q.realtime_input, notice) == KI_SUCCESS);

    const int status = interface_info_process_message(info, q.events, q.realtime_input, q.interactive_input,
                                                      q.interactive_replies, q.realtime_frames, nullptr);
    fuzz_require(status == KI_SUCCESS || status == KI_RESTART || status == KI_TERMINATE);
    // Replies are read in place by index, not taken off the queue.
    for (uint32_t i = 0; i < queue_getcount(q.interactive_replies); ++i) {
        const auto *reply = static_cast<const message_struct *>(queue_read_at(q.interactive_replies, i));
        fuzz_require(reply->buffer_length >= CONSOLE_SEND_MIN_LENGTH &&
                     reply->buffer_length <= CONSOLE_SEND_MAX_LENGTH);
        fuzz_require(console_frame_length(reply->data) == reply->buffer_length);
        fuzz_require(reply->tws_nw_handle == CLIENT_HANDLE);
    }
    interface_thread_queues_destroy(&q);
    return 0;
}
