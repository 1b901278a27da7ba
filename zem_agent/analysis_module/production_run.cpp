/*
 * Decides from a run's main text log whether that run served production. Lines are read up to the
 * first one announcing the connection. For CD, each box-version line before it must carry a number
 * above the floor, or the answer is false at once. Then only the next line is checked for the
 * environment, whose name must be PRIMARY or BCP. A log with no connection line counts as not
 * production.
 */
#include "analysis_module/production_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis_module/analysis_market.h"
#include "logger.h"

namespace {

constexpr size_t LINE_SIZE = 2048;
constexpr const char *BOX_VERSION = "ZEM Box version:";
// One past the label's 16 characters, so the single character after the label is skipped: "ZEM Box
// version: 70205" yields "70205".
constexpr size_t BOX_VERSION_VALUE_OFFSET = 17;
constexpr const char *CONNECT_LINE = "ZEM configured to connect to";
constexpr const char *ENVIRONMENT = "Environment type: ";

// The text from start up to the next "|" or the end of the line.
std::string field(const char *start) {
    const size_t length = strcspn(start, "|\n");
    return std::string(start, length);
}

}  // namespace

uint32_t analysis_production_box_version_floor(const analysis_market_struct &market) {
    // Compared by address: only the ANALYSIS_MARKET_CD object itself gets the 70204 floor, and
    // every other market gets 0.
    return &market == &ANALYSIS_MARKET_CD ? 70204u : 0u;
}

bool analysis_production_run(const analysis_market_struct &market, const char *log_directory, const char *date,
                             const char *time, const char *state, logger_object_struct *logger) {
    char path[1024];
    snprintf(path, sizeof path, "%s%smain_text.%s.%s.%s.txt", log_directory, "/", date, time, state);
    FILE *file = fopen(path, "r");
    if (!file) {
        if (logger)
            KI_LOG(logger, 0, "Unable to open file [%s]", path);
        return false;
    }
    const uint32_t floor = analysis_production_box_version_floor(market);
    char line[LINE_SIZE];
    bool connected = false;
    bool production = false;
    while (fgets(line, sizeof line, file)) {
        if (strstr(line, CONNECT_LINE)) {
            connected = true;
            break;
        }
        // With a zero floor, box-version lines are not even searched for.
        const char *box = floor != 0 ? strstr(line, BOX_VERSION) : nullptr;
        if (box) {
            // A line that ends before the number gives no number (0), never a read past its end.
            const std::string value =
                strlen(box) > BOX_VERSION_VALUE_OFFSET ? field(box + BOX_VERSION_VALUE_OFFSET) : std::string();
            const uint32_t version = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
            // A value that does not parse reads as 0 and so fails any nonzero floor; 70204 fails
            // and 70205 passes.
            if (version <= floor) {
                fclose(file);
                return false;
            }
        }
    }
    // Only the single line after the connection line is read. A log that ends there, or a line
    // without the environment label, leaves the run not production.
    if (connected && fgets(line, sizeof line, file)) {
        const char *environment = strstr(line, ENVIRONMENT);
        if (environment) {
            const std::string name = field(environment + strlen(ENVIRONMENT));
            // field stops at "|" or the newline, so "Environment type: BCP|x" gives "BCP".
            production = name == "PRIMARY" || name == "BCP";
        }
    }
    fclose(file);
    return production;
}
