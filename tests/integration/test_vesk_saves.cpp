// Saves of the console's dialogs through the vesk program with piped input: a temporary file left
// beside the file by an interrupted save, or a link planted at its name, neither blocks the save
// nor is written through; a save into a directory that takes no new file says the file and the
// reason beside the dialog's own error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "test_vesk_dialog_support.h"

namespace {

using namespace vesk_dialogs;

const std::string GATEWAY_TEXT =
    "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=PRIMARY\nBOX_ID=1\nBROKER_ID=AB1\n"
    "MAX_TWS_CLIENTS=10\nPORT_NUMBER=9602\n";
const std::string FIX_TEXT =
    "[DEFAULT]\nSocketAcceptPort=10602\nNicIpAddress=127.0.0.1\nPersistMessages=Y\n\n"
    "#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n#EndSession_7\n";

// An installation with one FIX-enabled FO gateway and a common config file, started by its own
// script (the installation marker): no save asks a monitoring service for anything.
struct Installation : Site {
    Installation() {
        add(2, GATEWAY_TEXT, FIX_TEXT);
        write_file(common_config(), "REPOSITORY_HISTORY=30\n");
        mark_script_installation();
    }
};

// One save: the operator's entries from the main menu and back out of it, the file it writes
// and a line that file then holds (empty for a delete).
struct save {
    const char *name;
    std::string input;
    std::function<std::string(const Site &)> file;
    std::string written;
};

std::string gateway_file(const Site &site) {
    return site.config(2);
}
std::string fix_file(const Site &site) {
    return site.fix_config(2);
}
std::string common_file(const Site &site) {
    return site.common_config();
}

const save GATEWAY = {"gateway", "1\n1\n3\n5\n10\n0\n0\n0\n", gateway_file, "\nBOX_ID=5\n"};
const save COMMON = {"common", "6\n1\n45\n2\n0\n0\n", common_file, "REPOSITORY_HISTORY=45\n"};
const save FIX_SESSION = {"FIX session", "2\n2\n1\n1\n3\n0\n0\n0\n0\n", fix_file, "\nPersistMessages=N\n"};
const save FIX_USER_ADD = {"FIX user add", "2\n1\n1\n1\n8\n3\n0\n0\n0\n0\n", fix_file,
                           "\nTargetCompID=8,AB1,3\n"};
const save FIX_USER_EDIT = {"FIX user edit", "2\n1\n1\n2\n7\n14\n0\n0\n0\n0\n", fix_file,
                            "\nTargetCompID=7,AB1,14\n"};
const save FIX_USER_DELETE = {"FIX user delete", "2\n1\n1\n3\n7\ny\n0\n0\n0\n0\n", fix_file, ""};

// The old fixed name of a save's temporary file beside the file.
std::string temporary_name(const Site &site, const save &s) {
    return s.file(site) == site.fix_config(2) ? site.dir().path("temp_ZEM_FIX_FO.cfg")
                                              : s.file(site) + ".tmp";
}

TEST(VeskSaves, ALeftoverTemporaryFileOrAPlantedLinkNeverBlocksASave) {
    for (const save &s : {GATEWAY, COMMON, FIX_SESSION, FIX_USER_ADD}) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (link ? ": a link planted" : ": a file left"));
            Installation site;
            const std::string left = temporary_name(site, s);
            const std::string victim = site.dir().dir("elsewhere") + "/victim";
            write_file(victim, "KEEP\n");
            if (link) {
                ASSERT_EQ(symlink(victim.c_str(), left.c_str()), 0);
            } else {
                write_file(left, "HALF WRITTEN");
            }
            const std::vector<std::string> before = site.dir().names("");
            const run_result run = site.run(s.input);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out.find("VESK could not"), std::string::npos) << run.out;
            EXPECT_NE(read_file(s.file(site)).find(s.written), std::string::npos) << read_file(s.file(site));
            // What was there is left as it was, nothing written through it, nothing new beside it.
            std::error_code error;
            EXPECT_EQ(vesk_test::fs::read_symlink(left, error), link ? victim : "");
            EXPECT_EQ(read_file(left), link ? "KEEP\n" : "HALF WRITTEN");
            EXPECT_EQ(read_file(victim), "KEEP\n");
            EXPECT_EQ(site.dir().names(""), before);
        }
    }
}

TEST(VeskSaves, ASaveIntoADirectoryThatTakesNoNewFileSaysTheFileAndTheReason) {
    // The saved file's directory is read-only; root writes there all the same, so as root vesk
    // runs as another user who owns the installation.
    const struct {
        save s;
        std::string said;   // the dialog's own error ahead of the new line, if any
        std::string after;  // what the screen goes on with
    } cases[] = {
        {GATEWAY, "\n Error : ZEM Setup Error.\n", L + "******* [ ZEM FO Configuration Menu ]"},
        {COMMON, "\n Error : ZEM Setup Error.\n", L + "******* [ Common Configuration Menu ]"},
        {FIX_SESSION, "", L + "****** [ FIX FO Session Configuration Menu ]"},
        {FIX_USER_ADD, "", L + "******* [ FIX FO Configured Users ]"},
        {FIX_USER_EDIT, "", L + "******* [ FIX FO Configured Users ]"},
        {FIX_USER_DELETE, "", L + "******* [ FIX FO Configured Users ]"},
    };
    std::string skipped;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s.name);
        Installation site;
        const std::string file = c.s.file(site);
        const std::string text = read_file(file);
        std::string why;
        if (!vesk_program::unprivileged_site(site.dir().root(), why)) {
            skipped = why;
            break;
        }
        chmod(site.dir().root().c_str(), 0555);
        const run_result run = site.run(c.s.input, {}, true);
        chmod(site.dir().root().c_str(), 0755);
        const std::string line = "VESK could not write [" + file + "]: Permission denied.";
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(c.said + "\n" + line + "\n" + c.after), std::string::npos) << run.out;
        EXPECT_EQ(read_file(file), text);
        EXPECT_TRUE(vesk_test::contains(site.log(), line));
    }
    {
        SCOPED_TRACE("the FIX config file following the gateway's settings");
        Installation site;
        // The FIX config file is a link into a read-only directory; the gateway's is writable.
        const std::string fix = site.dir().dir("fix") + "/fix.cfg";
        ASSERT_EQ(rename(site.fix_config(2).c_str(), fix.c_str()), 0);
        ASSERT_EQ(symlink(fix.c_str(), site.fix_config(2).c_str()), 0);
        std::string why;
        if (vesk_program::unprivileged_site(site.dir().root(), why)) {
            chmod(site.dir().path("fix").c_str(), 0555);
            // The local address changed and saved: the gateway's file is written, the FIX file not.
            const run_result run = site.run("1\n1\n1\n127.0.0.9\n10\n0\n0\n0\n", {}, true);
            chmod(site.dir().path("fix").c_str(), 0755);
            EXPECT_NE(run.out.find("\nVESK could not write [" + fix + "]: Permission denied.\n" +
                                   "\nParameter(s) updated successfully in ZEM configuration file. Start ZEM "
                                   "Application.\n"),
                      std::string::npos)
                << run.out;
            EXPECT_EQ(read_file(site.config(2)).rfind("MACHINE_LAN_IP=127.0.0.9\n", 0), 0u);
            EXPECT_EQ(read_file(fix), FIX_TEXT);
        } else {
            skipped = why;
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "read-only directories not checked: " << skipped;
}

}  // namespace
