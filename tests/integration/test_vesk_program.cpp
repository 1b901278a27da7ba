// The vesk program with piped input against a temporary registry: command line forms, the main
// menu and its refusals, a registry that cannot be read, the registry scan with its market menus,
// version details with and without the installation marker, and the console log at start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "vesk_program_support.h"

namespace {

using namespace vesk_program;
using vesk_test::TempDir;
using vesk_test::write_file;

// VESK_BINARY is the program's path as the tests run it, and it is repeated in the usage text.
std::string usage() {
    return std::string("\nUsage : ") + VESK_BINARY +
           " -v|b [Broker_ID]\n\nOptions:\n\tv: Displays VESK version\n" +
           "\tb [Broker_ID]: Starts VESK with the specified Broker ID\n\n";
}

TEST(VeskProgram, CommandLineForms) {
    TempDir dir;
    // This message is printed when no broker id is taken from the arguments, with the usage text
    // after it on stdout.
    const std::string no_member =
        "\nMember ID could not be retrieved from command line arguments. VESK will exit.\n" + usage();
    const struct {
        std::vector<std::string> args;
        std::string out;
        // out and err are compared as whole strings, and every case, refusals included, has to
        // exit with status 0.
        std::string err;
    } cases[] = {
        {{}, no_member, ""},
        {{"12345"}, no_member, ""},
        {{"/", "-b", "12345"}, no_member, ""},  // a lone "/" ends the options
        {{"-x"}, usage(), "\nInvalid options.\n"},
        {{"-b"}, usage(), "\nArgument missing for  option.\n"},
        {{"-b", "ABCDEF"}, usage(), "\nInvalid options.\n"},
        {{"-b", "AB-1"}, usage(), "\nInvalid options.\n"},
        {{"-b", "../x"}, usage(), "\nInvalid options.\n"},
        {{"-b12345"}, main_menu("12345", false) + "\n", ""},
        {{"-b", "12345"}, main_menu("12345", false) + "\n", ""},
        {{"/b", "12345"}, main_menu("12345", false) + "\n", ""},
        {{"-b", "12345", "-v"}, main_menu("12345", false) + "\n", ""},
    };
    // One registry for broker 12345 serves every case that reaches the main menu.
    write_file(dir.dir("reg") + "/12345", registry_text(dir.dir("logs"), {}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        // With empty input, each run that reaches the main menu ends at once, leaving one menu and
        // a newline.
        const run_result run =
            run_vesk({.args = c.args, .input = "", .registry = dir.dir("reg"), .cwd = dir.root()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // With -v first, the version goes to stderr and the menu is never shown, although -b follows.
    const run_result version =
        run_vesk({.args = {"-v", "-b", "12345"}, .input = "", .registry = dir.dir("reg"), .cwd = dir.root()});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "");
    // Only the start and the end of the version text are checked, because the compile time between
    // them changes from build to build.
    EXPECT_EQ(version.err.rfind("\nDUV VESK Version: [2.0.0.10]\nCompiled on ", 0), 0u) << version.err;
    // The text ends with a period and two newlines.
    EXPECT_EQ(version.err.substr(version.err.size() - 3), ".\n\n");
}

TEST(VeskProgram, MainMenuRefusesWhatItDoesNotOffer) {
    TempDir dir;
    // No market installed: FIX item dashed, choosing 2 shows the menu again.
    write_file(dir.dir("reg") + "/B1", registry_text(dir.dir("logs"), {}));
    // Before "2" there are six lines and only four of them draw the invalid notice. "99999999999"
    // is refused too, "0" ends the console, and "not read" is left unread.
    const run_result run = run_vesk({.args = {"-b", "B1"},
                                     .input = "abc\n   \n10\n-1\n\n\t\r\n2\n99999999999\n0\nnot read\n",
                                     .registry = dir.dir("reg"),
                                     .cwd = dir.root()});
    const std::string menu = main_menu("B1", false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, menu + INVALID + menu + INVALID + menu + INVALID + menu + INVALID + menu + menu +
                           INVALID + menu + "\n");
}

TEST(VeskProgram, WithoutMarketsEveryScreenIsEmpty) {
    TempDir dir;
    write_file(dir.dir("reg") + "/B1", registry_text(dir.dir("logs"), {}));
    // The input visits configuration, users (where 1 is refused because no market exists), logs,
    // status and version details, then ends the input at the main menu.
    const run_result run = run_vesk({.args = {"-b", "B1"},
                                     .input = "1\n0\n4\n1\n0\n5\n0\n3\n9\n",
                                     .registry = dir.dir("reg"),
                                     .cwd = dir.root()});
    const std::string menu = main_menu("B1", false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, menu +
                           market_menu("**** [ ZEM Configuration Menu - B1 ] ****", {}, 44,
                                       "\n\nPlease select a market to configure : ") +
                           menu + users_menu("B1", {}) + INVALID + users_menu("B1", {}) + menu +
                           logs_menu("B1", {}) + menu + status_screen("B1", {}) + menu +
                           "\n\t\t\t\t********** [ Version Details ] ***********\n" + L +
                           "Component..........................Version" + "\n" + L + stars(43) + "\n\n" +
                           menu + "\n");
}

TEST(VeskProgram, ARegistryThatCannotBeReadIsSaidAndEndsTheConsole) {
    const struct {
        const char *name;
        // A relative value here is resolved from the working directory, which is the site root.
        std::string registry;  // ZEM_REGISTRY_DIR, relative to the working directory unless absolute
        std::function<void(const TempDir &)> setup;
        std::string said;  // %s: the registry file's path
        std::string logged;
    } cases[] = {
        {"no file", "", [](const TempDir &) {},
         "VESK could not read ZEM registry file [%s]: No such file or directory.",
         "VESK could not open ZEM registry file - %s"},
        {"a directory in its place", "", [](const TempDir &dir) { dir.dir("reg/B1"); },
         "VESK could not read ZEM registry file [%s]: Is a directory.",
         "[ROOT] section not found in ZEM registry file - %s"},
        {"a link loop", "",
         [](const TempDir &dir) { ASSERT_EQ(symlink("B1", dir.path("reg/B1").c_str()), 0); },
         "VESK could not read ZEM registry file [%s]: Too many levels of symbolic links.",
         "VESK could not open ZEM registry file - %s"},
        {"no read permission", "",
         [](const TempDir &dir) {
             // The file has valid content, so only the missing read permission can stop vesk.
             write_file(dir.path("reg/B1"), registry_text(dir.path("logs"), {}));
             // Mode 0200 leaves the owner write permission only.
             chmod(dir.path("reg/B1").c_str(), 0200);
         },
         "VESK could not read ZEM registry file [%s]: Permission denied.",
         "VESK could not open ZEM registry file - %s"},
        {"a relative directory", "reg",
         [](const TempDir &dir) { write_file(dir.path("reg/B1"), registry_text(dir.path("logs"), {})); },
         "ZEM_REGISTRY_DIR [reg] is not an absolute path: it must be the absolute path of the registry "
         "directory.",
         "ZEM_REGISTRY_DIR [reg] is not an absolute path and is not used."},
    };
    // Root reads a file without read permission all the same: vesk runs as another user then.
    std::string skipped;
    // Each case gets a fresh directory, so the setups do not affect each other.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.dir("reg");
        dir.dir("logs");
        // The setup runs after reg/ and logs/ exist, so it can put a file, a directory or a link
        // at reg/B1.
        c.setup(dir);
        const std::string file = dir.path("reg/B1");
        std::string why;
        // When the site cannot be run unprivileged, why holds the reason, and only the permission
        // case is skipped.
        const bool unprivileged = unprivileged_site(dir.root(), why);
        if (!unprivileged && std::string(c.name) == "no read permission") {
            skipped = why;
            continue;
        }
        // Only the first %s is replaced, with the full path of reg/B1.
        const auto with_file = [&](const std::string &text) {
            const size_t at = text.find("%s");
            return at == std::string::npos ? text : text.substr(0, at) + file + text.substr(at + 2);
        };
        // In the relative case the registry is "reg", which exists under the working directory,
        // and it is still refused.
        const run_result run = run_vesk({.args = {"-b", "B1"},
                                         .input = "0\n",
                                         .registry = c.registry.empty() ? dir.path("reg") : c.registry,
                                         .cwd = dir.root(),
                                         .unprivileged = unprivileged});
        // No menu: the reason on the terminal, and a status that says the console could not work.
        EXPECT_EQ(run.status, 1);
        // The reason and " VESK will exit." are on one line, between a leading and a trailing
        // newline.
        EXPECT_EQ(run.out, "\n" + with_file(c.said) + " VESK will exit.\n");
        EXPECT_EQ(run.err, "");
        // The log, in the working directory, keeps its line and has the reason too.
        const auto messages = vesk_test::log_messages(console_log(dir.root()));
        // For a directory, the logged line says the ROOT section was not found, while the screen
        // names the directory error.
        EXPECT_TRUE(vesk_test::contains(messages, with_file(c.logged))) << with_file(c.logged);
        EXPECT_TRUE(vesk_test::contains(messages, with_file(c.said) + " VESK will exit."));
    }
    // The skip is reported after the loop, so the other cases are still checked.
    if (!skipped.empty())
        GTEST_SKIP() << "\"no read permission\" not checked: " << skipped;
}

TEST(VeskProgram, RegistryScanAndMarketMenus) {
    TempDir dir;
    const std::string reg = dir.dir("reg");
    write_ports(dir.path("cm.cfg"), 7801, 7701);
    write_ports(dir.path("fo.cfg"), 7802, 7702);
    // With no realtime port, the log reads the missing key and a non-interactive port of 0.
    write_file(dir.path("rdm.cfg"), "INTERFACE_INTERACTIVE_PORT_NUMBER=7708\n");  // no realtime port
    // Only CM has a FIX configuration path, so main_menu gets true and the FIX menus list CM
    // alone.
    write_file(reg + "/B1", registry_text(dir.dir("logs"), {{1, dir.path("cm.cfg"), dir.path("cm_fix.cfg")},
                                                            {2, dir.path("fo.cfg"), ""},
                                                            {8, dir.path("rdm.cfg"), ""}}));
    // The number is the width passed to market_menu together with its title.
    const std::string user_menu = market_menu("**** [ FIX User Configuration Menu - B1 ] ****", {"CM"}, 49,
                                              "\n\nPlease select a market to configure : ");
    const std::string session_menu = market_menu("**** [ FIX Session Configuration Menu - B1 ] ****", {"CM"},
                                                 52, "\n\nPlease select a market to configure : ");
    const std::string fix_menu = L + "**** [ FIX Configuration Menu - B1 ] ****" + L +
                                 "1. FIX user configuration." + L + "2. FIX session configuration." + L +
                                 "0. Exit" + L + stars(44) + "\n\nPlease enter your choice : ";
    const std::string zem_menu = market_menu("**** [ ZEM Configuration Menu - B1 ] ****", {"CM", "FO", "RDM"},
                                             44, "\n\nPlease select a market to configure : ");
    // The RDM file holds none of the dialog's keys: every value shows its default.
    const std::string rdm_dialog =
        L + "******* [ ZEM RDM Configuration Menu ] ********" + "\n\n\t\t\t\tBroker ID..........[]\n" + L +
        "1. Local IP........[]" + L + "2. WAN IP..........[]" + L + "3. Box ID..........[0]" + L +
        "-. ZEM Port........[0] (Not Configurable)." + L + "-. FIX Port........[0] (Not Configurable)." + L +
        "-. PRIMARY Configuration.\t [Current Configuration]." + L +
        "6. Switch to Development Configuration." + L + "7. Connection Type.[Lease Line]" + L +
        "8. Enable ZEM Logging.[Enabled]" + L + "09. Change Broker_ID." + L + "-. Save." + L +
        "-. Save & exit." + L + "0. Exit." + L + stars(46) + "\n\nEnter parameter number to modify : ";
    // The FIX menus list only CM; a dialog chosen returns to its menu (CM's FIX user dialog closes
    // at once: its file has no BROKER_ID).
    const run_result run = run_vesk({.args = {"-b", "B1"},
                                     .input = "2\n1\n2\n1\n0\n2\n0\n3\n0\n1\n4\n3\n0\n",
                                     .registry = reg,
                                     .cwd = dir.root()});
    const std::string menu = main_menu("B1", true);
    EXPECT_EQ(run.status, 0);
    // Trace: 2 FIX, 1 users, 2 refused, 1 CM's dialog closes, 0, 2 session, 0, 3 refused, 0, 1 ZEM
    // menu, 4 refused (three markets), 3 RDM dialog, 0. End of input then returns to the main
    // menu.
    EXPECT_EQ(run.out, menu + fix_menu + user_menu + INVALID + user_menu + user_menu + fix_menu +
                           session_menu + fix_menu + INVALID + fix_menu + menu + zem_menu + INVALID +
                           zem_menu + rdm_dialog + zem_menu + menu + "\n");

    const auto messages = vesk_test::log_messages(console_log(dir.path("logs")));
    // Each expected line is matched as a prefix of some message, so paths and values after it may
    // vary.
    for (const char *line :
         {"Market CM is installed", "Market CM is FIX enabled",
          "Read FIX config file path = ", "Read interface_thread_non_interactive_port = 7802",
          "Read interface_thread_interactive_port = 7702", "Market WDM is not installed",
          "Cannot read INTERFACE_REALTIME_PORT_NUMBER from config file.",
          "Read interface_thread_non_interactive_port = 0", "Read version = 7.020000", "Done."}) {
        bool found = false;
        for (const auto &m : messages)
            found = found || m.rfind(line, 0) == 0;
        EXPECT_TRUE(found) << line;
    }
}

TEST(VeskProgram, AMissingConfigPathEndsTheScan) {
    TempDir dir;
    const std::string reg = dir.dir("reg");
    write_ports(dir.path("cm.cfg"), 7801, 7701);
    // FO's section has a VERSION but no CONFIG_FILE_PATH, and WDM's complete section follows it.
    write_file(reg + "/B1", registry_text(dir.dir("logs"), {{1, dir.path("cm.cfg"), ""}}) +
                                "[2]\nVERSION=7.02\n[3]\nCONFIG_FILE_PATH=" + dir.path("cm.cfg") +
                                "\nVERSION=3\n");
    const run_result run =
        run_vesk({.args = {"-b", "B1"}, .input = "4\n", .registry = reg, .cwd = dir.root()});
    // FO is still in the users menu, but WDM is not, so the scan stops at FO's section.
    EXPECT_EQ(run.out,
              main_menu("B1", false) + users_menu("B1", {"CM", "FO"}) + main_menu("B1", false) + "\n");
    EXPECT_TRUE(vesk_test::contains(vesk_test::log_messages(console_log(dir.path("logs"))),
                                    "Cannot read from section string CONFIG_FILE_PATH."));
}

TEST(VeskProgram, AnOversizedSectionIsSkippedAnUnreadableConfigFileEndsTheScan) {
    TempDir dir;
    const std::string reg = dir.dir("reg");
    write_ports(dir.path("cm.cfg"), 7801, 7701);
    // CM's section is over 5000 characters: not installed, the scan goes on. FO's gateway file
    // cannot be opened: FO stays installed (FIX-enabled) and CD is never read.
    write_file(reg + "/B1", registry_text(dir.dir("logs"), {}) + "[1]\nCONFIG_FILE_PATH=" +
                                dir.path("cm.cfg") + "\nPAD=" + std::string(5000, 'x') +
                                "\nVERSION=1\n[2]\nCONFIG_FILE_PATH=" + dir.path("absent.cfg") +
                                "\nFIX_CONFIG_FILE_PATH=" + dir.path("fix.cfg") +
                                "\nVERSION=2\n[5]\nCONFIG_FILE_PATH=" + dir.path("cm.cfg") + "\nVERSION=5\n");
    const run_result run =
        run_vesk({.args = {"-b", "B1"}, .input = "4\n", .registry = reg, .cwd = dir.root()});
    // FO's FIX path makes main_menu show FIX enabled, even though FO's gateway file could not be
    // opened.
    EXPECT_EQ(run.out, main_menu("B1", true) + users_menu("B1", {"FO"}) + main_menu("B1", true) + "\n");
    const auto messages = vesk_test::log_messages(console_log(dir.path("logs")));
    EXPECT_TRUE(vesk_test::contains(
        messages, "VESK Buffer of size [5000] is smaller than required to store [1] section content"));
    EXPECT_TRUE(vesk_test::contains(messages, "VESK could not open ZEM config file."));
    // Neither message exists for CD, so its section is never read.
    for (const char *unread : {"Market CD is installed", "Market CD is not installed"})
        EXPECT_FALSE(vesk_test::contains(messages, unread)) << unread;
}

TEST(VeskProgram, VersionDetailsWithAndWithoutTheMarker) {
    TempDir dir;
    const std::string reg = dir.dir("reg");
    // The third argument adds a version section after the market sections.
    write_file(reg + "/B1",
               registry_text(dir.dir("logs"), {{1, "/x/cm.cfg", "", "7.02"}, {5, "/x/cd.cfg", "", "7.05"}},
                             "[version]\nVESK_IP_VERSION=2.0.0.10\nQARV_VERSION=1.1\n"
                             "ZEM_MONITORING_VERSION=3.3\nOSKE_VERSION=4.4\n"));
    const auto row = [](const std::string &label, const std::string &value) {
        // The label is dotted to 30 columns and five more dots come before the value, so every
        // value starts in the same column.
        return L + dotted(label, 30) + "....." + value;
    };
    const std::string head = "\n\t\t\t\t********** [ Version Details ] ***********\n" +
                             row("Component", "Version") + row("ZEM CM", "7.02") + row("ZEM CD", "7.05") +
                             row("VESK", "2.0.0.10") + row("Repository Management System", "1.1");
    const std::string tail =
        row("Data Gathering Utility", "4.4") + row("Uninstaller", "") + "\n" + L + stars(43) + "\n\n";
    const std::string menu = main_menu("B1", false);

    const run_result without =
        run_vesk({.args = {"-b", "B1"}, .input = "9\n", .registry = reg, .cwd = dir.root()});
    // Without the installation marker, the ZEM Monitoring System row sits between the first rows
    // and the last ones.
    EXPECT_EQ(without.out, menu + head + row("ZEM Monitoring System", "3.3") + tail + menu + "\n");
    EXPECT_TRUE(vesk_test::contains(
        vesk_test::log_messages(console_log(dir.path("logs"))),
        "UNINSTALLER_VERSION parameter not found in [VERSION] section in ZEM registry file - " + reg +
            "/B1"));

    // The empty marker file drops the ZEM Monitoring System row and leaves every other row as it
    // was.
    write_file(reg + "/inst_type", "");
    const run_result with =
        run_vesk({.args = {"-b", "B1"}, .input = "9\n", .registry = reg, .cwd = dir.root()});
    EXPECT_EQ(with.out, menu + head + tail + menu + "\n");

    // Without the VERSION section: the markets' rows only.
    write_file(reg + "/B1", registry_text(dir.path("logs"), {{1, "/x/cm.cfg", "", "7.02"}}));
    const run_result bare =
        run_vesk({.args = {"-b", "B1"}, .input = "9\n", .registry = reg, .cwd = dir.root()});
    EXPECT_EQ(bare.out, menu + "\n\t\t\t\t********** [ Version Details ] ***********\n" +
                            row("Component", "Version") + row("ZEM CM", "7.02") + "\n" + L + stars(43) +
                            "\n\n" + menu + "\n");
}

TEST(VeskProgram, ConsoleLogAtStart) {
    TempDir dir;
    const std::string reg = dir.dir("reg");
    const std::string logs = dir.dir("logs");
    write_file(reg + "/B1", registry_text(logs, {}));
    // A current file from an earlier run of vesk, which the program renames at start.
    write_file(logs + "/vesk.20160101.101010.current.txt", "old\n");
    // A gateway's current file in the same directory is renamed too.
    write_file(logs + "/zem_main_text.20160101.current.txt", "a gateway's\n");
    const run_result run =
        run_vesk({.args = {"-b", "B1"}, .input = "0\n", .registry = reg, .cwd = dir.root()});
    EXPECT_EQ(run.status, 0);

    // Sorted: the old file's repository name, today's file, the gateway's moved file.
    const auto names = dir.names("logs");
    // Three names: the two renamed files and the new current log.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "vesk.20160101.101010.repository.txt");
    EXPECT_EQ(names[1].rfind("vesk.", 0), 0u);
    // The new name has the length of the pattern, though its date and time are not checked.
    EXPECT_EQ(names[1].size(), std::string("vesk.YYYYMMDD.HHMMSS.current.txt").size());
    EXPECT_EQ(names[2], "zem_main_text.20160101.current.repository.txt");

    // log_lines splits each line into its fields, so leveled lines can be told by their field
    // count.
    const auto lines = vesk_test::log_lines(logs + "/" + names[1]);
    ASSERT_GE(lines.size(), 8u);
    // The first line of the log is empty.
    EXPECT_EQ(lines[0], std::vector<std::string>{""});
    // The moves come first, in the directory's order.
    const std::vector<std::string> moves = {lines[1][0], lines[2][0]};
    EXPECT_TRUE(vesk_test::contains(
        moves, "Current log file vesk.20160101.101010.current.txt renamed to repository file."));
    EXPECT_TRUE(vesk_test::contains(
        moves, "Current log file zem_main_text.20160101.current.txt renamed to repository file."));
    // Every leveled line: level, message, source file, function, line number, time stamp.
    bool created = false, arguments = false, registry = false;
    for (const auto &fields : lines) {
        // Only six-field lines are checked; the rename lines do not have six fields.
        if (fields.size() != 6)
            continue;
        EXPECT_FALSE(fields[2].empty());
        EXPECT_GT(std::stoi(fields[4]), 0);
        // The object-creation line must carry the source file and the function that logged it.
        created = created || (fields[0] == "ACTIVITY" && fields[1] == "cVESKLinux object created." &&
                              fields[2] == "vesk_main.cpp" && fields[3] == "main");
        // The argument line's level field is eight spaces.
        arguments = arguments || (fields[0] == "        " && fields[1] == "Argument#2 is B1");
        // The registry line must name the directory exactly as the test passed it.
        registry = registry || fields[1] == "Registry directory is " + reg;
    }
    EXPECT_TRUE(created && arguments && registry);
}

}  // namespace
