// The whole system over one trading session: zem trades FO on loopback against the simulated
// exchange with binary logging on, driven by workstations that time every order to its answer;
// then the agent, installed over that gateway's logs, is asked by the simulated monitoring
// server for the day's summary (2055), detail (2061) and machine-wise summary (2065), and the
// round trips of the uploaded reports are held against the workstations' own.
//
// The reports are held against the gateway's logs, read here on their own: each order's round
// trip is the stamp of its logged answer less that of its logged order, each counted from its
// file's base time, in whole microseconds. The gateway stamps an order after reading it and an
// answer after writing it, so a logged round trip exceeds the workstation's measured one only
// by a scheduling delay between the write and its stamp; at the median that is bounded here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent_program_support.h"
#include "binary_log_generator.h"
#include "binary_log_layout.h"
#include "gateway_end_to_end_support.h"
#include "quelm_sim_core.h"
#include "tws_load.h"

namespace {

using e2e::GatewayRun;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ap = agent_program;

constexpr int MACHINE = 7;
constexpr int CLIENTS = 2;
constexpr int ORDERS_PER_CLIENT = 150;
constexpr double RESOLUTION_US = 1.0;
constexpr double MEDIAN_SLACK_US = 2000.0;
constexpr int FO_INDEX = 1;  // the agent's market index; registry section 2
constexpr int FO_BOX = 12;
constexpr size_t MINUTE_RECORD_SIZE = 118;  // from (9 characters), to (9), count at 18, ...
constexpr size_t MACHINE_RECORD_SIZE = 96;
constexpr size_t RTT_RECORD_SIZE = 58;  // the answer's host time (10 characters) at 4
constexpr size_t RTT_HOST_TIME_OFFSET = 4;

double le_double(const uint8_t *in) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | in[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
int32_t le32(const uint8_t *in) {
    return static_cast<int32_t>(uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24);
}
int16_t le16(const uint8_t *in) {
    return static_cast<int16_t>(in[0] | in[1] << 8);
}

// Percentile levels 50, 85, 90, 95, 98, 99, 99.9, 100 at [0..7].
struct latency_figures {
    int32_t count = 0;
    double minimum = 0, maximum = 0, mean = 0;
    double percentiles[8] = {};
};
// The day record: the last minute-summary record.
latency_figures day_record(const std::string &bytes) {
    latency_figures f;
    if (bytes.size() < MINUTE_RECORD_SIZE || bytes.size() % MINUTE_RECORD_SIZE != 0) {
        ADD_FAILURE() << "summary of " << bytes.size() << " bytes";
        return f;
    }
    const auto *r = reinterpret_cast<const uint8_t *>(bytes.data()) + bytes.size() - MINUTE_RECORD_SIZE;
    f.count = le32(r + 18);
    f.minimum = le_double(r + 22);
    f.maximum = le_double(r + 30);
    f.mean = le_double(r + 38);
    for (int i = 0; i < 8; ++i)
        f.percentiles[i] = le_double(r + 54 + 8 * i);
    return f;
}

void sim_settings(exchange_sim_config_struct *config) {
    config->trade_every = 3;
    config->machine_number = MACHINE;
}

class Server {
  public:
    Server() {
        quelm_sim_config_struct config = quelm_sim_default_config();
        std::snprintf(config.send_key, sizeof config.send_key, "%s", ap::SEND_KEY);
        std::snprintf(config.receive_key, sizeof config.receive_key, "%s", ap::RECEIVE_KEY);
        config.confirm_uploads = true;
        sim_ = quelm_sim_create(&config);
        if (sim_ == nullptr)
            ADD_FAILURE() << "quelm_sim_create failed";
        else
            quelm_sim_start(sim_);
    }
    ~Server() {
        if (sim_)
            quelm_sim_destroy(sim_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    quelm_sim_struct *sim() const { return sim_; }
    size_t count(int16_t transcode) const {
        size_t n = 0;
        for (const auto &r : quelm_sim_received(sim_))
            n += r.header_ok && r.header.transcode == transcode ? 1 : 0;
        return n;
    }
    quelm_received_struct last(int16_t transcode) const {
        quelm_received_struct found{};
        for (auto &r : quelm_sim_received(sim_)) {
            if (r.header_ok && r.header.transcode == transcode)
                found = std::move(r);
        }
        return found;
    }

  private:
    quelm_sim_struct *sim_ = nullptr;
};

// The uploaded archive's single member.
std::string unzipped(const std::vector<uint8_t> &archive, const std::string &directory) {
    const std::string path = directory + "/upload.zip";
    ap::write_file(path, std::string(archive.begin(), archive.end()));
    return ap::command_output("unzip -p '" + path + "'");
}

// A client-side log's orders (2000) or confirmations (2073) per workstation connection, in log
// order, each as microseconds from the file's base time.
std::map<uint32_t, std::vector<double>> logged_times(const std::string &path, uint16_t transcode) {
    const std::string file = ap::read_file(path);
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
    std::map<uint32_t, std::vector<double>> times;
    binary_log_file_header_struct base{};
    if (binary_log_file_header_decode(bytes, file.size(), &base) != KI_SUCCESS) {
        ADD_FAILURE() << path;
        return times;
    }
    const double base_us = base.seconds * 1e6 + base.nanoseconds / 1000.0;
    for (size_t at = BINARY_LOG_FILE_HEADER_SIZE; at < file.size();) {
        binary_log_record_header_struct header{};
        if (binary_log_record_header_decode(bytes + at, file.size() - at, &header) != KI_SUCCESS ||
            at + header.length > file.size()) {
            ADD_FAILURE() << path << " damaged at " << at;
            break;
        }
        // A workstation message: 22 bytes of network header, then the 40-byte message header.
        const uint8_t *message = bytes + at + BINARY_LOG_RECORD_HEADER_SIZE + 22;
        if (header.source == 0 && header.length >= BINARY_LOG_RECORD_HEADER_SIZE + 22 + 40 &&
            (message[10] << 8 | message[11]) == transcode)
            times[header.tws_nw_handle].push_back(header.log_stamp_seconds * 1e6 +
                                                  header.log_stamp_nanoseconds / 1000.0 - base_us);
        at += header.length;
    }
    return times;
}

// The paths of the gateway's client-side request and response logs in the directory.
std::pair<std::string, std::string> client_logs(const std::string &directory) {
    std::string requests, responses;
    for (const auto &entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tws_network_handler_thread_request.", 0) == 0)
            requests = entry.path().string();
        if (name.rfind("tws_network_handler_thread_response.", 0) == 0)
            responses = entry.path().string();
    }
    return {requests, responses};
}

// Every order's round trip from the gateway's client-side logs, ascending. With one order
// outstanding per workstation, its n-th confirmation answers its n-th order.
std::vector<double> logged_round_trips(const std::string &directory) {
    const auto [requests, responses] = client_logs(directory);
    const auto orders = logged_times(requests, 2000);
    const auto answers = logged_times(responses, 2073);
    std::vector<double> trips;
    for (const auto &[handle, sent] : orders) {
        const auto found = answers.find(handle);
        EXPECT_TRUE(found != answers.end() && found->second.size() == sent.size()) << "connection " << handle;
        if (found == answers.end())
            continue;
        for (size_t i = 0; i < sent.size() && i < found->second.size(); ++i)
            trips.push_back(std::trunc(found->second[i] - sent[i]));
    }
    std::sort(trips.begin(), trips.end());
    return trips;
}

// The day's summary (2055), detail archive (2061) and machine-wise summary (2065) of a market,
// asked for in turn; each must be answered 0 and uploaded whole, as the file it names.
std::vector<std::string> fetch_reports(Server &server, const ap::Installation &installation, const std::string &market,
                                       int index, int box, const std::string &date) {
    std::vector<std::string> reports;
    if (!ap::wait_until([&] { return server.count(3040) >= 1; }, 45s)) {
        ADD_FAILURE() << installation.log("th_network_handler_thread");
        return reports;
    }
    const std::string body = date + "|1|" + std::to_string(index) + "|";
    size_t uploads = quelm_sim_uploads(server.sim()).size();
    for (const auto &[request, kind, ending] :
         std::vector<std::tuple<int16_t, std::string, std::string>>{{2055, "_rtt_summary", ".dat"},
                                                                     {2061, "_dl_rpt", ".zip"},
                                                                     {2065, "_machinewise_summary", ".dat"}}) {
        SCOPED_TRACE(request);
        const auto answer = static_cast<int16_t>(request + 1);
        const size_t answered = server.count(answer);
        quelm_sim_send(server.sim(), request, 0, body, 7, 9);
        // The analysis, the upload and the final answer.
        if (!ap::wait_until([&] { return server.count(answer) > answered; }, 120s)) {
            ADD_FAILURE() << installation.log("zem_agent_processing_thread");
            return reports;
        }
        const quelm_received_struct final_answer = server.last(answer);
        EXPECT_EQ(final_answer.header.error_code, 0) << installation.log("zem_agent_processing_thread");
        EXPECT_EQ(std::string(final_answer.body.begin(), final_answer.body.end()),
                  "1|" + std::to_string(index) + "|0|");
        const auto all = quelm_sim_uploads(server.sim());
        if (all.size() != uploads + 1) {
            ADD_FAILURE() << all.size() << " uploads";
            return reports;
        }
        const quelm_upload_struct &upload = all[uploads++];
        EXPECT_TRUE(upload.complete);
        const std::string name = market + kind + "." + date + ".repository" + ending;
        const std::string sent = ending == ".zip" ? name : name + ".zip";
        EXPECT_EQ(upload.header, "12345|" + std::to_string(box) + "|" + std::to_string(index) + "|" + sent + "|" +
                                     std::to_string(upload.data.size()));
        const std::string report = ap::read_file(installation.logs() + "/" + name);
        if (ending == ".zip")
            EXPECT_EQ(std::string(upload.data.begin(), upload.data.end()), report);
        else
            EXPECT_EQ(unzipped(upload.data, installation.root()), report);
        reports.push_back(report);
    }
    return reports;
}

// The detail archive holds the day's three report files, without their directory, byte for byte.
void expect_detail_archive(const ap::Installation &installation, const std::string &archive_bytes,
                           const std::string &market, const std::string &date) {
    const std::string archive = installation.root() + "/detail.zip";
    ap::write_file(archive, archive_bytes);
    std::string listing;
    for (const char *kind : {"_Request", "_Response", "_rtt_all"}) {
        const std::string member = market + kind + "." + date + ".repository.dat";
        listing += member + "\n";
        SCOPED_TRACE(member);
        const std::string contents = ap::command_output("unzip -p '" + archive + "' '" + member + "'");
        EXPECT_FALSE(contents.empty());
        EXPECT_EQ(contents, ap::read_file(installation.logs() + "/" + member));
    }
    EXPECT_EQ(ap::command_output("unzip -Z1 '" + archive + "'"), listing);
}

// Every file the agent made in its log directory (logs, reports, log copies, archives) is 0640
// under umask 022, each kind of report among them.
void expect_reports_private_to_the_group(const ap::Installation &installation) {
    std::set<std::string> kinds;
    for (const auto &entry : fs::directory_iterator(installation.logs())) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        char mode[8];
        const auto permissions = entry.symlink_status().permissions() & fs::perms::all;
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(permissions));
        EXPECT_STREQ(mode, "640");
        for (const char *kind : {"_Request.", "_Response.", "_rtt_all.", "_rtt_summary.", "_dl_rpt.",
                                 "_machinewise_summary.", ".dat.zip"}) {
            if (name.find(kind) != std::string::npos)
                kinds.insert(kind);
        }
    }
    EXPECT_EQ(kinds.size(), 7u);
}

// Copies the gateway's logs into the agent's installation; the log day of its four binary logs,
// empty when there are not four.
std::string hand_over_logs(const GatewayRun &run, const ap::Installation &installation) {
    std::string date;
    int binary = 0;
    for (const auto &name : run.dir().log_files()) {
        fs::copy_file(run.dir().logs() + "/" + name, installation.gateway_logs() + "/" + name,
                      fs::copy_options::overwrite_existing);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".dat") {
            ++binary;
            date = name.substr(name.find('.') + 1, 8);
        }
    }
    EXPECT_EQ(binary, 4);
    return binary == 4 ? date : std::string();
}

// The agent installed over the FO gateway's logs handed to the installation, and the monitoring
// server it reports to.
class FoAgent {
  public:
    explicit FoAgent(ap::Installation &installation) : installation_(installation) {
        installation.install(FO_INDEX + 1, "127.0.0.1", "7.5", FO_BOX);
        installation.configure(quelm_sim_port(server_.sim()));
        agent_.emplace(installation, std::vector<std::string>{"-c", installation.config_path()}, ap::open_window());
    }

    // The day's three reports, as fetch_reports hands them over.
    std::vector<std::string> reports(const std::string &date) {
        return fetch_reports(server_, installation_, "FO", FO_INDEX, FO_BOX, date);
    }
    // The agent's orderly stop; the server saw no error.
    void stop() {
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->finish(30s), 0);
        const quelm_sim_counts_struct counts = quelm_sim_counts(server_.sim());
        EXPECT_EQ(counts.errors, 0u) << counts.first_error;
    }

  private:
    const ap::Installation &installation_;
    Server server_;
    std::optional<ap::AgentProcess> agent_;
};

TEST(AgentAnalysisEndToEnd, ReportedRoundTripsMatchTheWorkstations) {
    ap::Installation installation;
    tws_load_report_struct measured{};
    std::string date;
    {
        // Configured for PRIMARY: the agent analyses production runs only.
        GatewayRun run({"fo", 2, 4, 2}, sim_settings, {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}, {"CURRENT_CONFIG", "PRIMARY"}});
        ASSERT_TRUE(run.started());
        const tws_client_config_struct client = run.client();
        tws_load_config_struct load = tws_load_default_config();
        load.clients = CLIENTS;
        load.messages_per_client = ORDERS_PER_CLIENT;
        load.window = 1;
        load.cycle = false;
        load.logoff = true;
        ASSERT_EQ(tws_client_run_load(&client, &load, &measured), KI_SUCCESS) << measured.first_error;
        ASSERT_EQ(measured.answered, uint64_t{CLIENTS * ORDERS_PER_CLIENT});
        ASSERT_TRUE(run.signal_gateway(SIGTERM));
        ASSERT_EQ(run.wait_exit(40s), KI_TERMINATE & 0xFF);
        // The agent reads the gateway's log directory of its installation.
        date = hand_over_logs(run, installation);
        ASSERT_FALSE(date.empty());
    }

    FoAgent agent(installation);
    const std::vector<std::string> reports = agent.reports(date);
    ASSERT_EQ(reports.size(), 3u);

    // Every order's round trip is in the day with the figures of the gateway's own logs.
    const latency_figures day = day_record(reports[0]);
    const std::vector<double> trips = logged_round_trips(installation.gateway_logs());
    std::printf("client: %llu orders, p50 %.1f p99 %.1f max %.1f us; agent: %d, min %.0f p50 %.0f p99 %.0f max %.0f us\n",
                static_cast<unsigned long long>(measured.answered), measured.p50_us, measured.p99_us,
                measured.max_us, day.count, day.minimum, day.percentiles[0], day.percentiles[5], day.maximum);
    EXPECT_EQ(day.count, CLIENTS * ORDERS_PER_CLIENT);
    ASSERT_EQ(trips.size(), size_t{CLIENTS * ORDERS_PER_CLIENT});
    EXPECT_NEAR(day.minimum, trips.front(), RESOLUTION_US);
    EXPECT_NEAR(day.maximum, trips.back(), RESOLUTION_US);
    // The percentile ranks: trunc(n * L / 100) - 1.
    EXPECT_NEAR(day.percentiles[0], trips[trips.size() / 2 - 1], RESOLUTION_US);
    EXPECT_NEAR(day.percentiles[5], trips[trips.size() * 99 / 100 - 1], RESOLUTION_US);
    EXPECT_EQ(day.percentiles[7], day.maximum);
    EXPECT_GT(day.minimum, 0);
    EXPECT_LE(day.percentiles[0], measured.p50_us + MEDIAN_SLACK_US);

    // Machine-wise: the answers of machine 7, all 2073, the same figures as the day.
    const std::string &machinewise = reports[2];
    ASSERT_EQ(machinewise.size() % MACHINE_RECORD_SIZE, 0u);
    int32_t machine_orders = 0;
    for (size_t at = 0; at < machinewise.size(); at += MACHINE_RECORD_SIZE) {
        const auto *r = reinterpret_cast<const uint8_t *>(machinewise.data()) + at;
        const int16_t machine = le16(r);
        if (machine >= 1 && machine <= 10) {
            EXPECT_EQ(machine, MACHINE);
            EXPECT_EQ(le16(r + 2), 2073);
            machine_orders += le32(r + 4);
            EXPECT_EQ(le_double(r + 24), day.maximum);
        }
    }
    EXPECT_EQ(machine_orders, day.count);

    expect_detail_archive(installation, reports[1], "FO", date);
    expect_reports_private_to_the_group(installation);

    agent.stop();
}

constexpr int CM_INDEX = 0;
constexpr int CM_BOX = 14;
constexpr uint32_t DAY_START = 1481587200;  // 2026-12-13 00:00 exchange time, in host seconds

// A time of day in seconds, as format ("%02d:%02d:%02d" or "%d:%d:00" ...) writes hours, minutes
// and seconds.
std::string clock_text(int seconds_of_day, const char *format) {
    char text[16];
    std::snprintf(text, sizeof text, format, seconds_of_day / 3600, seconds_of_day / 60 % 60,
                  seconds_of_day % 60);
    return text;
}

struct minute_record {
    std::string from, to;
    int32_t count;
    bool operator==(const minute_record &) const = default;
};
std::ostream &operator<<(std::ostream &out, const minute_record &r) {
    return out << r.from << "-" << r.to << " " << r.count;
}
// The round-trip summary's records: each minute, then the day.
std::vector<minute_record> minute_records(const std::string &summary) {
    std::vector<minute_record> records;
    EXPECT_EQ(summary.size() % MINUTE_RECORD_SIZE, 0u);
    for (size_t at = 0; at + MINUTE_RECORD_SIZE <= summary.size(); at += MINUTE_RECORD_SIZE) {
        const char *r = summary.data() + at;
        records.push_back({std::string(r, strnlen(r, 9)), std::string(r + 9, strnlen(r + 9, 9)),
                           le32(reinterpret_cast<const uint8_t *>(r) + 18)});
    }
    return records;
}

// A CM gateway run of version 8.0 on the date, started at time (HHMMSS), as the gateway leaves
// it: its main text log naming the environment and its two nnf-flavour binary logs.
void write_nnf_run(const ap::Installation &installation, const std::string &date, const std::string &time,
                   const std::string &environment, int orders, uint32_t seed, uint32_t first_log_time = 0) {
    ap::write_file(installation.gateway_logs() + "/main_text." + date + "." + time + ".repository.txt",
                   "ZEM configured to connect to|main\nEnvironment type: " + environment + "|main\n");
    for (const auto &[name, data] :
         binlog_gen::nnf_session(binlog_gen::market(CM_INDEX), orders, seed, first_log_time).files)
        ap::write_file(installation.gateway_logs() + "/" + name + "." + date + "." + time + ".repository.dat",
                       std::string(data.begin(), data.end()));
}

// A CM gateway of version 8.0 logs in the nnf flavour: the agent reads its host-side request
// logs and client-side response logs (generated here, one production run with a development run
// beside it) and reports every order, modification and cancellation at the logs' 750 us.
TEST(AgentAnalysisEndToEnd, VersionEightGatewaysAreReadInTheirOwnFlavour) {
    constexpr int ORDERS = 40;
    const std::string date = "20261213";
    ap::Installation installation;
    const std::string development_day = "20261214";
    write_nnf_run(installation, date, "091500", "PRIMARY", ORDERS, 1);
    write_nnf_run(installation, date, "120000", "DEVELOPMENT", 5, 3);
    write_nnf_run(installation, development_day, "091500", "DEVELOPMENT", 5, 4);

    Server server;
    installation.install(CM_INDEX + 1, "127.0.0.1", "8.0", CM_BOX);
    installation.configure(quelm_sim_port(server.sim()));
    ap::AgentProcess agent(installation, {"-c", installation.config_path()}, ap::open_window());
    const std::vector<std::string> reports = fetch_reports(server, installation, "CM", CM_INDEX, CM_BOX, date);
    ASSERT_EQ(reports.size(), 3u);

    const latency_figures day = day_record(reports[0]);
    EXPECT_EQ(day.count, 3 * ORDERS);
    EXPECT_EQ(day.minimum, 750);
    EXPECT_EQ(day.maximum, 750);
    EXPECT_EQ(day.mean, 750);
    expect_detail_archive(installation, reports[1], "CM", date);
    // Machine-wise: the answers' machines 1 to 9, then the internal latency of requests (sign-on,
    // 1600 and three per order) and responses (those and a trade for every other order).
    const std::string &machinewise = reports[2];
    ASSERT_EQ(machinewise.size() % MACHINE_RECORD_SIZE, 0u);
    int32_t answers = 0;
    std::vector<std::pair<int16_t, int32_t>> internal;
    for (size_t at = 0; at < machinewise.size(); at += MACHINE_RECORD_SIZE) {
        const auto *r = reinterpret_cast<const uint8_t *>(machinewise.data()) + at;
        if (le16(r) >= 1 && le16(r) <= 9)
            answers += le32(r + 4);
        else
            internal.emplace_back(le16(r), le32(r + 4));
    }
    EXPECT_EQ(answers, 3 * ORDERS);
    EXPECT_EQ(internal, (std::vector<std::pair<int16_t, int32_t>>{{100, 2 + 3 * ORDERS}, {200, 2 + 3 * ORDERS + ORDERS / 2}}));
    expect_reports_private_to_the_group(installation);

    // A day of development runs only is answered 1207, and the log says where the agent looked.
    const size_t answered = server.count(2056);
    quelm_sim_send(server.sim(), 2055, 0, development_day + "|1|" + std::to_string(CM_INDEX) + "|", 7, 9);
    ASSERT_TRUE(ap::wait_until([&] { return server.count(2056) > answered; }, 60s));
    EXPECT_EQ(server.last(2056).header.error_code, 1207);
    // The directory as the agent derives it: PATH's directory and the gateway's LOG_FILE_PATH "./logs".
    const std::string looked_in = installation.root() + "/gw/BIN/./logs";
    EXPECT_TRUE(installation.logged("cm_processing_thread", "No production session of the day [" + development_day +
                                                                "] in the gateway's log directory [" + looked_in + "]"))
        << installation.log("cm_processing_thread");

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.finish(30s), 0);
    EXPECT_EQ(quelm_sim_counts(server.sim()).errors, 0u);
}

// Host times are the exchange's clock (UTC+05:30) wherever the agent runs. The agent's zone puts
// its clock in the logon window, and never is the exchange's; the session's answers span the 40
// seconds around the agent's midnight, which is no midnight at the exchange: the round trips
// carry their exchange times and the summary has the two exchange minutes they fall in.
TEST(AgentAnalysisEndToEnd, HostTimesAreTheExchangesClockInAnyZone) {
    constexpr int ORDERS = 40;
    constexpr int EXCHANGE_OFFSET = 330;  // minutes east of UTC
    const std::string date = "20261213";
    int agent_offset = ap::zone_offset_at(18, 30);
    if (agent_offset == EXCHANGE_OFFSET)
        agent_offset = ap::zone_offset_at(19, 0);
    // The agent's midnight as exchange minutes of the day: 1 to 1439.
    const int midnight = ((EXCHANGE_OFFSET - agent_offset) % 1440 + 1440) % 1440;
    const uint32_t first_answer = DAY_START + static_cast<uint32_t>(midnight) * 60 - ORDERS / 2;
    ap::Installation installation;
    write_nnf_run(installation, date, "091500", "PRIMARY", ORDERS, 1, first_answer);

    Server server;
    installation.install(CM_INDEX + 1, "127.0.0.1", "8.0", CM_BOX);
    installation.configure(quelm_sim_port(server.sim()));
    SCOPED_TRACE("agent zone " + ap::time_zone_east(agent_offset));
    ap::AgentProcess agent(installation, {"-c", installation.config_path()},
                           ap::time_zone_east(agent_offset));
    const std::vector<std::string> reports =
        fetch_reports(server, installation, "CM", CM_INDEX, CM_BOX, date);
    ASSERT_EQ(reports.size(), 3u);

    // Each order's three answers at the exchange's time of its log time.
    std::vector<std::string> expected, reported;
    for (int i = 0; i < ORDERS; ++i) {
        for (int k = 0; k < 3; ++k)
            expected.push_back(clock_text(static_cast<int>(first_answer - DAY_START) + i, "%02d:%02d:%02d"));
    }
    const std::string rtt_all =
        ap::read_file(installation.logs() + "/CM_rtt_all." + date + ".repository.dat");
    ASSERT_EQ(rtt_all.size() % RTT_RECORD_SIZE, 0u);
    for (size_t at = 0; at < rtt_all.size(); at += RTT_RECORD_SIZE) {
        const char *text = rtt_all.data() + at + RTT_HOST_TIME_OFFSET;
        reported.emplace_back(text, strnlen(text, 10));
    }
    std::sort(expected.begin(), expected.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, expected);

    // The minutes before and from the agent's midnight, then the day over both.
    const int before = (midnight - 1) * 60, after = midnight * 60;
    EXPECT_EQ(minute_records(reports[0]),
              (std::vector<minute_record>{
                  {clock_text(before, "%d:%d:00"), clock_text(before, "%d:%d:59"), 3 * ORDERS / 2},
                  {clock_text(after, "%d:%d:00"), clock_text(after, "%d:%d:59"), 3 * ORDERS / 2},
                  {clock_text(before, "%d:%d:00"), clock_text(after, "%d:%d:59"), 3 * ORDERS},
              }));

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.finish(30s), 0);
    EXPECT_EQ(quelm_sim_counts(server.sim()).errors, 0u);
}

// A log day is the gateway machine's date: west of the exchange (here UTC-05:00, whose midnight
// is the exchange's 10:30 and whose 13:30 the exchange's midnight) one such day holds the end of
// one exchange day and the start of the next. A session across the exchange's midnight has the
// last minute of the one and the first of the other; an afternoon's session, then the next
// morning's, has the minutes of each in turn. The day's record runs from the first to the last.
TEST(AgentAnalysisEndToEnd, AGatewayDayWestOfTheExchangeHasTheMinutesOfBothExchangeDays) {
    constexpr int ORDERS = 40;  // three answers each, one order a second
    constexpr uint32_t NEXT_DAY_START = DAY_START + 86400;
    const std::string date = "20261213";
    const struct {
        const char *name;
        std::vector<std::pair<const char *, uint32_t>> runs;  // local start (HHMMSS), first answer
        std::vector<minute_record> minutes;                    // then the day
    } cases[] = {
        {"a session across the exchange's midnight",
         {{"130000", NEXT_DAY_START - ORDERS / 2}},
         {{"23:59:00", "23:59:59", 3 * ORDERS / 2},
          {"0:0:00", "0:0:59", 3 * ORDERS / 2},
          {"23:59:00", "0:0:59", 3 * ORDERS}}},
        {"an afternoon, then the next morning",
         {{"045000", DAY_START + (15 * 60 + 30) * 60 - ORDERS / 2},
          {"224000", NEXT_DAY_START + (9 * 60 + 15) * 60 - ORDERS / 2}},
         {{"15:29:00", "15:29:59", 3 * ORDERS / 2},
          {"15:30:00", "15:30:59", 3 * ORDERS / 2},
          {"9:14:00", "9:14:59", 3 * ORDERS / 2},
          {"9:15:00", "9:15:59", 3 * ORDERS / 2},
          {"15:29:00", "9:15:59", 6 * ORDERS}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ap::Installation installation;
        uint32_t seed = 1;
        for (const auto &[local_start, first_answer] : c.runs)
            write_nnf_run(installation, date, local_start, "PRIMARY", ORDERS, seed++, first_answer);

        Server server;
        installation.install(CM_INDEX + 1, "127.0.0.1", "8.0", CM_BOX);
        installation.configure(quelm_sim_port(server.sim()));
        ap::AgentProcess agent(installation, {"-c", installation.config_path()}, ap::open_window());
        const std::vector<std::string> reports =
            fetch_reports(server, installation, "CM", CM_INDEX, CM_BOX, date);
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(minute_records(reports[0]), c.minutes);

        agent.signal(SIGTERM);
        EXPECT_EQ(agent.finish(30s), 0);
        EXPECT_EQ(quelm_sim_counts(server.sim()).errors, 0u);
    }
}

// The exchange cancels a trader's modified order on its own (2075). The trader then cancels it
// too and is refused (2072, 16273), and enters another order. The gateway logs the exchange's
// cancellation before the trader's cancel, and the agent reports four round trips: each answer
// with its own request, every one of them short and none negative.
TEST(AgentAnalysisEndToEnd, ACancelAfterTheExchangesOwnCancellationPairsWithItsRefusal) {
    constexpr int32_t TRADER = 1001;
    constexpr double FEW_SECONDS_US = 5e6;
    ap::Installation installation;
    std::string date;
    {
        GatewayRun run({"fo", 2, 4, 2}, sim_settings, {{"SYSTEM_BINARY_LOGGING_ENABLED", "TRUE"}, {"CURRENT_CONFIG", "PRIMARY"}});
        ASSERT_TRUE(run.started());
        tws_step_struct steps[TWS_MAX_STEPS];
        int count = 0;
        char error[128];
        ASSERT_EQ(tws_script_parse("signon\nsysinfo\norder buy 10 100.00\nmodify 1 20 100.25\nawait 2075\n"
                                   "cancel 1 expect=16273\norder sell 5 101.50\nlogoff\n",
                                   steps, TWS_MAX_STEPS, &count, error, sizeof error),
                  KI_SUCCESS)
            << error;
        const std::string transcript_path = installation.root() + "/transcript.txt";
        FILE *transcript = std::fopen(transcript_path.c_str(), "w");
        ASSERT_NE(transcript, nullptr);
        tws_client_config_struct client = run.client();
        client.transcript = transcript;
        tws_script_result_struct result{};
        int status = KI_ERROR;
        std::thread trader([&] { status = tws_client_run_script(&client, TRADER, steps, count, &result); });
        // Once the trader's order stands modified and the workstation awaits it, the exchange
        // cancels the order.
        const std::string awaits = "user " + std::to_string(TRADER) + " await 2075\n";
        const bool awaiting =
            ap::wait_until([&] { return ap::read_file(transcript_path).find(awaits) != std::string::npos; }, 60s);
        if (awaiting)
            exchange_sim_send_event(run.sim(), TRADER, 2075);
        trader.join();
        std::fclose(transcript);
        EXPECT_TRUE(awaiting);
        ASSERT_EQ(status, KI_SUCCESS) << result.first_error << "\n" << ap::read_file(transcript_path);
        EXPECT_EQ(result.orders_confirmed, 2);
        ASSERT_TRUE(run.signal_gateway(SIGTERM));
        ASSERT_EQ(run.wait_exit(40s), KI_TERMINATE & 0xFF);
        date = hand_over_logs(run, installation);
        ASSERT_FALSE(date.empty());
    }
    // As the gateway logged them: the exchange's cancellation, then the trader's cancel.
    const auto [request_log, response_log] = client_logs(installation.gateway_logs());
    const auto cancellations = logged_times(response_log, 2075);
    const auto cancels = logged_times(request_log, 2070);
    ASSERT_EQ(cancellations.size(), 1u);
    ASSERT_EQ(cancels.size(), 1u);
    ASSERT_EQ(cancellations.begin()->second.size(), 1u);
    ASSERT_EQ(cancels.begin()->second.size(), 1u);
    EXPECT_LT(cancellations.begin()->second[0], cancels.begin()->second[0]);

    FoAgent agent(installation);
    const std::vector<std::string> reports = agent.reports(date);
    ASSERT_EQ(reports.size(), 3u);

    // The day's round trips in the order of their requests: each request with its own answer.
    const std::string rtt_all = ap::read_file(installation.logs() + "/FO_rtt_all." + date + ".repository.dat");
    ASSERT_EQ(rtt_all.size() % RTT_RECORD_SIZE, 0u);
    std::vector<std::tuple<double, int16_t, int16_t>> pairs;
    int32_t longest = 0;
    for (size_t at = 0; at < rtt_all.size(); at += RTT_RECORD_SIZE) {
        const auto *r = reinterpret_cast<const uint8_t *>(rtt_all.data()) + at;
        const int32_t rtt = le32(r);
        SCOPED_TRACE(le16(r + 18));
        EXPECT_GE(rtt, 0);
        EXPECT_LT(rtt, FEW_SECONDS_US);
        EXPECT_GE(le_double(r + 48), le_double(r + 40));
        longest = std::max(longest, rtt);
        pairs.emplace_back(le_double(r + 40), le16(r + 18), le16(r + 20));
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<int16_t, int16_t>> transcodes;
    for (const auto &[time, request, response] : pairs)
        transcodes.emplace_back(request, response);
    EXPECT_EQ(transcodes, (std::vector<std::pair<int16_t, int16_t>>{{2000, 2073}, {2040, 2074}, {2070, 2072}, {2000, 2073}}));

    // The summary: four round trips, the longest a few seconds at most; no minute twice.
    const latency_figures day = day_record(reports[0]);
    EXPECT_EQ(day.count, 4);
    EXPECT_GE(day.minimum, 0);
    EXPECT_EQ(day.maximum, longest);
    const std::vector<minute_record> minutes = minute_records(reports[0]);
    ASSERT_GE(minutes.size(), 2u);
    std::set<std::string> starts;
    int32_t in_minutes = 0;
    for (size_t i = 0; i + 1 < minutes.size(); ++i) {
        starts.insert(minutes[i].from);
        in_minutes += minutes[i].count;
    }
    EXPECT_EQ(starts.size(), minutes.size() - 1);
    EXPECT_EQ(in_minutes, 4);

    // Machine-wise: the answers of machine 7 by transcode; the exchange's cancellation is none.
    std::map<int16_t, int32_t> answers;
    const std::string &machinewise = reports[2];
    ASSERT_EQ(machinewise.size() % MACHINE_RECORD_SIZE, 0u);
    for (size_t at = 0; at < machinewise.size(); at += MACHINE_RECORD_SIZE) {
        const auto *r = reinterpret_cast<const uint8_t *>(machinewise.data()) + at;
        if (le16(r) >= 1 && le16(r) <= 10) {
            EXPECT_EQ(le16(r), MACHINE);
            answers[le16(r + 2)] += le32(r + 4);
        }
    }
    EXPECT_EQ(answers, (std::map<int16_t, int32_t>{{2072, 1}, {2073, 2}, {2074, 1}}));

    agent.stop();
}

}  // namespace
