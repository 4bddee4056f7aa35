// The fleet view across machines: every agent on one nats-server is a row,
// with the figures its own single-target summary gives; an agent without an
// event log is a row that says so, and one that has stopped is no system of
// the fleet.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AgentSandbox.h"
#include "NatsFixture.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::AgentSandbox;
using test_support::ChildOptions;
using test_support::ChildProcess;

struct Answer {
    int status = -1;
    std::string output;
};

class NatsFleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<nats_test::NatsServer>(scratch_.Root(), "fleet");
        ASSERT_FALSE(server_->Url().empty());
    }

    // orvane-query from a console system of the fleet.
    Answer Ask(const std::vector<std::string>& arguments) const {
        ChildOptions options = scratch_.QueryOptions(arguments, {{"DIVIZE_URL", server_->Url()},
                                                                 {"DIVIZE_SYSTEM", "console"}});
        options.errors = test_support::Stream::kNull;
        const test_support::RunResult run = test_support::Run(options);
        return {run.status, run.output};
    }

    // An agent on system `name`; `records` > 0 gives it a generated System
    // log of that many records, 0 none at all.
    void StartSystem(const std::string& name, int records) {
        auto sandbox = std::make_unique<AgentSandbox>("orvane-fleet-" + name);
        if (records > 0) {
            ChildOptions gen;
            gen.argv = {test_support::BinaryDirectory() + "/evt-gen", sandbox->SystemLogPath(), std::to_string(records)};
            ASSERT_EQ(test_support::Run(gen).status, 0);
        }
        ChildOptions options;
        options.environment = {{"DIVIZE_URL", server_->Url()}, {"DIVIZE_SYSTEM", name}, {"TZ", "UTC"}};
        agents_[name] = sandbox->StartAgent(options);
        ASSERT_TRUE(agents_[name]->Started()) << agents_[name]->Error();
        sandboxes_.push_back(std::move(sandbox));
        // Unreachable (4) until its node is registered; then code 7 gets 3 (1).
        const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
        Answer answer;
        do {
            answer = Ask({"--target=OrvaneAgent::" + name, "--code=7", "--timeout=5000"});
        } while (answer.status == 4 && agents_[name]->Running() && std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(answer.status, 1) << name << ": " << answer.output;
    }

    int Stop(const std::string& name) { return AgentSandbox::StopAgent(*agents_[name], SIGTERM); }

    AgentSandbox scratch_{"orvane-fleet"};
    std::unique_ptr<nats_test::NatsServer> server_;
    // Agents go before their sandboxes, and both before the server.
    std::vector<std::unique_ptr<AgentSandbox>> sandboxes_;
    std::map<std::string, std::unique_ptr<ChildProcess>> agents_;
};

TEST_F(NatsFleetTest, EverySystemIsARowWithItsOwnSummary) {
    StartSystem("host-b", 60);
    StartSystem("host-a", 10);
    StartSystem("host-nolog", 0);
    StartSystem("host-gone", 20);
    ASSERT_EQ(Stop("host-gone"), 0);
    EXPECT_EQ(Ask({"--target=OrvaneAgent::host-gone", "--timeout=5000"}).status, 4) << "a stopped agent is unreachable";

    const Answer fleet = Ask({"--fleet", "--json", "--timeout=20000"});
    EXPECT_EQ(fleet.status, 1) << "one system has no report\n" << fleet.output;
    const json systems = json::parse(fleet.output).at("systems");
    ASSERT_EQ(systems.size(), 3u) << fleet.output;

    const char* const expectedOrder[] = {"host-a", "host-b", "host-nolog"};
    for (std::size_t i = 0; i < systems.size(); ++i) {
        const json& row = systems[i];
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row.at("system"), expectedOrder[i]);
        EXPECT_EQ(row.at("target"), std::string("OrvaneAgent::") + expectedOrder[i]);
        if (row.at("system") == "host-nolog") {
            EXPECT_EQ(row.at("status"), "no report");
            EXPECT_TRUE(row.at("boots").is_null());
            EXPECT_TRUE(row.at("uptimePercent").is_null());
            continue;
        }
        EXPECT_EQ(row.at("status"), "ok");
        // The same figures as the system's own summary.
        const Answer single = Ask({"--target=" + row.at("target").get<std::string>(), "--summary", "--json"});
        ASSERT_EQ(single.status, 0) << single.output;
        const json summary = json::parse(single.output).at("summary");
        for (const char* figure : {"boots", "cleanShutdowns", "unexpectedShutdowns"}) {
            EXPECT_EQ(row.at(figure), summary.at(figure)) << figure;
        }
        EXPECT_GT(row.at("boots").get<int>(), 0);
        // The window ends at the agent's current time, a moment later in the
        // second answer: the percentages agree to within that moment.
        ASSERT_TRUE(row.at("uptimePercent").is_number());
        EXPECT_NEAR(row.at("uptimePercent").get<double>(), summary.at("uptimePercent").get<double>(), 0.01);
    }
    EXPECT_EQ(systems[0].at("boots"), 1) << "host-a: one boot in its 10 records";
    EXPECT_EQ(systems[1].at("boots"), 2) << "host-b: two boots in its 60 records";

    for (const char* name : {"host-a", "host-b", "host-nolog"}) EXPECT_EQ(Stop(name), 0) << name;
    const Answer none = Ask({"--fleet", "--json", "--timeout=5000"});
    EXPECT_EQ(none.status, 4) << none.output;
    EXPECT_TRUE(json::parse(none.output).at("systems").empty());
}

}  // namespace
