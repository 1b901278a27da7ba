// The whole system over one trading session: zem trades FO on loopback against the simulated
// exchange with binary logging on, driven by workstations that time every order to its answer;
// then the agent, installed over that gateway's logs, is asked by the simulated monitoring
// server for the day's summary (2055), detail (2061) and machine-wise summary (2065), and the
// round trips of the uploaded reports are held against the workstations' own.
//
// The gateway stamps a request when it reads it from the workstation and the answer when it
// writes it back, so each order's logged round trip is the workstation's less two loopback hops
// and the client's own handling: never more than the measured one. The reports keep whole
// microseconds (the logs' resolution), so the bound is the client's figure plus 1 us, taken at
// the same rank (the agent's percentile rank is never above the client's).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "agent_program_support.h"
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
constexpr int FO_INDEX = 1;  // the agent's market index; registry section 2
constexpr int FO_BOX = 12;
constexpr size_t MINUTE_RECORD_SIZE = 118;
constexpr size_t MACHINE_RECORD_SIZE = 96;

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
    std::string out;
    if (FILE *pipe = popen(("unzip -p '" + path + "'").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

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
        int binary = 0;
        for (const auto &name : run.dir().log_files()) {
            fs::copy_file(run.dir().logs() + "/" + name, installation.gateway_logs() + "/" + name,
                          fs::copy_options::overwrite_existing);
            if (name.size() > 4 && name.substr(name.size() - 4) == ".dat") {
                ++binary;
                date = name.substr(name.find('.') + 1, 8);
            }
        }
        ASSERT_EQ(binary, 4);
    }

    Server server;
    installation.install(FO_INDEX + 1, "127.0.0.1", "7.5", FO_BOX);
    installation.configure(quelm_sim_port(server.sim()));
    ap::AgentProcess agent(installation, {"-c", installation.config_path()}, ap::open_window());
    ASSERT_TRUE(ap::wait_until([&] { return server.count(3040) >= 1; }, 45s))
        << installation.log("th_network_handler_thread");

    const std::string body = date + "|1|" + std::to_string(FO_INDEX) + "|";
    const std::string output = installation.logs();
    size_t uploads = 0;
    std::vector<std::string> reports;
    for (const auto &[request, kind, ending] :
         std::vector<std::tuple<int16_t, std::string, std::string>>{{2055, "_rtt_summary", ".dat"},
                                                                     {2061, "_dl_rpt", ".zip"},
                                                                     {2065, "_machinewise_summary", ".dat"}}) {
        SCOPED_TRACE(request);
        const size_t answered = server.count(static_cast<int16_t>(request + 1));
        quelm_sim_send(server.sim(), request, 0, body, 7, 9);
        // The analysis of a few hundred orders, the upload and the final answer.
        ASSERT_TRUE(ap::wait_until([&] { return server.count(static_cast<int16_t>(request + 1)) > answered; }, 120s))
            << installation.log("zem_agent_processing_thread");
        const quelm_received_struct final_answer = server.last(static_cast<int16_t>(request + 1));
        EXPECT_EQ(final_answer.header.error_code, 0) << installation.log("zem_agent_processing_thread");
        EXPECT_EQ(std::string(final_answer.body.begin(), final_answer.body.end()),
                  "1|" + std::to_string(FO_INDEX) + "|0|");
        const auto all = quelm_sim_uploads(server.sim());
        ASSERT_EQ(all.size(), uploads + 1);
        const quelm_upload_struct &upload = all[uploads++];
        EXPECT_TRUE(upload.complete);
        const std::string name = "FO" + kind + "." + date + ".repository" + ending;
        const std::string sent = ending == ".zip" ? name : name + ".zip";
        EXPECT_EQ(upload.header, "12345|" + std::to_string(FO_BOX) + "|" + std::to_string(FO_INDEX) + "|" + sent +
                                     "|" + std::to_string(upload.data.size()));
        const std::string report = ap::read_file(output + "/" + name);
        if (ending == ".zip")
            EXPECT_EQ(std::string(upload.data.begin(), upload.data.end()), report);
        else
            EXPECT_EQ(unzipped(upload.data, installation.root()), report);
        reports.push_back(report);
    }
    ASSERT_EQ(reports.size(), 3u);

    // Every order's round trip is in the day, none above what its workstation measured.
    const latency_figures day = day_record(reports[0]);
    std::printf("client: %llu orders, p50 %.1f p99 %.1f max %.1f us; agent: %d, min %.0f p50 %.0f p99 %.0f max %.0f us\n",
                static_cast<unsigned long long>(measured.answered), measured.p50_us, measured.p99_us,
                measured.max_us, day.count, day.minimum, day.percentiles[0], day.percentiles[5], day.maximum);
    EXPECT_EQ(day.count, CLIENTS * ORDERS_PER_CLIENT);
    EXPECT_GT(day.minimum, 0);
    EXPECT_LE(day.percentiles[0], measured.p50_us + RESOLUTION_US);
    EXPECT_LE(day.percentiles[5], measured.p99_us + RESOLUTION_US);
    EXPECT_LE(day.maximum, measured.max_us + RESOLUTION_US);
    EXPECT_EQ(day.percentiles[7], day.maximum);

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
    EXPECT_EQ(reports[1].substr(0, 2), "PK");

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.finish(30s), 0);
    const quelm_sim_counts_struct counts = quelm_sim_counts(server.sim());
    EXPECT_EQ(counts.errors, 0u) << counts.first_error;
}

}  // namespace
