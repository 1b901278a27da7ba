// Builders of the News that carries a broadcast or control message's text to a FIX client.
#include "fix_network_handle/fix_news_reports.h"

#include <cstring>
#include <string>

#include <quickfix/fix42/News.h>

#include "byte_order.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_network_handle/fix_session_utils.h"

namespace {

// Exchange header fields read by every builder.
constexpr size_t NEWS_HOST_JIFFIES_OFFSET = 22;
// Header byte whose value sets LocationID on every News.
constexpr size_t NEWS_STREAM_OFFSET = 37;

// Composed text: label, " - ", then the message text and a closing zero byte.
constexpr size_t NEWS_LABEL_LENGTH = 3;
constexpr size_t NEWS_TEXT_AREA_SIZE = 239;
// The text begins at 6, after the 3-byte label and the 3-byte " - ".
constexpr size_t NEWS_TEXT_START = 2 * NEWS_LABEL_LENGTH;
// 239 - 6 - 1 = 232 bytes of text at most, so the last byte of the area always stays zero.
constexpr int NEWS_TEXT_MAX = static_cast<int>(NEWS_TEXT_AREA_SIZE - NEWS_TEXT_START - 1);  // 232

constexpr size_t BCAST_LENGTH = 319;
constexpr size_t CTRL_LENGTH = 289;
// Broadcast text starts at 80 and control text at 50. Each is followed by 239 bytes, reaching
// exactly the message length.
static_assert(BCAST_LENGTH == 80 + NEWS_TEXT_AREA_SIZE, "broadcast text runs to the end of the message");
static_assert(CTRL_LENGTH == 50 + NEWS_TEXT_AREA_SIZE, "control text runs to the end of the message");

// One row per transcode. length is the message size handed to the builder table; the other fields
// say where this kind keeps its label, its text length and its text.
struct news_kind_struct {
    int16_t transcode;
    uint16_t length;
    const char *headline;
    int label_offset;  // -1: the fixed market label
    size_t text_length_offset;
    size_t text_offset;
};

constexpr char NEWS_MARKET_LABEL[NEWS_LABEL_LENGTH + 1] = "MKT";

// Market Open, Market Closed and the two Preopen kinds use the fixed "MKT" label. General
// Broadcast and the control message read their 3-byte label from 47 and 44.
constexpr news_kind_struct news_kinds[] = {
    {6501, BCAST_LENGTH, "General Broadcast", 47, 78, 80},
    {6511, BCAST_LENGTH, "Market Open", -1, 78, 80},
    {6521, BCAST_LENGTH, "Market Closed", -1, 78, 80},
    {6531, BCAST_LENGTH, "Preopen Begins", -1, 78, 80},
    {6571, BCAST_LENGTH, "Preopen Ends", -1, 78, 80},
    {5295, CTRL_LENGTH, "Message from Control", 44, 48, 50},
};

// Builds one News: the row's headline, a single line of label, " - " and message text, the host
// time as OnBehalfOfSendingTime in the header, and the stream's LocationID.
void news_build(const news_kind_struct &kind, const uint8_t *data, FIX::Message **out) {
    FIX42::News *news = new FIX42::News();
    *out = news;  // the frame deletes it should a field raise
    FIX42::News::LinesOfText line;

    char area[NEWS_TEXT_AREA_SIZE] = {};
    std::memcpy(area, kind.label_offset < 0 ? reinterpret_cast<const uint8_t *>(NEWS_MARKET_LABEL)
                                            : data + kind.label_offset,
                NEWS_LABEL_LENGTH);
    std::memcpy(area + NEWS_LABEL_LENGTH, " - ", NEWS_LABEL_LENGTH);
    // The length is the exchange's and unchecked: cut to what the area holds.
    int text_length = static_cast<int16_t>(get_be16(data + kind.text_length_offset));
    // The length is read as a signed 16-bit value. A negative length copies nothing, and a length
    // of 300 is cut to 232.
    if (text_length < 0) text_length = 0;
    if (text_length > NEWS_TEXT_MAX) text_length = NEWS_TEXT_MAX;
    std::memcpy(area + NEWS_TEXT_START, data + kind.text_offset, static_cast<size_t>(text_length));

    news->set(FIX::Headline(kind.headline));
    news->set(FIX::LinesOfText(1));
    // The whole 239-byte area is passed, including the zero bytes after the text.
    line.set(FIX::Text(fixReportTextFromBytes(area, sizeof area)));
    news->addGroup(line);

    double jiffies;
    // memcpy is used because the double at 22 need not be aligned; it is read in host byte order.
    std::memcpy(&jiffies, data + NEWS_HOST_JIFFIES_OFFSET, sizeof jiffies);
    news->getHeader().setField(FIX::OnBehalfOfSendingTime(fixNwInfoGetUTCTimeStampFromHostJiffy(jiffies)));
    fixReportSetLocationId(*news, data[NEWS_STREAM_OFFSET]);
}

// Kind indexes news_kinds, so each row below pairs a transcode with the builder for the same
// index.
template <size_t Kind>
void news_builder(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    news_build(news_kinds[Kind], message->data, out);
}

}  // namespace

const fix_response_builder_entry fix_news_report_builders[] = {
    {news_kinds[0].transcode, news_kinds[0].length, news_builder<0>},
    {news_kinds[1].transcode, news_kinds[1].length, news_builder<1>},
    {news_kinds[2].transcode, news_kinds[2].length, news_builder<2>},
    {news_kinds[3].transcode, news_kinds[3].length, news_builder<3>},
    {news_kinds[4].transcode, news_kinds[4].length, news_builder<4>},
    {news_kinds[5].transcode, news_kinds[5].length, news_builder<5>},
};
const size_t fix_news_report_builder_count = sizeof fix_news_report_builders / sizeof fix_news_report_builders[0];
