// orvane-query against the real agent: the summary of a real report, the
// exit statuses people script against, and output that cannot be written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "AgentSandbox.h"
#include "EvtWriter.h"

namespace {

using namespace std::chrono_literals;
using test_support::AgentSandbox;
using test_support::ChildProcess;
using test_support::Stream;

// The tests skip when this preload library is absent, because the agent's clock has to be pinned.
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

struct QueryRun {
    // Stays -1 until a run reports its status.
    int status = -1;
    std::string output;
};

class QueryEndToEndTest : public ::testing::Test {
protected:
    // The agent goes before the tree it runs in.
    void TearDown() override { agent_.reset(); }

    // The agent in New York with its clock starting at `fakeNow`.
    void StartAgent(std::int64_t fakeNow) {
        test_support::ChildOptions options;
        options.environment["TZ"] = "America/New_York";
        options.environment["LD_PRELOAD"] = kFakeTimeLibrary;
        // With FAKETIME_FMT "%s", the value after "@" is seconds since the epoch. It sets the
        // start of a clock that then keeps running.
        options.environment["FAKETIME"] = "@" + std::to_string(fakeNow);
        options.environment["FAKETIME_FMT"] = "%s";
        // Monotonic time stays real, so waits and timeouts inside the agent run at normal speed.
        options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
        const char* asan = std::getenv("ASAN_OPTIONS");
        // ASan checks that its runtime comes first in the library order, which the preload breaks.
        // The check is turned off here, appended after any options already set.
        options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        agent_ = sandbox_.StartAgent(std::move(options));
        ASSERT_TRUE(agent_->Started()) << agent_->Error();
    }

    // Standard output alone: it is parsed.
    QueryRun Query(const std::vector<std::string>& arguments) const {
        test_support::ChildOptions options = sandbox_.QueryOptions(arguments);
        // Standard error goes to the test's own, so `output` holds only what orvane-query writes
        // to standard output.
        options.errors = Stream::kInherit;
        const test_support::RunResult run = test_support::Run(std::move(options), 60s);
        return {run.status, run.output};
    }

    // orvane-query with standard output on /dev/full.
    int QueryIntoFullDevice(const std::vector<std::string>& arguments) const {
        test_support::ChildOptions options = sandbox_.QueryOptions(arguments);
        options.output = Stream::kFile;
        // Every write to /dev/full fails for lack of space. These runs show how orvane-query exits
        // when its output cannot be written.
        options.outputPath = "/dev/full";
        options.errors = Stream::kInherit;
        ChildProcess query(std::move(options));
        return query.Wait(60s);
    }

    bool WaitUntilServing() { return sandbox_.WaitUntilAnswering(*agent_); }

    AgentSandbox sandbox_{"orvane-query-e2e"};
    // Initialized after `sandbox_`, which is declared first, so Root() is called on a constructed
    // sandbox.
    const std::filesystem::path root_ = sandbox_.Root();
    // Declared last and also reset in TearDown, so the agent ends before the sandbox does.
    std::unique_ptr<ChildProcess> agent_;
};

TEST_F(QueryEndToEndTest, SummaryOfARealReport) {
    if (!std::filesystem::exists(kFakeTimeLibrary)) GTEST_SKIP() << "libfaketime is not installed";
    // Booted 1 Jul 2005 12:00 UTC, crashed (insertion strings only) 4 Jul
    // 22:00 in the report's time, booted again 5 Jul 00:00 UTC; asked on
    // 5 Jul 12:00 UTC. New York is on daylight saving: every report time is
    // UTC minus one hour.
    ASSERT_TRUE(evtwriter::WriteLog(
        (root_ / "evt" / "System.evt").string(),
        {evtwriter::RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build(),
         evtwriter::RecordBuilder(6005).Time(1120521600).Computer(u"HOST1").Build(),
         evtwriter::RecordBuilder(6008).Time(1120521610).Computer(u"HOST1").Strings({u"10:00:00 PM", u"7/4/2005"}).Build()},
        {}));
    // 1120564800 is 1120219200 plus four days (345600 s): 5 Jul 12:00 UTC, twelve hours after the
    // second boot at 1120521600.
    StartAgent(1120564800);
    ASSERT_TRUE(WaitUntilServing());

    const QueryRun json = Query({"--summary", "--json"});
    ASSERT_EQ(json.status, 0) << json.output;
    const auto reply = nlohmann::json::parse(json.output);
    ASSERT_TRUE(reply.contains("report")) << json.output;
    const auto& summary = reply.at("summary");
    EXPECT_EQ(summary.at("boots"), 2);
    EXPECT_EQ(summary.at("cleanShutdowns"), 0);
    EXPECT_EQ(summary.at("unexpectedShutdowns"), 1);
    EXPECT_EQ(summary.at("firstBoot"), "2005-07-01 11:00:00");
    EXPECT_EQ(summary.at("lastUnexpectedShutdown"), "2005-07-04 22:00:00");
    // 83 h runs from the first boot at 11:00 on 1 Jul to the crash at 22:00 on 4 Jul, report time:
    // 3 days and 11 hours.
    EXPECT_EQ(summary.at("longestUptimeSeconds"), 83 * 3600);
    // The two insertion strings appear joined, with nothing between them.
    EXPECT_EQ(summary.at("unexpected").at(0).at("time"), "10:00:00 PM7/4/2005");
    // The agent's clock runs on from the pinned instant; the one hour down
    // (22:00 to the boot at 23:00) does not.
    const std::string agentTime = summary.at("agentTime");
    // 12:00 UTC less the hour gives 11; the minutes depend on how long the agent has been running.
    EXPECT_EQ(agentTime.substr(0, 13), "2005-07-05 11") << agentTime;
    EXPECT_EQ(summary.at("windowSeconds").get<std::int64_t>() - summary.at("uptimeSeconds").get<std::int64_t>(),
              3600);
    // With one unexpected shutdown, the mean between them equals the whole uptime.
    EXPECT_EQ(summary.at("meanSecondsBetweenUnexpectedShutdowns"), summary.at("uptimeSeconds"));

    const QueryRun text = Query({"--summary"});
    ASSERT_EQ(text.status, 0) << text.output;
    // The observed line is matched only up to "4d 00:", because its minutes move with the agent's
    // clock.
    for (const char* line : {"availability of OrvaneAgent (times: UTC, one hour earlier when daylight saving applied)\n",
                             "boots:                 2\n", "unexpected shutdowns:  1\n",
                             "observed:              from the first boot 2005-07-01 11:00:00, 4d 00:",
                             "longest uptime:        3d 11:00:00 (from 2005-07-01 11:00:00)\n",
                             "  2005-07-04 22:00:00  (\"10:00:00 PM7/4/2005\")\n"}) {
        EXPECT_NE(text.output.find(line), std::string::npos) << line << "\n" << text.output;
    }
    // The fleet view on the local transport: this system, with the same
    // figures as the single-target answer.
    const QueryRun fleet = Query({"--fleet", "--json"});
    ASSERT_EQ(fleet.status, 0) << fleet.output;
    const auto systems = nlohmann::json::parse(fleet.output).at("systems");
    ASSERT_EQ(systems.size(), 1u) << fleet.output;
    // Listed by the library with this system's name, which the local
    // transport takes as its own.
    EXPECT_EQ(systems[0].at("target"), "OrvaneAgent::" + systems[0].at("system").get<std::string>());
    EXPECT_EQ(systems[0].at("status"), "ok");
    for (const char* figure : {"boots", "cleanShutdowns", "unexpectedShutdowns", "lastUnexpectedShutdown"}) {
        EXPECT_EQ(systems[0].at(figure), summary.at(figure)) << figure;
    }
    ASSERT_TRUE(systems[0].at("uptimePercent").is_number()) << fleet.output;
    // Each query reads the agent's running clock afresh, so the percent can shift slightly between
    // the two answers; 0.01 allows for that.
    EXPECT_NEAR(systems[0].at("uptimePercent").get<double>(), summary.at("uptimePercent").get<double>(), 0.01);
    const QueryRun fleetTable = Query({"--fleet"});
    EXPECT_EQ(fleetTable.status, 0);
    // The row shows ok, 2 boots, 0 clean and 1 unexpected shutdown; its last column is the last
    // unexpected shutdown.
    EXPECT_NE(fleetTable.output.find("  ok                   2      0           1    "), std::string::npos)
        << fleetTable.output;
    EXPECT_NE(fleetTable.output.find("  2005-07-04 22:00:00\n"), std::string::npos) << fleetTable.output;

    // With no arguments, the output also states the time convention.
    const QueryRun table = Query({});
    EXPECT_NE(table.output.find("times: UTC, one hour earlier when daylight saving applied\n"), std::string::npos)
        << table.output;

    // SIGTERM must end the agent with status 0 within 30 s.
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(30s), 0);
}

TEST_F(QueryEndToEndTest, ExitStatusesAndUnwritableOutput) {
    if (!std::filesystem::exists(kFakeTimeLibrary)) GTEST_SKIP() << "libfaketime is not installed";
    // A one-boot log gives the agent, once started, a report to answer with.
    ASSERT_TRUE(evtwriter::WriteLog((root_ / "evt" / "System.evt").string(),
                                    {evtwriter::RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build()},
                                    {}));
    // --version and --help succeed without any agent.
    const QueryRun version = Query({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("orvane-query ", 0), 0u) << version.output;
    EXPECT_EQ(Query({"--help"}).status, 0);
    // Status 2 for a bad value, and for --summary and --raw given together.
    EXPECT_EQ(Query({"--code=x"}).status, 2);
    EXPECT_EQ(Query({"--summary", "--raw"}).status, 2);
    // No agent runs yet, so nobody answers within --timeout=2000, and the status is 4.
    EXPECT_EQ(Query({"--target=nobody", "--timeout=2000"}).status, 4);
    // Status 5 when standard output cannot be written, for --help as much as for a failed query.
    EXPECT_EQ(QueryIntoFullDevice({"--help"}), 5);
    EXPECT_EQ(QueryIntoFullDevice({"--json", "--target", "nobody"}), 5);

    StartAgent(1120564800);
    ASSERT_TRUE(WaitUntilServing());
    // The agent answers code 7 with result 3. The JSON is still written, and the exit status is 1.
    const QueryRun other = Query({"--code=7", "--json"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(nlohmann::json::parse(other.output).at("result"), 3) << other.output;
    // --raw succeeds on a normal output, yet gives 5 when its bytes or the summary cannot be
    // written.
    EXPECT_EQ(Query({"--raw"}).status, 0);
    EXPECT_EQ(QueryIntoFullDevice({"--raw"}), 5);
    EXPECT_EQ(QueryIntoFullDevice({"--summary"}), 5);
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(30s), 0);
}

TEST_F(QueryEndToEndTest, FleetRowsForAnAgentWithoutAReportAndForNone) {
    if (!std::filesystem::exists(kFakeTimeLibrary)) GTEST_SKIP() << "libfaketime is not installed";
    // No System.evt: the agent cannot open its log and answers with an
    // empty report.
    const QueryRun none = Query({"--fleet", "--json", "--timeout=2000"});
    // With no agent running yet, no system is listed: an empty "systems" array and status 4, as
    // for an empty fleet.
    EXPECT_EQ(none.status, 4);
    EXPECT_EQ(nlohmann::json::parse(none.output).at("systems").size(), 0u) << none.output;

    StartAgent(1120564800);
    ASSERT_TRUE(WaitUntilServing());
    const QueryRun fleet = Query({"--fleet", "--json"});
    // Now the agent answers but has no report, so its row is "no report" with null figures, and
    // any row that is not ok makes the status 1.
    EXPECT_EQ(fleet.status, 1) << fleet.output;
    const auto row = nlohmann::json::parse(fleet.output).at("systems").at(0);
    EXPECT_EQ(row.at("status"), "no report");
    EXPECT_TRUE(row.at("boots").is_null());
    EXPECT_TRUE(row.at("uptimePercent").is_null());
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(30s), 0);
}

}  // namespace
