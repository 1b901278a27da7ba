// Reading and writing the bodies of the statistics requests and their answers.
#include "zem_agent_processor/statistics_request.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One decimal integer as "%d" reads it (blanks, sign, digits) from [cursor, end); false when none.
bool read_integer(const char *&cursor, const char *end, int32_t *value) {
    // cursor moves only on success, so a failed read leaves it where it was.
    const char *p = cursor;
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char *start = p;
    if (p < end && (*p == '-' || *p == '+'))
        ++p;
    const char *digits = p;
    long long v = 0;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
        // Accumulation stops once v reaches 10^10, which keeps long long from overflowing. Such a
        // value is still above INT32_MAX and is rejected below; "99999999999" is one example.
        if (v < 10000000000LL)
            v = v * 10 + (*p - '0');
        ++p;
    }
    if (p == digits)
        return false;
    // start points at the sign or at the first digit, so "-5" gives -5 and "+5" gives 5.
    if (*start == '-')
        v = -v;
    // A value outside int32 is rejected as if it had no digits, and cursor stays put.
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    *value = static_cast<int32_t>(v);
    cursor = p;
    return true;
}

}  // namespace

void statistics_request_parse(const uint8_t *body, size_t length, statistics_request_struct *request) {
    *request = statistics_request_struct{};
    if (body == nullptr)
        return;
    const char *text = reinterpret_cast<const char *>(body);
    const void *zero = std::memchr(text, '\0', length);
    // A zero byte inside length ends the text early.
    const char *end = zero != nullptr ? static_cast<const char *>(zero) : text + length;

    const void *bar = std::memchr(text, '|', static_cast<size_t>(end - text));
    const char *date_end = bar != nullptr ? static_cast<const char *>(bar) : end;
    // date_length records the whole first field even when only 16 characters are kept. A
    // 20-character field gives date_length 20 and a date of 16 characters.
    request->date_length = static_cast<size_t>(date_end - text);
    const size_t kept = request->date_length < STATISTICS_DATE_SIZE - 1 ? request->date_length
                                                                        : STATISTICS_DATE_SIZE - 1;
    std::memcpy(request->date, text, kept);
    request->date[kept] = '\0';
    // An empty date is no field read, and nothing after it is read either.
    if (request->date_length == 0)
        return;
    request->fields = 1;
    if (bar == nullptr)
        return;

    // date_end + 1 skips the bar found above, which lies before end.
    const char *cursor = date_end + 1;
    if (!read_integer(cursor, end, &request->count))
        return;
    request->fields = 2;
    // The bar after the count is optional. The loop then reads at most count indexes.
    if (cursor < end && *cursor == '|')
        ++cursor;
    // Each index is followed by "|"; the last one may stand alone.
    for (int32_t i = 0; i < request->count; ++i) {
        int32_t index = 0;
        if (!read_integer(cursor, end, &index))
            break;
        // Indexes past the 16 kept ones are still counted in index_count but are not stored.
        if (request->index_count < STATISTICS_MAX_INDEXES)
            request->indexes[request->index_count] = index;
        ++request->index_count;
        if (cursor < end && *cursor == '|') {
            ++cursor;
        } else if (cursor < end) {
            // Any character other than a bar after an index stops reading. For example,
            // "...|2|1x|2" reads one index.
            break;
        }
    }
}

bool statistics_date_valid(const statistics_request_struct &request) {
    // The check uses the length as received, so a 9-character field fails even though its first 8
    // characters are digits.
    if (request.date_length != STATISTICS_DATE_DIGITS)
        return false;
    for (int i = 0; i < STATISTICS_DATE_DIGITS; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(request.date[i])))
            return false;
    }
    return true;
}

int statistics_answer_body(const statistics_request_struct &request, int32_t code, char *text, size_t size) {
    if (text == nullptr || size == 0)
        return -1;
    text[0] = '\0';
    // listed is the smallest of the indexes read, count and 16. A count of 3 with only 2 indexes
    // read lists 2 indexes and still writes "3|".
    const int32_t listed = std::min({request.index_count, request.count, int32_t{STATISTICS_MAX_INDEXES}});
    // Indexes past the kept ones are not listed, and the count says so.
    const int32_t count = request.count > STATISTICS_MAX_INDEXES ? listed : request.count;
    int used = std::snprintf(text, size, "%d|", count);
    // The loop stops once snprintf has cut the text. used is then at least size, and the function
    // returns -1.
    for (int32_t i = 0; i < listed && used >= 0 && static_cast<size_t>(used) < size; ++i) {
        const int n = std::snprintf(text + used, size - static_cast<size_t>(used), "%d|%d|", request.indexes[i],
                                    code);
        used = n < 0 ? -1 : used + n;
    }
    return used < 0 || static_cast<size_t>(used) >= size ? -1 : used;
}

bool statistics_analysis_reply_code(int32_t code) {
    return code >= ANALYSIS_REPLY_FIRST && code <= ANALYSIS_REPLY_LAST && code != ANALYSIS_REPLY_UNUSED;
}
