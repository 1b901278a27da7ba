// A gateway configured with the console tool runs: from a fresh installation (the sample gateway
// configuration, a FIX config file with only the placeholder session), vesk adds a FIX user and
// sets the broker id, box id and the development host (the simulated exchange); the packaged FIX
// engine's settings reader loads the FIX config file that vesk wrote; zem starts from the written
// files, and a trader workstation (tws_client) and a FIX client trade through it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "fake_monitoring_service.h"
#include "fix_client.h"
#include "gateway_end_to_end_support.h"
#include "vesk_program_support.h"

int vesk_test_fix_settings_sessions(const char *path, char *out, size_t size);

namespace {

using namespace std::chrono_literals;

// A gateway port reserved with the ports vesk derives from it (console +10 and +20, FIX +50).
int gateway_port() { return peer_ports::reserve_with({10, 20, 50}); }

// Runs a program with its output in a file; its exit status, or -1 when it had to be killed
// at the limit.
int run_program(const std::vector<std::string> &arguments, const std::string &out,
                std::chrono::seconds limit) {
    std::vector<std::string> copy = arguments;
    std::vector<char *> argv;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    const bool ended = e2e::eventually(
        [&] {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) != pid)
                return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
            return true;
        },
        limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return status;
}

// The messages of the gateway's text logs whose file names contain part, one a line.
std::string gateway_log(const zem_test::GatewayDir &dir, const std::string &part) {
    std::string text;
    for (const auto &file : dir.log_files_with(part)) {
        for (const auto &line : dir.log_lines(file))
            text += file + ": " + line.message + "\n";
    }
    return text;
}

TEST(VeskConfiguredGateway, AGatewayConfiguredWithTheConsoleTrades) {
    exchange_sim_config_struct sim_config = exchange_sim_default_config();
    sim_config.market_type = PEER_MARKET_FO;
    sim_config.user_id_size = 4;
    exchange_sim_struct *sim = exchange_sim_create(&sim_config);
    ASSERT_NE(sim, nullptr);
    ASSERT_EQ(exchange_sim_start(sim), KI_SUCCESS);
    struct sim_guard {
        exchange_sim_struct *sim;
        ~sim_guard() {
            exchange_sim_stop(sim);
            exchange_sim_destroy(sim);
        }
    } sim_stopper{sim};
    const int sim_port = exchange_sim_port(sim, 0);

    // The installation: the sample configuration in a directory of its own, its FIX config file
    // with absolute paths and no user.
    zem_test::GatewayDir dir;
    const int port = gateway_port();
    ASSERT_NE(port, 0);
    const std::string fix_path = dir.root() + "/zem_fo_fix.cfg";
    dir.write_config("fo", {{"PORT_NUMBER", std::to_string(port)}, {"FIX_CONFIG_FILE_PATH", fix_path}});
    std::string fix = zem_test::read_file(zem_test::source_path("config/zem_fo_fix.cfg"));
    fix = fix.substr(0, fix.find("#BeginSession_")) + "[SESSION]\nTargetCompID=000,000000,0\n";
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"FileStorePath", dir.root() + "/fix_store"},
             {"FileLogPath", dir.root() + "/fix_log"},
             {"DataDictionary", zem_test::source_path("config/zem_fix42.xml")}}) {
        const size_t at = fix.find("\n" + key + "=") + 1;
        fix.replace(at, fix.find('\n', at) - at, key + "=" + value);
    }
    zem_test::write_file(fix_path, fix);
    const std::string broker = vesk_test::unique_broker_id();
    const std::string registry = dir.root() + "/reg";
    vesk_test::fs::create_directory(registry);
    vesk_test::fs::create_directory(dir.root() + "/console_logs");
    zem_test::write_file(registry + "/" + broker,
                         "[ROOT]\nVESK_LOG_FILES_PATH=" + dir.root() +
                             "/console_logs\n[2]\nCONFIG_FILE_PATH=" + dir.config_path() +
                             "\nFIX_CONFIG_FILE_PATH=" + fix_path + "\nVERSION=7.02\n");
    fake_console::monitoring_service monitoring;
    ASSERT_TRUE(monitoring.start());

    // FIX user 2001 of branch 1; then broker id MEMB1, box id 7 and the development host.
    const vesk_program::run_result run = vesk_program::run_vesk(
        {.args = {"-b", broker},
         .input = "2\n1\n1\n1\n2001\n1\n0\n0\n0\n"
                  "1\n1\n9\nMEMB1\n3\n7\n6\n1\n127.0.0.1\n2\n" +
                  std::to_string(sim_port) + "\n3\n0\n0\n0\n",
         .registry = registry,
         .cwd = dir.root(),
         .environment = {"VESK_TEST_MONITORING_PORT=" + std::to_string(monitoring.port())}});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\nUser list updated successfully in configuration file.\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nParameter(s) updated successfully in ZEM configuration file.\n"),
              std::string::npos)
        << run.out;

    const std::string config = zem_test::read_file(dir.config_path());
    for (const std::string &line : std::vector<std::string>{
             "BROKER_ID=MEMB1", "BOX_ID=7", "CURRENT_CONFIG=DEV", "HOST_MACHINE_IP=127.0.0.1",
             "HOST_PORT_NUMBER=" + std::to_string(sim_port), "PORT_NUMBER=" + std::to_string(port),
             "INTERFACE_INTERACTIVE_PORT_NUMBER=" + std::to_string(port + 10),
             "INTERFACE_REALTIME_PORT_NUMBER=" + std::to_string(port + 20)}) {
        EXPECT_NE(config.find("\n" + line + "\n"), std::string::npos) << line << "\n" << config;
    }
    const std::string written_fix = zem_test::read_file(fix_path);
    EXPECT_NE(written_fix.find("\nSocketAcceptPort=" + std::to_string(port + 50) + "\n"), std::string::npos);
    EXPECT_NE(written_fix.find("\nTargetCompID=000,000000,0\n\n#BeginSession_2001\n[SESSION]\n"
                               "TargetCompID=2001,MEMB1,1\n#EndSession_2001\n"),
              std::string::npos)
        << written_fix;

    // The engine's own settings reader takes the file: the placeholder and the user's session.
    char sessions[1024];
    EXPECT_EQ(vesk_test_fix_settings_sessions(fix_path.c_str(), sessions, sizeof sessions), 2) << sessions;
    EXPECT_EQ(std::string(sessions),
              "FIX.4.2:ZEM->000,000000,0|FIX.4.2:ZEM->2001,MEMB1,1|;" + std::to_string(port + 50));

    // The gateway from the written files, under its process name.
    const std::string program = dir.root() + "/zem_ip_fo_" + broker;
    vesk_test::fs::copy_file(ZEM_BINARY, program);
    const pid_t zem = fork();
    if (zem == 0) {
        if (chdir(dir.root().c_str()) != 0)
            _exit(126);
        const int out = open("zem.out", O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execl(program.c_str(), program.c_str(), "-c", dir.config_path().c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    struct zem_guard {
        pid_t pid;
        ~zem_guard() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } zem_stopper{zem};
    ASSERT_TRUE(e2e::eventually(
        [&] { return e2e::listening(port) && e2e::listening(port + 50) && e2e::listening(port + 10); }, 30s))
        << zem_test::read_file(dir.root() + "/zem.out");

    const std::string client_out = dir.root() + "/tws_client.out";
    EXPECT_EQ(run_program({TWS_CLIENT_BINARY, "--port", std::to_string(port), "--market", "FO", "--user",
                           "1001", "--timeout-ms", "10000"},
                          client_out, 60s),
              0)
        << zem_test::read_file(client_out);
    // The FIX user logs on, opens trading and enters an order, which the exchange confirms.
    const std::string dictionary = zem_test::source_path("config/zem_fix42.xml");
    const std::string settings =
        "[DEFAULT]\nConnectionType=initiator\nSocketConnectHost=127.0.0.1\nSocketConnectPort=" +
        std::to_string(port + 50) +
        "\nStartTime=00:00:00\nEndTime=00:00:00\nHeartBtInt=30\nReconnectInterval=1\nResetOnLogon=Y\n"
        "UseDataDictionary=Y\nDataDictionary=" +
        dictionary +
        "\nValidateUserDefinedFields=N\nAllowUnknownMsgFields=Y\nValidateFieldsHaveValues=N\n\n[SESSION]\n"
        "BeginString=FIX.4.2\nSenderCompID=2001,MEMB1,1\nTargetCompID=ZEM\n";
    fix_client_struct *client = fix_client_start(settings.c_str(), "95=6|96=100000|554=secret1");
    ASSERT_NE(client, nullptr);
    struct client_guard {
        fix_client_struct *client;
        ~client_guard() { fix_client_stop(client); }
    } client_stopper{client};
    char reply[8192];
    ASSERT_TRUE(fix_client_wait(client, "A", reply, sizeof reply, 15000)) << gateway_log(dir, "fix_");
    ASSERT_TRUE(e2e::eventually([&] { return fix_client_logged_on(client); }));
    const std::string logon = reply;
    const size_t streams_at = logon.find("|6014=");
    ASSERT_NE(streams_at, std::string::npos) << logon;
    const int streams = std::atoi(logon.c_str() + streams_at + 6);
    std::string journal = "335=1|263=0|6015=" + std::to_string(streams);
    for (int i = 0; i < streams; ++i)
        journal += "|6001=19800101-00:00:00";
    ASSERT_TRUE(fix_client_send(client, "g", journal.c_str()));
    ASSERT_TRUE(fix_client_wait(client, "h", reply, sizeof reply, 15000)) << gateway_log(dir, "fix_");
    ASSERT_TRUE(
        fix_client_send(client, "D",
                        "21=1|48=35001|55=VELDX|460=7|167=FUT|200=202612|205=31|204=1|54=1|38=50|40=2|"
                        "44=21000.50|59=0|376=0|11=1"));
    ASSERT_TRUE(fix_client_wait(client, "8", reply, sizeof reply, 15000)) << gateway_log(dir, "fix_");
    EXPECT_NE(std::string(reply).find("|11=1|"), std::string::npos) << reply;
    EXPECT_NE(std::string(reply).find("|39=0|"), std::string::npos) << reply;
    EXPECT_NE(zem_test::read_file(client_out).find("orders 2 "), std::string::npos)
        << zem_test::read_file(client_out);

    // The console finds it running on the ports it wrote, and its terminate stops it.
    const vesk_program::run_result stop = vesk_program::run_vesk(
        {.args = {"-b", broker}, .input = "3\n8\ny\n0\n", .registry = registry, .cwd = dir.root()});
    EXPECT_NE(stop.out.find(".....Running.........70202"), std::string::npos) << stop.out;
    int raw = 0;
    EXPECT_TRUE(e2e::eventually([&] { return waitpid(zem, &raw, WNOHANG) == zem; }, 30s));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 19) << raw;
}

}  // namespace
