// Execution reports of spread, two-leg and three-leg orders: the order as a whole in the body,
// each leg in one entry of the NoLegs group.
#pragma once

#include <cstddef>

#include <quickfix/Group.h>

#include "fix_network_handle/fix_response_convert.h"

// NoLegs (555) of the multi-leg execution report, delimiter LegSymbol (600).
class FixMultilegReportNoLegs : public FIX::Group {
public:
    FixMultilegReportNoLegs()
        : FIX::Group(555, 600, FIX::message_order(600, 602, 607, 609, 611, 612, 613, 6009, 624, 566, 685, 6010, 6011,
                                                  564, 565, 0)) {}
};

// Builder rows {transcode, 404, builder} for 2124, 2130, 2136, 2154 (spread), 2125, 2131, 2155
// (two-leg) and 2126, 2132, 2156 (three-leg).
extern const fix_response_builder_entry fix_multileg_report_builders[];
extern const size_t fix_multileg_report_builder_count;
