// Whole-program runs of the console tool: vesk as a child process with its standard input piped
// from a string and its output captured, against a temporary registry; and the console's screens
// as the operator sees them, written out here for comparison.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "vesk_test_support.h"

extern char **environ;

namespace vesk_program {

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status; -2 killed by a signal; -3 killed at the time limit
    std::chrono::milliseconds took{0};
};

struct run_options {
    std::vector<std::string> args;              // after the program name
    std::string input;                          // standard input, then its end
    std::string registry;                       // ZEM_REGISTRY_DIR, unless empty
    std::string cwd;                            // working directory, unless empty
    std::vector<std::string> environment = {};  // more NAME=VALUE entries
    std::chrono::seconds limit{90};
    bool unprivileged = false;  // as root: run as UNPRIVILEGED_ID (see unprivileged_site)
};

// The user and group that tests running as root run vesk as where permissions must bind.
constexpr uid_t UNPRIVILEGED_ID = 65534;

// Leaves root for UNPRIVILEGED_ID, supplementary groups and all; false when not allowed.
inline bool drop_root() {
    return setgroups(0, nullptr) == 0 && setgid(UNPRIVILEGED_ID) == 0 && setuid(UNPRIVILEGED_ID) == 0;
}

// Permissions do not bind root. As root, the tree under root is given to UNPRIVILEGED_ID, as whom
// runs with .unprivileged then go, and that user is checked to reach the tree and vesk; false
// with why when this machine does not allow it. Not as root there is nothing to do.
inline bool unprivileged_site(const std::string &root, std::string &why) {
    if (geteuid() != 0)
        return true;
    std::error_code error;
    std::vector<std::string> paths = {root};
    for (const auto &entry : vesk_test::fs::recursive_directory_iterator(root, error))
        paths.push_back(entry.path());
    for (const auto &path : paths) {
        if (lchown(path.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID) != 0) {
            why = "root cannot give " + path + " to user 65534: " + std::strerror(errno);
            return false;
        }
    }
    const pid_t child = fork();
    if (child == 0) {
        if (!drop_root())
            _exit(2);
        _exit(access(root.c_str(), R_OK | W_OK | X_OK) == 0 && access(VESK_BINARY, X_OK) == 0 ? 0 : 3);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 2) {
        why = "root cannot run a program as user 65534 here";
        return false;
    }
    if (WEXITSTATUS(status) != 0) {
        why = "user 65534 cannot reach " + root + " or " + VESK_BINARY;
        return false;
    }
    return true;
}

// Runs build/bin/vesk with TZ=UTC (unless given) and waits for it within the limit.
inline run_result run_vesk(const run_options &options) {
    std::vector<std::string> arguments = {VESK_BINARY};
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("ZEM_REGISTRY_DIR=", 0) == 0 || text.rfind("TZ=", 0) == 0 ||
            text.rfind("VESK_TEST_MONITORING_PORT=", 0) == 0) {
            continue;
        }
        environment.push_back(text);
    }
    environment.push_back("TZ=UTC");
    if (!options.registry.empty())
        environment.push_back("ZEM_REGISTRY_DIR=" + options.registry);
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    std::vector<char *> argv, envp;
    for (auto &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (options.unprivileged && geteuid() == 0 && !drop_root())
            _exit(125);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    // The input is small; a console that ends early leaves the rest unread.
    size_t written = 0;
    while (written < options.input.size()) {
        const ssize_t n = write(in[1], options.input.data() + written, options.input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    close(in[1]);

    run_result result;
    const auto deadline = start + options.limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    while (open_count > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                into[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int raw = 0;
    waitpid(child, &raw, 0);
    result.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.status = killed ? -3 : WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
    return result;
}

// A loopback port that refuses connections for as long as the object lives: bound, never listening.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "no port to refuse on";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// ---- Screens, as the operator sees them.

inline const std::string L = "\n\t\t\t\t";
inline const std::string INVALID = "\nPlease enter a valid choice\n";

inline std::string stars(int n) {
    return std::string(static_cast<size_t>(n), '*');
}

inline std::string main_menu(const std::string &broker, bool fix_enabled) {
    return L + "****** [ Main Menu - " + broker + " ] ******" + L + " 1. ZEM configuration Menu." + L +
           (fix_enabled ? " 2. FIX Configuration Menu." : " -. FIX Configuration Menu.") + L +
           " 3. Show ZEM status." + L + " 4. Show Active users of a market." + L +
           " 5. Show Logs of a market." + L + " 6. Common Configuration." + L +
           " 7. Start non running ZEMs." + L + " 8. Stop All ZEMs." + L + " 9. Version Details." + L +
           " 0. Exit" + L + stars(35) + "\n\nPlease enter your choice : ";
}

// A market choice menu: title with the broker id, the markets numbered from 1, exit, rule, prompt.
inline std::string market_menu(const std::string &title, const std::vector<std::string> &markets, int rule,
                               const std::string &prompt) {
    std::string text = L + title;
    for (size_t i = 0; i < markets.size(); ++i)
        text += L + std::to_string(i + 1) + ". " + markets[i];
    return text + L + "0. Exit" + L + stars(rule) + prompt;
}
inline std::string users_menu(const std::string &broker, const std::vector<std::string> &markets) {
    return market_menu("**** [ Show Active users of a market - " + broker + " ] ****", markets, 50,
                       "\n\nPlease select a market : ");
}
inline std::string logs_menu(const std::string &broker, const std::vector<std::string> &markets) {
    return market_menu("**** [ Show Logs of a market - " + broker + " ] ****", markets, 42,
                       "\n\nPlease select a market : ");
}
inline std::string users_heading(const std::string &market) {
    return L + stars(14) + " Users for market " + market + " " + stars(17) + "\n\n";
}
inline std::string logs_heading(const std::string &market) {
    return L + stars(14) + " Logs for market " + market + " " + stars(17) + "\n\n";
}

// The status screen: rows of market name dotted to 10 characters and a state.
inline std::string status_screen(const std::string &broker, const std::vector<std::string> &rows) {
    std::string text = "\n\t\t\t\t******* [ ZEM Status - " + broker + " ] *******\n" + L +
                       "Market.........Status..........Version" + L + std::string(37, '=');
    for (const auto &row : rows)
        text += L + row;
    return text + "\n" + L + stars(38) + "\n\n";
}
inline std::string dotted(const std::string &name, size_t width) {
    return name.size() >= width ? name : name + std::string(width - name.size(), '.');
}
inline std::string running(const std::string &market, const std::string &version) {
    return dotted(market, 10) + ".....Running........." + version;
}
inline std::string not_running(const std::string &market) {
    return dotted(market, 10) + ".....Not Running.....";
}

inline std::string stop_question() {
    return "All ZEMs will be stopped. Do you want to continue (Y/N)? : ";
}

// A registry file text: ROOT with the log directory, then the given market sections.
struct market_section {
    int type;
    std::string config_path;
    std::string fix_config_path;  // empty: not FIX-enabled
    std::string version = "7.02";
};
inline std::string registry_text(const std::string &log_dir, const std::vector<market_section> &markets,
                                 const std::string &more = "") {
    std::string text =
        "[ROOT]\nREPO_CONFIG_FILE_PATH=/nonexistent/common.cfg\nVESK_LOG_FILES_PATH=" + log_dir + "\n";
    for (const auto &m : markets) {
        text += "[" + std::to_string(m.type) + "]\nCONFIG_FILE_PATH=" + m.config_path + "\n";
        if (!m.fix_config_path.empty())
            text += "FIX_CONFIG_FILE_PATH=" + m.fix_config_path + "\n";
        text += "VERSION=" + m.version + "\n";
    }
    return text + more;
}

// A gateway configuration file naming the two console ports.
inline void write_ports(const std::string &path, int realtime, int interactive) {
    vesk_test::write_file(
        path, "PORT_NUMBER=9602\nINTERFACE_INTERACTIVE_PORT_NUMBER=" + std::to_string(interactive) +
                  "\nINTERFACE_REALTIME_PORT_NUMBER=" + std::to_string(realtime) + "\n");
}

// The console's current log file in the directory (its path), or empty.
inline std::string console_log(const std::string &directory) {
    for (const auto &entry : vesk_test::fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename();
        if (name.rfind("vesk.", 0) == 0 && name.find(".current.txt") != std::string::npos)
            return entry.path();
    }
    return "";
}

}  // namespace vesk_program
