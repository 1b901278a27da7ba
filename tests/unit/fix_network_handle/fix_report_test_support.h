// What the tests of the response builders share: finding a builder row, building a report from an
// exchange message, and checking the fields of the result.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <quickfix/Message.h>

#include "fix_network_handle/fix_response_convert.h"
#include "message.h"

namespace fix_report_test {

struct message_deleter {
    void operator()(message_struct *message) const { message_destroy(message); }
};
using message_ptr = std::unique_ptr<message_struct, message_deleter>;

inline const fix_response_builder_entry *builder_in(const fix_response_builder_entry *rows, size_t count,
                                                    int16_t transcode) {
    for (size_t i = 0; i < count; ++i)
        if (rows[i].transcode == transcode) return &rows[i];
    return nullptr;
}

// The report of the row of transcode, or null (a test failure) when there is no such row.
inline std::unique_ptr<FIX::Message> build_with(const fix_response_builder_entry *entry, int16_t transcode,
                                                const message_struct *message) {
    EXPECT_NE(entry, nullptr) << transcode;
    if (entry == nullptr) return nullptr;
    FIX::Message *out = nullptr;
    entry->build(nullptr, message, &out, nullptr);
    return std::unique_ptr<FIX::Message>(out);
}

// One expected field: value null means the field must be absent.
struct field {
    int tag;
    const char *value;
    bool header;
};

inline void expect_fields(const FIX::Message &report, const std::vector<field> &fields, const std::string &label) {
    for (const field &f : fields) {
        const FIX::FieldMap &map = f.header ? static_cast<const FIX::FieldMap &>(report.getHeader()) : report;
        if (f.value == nullptr) {
            EXPECT_FALSE(map.isSetField(f.tag)) << label << ": tag " << f.tag << " = " << map.getField(f.tag);
        } else if (!map.isSetField(f.tag)) {
            ADD_FAILURE() << label << ": tag " << f.tag << " missing";
        } else {
            EXPECT_EQ(map.getField(f.tag), f.value) << label << ": tag " << f.tag;
        }
    }
}

}  // namespace fix_report_test
