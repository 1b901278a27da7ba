// Saves of the console's dialogs through the vesk program with piped input: a temporary file left
// beside the file by an interrupted save, or a link planted at its name, neither blocks the save
// nor is written through, and is named in the log when the dialog opens; a save into a directory
// that takes no new file, or of a file the console's user may not write, says the file and the
// reason beside the dialog's own error, and the key-value writer logs an open only of a file it
// may replace; a gateway save that could not rewrite the FIX settings says so at its close; every
// dialog names a file it cannot read as it opens (in the log, the one that did not open), and the
// FIX dialogs put nothing in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The dialogs' log lines for a gateway file or FIX settings file that did not open.
const std::string ZEM_UNOPENED = "VESK could not open ZEM config file.";
const std::string FIX_UNOPENED = "VESK could not open FIX config file.";

// Choices from the main menu into the FIX user dialog or the FIX session dialog of the first
// market, and out of the dialog's market menu, the FIX menu and the main menu.
const std::string TO_USERS = "2\n1\n1\n";
const std::string TO_SESSION = "2\n2\n1\n";
const std::string BACK = "0\n0\n0\n";

// The FIX user dialog's menu when no list could be printed.
std::string users_menu_alone() {
    const std::string screen = fix_users("FO", "AB1", {});
    return screen.substr(screen.find("\n\t\t\t\t******* [ FIX FO User Configuration Menu ]"));
}

// The closing line of a gateway save whose FIX settings were not rewritten.
std::string saved_without_fix(const Site &site) {
    return "\nParameter(s) updated successfully in ZEM configuration file. FIX settings file [" +
           site.fix_config(2) +
           "] NOT updated: it no longer agrees with the ZEM configuration file. Start ZEM Application.\n";
}

// The messages that function logged, in order.
std::vector<std::string> logged_by(const Site &site, const std::string &function) {
    std::vector<std::string> messages;
    for (const auto &fields : vesk_test::log_lines(vesk_program::console_log(site.dir().path("logs")))) {
        if (fields.size() == 6 && fields[3] == function)
            messages.push_back(fields[1]);
    }
    return messages;
}

uid_t owner_of(const std::string &path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_uid;
}

// Takes from the console's user the right to write (readable: to read too) a file of an
// installation given to it by unprivileged_site: as root the file becomes root's with mode 0644
// (0600), else its mode 0444 (0). The mode given.
mode_t keep_from_console(const std::string &path, bool readable) {
    const bool root = geteuid() == 0;
    const mode_t mode = root ? (readable ? 0644 : 0600) : (readable ? 0444 : 0);
    if (root && lchown(path.c_str(), 0, 0) != 0)
        ADD_FAILURE() << "root cannot take back " << path;
    chmod(path.c_str(), mode);
    return mode;
}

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
            // The key-value writer's files: opened, then the temporary file beside it.
            if (s.file(site) != site.fix_config(2)) {
                const auto writer = logged_by(site, "configure_param");
                ASSERT_GE(writer.size(), 2u);
                EXPECT_EQ(writer[0], "Orignal file opened successfully");
                EXPECT_EQ(writer[1], "Temp file opened successfully");
            }
        }
    }
}

// Each save refused with the file it could not write: the dialog's own error ahead of the
// console's line, if any, and what the screen goes on with.
struct refused_save {
    save s;
    std::string said;
    std::string after;
};
std::vector<refused_save> refused_saves() {
    return {
        {GATEWAY, "\n Error : ZEM Setup Error.\n", L + "******* [ ZEM FO Configuration Menu ]"},
        {COMMON, "\n Error : ZEM Setup Error.\n", L + "******* [ Common Configuration Menu ]"},
        {FIX_SESSION, "", L + "****** [ FIX FO Session Configuration Menu ]"},
        {FIX_USER_ADD, "", L + "******* [ FIX FO Configured Users ]"},
        {FIX_USER_EDIT, "", L + "******* [ FIX FO Configured Users ]"},
        {FIX_USER_DELETE, "", L + "******* [ FIX FO Configured Users ]"},
    };
}

TEST(VeskSaves, ASaveTheConsoleMayNotWriteSaysTheFileAndTheReason) {
    // Either the saved file's directory is read-only, or the file is readable but not writable by
    // the console's user with its directory writable. Root writes anywhere all the same, so as root
    // vesk runs as another user who owns the installation, and a file kept from it is root's;
    // otherwise the file is made read-only.
    const struct {
        const char *name;
        bool directory;  // else the file itself
    } refusals[] = {{"a directory that takes no new file", true}, {"a file the user may not write", false}};
    for (const auto &refusal : refusals) {
        for (const auto &c : refused_saves()) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + c.s.name);
            Installation site;
            const std::string file = c.s.file(site);
            const std::string text = read_file(file);
            std::string why;
            if (!vesk_program::unprivileged_site(site.dir().root(), why))
                GTEST_SKIP() << "refused saves not checked: " << why;
            const mode_t mode = refusal.directory ? file_mode(file) : keep_from_console(file, true);
            const uid_t owner = owner_of(file);
            const std::vector<std::string> before = site.dir().names("");
            if (refusal.directory)
                chmod(site.dir().root().c_str(), 0555);
            const run_result run = site.run(c.s.input, {}, true);
            if (refusal.directory)
                chmod(site.dir().root().c_str(), 0755);
            const std::string line = "VESK could not write [" + file + "]: Permission denied.";
            EXPECT_EQ(run.status, 0);
            EXPECT_NE(run.out.find(c.said + "\n" + line + "\n" + c.after), std::string::npos) << run.out;
            // The file as it was, its owner and mode too, and no file left beside it.
            EXPECT_EQ(read_file(file), text);
            EXPECT_EQ(owner_of(file), owner);
            EXPECT_EQ(file_mode(file), mode);
            EXPECT_EQ(site.dir().names(""), before);
            EXPECT_TRUE(vesk_test::contains(site.log(), line));
            // The key-value writer logs an open only of a file it may replace; a file it may not
            // write is logged as refused.
            std::vector<std::string> writer;
            if (file != site.fix_config(2)) {
                writer = {refusal.directory ? "Orignal file opened successfully"
                                            : "Couldn't open file [" + file + "] in write mode."};
            }
            EXPECT_EQ(logged_by(site, "configure_param"), writer);
        }
    }
    {
        SCOPED_TRACE("the FIX config file following the gateway's settings");
        Installation site;
        // The FIX config file is a link into a read-only directory; the gateway's is writable.
        const std::string fix = site.dir().dir("fix") + "/fix.cfg";
        ASSERT_EQ(rename(site.fix_config(2).c_str(), fix.c_str()), 0);
        ASSERT_EQ(symlink(fix.c_str(), site.fix_config(2).c_str()), 0);
        std::string why;
        if (!vesk_program::unprivileged_site(site.dir().root(), why))
            GTEST_SKIP() << "refused saves not checked: " << why;
        chmod(site.dir().path("fix").c_str(), 0555);
        // The local address changed and saved: the gateway's file is written, the FIX file not.
        const run_result run = site.run("1\n1\n1\n127.0.0.9\n10\n0\n0\n0\n", {}, true);
        chmod(site.dir().path("fix").c_str(), 0755);
        // The closing line says the FIX settings were left behind.
        EXPECT_NE(run.out.find("\nVESK could not write [" + fix + "]: Permission denied.\n" +
                               saved_without_fix(site)),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(read_file(site.config(2)).rfind("MACHINE_LAN_IP=127.0.0.9\n", 0), 0u);
        EXPECT_EQ(read_file(fix), FIX_TEXT);
    }
}

TEST(VeskSaves, AGatewaySaveThatLeftTheFixSettingsBehindSaysSoAtItsClose) {
    // The local address changed and saved: the gateway's file is written, the FIX file not.
    const std::string input = "1\n1\n1\n127.0.0.9\n10\n0\n0\n0\n";
    {
        SCOPED_TRACE("a FIX settings file that opens but cannot be read");
        Installation site;
        // A directory opens for reading and fails at the first read.
        unlink(site.fix_config(2).c_str());
        write_file(site.dir().dir("fix_2.cfg") + "/inside", "x\n");
        const run_result run = site.run(input);
        const std::string line = "VESK could not read [" + site.fix_config(2) + "]: Is a directory.";
        EXPECT_NE(run.out.find("\n" + line + "\n" + saved_without_fix(site)), std::string::npos) << run.out;
        EXPECT_EQ(read_file(site.config(2)).rfind("MACHINE_LAN_IP=127.0.0.9\n", 0), 0u);
        EXPECT_EQ(site.dir().names("fix_2.cfg"), std::vector<std::string>{"inside"});
        const auto log = site.log();
        EXPECT_TRUE(vesk_test::contains(log, line));
        EXPECT_TRUE(vesk_test::contains(log, "FIX settings file [" + site.fix_config(2) +
                                                 "] NOT updated: it no longer agrees with the ZEM "
                                                 "configuration file."));
    }
    {
        SCOPED_TRACE("a FIX settings file of another owner");
        Installation site;
        std::string why;
        if (!vesk_program::unprivileged_site(site.dir().root(), why))
            GTEST_SKIP() << "a file of another owner not checked: " << why;
        keep_from_console(site.fix_config(2), true);
        const run_result run = site.run(input, {}, true);
        EXPECT_NE(run.out.find("\nVESK could not write [" + site.fix_config(2) + "]: Permission denied.\n" +
                               saved_without_fix(site)),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(read_file(site.config(2)).rfind("MACHINE_LAN_IP=127.0.0.9\n", 0), 0u);
        EXPECT_EQ(read_file(site.fix_config(2)), FIX_TEXT);
    }
}

TEST(VeskSaves, EveryDialogNamesAFileItCannotReadAsItOpens) {
    const struct {
        const char *name;
        std::function<std::string(const Site &)> file;  // removed
        std::string input;
        std::string said;  // the dialog's own line ahead of the new one, if any
        std::function<std::string(const Site &)> after;
        std::string opened;  // the dialog's log line of the file it could not open, if any
    } cases[] = {
        {"gateway: its file", gateway_file, "1\n1\n0\n0\n",
         "\nError in reading parameters from configuration file!!!\n",
         [](const Site &s) { return zem_menu(s.broker(), {"FO"}); }, ZEM_UNOPENED},
        {"gateway: the FIX settings", fix_file, "1\n1\n0\n0\n",
         "\nError in reading parameters from configuration file!!!\n",
         [](const Site &s) { return zem_menu(s.broker(), {"FO"}); }, FIX_UNOPENED},
        {"common", common_file, "6\n0\n", "\nError in reading common parameters from configuration file!!!\n",
         [](const Site &s) { return main_menu(s.broker()); }, ZEM_UNOPENED},
        {"FIX session: the gateway's file", gateway_file, TO_SESSION + BACK,
         "\nError in reading parameters from configuration file!!!\n",
         [](const Site &s) { return fix_session_markets(s.broker(), {"FO"}); }, ZEM_UNOPENED},
        {"FIX users: the gateway's file", gateway_file, TO_USERS + BACK, "",
         [](const Site &s) { return fix_user_markets(s.broker(), {"FO"}); }, ZEM_UNOPENED},
        {"FIX users: the FIX settings", fix_file, TO_USERS + "0\n" + BACK, "",
         [](const Site &) { return users_menu_alone(); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation site;
        const std::string file = c.file(site);
        unlink(file.c_str());
        const run_result run = site.run(c.input);
        const std::string line = "VESK could not read [" + file + "]: No such file or directory.";
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(c.said + "\n" + line + "\n" + c.after(site)), std::string::npos) << run.out;
        const auto log = site.log();
        const auto said = std::find(log.begin(), log.end(), line);
        EXPECT_NE(said, log.end());
        EXPECT_FALSE(vesk_test::fs::exists(file));
        // The dialog's line for the file that did not open is logged ahead of the reason; the
        // other one never is.
        for (const std::string &unopened : {ZEM_UNOPENED, FIX_UNOPENED}) {
            const auto at = std::find(log.begin(), log.end(), unopened);
            if (unopened == c.opened) {
                EXPECT_TRUE(at < said) << unopened;
            } else {
                EXPECT_EQ(at, log.end()) << unopened;
            }
        }
    }
}

TEST(VeskSaves, AFixDialogPutsNothingInPlaceOfAFileItCannotRead) {
    // A file left at the old fixed temporary name by a save of an earlier version: it is named
    // for the operator, never renamed over the FIX settings, missing or of another owner.
    const std::string half = "[DEFAULT]\nSocketAcceptPort=10602\nNicIpAdd";
    const struct {
        const char *name;
        bool users;       // else the FIX session dialog
        bool unreadable;  // else missing
    } cases[] = {
        {"FIX users, missing", true, false},
        {"FIX users, unreadable", true, true},
        {"FIX session, missing", false, false},
        {"FIX session, unreadable", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation site;
        const std::string fix = site.fix_config(2);
        const std::string left = site.dir().path("temp_ZEM_FIX_FO.cfg");
        write_file(left, half);
        mode_t mode = 0;
        if (c.unreadable) {
            std::string why;
            if (!vesk_program::unprivileged_site(site.dir().root(), why))
                GTEST_SKIP() << "a file of another owner not checked: " << why;
            mode = keep_from_console(fix, false);
        } else {
            unlink(fix.c_str());
        }
        const run_result run =
            site.run(c.users ? TO_USERS + "0\n" + BACK : TO_SESSION + BACK, {}, c.unreadable);
        const std::string line = "VESK could not read [" + fix +
                                 "]: " + (c.unreadable ? "Permission denied." : "No such file or directory.");
        const std::string named = "[" + left +
                                  "] was left by an interrupted save and was not put in place: look at it, "
                                  "and restore it by hand if it holds the FIX settings.";
        const std::string said = c.users ? "" : "\nError in reading parameters from configuration file!!!\n";
        const std::string after = c.users ? users_menu_alone() : fix_session_markets(site.broker(), {"FO"});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(said + "\n" + line + "\n\n" + named + "\n" + after), std::string::npos)
            << run.out;
        // Nothing changed: the settings where they were (or still missing), the leftover beside them.
        EXPECT_EQ(vesk_test::fs::exists(fix), c.unreadable);
        if (c.unreadable) {
            EXPECT_EQ(file_mode(fix), mode);
            chmod(fix.c_str(), 0600);
            EXPECT_EQ(read_file(fix), FIX_TEXT);
        }
        EXPECT_EQ(read_file(left), half);
        const auto log = site.log();
        EXPECT_TRUE(vesk_test::contains(log, line));
        EXPECT_TRUE(vesk_test::contains(log, named));
    }
}

TEST(VeskSaves, LeftoversBesideAFileAreNamedInTheLogWhenItsDialogOpens) {
    Installation site;
    const std::string zem_left = site.config(2) + ".tmp.Ab12Cd";
    const std::string fix_left = site.dir().path("temp_ZEM_FIX_FO.cfg.Ef34Gh");
    const std::string common_left = site.common_config() + ".tmp.Ij56Kl";
    write_file(zem_left, std::string(1000, 'z'));
    write_file(fix_left, "[DEFAULT]\n");
    write_file(common_left, "");
    // Not a name an interrupted save of this console leaves.
    write_file(site.config(2) + ".tmp", "OLD");
    // An IPO gateway's dialog names what a copy of the market configuration file left.
    site.add(4, GATEWAY_TEXT);
    const std::string market_left = site.dir().path("ipo_mkt_config.dat.tmp.Mn78Op");
    write_file(market_left, "IPO");
    const std::vector<std::string> before = site.dir().names("");
    // Each dialog opened and left: gateway (FO, then IPO), common, FIX session, FIX users.
    const run_result run =
        site.run("1\n1\n0\n2\n0\n0\n6\n0\n" + TO_SESSION + "0\n0\n0\n" + TO_USERS + "0\n" + BACK);
    EXPECT_EQ(run.status, 0);
    const auto named = [](const std::string &path, int size) {
        return "[" + path + "] (" + std::to_string(size) +
               " bytes) was left by an interrupted save and may be removed.";
    };
    std::vector<std::pair<std::string, std::string>> logged;  // function, message
    for (const auto &fields : vesk_test::log_lines(vesk_program::console_log(site.dir().path("logs")))) {
        if (fields.size() == 6 && fields[1].find("was left by an interrupted save") != std::string::npos)
            logged.emplace_back(fields[3], fields[1]);
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"CGenericConfiguration::DoModal", named(zem_left, 1000)},
        {"CGenericConfiguration::DoModal", named(fix_left, 10)},
        {"CGenericConfiguration::DoModal", named(market_left, 3)},
        {"CCommonConfig::DoModal", named(common_left, 0)},
        {"CFixConfiguration::DoModal", named(fix_left, 10)},
        {"CFixConfiguration::DoModal", named(zem_left, 1000)},
        {"CFixUserSessions::DoModal", named(fix_left, 10)},
    };
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
    // Named, never removed; nothing said on the terminal.
    EXPECT_EQ(site.dir().names(""), before);
    EXPECT_EQ(run.out.find("interrupted save"), std::string::npos);
}

}  // namespace
