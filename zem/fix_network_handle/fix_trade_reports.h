// Execution reports of stopped, triggered, traded and refused single orders.
#pragma once

#include <cstddef>

#include "fix_network_handle/fix_response_convert.h"

// Builder rows {transcode, length, builder} for 2170 and 2231 (316 bytes) and 2212 and 2222
// (296-byte trade layout).
extern const fix_response_builder_entry fix_trade_report_builders[];
extern const size_t fix_trade_report_builder_count;
