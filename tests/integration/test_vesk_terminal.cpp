// The vesk program on a terminal, under tmux: each prompt, which has no line end, is on the
// screen before anything is typed, and the console answers keys as an operator types them.
#include <gtest/gtest.h>

#include "vesk_program_support.h"

namespace {

using namespace std::chrono_literals;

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

// A private tmux server with one session running the console; the server is ended at the end.
class Terminal {
  public:
    explicit Terminal(const std::vector<std::string> &command)
        : socket_("vesk_test_" + std::to_string(getpid())) {
        std::vector<std::string> start = {"tmux", "-L",  socket_, "-f", "/dev/null", "new-session", "-d",
                                          "-x",   "150", "-y",    "60", "-s",        "console"};
        start.insert(start.end(), command.begin(), command.end());
        run_program(start, &start_status_);
    }
    ~Terminal() { run_program({"tmux", "-L", socket_, "kill-server"}); }
    bool started() const { return start_status_ == 0; }

    std::string screen() {
        return run_program({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "console"});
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
    bool session_alive() {
        int status = 0;
        run_program({"tmux", "-L", socket_, "has-session", "-t", "console"}, &status);
        return status == 0;
    }

  private:
    std::string socket_;
    int start_status_ = -1;
};

TEST(VeskTerminal, PromptsAreShownBeforeInput) {
    int found = 0;
    run_program({"tmux", "-V"}, &found);
    if (found != 0)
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

}  // namespace
