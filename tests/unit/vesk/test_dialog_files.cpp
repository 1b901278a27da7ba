// The files behind the console's dialogs: FIX config file lines and user blocks, the rewrite that
// follows the gateway's settings, a link at the temporary file's name passed by, the gateway
// configuration as the dialog reads it, and the unique WAN check over the registry directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "file_replace.h"
#include "fix_config_file.h"
#include "fix_user_sessions.h"
#include "generic_configuration.h"
#include "vesk_globals.h"
#include "vesk_markets.h"
#include "vesk_registry.h"
#include "vesk_test_support.h"
#include "vesk_unit_support.h"

namespace {

using vesk_test::CapturedOutput;
using vesk_test::PipedInput;
using vesk_test::read_file;
using vesk_test::TempDir;
using vesk_test::write_file;

// lstat reports a link itself rather than the file it leads to. Masking with 07777 keeps only the
// permission and special bits. If lstat fails, the zeroed struct makes the result 0.
mode_t file_mode(const std::string &path) {
    struct stat status {};
    lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A split counts its filled parts in order: key, user, broker, branch. Counting stops at the first
// empty field, so "7,,12" gives 2 parts with broker and branch empty. A leading "=" gives 0. The
// branch drops the blank after its comma but keeps the rest, so ", 12 x" gives "12 x". Only a
// TargetCompID key with all four parts counts as a user line. A lower-case key qualifies, but a
// key with a trailing blank, another key, or the 000,000000,0 placeholder does not.
TEST(VeskFixConfigFile, SessionLinesSplitLikeTheirScanPattern) {
    const struct {
        const char *line;
        int parts;
        const char *key, *user, *broker, *branch;
        bool user_line;
    } cases[] = {
        {"TargetCompID=7,AB1,12", 4, "TargetCompID", "7", "AB1", "12", true},
        {"targetcompid=7,AB1,12", 4, "targetcompid", "7", "AB1", "12", true},
        {"TargetCompID=7,AB1, 12 x", 4, "TargetCompID", "7", "AB1", "12 x", true},  // held whole
        {"TargetCompID=a=b,c,d", 4, "TargetCompID", "a=b", "c", "d", true},
        {"TargetCompID=000,000000,0", 4, "TargetCompID", "000", "000000", "0", false},  // placeholder
        {"TargetCompID =7,AB1,12", 4, "TargetCompID ", "7", "AB1", "12", false},
        {"SenderCompID=7,AB1,12", 4, "SenderCompID", "7", "AB1", "12", false},
        {"TargetCompID=7,AB1,", 3, "TargetCompID", "7", "AB1", "", false},
        {"TargetCompID=7,,12", 2, "TargetCompID", "7", "", "", false},
        {"TargetCompID=ZEM", 2, "TargetCompID", "ZEM", "", "", false},
        {"TargetCompID=", 1, "TargetCompID", "", "", "", false},
        {"[SESSION]", 1, "[SESSION]", "", "", "", false},
        {"=7,AB1,12", 0, "", "", "", "", false},
        {"", 0, "", "", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const vesk::fix_session_line split = vesk::SplitFixSessionLine(c.line);
        EXPECT_EQ(split.parts, c.parts);
        EXPECT_EQ(split.key, c.key);
        EXPECT_EQ(split.user, c.user);
        EXPECT_EQ(split.broker, c.broker);
        EXPECT_EQ(split.branch, c.branch);
        EXPECT_EQ(vesk::IsFixUserLine(split, c.line), c.user_line);
    }
    // The temporary file takes the config file's directory and a name built from the market, or
    // "." when the path has no slash.
    EXPECT_EQ(vesk::FixTemporaryFilePath("/opt/zem/fix/fo.cfg", vesk::FO),
              "/opt/zem/fix/temp_ZEM_FIX_FO.cfg");
    EXPECT_EQ(vesk::FixTemporaryFilePath("cm_fix.cfg", vesk::CM), "./temp_ZEM_FIX_CM.cfg");
}

// A stream that gives its text and then fails with EIO.
FILE *failing_stream(const std::string &text) {
    // The cookie owns this state, and the close callback frees it when the stream is closed.
    struct state {
        std::string text;
        size_t at = 0;
    };
    cookie_io_functions_t io{};
    // Text is handed out in chunks of at most the buffer size. Once it is all given, each later
    // read sets EIO and returns -1 rather than 0, so the stream never reports a plain end.
    io.read = [](void *cookie, char *buffer, size_t size) -> ssize_t {
        auto *s = static_cast<state *>(cookie);
        if (s->at == s->text.size()) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min(size, s->text.size() - s->at);
        s->text.copy(buffer, n, s->at);
        s->at += n;
        return static_cast<ssize_t>(n);
    };
    io.close = [](void *cookie) {
        delete static_cast<state *>(cookie);
        return 0;
    };
    // fopencookie is a glibc extension. The lambdas have no captures, so they convert to the
    // function pointers that cookie_io_functions_t holds.
    return fopencookie(new state{text}, "r", io);
}

// The size 8 covers "A=1\r\nB=2" exactly (3 + 2 + 3 bytes). The lines come back without CR or LF,
// and the last line is kept even without a line feed.
TEST(VeskFixConfigFile, AReadThatFailsPartWayIsNoEndOfTheFile) {
    std::vector<std::string> lines;
    FILE *whole = fmemopen(const_cast<char *>("A=1\r\nB=2"), 8, "r");
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(vesk::ReadFixLines(whole, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "B=2"}));
    std::fclose(whole);
    FILE *failing = failing_stream("A=1\nB=2\n");
    ASSERT_NE(failing, nullptr);
    // Clearing errno first means EIO can only come from the failing read, not from an earlier
    // call.
    errno = 0;
    EXPECT_FALSE(vesk::ReadFixLines(failing, lines));
    EXPECT_EQ(errno, EIO);
    std::fclose(failing);
}

// A FIX user list dialog over a FIX config file of the directory, for broker AB1.
struct UserFile {
    // Each UserFile owns a fresh temporary directory, so the tests do not share files.
    TempDir dir;
    std::string fix = dir.path("fix.cfg");
    // This is the name FixTemporaryFilePath gives for FO in the same directory, so tests can check
    // that the rewrite leaves nothing behind there.
    std::string temporary = dir.path("temp_ZEM_FIX_FO.cfg");

    // Each run builds a new dialog over the same files, with the given answers piped as input and
    // broker AB1 set. It captures standard output only while the action runs and returns what was
    // printed.
    std::string Run(const std::string &answers, const std::function<void(vesk::CFixUserSessions &)> &action) {
        PipedInput input(answers);
        vesk::CFixUserSessions sessions(vesk::FO, dir.path("zem.cfg"), fix, 7702, nullptr, input.input());
        sessions.set_broker_id("AB1");
        CapturedOutput out;
        action(sessions);
        return out.Stop();
    }
};

// A block belongs to the user in its #BeginSession_N line. The listing, however, shows the
// TargetCompID user and branch, so block 5 appears as 6. The second block starts straight after
// #EndSession_5.
TEST(VeskFixUserBlocks, UsersAreKnownByTheirBeginLine) {
    UserFile file;
    // User 5's block names user 6; user 8's block follows it without an empty line.
    const std::string text =
        "[DEFAULT]\n\n#BeginSession_5\n[SESSION]\nTargetCompID=6,AB1,1\n#EndSession_5\n"
        "#BeginSession_8\n[SESSION]\nTargetCompID=8,AB1,2\n#EndSession_8\n";
    write_file(file.fix, text);
    int count = 0;
    const std::string list = file.Run("", [&](vesk::CFixUserSessions &s) {
        EXPECT_EQ(s.RefreshList(), 0);
        count = s.user_count();
    });
    EXPECT_EQ(count, 2);
    // The list prints each user under four tabs, padded with dots and followed by the branch, one
    // user per line in file order.
    EXPECT_NE(list.find("\n\t\t\t\t6..............1\n\t\t\t\t8..............2\n"), std::string::npos) << list;

    // Edited as user 5: its TargetCompID takes the new value.
    file.Run("", [](vesk::CFixUserSessions &s) { s.SaveFixConfigurationParameters(5, 3, s.MODE_EDIT); });
    EXPECT_EQ(read_file(file.fix),
              "[DEFAULT]\n\n#BeginSession_5\n[SESSION]\nTargetCompID=5,AB1,3\n#EndSession_5\n"
              "#BeginSession_8\n[SESSION]\nTargetCompID=8,AB1,2\n#EndSession_8\n");
    // Deleted as user 5: the next block's begin line stays; lines joined, no line feed at the end.
    bool saved = false;
    // The "y" answer confirms the delete. The block is removed from #BeginSession_5 through
    // #EndSession_5, and the remaining lines are joined without a trailing line feed.
    file.Run("y\n", [&](vesk::CFixUserSessions &s) {
        s.DeleteFIXUser(5);
        saved = s.changes_saved();
    });
    EXPECT_TRUE(saved);
    EXPECT_EQ(read_file(file.fix),
              "[DEFAULT]\n\n#BeginSession_8\n[SESSION]\nTargetCompID=8,AB1,2\n#EndSession_8");
    // Unknown users: the file stays and the temporary file goes.
    const std::string unknown = file.Run("Y\n", [](vesk::CFixUserSessions &s) { s.DeleteFIXUser(5); });
    EXPECT_EQ(unknown,
              "\nAre you sure you want to delete User ID 5 (Y/N)? : \nUser ID 5 does not exist!!!\n");
    EXPECT_FALSE(vesk_test::fs::exists(file.temporary));
    EXPECT_EQ(read_file(file.fix),
              "[DEFAULT]\n\n#BeginSession_8\n[SESSION]\nTargetCompID=8,AB1,2\n#EndSession_8");
}

// Keys are matched case-insensitively but whole. So "socketacceptport" is rewritten as
// SocketAcceptPort=10500, while SocketAcceptPortX keeps its value. NicIpAddress takes the new
// address. Every user TargetCompID gets the new broker XY2, and TARGETCOMPID comes back in its
// usual spelling. The placeholder session is kept as it was. CR LF becomes LF, and the rewritten
// file ends with a line feed.
TEST(VeskFixUserBlocks, FollowingTheGatewaysSettings) {
    UserFile file;
    write_file(file.fix,
               "[DEFAULT]\r\nsocketacceptport=9652\nNicIpAddress=127.0.0.1\nSocketAcceptPortX=1\n\n"
               "[SESSION]\nTargetCompID=000,000000,0\n\n#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n"
               "#EndSession_7\n#BeginSession_9\n[SESSION]\nTARGETCOMPID=9,AB1,3\nSocketAcceptPort=1\n"
               "#EndSession_9");
    // A mode other than the default lets the test show that the rewrite keeps the file's
    // permissions.
    chmod(file.fix.c_str(), 0640);
    file.Run("", [](vesk::CFixUserSessions &s) { s.OnFixConfigParamsChanged("XY2", "10500", "10.0.0.9"); });
    EXPECT_EQ(read_file(file.fix),
              "[DEFAULT]\nSocketAcceptPort=10500\nNicIpAddress=10.0.0.9\nSocketAcceptPortX=1\n\n"
              "[SESSION]\nTargetCompID=000,000000,0\n\n#BeginSession_7\n[SESSION]\n"
              "TargetCompID=7,XY2,12\n#EndSession_7\n#BeginSession_9\n[SESSION]\n"
              "TargetCompID=9,XY2,3\nSocketAcceptPort=10500\n#EndSession_9\n");
    EXPECT_EQ(file_mode(file.fix), 0640u);
    EXPECT_FALSE(vesk_test::fs::exists(file.temporary));
}

// A symlink already sits at the temporary name. The rewrite neither writes through it nor removes
// it, yet the add and the settings change both reach fix.cfg.
TEST(VeskFixUserBlocks, ALinkAtTheTemporaryNameIsPassedBy) {
    UserFile file;
    write_file(file.fix, "[DEFAULT]\nSocketAcceptPort=9652\n");
    const std::string elsewhere = file.dir.path("elsewhere");
    write_file(elsewhere, "untouched");
    ASSERT_EQ(symlink(elsewhere.c_str(), file.temporary.c_str()), 0);
    bool saved = false;
    file.Run("", [&](vesk::CFixUserSessions &s) {
        s.SaveFixConfigurationParameters(7, 1, s.MODE_ADD);
        s.OnFixConfigParamsChanged("XY2", "1", "1.1.1.1");
        saved = s.changes_saved();
    });
    EXPECT_TRUE(saved);
    EXPECT_EQ(read_file(file.fix),
              "[DEFAULT]\nSocketAcceptPort=1\n\n#BeginSession_7\n[SESSION]\nTargetCompID=7,XY2,1\n"
              "#EndSession_7\n");
    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_EQ(vesk_test::fs::read_symlink(file.temporary), elsewhere);

    // The in-process copy likewise, keeping the replaced file's mode.
    const std::string source = file.dir.path("mock.dat");
    const std::string target = file.dir.path("market.dat");
    write_file(source, "MOCK");
    write_file(target, "LIVE");
    chmod(target.c_str(), 0604);
    ASSERT_EQ(symlink(elsewhere.c_str(), (target + ".tmp").c_str()), 0);
    vesk::rewrite_failure failure;
    EXPECT_TRUE(vesk::CopyFileReplacing(source, target, failure));
    EXPECT_EQ(read_file(target), "MOCK");
    EXPECT_EQ(file_mode(target), 0604u);
    EXPECT_EQ(read_file(elsewhere), "untouched");
    // The directory holds exactly these six names, so the copy left no extra temporary file
    // behind.
    EXPECT_EQ(file.dir.names(""),
              (std::vector<std::string>{"elsewhere", "fix.cfg", "market.dat", "market.dat.tmp", "mock.dat",
                                        "temp_ZEM_FIX_FO.cfg"}));
    // A missing source fails at the reading step. The failure records the source's path and
    // ENOENT.
    EXPECT_FALSE(vesk::CopyFileReplacing(file.dir.path("none"), target, failure));
    EXPECT_EQ(failure.at, vesk::rewrite_failure::step::reading);
    EXPECT_EQ(failure.file, file.dir.path("none"));
    EXPECT_EQ(failure.error, ENOENT);
}

// fix.cfg in etc is a relative link into real. Rewrites must change the file it leads to, keep
// that file's mode, keep the link itself, and add no other file to either directory.
TEST(VeskFixUserBlocks, ThroughALinkTheFileItLeadsToIsWritten) {
    TempDir dir;
    const std::string real = dir.dir("real") + "/fix.cfg";
    const std::string link = dir.dir("etc") + "/fix.cfg";
    write_file(real, "[DEFAULT]\nSocketAcceptPort=9652\n");
    chmod(real.c_str(), 0604);
    ASSERT_EQ(symlink("../real/fix.cfg", link.c_str()), 0);
    // Each run makes a fresh dialog over the link with no piped answers. Output is captured only
    // so that it stays off the test's screen.
    const auto run = [&](const std::function<void(vesk::CFixUserSessions &)> &action) {
        PipedInput input("");
        vesk::CFixUserSessions sessions(vesk::FO, dir.path("zem.cfg"), link, 7702, nullptr, input.input());
        sessions.set_broker_id("AB1");
        CapturedOutput out;
        action(sessions);
    };
    run([](vesk::CFixUserSessions &s) { s.SaveFixConfigurationParameters(7, 12, s.MODE_ADD); });
    const std::string added =
        "[DEFAULT]\nSocketAcceptPort=9652\n\n#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n#EndSession_"
        "7\n";
    EXPECT_EQ(read_file(real), added);
    EXPECT_EQ(file_mode(real), 0604u);
    EXPECT_EQ(vesk_test::fs::read_symlink(link), "../real/fix.cfg");
    EXPECT_EQ(dir.names("etc"), std::vector<std::string>{"fix.cfg"});
    EXPECT_EQ(dir.names("real"), std::vector<std::string>{"fix.cfg"});

    // A rewrite of an earlier version stopped between its two steps left the temporary file
    // beside the file the link leads to: the next dialog leaves it there and puts nothing in place.
    const std::string left = dir.path("real") + "/temp_ZEM_FIX_FO.cfg";
    ASSERT_EQ(rename(real.c_str(), left.c_str()), 0);
    // The temporary base joins the link's directory with the link's own relative target directory,
    // without resolving "..".
    EXPECT_EQ(vesk::FixRewriteTemporaryBase(link, vesk::FO),
              dir.path("etc") + "/../real/temp_ZEM_FIX_FO.cfg");
    // A dialog that does nothing still opens over the files. It must neither move the left file
    // into place nor remove it.
    run([](vesk::CFixUserSessions &) {});
    EXPECT_FALSE(vesk_test::fs::exists(real));
    EXPECT_EQ(read_file(left), added);
    EXPECT_EQ(vesk_test::fs::read_symlink(link), "../real/fix.cfg");
    // Moving it back restores the real file for the copy check below.
    ASSERT_EQ(rename(left.c_str(), real.c_str()), 0);

    // The in-process copy likewise.
    const std::string source = dir.path("mock.dat");
    write_file(source, "MOCK");
    vesk::rewrite_failure failure;
    // Copying onto the link writes the file it leads to and keeps that file's 0604 mode.
    EXPECT_TRUE(vesk::CopyFileReplacing(source, link, failure));
    EXPECT_EQ(read_file(real), "MOCK");
    EXPECT_EQ(file_mode(real), 0604u);
    EXPECT_EQ(vesk_test::fs::read_symlink(link), "../real/fix.cfg");
}

// The gateway configuration dialog over a file, with the console's two port table entries.
struct GatewayFile {
    TempDir dir;
    std::string config = dir.path("zem.cfg");
    // Both port table entries start at 99, so a test can see that the dialog overwrote them.
    int interactive = 99;
    int realtime = 99;

    // Each call opens a fresh dialog over the same config path. It gets the two port entries by
    // address and broker "B1", which the registry test below uses as this gateway's registry name.
    std::unique_ptr<vesk::CGenericConfiguration> Open(int type, double version, const std::string &fix = "") {
        return std::make_unique<vesk::CGenericConfiguration>(type, config, fix, version, &interactive,
                                                             &realtime, nullptr, "B1");
    }
};

TEST(VeskGatewayConfiguration, ValuesAsRead) {
    const struct {
        const char *name;
        std::string text;
        double version;
        int environment;
        int binary_logging;
        int live_mock;
        const char *bcp_ip;
        const char *host_ip;
    } cases[] = {
        {"defaults", "", 7.02, vesk::CGenericConfiguration::PRIMARY, 1, 1, "0.0.0.0", ""},
        {"dev allowed from 7.01", "CURRENT_CONFIG=dev\nBINARY_LOGGING_ENABLED=false\nLIVE_MOCK_TYPE=0\n",
         7.01, vesk::CGenericConfiguration::DEV, 0, 0, "0.0.0.0", ""},
        {"dev refused below 7.01", "CURRENT_CONFIG=DEV\nHOST_MACHINE_IP=1.1.1.1\n", 7.00,
         vesk::CGenericConfiguration::PRIMARY, 1, 1, "0.0.0.0", "1.1.1.1"},
        {"bcp", "CURRENT_CONFIG=bcp\nBCP_HOST_IP=2.2.2.2\nLIVE_MOCK_TYPE=5\nBINARY_LOGGING_ENABLED=ENABLED\n",
         7.00, vesk::CGenericConfiguration::BCP, 1, 1, "2.2.2.2", ""},
        {"primary host", "CURRENT_CONFIG=Primary\nHOST_MACHINE_IP=1.1.1.1\nPRIMARY_HOST_IP=3.3.3.3\n", 7.02,
         vesk::CGenericConfiguration::PRIMARY, 1, 1, "0.0.0.0", "3.3.3.3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GatewayFile file;
        // Each case's file gets the interactive port, so the port table check holds in every case.
        write_file(file.config, c.text + "INTERFACE_INTERACTIVE_PORT_NUMBER=7702\n");
        const auto dialog = file.Open(vesk::FO, c.version);
        ASSERT_EQ(dialog->read_configuration_parameters(), 0);
        EXPECT_EQ(dialog->development_allowed(), c.version >= 7.01);
        EXPECT_EQ(dialog->environment(), c.environment);
        EXPECT_EQ(dialog->binary_logging(), c.binary_logging);
        EXPECT_EQ(dialog->live_mock_choice(), c.live_mock);
        EXPECT_EQ(dialog->bcp_ip(), c.bcp_ip);
        EXPECT_EQ(dialog->host_ip(), c.host_ip);
        // The console's port table follows the file: the realtime port is absent.
        EXPECT_EQ(file.interactive, 7702);
        // The realtime entry drops from 99 to 0 because the file has no realtime port.
        EXPECT_EQ(file.realtime, 0);
    }
    // A value longer than the screen's field is held whole.
    GatewayFile file;
    const std::string long_address = std::string(40, '1');
    write_file(file.config, "MACHINE_WAN_IP=" + long_address + "\nBROKER_ID=ABCDEFGH\n");
    const auto dialog = file.Open(vesk::FO, 7.02);
    ASSERT_EQ(dialog->read_configuration_parameters(), 0);
    EXPECT_EQ(dialog->wan_ip(), long_address);
    EXPECT_EQ(dialog->broker_id(), "ABCDEFGH");

    // An unreadable gateway file, or FIX file of a FIX-enabled market, fails the reading.
    EXPECT_EQ(GatewayFile().Open(vesk::FO, 7.02)->read_configuration_parameters(), 300);
    GatewayFile fix_missing;
    write_file(fix_missing.config, "PORT_NUMBER=9602\n");
    // FIX_ENABLED_MARKET is a global indexed by market minus one. Turning it on for FO makes the
    // missing FIX file fail the read as well. It is turned off again so later tests see FO without
    // FIX.
    vesk::FIX_ENABLED_MARKET[vesk::FO - 1] = 1;
    EXPECT_EQ(
        fix_missing.Open(vesk::FO, 7.02, fix_missing.dir.path("none.cfg"))->read_configuration_parameters(),
        300);
    vesk::FIX_ENABLED_MARKET[vesk::FO - 1] = 0;
}

// SetRegistryDirectory changes a global that the WAN check reads. Each registry file is named
// after a broker and points to that broker's gateway config under a market section. Only entries
// in section [2] with short names, a CONFIG_FILE_PATH and a readable config take part. B4, B5 and
// inst_type are passed over without an error.
TEST(VeskGatewayConfiguration, UniqueWanCheckAcrossTheRegistry) {
    GatewayFile file;
    const std::string registry = file.dir.dir("reg");
    vesk::SetRegistryDirectory(registry);
    // The helper writes a broker's gateway config holding only its WAN address, plus a registry
    // entry that points to it under the given section.
    const auto installed = [&](const std::string &broker, const std::string &section,
                               const std::string &wan) {
        const std::string config = file.dir.path(broker + ".cfg");
        write_file(config, "MACHINE_WAN_IP=" + wan + "\n");
        write_file(registry + "/" + broker, "[" + section + "]\nCONFIG_FILE_PATH=" + config + "\n");
    };
    write_file(file.config, "MACHINE_WAN_IP=10.0.0.1\n");
    write_file(registry + "/B1", "[2]\nCONFIG_FILE_PATH=" + file.config + "\n");
    installed("B2", "2", "10.0.0.2");
    installed("LONGER", "2", "10.0.0.3");              // longer than a broker id: not a registry file
    installed("B3", "1", "10.0.0.4");                  // another market type
    write_file(registry + "/B4", "[2]\nVERSION=1\n");  // no CONFIG_FILE_PATH
    write_file(registry + "/B5", "[2]\nCONFIG_FILE_PATH=" + file.dir.path("none.cfg") + "\n");
    write_file(registry + "/inst_type", "");
    const auto dialog = file.Open(vesk::FO, 7.02);
    ASSERT_EQ(dialog->read_configuration_parameters(), 0);

    const struct {
        const char *wan;
        int result;
    } cases[] = {{"10.0.0.2", 10}, {"10.0.0.3", 0}, {"10.0.0.4", 0}, {"10.0.0.9", 0}, {"10.0.0.1", 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wan);
        dialog->set_wan_ip(c.wan);
        CapturedOutput out;
        EXPECT_EQ(dialog->check_for_unique_wan_ip(), c.result);
        const std::string shown = out.Stop();
        if (c.result == 10) {
            const std::string owner = std::string(c.wan) == "10.0.0.2" ? "B2" : "B1";
            EXPECT_EQ(shown,
                      "\n \nParameters are not saved, as WAN IP is already used in ZEM : " + owner + "\n ");
        } else {
            EXPECT_EQ(shown, "");
        }
    }
    // With the registry directory missing, the check returns 200 and prints the error text for
    // ENOENT on standard error.
    vesk::SetRegistryDirectory(file.dir.path("no_registry"));
    CapturedOutput errors(STDERR_FILENO);
    EXPECT_EQ(dialog->check_for_unique_wan_ip(), 200);
    EXPECT_EQ(errors.Stop(), "\n Cannot open ZEM Registry : No such file or directory\n");
}

}  // namespace
