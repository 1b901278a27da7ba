// Whether one run of the gateway served the production environment: its main text log says it
// was configured to connect to PRIMARY or BCP (CD: and its box version is above 70204).
#pragma once

#include <cstdint>

struct analysis_market_struct;
struct logger_object_struct;

// Runs of this box version or below are not production runs; 0 for a market without the rule.
uint32_t analysis_production_box_version_floor(const analysis_market_struct &market);

// The run named by the date, time and state parts of its log names in the gateway's log
// directory: true for a production run. An unreadable main text log is logged and counts as not.
bool analysis_production_run(const analysis_market_struct &market, const char *log_directory, const char *date,
                             const char *time, const char *state, logger_object_struct *logger);
