// Production run detection from the gateway's main text log, by market.
#include <gtest/gtest.h>

#include <string>

#include "agent_test_support.h"
#include "analysis_module/analysis_market.h"
#include "analysis_module/production_run.h"

namespace {

using agent_test::AgentDir;
using agent_test::write_file;

class ProductionRun : public AgentDir {};

// A run counts as production only when "Environment type: PRIMARY" or "BCP", ending its line or
// followed by '|', comes on the line right after the connection line; for CD, a box version below
// 70205 read before that line rules it out (70204 gives CM and FO true, CD false).
TEST_F(ProductionRun, EnvironmentLineRightAfterTheConnectionLine) {
    const std::string connect = "ZEM configured to connect to|main|x\n";
    const auto environment = [](const std::string &name) { return "Environment type: " + name + "|main|x\n"; };
    struct Case {
        const char *name;
        std::string log;
        // cm_fo is the expected answer for both the CM and FO markets, cd for CD alone.
        bool cm_fo, cd;
    } cases[] = {
        {"primary", connect + environment("PRIMARY"), true, true},
        {"bcp at the line end", connect + "Environment type: BCP\n", true, true},
        {"development", connect + environment("DEVELOPMENT"), false, false},
        {"unknown", connect + environment("Unknown"), false, false},
        {"trailing blank", connect + environment("PRIMARY "), false, false},
        {"line between", connect + "other|main\n" + environment("PRIMARY"), false, false},
        {"no connection line", environment("PRIMARY"), false, false},
        {"box 70204", "ZEM Box version: 70204|main\n" + connect + environment("BCP"), true, false},
        {"box 70205", "ZEM Box version: 70205|main\n" + connect + environment("BCP"), true, true},
        {"box after connection", connect + environment("BCP") + "ZEM Box version: 1|main\n", true, true},
        // The first 2047 characters of a longer line end with the label: no number (0) is read.
        {"box label at the line limit",
         std::string(2047 - 16, 'x') + "ZEM Box version:" + "70205|main\n" + connect + environment("BCP"), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file, whose name is built from the date, time and
        // "repository" passed below.
        write_file(path("main_text.20261213.091500.repository.txt"), c.log);
        for (const analysis_market_struct *market : {&ANALYSIS_MARKET_CM, &ANALYSIS_MARKET_FO, &ANALYSIS_MARKET_CD})
            EXPECT_EQ(analysis_production_run(*market, root_.c_str(), "20261213", "091500", "repository", logger()),
                      market == &ANALYSIS_MARKET_CD ? c.cd : c.cm_fo)
                << market->name;
    }
    // Nothing is written under the 100000/current name, so the open fails, the answer is false,
    // and the full path is logged.
    EXPECT_FALSE(analysis_production_run(ANALYSIS_MARKET_FO, root_.c_str(), "20261213", "100000", "current", logger()));
    EXPECT_TRUE(logged("Unable to open file [" + path("main_text.20261213.100000.current.txt") + "]"));
}

}  // namespace
