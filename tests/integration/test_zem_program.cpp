// The zem program as a child process: command line, start-up refusals of the market
// configuration file, the default output file, the start-up failure said on the terminal, and a
// complete start that stays up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_table.h"
#include "fix_gateway_settings.h"
#include "zem_main/mkt_config.h"
#include "zem_main/zem_version.h"
#include "zem_main_test_support.h"

namespace {

using namespace std::chrono_literals;
using zem_test::contains;

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// A child process running the gateway binary in a working directory, its output in pipes.
class ZemProcess {
  public:
    ZemProcess(const std::vector<std::string> &arguments, const std::string &directory) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) ADD_FAILURE() << "pipe failed";
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(directory.c_str()) != 0) _exit(126);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(out[0]), close(out[1]), close(err[0]), close(err[1]);
            std::vector<char *> argv{const_cast<char *>(ZEM_BINARY)};
            for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(ZEM_BINARY, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ZemProcess() {
        if (running()) kill(pid_, SIGKILL);
        finish(5s);
        close(out_);
        close(err_);
    }

    void signal(int number) {
        if (running()) kill(pid_, number);
    }

    bool running() {
        if (reaped_ || pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !reaped_;
    }

    // Exit status, after waiting at most limit (then the child is killed and -1 returned).
    int finish(std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }
    // Output of the finished child.
    std::string out() { return read_all(out_); }
    std::string err() { return read_all(err_); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

std::string usage() {
    return std::string("\nUsage: ") + ZEM_BINARY + " -v|p|c [config-file name]\n" +
           "\nOptions:\n"
           "\tv: Displays ZEM version\n"
           "\tp: Displays Compile time and default parameters\n"
           "\tc [config-file name]: Starts ZEM with the specified config file\n";
}

std::string version() {
    return std::string("\nZem Application Version: ") + zem_version_text() + " \nCompiled on " + zem_build_date() +
           " at " + zem_build_time() + "\n";
}

std::string start_line(const std::string &config) {
    return std::string("\nStarting ZEM [") + zem_version_text() + "] with config file [" + config + "]\n";
}

// The start line, then the reason of a failed start-up (blanks at its end are not said).
std::string failed_start(const std::string &config, const std::string &reason) {
    return start_line(config) + "ZEM cannot start: " + reason.substr(0, reason.find_last_not_of(' ') + 1) + ".\n";
}

TEST(ZemProgram, CommandLine) {
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        int status;
    } cases[] = {
        {{}, usage(), 21},
        {{"gateway.cfg"}, usage(), 21},
        {{"-x"}, "\nInvalid option\n" + usage(), 21},
        {{"-c"}, "\nArgument missing for option c\n" + usage(), 21},
        {{"-v"}, version(), 0},
        {{"/v"}, version(), 0},
        {{"-p"}, version() + "\n\nFlags defined:\n", 0},
        {{"-v", "-c", "gateway.cfg"}, version(), 0},  // only the first option counts
    };
    zem_test::GatewayDir dir;
    for (const auto &c : cases) {
        std::string words;
        for (const auto &word : c.arguments) words += " " + word;
        SCOPED_TRACE("zem" + words);
        ZemProcess zem(c.arguments, dir.root());
        EXPECT_EQ(zem.finish(), c.status);
        EXPECT_EQ(zem.out(), c.out);
        EXPECT_EQ(zem.err(), "");
    }
    // Nothing was started, so nothing was redirected.
    EXPECT_FALSE(zem_test::fs::exists(dir.root() + "/zem_text_log_default.txt"));
}

std::string replaced(std::string text, const std::string &name, const std::string &value) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
    return text;
}

std::string with_byte(std::string image, int offset, char value) {
    image[static_cast<size_t>(offset)] = value;
    return image;
}

TEST(ZemProgram, RefusesABrokenMarketConfigurationFile) {
    using zem_test::mkt_config_image;
    const std::string valid = mkt_config_image(MARKET_FO, 70202, 4);
    const struct {
        const char *name;
        std::optional<std::string> image;  // nullopt: no file at all
        std::string text;
    } cases[] = {
        {"missing file", std::nullopt, "Error while opeining the mkt config file "},
        {"33 bytes", valid.substr(0, 33), "Incomplete mkt config file"},
        {"digest changed", with_byte(valid, 20, 0), "Checksum verfification failed on  mkt config file"},
        {"market type 9", mkt_config_image(9, 70209, 4), "Market type verfification failed in  mkt config file"},
        {"CD 70204 with 4-byte user ids", mkt_config_image(MARKET_CD, 70204, 4),
         "User id size verfification failed in  mkt config file"},
        {"transcode 7001", mkt_config_image(MARKET_FO, 70202, 4, 7001),
         "Transcode verfification failed in  mkt config file"},
        {"maximum length 4096", mkt_config_image(MARKET_FO, 70202, 4, 7003, 4096),
         "Max Msg Length verfification failed in  mkt config file"},
        {"program version 7000", mkt_config_image(MARKET_FO, 70202, 4, 7003, 2048, 7000),
         "ZEM Exe Version verfification failed in  mkt config file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zem_test::GatewayDir dir;
        const std::string config = dir.write_config("fo");
        if (c.image) {
            zem_test::write_file(dir.mktconfig_path(), *c.image);
        } else {
            unlink(dir.mktconfig_path().c_str());
        }
        ZemProcess zem({"-c", config}, dir.root());
        EXPECT_EQ(zem.finish(), 19);
        // On the terminal: the file that cannot be opened, else the check's line.
        EXPECT_EQ(zem.out(), failed_start(config, c.image ? c.text : "the market configuration file [" +
                                                                        dir.mktconfig_path() +
                                                                        "] cannot be opened (No such file or directory)"));

        // The check's line, then the caller's continuation; every log closed.
        const auto messages = dir.main_messages();
        const auto at = std::find(messages.begin(), messages.end(), c.text);
        ASSERT_NE(at, messages.end());
        ASSERT_NE(at + 1, messages.end());
        EXPECT_EQ(*(at + 1), "mkt_config_info_init failed.");
        EXPECT_TRUE(dir.log_files_with(".current.").empty());
    }
}

TEST(ZemProgram, StartFailureBeforeLoggingGoesToTheDefaultOutputFile) {
    zem_test::GatewayDir dir;
    const std::string config = dir.write_config("fo", {{"LOG_FILE_PATH", std::nullopt}});
    ZemProcess zem({"-c", config}, dir.root());
    EXPECT_EQ(zem.finish(), 19);
    EXPECT_EQ(zem.out(),
              failed_start(config, "the key [LOG_FILE_PATH] is missing or invalid in the configuration file [" +
                                       config + "]"));
    EXPECT_EQ(zem.err(), "");
    const std::string output = zem_test::read_file(dir.root() + "/zem_text_log_default.txt");
    EXPECT_NE(output.find("Parameter LOG_FILE_PATH_PARAM not found in config file."), std::string::npos) << output;
}

// A listener on a loopback port for as long as it lives: the port is taken.
class TakenPort {
  public:
    explicit TakenPort(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(socket_, 1) != 0) {
            ADD_FAILURE() << "port " << port << " could not be taken";
        }
    }
    ~TakenPort() {
        if (socket_ >= 0) close(socket_);
    }
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;

  private:
    int socket_;
};

// The configuration file as -c names it: absent, written, or written with CR LF line ends.
enum class config_file { absent, written, crlf };

// Each way the start-up fails is said in one line on the terminal, naming the file or the port,
// beside its log line; the same line is in the log, and the exit status stays that of the failure.
TEST(ZemProgram, SaysOnTheTerminalWhyItCannotStart) {
    fixgw::FixSettings fix;
    const struct {
        const char *name;
        config_file file;
        const char *taken;  // the key of the port another listener holds; "SocketAcceptPort": the FIX port
        std::map<std::string, std::optional<std::string>> changes;  // $DIR: the gateway's directory
        const char *reason;  // $DIR, $CONFIG (the configuration file), $PORT (the taken port)
        const char *logged;  // in the main log or the default output file
        int status;
    } cases[] = {
        {"no configuration file", config_file::absent, nullptr, {},
         "the configuration file [$CONFIG] cannot be opened (No such file or directory)",
         "Parameter LOG_FILE_PATH_PARAM not found in config file.", 19},
        {"client port taken", config_file::written, "PORT_NUMBER", {},
         "the client port [127.0.0.1:$PORT] cannot be bound (Address already in use)",
         "Error in ki_bind: [98] - [Address already in use]", 19},
        {"console interactive port taken", config_file::written, "INTERFACE_INTERACTIVE_PORT_NUMBER", {},
         "the console interactive port [127.0.0.1:$PORT] cannot be bound (Address already in use)",
         "Error in ki_bind: [98] - [Address already in use]", 19},
        {"console real-time port taken", config_file::written, "INTERFACE_REALTIME_PORT_NUMBER", {},
         "the console real-time port [127.0.0.1:$PORT] cannot be bound (Address already in use)",
         "Error in ki_bind: [98] - [Address already in use]", 19},
        // The FIX acceptor starts once the pipeline runs: its failure ends the run as a failed thread does.
        {"FIX port taken", config_file::written, "SocketAcceptPort", {{"FIX_CONFIG_FILE_PATH", fix.path()}},
         "the FIX port [127.0.0.1:$PORT] cannot be bound (Address already in use)",
         "fix_nw_info_start_acceptor failed", 16},
        {"event log file in no directory", config_file::written, nullptr,
         {{"VESK_EVENT_LOG_FILE", "$DIR/none/vesk_events.dat"}},
         "the event log file [$DIR/none/vesk_events.dat] cannot be opened (No such file or directory)",
         "Error opening vesk log file [$DIR/none/vesk_events.dat] in write mode", 19},
        {"no MAX_TWS_CLIENTS", config_file::written, nullptr, {{"MAX_TWS_CLIENTS", std::nullopt}},
         "the key [MAX_TWS_CLIENTS] is missing or invalid in the configuration file [$CONFIG]",
         "[MAX_TWS_CLIENTS] parameter not found in config file [$CONFIG]", 19},
        // Any other failure: its first error line, not the lines of the steps that passed before it.
        {"no BOX_ID", config_file::written, nullptr, {{"BOX_ID", std::nullopt}},
         "Valid [BOX_ID] Parameter not found in config file [$CONFIG]",
         "Valid [BOX_ID] Parameter not found in config file [$CONFIG]", 19},
        // A text value keeps the carriage return of a CR LF line end; the failure says the line
        // ends after its reason when its step read such a value, or its reason quotes one.
        {"CR LF line ends", config_file::crlf, nullptr, {},
         "the market configuration file [$DIR/mktconfig.dat?] cannot be opened (No such file or directory); "
         "the configuration file [$CONFIG] has lines that end in a carriage return (CR LF)",
         "Error while opeining the mkt config file ", 19},
        {"the market file's line in CR LF", config_file::written, nullptr,
         {{"MKTCONFIG_FILE_PATH", "$DIR/mktconfig.dat\r"}},
         "the market configuration file [$DIR/mktconfig.dat?] cannot be opened (No such file or directory); "
         "the configuration file [$CONFIG] has lines that end in a carriage return (CR LF)",
         "Error while opeining the mkt config file ", 19},
        // A number is read without it: the failure elsewhere is said as it is.
        {"client port taken, a number's line in CR LF", config_file::written, "PORT_NUMBER",
         {{"MAX_TWS_CLIENTS", "10\r"}},
         "the client port [127.0.0.1:$PORT] cannot be bound (Address already in use)",
         "Error in ki_bind: [98] - [Address already in use]", 19},
        // The address that names no address falls back to 127.0.0.1, where the port is taken.
        {"client port taken, its address's line in CR LF", config_file::written, "PORT_NUMBER",
         {{"MACHINE_LAN_IP", "127.0.0.1\r"}},
         "the client port [127.0.0.1:$PORT] cannot be bound (Address already in use); "
         "the configuration file [$CONFIG] has lines that end in a carriage return (CR LF)",
         "Error in ki_bind: [98] - [Address already in use]", 19},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zem_test::GatewayDir dir;
        const bool fix_port = c.taken != nullptr && std::string(c.taken) == "SocketAcceptPort";
        const int port = c.taken == nullptr ? 0 : fix_port ? fix.port() : zem_test::free_loopback_port();
        std::map<std::string, std::optional<std::string>> changes;
        for (const auto &[key, value] : c.changes) {
            changes[key] = value ? std::optional(replaced(*value, "$DIR", dir.root())) : std::nullopt;
        }
        if (c.taken != nullptr && !fix_port) changes[c.taken] = std::to_string(port);
        std::optional<TakenPort> holder;
        if (port != 0) holder.emplace(port);
        const std::string config =
            c.file == config_file::absent ? dir.root() + "/none.cfg" : dir.write_config("fo", changes);
        if (c.file == config_file::crlf) {
            zem_test::write_file(config, replaced(zem_test::read_file(config), "\n", "\r\n"));
        }
        const auto expand = [&](const std::string &text) {
            return replaced(replaced(replaced(text, "$DIR", dir.root()), "$CONFIG", config), "$PORT",
                            std::to_string(port));
        };

        ZemProcess zem({"-c", config}, dir.root());
        EXPECT_EQ(zem.finish(), c.status);
        const std::string said = failed_start(config, expand(c.reason));
        EXPECT_EQ(zem.out(), said);
        EXPECT_EQ(zem.err(), "");
        const std::string default_output = zem_test::read_file(dir.root() + "/zem_text_log_default.txt");
        const auto logged = [&](const std::string &line) {
            return contains(dir.main_messages(), line) || default_output.find(line) != std::string::npos;
        };
        EXPECT_TRUE(logged(expand(c.logged))) << expand(c.logged);
        // The terminal's line without the start line before it and its newline.
        const size_t start = start_line(config).size();
        const std::string cannot_start = said.substr(start, said.size() - 1 - start);
        EXPECT_TRUE(logged(cannot_start)) << cannot_start;
    }
}

TEST(ZemProgram, CompleteConfigurationStartsAndStaysUp) {
    zem_test::GatewayDir dir;
    const std::string config = dir.write_config("fo");
    ZemProcess zem({"-c", config}, dir.root());

    const std::string last_thread =
        std::string("[") + zem_logger_names[ZEM_WORKER_THREAD_COUNT - 1] + "] thread created";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!contains(dir.main_messages(), last_thread) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(zem.running());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(contains(dir.main_messages(), last_thread));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(zem.running());

    // The start line left before the redirection; the default output file is private to the group.
    struct stat status {};
    ASSERT_EQ(stat((dir.root() + "/zem_text_log_default.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    // Stopped as a service manager does: the start line alone, as a start-up that went well.
    zem.signal(SIGTERM);
    EXPECT_EQ(zem.finish(), 19);
    EXPECT_EQ(zem.out(), start_line(config));
}

}  // namespace
