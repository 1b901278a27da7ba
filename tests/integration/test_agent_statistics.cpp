// Statistics transactions of the agent against the simulated QUELM monitoring server, with
// analysis threads that answer from prepared files (zem_agent_scripted): the answers to refused
// and busy requests, the box status texts, stop and restart, uploads of report files reassembled
// by the server, the pacing by 3055, an upload the server never confirms, the final answer, and
// reports whose archive cannot be made or has something in its way.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_program_support.h"
#include "quelm_sim_core.h"

namespace {

using namespace agent_program;

constexpr int32_t FE_HANDLE = 7;
constexpr int32_t FE_THREAD = 9;

std::string body_text(const quelm_received_struct &r) {
    return std::string(r.body.begin(), r.body.end());
}

// The simulated server on its own thread, with the agent's keys.
class Server {
  public:
    explicit Server(bool confirm_uploads = true) {
        quelm_sim_config_struct config = quelm_sim_default_config();
        std::snprintf(config.send_key, sizeof config.send_key, "%s", SEND_KEY);
        std::snprintf(config.receive_key, sizeof config.receive_key, "%s", RECEIVE_KEY);
        config.confirm_uploads = confirm_uploads;
        sim_ = quelm_sim_create(&config);
        if (sim_ == nullptr)
            ADD_FAILURE() << "quelm_sim_create failed";
        quelm_sim_start(sim_);
    }
    ~Server() { quelm_sim_destroy(sim_); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    quelm_sim_struct *sim() const { return sim_; }
    uint16_t port() const { return quelm_sim_port(sim_); }
    std::vector<quelm_received_struct> received(int16_t transcode) const {
        std::vector<quelm_received_struct> selected;
        for (auto &r : quelm_sim_received(sim_)) {
            if (r.header_ok && r.header.transcode == transcode)
                selected.push_back(std::move(r));
        }
        return selected;
    }
    size_t count(int16_t transcode) const { return received(transcode).size(); }
    // Waits for the n-th frame of the transcode and gives it.
    quelm_received_struct wait_for(int16_t transcode, size_t n = 1, std::chrono::milliseconds limit = 45s) const {
        if (!wait_until([&] { return count(transcode) >= n; }, limit)) {
            ADD_FAILURE() << "no frame " << n << " of transcode " << transcode;
            return {};
        }
        return received(transcode)[n - 1];
    }
    void request(int16_t transcode, const std::string &body) const {
        quelm_sim_send(sim_, transcode, 0, body, FE_HANDLE, FE_THREAD);
    }
    uint64_t errors() const { return quelm_sim_counts(sim_).errors; }
    std::string first_error() const { return quelm_sim_counts(sim_).first_error; }

  private:
    quelm_sim_struct *sim_ = nullptr;
};

class AgentStatistics : public ::testing::Test {
  protected:
    // CM (box 11) and CD (box 15) installed, logged on with the box status received.
    void start(Server &server, const std::map<std::string, std::string> &changes = {},
               const std::map<std::string, std::string> &environment = {}) {
        installation_.install(1, "127.0.0.1", "7.5", 11);
        installation_.install(5, "127.0.0.1", "8.0", 15);
        installation_.configure(server.port(), changes);
        fs::create_directories(reports());
        agent_ = std::make_unique<AgentProcess>(installation_,
                                                std::vector<std::string>{"-c", installation_.config_path()},
                                                open_window(), nullptr, ZEM_AGENT_BINARY, environment);
        ASSERT_TRUE(wait_until([&] { return server.count(3040) >= 1; }, 45s))
            << installation_.log("th_network_handler_thread");
    }
    std::string reports() const { return installation_.root() + "/reports"; }
    // What the analysis of a market answers for a date: a code, "hold" or a report path.
    void answer(const char *market, const std::string &date, const std::string &what) const {
        write_file(installation_.logs() + "/" + market + "_" + date + ".answer", what + "\n");
    }
    std::string report(const std::string &name, size_t size) const {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + size) % 251);
        write_file(reports() + "/" + name, bytes);
        return reports() + "/" + name;
    }
    bool processing_logged(const std::string &part) const {
        return installation_.logged("zem_agent_processing_thread", part);
    }
    void stop_agent() {
        agent_->signal(SIGTERM);
        EXPECT_EQ(agent_->finish(30s), 0);
    }

    Installation installation_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentStatistics, RefusedAndBusyRequestsAreAnsweredByteForByte) {
    Server server;
    start(server);
    answer("CM", "20240105", "hold");  // the analysis never answers: the agent stays busy
    // Seventeen markets are refused; the answer counts the sixteen it lists.
    std::string seventeen = "20240105|17|";
    for (int i = 0; i < 17; ++i)
        seventeen += i % 2 ? "4|" : "0|";
    const auto sixteen_listed = [](int code) {
        std::string body = "16|";
        for (int i = 0; i < 16; ++i)
            body += (i % 2 ? "4|" : "0|") + std::to_string(code) + "|";
        return body + '\0';
    };
    const struct {
        const char *name;
        int16_t transcode;
        std::string body;
        int16_t error;
        std::string answer;  // body of the answer, its zero byte included
    } cases[] = {
        {"FO is not installed", 2055, "20240105|2|0|1|", 10141, std::string("2|0|10141|1|10141|") + '\0'},
        {"index 2 is no analysed market", 2061, "20240105|2|4|2|", 10142,
         std::string("2|4|10142|2|10142|") + '\0'},
        {"count 0", 2065, "20240105|0|", 10143, std::string("20240105|0|")},
        {"no second field", 2055, "20240105", 10143, std::string("20240105")},
        {"fewer indexes than the count", 2055, "20240105|3|0|4|", 10143, std::string("20240105|3|0|4|")},
        {"a date of seven digits", 2055, "2024015|1|0|", 1200, std::string("1|0|1200|") + '\0'},
        {"a date with a path in it", 2061, "../../x|1|4|", 1200, std::string("1|4|1200|") + '\0'},
        {"an empty date", 2055, "|1|0|", 10143, std::string("|1|0|")},
        {"seventeen markets", 2061, seventeen, 10143, sixteen_listed(10143)},
    };
    std::map<int16_t, size_t> answered;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.request(c.transcode, c.body);
        const auto answer_transcode = static_cast<int16_t>(c.transcode + 1);
        const quelm_received_struct last = server.wait_for(answer_transcode, ++answered[answer_transcode]);
        EXPECT_EQ(last.header.error_code, c.error);
        EXPECT_EQ(last.header.fe_nw_handle, FE_HANDLE);
        EXPECT_EQ(last.header.fe_thread_id, FE_THREAD);
        EXPECT_EQ(last.header.session_id, 4711);
        EXPECT_EQ(body_text(last), c.answer);
    }
    EXPECT_EQ(server.count(3040), 1u);  // no request was taken up

    // Accepted: the box status shows the analysis in progress for CM only.
    server.request(2055, "20240105|1|0|");
    const quelm_received_struct status = server.wait_for(3040, 2);
    EXPECT_EQ(body_text(status),
              std::string("2|0|11|0|0|0|0|0|0|Statistics Analysis is in progress|0|4|15|0|0|0|0|0|0|Running|0|") +
                  '\0');
    // Busy: answered 505 with the request's indexes, a garbled body 10143; no second transaction.
    server.request(2065, "20240106|2|0|4|");
    const quelm_received_struct busy = server.wait_for(2066, 2);
    EXPECT_EQ(busy.header.error_code, 505);
    EXPECT_EQ(body_text(busy), std::string("2|0|505|4|505|") + '\0');
    server.request(2061, "20240106");
    const quelm_received_struct garbled = server.wait_for(2062, answered[2062] + 1);
    EXPECT_EQ(garbled.header.error_code, 10143);
    EXPECT_EQ(body_text(garbled), std::string("0|") + '\0');
    // The count is repeated as it came, a negative one too.
    server.request(2055, "20240106|-2|");
    const quelm_received_struct negative = server.wait_for(2056, answered[2056] + 1);
    EXPECT_EQ(negative.header.error_code, 505);
    EXPECT_EQ(body_text(negative), std::string("-2|") + '\0');
    server.request(2061, seventeen);
    const quelm_received_struct busy_seventeen = server.wait_for(2062, answered[2062] + 2);
    EXPECT_EQ(busy_seventeen.header.error_code, 505);
    EXPECT_EQ(body_text(busy_seventeen), sixteen_listed(505));
    EXPECT_TRUE(processing_logged("as zem agent is busy."));
    EXPECT_EQ(server.count(3040), 2u);
    EXPECT_EQ(quelm_sim_uploads(server.sim()).size(), 0u);
    EXPECT_EQ(server.errors(), 0u) << server.first_error();
    stop_agent();
}

TEST_F(AgentStatistics, UploadsAreReassembledByteForByteOnePerConfirmation) {
    Server server(false);  // the test confirms each upload itself
    start(server);
    std::vector<size_t> sizes_sent;
    // Two markets per transaction; the archives are sent as they are. The last report is zipped.
    struct transaction {
        std::string date;
        std::string cm;
        std::string cd;
    };
    const std::vector<transaction> transactions = {
        {"20240101", report("r0.zip", 0), report("r511.zip", 511)},
        {"20240102", report("r512.zip", 512), report("r1000.zip", 1000)},
        {"20240103", report("r1024.zip", 1024), report("-summary.txt", 777)},
    };
    size_t uploads = 0;
    size_t finals = 0;
    for (const auto &t : transactions) {
        SCOPED_TRACE(t.date);
        answer("CM", t.date, t.cm);
        answer("CD", t.date, t.cd);
        server.request(2061, t.date + "|2|0|4|");
        // The markets' reports go up in the order their analyses answer, one per confirmation.
        std::set<std::string> sent;
        for (int n = 0; n < 2; ++n) {
            ASSERT_TRUE(wait_until([&] {
                const auto all = quelm_sim_uploads(server.sim());
                return all.size() > uploads && all[uploads].complete;
            }));
            // The next upload waits for the server's confirmation; the final answer follows the
            // last upload at once.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(quelm_sim_uploads(server.sim()).size(), uploads + 1);
            if (n == 0) {
                EXPECT_EQ(server.count(2062), finals);
            }
            const quelm_upload_struct upload = quelm_sim_uploads(server.sim())[uploads];
            const bool cm = upload.header.rfind("12345|11|0|", 0) == 0;
            const std::string path = cm ? t.cm : t.cd;
            sent.insert(path);
            const bool zipped = path.substr(path.size() - 4) != ".zip";
            const std::string sent_path = zipped ? path + ".zip" : path;
            const std::string bytes = read_file(sent_path);
            EXPECT_EQ(std::string(upload.data.begin(), upload.data.end()), bytes);
            EXPECT_EQ(upload.data_packets, static_cast<int>(bytes.size() / 512));
            EXPECT_EQ(upload.trailer_error, 0);
            const std::string name = sent_path.substr(sent_path.rfind('/') + 1);
            EXPECT_EQ(upload.header,
                      std::string("12345|") + (cm ? "11|0|" : "15|4|") + name + "|" + std::to_string(bytes.size()));
            if (zipped) {
                EXPECT_EQ(bytes.substr(0, 2), "PK");
                EXPECT_TRUE(fs::exists(path));  // the report itself stays
            }
            if (!zipped)
                sizes_sent.push_back(bytes.size());
            ++uploads;
            quelm_sim_send(server.sim(), 3055, 0, "");
        }
        EXPECT_EQ(sent.size(), 2u);
        const quelm_received_struct final_answer = server.wait_for(2062, ++finals);
        EXPECT_EQ(final_answer.header.error_code, 0);
        EXPECT_EQ(final_answer.header.fe_nw_handle, FE_HANDLE);
        EXPECT_EQ(body_text(final_answer), "2|0|0|4|0|");  // no zero byte
        // Back to "Running" for every market once the answer is out.
        const quelm_received_struct status = server.wait_for(3040, 1 + 2 * finals);
        EXPECT_EQ(body_text(status), std::string("2|0|11|0|0|0|0|0|0|Running|0|4|15|0|0|0|0|0|0|Running|0|") + '\0');
    }
    std::sort(sizes_sent.begin(), sizes_sent.end());
    const std::vector<size_t> archives = {0, 511, 512, 1000, 1024};
    EXPECT_EQ(sizes_sent, archives);
    EXPECT_EQ(server.errors(), 0u) << server.first_error();
    stop_agent();
}

// An upload the server does not confirm within QUELM_UPLOAD_CONFIRMATION_SECONDS fails its market
// with 1000 and ends the transaction: the final answer goes out, the other market's report is not
// sent, and the next request is taken up instead of being answered busy.
TEST_F(AgentStatistics, UnconfirmedUploadFailsItsMarketAndFreesTheAgent) {
    Server server(false);
    start(server, {{"QUELM_UPLOAD_CONFIRMATION_SECONDS", "2"}});
    answer("CM", "20240107", report("cm.zip", 600));
    answer("CD", "20240107", report("cd.zip", 700));
    server.request(2055, "20240107|2|0|4|");
    const quelm_received_struct last = server.wait_for(2056, 1, 60s);
    const std::vector<quelm_upload_struct> uploads = quelm_sim_uploads(server.sim());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].complete);
    const std::string index = uploads[0].header.rfind("12345|11|0|", 0) == 0 ? "0" : "4";
    EXPECT_EQ(last.header.error_code, 1000);
    EXPECT_EQ(last.header.fe_nw_handle, FE_HANDLE);
    EXPECT_EQ(last.header.fe_thread_id, FE_THREAD);
    EXPECT_EQ(body_text(last), "1|" + index + "|1000|");
    EXPECT_TRUE(
        processing_logged("No FILE_UPLOAD_CONFIRMATION from QUELM server within [2] seconds for the market "
                          "index [" +
                          index + "] hence the statistics download fails with error code [1000]."));
    // Back to "Running", and free for the next request.
    const quelm_received_struct status = server.wait_for(3040, 3);
    EXPECT_EQ(body_text(status),
              std::string("2|0|11|0|0|0|0|0|0|Running|0|4|15|0|0|0|0|0|0|Running|0|") + '\0');
    answer("CM", "20240108", "1207");
    server.request(2055, "20240108|1|0|");
    const quelm_received_struct next = server.wait_for(2056, 2);
    EXPECT_EQ(next.header.error_code, 1207);
    EXPECT_EQ(body_text(next), "1|0|1207|");
    EXPECT_EQ(quelm_sim_uploads(server.sim()).size(), 1u);
    EXPECT_EQ(server.errors(), 0u) << server.first_error();
    stop_agent();
}

TEST_F(AgentStatistics, FailedMarketsStopAndRestart) {
    Server server;
    start(server);
    // CM's analysis fails, CD's report is missing: the final answer lists both, no upload.
    answer("CM", "20240104", "1207");
    answer("CD", "20240104", reports() + "/missing.zip");
    server.request(2055, "20240104|2|0|4|");
    const quelm_received_struct failed = server.wait_for(2056);
    EXPECT_EQ(body_text(failed), "2|0|1207|4|10115|");
    EXPECT_EQ(quelm_sim_uploads(server.sim()).size(), 0u);

    // After a stop request the analysis answers 1201 and nothing is uploaded.
    answer("CM", "20240105", report("after_stop.zip", 100));
    quelm_sim_send(server.sim(), 8004, 0, "");
    ASSERT_TRUE(wait_until([&] { return processing_logged("Received stop statistics calculation message"); }));
    server.request(2065, "20240105|1|0|");
    const quelm_received_struct stopped = server.wait_for(2066);
    EXPECT_EQ(stopped.header.error_code, 1201);
    EXPECT_EQ(body_text(stopped), "1|0|1201|");
    EXPECT_EQ(quelm_sim_uploads(server.sim()).size(), 0u);

    // The restart request ends the agent with its own exit code.
    quelm_sim_send(server.sim(), 8002, 0, "");
    EXPECT_EQ(agent_->finish(30s), EXIT_RESTART);
    EXPECT_EQ(server.errors(), 0u) << server.first_error();
}

// The single member of an archive, as unzip gives it.
std::string unzipped(const std::string &archive) { return command_output("unzip -p '" + archive + "'"); }

// Whatever stands at an archive's name, a truncated archive or a link, the report goes up in an
// archive made afresh, the agent answering every request and running on; a link's target is
// left as it was.
TEST_F(AgentStatistics, ArchivesAreMadeAfreshOverWhatStandsAtTheirName) {
    Server server;
    start(server);
    // An archive of its own (the empty one), which zip would gladly update through a link.
    const std::string target = reports() + "/elsewhere.zip";
    const std::string empty_archive = std::string("PK\5\6", 4) + std::string(18, '\0');
    write_file(target, empty_archive);
    const struct {
        const char *name;
        const char *date;
        std::function<void(const std::string &)> plant;  // at the archive's name
    } cases[] = {
        {"a truncated archive", "20240111",
         [](const std::string &archive) { write_file(archive, std::string("PK\3\4\24\0\0\0\10\0", 10)); }},
        {"a link", "20240112",
         [&](const std::string &archive) { ASSERT_EQ(symlink(target.c_str(), archive.c_str()), 0); }},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string path = report(std::string("summary") + c.date + ".dat", 600 + n);
        const std::string archive = path + ".zip";
        c.plant(archive);
        answer("CM", c.date, path);
        server.request(2055, std::string(c.date) + "|1|0|");
        const quelm_received_struct final_answer = server.wait_for(2056, n);
        EXPECT_EQ(final_answer.header.error_code, 0);
        EXPECT_EQ(body_text(final_answer), "1|0|0|");
        const std::vector<quelm_upload_struct> uploads = quelm_sim_uploads(server.sim());
        ASSERT_EQ(uploads.size(), n);
        EXPECT_TRUE(uploads[n - 1].complete);
        struct stat status {};
        ASSERT_EQ(lstat(archive.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        const std::string sent(uploads[n - 1].data.begin(), uploads[n - 1].data.end());
        EXPECT_EQ(sent, read_file(archive));
        EXPECT_EQ(unzipped(archive), read_file(path));
    }
    EXPECT_EQ(read_file(target), empty_archive);
    EXPECT_EQ(server.errors(), 0u) << server.first_error();
    stop_agent();
}

// Without zip on its PATH the agent answers the market failed (10115), says why in its log, and
// runs on: the next request, whose report is an archive already, is answered and uploaded.
TEST_F(AgentStatistics, WithoutZipTheMarketIsAnsweredFailedAndTheAgentRunsOn) {
    Server server;
    const std::string no_zip = installation_.root() + "/bin-without-zip";
    fs::create_directories(no_zip);
    start(server, {}, {{"PATH", no_zip}});
    const std::string path = report("summary.dat", 800);
    answer("CM", "20240113", path);
    server.request(2055, "20240113|1|0|");
    const quelm_received_struct failed = server.wait_for(2056);
    EXPECT_EQ(failed.header.error_code, 10115);
    EXPECT_EQ(body_text(failed), "1|0|10115|");
    EXPECT_TRUE(quelm_sim_uploads(server.sim()).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".zip")));
    EXPECT_TRUE(processing_logged("Zipping log file [" + path + "]"));
    EXPECT_TRUE(processing_logged("zip not found on the PATH"));
    // Back to "Running", and the next request is taken up.
    const quelm_received_struct status = server.wait_for(3040, 3);
    EXPECT_EQ(body_text(status), std::string("2|0|11|0|0|0|0|0|0|Running|0|4|15|0|0|0|0|0|0|Running|0|") + '\0');
    const std::string archive = report("detail.zip", 700);
    answer("CM", "20240114", archive);
    server.request(2061, "20240114|1|0|");
    const quelm_received_struct sent = server.wait_for(2062);
    EXPECT_EQ(sent.header.error_code, 0);
    EXPECT_EQ(body_text(sent), "1|0|0|");
    const std::vector<quelm_upload_struct> uploads = quelm_sim_uploads(server.sim());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(std::string(uploads[0].data.begin(), uploads[0].data.end()), read_file(archive));
    EXPECT_EQ(server.errors(), 0u) << server.first_error();
    stop_agent();
}

}  // namespace
