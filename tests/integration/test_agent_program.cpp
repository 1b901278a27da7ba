// The agent program as a child process: command line, start-up refusals, the threads it starts
// and the orderly stop on SIGTERM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_program_support.h"

namespace {

using namespace agent_program;

std::string start_line(const std::string &config) {
    return "\nStarting ZEM Agent [1.0RC6] with config file [" + config + "]\n";
}

std::string usage() {
    return std::string("\nUsage: ") + ZEM_AGENT_BINARY + " -v|p|c [config-file name]\n" +
           "\nOptions:\n"
           "\tv: Displays ZEM version\n"
           "\tp: Displays Compile time and default parameters\n"
           "\tc [config-file name]: Starts ZEM with the specified config file\n";
}

TEST(AgentProgram, CommandLine) {
    const struct {
        std::vector<std::string> arguments;
        std::string out_start;
        std::string out_end;
        int status;
    } cases[] = {
        {{}, usage(), "", EXIT_USAGE},
        {{"agent.cfg"}, usage(), "", EXIT_USAGE},
        {{"-x"}, "\nInvalid option\n" + usage(), "", EXIT_USAGE},
        {{"-c"}, "\nArgument missing for option c\n" + usage(), "", EXIT_USAGE},
        {{"-v"}, "\nZem Agent Version: 1.0RC6 [10106]\nCompiled on ", "\n", 0},
        {{"/v"}, "\nZem Agent Version: 1.0RC6 [10106]\nCompiled on ", "\n", 0},
        {{"-p"}, "\nZem Agent Version: 1.0RC6 [10106]\nCompiled on ", "\n\nFlags defined:\n", 0},
    };
    Installation installation;
    for (const auto &c : cases) {
        std::string words;
        for (const auto &word : c.arguments)
            words += " " + word;
        SCOPED_TRACE("zem_agent" + words);
        AgentProcess agent(installation, c.arguments, "UTC");
        EXPECT_EQ(agent.finish(), c.status);
        const std::string out = read_file(installation.agent_dir() + "/child_stdout.txt");
        EXPECT_EQ(out.substr(0, c.out_start.size()), c.out_start);
        ASSERT_GE(out.size(), c.out_end.size());
        EXPECT_EQ(out.substr(out.size() - c.out_end.size()), c.out_end);
        EXPECT_EQ(read_file(installation.agent_dir() + "/child_stderr.txt"), "");
    }
    // No file was read or written: no default output file, no log.
    EXPECT_FALSE(fs::exists(installation.agent_dir() + "/zem_agent_text_log_default.txt"));
    EXPECT_TRUE(fs::is_empty(installation.logs()));
}

std::string replaced(std::string text, const std::string &name, const std::string &value) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    return text;
}

// In the main log or, where there is none, in the default output file.
bool logged(const Installation &installation, const std::string &part) {
    return installation.logged("main", part) ||
           read_file(installation.agent_dir() + "/zem_agent_text_log_default.txt").find(part) != std::string::npos;
}

// The refusal's log line, and its reason in one line on the terminal and in the log ($CONFIG: the
// configuration file, $REGISTRY: the registry directory).
TEST(AgentProgram, StartRefusals) {
    const struct {
        const char *name;
        std::map<std::string, std::string> changes;  // the key "": -c names a file that does not exist
        std::vector<int> sections;                   // installed markets
        const char *main_log;                        // a line of the main log, or of the default output file
        const char *terminal;       // the reason said after "ZEM Agent cannot start: "
        bool crlf = false;          // the configuration's lines end in CR LF
        const char *warning = "";   // said before the reason after "ZEM Agent warning: "
    } cases[] = {
        {"no BROKER_ID", {{"BROKER_ID", ""}}, {1}, "Parameter BROKER_ID_PARAM not found in config file.",
         "the key [BROKER_ID] is missing or invalid in the configuration file [$CONFIG]"},
        {"six-character BROKER_ID", {{"BROKER_ID", "123456"}}, {1}, "Parameter BROKER_ID_PARAM not found",
         "the key [BROKER_ID] is missing or invalid in the configuration file [$CONFIG]"},
        {"no installed market", {}, {6}, "No Market is installed, hence returning KI_TERMINATE",
         "no CM, FO or CD gateway is installed in the registry [$REGISTRY]"},
        {"no registry file", {{"BROKER_ID", "99999"}}, {1}, "could not open ZEM sregistry file",
         "the registry file [$REGISTRY/99999] cannot be opened (No such file or directory)"},
        {"no receive key",
         {{"QUELM_RECEIVE_KEY", ""}},
         {1},
         "Parameter [QUELM_RECEIVE_KEY] not found in config file",
         "the key [QUELM_RECEIVE_KEY] is missing or invalid in the configuration file [$CONFIG]"},
        {"no server address",
         {{"HOST_MACHINE_IP", ""}},
         {1},
         "Parameter [HOST_MACHINE_IP] not found in config file",
         "the key [HOST_MACHINE_IP] is missing or invalid in the configuration file [$CONFIG]"},
        {"server address too long",
         {{"HOST_MACHINE_IP", "127.000.000.0001"}},
         {1},
         "Parameter [HOST_MACHINE_IP]",
         "the key [HOST_MACHINE_IP] is missing or invalid in the configuration file [$CONFIG]"},
        {"no configuration file",
         {{"", ""}},
         {1},
         "Parameter LOG_FILE_PATH_PARAM not found in config file.",
         "the configuration file [$CONFIG] cannot be opened (No such file or directory)"},
        // A warning comes before the failure's line...
        {"no log directory, no BROKER_ID",
         {{"LOG_FILE_PATH", "none"}, {"BROKER_ID", ""}},
         {1},
         "Parameter BROKER_ID_PARAM not found in config file.",
         "the key [BROKER_ID] is missing or invalid in the configuration file [$CONFIG]",
         false,
         "the log directory [none] cannot be written (No such file or directory): its log lines go to "
         "[zem_agent_text_log_default.txt] and its statistics reports cannot be made"},
        // ...but every text value keeps its carriage return: the broker id is one character too long, and
        // the log directory names none, which is not said before the one line of the failure.
        {"CR LF line ends",
         {},
         {1},
         "Parameter BROKER_ID_PARAM not found in config file.",
         "the key [BROKER_ID] is missing or invalid in the configuration file [$CONFIG]; "
         "the configuration file [$CONFIG] has lines that end in a carriage return (CR LF)",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        for (int section : c.sections)
            installation.install(section, "127.0.0.1", "7.5", 10 + section);
        installation.configure(1, c.changes);
        if (c.crlf)
            write_file(installation.config_path(), replaced(read_file(installation.config_path()), "\n", "\r\n"));
        const bool no_file = c.changes.count("") != 0;
        const std::string config = no_file ? installation.agent_dir() + "/none.cfg" : installation.config_path();
        AgentProcess agent(installation, {"-c", config}, closed_window());
        EXPECT_EQ(agent.finish(), EXIT_TERMINATE);
        EXPECT_TRUE(logged(installation, c.main_log)) << installation.log("main");
        const auto expand = [&](std::string text) {
            text = replaced(text, "$CONFIG", config);
            return replaced(text, "$REGISTRY", installation.registry_dir());
        };
        const std::string warning = c.warning[0] != '\0' ? "ZEM Agent warning: " + expand(c.warning) + "." : "";
        const std::string refusal = "ZEM Agent cannot start: " + expand(c.terminal) + ".";
        EXPECT_EQ(read_file(installation.agent_dir() + "/child_stdout.txt"),
                  start_line(config) + (warning.empty() ? "" : warning + "\n") + refusal + "\n");
        EXPECT_TRUE(logged(installation, refusal)) << refusal;
        EXPECT_TRUE(warning.empty() || logged(installation, warning)) << warning;
        EXPECT_FALSE(installation.logged("main", SEND_KEY));
        EXPECT_FALSE(installation.logged("main", RECEIVE_KEY));
        EXPECT_EQ(installation.current_logs(), 0u);  // closed and renamed
    }
}

// What the agent cannot use it says on the terminal and in the log, and goes on: a relative
// ZEM_REGISTRY_DIR (the registry is then read from /etc/ZEM_REGISTRY) and a log directory that is
// not there, or whose line ends in CR LF.
TEST(AgentProgram, SaysWhatItGoesOnWithout) {
    const struct {
        const char *name;
        const char *registry;       // ZEM_REGISTRY_DIR; null: the installation's
        const char *log_directory;  // LOG_FILE_PATH ($AGENT: the agent's directory); null: the installation's
        const char *warning;        // $AGENT as above, $CONFIG: the configuration file
    } cases[] = {
        {"relative registry directory", "registry", nullptr,
         "ZEM_REGISTRY_DIR [registry] is not an absolute path and is not used: the registry is read from "
         "[/etc/ZEM_REGISTRY]"},
        {"no log directory", nullptr, "$AGENT/none",
         "the log directory [$AGENT/none] cannot be written (No such file or directory): its log lines go to "
         "[zem_agent_text_log_default.txt] and its statistics reports cannot be made"},
        {"the log directory's line in CR LF", nullptr, "$AGENT/logs\r",
         "the log directory [$AGENT/logs?] cannot be written (No such file or directory): its log lines "
         "go to [zem_agent_text_log_default.txt] and its statistics reports cannot be made; the "
         "configuration file [$CONFIG] has lines that end in a carriage return (CR LF)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        installation.install(1, "127.0.0.1", "7.5", 11);
        const auto expand = [&](const std::string &text) {
            return replaced(replaced(text, "$AGENT", installation.agent_dir()), "$CONFIG",
                            installation.config_path());
        };
        // A broker of its own, so that a registry under /etc is never this installation's.
        using changes = std::map<std::string, std::string>;
        installation.configure(1, c.log_directory == nullptr
                                      ? changes{{"BROKER_ID", "98765"}}
                                      : changes{{"LOG_FILE_PATH", expand(c.log_directory)}});
        AgentProcess agent(installation, {"-c", installation.config_path()}, closed_window(), c.registry);
        const std::string warning = "ZEM Agent warning: " + expand(c.warning) + ".";
        const std::string said = start_line(installation.config_path()) + warning + "\n";
        const std::string stdout_path = installation.agent_dir() + "/child_stdout.txt";
        ASSERT_TRUE(wait_until([&] { return read_file(stdout_path).size() >= said.size(); }));
        EXPECT_EQ(read_file(stdout_path).substr(0, said.size()), said);
        EXPECT_TRUE(wait_until([&] { return logged(installation, warning); })) << warning;
        if (c.log_directory != nullptr) {
            // It runs on, its log lines in the default output file.
            EXPECT_TRUE(wait_until([&] { return logged(installation, "[cm_processing_thread] thread created"); }));
            agent.signal(SIGTERM);
            EXPECT_EQ(agent.finish(30s), 0);
            EXPECT_EQ(read_file(stdout_path), said);
        }
    }
}

TEST(AgentProgram, OnlySlbmInstalledStartsNoAnalysis) {
    Installation installation;
    installation.install(6, "127.0.0.1", "7.5", 16);
    installation.configure(1);
    AgentProcess agent(installation, {"-c", installation.config_path()}, closed_window());
    EXPECT_EQ(agent.finish(), EXIT_TERMINATE);
    EXPECT_TRUE(installation.logged("main", "Invalid market type [5]"));
    EXPECT_FALSE(installation.logged("main", "thread created"));
}

TEST(AgentProgram, RefusesAGatewaysLogDirectory) {
    Installation installation;
    installation.install(1, "127.0.0.1", "7.5", 11);
    // The gateway's live main log, which the agent's logger "main" would rename.
    const std::string live = installation.gateway_logs() + "/main_text.20240101.090000.current.txt";
    write_file(live, "gateway\n");
    installation.configure(1, {{"LOG_FILE_PATH", installation.gateway_logs() + "/"}});
    AgentProcess agent(installation, {"-c", installation.config_path()}, closed_window());
    EXPECT_EQ(agent.finish(), EXIT_TERMINATE);
    EXPECT_EQ(read_file(live), "gateway\n");
    const std::string refusal = "LOG_FILE_PATH [" + installation.gateway_logs() +
                                "/] is the log directory of the installed CM gateway, hence returning KI_TERMINATE";
    EXPECT_NE(read_file(installation.agent_dir() + "/zem_agent_text_log_default.txt").find(refusal),
              std::string::npos);
    // Said before any logger exists: the line's own text on the terminal.
    EXPECT_EQ(read_file(installation.agent_dir() + "/child_stdout.txt"),
              start_line(installation.config_path()) + "ZEM Agent cannot start: " + refusal + ".\n");
}

TEST(AgentProgram, ThreadsInOrderAndOrderlyStopOnSigterm) {
    Installation installation;
    installation.install(1, "127.0.0.1", "7.5", 11);
    installation.install(5, "127.0.0.1", "8.0", 15);
    installation.configure(1);
    AgentProcess agent(installation, {"-c", installation.config_path()}, closed_window());
    ASSERT_TRUE(
        wait_until([&] { return installation.logged("main", "[cd_processing_thread] thread created"); }));
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.finish(20s), 0);
    // A start-up that went well says nothing more, even after the stop.
    EXPECT_EQ(read_file(installation.agent_dir() + "/child_stdout.txt"), start_line(installation.config_path()));

    const std::string log = installation.log("main");
    size_t at = 0;
    for (const char *name : {"th_network_handler_thread", "zem_agent_processor_thread",
                             "state_controller_thread", "cm_processing_thread", "cd_processing_thread"}) {
        const size_t next = log.find(std::string("[") + name + "] thread created", at);
        EXPECT_NE(next, std::string::npos) << name;
        at = next;
        EXPECT_TRUE(installation.logged("main", std::string("Thread routine[") + name + "]")) << name;
    }
    EXPECT_FALSE(installation.logged("main", "fo_processing_thread"));
    EXPECT_EQ(installation.count("main", "Exit value[204]"), 5u);
    // Outside the window the agent never tried to log on.
    EXPECT_FALSE(installation.logged("zem_agent_processing_thread", "INITIATE_HOST_CONNECTION"));
    EXPECT_EQ(installation.current_logs(), 0u);
    EXPECT_GE(installation.count("main", "============ ZEM Agent [START] ============"), 1u);
}

}  // namespace
