// The vesk program against the real zem gateway (started under its process name
// "zem_ip_fo_<broker id>") with the simulated exchange and a scripted trader workstation: the
// status screen shows it running with its version, the user list the signed-on user, the event
// view the day's events with their texts; stop-all ends it with its terminate status, and a
// restart request with its restart status.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "exchange_sim_core.h"
#include "ki_status.h"
#include "peer_market.h"
#include "vesk_globals.h"
#include "vesk_linux.h"
#include "vesk_program_support.h"
#include "vesk_registry.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_program;

// True when something listens on the TCP port (IPv4), read from /proc/net/tcp so that the
// gateway sees no connection.
bool listening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first line of /proc/net/tcp is a column header, so it is read and dropped before the
    // socket lines are scanned.
    std::getline(in, line);
    char wanted[8];
    // The local address field ends in a colon and four uppercase hex digits of the port. For
    // example, port 9602 gives ":2582", which is matched against the last five characters of that
    // field.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is the kernel's TCP listen state, so a socket that is only connected on that
        // port does not count.
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return true;
    }
    // A file that cannot be opened reads no lines and so also gives false.
    return false;
}

// Forks a child that changes into cwd, sends its stdout and stderr to out, and runs argv[0] as a
// path, since execv does no PATH search. The parent gets the child's pid back, or -1 if fork
// failed.
pid_t spawn(const std::vector<std::string> &arguments, const std::string &cwd, const std::string &out) {
    // execv needs mutable char pointers, so they are taken from a local copy of the const
    // arguments. The copy must outlive the fork.
    std::vector<std::string> copy = arguments;
    std::vector<char *> argv;
    for (auto &a : copy)
        argv.push_back(a.data());
    // execv requires the argument array to end in a null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        // If out cannot be opened, the child keeps the stdout and stderr it inherited.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // execv returns only on failure, so 127 marks a program that could not be run, and 126
        // above marks a bad cwd.
        _exit(127);
    }
    return pid;
}

// The FO gateway of a broker id against the simulated exchange, with the console's registry.
class InstalledGateway {
  public:
    // The simulator starts first because its port goes into the gateway config. The interface
    // ports are then read back from that config, and the gateway is started only after the
    // registry and the renamed binary exist.
    InstalledGateway() : broker_(vesk_test::unique_broker_id()) {
        exchange_sim_config_struct config = exchange_sim_default_config();
        config.market_type = PEER_MARKET_FO;
        config.user_id_size = 4;
        sim_ = exchange_sim_create(&config);
        // An early return leaves started_ false, so the test's assertion on started() stops it.
        if (sim_ == nullptr || exchange_sim_start(sim_) != KI_SUCCESS) {
            ADD_FAILURE() << "simulator did not start";
            return;
        }
        sim_running_ = true;
        const std::string sim_port = std::to_string(exchange_sim_port(sim_, 0));
        client_port_ = zem_test::free_loopback_port();
        dir_.write_config("fo", {{"PORT_NUMBER", std::to_string(client_port_)},
                                 {"HOST_MACHINE_IP", "127.0.0.1"},
                                 {"HOST_PORT_NUMBER", sim_port},
                                 {"PRIMARY_GATEWAY_ROUTER_IP", "127.0.0.1"},
                                 {"PRIMARY_GATEWAY_ROUTER_PORT_NO", sim_port}});
        // Both values come from the config file written above; a key that is not found gives 0.
        interactive_ = read_port("INTERFACE_INTERACTIVE_PORT_NUMBER");
        realtime_ = read_port("INTERFACE_REALTIME_PORT_NUMBER");

        registry_ = dir_.root() + "/reg";
        vesk_test::fs::create_directory(registry_);
        vesk_test::fs::create_directory(dir_.root() + "/console_logs");
        vesk_test::write_file(
            registry_ + "/" + broker_,
            registry_text(dir_.root() + "/console_logs", {{2, dir_.config_path(), "", "7.02"}}));

        // The gateway's process name is how the console finds it.
        const std::string program = dir_.root() + "/zem_ip_fo_" + broker_;
        vesk_test::fs::copy_file(ZEM_BINARY, program);
        pid_ = spawn({program, "-c", dir_.config_path()}, dir_.root(), dir_.root() + "/zem.out");
        // The gateway counts as started only when all three ports listen and its process has not
        // exited. A gateway that dies at startup fails the running() check.
        started_ = vesk_test::eventually([&] {
            return listening(client_port_) && listening(realtime_) && listening(interactive_) && running();
        });
    }
    // Teardown kills the workstation first, then the gateway, and stops the simulator before
    // destroying it. Each killed child is reaped with waitpid.
    ~InstalledGateway() {
        if (client_ > 0) {
            kill(client_, SIGKILL);
            waitpid(client_, nullptr, 0);
        }
        // running() reaps a gateway that already exited, so kill is sent only to a process that
        // has not been reaped.
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (sim_running_)
            exchange_sim_stop(sim_);
        if (sim_)
            exchange_sim_destroy(sim_);
    }
    InstalledGateway(const InstalledGateway &) = delete;
    InstalledGateway &operator=(const InstalledGateway &) = delete;

    bool started() const { return started_; }
    const std::string &broker() const { return broker_; }
    const std::string &registry() const { return registry_; }
    std::string root() const { return dir_.root(); }
    int interactive() const { return interactive_; }
    exchange_sim_struct *sim() { return sim_; }

    // A trader workstation (the tws_client program) that signs on and stays.
    void sign_on_user(int32_t user) {
        vesk_test::write_file(dir_.root() + "/stay.txt", "signon\nsysinfo\nwait 60000\nlogoff\n");
        client_ = spawn(
            {TWS_CLIENT_BINARY, "--port", std::to_string(client_port_), "--market", "FO", "--user-id-size",
             "4", "--user", std::to_string(user), "--script", dir_.root() + "/stay.txt"},
            dir_.root(), dir_.root() + "/tws_client.out");
    }

    // status_ stays -2 until the child is reaped. WNOHANG polls without blocking, and once reaped
    // the status becomes the exit code, or -1 for a signal. After that, waitpid is never called
    // again for that pid. A pid of -1 (never spawned or fork failed) always reads as not running.
    bool running() {
        if (pid_ <= 0 || status_ != -2)
            return false;
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_ == -2;
    }
    // Exit status once ended within limit; -2 while it runs.
    int exit_status(std::chrono::milliseconds limit) {
        // The result of the wait is ignored, so -2 comes back if the gateway still runs when the
        // limit passes.
        vesk_test::eventually([&] { return !running(); }, limit);
        return status_;
    }

  private:
    int read_port(const std::string &key) const {
        const std::string text = zem_test::read_file(dir_.config_path());
        const size_t at = text.find("\n" + key + "=");
        // The key is searched after a newline, so it cannot be on the first line. Adding
        // key.size() + 2 skips the newline and the equals sign, and stoi stops at the first
        // non-digit. For example, "\nINTERFACE_REALTIME_PORT_NUMBER=9700\n" gives 9700.
        return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size() + 2));
    }

    zem_test::GatewayDir dir_;
    std::string broker_;
    std::string registry_;
    exchange_sim_struct *sim_ = nullptr;
    bool sim_running_ = false;
    int client_port_ = 0;
    int interactive_ = 0;
    int realtime_ = 0;
    pid_t pid_ = -1;
    pid_t client_ = -1;
    // -2 is the sentinel for "not yet reaped" that running() and exit_status() rely on.
    int status_ = -2;
    bool started_ = false;
};

std::string today_utc() {
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    // Formats the day as weekday, month name, two-digit day and year in UTC, the same text the
    // event view is searched for.
    strftime(text, sizeof text, "%A, %B %d, %Y", &utc);
    return text;
}

TEST(VeskRealGateway, StatusUsersEventsAndStop) {
    InstalledGateway zem;
    ASSERT_TRUE(zem.started()) << vesk_test::read_file(zem.root() + "/zem.out");
    zem.sign_on_user(1001);
    // The user must be counted as signed on by the simulator before the console runs, or the user
    // list would not show it.
    ASSERT_TRUE(vesk_test::eventually([&] { return exchange_sim_users_signed_on(zem.sim()) == 1; }, 30s))
        << vesk_test::read_file(zem.root() + "/tws_client.out");
    const std::string day = today_utc();

    // The piped choices walk through the screens checked below and end with a stop-all confirmed
    // by y.
    const run_result run = run_vesk({.args = {"-b", zem.broker()},
                                     .input = "3\n4\n1\n0\n5\n1\n0\n8\ny\n0\n",
                                     .registry = zem.registry(),
                                     .cwd = zem.root()});
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string b = zem.broker();
    // Status: running, with the FO sample's box version.
    EXPECT_NE(run.out.find(status_screen(b, {running("FO", "70202")})), std::string::npos) << run.out;
    // Users: the box signed on and the user of the workstation.
    const size_t users = run.out.find(users_heading("FO") + "\n*** Users list ***\n");
    ASSERT_NE(users, std::string::npos) << run.out;
    // The list is cut from its heading to the users menu printed after it.
    const size_t users_end = run.out.find(users_menu(b, {"FO"}), users);
    const std::string list = run.out.substr(users, users_end - users);
    EXPECT_NE(list.find("\n*** Box 1...Logged on. ***\n"), std::string::npos) << list;
    EXPECT_NE(list.find("\n1. 1001.....Logged on.\n"), std::string::npos) << list;
    // Events of the day with their texts: the box's logon and the user's.
    const size_t events = run.out.find(logs_heading("FO"));
    ASSERT_NE(events, std::string::npos) << run.out;
    const std::string view = run.out.substr(events, run.out.find(logs_menu(b, {"FO"}), events) - events);
    EXPECT_NE(view.find("\t" + day + ", "), std::string::npos) << view;
    EXPECT_NE(view.find("\tZEM successfully logged on to the trading host\t"), std::string::npos) << view;
    EXPECT_NE(view.find("1001\t" + day), std::string::npos) << view;
    EXPECT_NE(view.find("\tThe user successfully logged on to the trading host\t"), std::string::npos)
        << view;
    // Stop all: the gateway ends with its terminate status.
    EXPECT_NE(run.out.find(stop_question()), std::string::npos);
    // 19 is the terminate status that stop-all leaves.
    EXPECT_EQ(zem.exit_status(30s), 19);
    // The console writes its log into the console_logs directory named in the registry file.
    const auto log = vesk_test::log_messages(console_log(zem.root() + "/console_logs"));
    EXPECT_TRUE(vesk_test::contains(log, "ZEM FO closed the connection.")) << run.out;
}

TEST(VeskRealGateway, RestartRequestEndsTheGatewayWithItsRestartStatus) {
    InstalledGateway zem;
    ASSERT_TRUE(zem.started()) << vesk_test::read_file(zem.root() + "/zem.out");
    // This test drives the console classes in-process. The registry directory is set before the
    // console is built, and the globals point at it and its logger.
    vesk::SetRegistryDirectory(zem.registry());
    auto console = std::make_unique<vesk::CVESKLinux>(zem.broker());
    vesk::cVESKLinux = console.get();
    vesk::pcLoggerObject = console->logger;
    console->InitTypesOfMarketsConfigFilePathsAndPorts();
    // Slot 1 holds the one registry entry, whose market type was written as 2.
    ASSERT_EQ(console->market_type[1], 2);
    ASSERT_EQ(console->zem_status_query(2), 1);
    vesk::kill_zem_exe(2, static_cast<uint16_t>(console->interactive_port[1]), 8000, console->logger);
    // 17 is the restart status of the gateway.
    EXPECT_EQ(zem.exit_status(30s), 17);
    EXPECT_EQ(console->version_check_state[1], vesk::VERSION_CHECKED);
    EXPECT_EQ(vesk::FO_USERID_INCREASE_FLAG, 1);
    // The globals are cleared before the unique_ptr destroys the console at the end of the scope.
    vesk::cVESKLinux = nullptr;
    vesk::pcLoggerObject = nullptr;
    delete console->logger;
}

}  // namespace
