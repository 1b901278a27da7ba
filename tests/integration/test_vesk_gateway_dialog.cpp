// The gateway configuration dialog through the vesk program with piped input: screens, refusals
// and the files written byte for byte (line order, a last line without line feed, a key twice,
// permission bits); the FIX config file following the gateway's settings; the unique WAN check
// across brokers with the installation marker; the development configuration and the IPO
// live/mock swap, refused through a link loop; a running gateway asked to restart, or left alone after "n";
// and a start request that cannot be sent said on screen.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_console_gateway.h"
#include "fake_monitoring_service.h"
#include "test_vesk_dialog_support.h"

namespace {

using namespace vesk_dialogs;
using fake_console::bytes;

const std::string FIX_TEXT =
    "[DEFAULT]\nSocketAcceptPort=9652\nNicIpAddress=127.0.0.1\nPersistMessages=Y\n\n"
    "[SESSION]\nTargetCompID=000,000000,0\n\n"
    "#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n#EndSession_7\n";

// Environment assignment passed to site.run; it points the program's start request at this fake
// service's port, and the tests then read what arrived through requests().
std::string monitoring_port(const fake_console::monitoring_service &service) {
    return "VESK_TEST_MONITORING_PORT=" + std::to_string(service.port());
}

// 40 (long) or 38 (short) zero bytes with the length at 0 and the transcode at 20.
bytes request(uint16_t transcode, uint16_t size) {
    // A frame of the given size, all zeros; request(8000, 40) is the long frame and request(8000,
    // 38) the short one expected in the restart test.
    bytes frame(size, 0);
    // memcpy copies the uint16_t's bytes in the machine's order, so on a little-endian machine a
    // size of 40 becomes bytes 40, 0 and a transcode of 8000 (0x1F40) becomes 0x40, 0x1F at
    // offsets 20 and 21.
    std::memcpy(frame.data(), &size, 2);
    std::memcpy(frame.data() + 20, &transcode, 2);
    return frame;
}

TEST(VeskGatewayDialog, EditsRefusalsAndTheFilesWritten) {
    Site site;
    const std::string b = site.broker();
    // An FO gateway at market type 2 whose file repeats BOX_ID, ends without a line feed, spells
    // the logging flag in lowercase and has interface ports 7702 and 7802, so each of these shows
    // up in the rewritten file.
    site.add(2,
             "LOG_FILE_PATH=./logs\nMACHINE_LAN_IP=127.0.0.1\nPORT_NUMBER=9602\nBOX_ID=1\nLIVE_MOCK_TYPE=1\n"
             "CURRENT_CONFIG=DEV\nHOST_MACHINE_IP=10.0.0.5\nHOST_PORT_NUMBER=9702\nBROKER_ID=AB1\n"
             "MAX_TWS_CLIENTS=10\nMACHINE_WAN_IP=127.0.0.2\nCONNECTION_TYPE=0\nBOX_ID=3\n"
             "BINARY_LOGGING_ENABLED=true\nINTERFACE_INTERACTIVE_PORT_NUMBER=7702\n"
             "INTERFACE_REALTIME_PORT_NUMBER=7802\nRATE_CONTROL_HEART_BEAT_TIME_INTERVAL=30000",
             FIX_TEXT);
    // Unusual mode bits are set before the run so the checks after the save can tell that the
    // files kept their mode.
    chmod(site.config(2).c_str(), 0604);
    chmod(site.fix_config(2).c_str(), 0604);
    // Started before the run so the start request sent after the save has a listener; the request
    // is checked once the run is over.
    fake_console::monitoring_service service;
    ASSERT_TRUE(service.start());

    const run_result run = site.run(
        "1\n1\n1\n192.168.001.010\n3\n32768\n5\nabc\n1\n127.0.0.1\n6\n6\n1\n192.168.001.010\n10\n0\n0\n0\n",
        {monitoring_port(service)});

    // Version 7.00: no development configuration, so CURRENT_CONFIG=DEV opens as PRIMARY.
    gateway_screen read{.broker = "AB1",
                        .local = "127.0.0.1",
                        .wan = "127.0.0.2",
                        .zem_port = 9602,
                        .fix_port = 9652,
                        .environment = primary_lines("10.0.0.5", 9702)};
    gateway_screen local = read;
    local.local = "192.168.1.10";
    local.marked = "l";
    local.modified = true;
    gateway_screen bcp = read;
    bcp.environment = bcp_lines("0.0.0.0", 9702, true);
    bcp.modified = true;
    // Screen after the save: the new address is shown, with no mark and no modified flag.
    gateway_screen saved = read;
    saved.local = "192.168.1.10";
    const std::string local_prompt = "\nEnter new value of Local IP : ";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, main_menu(b) + zem_menu(b, {"FO"}) + gateway_menu(read) + local_prompt +
                           gateway_menu(local) + "\nEnter new value of BOX ID : \nInvalid Box ID!!!\n" +
                           gateway_menu(local) + "\nEnter new value of Host IP : \nInvalid IP!!!\n" +
                           gateway_menu(local) + local_prompt + gateway_menu(read) + gateway_menu(bcp) +
                           gateway_menu(read) + local_prompt + gateway_menu(local) + SAVED +
                           gateway_menu(saved) + zem_menu(b, {"FO"}) + main_menu(b) + "\n");

    // Every line of BOX_ID rewritten, LIVE_MOCK_TYPE gone (not IPO), the last line completed,
    // PRIMARY_HOST_IP added, ports derived from PORT_NUMBER; the file's mode kept.
    EXPECT_EQ(read_file(site.config(2)),
              "LOG_FILE_PATH=./logs\nMACHINE_LAN_IP=192.168.1.10\nPORT_NUMBER=9602\nBOX_ID=1\n"
              "CURRENT_CONFIG=PRIMARY\nHOST_MACHINE_IP=10.0.0.5\nHOST_PORT_NUMBER=9702\nBROKER_ID=AB1\n"
              "MAX_TWS_CLIENTS=10\nMACHINE_WAN_IP=127.0.0.2\nCONNECTION_TYPE=0\nBOX_ID=1\n"
              "BINARY_LOGGING_ENABLED=TRUE\nINTERFACE_INTERACTIVE_PORT_NUMBER=9612\n"
              "INTERFACE_REALTIME_PORT_NUMBER=9622\nRATE_CONTROL_HEART_BEAT_TIME_INTERVAL=30000\n"
              "PRIMARY_HOST_IP=10.0.0.5\n");
    // 0604 as set before the run, so the rewrite keeps the mode; the expected file above shows
    // interface ports 9612 and 9622 from PORT_NUMBER 9602, that is plus 10 and plus 20, in place
    // of 7702 and 7802.
    EXPECT_EQ(file_mode(site.config(2)), 0604u);
    // The local address changed: the FIX config file follows; the placeholder session stays.
    EXPECT_EQ(read_file(site.fix_config(2)),
              "[DEFAULT]\nSocketAcceptPort=9652\nNicIpAddress=192.168.1.10\nPersistMessages=Y\n\n"
              "[SESSION]\nTargetCompID=000,000000,0\n\n"
              "#BeginSession_7\n[SESSION]\nTargetCompID=7,AB1,12\n#EndSession_7\n");
    EXPECT_EQ(file_mode(site.fix_config(2)), 0604u);
    // The FIX file is rewritten without leaving temp_ZEM_FIX_FO.cfg in the site directory.
    EXPECT_FALSE(vesk_test::fs::exists(site.dir().path("temp_ZEM_FIX_FO.cfg")));
    // Without the installation marker the monitoring service is asked to start the gateways.
    ASSERT_TRUE(vesk_test::eventually([&] { return service.requests().size() == 1; }));
    // The start request is the four bytes 0, 0, 0, 130; it is polled with eventually, as it can
    // arrive after site.run has returned.
    EXPECT_EQ(service.requests()[0], (bytes{0, 0, 0, 130}));
    const auto log = site.log();
    // The log keeps the unknown flag and both refused values with the text that was typed.
    EXPECT_TRUE(vesk_test::contains(log, "Unknown value of CURRENT_CONFIG flag"));
    EXPECT_TRUE(vesk_test::contains(log, "Box ID [32768] is invalid."));
    EXPECT_TRUE(vesk_test::contains(log, "Host IP [abc] is invalid."));
}

TEST(VeskGatewayDialog, WithTheMarkerTheWanAddressMustBeUniqueAcrossBrokers) {
    Site site;
    const std::string b = site.broker();
    // CURRENT_CONFIG in lowercase, CONNECTION_TYPE 1 and logging FALSE; the save writes BCP and
    // appends HOST_MACHINE_IP taken from BCP_HOST_IP 10.9.9.9.
    const std::string config =
        "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=10.0.0.1\nPRIMARY_HOST_IP=10.0.0.6\nBCP_HOST_IP=10.9.9.9\n"
        "CURRENT_CONFIG=bcp\nHOST_PORT_NUMBER=9702\nBOX_ID=2\nBROKER_ID=AB1\nPORT_NUMBER=9602\n"
        "CONNECTION_TYPE=1\nBINARY_LOGGING_ENABLED=FALSE\n";
    site.add(2, config, FIX_TEXT);
    site.add_other_broker("B2", 2, "MACHINE_WAN_IP=10.0.0.2\n");
    site.add_other_broker("LONGER", 2, "MACHINE_WAN_IP=10.0.0.3\n");  // not a broker id: skipped
    site.add_other_broker("B3", 1, "MACHINE_WAN_IP=10.0.0.4\n");      // another market type
    // The marker turns on the WAN check across brokers and offers the ZEM port for editing; it is
    // the reg/inst_type file removed later in this test.
    site.mark_script_installation();
    fake_console::monitoring_service service;
    ASSERT_TRUE(service.start());

    const run_result run =
        site.run("1\n1\n2\n10.0.0.2\n10\n4\n8999\n4\n9500\n2\n10.0.0.3\n9\nXY2\n11\n0\n0\n",
                 {monitoring_port(service)});
    // BCP is read from the lowercase flag, VSAT from CONNECTION_TYPE 1 and Disabled from FALSE;
    // the ZEM port is editable only because of the marker, as the second run below shows.
    gateway_screen read{.broker = "AB1",
                        .local = "127.0.0.1",
                        .wan = "10.0.0.1",
                        .box = 2,
                        .zem_port = 9602,
                        .zem_port_editable = true,
                        .fix_port = 9652,
                        .environment = bcp_lines("10.9.9.9", 9702),
                        .connection = "VSAT",
                        .logging = "Disabled"};
    gateway_screen taken = read;
    taken.wan = "10.0.0.2";
    taken.marked = "w";
    taken.modified = true;
    gateway_screen port = read;
    port.zem_port = 9500;
    port.marked = "p";
    port.modified = true;
    // Marks build up across edits: p, then pw, then pwb.
    gateway_screen all = port;
    all.wan = "10.0.0.3";
    all.broker = "XY2";
    all.marked = "pwb";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.out,
        main_menu(b) + zem_menu(b, {"FO"}) + gateway_menu(read) + "\nEnter new value of WAN IP : " +
            gateway_menu(taken) + "\n \nParameters are not saved, as WAN IP is already used in ZEM : B2\n " +
            gateway_menu(read) + "\nEnter new value of ZEM Port : \nInvalid ZEM Port!!!\n" +
            "\nZEM Port no. value should be greater than or equal to 9000 and less than or equal to 9999\n" +
            gateway_menu(read) + "\nEnter new value of ZEM Port : " + gateway_menu(port) +
            "\nEnter new value of WAN IP : " +
            [&] {
                gateway_screen wan = port;
                wan.wan = "10.0.0.3";
                wan.marked = "pw";
                return gateway_menu(wan);
            }() +
            "\nEnter new value of Broker ID : " + gateway_menu(all) +
            "\nParameter(s) updated successfully in ZEM configuration file. Start ZEM Application.\n" +
            zem_menu(b, {"FO"}) + main_menu(b) + "\n");
    // With the marker, PORT_NUMBER 9500 gives interface ports 7500 and 8500, unlike the 9612 found
    // for 9602 without the marker at the end of this test.
    EXPECT_EQ(
        read_file(site.config(2)),
        "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=10.0.0.3\nPRIMARY_HOST_IP=10.0.0.6\nBCP_HOST_IP=10.9.9.9\n"
        "CURRENT_CONFIG=BCP\nHOST_PORT_NUMBER=9702\nBOX_ID=2\nBROKER_ID=XY2\nPORT_NUMBER=9500\n"
        "CONNECTION_TYPE=1\nBINARY_LOGGING_ENABLED=FALSE\nHOST_MACHINE_IP=10.9.9.9\n"
        "INTERFACE_INTERACTIVE_PORT_NUMBER=7500\nINTERFACE_REALTIME_PORT_NUMBER=8500\n");
    // SocketAcceptPort moves from 9652 to 10500 with the ZEM port 9500, and the broker in the
    // session block becomes XY2; the placeholder session and NicIpAddress stay as they were.
    EXPECT_EQ(read_file(site.fix_config(2)),
              "[DEFAULT]\nSocketAcceptPort=10500\nNicIpAddress=127.0.0.1\nPersistMessages=Y\n\n"
              "[SESSION]\nTargetCompID=000,000000,0\n\n"
              "#BeginSession_7\n[SESSION]\nTargetCompID=7,XY2,12\n#EndSession_7\n");
    // With the marker the operator starts the gateway: no request to the monitoring service.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(vesk_test::contains(site.log(), "WAN IP entered is Unique"));

    // Without the marker there is no check, and the ZEM port is not offered.
    unlink(site.dir().path("reg/inst_type").c_str());
    // The same files are written again so the second run starts from the state of the first, now
    // with no marker.
    site.add(2, config, FIX_TEXT);
    const run_result plain = site.run("1\n1\n4\n2\n10.0.0.2\n10\n", {monitoring_port(service)});
    read.zem_port_editable = false;
    taken.zem_port_editable = false;
    gateway_screen saved = read;
    saved.wan = "10.0.0.2";
    saved.zem_port = 9602;
    read.environment = saved.environment = taken.environment = bcp_lines("10.9.9.9", 9702);
    EXPECT_EQ(plain.out, main_menu(b) + zem_menu(b, {"FO"}) + gateway_menu(read) + INVALID +
                             gateway_menu(read) + "\nEnter new value of WAN IP : " + gateway_menu(taken) +
                             SAVED + gateway_menu(saved) + zem_menu(b, {"FO"}) + main_menu(b) + "\n");
    // The WAN address already used by B2 reached the file.
    EXPECT_NE(read_file(site.config(2)).find("\nMACHINE_WAN_IP=10.0.0.2\n"), std::string::npos);
    EXPECT_NE(read_file(site.config(2)).find("\nINTERFACE_INTERACTIVE_PORT_NUMBER=9612\n"),
              std::string::npos);
}

TEST(VeskGatewayDialog, DevelopmentConfigurationAndTheIpoLiveMockSwap) {
    Site site;
    const std::string b = site.broker();
    // An IPO gateway at market type 4 whose file says Primary in mixed case, LIVE_MOCK_TYPE 5 and
    // logging ENABLED, with no FIX text and version 7.01, which, unlike 7.00 in the first test,
    // shows a development configuration.
    site.add(4,
             "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=127.0.0.1\nHOST_MACHINE_IP=10.0.0.5\n"
             "PRIMARY_HOST_IP=10.0.0.6\nCURRENT_CONFIG=Primary\nHOST_PORT_NUMBER=9704\nLIVE_MOCK_TYPE=5\nBOX_"
             "ID=4\n"
             "BROKER_ID=AB1\nPORT_NUMBER=9604\nCONNECTION_TYPE=1\nBINARY_LOGGING_ENABLED=ENABLED\n",
             "", "7.01");
    write_file(site.dir().path("live_ipo_mkt_config.dat"), "LIVE-DATA");
    write_file(site.dir().path("mock_ipo_mkt_config.dat"), "MOCK-DATA");
    // The market file starts as a copy of the live file with mode 0640, so the swap shows in its
    // contents and the mode can be checked afterwards.
    write_file_mode(site.dir().path("ipo_mkt_config.dat"), "LIVE-DATA", 0640);
    fake_console::monitoring_service service;
    ASSERT_TRUE(service.start());

    const run_result run =
        site.run("1\n1\n8\n10\n11\nx\n11\ny\n12\n6\n1\n127.0.0.9\n2\n0\n2\n9799\n3\n0\n0\n0\n",
                 {monitoring_port(service)});
    // LIVE_MOCK_TYPE 5 reads as live; BINARY_LOGGING_ENABLED too long reads as TRUE.
    const std::string live_in_force =
        L + "-. Switch to Live Environment." + IN_FORCE + L + "11. Switch to Mock Environment.";
    gateway_screen read{.market = "IPO",
                        .broker = "AB1",
                        .local = "127.0.0.1",
                        .wan = "127.0.0.1",
                        .box = 4,
                        .zem_port = 9604,
                        .environment = dev_primary_lines(true, false),
                        .connection = "VSAT",
                        .logging = "",
                        .live_mock = live_in_force};
    // Pending switch: the live option comes back as 10, live is still in force, and the mock
    // option carries a star until the save.
    gateway_screen pending = read;
    pending.live_mock =
        L + "10. Switch to Live Environment." + IN_FORCE + L + "-. Switch to Mock Environment.*";
    pending.modified = true;
    gateway_screen mock = read;
    mock.live_mock = L + "10. Switch to Live Environment." + L + "-. Switch to Mock Environment." + IN_FORCE;
    // After the development save neither switch is offered.
    gateway_screen dev = mock;
    dev.environment = dev_lines(false, true);
    dev.live_mock = L + "-. Switch to Live Environment." + L + "-. Switch to Mock Environment.";
    const std::string mock_question = "\nDo you want to connect to Mock Environment (Y/N)? : ";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              main_menu(b, false) + zem_menu(b, {"IPO"}) + gateway_menu(read) + "\n Invalid Choice " +
                  gateway_menu(read) + "\nIPO ZEM is already connected to Live Environment" +
                  gateway_menu(read) + mock_question + "\nInvalid Choice" + gateway_menu(read) +
                  mock_question + "Save the parameters to connect IPO ZEM to Mock Environment . " +
                  gateway_menu(pending) + SAVED + gateway_menu(mock) +
                  // The sub-menu starts from HOST_MACHINE_IP, which the PRIMARY save set to PRIMARY_HOST_IP.
                  dev_menu("10.0.0.6", 9704) +
                  "\nEnter new value of Host IP : " + dev_menu("127.0.0.9", 9704, true) +
                  "\nEnter new value of Host Port : \nInvalid Host Port!!!\n" +
                  dev_menu("127.0.0.9", 9704, true) +
                  "\nEnter new value of Host Port : " + dev_menu("127.0.0.9", 9799, true, true) + SAVED +
                  gateway_menu(dev) + zem_menu(b, {"IPO"}) + main_menu(b, false) + "\n");
    EXPECT_EQ(
        read_file(site.config(4)),
        "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=127.0.0.1\nHOST_MACHINE_IP=127.0.0.9\n"
        "PRIMARY_HOST_IP=127.0.0.9\nCURRENT_CONFIG=DEV\nHOST_PORT_NUMBER=9799\nLIVE_MOCK_TYPE=0\nBOX_ID=4\n"
        "BROKER_ID=AB1\nPORT_NUMBER=9604\nCONNECTION_TYPE=1\nBINARY_LOGGING_ENABLED=TRUE\n"
        "INTERFACE_INTERACTIVE_PORT_NUMBER=9614\nINTERFACE_REALTIME_PORT_NUMBER=9624\n");
    // The mock market file took the place of the market file, in-process, with its mode kept.
    EXPECT_EQ(read_file(site.dir().path("ipo_mkt_config.dat")), "MOCK-DATA");
    // The mode set before the run, 0640, survives the swap.
    EXPECT_EQ(file_mode(site.dir().path("ipo_mkt_config.dat")), 0640u);
    // The live file keeps its contents.
    EXPECT_EQ(read_file(site.dir().path("live_ipo_mkt_config.dat")), "LIVE-DATA");
    const auto log = site.log();
    // The log names the mock file and the market file by their full paths under the site root.
    EXPECT_TRUE(vesk_test::contains(log, "Executed cp -f " + site.dir().root() + "/mock_ipo_mkt_config.dat " +
                                             site.dir().root() + "/ipo_mkt_config.dat"));
    EXPECT_TRUE(vesk_test::contains(log, "User has typed y. IPO ZEM will now connect to Mock Environment"));
    EXPECT_TRUE(vesk_test::contains(log, "Host Port [0] is invalid."));
}

TEST(VeskGatewayDialog, TheIpoSwapThroughALinkLoopIsRefusedAndSaid) {
    Site site;
    const std::string b = site.broker();
    site.add(4,
             "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=PRIMARY\nLIVE_MOCK_TYPE=1\n"
             "BOX_ID=4\nBROKER_ID=AB1\nPORT_NUMBER=9604\n");
    write_file(site.dir().path("mock_ipo_mkt_config.dat"), "MOCK-DATA");
    // The market file is a link to a link that leads back to it.
    const std::string market = site.dir().path("ipo_mkt_config.dat");
    const std::string hop = site.dir().path("hop.dat");
    // Relative link targets resolve inside the site directory: ipo_mkt_config.dat points to
    // hop.dat, which points back, so following either fails with the loop error quoted below.
    ASSERT_EQ(symlink("hop.dat", market.c_str()), 0);
    ASSERT_EQ(symlink("ipo_mkt_config.dat", hop.c_str()), 0);
    fake_console::monitoring_service service;
    ASSERT_TRUE(service.start());

    // Switch to mock, yes, save, then leave.
    const run_result run = site.run("1\n1\n11\ny\n12\n0\n0\n0\n", {monitoring_port(service)});
    // The refusal is shown on screen and the dialog still ends with status 0.
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(
        run.out.find("\n[" + market +
                     "] is a symbolic link that cannot be followed to a file (Too many levels of symbolic "
                     "links): nothing was written.\n"),
        std::string::npos)
        << run.out;
    // Both links as they were, and nothing left beside them.
    std::error_code error;
    // The error_code overload reports a failure in error instead of throwing; both links still
    // name their first targets.
    EXPECT_EQ(vesk_test::fs::read_symlink(market, error), "hop.dat");
    EXPECT_EQ(vesk_test::fs::read_symlink(hop, error), "ipo_mkt_config.dat");
    // The directory holds only the entries set up by the test and the site, so no temporary copy
    // of the mock file was left.
    EXPECT_EQ(site.dir().names(""),
              (std::vector<std::string>{"hop.dat", "ipo_mkt_config.dat", "logs", "mock_ipo_mkt_config.dat",
                                        "reg", "zem_4.cfg"}));
}

TEST(VeskGatewayDialog, ARunningGatewayIsAskedToRestartOnlyAfterYes) {
    // Each case runs the same input against a running fake gateway: the box version and layout fix
    // the size of the stop frame, and the marker decides between a restart through the monitoring
    // service and a stop left to the operator.
    const struct {
        const char *name;
        int32_t box_version;
        bool marker;
        uint16_t request_size;
        std::string message;
        size_t monitoring_requests;
    } cases[] = {
        {"long layout", 70202, false, 40,
         "\nParameter(s) updated successfully in ZEM configuration file. ZEM will restart to take changes "
         "into "
         "effect.\n",
         1},
        {"short layout", 40402, false, 38,
         "\nParameter(s) updated successfully in ZEM configuration file. ZEM will restart to take changes "
         "into "
         "effect.\n",
         1},
        {"marker", 70202, true, 40,
         "\nParameter(s) updated successfully in ZEM configuration file. ZEM will stop to take changes into "
         "effect. Start ZEM Application.\n",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        const std::string b = site.broker();
        fake_console::config settings;
        settings.box_version = c.box_version;
        // request_size 40 selects the long layout and 38 the short one.
        settings.long_layout = c.request_size == 40;
        fake_console::gateway gateway(settings);
        ASSERT_TRUE(gateway.start());
        // The interface ports point at the fake gateway, so the program reaches it to ask for the
        // stop.
        const std::string config =
            "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=PRIMARY\n"
            "BOX_ID=1\nBROKER_ID=AB1\nPORT_NUMBER=9602\nINTERFACE_INTERACTIVE_PORT_NUMBER=" +
            std::to_string(gateway.interactive_port()) +
            "\nINTERFACE_REALTIME_PORT_NUMBER=" + std::to_string(gateway.realtime_port()) + "\n";
        site.add(2, config);
        if (c.marker)
            site.mark_script_installation();
        fake_console::monitoring_service service;
        ASSERT_TRUE(service.start());
        vesk_test::StandInProcess process(site.dir().root(), "zem_ip_fo_" + b);

        // Trace: 3 sets BOX ID 5 and 10 saves; the stop question answered n returns the read
        // screen; the same edit saved again and answered y stops the gateway; three 0s leave.
        const run_result run =
            site.run("1\n1\n3\n5\n10\nn\n3\n5\n10\ny\n0\n0\n0\n", {monitoring_port(service)});
        // The ZEM port is editable only in the marker case; the file has no host IP or host port,
        // so the PRIMARY lines show an empty host and port 0.
        gateway_screen read{.broker = "AB1",
                            .local = "127.0.0.1",
                            .wan = "127.0.0.1",
                            .zem_port = 9602,
                            .zem_port_editable = c.marker,
                            .environment = primary_lines("", 0)};
        gateway_screen box = read;
        box.box = 5;
        box.marked = "x";
        box.modified = true;
        gateway_screen saved = read;
        saved.box = 5;
        const std::string prompt = "\nEnter new value of BOX ID : ";
        // "n" drops the edit: the file is read again and nothing is sent.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, main_menu(b, false) + zem_menu(b, {"FO"}) + gateway_menu(read) + prompt +
                               gateway_menu(box) + STOP_QUESTION + gateway_menu(read) + prompt +
                               gateway_menu(box) + STOP_QUESTION + c.message + gateway_menu(saved) +
                               zem_menu(b, {"FO"}) + main_menu(b, false) + "\n");
        // One connection with one frame, sent only after y: transcode 8000 in a 40 or 38 byte
        // frame, depending on the case.
        EXPECT_EQ(gateway.interactive_connections(), std::vector<bytes>{request(8000, c.request_size)});
        // The fake gateway saw a single stop request, with transcode 8000.
        EXPECT_EQ(gateway.stop_requests(), std::vector<uint16_t>{8000});
        // Without the marker the service gets the same four-byte start request as in the first
        // test.
        if (c.monitoring_requests == 1) {
            ASSERT_TRUE(vesk_test::eventually([&] { return service.requests().size() == 1; }));
            EXPECT_EQ(service.requests()[0], (bytes{0, 0, 0, 130}));
        } else {
            EXPECT_TRUE(service.requests().empty());
        }
        EXPECT_NE(read_file(site.config(2)).find("\nBOX_ID=5\n"), std::string::npos);
    }
}

TEST(VeskGatewayDialog, AStartRequestThatCannotBeSentIsSaid) {
    Site site;
    const std::string b = site.broker();
    site.add(2,
             "MACHINE_LAN_IP=127.0.0.1\nMACHINE_WAN_IP=127.0.0.1\nCURRENT_CONFIG=PRIMARY\nBOX_ID=1\n"
             "BROKER_ID=AB1\nPORT_NUMBER=9602\n");
    // A port that refuses connections, so the start request after the save fails with Connection
    // refused.
    vesk_program::RefusingPort service;
    // The gateway does not run: the save asks the monitoring service to start it.
    const run_result run = site.run("1\n1\n3\n5\n10\n0\n0\n0\n",
                                    {"VESK_TEST_MONITORING_PORT=" + std::to_string(service.port())});
    // The save is reported first, then the failed start, with the reason from the connection
    // attempt carried into the message.
    EXPECT_NE(run.out.find(
                  "\nParameter(s) updated successfully in ZEM configuration file.\nZEM will not start: the "
                  "start request could not be sent to the ZEM Monitoring System at 127.0.0.1:" +
                  std::to_string(service.port()) +
                  " (Connection refused). Start the ZEM Monitoring System, then choose 7 (Start non "
                  "running ZEMs) in the main menu.\n"),
              std::string::npos)
        << run.out;
    // The file was written even though the start request failed.
    EXPECT_NE(read_file(site.config(2)).find("\nBOX_ID=5\n"), std::string::npos);
}

}  // namespace
