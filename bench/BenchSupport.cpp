/*
 * Implements the shared benchmark helpers: child processes run to their end, an agent started in a
 * sandbox and stopped with SIGTERM on destruction, a thread polling a process's resident memory
 * for its peak, and statistics, formatting and table-row helpers. Setup failures print a "bench:"
 * line to standard error and exit with status 1 instead of returning an error.
 */
#include "BenchSupport.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bench {

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void MakeDirectory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) {
        std::fprintf(stderr, "bench: cannot create %s: %s\n", path.c_str(), error.message().c_str());
        std::exit(1);
    }
}

int RunChild(ChildOptions options, int timeoutMs) {
    // Inherited output goes to the null stream so a child never writes into the printed table; an
    // explicit pipe or file is kept.
    if (options.output == test_support::Stream::kInherit) options.output = test_support::Stream::kNull;
    // The name is taken before the options are moved into the child, so later messages can still
    // show it.
    const std::string program = options.argv.empty() ? std::string("(nothing)") : options.argv[0];
    test_support::ChildProcess child(std::move(options));
    if (!child.Started()) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", program.c_str(), child.Error().c_str());
        std::exit(1);
    }
    const int status = child.Wait(std::chrono::milliseconds(timeoutMs));
    // Statuses 126 and 127 are treated as the program not being runnable, so the benchmark exits
    // instead of reporting them as results.
    if (status == 126 || status == 127) {
        std::fprintf(stderr, "bench: cannot run %s\n", program.c_str());
        std::exit(1);
    }
    return status == test_support::kStillRunning ? -1 : status;
}

int RunChild(const std::vector<std::string>& argv, ChildOptions options, int timeoutMs) {
    options.argv = argv;
    return RunChild(std::move(options), timeoutMs);
}

AgentProcess::AgentProcess(const test_support::AgentSandbox& sandbox, const std::string& eventLogDir, bool withLog,
                           const std::map<std::string, std::string>& extraEnvironment) {
    // With withLog false the log directory is removed before the start, so the agent writes no
    // log.
    if (!withLog) std::filesystem::remove_all(sandbox.LogDirectory());
    ChildOptions options;
    options.environment = extraEnvironment;
    options.environment["EVENTLOG_DIR"] = eventLogDir;
    options.output = test_support::Stream::kNull;
    agent_ = sandbox.StartAgent(std::move(options));
    if (!agent_->Started()) {
        std::fprintf(stderr, "bench: cannot start the agent: %s\n", agent_->Error().c_str());
        std::exit(1);
    }
    if (!sandbox.WaitUntilAnswering(*agent_)) {
        std::fprintf(stderr, "bench: the agent in %s did not start\n", sandbox.Root().c_str());
        std::exit(1);
    }
}

AgentProcess::~AgentProcess() {
    // StopAgent waits up to 10 s after SIGTERM; kStillRunning means the agent outlived that wait.
    if (test_support::AgentSandbox::StopAgent(*agent_, SIGTERM, std::chrono::seconds(10)) == test_support::kStillRunning) {
        std::fprintf(stderr, "bench: the agent had to be killed\n");
    }
}

MemorySampler::MemorySampler(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            const long kb = StatusKiB(pid_, "VmRSS");
            // Only this thread stores peakKb_, so the separate load and store cannot lose a larger
            // value.
            if (kb > peakKb_.load()) peakKb_.store(kb);
            // A poll with no descriptors is a 2 ms sleep between samples.
            poll(nullptr, 0, 2);
        }
    });
}

MemorySampler::~MemorySampler() {
    stop_.store(true);
    thread_.join();
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank, and an empty list gives 0. For example, 4 values at 0.5 give
    // 1.5, which rounds to index 2, the third smallest.
    const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[index];
}

std::string FormatDuration(double seconds) {
    char text[32];
    // The first matching threshold picks the unit. For example, 0.00042 s becomes "420.00 us".
    if (seconds < 1e-6) {
        std::snprintf(text, sizeof text, "%.0f ns", seconds * 1e9);
    } else if (seconds < 1e-3) {
        std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    } else if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    }
    return text;
}

std::string Ratio(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", value);
    return text;
}

std::string Kb(long kb) { return std::to_string(kb) + " KiB"; }

bool ParseOptionPairs(int argc, char** argv,
                      const std::function<bool(const std::string& name, const std::string& value)>& take) {
    for (int i = 1; i < argc; i += 2) {
        // Pairs start at argv[1]. For example, "--count 5 --seconds" fails at i=3, because argc is
        // 4.
        if (i + 1 >= argc || !take(argv[i], argv[i + 1])) return false;
    }
    return true;
}

void Row(const std::string& name, const std::string& value, const std::string& note) {
    std::printf("| %s | %s | %s |\n", name.c_str(), value.c_str(), note.c_str());
    // The flush makes each row appear at once, even when standard output is a pipe.
    std::fflush(stdout);
}

}  // namespace bench
