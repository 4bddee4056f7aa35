// Failover: a three-server cluster on loopback; the server the agent is
// connected to is killed in the middle of a series of requests. The agent
// reconnects to another server (learnt from the cluster), is subscribed
// again and answers again; no request gets a wrong or a second reply.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NatsFixture.h"

namespace nats_test {
namespace {

std::string ClusterConfig(int own, const std::vector<int>& routes) {
    std::string config = "cluster {\n  name: fleet\n  listen: 127.0.0.1:" + std::to_string(own) + "\n  routes: [\n";
    for (int port : routes) {
        if (port != own) config += "    nats-route://127.0.0.1:" + std::to_string(port) + "\n";
    }
    return config + "  ]\n}\n";
}

TEST(NatsClusterTest, KillingTheAgentsServerMidSeriesLeavesNoWrongOrDuplicateReply) {
    ScratchDir scratch("nats-test", ScratchPlace::kMemory);
    const std::vector<int> routes = {FreePort(), FreePort(), FreePort()};
    std::vector<std::unique_ptr<NatsServer>> servers;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<NatsServer>(scratch.Path(), "s" + std::to_string(i + 1),
                                                      ClusterConfig(routes[static_cast<std::size_t>(i)], routes)));
        ASSERT_FALSE(servers.back()->Url().empty());
    }
    // The agent knows only the first server; the others it learns from it.
    const std::string logs = scratch.Path() + "/agent";
    std::filesystem::create_directories(logs + "/work");
    ChildProcess gen(Program({BinaryDirectory() + "/evt-gen", logs + "/System.evt", "30"}));
    ASSERT_EQ(gen.Wait(), 0);
    ChildProcess agent(Program({BinaryDirectory() + "/OrvaneAgent"},
                               {{"DIVIZE_URL", servers[0]->Url()}, {"DIVIZE_SYSTEM", "remote"}, {"EVENTLOG_DIR", logs}},
                               logs + "/work"));
    // Code 7 is no command of the agent's: it answers with result 3. The
    // series starts once the agent answers.
    const std::map<std::string, std::string> clientEnvironment = {
        {"DIVIZE_URL", servers[1]->Url() + "," + servers[2]->Url()}, {"DIVIZE_SYSTEM", "console"}};
    bool up = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         !up && std::chrono::steady_clock::now() < deadline;) {
        ChildProcess probe(Program({BinaryDirectory() + "/nats_client", "OrvaneAgent::remote", "1", "3"}, clientEnvironment));
        up = NextLine(probe) == "reply 0";
        probe.Wait();
    }
    ASSERT_TRUE(up) << "the agent did not answer";
    constexpr int kRequests = 400;
    ChildProcess client(
        Program({BinaryDirectory() + "/nats_client", "OrvaneAgent::remote", std::to_string(kRequests), "3"}, clientEnvironment));

    int replies = 0;
    int repliesAfterKill = 0;
    bool killed = false;
    bool done = false;
    std::vector<std::string> faults;
    std::chrono::steady_clock::time_point killedAt;
    std::chrono::milliseconds gap{0};
    for (std::string line = NextLine(client); !line.empty(); line = NextLine(client)) {
        if (line == "done") {
            done = true;
            break;
        }
        if (line.rfind("wrong", 0) == 0 || line.rfind("duplicate", 0) == 0 || line == "no node") faults.push_back(line);
        if (line.rfind("reply ", 0) != 0) continue;
        ++replies;
        if (killed && repliesAfterKill++ == 0) {
            gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killedAt);
        }
        if (!killed && replies == 20) {
            servers[0]->Kill();
            killed = true;
            killedAt = std::chrono::steady_clock::now();
        }
    }
    EXPECT_TRUE(done) << "the client did not finish";
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_TRUE(killed) << "only " << replies << " replies before the kill";
    EXPECT_GT(repliesAfterKill, 0) << "the agent never answered again";
    std::printf("first reply %lld ms after the kill; %d of %d requests answered\n",
                static_cast<long long>(gap.count()), replies, kRequests);
    EXPECT_EQ(client.Wait(), 0);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace nats_test
