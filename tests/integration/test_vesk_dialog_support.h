// The console's configuration dialogs run as the operator runs them: an installation in a
// temporary directory (registry, gateway and FIX config files, common config file), vesk with
// piped input, and the dialogs' screens written out here for comparison.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "vesk_program_support.h"

namespace vesk_dialogs {

using vesk_program::INVALID;
using vesk_program::L;
using vesk_program::run_result;
using vesk_program::stars;
using vesk_test::read_file;
using vesk_test::write_file;

// Masks st_mode with 07777 so only the permission, setuid, setgid and sticky bits remain and the
// file-type bits go; a regular file with mode 0100604 gives 0604. When stat fails, the
// zero-initialised struct yields 0.
inline mode_t file_mode(const std::string &path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The text is written first and the mode is set afterwards with chmod, so the file ends with
// exactly this mode whatever mode write_file created it with; the tests then check that the
// console keeps these bits when it rewrites the file.
inline void write_file_mode(const std::string &path, const std::string &text, mode_t mode) {
    write_file(path, text);
    chmod(path.c_str(), mode);
}

// An installation of one broker id: its registry file lists the markets added, each with a
// gateway config file "zem_<type>.cfg" and, when given, a FIX config file "fix_<type>.cfg".
class Site {
  public:
    // Creates the reg and logs directories before the first Write, so the registry file has a
    // directory to go in and the log path named in its ROOT section exists; with no markets added,
    // the registry file holds only the ROOT section.
    Site() : broker_(vesk_test::unique_broker_id()) {
        dir_.dir("reg");
        dir_.dir("logs");
        Write();
    }
    const std::string &broker() const { return broker_; }
    const vesk_test::TempDir &dir() const { return dir_; }
    std::string registry() const { return dir_.path("reg"); }
    // The market type number goes into the name, so type 2 gives zem_2.cfg and fix_2.cfg in the
    // temporary directory.
    std::string config(int type) const { return dir_.path("zem_" + std::to_string(type) + ".cfg"); }
    std::string fix_config(int type) const { return dir_.path("fix_" + std::to_string(type) + ".cfg"); }
    std::string common_config() const { return dir_.path("common.cfg"); }

    // A market of the registry with its files' texts (an empty FIX text: not FIX-enabled).
    void add(int type, const std::string &config_text, const std::string &fix_text = "",
             const std::string &version = "7.00") {
        // The gateway file is written on every call, but the FIX file only when its text is
        // non-empty; an empty text also leaves the market's FIX path empty, so Write omits
        // FIX_CONFIG_FILE_PATH for it. Adding the same type again replaces its entry in markets_.
        write_file(config(type), config_text);
        if (!fix_text.empty())
            write_file(fix_config(type), fix_text);
        markets_[type] = {fix_text.empty() ? "" : fix_config(type), version};
        Write();
    }
    // Writes an empty reg/inst_type file; only its presence is produced here.
    void mark_script_installation() const { write_file(dir_.path("reg/inst_type"), ""); }
    // Another broker id's registry file with one market whose gateway config file holds text.
    void add_other_broker(const std::string &broker, int type, const std::string &config_text) const {
        // The other broker's registry file is written directly, not through markets_ or Write, so
        // it has no ROOT section and this Site's own registry file is left unchanged.
        const std::string path = dir_.path("other_" + broker + ".cfg");
        write_file(path, config_text);
        write_file(dir_.path("reg/" + broker),
                   "[" + std::to_string(type) + "]\nCONFIG_FILE_PATH=" + path + "\nVERSION=7.00\n");
    }

    // unprivileged: as root, vesk runs as vesk_program::UNPRIVILEGED_ID (see unprivileged_site).
    run_result run(const std::string &input, const std::vector<std::string> &environment = {},
                   bool unprivileged = false) const {
        // The registry directory and the working directory both point into the temporary
        // directory, so every file the console reads or creates stays inside it.
        return vesk_program::run_vesk({.args = {"-b", broker_},
                                       .input = input,
                                       .registry = registry(),
                                       .cwd = dir_.root(),
                                       .environment = environment,
                                       .unprivileged = unprivileged});
    }
    // Reads the console log from the logs directory, which Write names as VESK_LOG_FILES_PATH.
    std::vector<std::string> log() const {
        return vesk_test::log_messages(vesk_program::console_log(dir_.path("logs")));
    }

  private:
    struct market {
        std::string fix_path;
        std::string version;
    };
    // Rebuilds the whole registry text on each call, and std::map yields types in ascending order
    // whatever order add was called in. After add(2, config, fix) the text is "[ROOT]",
    // REPO_CONFIG_FILE_PATH=<root>/common.cfg, VESK_LOG_FILES_PATH=<root>/logs, then "[2]" with
    // CONFIG_FILE_PATH=<root>/zem_2.cfg, FIX_CONFIG_FILE_PATH=<root>/fix_2.cfg and VERSION=7.00.
    void Write() const {
        std::string text = "[ROOT]\nREPO_CONFIG_FILE_PATH=" + common_config() +
                           "\nVESK_LOG_FILES_PATH=" + dir_.path("logs") + "\n";
        for (const auto &[type, m] : markets_) {
            text += "[" + std::to_string(type) + "]\nCONFIG_FILE_PATH=" + config(type) + "\n";
            if (!m.fix_path.empty())
                text += "FIX_CONFIG_FILE_PATH=" + m.fix_path + "\n";
            text += "VERSION=" + m.version + "\n";
        }
        write_file(dir_.path("reg/" + broker_), text);
    }

    vesk_test::TempDir dir_;
    std::string broker_;
    // Keyed by market type; the gateway file path is derived from the key, so only the FIX path
    // and the version are stored.
    std::map<int, market> markets_;
};

// ---- Menus leading to the dialogs.

inline std::string main_menu(const std::string &broker, bool fix_enabled = true) {
    return vesk_program::main_menu(broker, fix_enabled);
}
inline std::string zem_menu(const std::string &broker, const std::vector<std::string> &markets) {
    return vesk_program::market_menu("**** [ ZEM Configuration Menu - " + broker + " ] ****", markets, 44,
                                     "\n\nPlease select a market to configure : ");
}
inline std::string fix_menu(const std::string &broker) {
    // Built here rather than through market_menu: both FIX choices are always offered, followed by
    // a row of 44 stars.
    return L + "**** [ FIX Configuration Menu - " + broker + " ] ****" + L + "1. FIX user configuration." +
           L + "2. FIX session configuration." + L + "0. Exit" + L + stars(44) +
           "\n\nPlease enter your choice : ";
}
inline std::string fix_user_markets(const std::string &broker, const std::vector<std::string> &markets) {
    return vesk_program::market_menu("**** [ FIX User Configuration Menu - " + broker + " ] ****", markets,
                                     49, "\n\nPlease select a market to configure : ");
}
inline std::string fix_session_markets(const std::string &broker, const std::vector<std::string> &markets) {
    return vesk_program::market_menu("**** [ FIX Session Configuration Menu - " + broker + " ] ****", markets,
                                     52, "\n\nPlease select a market to configure : ");
}

// ---- Gateway configuration dialog.

struct gateway_screen {
    std::string market = "FO";
    std::string broker = "";
    std::string local = "";
    std::string wan = "";
    int box = 1;
    int zem_port = 0;
    bool zem_port_editable = false;  // with the installation marker
    int fix_port = 0;
    std::string environment = "";  // environment lines, from the helpers below
    std::string connection = "Lease Line";
    std::string logging = "Enabled";  // empty: IPO, whose logging is not configurable
    std::string live_mock = "";       // IPO's lines
    // Lines marked '*': b broker id, l local IP, w WAN IP, x box id, p ZEM port, c connection
    // type, g logging.
    std::string marked = "";
    bool modified = false;
};

// Assembles the gateway screen line by line, in the order the console prints it. An empty logging
// value selects the IPO layout, in which the Save lines are numbered 12 and 13 instead of 10 and
// 11. An unmodified screen shows Save and Save & exit as "-." entries and its exit line as "0.
// Exit.".
inline std::string gateway_menu(const gateway_screen &s) {
    // Returns "*" when the line's letter appears in marked; for example, marked = "lp" stars the
    // Local IP and ZEM Port lines.
    const auto mark = [&](char line) {
        return std::string(s.marked.find(line) != std::string::npos ? "*" : "");
    };
    const bool ipo = s.logging.empty();
    std::string text = L + "******* [ ZEM " + s.market + " Configuration Menu ] ********" +
                       "\n\n\t\t\t\tBroker ID..........[" + s.broker + "]" + mark('b') + "\n";
    text += L + "1. Local IP........[" + s.local + "]" + mark('l');
    text += L + "2. WAN IP..........[" + s.wan + "]" + mark('w');
    text += L + "3. Box ID..........[" + std::to_string(s.box) + "]" + mark('x');
    // The ZEM port gets number 4 and can take a 'p' mark only when zem_port_editable is set;
    // otherwise it is shown as "-." and Not Configurable, and a 'p' in marked has no effect.
    text += s.zem_port_editable
                ? L + "4. ZEM Port........[" + std::to_string(s.zem_port) + "]" + mark('p')
                : L + "-. ZEM Port........[" + std::to_string(s.zem_port) + "] (Not Configurable).";
    text += L + "-. FIX Port........[" + std::to_string(s.fix_port) + "] (Not Configurable).";
    text += s.environment;
    text += L + "7. Connection Type.[" + s.connection + "]" + mark('c');
    text += ipo ? L + "-. Enable ZEM Logging (Not Configurable)."
                : L + "8. Enable ZEM Logging.[" + s.logging + "]" + mark('g');
    text += L + "09. Change Broker_ID.";
    text += s.live_mock;
    if (s.modified) {
        text += L + (ipo ? "12. Save." : "10. Save.") + L + (ipo ? "13. Save & exit." : "11. Save & exit.") +
                L + "0. Exit without saving.";
    } else {
        text += L + "-. Save." + L + "-. Save & exit." + L + "0. Exit.";
    }
    return text + L + stars(46) + "\n\nEnter parameter number to modify : ";
}

// Appended to whichever environment line is currently in force, before any star.
inline const std::string IN_FORCE = "\t [Current Configuration].";

// Environment lines without the development configuration.
inline std::string primary_lines(const std::string &host_ip, int host_port, bool host_ip_marked = false,
                                 bool switch_marked = false) {
    // The host port line is always "-." with no star; the star after the Host IP line and the star
    // after the switch line are set independently.
    return L + "5. Host IP.........[" + host_ip + "]" + (host_ip_marked ? "*" : "") + L +
           "-. Host Port.......[" + std::to_string(host_port) + "]" + L + "6. Switch to BCP configuration." +
           (switch_marked ? "*" : "");
}
inline std::string bcp_lines(const std::string &bcp_ip, int host_port, bool switch_marked = false) {
    return L + "-. BCP IP..........[" + bcp_ip + "] (Not Configurable)." + L + "-. Host Port.......[" +
           std::to_string(host_port) + "] (Not Configurable)." + L + "6. Switch to Primary configuration." +
           (switch_marked ? "*" : "");
}
// With the development configuration: the environment chosen and the one in force.
inline std::string dev_primary_lines(bool primary_in_force, bool dev_in_force, bool marked = false) {
    // The star comes after IN_FORCE on the PRIMARY line, so a line that is both in force and
    // marked ends in "[Current Configuration].*".
    return L + "-. PRIMARY Configuration." + (primary_in_force ? IN_FORCE : "") + (marked ? "*" : "") + L +
           "6. Switch to Development Configuration." + (dev_in_force ? IN_FORCE : "");
}
inline std::string dev_lines(bool primary_in_force, bool dev_in_force) {
    return L + "5. Switch to Primary configuration." + (primary_in_force ? IN_FORCE : "") + L +
           "6. Development configuration." + (dev_in_force ? IN_FORCE : "");
}
// A separate screen for the development host, with its own two marks and its Save and Exit choices
// numbered 3 and 0.
inline std::string dev_menu(const std::string &host_ip, int host_port, bool ip_marked = false,
                            bool port_marked = false) {
    return L + "******* [ Dev Connection Type Menu ] *********" + L + "1. Host IP........[" + host_ip + "]" +
           (ip_marked ? "*" : "") + L + "2. Host Port........[" + std::to_string(host_port) + "]" +
           (port_marked ? "*" : "") + L + "3. Save and Exit" + L + "0. Exit Without Saving" + L + stars(46) +
           "\n\nPlease enter your choice : ";
}

// Both strings are compared byte for byte against the console output, including the leading and
// trailing line feeds.
inline const std::string SAVED = "\nParameter(s) updated successfully in ZEM configuration file.\n";
inline const std::string STOP_QUESTION =
    "ZEM will stop to take changes into effect. Do you want to continue (Y/N)? : ";

// ---- Common configuration dialog.

inline std::string common_menu(int days, bool modified) {
    // When modified, a star follows the day count and Save and Save & exit become choices 2 and 3;
    // otherwise they are "-." entries and the exit line reads "0. Exit.". For example,
    // common_menu(45, true) shows "[45]*".
    return L + "******* [ Common Configuration Menu ] ********" + L +
           "1. Repository Management (in Days)........[" + std::to_string(days) + "]" +
           (modified ? "*" : "") +
           (modified ? L + "2. Save." + L + "3. Save & exit." + L + "0. Exit without saving."
                     : L + "-. Save." + L + "-. Save & exit." + L + "0. Exit.") +
           L + stars(46) + "\n\nEnter parameter number to modify : ";
}

// ---- FIX session configuration dialog: the lines of the two switches as given ("" for none).

inline std::string fix_session_menu(const std::string &market, const std::string &persist,
                                    const std::string &logging, bool modified) {
    // persist and logging must each begin with L, and an empty string leaves that line out
    // entirely; Save and Save & exit are numbered 3 and 4 only when the screen is modified.
    return L + "****** [ FIX " + market + " Session Configuration Menu ] ******" + persist + logging +
           (modified ? L + "3. Save." + L + "4. Save & exit." + L + "0. Exit without saving."
                     : L + "-. Save." + L + "-. Save & exit." + L + "0. Exit.") +
           L + stars(51) + "\n\nPlease enter your choice : ";
}

// ---- FIX user list dialog.

// The list of users (user id, branch id) and the menu.
inline std::string fix_users(const std::string &market, const std::string &broker,
                             const std::vector<std::pair<std::string, std::string>> &users) {
    // Each user row is the user id dotted to width 10, then "....." and the branch id; the count
    // line comes from users.size(). With no users, Edit and Delete appear as "-." entries. For
    // {{"7", "12"}}, one row is printed and the count line reads "No. of Users : 1".
    std::string text = "\n\t\t\t\t******* [ FIX " + market + " Configured Users ] ********\n" +
                       "\n\t\t\t\tBroker ID : " + broker + "\n" + L + "User ID........Branch ID" + L +
                       std::string(25, '=');
    for (const auto &[user, branch] : users)
        text += L + vesk_program::dotted(user, 10) + "....." + branch;
    text += "\n" + L + "No. of Users : " + std::to_string(users.size()) + "\n\n";
    text += "\n\t\t\t\t******* [ FIX " + market + " User Configuration Menu ] *******" + L +
            "1. Add New User." + L + (users.empty() ? "-. Edit User." : "2. Edit User.") + L +
            (users.empty() ? "-. Delete User." : "3. Delete User.") + L + "0. Exit" + L + stars(50) +
            "\n\nPlease enter your choice : ";
    return text;
}

// The console's refusal for a user id outside 1 to 99999, such as the 100000 the add test enters.
inline const std::string INVALID_USER =
    "\nInvalid User ID!!!\n\nUser ID value should be between 1 and 99999 both inclusive\n";
// The refusal for a branch id outside 1 to 999, such as 1000.
inline const std::string INVALID_BRANCH =
    "\nInvalid Branch ID!!!\n\nBranch ID value should be between 1 and 999 both inclusive\n";

}  // namespace vesk_dialogs
