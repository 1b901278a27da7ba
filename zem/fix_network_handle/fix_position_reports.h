// Position maintenance reports (U5) of exercise requests and give-up reports (U3).
#pragma once

#include <cstddef>

#include "fix_network_handle/fix_response_convert.h"

// Builder rows {transcode, 162, builder} for 4000, 4005, 4008, 4002, 4007 and 4010, and
// {transcode, 121, builder} for 4506 and 4507.
extern const fix_response_builder_entry fix_position_report_builders[];
extern const size_t fix_position_report_builder_count;
