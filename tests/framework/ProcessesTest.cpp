// Nodes in separate processes, and the orvane-query client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "ChildProcess.h"
#include "NodeTestSupport.h"
#include "ScratchDir.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// The exact bytes `--raw` must print. The expected string is built with sizeof because the array
// starts with, and contains, zero bytes; read as a C string it would be empty.
const unsigned char kReport[] = {0x00, 0x01, '\n', '\r', 0xFF, 'O', 'K', 0x00, 0x7F, 0x80};

class ProcessesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test_support::UsePrivateDivizeDir(); }

    // Starts a test node and waits until it is registered.
    static std::unique_ptr<ChildProcess> StartNode(const std::string& name, const char* mode) {
        // Runs framework_test_node from the build directory with the node name and mode. Output is
        // piped so the "ready" line can be read, within 20 s. Failures use EXPECT, so the child is
        // still returned and can be stopped.
        test_support::ChildOptions options;
        options.argv = {test_support::BinaryDirectory() + "/framework_test_node", name, mode};
        options.output = test_support::Stream::kPipe;
        auto child = std::make_unique<ChildProcess>(std::move(options));
        EXPECT_TRUE(child->Started()) << child->Error();
        EXPECT_EQ(child->ReadLine(20s).value_or("<nothing>"), "ready");
        return child;
    }
    // Expects the node to exit with status 0 within 20 s of SIGTERM.
    static void Stop(ChildProcess& child) {
        child.Signal(SIGTERM);
        EXPECT_EQ(child.Wait(20s), 0);
    }
    struct QueryResult {
        int status;
        std::string out;
    };
    // Puts the orvane-query path in front of the given arguments. Returns the exit status and the
    // captured output, with a 60 s limit on the run.
    static QueryResult Query(std::vector<std::string> args) {
        args.insert(args.begin(), test_support::BinaryDirectory() + "/orvane-query");
        test_support::ChildOptions options;
        options.argv = std::move(args);
        test_support::RunResult run = test_support::Run(std::move(options), 60s);
        return {run.status, std::move(run.output)};
    }
    // The pid suffix keeps node names of concurrent test processes apart, e.g. "echo.1234".
    static std::string Unique(const char* base) {
        return std::string(base) + "." + std::to_string(getpid());
    }
};

TEST_F(ProcessesTest, RequestAndReplyBetweenTwoProcesses) {
    const std::string name = Unique("echo");
    auto server = StartNode(name, "echo");
    {
        ServiceNode client(Unique("client").c_str(), 0, 1);
        ASSERT_EQ(client.IsConnected(), 1);
        // Code 21 comes back as 121. The 100000-byte second parameter checks that a large item
        // returns with its full length.
        node_test::CountingCommand command(21);
        command.SetRemoteName(name.c_str());
        command.AddParameter("first", 5);
        command.AddParameter(std::string(100000, 'x').data(), 100000);
        client.SendCommandAndWait(&command);
        EXPECT_EQ(command.completions.load(), 1);
        EXPECT_EQ(command.GetResult(), 121);
        ASSERT_EQ(command.GetReplyCount(), 2u);
        EXPECT_EQ(std::string(static_cast<const char*>(command.GetReply(0)), 5), "first");
        EXPECT_EQ(command.GetReplyLength(1), 100000u);
    }
    Stop(*server);
}

TEST_F(ProcessesTest, TimeoutWithAPeerThatNeverAnswers) {
    const std::string name = Unique("silent");
    auto silent = StartNode(name, "silent");
    {
        ServiceNode client(Unique("waiter").c_str(), 0, 1);
        node_test::CountingCommand command(13);
        command.SetRemoteName(name.c_str());
        // The peer never answers, so after 300 ms the command completes once with kResultTimedOut.
        command.SetTimeoutMs(300);
        client.SendCommandAndWait(&command);
        EXPECT_EQ(command.GetResult(), kResultTimedOut);
        EXPECT_EQ(command.completions.load(), 1);
    }
    const auto result = Query({"--target", name, "--timeout", "300"});
    // For the query tool, a timeout means exit status 3 with nothing printed.
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "");
    Stop(*silent);
}

TEST_F(ProcessesTest, QueryExitStatusesAndOutputs) {
    const std::string name = Unique("agent");
    auto server = StartNode(name, "echo");

    // The statuses traced below are: 0 success, 1 a non-zero result (code 7 gives result 3), 2
    // usage errors, 3 timeout and 4 unreachable.
    auto ok = Query({"--target", name});
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.out.find("result: 0\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("items: 1\n"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("item 0: 10 bytes"), std::string::npos) << ok.out;

    auto raw = Query({"--target", name, "--raw"});
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, std::string(reinterpret_cast<const char*>(kReport), sizeof kReport));

    auto json = Query({"--json", "--target", name, "--code", "7"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"target\":\"" + name + "\",\"code\":7,\"result\":3,\"items\":[]}\n");

    // An unknown target gives 4 even with a long timeout, so it is not reported as a timeout.
    auto nobody = Query({"--target", "nobody", "--timeout", "600000"});
    EXPECT_EQ(nobody.status, 4);
    auto nobodyJson = Query({"--target", "nobody", "--json"});
    EXPECT_EQ(nobodyJson.status, 4);
    EXPECT_NE(nobodyJson.out.find("\"error\":\"unreachable\""), std::string::npos) << nobodyJson.out;

    for (const auto& usage : std::vector<std::vector<std::string>>{
             {"--code"}, {"--code", "12x"}, {"--timeout", "-1"}, {"--json", "--raw"}, {"--bogus"},
             {"--target", ""}, {"--code", "4294967296"}}) {
        EXPECT_EQ(Query(usage).status, 2) << usage[0];
    }
    auto help = Query({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    Stop(*server);
}

// A 0 from HandleCommand or from OnTimer ends Run: the process ends by
// itself with status 0, after answering the request that asked for it.
TEST_F(ProcessesTest, ZeroFromHandleCommandOrOnTimerEndsRun) {
    const std::string name = Unique("quitter");
    // In "quit" mode, code 99 is still answered, with 199, before the child leaves Run and exits
    // with 0.
    auto quitter = StartNode(name, "quit");
    {
        ServiceNode client(Unique("asker").c_str(), 0, 1);
        node_test::CountingCommand command(99);
        command.SetRemoteName(name.c_str());
        command.SetTimeoutMs(30000);
        client.SendCommandAndWait(&command);
        EXPECT_EQ(command.GetResult(), 199);
    }
    EXPECT_EQ(quitter->Wait(30s), 0) << "Run did not end";

    // "timerquit" ends by itself without any request.
    auto timed = StartNode(Unique("timed"), "timerquit");
    EXPECT_EQ(timed->Wait(30s), 0) << "Run did not end";
}

// A synchronous send from inside HandleCommand completes with the reply, or
// with its timeout when the peer never answers; an event wait on the Run
// thread ends with the timeout. The node keeps serving and SIGTERM still
// ends it.
TEST_F(ProcessesTest, SynchronousSendFromInsideHandleCommandCompletes) {
    const std::string echoName = Unique("inner-echo");
    const std::string silentName = Unique("inner-silent");
    const std::string relayName = Unique("relay");
    auto echo = StartNode(echoName, "echo");
    auto silent = StartNode(silentName, "silent");
    auto relay = StartNode(relayName, "relay");
    {
        ServiceNode client(Unique("outer").c_str(), 0, 1);
        struct Case {
            std::int32_t code;
            std::string target;
            std::int32_t expected;
        };
        // The relay forwards the code to the target named in the parameter. Code 21 to the echo
        // node yields 3, while every other case yields kResultTimedOut, including code 22 to the
        // echo node. The last case repeats the first to show the relay still serves after the
        // timeouts.
        for (const Case& c : {Case{21, echoName, 3}, Case{21, silentName, kResultTimedOut},
                              Case{22, silentName, kResultTimedOut}, Case{22, echoName, kResultTimedOut},
                              Case{21, echoName, 3}}) {
            SCOPED_TRACE(std::to_string(c.code) + " to " + c.target);
            node_test::CountingCommand command(c.code);
            command.SetRemoteName(relayName.c_str());
            // The outer wait of 60 s stays far above any inner timeout, so the result seen here is
            // the relay's answer.
            command.SetTimeoutMs(60000);
            // The target name is sent without a terminating zero; its length is given explicitly.
            command.AddParameter(c.target.data(), static_cast<std::uint32_t>(c.target.size()));
            client.SendCommandAndWait(&command);
            EXPECT_EQ(command.completions.load(), 1);
            EXPECT_EQ(command.GetResult(), c.expected);
        }
    }
    Stop(*relay);
    Stop(*silent);
    Stop(*echo);
}

}  // namespace
