// FaultSupport.h - what the fault, load and security tests add to the test
// support library: the fixture (an AgentSandbox per test, the agent and its
// clients), System logs of a given size, and what /proc says about a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentSandbox.h"
#include "RawSocket.h"

namespace fault_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::AgentSandbox;
using test_support::BinaryDirectory;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::ConnectUnix;
using test_support::CountOccurrences;
using test_support::kPatience;
using test_support::kStillRunning;
using test_support::ListenUnix;
using test_support::RunResult;
using test_support::SendAll;
using test_support::Stream;

// VmRSS in KiB and the number of open descriptors of a live process; -1
// when /proc cannot tell.
long ResidentKiB(pid_t pid);
long OpenDescriptors(pid_t pid);
// Connected Unix stream sockets the process holds (listeners left out); -1
// when /proc cannot tell.
long OpenConnections(pid_t pid);
// Open descriptors once the process holds no connection: the message-queue
// library closes a departed peer's connections when its threads see the
// end of stream, a moment after the peer exits, so a count taken at once
// may still include them. -1 when connections remain after `patience`.
long DescriptorsWhenIdle(pid_t pid, std::chrono::milliseconds patience = kPatience);
// Stops the process with SIGSTOP and waits until it is stopped; false when
// it did not stop within the patience.
bool Freeze(pid_t pid);

// System logs. Every record of the availability log qualifies (6005, 6006
// and 6008 in turn); computerLength sets how many characters each record's
// computer name has, which sets how big the report becomes.
bool WriteAvailabilityLog(const std::string& path, std::uint32_t records, std::size_t computerLength = 8);
// `records` records, one in ten qualifying (most of the log is scanned and
// skipped, as on a real machine).
bool WriteMixedLog(const std::string& path, std::uint32_t records);

// Fixture: a sandbox (in memory where it can be), the agent and its clients.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts OrvaneAgent in the sandbox (output to root/agent-N.out) and,
    // unless told otherwise, waits until it answers.
    std::unique_ptr<ChildProcess> StartAgent(const std::map<std::string, std::string>& extraEnvironment = {},
                                             bool waitUntilAnswering = true);
    // orvane-query with these arguments, run to its end.
    RunResult Query(const std::vector<std::string>& arguments, std::chrono::milliseconds patience = kPatience) {
        return sandbox_->Query(arguments, patience);
    }
    std::unique_ptr<ChildProcess> StartQuery(const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& extraEnvironment = {}) {
        return sandbox_->StartQuery(arguments, extraEnvironment);
    }
    // A client program of this directory (fault_client, flood_client) with
    // these arguments, its output on a pipe.
    std::unique_ptr<ChildProcess> StartClient(const std::vector<std::string>& arguments,
                                              const std::string& program = "fault_client");
    // The agent's log as it stands ("" when it cannot be read).
    std::string AgentLog() const { return sandbox_->AgentLog(); }
    // Waits until the agent's log holds `text` at least `count` times.
    bool WaitForLog(const std::string& text, std::size_t count = 1,
                    std::chrono::milliseconds patience = kPatience) const {
        return sandbox_->WaitForLog(text, count, patience);
    }
    // The agent ended by SIGTERM: exit 0 and its last log line written.
    void StopAgentCleanly(ChildProcess& agent);

    std::unique_ptr<AgentSandbox> sandbox_;
    int agentStarts_ = 0;
};

}  // namespace fault_test
