// The zem program's console ports, reached by a small console client: the version frame on both
// ports, the user listing of an idle gateway within the console's wait, one client per port, a
// peer of another user refused, and restart (8000) and terminate (8001) ending the process with
// exit statuses 17 and 19.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "console_test_support.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;
using console_test::bytes;

// The gateway as a child process in its directory; killed if still running at the end.
class Gateway {
  public:
    explicit Gateway(zem_test::GatewayDir &dir) : dir_(dir) {
        config_ = dir.write_config("fo");
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.root().c_str()) != 0) _exit(126);
            execl(ZEM_BINARY, ZEM_BINARY, "-c", config_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Gateway() {
        if (status_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The port's number from the written configuration.
    int port(const std::string &key) const {
        const std::string text = zem_test::read_file(config_);
        const size_t at = text.find(key + "=");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size() + 1));
    }
    int interactive() const { return port("INTERFACE_INTERACTIVE_PORT_NUMBER"); }
    int realtime() const { return port("INTERFACE_REALTIME_PORT_NUMBER"); }

    // A console connection once the gateway listens, with its version frame read; -1 if none.
    int console(int port_number) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            const int fd = console_test::connect_port(port_number);
            if (fd >= 0) {
                const auto version = console_test::read_frame(fd);
                EXPECT_TRUE(version) << "no version frame";
                if (version) {
                    EXPECT_EQ(version->size(), 34u);
                    EXPECT_EQ(console_test::u16(*version, 0), 34);
                    EXPECT_EQ(console_test::u16(*version, 20), 10002);
                    EXPECT_EQ(console_test::i32(*version, 22), 0);
                    EXPECT_EQ(console_test::i32(*version, 30), 70202);  // the FO sample's box version
                }
                fds_.push_back(fd);
                return fd;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    bool running() {
        if (status_ != -2) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_ == -2;
    }
    // Exit status within limit, or -2 while it still runs.
    int finish(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return status_;
    }
    std::vector<std::string> interface_messages() const {
        std::vector<std::string> all;
        for (const auto &file : dir_.log_files_with("interface_thread_text.")) {
            for (const auto &line : dir_.log_lines(file)) all.push_back(line.message);
        }
        return all;
    }
    Gateway(const Gateway &) = delete;

  private:
    zem_test::GatewayDir &dir_;
    std::string config_;
    pid_t pid_ = -1;
    int status_ = -2;
    std::vector<int> fds_;
};

TEST(ConsolePorts, VersionFrameOnBothPortsAndTheUserListingOfAnIdleGateway) {
    zem_test::GatewayDir dir;
    Gateway zem(dir);
    ASSERT_GE(zem.console(zem.realtime()), 0);
    const int fd = zem.console(zem.interactive());
    ASSERT_GE(fd, 0);

    // The console reads the listing 2 seconds after asking; an idle gateway has it all out by then.
    ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(10001)));
    const auto header = console_test::read_frame(fd, 2s);
    const auto response = console_test::read_frame(fd, 2s);
    ASSERT_TRUE(header && response);
    EXPECT_EQ(console_test::u16(*header, 20), 10003);
    EXPECT_EQ(header->size(), 40u);  // long layout: FO uses 4-byte user ids
    EXPECT_EQ(console_test::u16(*response, 20), 10005);
    EXPECT_TRUE(zem.running());
}

TEST(ConsolePorts, RestartAndTerminateEndTheGatewayWithTheirExitStatus) {
    const struct {
        uint16_t transcode;
        int status;
    } cases[] = {{8000, 17}, {8001, 19}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.transcode);
        zem_test::GatewayDir dir;
        Gateway zem(dir);
        const int fd = zem.console(zem.interactive());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(console_test::send_bytes(fd, console_test::request(c.transcode, 38)));
        EXPECT_TRUE(console_test::closed_without_data(fd, 20s));  // no reply; the process ends
        EXPECT_EQ(zem.finish(20s), c.status);
    }
}

TEST(ConsolePorts, SecondConsoleOnAPortIsRefused) {
    zem_test::GatewayDir dir;
    Gateway zem(dir);
    const int first = zem.console(zem.interactive());
    ASSERT_GE(first, 0);
    const int second = console_test::connect_port(zem.interactive());
    ASSERT_GE(second, 0);
    EXPECT_TRUE(console_test::closed_without_data(second));
    close(second);

    ASSERT_TRUE(console_test::send_bytes(first, console_test::request(10001)));
    const auto header = console_test::read_frame(first, 2s);
    ASSERT_TRUE(header);
    EXPECT_EQ(console_test::u16(*header, 20), 10003);
}

TEST(ConsolePorts, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a console under another user";
    zem_test::GatewayDir dir;
    Gateway zem(dir);
    ASSERT_GE(zem.console(zem.realtime()), 0);  // the gateway listens; this console is its own user's
    const int port = zem.interactive();

    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = console_test::connect_port(port);
        if (fd < 0) _exit(3);
        // Asked to stop the gateway, kept open: still nothing but a closed connection.
        console_test::send_bytes(fd, console_test::request(8001));
        _exit(console_test::closed_without_data(fd, 5s) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(zem.running());

    bool logged = false;
    for (const auto &message : zem.interface_messages()) {
        logged = logged || message.find("user [65534]: peer runs as another user") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
