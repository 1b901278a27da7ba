// The FIX user list, FIX session and common configuration dialogs through the vesk program with
// piped input: screens and refusals, the files written byte for byte (an add, a duplicate and a
// delete leaving the FIX config file as it was, permission bits kept), a file left at the
// temporary file's old name named and not put in place, failed writes and reads said with the
// file and the reason,
// and a running gateway asked to restart when the operator leaves after a change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_console_gateway.h"
#include "test_vesk_dialog_support.h"

namespace {

using namespace vesk_dialogs;
using fake_console::bytes;

// A FIX config file as the installation gives it: settings and the placeholder session.
const std::string FRESH_FIX =
    "[DEFAULT]\nConnectionType=acceptor\nSocketAcceptPort=9652\nPersistMessages=Y\n\n"
    "[SESSION]\nTargetCompID=000,000000,0\n";

std::string fo_config(int max_clients = 10, const std::string &more = "") {
    return "BROKER_ID=AB1\nMAX_TWS_CLIENTS=" + std::to_string(max_clients) + "\nPORT_NUMBER=9602\n" + more;
}

// Choices from the main menu into the FIX user dialog or the FIX session dialog of the first market.
const std::string TO_USERS = "2\n1\n1\n";
const std::string TO_SESSION = "2\n2\n1\n";
// Out of the dialog's market menu, the FIX menu and the main menu.
const std::string BACK = "0\n0\n0\n";

TEST(VeskFixUserDialog, AddDuplicateEditAndDeleteRoundTrip) {
    Site site;
    const std::string b = site.broker();
    site.add(2, fo_config(), FRESH_FIX);
    chmod(site.fix_config(2).c_str(), 0604);

    const run_result run = site.run(TO_USERS +
                                    "2\n"           // no users: edit does nothing
                                    "1\n100000\n"   // refused user id
                                    "1\n7\n1000\n"  // refused branch id
                                    "1\n7\n12\n"    // added
                                    "1\n7\n13\n"    // exists already
                                    "2\n9\n4\n"     // no such user
                                    "2\n7\n14\n"    // edited
                                    "3\n7\nn\n"     // not deleted
                                    "3\n7\ny\n"     // deleted
                                    "0\n" +
                                    BACK);
    const std::vector<std::pair<std::string, std::string>> none, seven_12 = {{"7", "12"}},
                                                                 seven_14 = {{"7", "14"}};
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.out,
        main_menu(b) + fix_menu(b) + fix_user_markets(b, {"FO"}) + fix_users("FO", "AB1", none) +
            fix_users("FO", "AB1", none) + "\nEnter new User ID : " + INVALID_USER +
            fix_users("FO", "AB1", none) + "\nEnter new User ID : \nEnter new Branch ID : " + INVALID_BRANCH +
            fix_users("FO", "AB1", none) +
            "\nEnter new User ID : \nEnter new Branch ID : " + fix_users("FO", "AB1", seven_12) +
            "\nEnter new User ID : \nEnter new Branch ID : \n\nError - User ID 7 already exists.\n" +
            fix_users("FO", "AB1", seven_12) +
            "\nEnter User ID you want to Edit : \nEnter new Branch ID : \nUser ID 9 does not exist!!!\n" +
            fix_users("FO", "AB1", seven_12) +
            "\nEnter User ID you want to Edit : \nEnter new Branch ID : " + fix_users("FO", "AB1", seven_14) +
            "\nEnter User ID you want to delete : \nAre you sure you want to delete User ID 7 (Y/N)? : " +
            fix_users("FO", "AB1", seven_14) +
            "\nEnter User ID you want to delete : \nAre you sure you want to delete User ID 7 (Y/N)? : " +
            fix_users("FO", "AB1", none) + "\nUser list updated successfully in configuration file.\n" +
            fix_user_markets(b, {"FO"}) + fix_menu(b) + main_menu(b) + "\n");
    // The delete gave back the file as it was before the add, mode and all.
    EXPECT_EQ(read_file(site.fix_config(2)), FRESH_FIX);
    EXPECT_EQ(file_mode(site.fix_config(2)), 0604u);
    EXPECT_FALSE(vesk_test::fs::exists(site.dir().path("temp_ZEM_FIX_FO.cfg")));
    const auto log = site.log();
    EXPECT_TRUE(vesk_test::contains(log, "New Session added for Trader ID 7 in FIX config file."));
    EXPECT_TRUE(vesk_test::contains(log, "Addition of trader id 7 failed as that trader id already exists."));
    EXPECT_TRUE(vesk_test::contains(log, "User have typed n. Not Deleting User ID 7"));
    EXPECT_TRUE(vesk_test::contains(log, "User ID [100000] is invalid."));
}

TEST(VeskFixUserDialog, FilesWrittenByAddAndEdit) {
    Site site;
    const std::string b = site.broker();
    // Carriage returns go; a begin line matches without regard to case; the last line has no
    // line feed and the next block follows it after an empty line.
    site.add(2, fo_config(3),
             "[DEFAULT]\r\nSocketAcceptPort=9652\n\n#BEGINSESSION_5\n[SESSION]\nTargetCompID=5,AB1,1\n"
             "#EndSession_5");
    const run_result run = site.run(TO_USERS + "1\n2001\n1\n2\n5\n3\n0\n" + BACK);
    EXPECT_NE(run.out.find(fix_users("FO", "AB1", {{"5", "3"}, {"2001", "1"}})), std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(site.fix_config(2)),
              "[DEFAULT]\nSocketAcceptPort=9652\n\n#BEGINSESSION_5\n[SESSION]\nTargetCompID=5,AB1,3\n"
              "#EndSession_5\n\n#BeginSession_2001\n[SESSION]\nTargetCompID=2001,AB1,1\n#EndSession_2001\n");
}

TEST(VeskFixUserDialog, LimitLeftoverAndUnreadableFiles) {
    {
        SCOPED_TRACE("user limit");
        Site site;
        site.add(2, fo_config(1),
                 FRESH_FIX + "\n#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n#EndSession_7\n");
        const run_result run = site.run(TO_USERS + "1\n0\n" + BACK);
        EXPECT_NE(
            run.out.find("\n\nPlease enter your choice : Maximum User limit is reached. New User cannot be "
                         "added!!!\n\t\t\t\t******* [ FIX FO Configured Users ] ********\n"),
            std::string::npos)
            << run.out;
    }
    {
        SCOPED_TRACE("a file left at the temporary file's old name is named, not put in place");
        Site site;
        const std::string b = site.broker();
        site.add(2, fo_config(), FRESH_FIX);
        const std::string lost =
            FRESH_FIX + "\n#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n#EndSession_7\n";
        const std::string left = site.dir().path("temp_ZEM_FIX_FO.cfg");
        write_file(left, lost);
        unlink(site.fix_config(2).c_str());
        const run_result run = site.run(TO_USERS + "0\n" + BACK);
        const std::string users = fix_users("FO", "AB1", {});
        EXPECT_EQ(run.out, main_menu(b) + fix_menu(b) + fix_user_markets(b, {"FO"}) +
                               "\nVESK could not read [" + site.fix_config(2) +
                               "]: No such file or directory.\n\n[" + left +
                               "] was left by an interrupted save and was not put in place: look at it, and "
                               "restore it by hand if it holds the FIX settings.\n" +
                               users.substr(users.find("\n\t\t\t\t******* [ FIX FO User Configuration")) +
                               fix_user_markets(b, {"FO"}) + fix_menu(b) + main_menu(b) + "\n");
        EXPECT_FALSE(vesk_test::fs::exists(site.fix_config(2)));
        EXPECT_EQ(read_file(left), lost);
        EXPECT_TRUE(
            vesk_test::contains(site.log(), "Couldn't open file [" + site.fix_config(2) + "] in read mode."));
    }
    {
        SCOPED_TRACE("no FIX config file: an add says which file and why before asking for any id");
        Site site;
        const std::string b = site.broker();
        site.add(2, fo_config(), FRESH_FIX);
        unlink(site.fix_config(2).c_str());
        const run_result run = site.run(TO_USERS + "1\n0\n" + BACK);
        const std::string users = fix_users("FO", "AB1", {});
        const std::string menu = users.substr(users.find("\n\t\t\t\t******* [ FIX FO User Configuration"));
        const std::string line =
            "VESK could not read [" + site.fix_config(2) + "]: No such file or directory.";
        EXPECT_EQ(run.out, main_menu(b) + fix_menu(b) + fix_user_markets(b, {"FO"}) + "\n" + line + "\n" +
                               menu + "\n\nError - Can not open FIX config file\n" + line + "\n" + menu +
                               fix_user_markets(b, {"FO"}) + fix_menu(b) + main_menu(b) + "\n");
        EXPECT_FALSE(vesk_test::fs::exists(site.fix_config(2)));
        // The add's refusal in the log (the last line of its form): the file that did not open,
        // then the reason.
        const auto log = site.log();
        const auto refused = std::find(log.rbegin(), log.rend(),
                                       "Couldn't open file [" + site.fix_config(2) + "] in read mode.");
        ASSERT_NE(refused, log.rend());
        ASSERT_NE(refused, log.rbegin());
        EXPECT_EQ(*std::prev(refused), line);
    }
    {
        SCOPED_TRACE("no BROKER_ID: the dialog closes at once");
        Site site;
        const std::string b = site.broker();
        site.add(2, "MAX_TWS_CLIENTS=10\n", FRESH_FIX);
        const run_result run = site.run(TO_USERS + BACK);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, main_menu(b) + fix_menu(b) + fix_user_markets(b, {"FO"}) +
                               fix_user_markets(b, {"FO"}) + fix_menu(b) + main_menu(b) + "\n");
        EXPECT_TRUE(vesk_test::contains(site.log(), "Cannot read BROKER_ID from ZEM config file."));
    }
}

TEST(VeskFixSessionDialog, SwitchesAndTheFilesWritten) {
    for (const bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "marker" : "no marker");
        Site site;
        const std::string b = site.broker();
        site.add(2, fo_config(10, "FIX_LOGGING=YES\n"),
                 "[DEFAULT]\nPersistMessages=y\n\nSocketAcceptPort=9652\npersistmessages=Y\n");
        if (marker)
            site.mark_script_installation();
        // YES shows no logging line and choice 2 changes nothing; y shows Disable.
        const run_result run = site.run(TO_SESSION + "2\n1\n1\n1\n4\n" + BACK);
        const std::string disable = L + "1. Disable Persist Messages.";
        const std::string enable = L + "1. Enable Persist Messages.*";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out,
                  main_menu(b) + fix_menu(b) + fix_session_markets(b, {"FO"}) +
                      fix_session_menu("FO", disable, "", false) +
                      fix_session_menu("FO", disable, "", false) + fix_session_menu("FO", enable, "", true) +
                      fix_session_menu("FO", disable, "", false) + fix_session_menu("FO", enable, "", true) +
                      "\nParameter(s) updated successfully in configuration file." +
                      (marker ? " Start ZEM Application." : "") + "\n" + fix_session_markets(b, {"FO"}) +
                      fix_menu(b) + main_menu(b) + "\n");
        // Every PersistMessages line rewritten, the empty line kept; the gateway file untouched.
        EXPECT_EQ(read_file(site.fix_config(2)),
                  "[DEFAULT]\nPersistMessages=N\n\nSocketAcceptPort=9652\nPersistMessages=N\n");
        EXPECT_EQ(read_file(site.config(2)), fo_config(10, "FIX_LOGGING=YES\n"));
    }
    {
        SCOPED_TRACE("both switched");
        Site site;
        site.add(2, fo_config(10, "FIX_LOGGING=N"), "PersistMessages=N\n");
        const run_result run = site.run(TO_SESSION + "1\n2\n3\n0\n" + BACK);
        EXPECT_NE(run.out.find(fix_session_menu("FO", L + "1. Disable Persist Messages.*",
                                                L + "2. Disable FIX Logging.*", true) +
                               "\nParameter(s) updated successfully in configuration file.\n" +
                               fix_session_menu("FO", L + "1. Disable Persist Messages.",
                                                L + "2. Disable FIX Logging.", false)),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(read_file(site.config(2)), fo_config(10, "FIX_LOGGING=Y\n"));
        EXPECT_EQ(read_file(site.fix_config(2)), "PersistMessages=Y\n");
    }
}

TEST(VeskFixSessionDialog, AFailedLoggingWriteEndsTheSave) {
    Site site;
    site.add(2, fo_config(10, "FIX_LOGGING=N\n"), "PersistMessages=N\n");
    // The gateway's file is a link to a file whose name leaves no room for a temporary file's
    // ending beside it: no temporary file can be created, whoever runs the console.
    const std::string long_name = site.dir().path(std::string(250, 'z'));
    ASSERT_EQ(rename(site.config(2).c_str(), long_name.c_str()), 0);
    ASSERT_EQ(symlink(long_name.c_str(), site.config(2).c_str()), 0);
    const run_result run = site.run(TO_SESSION + "1\n2\n3\n0\n" + BACK);
    const std::string both =
        fix_session_menu("FO", L + "1. Disable Persist Messages.*", L + "2. Disable FIX Logging.*", true);
    // The error with the file and the reason, then the same menu: the changes stay offered for saving.
    EXPECT_NE(run.out.find(both + "\n Error : ZEM Setup Error.\n\nVESK could not write [" + long_name +
                           "]: File name too long.\n" + both),
              std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(site.fix_config(2)), "PersistMessages=N\n");
    EXPECT_TRUE(vesk_test::contains(site.log(), "Parameter(s) updation failed in ZEM configuration file."));
}

TEST(VeskFixDialogs, LeavingAfterAChangeRestartsTheRunningGateway) {
    Site site;
    const std::string b = site.broker();
    fake_console::gateway gateway(fake_console::config{});
    ASSERT_TRUE(gateway.start());
    site.add(2,
             fo_config(10, "FIX_LOGGING=N\nINTERFACE_INTERACTIVE_PORT_NUMBER=" +
                               std::to_string(gateway.interactive_port()) +
                               "\nINTERFACE_REALTIME_PORT_NUMBER=" + std::to_string(gateway.realtime_port()) +
                               "\n"),
             FRESH_FIX);
    vesk_test::StandInProcess process(site.dir().root(), "zem_ip_fo_" + b);
    // FIX users: one added, then leave. FIX session: "n" keeps the files, "y" saves and restarts.
    const run_result run = site.run(TO_USERS + "1\n7\n12\n0\n0\n2\n1\n2\n3\nn\n2\n3\ny\n0\n" + BACK);
    EXPECT_NE(run.out.find("\nUser list updated successfully in configuration file. ZEM will restart to take "
                           "changes into effect.\n"),
              std::string::npos)
        << run.out;
    const std::string changed =
        fix_session_menu("FO", L + "1. Disable Persist Messages.", L + "2. Disable FIX Logging.*", true);
    const std::string read =
        fix_session_menu("FO", L + "1. Disable Persist Messages.", L + "2. Enable FIX Logging.", false);
    EXPECT_NE(
        run.out.find(changed + STOP_QUESTION + read + changed + STOP_QUESTION +
                     "\nParameter(s) updated successfully in configuration file. ZEM will restart to take "
                     "changes into effect.\n"),
        std::string::npos)
        << run.out;
    bytes restart(40, 0);
    restart[0] = 40;
    std::memcpy(restart.data() + 20, "\x40\x1f", 2);  // 8000
    EXPECT_EQ(gateway.interactive_connections(), (std::vector<bytes>{restart, restart}));
    EXPECT_NE(read_file(site.config(2)).find("\nFIX_LOGGING=Y\n"), std::string::npos);
}

TEST(VeskCommonDialog, DaysEditedRefusedAndSaved) {
    Site site;
    const std::string b = site.broker();
    write_file_mode(site.common_config(), "REPOSITORY_HISTORY=30\nOTHER=x", 0640);
    const run_result run = site.run("6\n1\n45\n1\n0\n1\n-5\n1\nabc\n1\n30\n3\n1\n45\n3\n0\n");
    const std::string prompt = "\nEnter new value of Repository Management (in Days) : ";
    const std::string refused = prompt + "\nInvalid Repository Management (in Days)!!!\n";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, main_menu(b, false) + common_menu(30, false) + prompt + common_menu(45, true) +
                           refused + common_menu(45, true) + refused + common_menu(45, true) + refused +
                           common_menu(45, true) + prompt + common_menu(30, false) + common_menu(30, false) +
                           prompt + common_menu(45, true) +
                           "\nParameter(s) updated successfully in configuration file.\n" +
                           main_menu(b, false) + "\n");
    EXPECT_EQ(read_file(site.common_config()), "REPOSITORY_HISTORY=45\nOTHER=x\n");
    EXPECT_EQ(file_mode(site.common_config()), 0640u);

    // A value that is not a number opens as 0; a file without the key does not open.
    write_file(site.common_config(), "REPOSITORY_HISTORY=abc\n");
    EXPECT_EQ(site.run("6\n0\n").out,
              main_menu(b, false) + common_menu(0, false) + main_menu(b, false) + "\n");
    write_file(site.common_config(), "OTHER=1\n");
    EXPECT_EQ(site.run("6\n").out, main_menu(b, false) +
                                       "\nError in reading common parameters from configuration file!!!\n" +
                                       main_menu(b, false) + "\n");
}

}  // namespace
