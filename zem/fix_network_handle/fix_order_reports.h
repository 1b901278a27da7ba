// Execution reports of single orders that the order report template builds: entry,
// price change, modification, cancellation and expiry.
#pragma once

#include <cstddef>

#include "fix_network_handle/fix_response_convert.h"

// Builder rows {transcode, 316, builder} for 2073, 2012, 2074, 2075 and 9002.
extern const fix_response_builder_entry fix_order_report_builders[];
extern const size_t fix_order_report_builder_count;
