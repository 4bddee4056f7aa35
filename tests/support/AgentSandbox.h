// AgentSandbox.h - the real OrvaneAgent in a scratch tree of its own, and
// orvane-query beside it.
//
// The tree, removed afterwards (see ScratchDir for keeping it):
//   root/          mode 0700
//   root/divize    DIVIZE_DIR, the endpoint directory (made by the
//                  message-queue library, not here)
//   root/work      the agent's working directory; root/log (its ../log)
//                  holds OrvaneAgent.log
//   root/evt       EVENTLOG_DIR; the System log is root/evt/System.evt
// Children get that environment explicitly (Environment()); this process's
// own environment is left alone. ORVANE_WTMP names a file that does not
// exist, so the System log never comes from this machine's wtmp.
//
// Programs come from BinaryDirectory(). An AgentSandbox and the children
// it starts are used from one thread; the agent goes before the tree.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScratchDir.h"

namespace test_support {

class AgentSandbox {
public:
    // Makes the tree; throws std::runtime_error (path and reason) when it
    // cannot.
    explicit AgentSandbox(std::string_view prefix = "orvane-agent", ScratchPlace place = ScratchPlace::kTemporary);
    AgentSandbox(const AgentSandbox&) = delete;
    AgentSandbox& operator=(const AgentSandbox&) = delete;

    const std::string& Root() const { return root_.Path(); }
    std::string EndpointDirectory() const { return Root() + "/divize"; }
    std::string WorkDirectory() const { return Root() + "/work"; }
    std::string LogDirectory() const { return Root() + "/log"; }
    std::string AgentLogPath() const { return Root() + "/log/OrvaneAgent.log"; }
    std::string EventLogDirectory() const { return Root() + "/evt"; }
    std::string SystemLogPath() const { return Root() + "/evt/System.evt"; }
    // DIVIZE_DIR, EVENTLOG_DIR and ORVANE_WTMP for every child of the sandbox.
    std::map<std::string, std::string> Environment() const;

    // Starts the agent; Started() on the result says whether it was. In
    // `options`, an empty argv means BinaryDirectory()/OrvaneAgent, an empty
    // working directory WorkDirectory(), and the environment is set over
    // Environment().
    std::unique_ptr<ChildProcess> StartAgent(ChildOptions options = {}) const;
    // True once the agent's node answers a code-7 query (result 3, exit
    // status 1) within `patience`; false as soon as `agent` has ended.
    bool WaitUntilAnswering(ChildProcess& agent, std::chrono::milliseconds patience = kPatience) const;
    // Asks the agent to stop (SIGTERM, or SIGINT) and waits for its status.
    static int StopAgent(ChildProcess& agent, int signal, std::chrono::milliseconds patience = kPatience);

    // orvane-query with these arguments and the sandbox's environment.
    ChildOptions QueryOptions(const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& extraEnvironment = {}) const;
    std::unique_ptr<ChildProcess> StartQuery(const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& extraEnvironment = {}) const;
    // Run to its end, standard output and error captured together.
    RunResult Query(const std::vector<std::string>& arguments, std::chrono::milliseconds patience = kPatience) const;

    // The agent's log as it stands ("" when it cannot be read).
    std::string AgentLog() const;
    // Waits until the agent's log holds `text` at least `count` times.
    bool WaitForLog(const std::string& text, std::size_t count = 1,
                    std::chrono::milliseconds patience = kPatience) const;

private:
    ScratchDir root_;
};

// How often `what` occurs in `text` (without overlaps).
std::size_t CountOccurrences(const std::string& text, const std::string& what);

}  // namespace test_support
