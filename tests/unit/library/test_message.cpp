// Message buffer: creation limits and the data-area rules for stripping and prepending headers.
#include <gtest/gtest.h>

#include <cstring>

#include "message.h"

namespace {

// Lets unique_ptr release a message through message_destroy when the test ends or an ASSERT
// returns early.
struct message_deleter {
    void operator()(message_struct *m) const { message_destroy(m); }
};
using message_ptr = std::unique_ptr<message_struct, message_deleter>;

// Wraps message_create, with tag defaulting to NORMAL_MESSAGE. A refused creation yields an empty
// pointer that compares equal to nullptr.
message_ptr make(uint16_t length, uint16_t tag = NORMAL_MESSAGE) { return message_ptr(message_create(length, tag)); }

TEST(Message, CreateLimitsAndInitialFields) {
    // A new message has capacity 2048, data, buffer and data_area all at the same address,
    // extra_info -1, arrival_tick 0, and its last byte zeroed. Any length above 2048, up to 65535,
    // is refused with nullptr.
    auto m = make(2048, 17);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->tag, 17);
    EXPECT_EQ(m->buffer_length, 2048);
    EXPECT_EQ(m->capacity, 2048);
    EXPECT_EQ(m->extra_info, -1);
    EXPECT_EQ(m->data, m->buffer);
    EXPECT_EQ(m->buffer, m->data_area);
    EXPECT_EQ(m->arrival_tick, 0u);
    EXPECT_EQ(m->data_area[2047], 0);
    EXPECT_EQ(message_create(2049, 0), nullptr);
    EXPECT_EQ(message_create(65535, 0), nullptr);
}

TEST(Message, LallocKeepsOneFreeByte) {
    struct {
        uint16_t length;
        uint16_t n;
        bool fits;
    } cases[] = {{2048, 1, false}, {2025, 22, true}, {2026, 22, false}, {0, 2047, true}, {0, 2048, false}};
    for (const auto &c : cases) {
        auto m = make(c.length);
        // The data is filled so that lalloc has real bytes to move.
        memset(m->data, 0xAB, c.length);
        message_struct *r = message_lalloc(m.get(), c.n);
        EXPECT_EQ(r != nullptr, c.fits) << c.length << " + " << c.n;
        // A refused lalloc leaves buffer_length unchanged, and data stays at buffer whether it
        // succeeds or not.
        EXPECT_EQ(m->buffer_length, c.fits ? c.length + c.n : c.length);
        EXPECT_EQ(m->data, m->buffer);
    }
}

TEST(Message, LallocMovesBodyBehindNewRoom) {
    auto m = make(4);
    memcpy(m->data, "BODY", 4);
    // Room is added in front: the 4-byte body shifts right by 22, so it ends up at offset 22 and
    // the length becomes 26.
    ASSERT_NE(message_lalloc(m.get(), 22), nullptr);
    EXPECT_EQ(m->buffer_length, 26);
    EXPECT_EQ(memcmp(m->data + 22, "BODY", 4), 0);
}

TEST(Message, TrimRules) {
    auto m = make(30);
    for (int i = 0; i < 30; ++i) m->data[i] = static_cast<uint8_t>(i);
    // ltrim advances data by n and takes n off buffer_length, so 30-22 leaves 8 bytes starting at
    // the old byte 22.
    ASSERT_NE(message_ltrim(m.get(), 22), nullptr);
    EXPECT_EQ(m->buffer_length, 8);
    EXPECT_EQ(m->data, m->buffer + 22);
    EXPECT_EQ(m->data[0], 22);

    // Room freed in front of the data is not reused by lalloc.
    EXPECT_EQ(message_lalloc(m.get(), 2047 - 30 + 1), nullptr);
    EXPECT_NE(message_lalloc(m.get(), 2047 - 30), nullptr);

    auto t = make(10);
    // Trimming more than the length is refused and leaves the length as it was. Trimming down to
    // exactly zero moves data back to buffer.
    EXPECT_EQ(message_ltrim(t.get(), 11), nullptr);
    EXPECT_EQ(t->buffer_length, 10);
    ASSERT_NE(message_ltrim(t.get(), 4), nullptr);
    ASSERT_NE(message_ltrim(t.get(), 6), nullptr);
    EXPECT_EQ(t->buffer_length, 0);
    EXPECT_EQ(t->data, t->buffer);

    auto r = make(10);
    // After ltrim 2 the length is 8, so rtrim 9 is refused and rtrim 8 empties the message, which
    // puts data back at buffer.
    message_ltrim(r.get(), 2);
    EXPECT_EQ(message_rtrim(r.get(), 9), nullptr);
    ASSERT_NE(message_rtrim(r.get(), 8), nullptr);
    EXPECT_EQ(r->data, r->buffer);
}

TEST(Message, ExpandAndRalloc) {
    auto m = make(100);
    // lexpand can only take back room that lies between buffer and data. A fresh message has none.
    EXPECT_EQ(message_lexpand(m.get(), 1), nullptr);  // nothing in front
    message_ltrim(m.get(), 10);
    ASSERT_NE(message_lexpand(m.get(), 10), nullptr);
    EXPECT_EQ(m->data, m->buffer);
    EXPECT_EQ(m->buffer_length, 100);
    // Growing at the end follows the same one-free-byte rule: 100+1947 = 2047 is accepted and 1948
    // is refused.
    EXPECT_EQ(message_rexpand(m.get(), 1948), nullptr);
    ASSERT_NE(message_rexpand(m.get(), 1947), nullptr);

    auto a = make(2000);
    a->data[10] = 0x5A;
    message_ltrim(a.get(), 10);
    // Offset 10 plus the new length 1990+47 = 2037 would end at 2047, past the last usable byte.
    // ralloc therefore slides the body to buffer, which byte 0x5A now at data[0] confirms.
    ASSERT_NE(message_ralloc(a.get(), 47), nullptr);  // needs 10 bytes moved to the front
    EXPECT_EQ(a->data[0], 0x5A);
    EXPECT_EQ(a->buffer_length, 2037);
    EXPECT_LE(a->data + a->buffer_length, a->buffer + 2047);
    // 2037+11 = 2048 would exceed 2047 even with the body at the front, so this is refused.
    EXPECT_EQ(message_ralloc(a.get(), 11), nullptr);
}

TEST(Message, CopyKeepsDataOffset) {
    auto m = make(50, 4);
    m->user_id = 1234;
    for (int i = 0; i < 50; ++i) m->data[i] = static_cast<uint8_t>(i);
    message_ltrim(m.get(), 7);
    // The copy gets its own data_area, keeps the 7-byte offset and the remaining 43 bytes, and
    // carries over user_id and tag.
    message_ptr copy(message_copy(m.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->buffer, copy->data_area);
    EXPECT_EQ(copy->data - copy->buffer, 7);
    EXPECT_EQ(copy->buffer_length, 43);
    EXPECT_EQ(copy->user_id, 1234);
    EXPECT_EQ(copy->tag, 4);
    EXPECT_EQ(memcmp(copy->data, m->data, 43), 0);

    // A capacity above 2048 in the source makes message_copy refuse with nullptr.
    m->capacity = 2049;
    EXPECT_EQ(message_copy(m.get()), nullptr);
}

TEST(Message, QueueCleanupDestroysMessages) {
    // The null middle entry checks that the multi-queue destroy skips empty slots. Each destroyed
    // slot is set to nullptr afterwards.
    queue_struct *queues[3] = {queue_create(), nullptr, queue_create()};
    for (int i = 0; i < 5; ++i) queue_append(queues[0], message_create(10, 0));
    queue_append(queues[2], message_create(10, 0));
    multiple_message_queues_destroy(queues, 3);  // leaks would show under the sanitizer build
    EXPECT_EQ(queues[0], nullptr);
    EXPECT_EQ(queues[2], nullptr);
    // Destroying a null queue must simply return.
    message_queue_destroy(nullptr);
}

}  // namespace
