/*
 * Builds and drives the sandbox. The constructor adds the work, log and evt directories under the
 * scratch root. Each child then gets Environment() merged into its ChildOptions, through
 * StartAgent for the agent and through QueryOptions for orvane-query. WaitUntilAnswering and
 * WaitForLog poll against a deadline, the first by running queries and the second by rereading the
 * agent's log.
 */
#include "AgentSandbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {

using Clock = std::chrono::steady_clock;

// root_ is built in the initializer list, so Root() is ready for the loop; mkdir fails on a path
// that already exists, and the first failure throws.
AgentSandbox::AgentSandbox(std::string_view prefix, ScratchPlace place) : root_(prefix, place) {
    for (const char* sub : {"/work", "/log", "/evt"}) {
        const std::string path = Root() + sub;
        if (mkdir(path.c_str(), 0700) != 0) {
            throw std::runtime_error("cannot make the sandbox directory " + path + ": " + std::strerror(errno));
        }
    }
}

std::map<std::string, std::string> AgentSandbox::Environment() const {
    return {{"DIVIZE_DIR", EndpointDirectory()},
            {"EVENTLOG_DIR", EventLogDirectory()},
            {"ORVANE_WTMP", Root() + "/no-wtmp"}};
}

// The caller's unset names are dropped from the sandbox variables, and the caller's own values are
// then set over them. For example, unset {ORVANE_WTMP} with DIVIZE_DIR=/x gives a child with the
// usual EVENTLOG_DIR, DIVIZE_DIR=/x and no ORVANE_WTMP.
std::unique_ptr<ChildProcess> AgentSandbox::StartAgent(ChildOptions options) const {
    if (options.argv.empty()) options.argv = {BinaryDirectory() + "/OrvaneAgent"};
    if (options.workingDirectory.empty()) options.workingDirectory = WorkDirectory();
    std::map<std::string, std::string> environment = Environment();
    for (const std::string& name : options.unset) environment.erase(name);
    for (auto& [name, value] : options.environment) environment[name] = std::move(value);
    options.environment = std::move(environment);
    return std::make_unique<ChildProcess>(std::move(options));
}

bool AgentSandbox::WaitUntilAnswering(ChildProcess& agent, std::chrono::milliseconds patience) const {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        // Exit status 1 counts as an answer. On any other result the agent is checked, so an agent
        // that has ended gives false at once instead of after the whole patience. The deadline is
        // checked only between queries, so the wait can run past `patience` by one query.
        if (Query({"--code", "7", "--timeout", "2000"}).status == 1) return true;
        if (!agent.Running()) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

int AgentSandbox::StopAgent(ChildProcess& agent, int signal, std::chrono::milliseconds patience) {
    agent.Signal(signal);
    return agent.Wait(patience);
}

ChildOptions AgentSandbox::QueryOptions(const std::vector<std::string>& arguments,
                                        const std::map<std::string, std::string>& extraEnvironment) const {
    ChildOptions options;
    options.argv = {BinaryDirectory() + "/orvane-query"};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.environment = Environment();
    for (const auto& [name, value] : extraEnvironment) options.environment[name] = value;
    options.output = Stream::kPipe;
    // Standard error is put on standard output, so one pipe carries both streams and the result
    // holds them together.
    options.errors = Stream::kStdout;
    return options;
}

std::unique_ptr<ChildProcess> AgentSandbox::StartQuery(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extraEnvironment) const {
    return std::make_unique<ChildProcess>(QueryOptions(arguments, extraEnvironment));
}

RunResult AgentSandbox::Query(const std::vector<std::string>& arguments, std::chrono::milliseconds patience) const {
    return Run(QueryOptions(arguments), patience);
}

std::string AgentSandbox::AgentLog() const { return ReadFile(AgentLogPath()); }

bool AgentSandbox::WaitForLog(const std::string& text, std::size_t count, std::chrono::milliseconds patience) const {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        // The log is checked before the deadline, so even a zero patience gives one look.
        if (CountOccurrences(AgentLog(), text) >= count) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::size_t CountOccurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search resumes after each match, so overlaps don't count: "aaaa" holds "aa" twice.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

}  // namespace test_support
