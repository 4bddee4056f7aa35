// Starting and living as a service process: a start that fails leaves the
// running agent's log alone and says why on standard error, the log is never
// reached through a link and survives copy-and-truncate rotation, and the end
// of the session that started the agent (SIGHUP) does not end it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FaultSupport.h"

namespace fault_test {
namespace {

namespace fs = std::filesystem;
using AgentStartTest = AgentTest;

using test_support::ReadFile;

TEST_F(AgentStartTest, ASecondInstanceLeavesTheLiveLogUntouchedAndSaysWhy) {
    ASSERT_TRUE(WriteAvailabilityLog(sandbox_->SystemLogPath(), 3));
    auto live = StartAgent();
    ASSERT_EQ(Query({}).status, 0);
    ASSERT_TRUE(WaitForLog("Processed command code Orvane_COMMAND_ID\n"));
    const std::string before = AgentLog();

    auto second = StartAgent({}, false);
    EXPECT_EQ(second->Wait(), 1);
    const std::string said = ReadFile(sandbox_->Root() + "/agent-2.out");
    EXPECT_NE(said.find("Base Service Node Not Created"), std::string::npos) << said;
    EXPECT_NE(said.find("another agent holds the name (" + sandbox_->EndpointDirectory() + "/OrvaneAgent.sock"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("left untouched"), std::string::npos) << said;
    EXPECT_EQ(AgentLog(), before);

    // The live agent writes on after what it wrote before, without a hole.
    ASSERT_EQ(Query({}).status, 0);
    ASSERT_TRUE(WaitForLog("Processed command code Orvane_COMMAND_ID\n", 2));
    const std::string after = AgentLog();
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(after.find('\0'), std::string::npos);
    StopAgentCleanly(*live);
}

TEST_F(AgentStartTest, CopyAndTruncateRotationLeavesNoHole) {
    ASSERT_TRUE(WriteAvailabilityLog(sandbox_->SystemLogPath(), 3));
    auto agent = StartAgent();
    ASSERT_GT(AgentLog().size(), 100u);
    fs::copy_file(sandbox_->AgentLogPath(), sandbox_->AgentLogPath() + ".1");
    fs::resize_file(sandbox_->AgentLogPath(), 0);
    ASSERT_EQ(Query({}).status, 0);
    ASSERT_TRUE(WaitForLog("Processed command code Orvane_COMMAND_ID\n"));
    const std::string log = AgentLog();
    EXPECT_EQ(log.find('\0'), std::string::npos);
    EXPECT_EQ(log.rfind("=> [", 0), 0u) << log.substr(0, 200);
    StopAgentCleanly(*agent);
}

TEST_F(AgentStartTest, ASymbolicLinkInPlaceOfTheLogIsNeverFollowed) {
    ASSERT_TRUE(WriteAvailabilityLog(sandbox_->SystemLogPath(), 3));
    const std::string victim = sandbox_->Root() + "/victim";
    { std::ofstream(victim) << "keep me"; }
    ASSERT_EQ(symlink(victim.c_str(), sandbox_->AgentLogPath().c_str()), 0);
    auto agent = StartAgent();
    EXPECT_EQ(Query({}).status, 0) << "the agent serves without its log";
    EXPECT_EQ(ReadFile(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(sandbox_->AgentLogPath()));
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
    const std::string said = ReadFile(sandbox_->Root() + "/agent-1.out");
    EXPECT_NE(said.find("log/OrvaneAgent.log"), std::string::npos) << said;
    EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(AgentStartTest, OutlivesTheSessionThatStartedIt) {
    ASSERT_TRUE(WriteAvailabilityLog(sandbox_->SystemLogPath(), 3));
    auto agent = StartAgent();
    agent->Signal(SIGHUP);
    EXPECT_TRUE(sandbox_->WaitUntilAnswering(*agent)) << "the agent did not survive SIGHUP";
    EXPECT_EQ(Query({}).status, 0);
    StopAgentCleanly(*agent);
}

// Every start failure keeps its log text and names the path and the reason
// on standard error.
TEST_F(AgentStartTest, StartFailuresSayWhereAndWhy) {
    // No log directory: the agent runs without its log.
    ASSERT_TRUE(WriteAvailabilityLog(sandbox_->SystemLogPath(), 3));
    fs::remove_all(sandbox_->LogDirectory());
    auto agent = StartAgent();
    // The System log goes away: the scan's failure is said too.
    fs::remove(sandbox_->SystemLogPath());
    EXPECT_EQ(Query({}).status, 0);
    StopAgentCleanly(*agent);
    std::string said = ReadFile(sandbox_->Root() + "/agent-1.out");
    EXPECT_NE(said.find("cannot open log " + sandbox_->WorkDirectory() + "/../log/OrvaneAgent.log: "
                        "No such file or directory"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("OpenEventLog: cannot open " + sandbox_->SystemLogPath() + ": file not found"),
              std::string::npos)
        << said;

    // An endpoint directory open to everyone is refused.
    const std::string open = sandbox_->Root() + "/open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    auto refused = StartAgent({{"DIVIZE_DIR", open}}, false);
    EXPECT_EQ(refused->Wait(), 1);
    said = ReadFile(sandbox_->Root() + "/agent-2.out");
    EXPECT_NE(said.find("Base Service Node Not Created: the message-queue library refused node \"OrvaneAgent\" in " +
                        open + ": the directory was refused"),
              std::string::npos)
        << said;

    // A message-queue library without a required entry: the program, its
    // text library and that variant in a directory of their own.
    const std::string bin = sandbox_->Root() + "/bin";
    fs::create_directory(bin);
    fs::copy_file(BinaryDirectory() + "/OrvaneAgent", bin + "/OrvaneAgent");
    fs::copy_file(BinaryDirectory() + "/libdozivo32.so", bin + "/libdozivo32.so");
    fs::copy_file(BinaryDirectory() + "/variants/nodelete/libdivize32.so", bin + "/libdivize32.so");
    ChildOptions options;
    options.argv = {bin + "/OrvaneAgent"};
    options.output = Stream::kPipe;
    options.errors = Stream::kStdout;
    auto unbound = sandbox_->StartAgent(std::move(options));
    said = unbound->ReadAll();
    EXPECT_EQ(unbound->Wait(), 1);
    EXPECT_NE(said.find("Base Service Node Not Created: the message-queue library " + bin +
                        "/libdivize32.so lacks the entry DeleteSvcNode"),
              std::string::npos)
        << said;
}

TEST_F(AgentStartTest, TheQueryToolNamesTheEndpointDirectoryItUsed) {
    RunResult result = Query({"--target", "nobody", "--timeout", "3000"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.output.find("not reachable in " + sandbox_->EndpointDirectory()), std::string::npos)
        << result.output;

    // An endpoint directory the library refuses: open to everyone.
    const std::string open = sandbox_->Root() + "/open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    auto query = StartQuery({"--code", "7"}, {{"DIVIZE_DIR", open}});
    const std::string said = query->ReadAll();
    EXPECT_EQ(query->Wait(), 4);
    EXPECT_NE(said.find("cannot register node orvane-query."), std::string::npos) << said;
    EXPECT_NE(said.find(" in " + open), std::string::npos) << said;
}

}  // namespace
}  // namespace fault_test
