// bench/minimal_client, the floor bench/footprint measures the daemon against: it replays the cycles a simulator
// wrote down, request by request and in their order, to another simulator, leaving out the first and the last cycle.
#include "hubkit/hub_link.hpp"
#include "support/binaries.hpp"
#include "support/hubsim_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace minimal_client_test {

using hubkit::HubLink;
using hubkit::Json;
using quellis::testing::HubsimProcess;
using quellis::testing::TempDir;

std::string pv_only() {
    return std::string(QUELLIS_SCENARIO_DIR) + "/pv_only.json";
}

// The method and parameters of each request a simulator wrote down.
std::vector<std::string> recorded(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line.substr(line.find('\t') + 1));
    return out;
}

// The sizes of the bursts in a record: a request 0.2 s or more after the one before opens one.
std::vector<int> burst_sizes(const std::string &path) {
    std::ifstream in(path);
    std::vector<int> out;
    double last = -1;
    for (std::string line; std::getline(in, line);) {
        const double t = std::stod(line);
        if (out.empty() || t - last >= 0.2)
            out.push_back(0);
        ++out.back();
        last = t;
    }
    return out;
}

TEST(MinimalClient, ReplaysTheInnerCyclesOfARecordInTurn) {
    const std::string client = quellis::testing::project_binary("bench/minimal_client");
    if (client.empty() || HubsimProcess::binary().empty())
        GTEST_SKIP() << "bench/minimal_client or quellis-hubsim not built";
    TempDir dir("minimal-client");
    const std::string record = (dir / "daemon.tsv").string();
    const std::string replayed = (dir / "client.tsv").string();
    {
        // Four cycles: the first and the last are left out of the replay.
        HubsimProcess daemon_side({"--scenario", pv_only(), "--report-every", "0", "--record-requests", record});
        HubLink hub("127.0.0.1", daemon_side.port());
        const std::vector<std::vector<const char *>> cycles = {{"get_things", "get_root_meter"},
                                                               {"get_hems_use_cases", "get_things", "get_ems_config"},
                                                               {"get_phase_limit"},
                                                               {"get_things", "get_things"}};
        for (const auto &cycle : cycles) {
            for (const char *method : cycle)
                hub.call(method, Json::object());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ASSERT_EQ(daemon_side.stop(), 0);
    }
    const std::vector<std::string> daemon = recorded(record);
    ASSERT_EQ(daemon.size(), 8u);
    const std::vector<std::string> inner(daemon.begin() + 2, daemon.begin() + 6);

    HubsimProcess client_side(
        {"--scenario", pv_only(), "--report-every", "0", "--report-json", "--record-requests", replayed});
    const std::string port = std::to_string(client_side.port());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(client.c_str(), client.c_str(), "--port", port.c_str(), "--requests", record.c_str(), "--pause", "0.25",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Five cycles or more: the two inner ones, over and over.
    for (int i = 0; i < 100 && recorded(replayed).size() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "it ran until the signal ended it";
    ASSERT_EQ(client_side.stop(), 0);

    const std::vector<std::string> client_requests = recorded(replayed);
    ASSERT_GE(client_requests.size(), 10u);
    for (std::size_t i = 0; i < client_requests.size(); ++i)
        EXPECT_EQ(client_requests[i], inner[i % inner.size()]) << "request " << i;
    // A cycle of three requests and one of one, each a burst of its own, as the simulator counts them.
    const std::vector<int> bursts = burst_sizes(replayed);
    for (std::size_t i = 0; i + 1 < bursts.size(); ++i)
        EXPECT_EQ(bursts[i], i % 2 == 0 ? 3 : 1) << "burst " << i;
    const auto last = client_side.lines().back();
    ASSERT_EQ(last.rfind("figures {", 0), 0u) << last;
    const Json figures = Json::parse(last.substr(8));
    EXPECT_EQ(figures["requestBursts"], bursts.size());
    EXPECT_EQ(figures["totalRequests"], client_requests.size());
}

} // namespace minimal_client_test
