// The real OrvaneAgent and orvane-query as processes: start-up, shutdown on
// the quit message, and the availability report byte for byte with the
// time pinned by libfaketime and the zone by TZ.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AgentSandbox.h"
#include "EvtWriter.h"
#include "Host1Report.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using test_support::AgentSandbox;
using test_support::BinaryDirectory;
using test_support::ChildProcess;
using test_support::kHost1Entries;
using test_support::kStillRunning;
using test_support::ReadFile;
using test_support::Stream;
using test_support::UnpackAscii;

// Preloaded into the agent only when StartAgent is given a fake instant; the summer and winter
// test skips when this file is absent.
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Each test gets its own sandbox tree under root_; agent_ holds the latest agent started, and
// StartAgent overwrites it.
class AgentEndToEndTest : public ::testing::Test {
protected:
    // The agent goes before the tree it runs in.
    void TearDown() override { agent_.reset(); }

    // Starts the agent in work/ (or `workingDirectory`), optionally with the
    // clock starting at `fakeNow`.
    void StartAgent(std::optional<std::int64_t> fakeNow = std::nullopt, std::filesystem::path program = {},
                    std::filesystem::path workingDirectory = {}) {
        test_support::ChildOptions options;
        if (!program.empty()) options.argv = {program.string()};
        options.workingDirectory = workingDirectory.string();
        // The zone is fixed, so whether daylight saving is on at an instant is fixed too:
        // 1120219200 is 12:00 UTC on 1 July 2005 and the summer case expects 11:00, while
        // 1105790400 is 12:00 UTC on 15 January and the winter case expects 12:00.
        options.environment["TZ"] = "America/New_York";
        if (fakeNow) {
            options.environment["LD_PRELOAD"] = kFakeTimeLibrary;
            // The "@" form starts the clock at that epoch second and lets it run on, which is why
            // the report test allows for elapsed time; the monotonic clock stays real.
            options.environment["FAKETIME"] = "@" + std::to_string(*fakeNow);
            options.environment["FAKETIME_FMT"] = "%s";
            options.environment["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
            // ASan refuses to run when another library is preloaded ahead of it, so its link-order
            // check is turned off, and any options already set are kept ahead of it.
            const char* asan = std::getenv("ASAN_OPTIONS");
            options.environment["ASAN_OPTIONS"] =
                std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
        }
        agent_ = sandbox_.StartAgent(std::move(options));
        // A failed assertion here returns only from this helper; the test is marked failed and
        // goes on.
        ASSERT_TRUE(agent_->Started()) << agent_->Error();
    }

    // Runs orvane-query with the arguments; returns its exit status.
    int Query(std::vector<std::string> arguments, std::string* output = nullptr) {
        // Standard output alone: the report's bytes are compared.
        test_support::ChildOptions options = sandbox_.QueryOptions(arguments);
        options.errors = Stream::kInherit;
        test_support::RunResult run = test_support::Run(std::move(options), 60s);
        if (output != nullptr) *output = std::move(run.output);
        return run.status;
    }

    // Waits until the agent's node answers (result 3 for code 7).
    bool WaitUntilServing() { return sandbox_.WaitUntilAnswering(*agent_); }

    // Sends SIGTERM and waits up to 30 seconds; every test expects exit status 0 from a clean
    // stop.
    int StopAgent() { return AgentSandbox::StopAgent(*agent_, SIGTERM, 30s); }

    // Writes the one System log record the other tests look for: event 6005 from HOST1 at
    // 1120219200, which the table shows as Friday July 01 2005 11:00:00.
    void WriteHost1Log() {
        ASSERT_TRUE(evtwriter::WriteLog((root_ / "evt" / "System.evt").string(),
                                        {evtwriter::RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build()},
                                        {}));
    }

    // Declared before root_, which is initialized from it; members are initialized in declaration
    // order.
    AgentSandbox sandbox_{"orvane-e2e"};
    const std::filesystem::path root_ = sandbox_.Root();
    std::unique_ptr<ChildProcess> agent_;
};

// With only WriteHost1Log before it, the agent starts from the sandbox defaults, so this checks
// the log and socket paths the other tests rely on.
TEST_F(AgentEndToEndTest, StartsRegistersAndQuitsOnTheQuitMessage) {
    WriteHost1Log();
    StartAgent();
    // The socket exists only while the agent serves; it is checked again after the stop.
    ASSERT_TRUE(WaitUntilServing());
    EXPECT_TRUE(std::filesystem::exists(sandbox_.EndpointDirectory() + "/OrvaneAgent.sock"));

    const std::string log = ReadFile(root_ / "log" / "OrvaneAgent.log");
    const std::string firstLine = log.substr(0, log.find('\n') + 1);
    // The trace strings are written with no separators, so the first line is this prefix followed
    // by the host name from gethostname.
    const std::string prefix = "Starting, file is open!Before WSAStartup!in else WSAStartuphostName=";
    EXPECT_EQ(firstLine.rfind(prefix, 0), 0u) << firstLine;
    // Zeroed, and one byte is kept back, so the name stays terminated even if gethostname
    // truncates it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(firstLine, prefix + host + "\n");
    EXPECT_EQ(log.substr(firstLine.size()).rfind(
                  "in else WSAStartup, after WSACleanupin Initin Init, after sLock createin Init, after "
                  "sLock.lockin Init, in if IsLockedin Init, after unlockin Init, return=> [",
                  0),
              0u)
        << log;

    EXPECT_EQ(StopAgent(), 0);
    const std::string final = ReadFile(root_ / "log" / "OrvaneAgent.log");
    const std::string ending = "Finished processing commands\n";
    ASSERT_GE(final.size(), ending.size());
    EXPECT_EQ(final.substr(final.size() - ending.size()), ending);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.EndpointDirectory() + "/OrvaneAgent.sock"));

    // A second start truncates the log.
    StartAgent();
    ASSERT_TRUE(WaitUntilServing());
    EXPECT_EQ(StopAgent(), 0);
    const std::string second = ReadFile(root_ / "log" / "OrvaneAgent.log");
    // find gives the first occurrence; it equals the position of the final line only if the marker
    // appears once, so nothing from the first run remains.
    EXPECT_EQ(second.find("Finished processing commands\n"), second.size() - ending.size());
}

TEST_F(AgentEndToEndTest, WorkedExampleReportIsByteExactInSummerAndWinter) {
    if (!std::filesystem::exists(kFakeTimeLibrary)) GTEST_SKIP() << "libfaketime is not installed";
    WriteHost1Log();
    struct Season {
        std::int64_t now;
        const char* digits;  // the agent's time, UTC minus one hour while daylight saving is on
    };
    // Summer is 12:00 UTC on 1 July and winter is 12:00 UTC on 15 January; digits are
    // YYYYMMDDhhmmss.
    for (const Season season : {Season{1120219200, "20050701110000"}, Season{1105790400, "20050115120000"}}) {
        SCOPED_TRACE(season.digits);
        StartAgent(season.now);
        ASSERT_TRUE(WaitUntilServing());
        std::string raw;
        ASSERT_EQ(Query({"--raw"}, &raw), 0);
        // The raw reply is 58 bytes: 43 that must match kHost1Entries, 14 packed digits of the
        // agent's time at offset 43, and a final NUL.
        ASSERT_EQ(raw.size(), 58u);
        EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 43), kHost1Entries);
        EXPECT_EQ(raw.back(), '\0');
        // The agent's clock has run on from the pinned instant since it started.
        const std::string digits = UnpackAscii(raw.substr(43, 14));
        // The first ten digits (year to hour) must match; the last four, minutes and seconds read
        // as a number, must stay below 200, so 0000 through 0159, allowing under two minutes of
        // elapsed clock.
        EXPECT_EQ(digits.substr(0, 10), std::string(season.digits).substr(0, 10)) << digits;
        EXPECT_LT(std::stoll(digits.substr(10)), std::stoll(std::string(season.digits).substr(10)) + 200) << digits;

        std::string table;
        ASSERT_EQ(Query({}, &table), 0);
        EXPECT_NE(table.find("6005    started              HOST1     Friday July 01 2005 11:00:00\n"),
                  std::string::npos)
            << table;
        EXPECT_EQ(StopAgent(), 0);
    }
}

// Standard error goes to a file, so everything the agent writes there can be compared whole.
TEST_F(AgentEndToEndTest, NamesItsSystemLogSourceOnceAtStart) {
    WriteHost1Log();
    const std::filesystem::path errors = root_ / "agent.err";
    test_support::ChildOptions options;
    options.errors = Stream::kFile;
    options.errorsPath = errors.string();
    agent_ = sandbox_.StartAgent(std::move(options));
    ASSERT_TRUE(agent_->Started()) << agent_->Error();
    ASSERT_TRUE(WaitUntilServing());
    // Before any request, and not again for the requests.
    const std::string line = "event log: System log from " + (root_ / "evt" / "System.evt").string() + ": 1 record\n";
    // Read before any query, then again after two queries and the stop: the content must stay this
    // one line.
    EXPECT_EQ(ReadFile(errors), line);
    EXPECT_EQ(Query({"--code", "13"}), 0);
    EXPECT_EQ(Query({"--code", "13"}), 0);
    EXPECT_EQ(StopAgent(), 0);
    EXPECT_EQ(ReadFile(errors), line);
}

// With log/ removed, the agent still serves queries and does not create the directory again.
TEST_F(AgentEndToEndTest, RunsWithoutALogDirectory) {
    WriteHost1Log();
    std::filesystem::remove_all(root_ / "log");
    StartAgent();
    ASSERT_TRUE(WaitUntilServing());
    std::string json;
    EXPECT_EQ(Query({"--json"}, &json), 0);
    EXPECT_NE(json.find("\"computer\":\"HOST1\""), std::string::npos) << json;
    EXPECT_EQ(StopAgent(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ / "log"));
}

TEST_F(AgentEndToEndTest, LibraryWithoutARequiredEntryEndsTheProcess) {
    // A copy of the program beside a message-queue library that lacks
    // DeleteSvcNode: the program starts (the load-time entries are there),
    // the binding fails, and the node is never created.
    const std::filesystem::path bin = root_ / "bin";
    std::filesystem::create_directory(bin);
    const std::filesystem::path programs = BinaryDirectory();
    std::filesystem::copy_file(programs / "OrvaneAgent", bin / "OrvaneAgent");
    std::filesystem::copy_file(programs / "libdozivo32.so", bin / "libdozivo32.so");
    std::filesystem::copy_file(programs / "variants" / "nodelete" / "libdivize32.so",
                               bin / "libdivize32.so");
    std::filesystem::create_directory(bin / "work");
    std::filesystem::create_directory(bin / "log");

    // work/ and log/ are made beside the copy, and the log is read from bin/log after the process
    // ends.
    StartAgent(std::nullopt, bin / "OrvaneAgent", bin / "work");
    // Exit status 1 with "in Init, return" logged and no socket: the program ran Init, then ended
    // before creating its node.
    EXPECT_EQ(agent_->Wait(30s), 1);
    const std::string log = ReadFile(bin / "log" / "OrvaneAgent.log");
    EXPECT_NE(log.find("in Init, return"), std::string::npos) << log;
    EXPECT_EQ(log.find("Finished processing commands"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.EndpointDirectory() + "/OrvaneAgent.sock"));
}

TEST_F(AgentEndToEndTest, MissingMessageQueueLibraryStopsTheProgramFromStarting) {
    const std::filesystem::path bin = root_ / "bin";
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(std::filesystem::path(BinaryDirectory()) / "OrvaneAgent", bin / "OrvaneAgent");
    std::filesystem::copy_file(std::filesystem::path(BinaryDirectory()) / "libdozivo32.so", bin / "libdozivo32.so");
    // No libdivize32.so is copied; the nonzero status and the absence of a log in root_/log show
    // the program got no further.
    StartAgent(std::nullopt, bin / "OrvaneAgent", root_ / "work");
    const int status = agent_->Wait(30s);
    ASSERT_NE(status, kStillRunning);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(std::filesystem::exists(root_ / "log" / "OrvaneAgent.log"));
}

TEST_F(AgentEndToEndTest, QueryExitStatuses) {
    WriteHost1Log();
    // Without an agent, a missing target gives 4, and --code with no value is a usage error,
    // giving 2.
    EXPECT_EQ(Query({"--target", "nobody"}), 4);
    EXPECT_EQ(Query({"--code"}), 2);
    StartAgent();
    ASSERT_TRUE(WaitUntilServing());
    std::string text;
    // Code 7 answers with result 3, the same answer WaitUntilServing waits for, and the tool exits
    // 1 for it.
    EXPECT_EQ(Query({"--code", "7"}, &text), 1);
    EXPECT_NE(text.find("result: 3"), std::string::npos) << text;
    EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
}  // namespace e2e
