// The vesk program against stand-in gateways: the status screen (process names from /proc and
// versions from the realtime port), an incompatible gateway, the event view, the user list in
// both layouts and its wait for the end frame, stop-all with the bytes a gateway receives, and
// the two ways of starting gateways, with a start request that cannot be sent said on screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_console_gateway.h"
#include "fake_monitoring_service.h"
#include "peer_ports.h"
#include "vesk_program_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_program;
using fake_console::bytes;
using vesk_test::TempDir;
using vesk_test::write_file;

// Event times in the event view are offsets from T0, so T0 + 61 shows as 14:08:10 and T0 + 3600 as
// 15:07:09 on the same day.
constexpr int32_t T0 = 1709647629;  // Tuesday, March 05, 2024, 14:07:09 UTC

// A temporary registry for one broker id whose markets point at stand-in gateways.
class Installation {
  public:
    // Each site gets its own broker id, and the registry file under reg/ is named by it. The
    // registry is written at once with no markets, so a site can be run before any add.
    Installation() : broker_(vesk_test::unique_broker_id()) {
        dir_.dir("reg");
        dir_.dir("logs");
        dir_.dir("bin");
        // The registry's log directory is logs/ under the site, which is where log() later reads
        // the console log.
        write_file(dir_.path("reg/" + broker_), registry_text(dir_.path("logs"), {}));
    }
    // Installs a market whose configuration names the gateway's ports (0: none listening).
    void add(int type, int realtime, int interactive) {
        // One gateway configuration file per market type, named by the type: type 2 writes
        // zem_2.cfg in the site root.
        const std::string config = dir_.path("zem_" + std::to_string(type) + ".cfg");
        write_ports(config, realtime, interactive);
        // The empty third field leaves the market without a FIX configuration path, so sites built
        // here show the main menu without FIX enabled.
        markets_.push_back({type, config, ""});
        // The whole registry is rewritten on each add, so it lists every market added so far, in
        // the order of the add calls.
        write_file(dir_.path("reg/" + broker_), registry_text(dir_.path("logs"), markets_));
    }
    void add(int type, const fake_console::gateway &gateway) {
        // The realtime and interactive ports are the ones the gateway object listens on, so the
        // program connects to that gateway for this market.
        add(type, gateway.realtime_port(), gateway.interactive_port());
    }
    // Only the presence of the empty reg/inst_type file matters. The stop-all and start tests use
    // it to switch vesk to its other behaviour.
    void mark_script_installation() { write_file(dir_.path("reg/inst_type"), ""); }
    // A running process with the executable name (made of the market's short name).
    std::unique_ptr<vesk_test::StandInProcess> process(const std::string &name) {
        // The tests keep the returned object in a local across site.run, so the process named here
        // is present while the program scans the running processes.
        return std::make_unique<vesk_test::StandInProcess>(dir_.path("bin"), name);
    }
    run_result run(const std::string &input, std::vector<std::string> environment = {}) {
        // Each run passes -b with this site's broker id, points the registry at reg/, and uses the
        // site root as the working directory; the extra environment entries are passed through.
        return run_vesk({.args = {"-b", broker_},
                         .input = input,
                         .registry = dir_.path("reg"),
                         .cwd = dir_.root(),
                         .environment = environment});
    }
    // Only the message fields of the console log in logs/ are returned, so tests compare messages
    // without levels or time stamps.
    std::vector<std::string> log() const { return vesk_test::log_messages(console_log(dir_.path("logs"))); }
    const std::string &broker() const { return broker_; }
    const TempDir &dir() const { return dir_; }

  private:
    TempDir dir_;
    std::string broker_;
    // markets_ is the accumulated list that each add writes out again in full.
    std::vector<market_section> markets_;
};

// long_layout decides the frame size the gateway expects: the interactive requests are 40 bytes
// long in the long layout and 38 in the short one.
fake_console::config gateway_settings(int32_t box_version, bool long_layout = true) {
    fake_console::config settings;
    settings.box_version = box_version;
    settings.long_layout = long_layout;
    return settings;
}

// A loopback port that nothing listens on: reserved for this test and never bound.
int closed_port() { return peer_ports::reserve(); }

// 40 (long) or 38 (short) zero bytes with the length at 0 and the transcode at 20, machine order.
bytes request(uint16_t transcode, uint16_t size) {
    // The frame starts as all zeros, so only the length and the transcode can differ between
    // expected frames.
    bytes frame(size, 0);
    // The length is copied in the machine's byte order, not network order; for a 40-byte frame the
    // first two bytes hold 40.
    std::memcpy(frame.data(), &size, 2);
    std::memcpy(frame.data() + 20, &transcode, 2);
    return frame;
}

// The status screen matches processes by name and asks each running gateway for its version, so a
// row's version depends on both the process and the port.
TEST(VeskGateways, StatusScreenByProcessNameWithVersions) {
    Installation site;
    const std::string b = site.broker();
    // This gateway answers the version request with 70202, which is shown on FO's row.
    fake_console::gateway fo(gateway_settings(70202));
    fake_console::config quiet = gateway_settings(30906);
    // A silent gateway accepts the connection but never sends its version, so the program has to
    // give up waiting for it.
    quiet.silent = true;
    fake_console::gateway slbm(quiet);
    ASSERT_TRUE(fo.start() && slbm.start());
    site.add(1, closed_port(), closed_port());               // CM: no process
    site.add(2, fo);                                         // FO: runs, answers
    site.add(3, closed_port(), closed_port());               // WDM: runs, its port is closed
    site.add(5, closed_port(), closed_port());               // CD: only a ".old" process
    site.add(6, slbm);                                       // SLBM: runs, never sends its version
    // The process name is upper case while the log names it in lower case, so the match does not
    // depend on case.
    const auto fo_process = site.process("ZEM_IP_FO_" + b);  // names compare without regard to case
    const auto wdm_process = site.process("zem_ip_wdm_" + b);
    // A process whose name only begins with the expected name, here with ".old" appended, does not
    // count: CD is shown as not running.
    const auto cd_process = site.process("zem_ip_cd_" + b + ".old");
    const auto slbm_process = site.process("zem_ip_slbm_" + b);

    // The input is "3" (status) and then end of input, which ends the console after the menu is
    // shown again.
    const run_result run = site.run("3\n");
    EXPECT_EQ(run.status, 0);
    const std::string menu = main_menu(b, false);
    // WDM runs but its port is closed, and SLBM never answers; both show as running with an empty
    // version.
    EXPECT_EQ(run.out, menu +
                           status_screen(b, {not_running("CM"), running("FO", "70202"), running("WDM", ""),
                                             not_running("CD"), running("SLBM", "")}) +
                           menu + "\n");
    EXPECT_GE(run.took, 4900ms);  // the silent gateway's version is waited for, within a bound
    const auto log = site.log();
    EXPECT_TRUE(vesk_test::contains(log, "Received market version is 70202"));
    // The process id in the log has to be the one of the process started for FO.
    EXPECT_TRUE(vesk_test::contains(
        log, "[zem_ip_fo_" + b + "] Found. PROCESS ID is [" + std::to_string(fo_process->pid()) + "]"));
    EXPECT_TRUE(vesk_test::contains(log, "zem_ip_cd_" + b + " status is not running."));
}

TEST(VeskGateways, AnIncompatibleGatewayEndsTheConsole) {
    Installation site;
    // A gateway reporting 70201 on FO's port is incompatible with FO, and this version ends the
    // console.
    fake_console::gateway cm_on_fo_port(gateway_settings(70201));
    ASSERT_TRUE(cm_on_fo_port.start());
    site.add(2, cm_on_fo_port);
    const auto process = site.process("zem_ip_fo_" + site.broker());
    // The "0" is never read: the program stops with status 200 while drawing the status screen.
    const run_result run = site.run("3\n0\n");
    EXPECT_EQ(run.status, 200);
    const std::string text = "ZEM Setup Error.. Version 70201 is invalid for market FO";
    // The screen stops right after FO's row with the error text: no menu follows and no newline
    // ends it.
    EXPECT_EQ(run.out, main_menu(site.broker(), false) + "\n\t\t\t\t******* [ ZEM Status - " + site.broker() +
                           " ] *******\n" + L + "Market.........Status..........Version" + L +
                           std::string(37, '=') + L + running("FO", "") + text);
    // The error text is also the last message in the log.
    EXPECT_EQ(site.log().back(), text);
}

TEST(VeskGateways, EventViewInBothLayouts) {
    Installation site;
    fake_console::config fo_settings = gateway_settings(70202);
    // User 0 shows as NEW and -1 as empty; the last field -1 shows as empty and 7 as 7. Code 12014
    // has no description of its own, so it is named in the line.
    fo_settings.events = {{T0, 0, 12010, -1}, {T0 + 61, -1, 12014, 7}, {T0 + 3600, 1001, 11009, -1}};
    fo_settings.piece_size = 5;  // every frame arrives in pieces
    fo_settings.piece_delay_ms = 1;
    fo_settings.live_events = 3;  // then live events, less than 2 seconds apart
    fo_settings.live_interval_ms = 600;
    fake_console::config rdm_settings = gateway_settings(70108, false);
    // In the short layout the user field is read as a signed 16-bit number: 65535 becomes -1 and
    // shows empty, and 40000 becomes 40000 - 65536 = -25536.
    rdm_settings.events = {{T0, 65535, 11018, 3}, {T0, 40000, 13001, -1}};
    fake_console::gateway fo(fo_settings), rdm(rdm_settings);
    ASSERT_TRUE(fo.start() && rdm.start());
    site.add(2, fo);
    site.add(8, rdm);

    // 5 opens the logs menu, 1 shows FO's events, 2 shows RDM's, and 0 goes back to the main menu.
    const run_result run = site.run("5\n1\n2\n0\n");
    EXPECT_EQ(run.status, 0);
    const std::string b = site.broker();
    const std::string fo_replay =
        "NEW\tTuesday, March 05, 2024, 14:07:09\tZEM successfully logged on to the trading host\t\n"
        "\tTuesday, March 05, 2024, 14:08:10\tNo description for reason code [12014]\t7\n"
        "1001\tTuesday, March 05, 2024, 15:07:09\tUser has disconnected. \t\n";
    const std::string rdm_events =
        "\tTuesday, March 05, 2024, 14:07:09\tThe user successfully logged on to the trading host\t3\n"
        "-25536\tTuesday, March 05, 2024, 14:07:09\tCommunication queue build up detected inside ZEM. System "
        "in "
        "abnormal condition\t\n";
    const std::string head =
        main_menu(b, false) + logs_menu(b, {"FO", "RDM"}) + logs_heading("FO") + fo_replay;
    // An ASSERT is needed here because the lines after it slice run.out at head.size().
    ASSERT_EQ(run.out.substr(0, head.size()), head);
    // Three live events (users 1000 to 1002) follow, then the view ends after 2 silent seconds.
    const std::string rest = run.out.substr(head.size());
    for (int i = 0; i < 3; ++i) {
        const size_t line_end = rest.find('\n');
        ASSERT_NE(line_end, std::string::npos);
    }
    // Each live event is a log-on line with the last field empty, led by its user number.
    const std::string live_tail = "\tThe user successfully logged on to the trading host\t\n";
    size_t at = 0;
    for (int user = 1000; user <= 1002; ++user) {
        const size_t end = rest.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = rest.substr(at, end + 1 - at);
        // rfind with position 0 checks that the line starts with the user number and a tab.
        EXPECT_EQ(line.rfind(std::to_string(user) + "\t", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - live_tail.size()), live_tail) << line;
        at = end + 1;
    }
    // Once FO's live events stop, its view ends and the logs menu returns. RDM's events show with
    // no live part, then 0 leads back to the main menu.
    EXPECT_EQ(rest.substr(at), logs_menu(b, {"FO", "RDM"}) + logs_heading("RDM") + rdm_events +
                                   logs_menu(b, {"FO", "RDM"}) + main_menu(b, false) + "\n");
    // The 1800 ms are three live events 600 ms apart, and each of the two views waits 2000 silent
    // ms before it ends.
    EXPECT_GE(run.took, 1800ms + 2 * 2000ms);
    // A view that ends on silence leaves a select() timeout message in the log.
    EXPECT_TRUE(vesk_test::contains(site.log(), "select() call timed out "));
}

TEST(VeskGateways, UserListInBothLayouts) {
    Installation site;
    fake_console::config fo_settings = gateway_settings(70202);
    // The box states shown are 2 Logged on and 0 Logged Off. For users, 2 is Logged on, 3 Logon in
    // progress, 1 Logoff in progress, and 9 gives an empty status.
    fo_settings.boxes = {{1, 2}, {2, 0}};
    fo_settings.users = {{1001, 2}, {1002, 3}, {70000, 1}};
    // The users arrive a second after the request, and the screen still lists them with the boxes.
    fo_settings.user_reply_delay_ms = 1000;  // as a gateway answers: the users one pass later
    fake_console::config rdm_settings = gateway_settings(70108, false);
    rdm_settings.boxes = {{7, 3}};
    rdm_settings.users = {{65535, 2}, {5, 9}};
    fake_console::gateway fo(fo_settings), rdm(rdm_settings);
    ASSERT_TRUE(fo.start() && rdm.start());
    site.add(2, fo);
    site.add(8, rdm);

    // 4 opens the users menu, 1 lists FO's users, 2 lists RDM's, and 0 goes back.
    const run_result run = site.run("4\n1\n2\n0\n");
    const std::string b = site.broker();
    const std::string menu = users_menu(b, {"FO", "RDM"});
    EXPECT_EQ(run.status, 0);
    // In the long layout user 70000 is shown in full; in the short one 65535 is shown as 65535
    // here, unlike in the event view.
    EXPECT_EQ(run.out, main_menu(b, false) + menu + users_heading("FO") + "\n*** Users list ***\n" +
                           "\n*** Box 1...Logged on. ***\n" + "\n*** Box 2...Logged Off. ***\n" +
                           "\n1. 1001.....Logged on.\n" + "\n2. 1002.....Logon in progress.\n" +
                           "\n3. 70000.....Logoff in progress.\n" + menu + users_heading("RDM") +
                           "\n*** Users list ***\n" + "\n*** Box 7...Logon in progress. ***\n" +
                           "\n1. 65535.....Logged on.\n" + "\n2. 5.....\n" + menu + main_menu(b, false) +
                           "\n");
    // Each listing sends two requests on the interactive port, with transcode 6500 first and then
    // 10001, 40 bytes each in the long layout.
    EXPECT_EQ(fo.interactive_frames(), (std::vector<bytes>{request(6500, 40), request(10001, 40)}));
    // The short-layout gateway receives the same two transcodes in 38-byte frames.
    EXPECT_EQ(rdm.interactive_frames(), (std::vector<bytes>{request(6500, 38), request(10001, 38)}));
    const auto log = site.log();
    EXPECT_TRUE(vesk_test::contains(log, "Box information request for FO sent."));
    EXPECT_TRUE(vesk_test::contains(log, "User information request sent."));
}

TEST(VeskGateways, UserListWaitsForItsEndFrameWithinALimit) {
    Installation site;
    fake_console::config late = gateway_settings(70202);
    late.users = {{1001, 2}};
    // FO's users come 3 seconds after the request, and the screen still waits for them and shows
    // the user.
    late.user_reply_delay_ms = 3000;  // past the first 2 seconds and a 50 ms silence
    fake_console::config never = gateway_settings(10101);
    never.boxes = {{1, 2}};
    never.users = {{2001, 2}};
    // CM lists its box but never answers the user request, so its wait has to end on its own.
    never.answer_users = false;
    fake_console::gateway fo(late), cm(never);
    ASSERT_TRUE(fo.start() && cm.start());
    // CM is added first, so it is item 1 in the users menu and FO item 2. The input "4 2 1 0"
    // lists FO before CM.
    site.add(1, cm);
    site.add(2, fo);

    const run_result run = site.run("4\n2\n1\n0\n");
    const std::string b = site.broker();
    const std::string menu = users_menu(b, {"CM", "FO"});
    EXPECT_EQ(run.out, main_menu(b, false) + menu + users_heading("FO") + "\n*** Users list ***\n" +
                           "\n1. 1001.....Logged on.\n" + menu + users_heading("CM") +
                           "\n*** Users list ***\n" + "\n*** Box 1...Logged on. ***\n" + menu +
                           main_menu(b, false) + "\n");
    // The lower bound adds FO's 3-second delay and at least 5 seconds of waiting on CM; the upper
    // bound shows that the wait on CM ends.
    EXPECT_GE(run.took, 3000ms + 5000ms);
    EXPECT_LT(run.took, 30s);
}

TEST(VeskGateways, StopAllSendsTerminateOnlyAfterYes) {
    const struct {
        const char *name;
        bool marker;
        std::string input;
        std::string after_question;  // what the screen shows after the question
        int fo_requests;
        int cm_requests;
    } cases[] = {
        {"no", false, "8\nn\n0\n", "menu", 0, 0},
        {"other", false, "8\nx\n", "menu", 0, 0},
        {"end of input", false, "8\n", "menu", 0, 0},
        {"yes word", false, "8\nyes\n0\n", "menu invalid", 1, 0},
        {"Y", false, "8\nY\n0\n", "menu", 1, 0},
        {"marker: every installed gateway", true, "8\ny\n0\n", "menu", 1, 1},
    };
    // Each case gets a fresh site and fresh gateways, so the frames counted belong to that case
    // alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation site;
        fake_console::gateway fo(gateway_settings(70202)), cm(gateway_settings(10101));
        ASSERT_TRUE(fo.start() && cm.start());
        // CM's gateway listens but no CM process exists, so only the case with the installation
        // marker sends CM a request.
        site.add(1, cm);  // CM does not run
        site.add(2, fo);
        // With the marker, stop-all sends a request to every installed gateway and not only to the
        // ones found running.
        if (c.marker)
            site.mark_script_installation();
        const auto process = site.process("zem_ip_fo_" + site.broker());

        const run_result run = site.run(c.input);
        const std::string menu = main_menu(site.broker(), false);
        EXPECT_EQ(run.status, 0);
        // Only the "yes word" case shows one invalid-choice notice before the final menu; it still
        // sends FO its request. "n", "x" and end of input return to the menu and send nothing.
        EXPECT_EQ(run.out, menu + stop_question() + menu +
                               (c.after_question == "menu invalid" ? INVALID + menu : "") + "\n");
        // The gateway gets exactly the 40-byte terminate request on a connection of its own.
        const std::vector<bytes> expected_fo(static_cast<size_t>(c.fo_requests), request(8001, 40));
        const std::vector<bytes> expected_cm(static_cast<size_t>(c.cm_requests), request(8001, 40));
        EXPECT_EQ(fo.interactive_connections(), expected_fo);
        EXPECT_EQ(cm.interactive_connections(), expected_cm);
    }
}

TEST(VeskGateways, StartByScriptOrByTheMonitoringService) {
    {
        SCOPED_TRACE("script");
        Installation site;
        // With the marker, choice 7 runs the run_zem.sh script in the site root instead of
        // contacting the monitoring service.
        site.mark_script_installation();
        const std::string script = site.dir().path("run_zem.sh");
        // The script prints its working directory, prints "took" only if it can read a line, and
        // creates "started" in its working directory.
        write_file(
            script,
            "#!/bin/sh\necho \"script ran in $(pwd)\"\nif read x; then echo \"took $x\"; fi\n: > started\n");
        // Without the execute bits the script could not be run.
        chmod(script.c_str(), 0755);
        const run_result run = site.run("7\n0\n");
        const std::string menu = main_menu(site.broker(), false);
        // The screen has no "took" line, so the script reads no input, and the "0" is left for
        // vesk's menu.
        EXPECT_EQ(run.out, menu + "script ran in " + site.dir().root() + "\n" + menu + "\n");
        // "started" is a relative path, so finding it in the site root shows that the script ran
        // there.
        EXPECT_TRUE(vesk_test::fs::exists(site.dir().path("started")));
        EXPECT_TRUE(vesk_test::contains(site.log(), "start_zem_command executed, returned 0"));
    }
    {
        SCOPED_TRACE("monitoring service");
        Installation site;
        fake_console::monitoring_service service;
        ASSERT_TRUE(service.start());
        // The environment variable sets the port vesk uses to reach the monitoring service.
        const run_result run =
            site.run("7\n0\n", {"VESK_TEST_MONITORING_PORT=" + std::to_string(service.port())});
        const std::string menu = main_menu(site.broker(), false);
        EXPECT_EQ(run.out, menu + menu + "\n");
        // The request is checked with eventually, since the service may record it only after the
        // run has returned.
        ASSERT_TRUE(vesk_test::eventually([&] { return service.requests().size() == 1; }));
        // The service receives exactly four bytes on its connection.
        EXPECT_EQ(service.requests()[0], (bytes{0, 0, 0, 130}));
        EXPECT_TRUE(vesk_test::contains(site.log(), "Request to Start all non-running ZEMs sent."));
    }
    {
        SCOPED_TRACE("monitoring service absent");
        Installation site;
        // Nothing listens on this port, so the connection is refused.
        const int port = closed_port();
        const run_result run = site.run("7\n0\n", {"VESK_TEST_MONITORING_PORT=" + std::to_string(port)});
        // Said in the one line that the save dialogs use, adapted to the choice just made.
        const std::string said =
            "Non running ZEMs will not start: the start request could not be sent to the ZEM Monitoring "
            "System at 127.0.0.1:" +
            std::to_string(port) +
            " (Connection refused). Start the ZEM Monitoring System, then choose 7 (Start non running ZEMs) "
            "again.";
        // The reason is printed between blank-line-separated menus, and the console stays open for
        // the "0" that follows.
        EXPECT_EQ(run.out, main_menu(site.broker(), false) + "\n" + said + "\n" +
                               main_menu(site.broker(), false) + "\n");
        const auto log = site.log();
        ASSERT_GE(log.size(), 2u);
        // The line before the last holds the errno and its text; the last line repeats the message
        // shown on the screen.
        EXPECT_EQ(log[log.size() - 2], "Can not connect. Error [111] - Connection refused");
        EXPECT_EQ(log.back(), said);
    }
}

}  // namespace
