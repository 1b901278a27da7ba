// OrderCancelReject (MsgType "9") for refused modifications and cancellations of single and
// spread orders: builder rows for the response conversion table.
#pragma once

#include <cstddef>

#include "fix_network_handle/fix_response_convert.h"

extern const fix_response_builder_entry fix_cancel_reject_builders[];
extern const size_t fix_cancel_reject_builder_count;
