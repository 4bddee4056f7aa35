// The signals go to a child process, never to the test runner.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr auto kWait = 20s;   // bound for every wait on the child

// The signal child in `mode`, its standard output on a pipe.
std::unique_ptr<ChildProcess> StartChild(const char* mode) {
    test_support::ChildOptions options;
    options.argv = {SIGNAL_CHILD_PATH, mode};
    options.output = test_support::Stream::kPipe;
    return std::make_unique<ChildProcess>(std::move(options));
}

}  // namespace

TEST(TerminationSignalsTest, SigtermAndSigintPostQuitToTheThread) {
    for (int signal : {SIGTERM, SIGINT}) {
        const auto child = StartChild("wait");
        ASSERT_TRUE(child->Started()) << child->Error();
        ASSERT_EQ(child->ReadLine(kWait), "ready");
        ASSERT_TRUE(child->Signal(signal));
        EXPECT_EQ(child->ReadLine(kWait), "quit") << "signal " << signal;
        EXPECT_EQ(child->Wait(kWait), 0) << "the process ends normally after the quit message";
    }
}

TEST(TerminationSignalsTest, NormalExitStopsTheSignalThread) {
    const auto child = StartChild("exit");
    ASSERT_TRUE(child->Started()) << child->Error();
    EXPECT_EQ(child->Wait(kWait), 0);
}
