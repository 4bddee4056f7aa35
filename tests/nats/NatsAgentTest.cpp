// The agent across machines: three agents, each its own system with its own
// event log, on one nats-server; orvane-query asks each by its qualified
// name and gets that machine's report.
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NatsFixture.h"

namespace nats_test {
namespace {

// orvane-query's whole standard output and exit status.
struct Query {
    std::string output;
    int status = -1;
};

Query Ask(const std::string& url, const std::string& target) {
    ChildProcess query(Program({BinaryDirectory() + "/orvane-query", "--target", target, "--timeout", "20000"},
                               {{"DIVIZE_URL", url}, {"DIVIZE_SYSTEM", "console"}}));
    Query result;
    for (std::string line = NextLine(query); !line.empty(); line = NextLine(query)) result.output += line + "\n";
    result.status = query.Wait();
    return result;
}

TEST(NatsAgentTest, ThreeSystemsAnswerEachWithItsOwnReport) {
    ScratchDir scratch("nats-test", ScratchPlace::kMemory);
    NatsServer server(scratch.Path(), "fleet");
    ASSERT_FALSE(server.Url().empty());
    struct System {
        std::string name;
        int records;  // evt-gen: one qualifying record in ten
        int entries;
    };
    const std::vector<System> systems = {{"host-a", 10, 1}, {"host-b", 20, 2}, {"host-c", 30, 3}};
    std::vector<std::unique_ptr<ChildProcess>> agents;
    for (const System& system : systems) {
        const std::string logs = scratch.Path() + "/" + system.name;
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(logs + "/work");
        ChildProcess gen(Program({BinaryDirectory() + "/evt-gen", logs + "/System.evt", std::to_string(system.records)}));
        ASSERT_EQ(gen.Wait(), 0);
        agents.push_back(std::make_unique<ChildProcess>(
            Program({BinaryDirectory() + "/OrvaneAgent"},
                    {{"DIVIZE_URL", server.Url()}, {"DIVIZE_SYSTEM", system.name}, {"EVENTLOG_DIR", logs}, {"TZ", "UTC"}},
                    logs + "/work")));
    }
    for (const System& system : systems) {
        const std::string target = "OrvaneAgent::" + system.name;
        // The agent may still be starting: unreachable (4) until it registers.
        Query answer;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        do {
            answer = Ask(server.Url(), target);
        } while (answer.status == 4 && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(answer.status, 0) << target << "\n" << answer.output;
        EXPECT_NE(answer.output.find("availability report: " + std::to_string(system.entries) + " entr"), std::string::npos)
            << target << "\n" << answer.output;
    }
    EXPECT_EQ(Ask(server.Url(), "OrvaneAgent::host-z").status, 4);
    for (auto& agent : agents) {
        agent->Signal(SIGTERM);
        EXPECT_EQ(agent->Wait(), 0);
    }
}

}  // namespace
}  // namespace nats_test
