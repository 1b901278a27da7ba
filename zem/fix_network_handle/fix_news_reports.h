// News (MsgType "B") from the exchange's broadcasts and market control messages: one builder
// row per transcode for the response conversion table.
#pragma once

#include <cstddef>

#include "fix_network_handle/fix_response_convert.h"

extern const fix_response_builder_entry fix_news_report_builders[];
extern const size_t fix_news_report_builder_count;
