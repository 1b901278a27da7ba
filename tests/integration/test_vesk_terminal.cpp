// The vesk program on a terminal, under tmux: each prompt, which has no line end, is on the
// screen before anything is typed, and the console answers keys as an operator types them; a
// save that cannot have the gateway restarted says so, a FIX settings file lost while the FIX
// users' menu waits is said before any id is asked for, and configuration files reached through
// links are written where the links lead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "count_of.h"
#include "fake_console_gateway.h"
#include "fake_monitoring_service.h"
#include "vesk_program_support.h"

namespace {

using namespace std::chrono_literals;
using fake_console::bytes;

// Runs a program with arguments and returns what it printed; status in *status.
std::string run_program(const std::vector<std::string> &arguments, int *status = nullptr) {
    std::vector<std::string> copy = arguments;
    std::vector<char *> argv;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (status)
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

// A private tmux server with one session running the console (in directory, when given); the
// server is ended at the end. The window is wide enough that no line of the console wraps.
class Terminal {
  public:
    explicit Terminal(const std::vector<std::string> &command, const std::string &directory = "")
        : socket_("vesk_test_" + std::to_string(getpid())) {
        std::vector<std::string> start = {"tmux", "-L",  socket_, "-f", "/dev/null", "new-session", "-d",
                                          "-x",   "400", "-y",    "60", "-s",        "console"};
        if (!directory.empty()) {
            start.push_back("-c");
            start.push_back(directory);
        }
        start.insert(start.end(), command.begin(), command.end());
        run_program(start, &start_status_);
    }
    ~Terminal() { run_program({"tmux", "-L", socket_, "kill-server"}); }
    bool started() const { return start_status_ == 0; }

    std::string screen() {
        return run_program({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "console"});
    }
    // The screen with all that scrolled off it.
    std::string history() {
        return run_program({"tmux", "-L", socket_, "capture-pane", "-p", "-S", "-", "-t", "console"});
    }
    // Waits until text has been shown count times in all.
    bool wait_shown(const std::string &text, size_t count = 1) {
        return vesk_test::eventually([&] { return count_of(history(), text) >= count; }, 20s);
    }
    // The screen's last line that holds anything.
    std::string last_line() {
        const std::string text = screen();
        size_t end = text.find_last_not_of("\n ");
        if (end == std::string::npos)
            return "";
        const size_t start = text.rfind('\n', end);
        return text.substr(start == std::string::npos ? 0 : start + 1,
                           end + 1 - (start == std::string::npos ? 0 : start + 1));
    }
    bool wait_last_line(const std::string &wanted) {
        return vesk_test::eventually([&] { return last_line() == wanted; }, 20s);
    }
    void type(const std::string &keys) {
        run_program({"tmux", "-L", socket_, "send-keys", "-t", "console", keys, "Enter"});
    }
    // Types keys and waits for the prompt that must follow.
    bool step(const std::string &keys, const std::string &prompt) {
        type(keys);
        return wait_last_line(prompt);
    }
    bool session_alive() {
        int status = 0;
        run_program({"tmux", "-L", socket_, "has-session", "-t", "console"}, &status);
        return status == 0;
    }

  private:
    std::string socket_;
    int start_status_ = -1;
};

bool have_tmux() {
    int found = 0;
    run_program({"tmux", "-V"}, &found);
    return found == 0;
}

TEST(VeskTerminal, PromptsAreShownBeforeInput) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";

    vesk_test::TempDir dir;
    const std::string broker = vesk_test::unique_broker_id();
    vesk_test::write_file(dir.dir("reg") + "/" + broker, vesk_program::registry_text(dir.dir("logs"), {}));
    Terminal terminal({"env", "ZEM_REGISTRY_DIR=" + dir.path("reg"), "TZ=UTC", VESK_BINARY, "-b", broker});
    ASSERT_TRUE(terminal.started());

    ASSERT_TRUE(terminal.wait_last_line("Please enter your choice :")) << terminal.screen();
    EXPECT_NE(terminal.screen().find("****** [ Main Menu - " + broker + " ] ******"), std::string::npos);
    terminal.type("8");
    ASSERT_TRUE(terminal.wait_last_line("All ZEMs will be stopped. Do you want to continue (Y/N)? :"))
        << terminal.screen();
    terminal.type("n");
    ASSERT_TRUE(terminal.wait_last_line("Please enter your choice :")) << terminal.screen();
    terminal.type("4");
    ASSERT_TRUE(terminal.wait_last_line("Please select a market :")) << terminal.screen();
    terminal.type("0");
    ASSERT_TRUE(terminal.wait_last_line("Please enter your choice :")) << terminal.screen();
    terminal.type("0");
    EXPECT_TRUE(vesk_test::eventually([&] { return !terminal.session_alive(); }, 20s));
}

// Prompts of the console's screens.
const std::string CHOICE = "Please enter your choice :";
const std::string MARKET = "Please select a market to configure :";
const std::string PARAMETER = "Enter parameter number to modify :";
const std::string STOP = "ZEM will stop to take changes into effect. Do you want to continue (Y/N)? :";

bool is_link_to(const std::string &path, const std::string &target) {
    std::error_code error;
    return vesk_test::fs::is_symlink(path, error) && vesk_test::fs::read_symlink(path, error) == target;
}

mode_t mode_of(const std::string &path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(VeskTerminal, OnlyTheGatewayDialogAsksTheMonitoringServiceAndSaysWhenItCannot) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    // A running FO gateway with FIX; no installation marker, no start script, no monitoring service.
    vesk_test::TempDir dir;
    const std::string broker = vesk_test::unique_broker_id();
    fake_console::gateway gateway(fake_console::config{});
    ASSERT_TRUE(gateway.start());
    const std::string config = dir.path("zem_fo.cfg");
    vesk_test::write_file(config,
                          "BROKER_ID=AB1\nMAX_TWS_CLIENTS=10\nBOX_ID=1\nPORT_NUMBER=9602\nFIX_LOGGING=N\n"
                          "INTERFACE_INTERACTIVE_PORT_NUMBER=" +
                              std::to_string(gateway.interactive_port()) +
                              "\nINTERFACE_REALTIME_PORT_NUMBER=" + std::to_string(gateway.realtime_port()) +
                              "\n");
    const std::string fix = dir.path("fix_fo.cfg");
    vesk_test::write_file(fix, "[DEFAULT]\nSocketAcceptPort=9652\nPersistMessages=Y\n");
    vesk_test::write_file(dir.dir("reg") + "/" + broker,
                          vesk_program::registry_text(dir.dir("logs"), {{2, config, fix}}));
    vesk_test::StandInProcess process(dir.dir("bin"), "zem_ip_fo_" + broker);
    vesk_program::RefusingPort monitoring;
    Terminal terminal(
        {"env", "ZEM_REGISTRY_DIR=" + dir.path("reg"), "TZ=UTC",
         "VESK_TEST_MONITORING_PORT=" + std::to_string(monitoring.port()), VESK_BINARY, "-b", broker},
        dir.root());
    ASSERT_TRUE(terminal.started());
    const std::string failed =
        "ZEM will not restart: the start request could not be sent to the ZEM Monitoring System at "
        "127.0.0.1:" +
        std::to_string(monitoring.port()) +
        " (Connection refused). Start the ZEM Monitoring System, then choose 7 (Start non running ZEMs) in "
        "the "
        "main menu.";
    // The FIX dialogs leave the restart to the monitoring service and keep their text; the gateway
    // dialog asks the service to start the gateway and says when that request cannot go out.
    const auto shows = [&](const std::string &saved) {
        EXPECT_TRUE(terminal.wait_shown(saved + " ZEM will restart to take changes into effect.\n"))
            << terminal.history();
    };

    ASSERT_TRUE(terminal.wait_last_line(CHOICE)) << terminal.screen();
    {
        SCOPED_TRACE("FIX users");
        ASSERT_TRUE(terminal.step("2", CHOICE) && terminal.step("1", MARKET) && terminal.step("1", CHOICE) &&
                    terminal.step("1", "Enter new User ID :") &&
                    terminal.step("7", "Enter new Branch ID :") && terminal.step("12", CHOICE) &&
                    terminal.step("0", MARKET))
            << terminal.screen();
        shows("User list updated successfully in configuration file.");
        ASSERT_TRUE(terminal.step("0", CHOICE)) << terminal.screen();
    }
    {
        SCOPED_TRACE("FIX session");
        ASSERT_TRUE(terminal.step("2", MARKET) && terminal.step("1", CHOICE) && terminal.step("2", CHOICE) &&
                    terminal.step("3", STOP) && terminal.step("y", CHOICE))
            << terminal.screen();
        shows("Parameter(s) updated successfully in configuration file.");
        ASSERT_TRUE(terminal.step("0", MARKET) && terminal.step("0", CHOICE) && terminal.step("0", CHOICE))
            << terminal.screen();
    }
    // Last, as its save moves the console ports in the file away from the stand-in's.
    {
        SCOPED_TRACE("gateway configuration");
        ASSERT_TRUE(terminal.step("1", MARKET) && terminal.step("1", PARAMETER) &&
                    terminal.step("3", "Enter new value of BOX ID :") && terminal.step("5", PARAMETER) &&
                    terminal.step("10", STOP) && terminal.step("y", PARAMETER))
            << terminal.screen();
        const std::string saved = "Parameter(s) updated successfully in ZEM configuration file.";
        EXPECT_TRUE(
            terminal.wait_shown(saved + " ZEM will stop to take changes into effect.\n" + failed + "\n"))
            << terminal.history();
        EXPECT_EQ(terminal.history().find(saved + " ZEM will restart"), std::string::npos) << terminal.history();
        ASSERT_TRUE(terminal.step("0", MARKET) && terminal.step("0", CHOICE)) << terminal.screen();
    }
    terminal.type("0");
    EXPECT_TRUE(vesk_test::eventually([&] { return !terminal.session_alive(); }, 20s));
    // Each save told the gateway to stop with its restart status all the same.
    bytes restart(40, 0);
    restart[0] = 40;
    std::memcpy(restart.data() + 20, "\x40\x1f", 2);  // 8000
    EXPECT_EQ(gateway.interactive_connections(), (std::vector<bytes>{restart, restart, restart}));
}

TEST(VeskTerminal, AFixUsersFileLostUnderTheMenuIsSaidBeforeAnyIdIsAskedFor) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    vesk_test::TempDir dir;
    const std::string broker = vesk_test::unique_broker_id();
    const std::string config = dir.path("zem_fo.cfg");
    vesk_test::write_file(config, "BROKER_ID=AB1\nMAX_TWS_CLIENTS=10\nPORT_NUMBER=9602\n");
    const std::string fix = dir.path("fix_fo.cfg");
    vesk_test::write_file(fix,
                          "[DEFAULT]\nSocketAcceptPort=9652\n\n#BeginSession_7\n[SESSION]\n"
                          "TargetCompID=7,AB1,12\n#EndSession_7\n");
    vesk_test::write_file(dir.dir("reg") + "/" + broker,
                          vesk_program::registry_text(dir.dir("logs"), {{2, config, fix}}));
    Terminal terminal({"env", "ZEM_REGISTRY_DIR=" + dir.path("reg"), "TZ=UTC", VESK_BINARY, "-b", broker},
                      dir.root());
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_last_line(CHOICE)) << terminal.screen();
    ASSERT_TRUE(terminal.step("2", CHOICE) && terminal.step("1", MARKET) && terminal.step("1", CHOICE))
        << terminal.screen();
    ASSERT_TRUE(terminal.wait_shown("No. of Users : 1")) << terminal.history();
    // The file goes while the menu, which still offers edit and delete, waits for a choice.
    ASSERT_EQ(unlink(fix.c_str()), 0);
    const std::string said = "Error - Can not open FIX config file\nVESK could not read [" + fix +
                             "]: No such file or directory.\n";
    int times = 0;
    for (const char *choice : {"2", "3", "1"}) {
        SCOPED_TRACE(choice);
        terminal.type(choice);
        // Said at once: the next thing shown is the menu's prompt again, no id asked for.
        ASSERT_TRUE(terminal.wait_shown(said, ++times)) << terminal.history();
        ASSERT_TRUE(terminal.wait_last_line(CHOICE)) << terminal.screen();
    }
    const std::string history = terminal.history();
    EXPECT_EQ(history.find("Enter User ID"), std::string::npos) << history;
    EXPECT_EQ(history.find("Enter new User ID"), std::string::npos) << history;
    // Each time straight after the choice, and once only: the menu that follows does not repeat it.
    EXPECT_EQ(count_of(history, "VESK could not read"), 3u) << history;
    for (const char *choice : {"2", "3", "1"}) {
        SCOPED_TRACE(choice);
        EXPECT_NE(history.find(CHOICE + " " + choice + "\n\n\n" + said), std::string::npos) << history;
    }
    ASSERT_TRUE(terminal.step("0", MARKET) && terminal.step("0", CHOICE) && terminal.step("0", CHOICE))
        << terminal.screen();
    terminal.type("0");
    EXPECT_TRUE(vesk_test::eventually([&] { return !terminal.session_alive(); }, 20s));
    EXPECT_FALSE(vesk_test::fs::exists(fix));
}

TEST(VeskTerminal, ConfigurationFilesReachedThroughLinksAreWrittenWhereTheLinksLead) {
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    // The registry names links in etc/; the files live in real/ (one link relative, two absolute).
    vesk_test::TempDir dir;
    const std::string broker = vesk_test::unique_broker_id();
    const std::string real = dir.dir("real");
    const std::string etc = dir.dir("etc");
    const struct {
        std::string name;
        std::string text;
        std::string link_text;
    } files[] = {
        {"zem_fo.cfg", "BROKER_ID=AB1\nMAX_TWS_CLIENTS=10\nBOX_ID=1\nPORT_NUMBER=9602\nFIX_LOGGING=N\n",
         "../real/zem_fo.cfg"},
        {"fix_fo.cfg",
         "[DEFAULT]\nSocketAcceptPort=9652\nPersistMessages=Y\n\n[SESSION]\nTargetCompID=000,000000,0\n",
         real + "/fix_fo.cfg"},
        {"common.cfg", "REPOSITORY_HISTORY=30\n", real + "/common.cfg"},
    };
    for (const auto &f : files) {
        vesk_test::write_file(real + "/" + f.name, f.text);
        chmod((real + "/" + f.name).c_str(), 0604);
        ASSERT_EQ(symlink(f.link_text.c_str(), (etc + "/" + f.name).c_str()), 0);
    }
    vesk_test::write_file(dir.dir("reg") + "/" + broker,
                          "[ROOT]\nREPO_CONFIG_FILE_PATH=" + etc + "/common.cfg\nVESK_LOG_FILES_PATH=" +
                              dir.dir("logs") + "\n[2]\nCONFIG_FILE_PATH=" + etc +
                              "/zem_fo.cfg\nFIX_CONFIG_FILE_PATH=" + etc + "/fix_fo.cfg\nVERSION=7.02\n");
    fake_console::monitoring_service monitoring;
    ASSERT_TRUE(monitoring.start());
    Terminal terminal(
        {"env", "ZEM_REGISTRY_DIR=" + dir.path("reg"), "TZ=UTC",
         "VESK_TEST_MONITORING_PORT=" + std::to_string(monitoring.port()), VESK_BINARY, "-b", broker},
        dir.root());
    ASSERT_TRUE(terminal.started());
    const std::string saved = "\nParameter(s) updated successfully in configuration file.\n";

    ASSERT_TRUE(terminal.wait_last_line(CHOICE)) << terminal.screen();
    // Gateway configuration: box id and broker id, so the FIX config file follows the broker id.
    ASSERT_TRUE(terminal.step("1", MARKET) && terminal.step("1", PARAMETER) &&
                terminal.step("3", "Enter new value of BOX ID :") && terminal.step("5", PARAMETER) &&
                terminal.step("9", "Enter new value of Broker ID :") && terminal.step("XY2", PARAMETER) &&
                terminal.step("10", PARAMETER))
        << terminal.screen();
    ASSERT_TRUE(terminal.wait_shown("\nParameter(s) updated successfully in ZEM configuration file.\n"))
        << terminal.history();
    ASSERT_TRUE(terminal.step("0", MARKET) && terminal.step("0", CHOICE)) << terminal.screen();
    // Common configuration.
    ASSERT_TRUE(terminal.step("6", PARAMETER) &&
                terminal.step("1", "Enter new value of Repository Management (in Days) :") &&
                terminal.step("45", PARAMETER) && terminal.step("2", PARAMETER))
        << terminal.screen();
    ASSERT_TRUE(terminal.wait_shown(saved)) << terminal.history();
    ASSERT_TRUE(terminal.step("0", CHOICE)) << terminal.screen();
    // FIX users: one added. FIX session: persistence switched off.
    ASSERT_TRUE(terminal.step("2", CHOICE) && terminal.step("1", MARKET) && terminal.step("1", CHOICE) &&
                terminal.step("1", "Enter new User ID :") && terminal.step("7", "Enter new Branch ID :") &&
                terminal.step("12", CHOICE) && terminal.step("0", MARKET) && terminal.step("0", CHOICE) &&
                terminal.step("2", MARKET) && terminal.step("1", CHOICE) && terminal.step("1", CHOICE) &&
                terminal.step("3", CHOICE))
        << terminal.screen();
    ASSERT_TRUE(terminal.wait_shown(saved, 2)) << terminal.history();
    ASSERT_TRUE(terminal.step("0", MARKET) && terminal.step("0", CHOICE) && terminal.step("0", CHOICE))
        << terminal.screen();
    const std::string history = terminal.history();
    EXPECT_EQ(count_of(history, "\nUser list updated successfully in configuration file.\n"), 1u)
        << history;
    EXPECT_EQ(history.find("Error"), std::string::npos) << history;
    terminal.type("0");
    EXPECT_TRUE(vesk_test::eventually([&] { return !terminal.session_alive(); }, 20s));

    // Every link stays as it was; the files it leads to carry the changes, their modes kept, and
    // no temporary file is left on either side.
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(is_link_to(etc + "/" + f.name, f.link_text));
        EXPECT_EQ(mode_of(real + "/" + f.name), 0604u);
    }
    const std::string gateway_file = vesk_test::read_file(real + "/zem_fo.cfg");
    EXPECT_NE(gateway_file.find("\nBOX_ID=5\n"), std::string::npos) << gateway_file;
    EXPECT_NE(gateway_file.find("BROKER_ID=XY2\n"), std::string::npos) << gateway_file;
    EXPECT_EQ(vesk_test::read_file(real + "/common.cfg"), "REPOSITORY_HISTORY=45\n");
    EXPECT_EQ(
        vesk_test::read_file(real + "/fix_fo.cfg"),
        "[DEFAULT]\nSocketAcceptPort=9652\nPersistMessages=N\n\n[SESSION]\nTargetCompID=000,000000,0\n\n"
        "#BeginSession_7\n[SESSION]\nTargetCompID=7,XY2,12\n#EndSession_7\n");
    EXPECT_EQ(dir.names("etc"), (std::vector<std::string>{"common.cfg", "fix_fo.cfg", "zem_fo.cfg"}));
    EXPECT_EQ(dir.names("real"), (std::vector<std::string>{"common.cfg", "fix_fo.cfg", "zem_fo.cfg"}));
    // The log says what was written.
    const auto log = vesk_test::log_messages(vesk_program::console_log(dir.path("logs")));
    for (const auto &[link, file] :
         std::vector<std::pair<std::string, std::string>>{{etc + "/zem_fo.cfg", etc + "/../real/zem_fo.cfg"},
                                                          {etc + "/fix_fo.cfg", real + "/fix_fo.cfg"},
                                                          {etc + "/common.cfg", real + "/common.cfg"}}) {
        EXPECT_TRUE(
            vesk_test::contains(log, "[" + link + "] is a link: [" + file + "] written, the link kept."))
            << link;
    }
}

}  // namespace
