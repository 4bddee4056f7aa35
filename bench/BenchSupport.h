// BenchSupport.h - what the end-to-end benchmarks share beyond the test
// support library (scratch directories, child processes, the agent in a
// sandbox): programs run to their end, a running agent, memory samples of a
// process, a few statistics and the table's rows.
//
// Thread-safety: free functions are safe from any thread; a MemorySampler
// and an AgentProcess are each used from one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AgentSandbox.h"
#include "ChildProcess.h"
#include "ScratchDir.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);

// A fresh private directory under $TMPDIR (or /tmp), removed with its
// contents on destruction (ORVANE_KEEP_SCRATCH keeps it).
using TempDir = test_support::ScratchDir;
using test_support::BinaryDirectory;
using test_support::ChildOptions;
using test_support::StatusKiB;

void MakeDirectory(const std::string& path);

// Runs argv[0] to its end: its exit status, -signal when a signal ended it,
// or -1 when it did not end within timeoutMs (it is then killed). Standard
// output goes to /dev/null unless the options send it elsewhere, so no
// program writes into the table. Exits the benchmark when the program
// cannot be started.
int RunChild(ChildOptions options, int timeoutMs);
int RunChild(const std::vector<std::string>& argv, ChildOptions options, int timeoutMs);

// The agent under test, started in `sandbox` (see AgentSandbox) and
// answering; with withLog false its ../log directory is removed first, so
// it writes no log. eventLogDir becomes its EVENTLOG_DIR ("": none).
class AgentProcess {
public:
    // extraEnvironment: further variables (another System log source).
    AgentProcess(const test_support::AgentSandbox& sandbox, const std::string& eventLogDir, bool withLog,
                 const std::map<std::string, std::string>& extraEnvironment = {});
    ~AgentProcess();   // SIGTERM, then a bounded wait
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t Pid() const { return agent_->Pid(); }

private:
    std::unique_ptr<test_support::ChildProcess> agent_;
};

// Samples VmRSS of a process every few milliseconds on its own thread and
// keeps the largest value seen.
class MemorySampler {
public:
    explicit MemorySampler(pid_t pid);
    ~MemorySampler();   // stops and joins
    MemorySampler(const MemorySampler&) = delete;
    MemorySampler& operator=(const MemorySampler&) = delete;
    long PeakKb() const { return peakKb_.load(); }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peakKb_{0};
    std::thread thread_;
};

double Median(std::vector<double> values);
double Percentile(std::vector<double> values, double fraction);

// "12.3 us", "4.56 ms", "1.23 s".
std::string FormatDuration(double seconds);
// "1.23x".
std::string Ratio(double value);
// "123 KiB".
std::string Kb(long kb);

// Reads the command line as "--name value" pairs, handing each to `take`;
// false when a name lacks its value or `take` refuses a pair.
bool ParseOptionPairs(int argc, char** argv,
                      const std::function<bool(const std::string& name, const std::string& value)>& take);

// One row of the Markdown table: | benchmark | value | note |.
void Row(const std::string& name, const std::string& value, const std::string& note = "");

// The median of `reps` runs of f (which returns seconds).
template <class F>
double MedianOf(int reps, F f) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) times.push_back(f());
    return Median(times);
}

// Requests per second of `clients` threads asking in a loop for `seconds`:
// each thread makes its client with makeClient(index) (a pointer to a node,
// used while it is connected) and asks with ask(client), which returns false
// for a request that failed; one failure ends the benchmark.
template <class MakeClient, class Ask>
double Throughput(int clients, double seconds, MakeClient makeClient, Ask ask) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    std::barrier start(clients + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            auto client = makeClient(i);
            start.arrive_and_wait();
            long mine = 0;
            while (!stop.load() && client->IsConnected()) {
                if (!ask(*client)) {
                    failed.store(true);
                    break;
                }
                ++mine;
            }
            done += mine;
        });
    }
    start.arrive_and_wait();
    const Clock::time_point begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));   // the measured window
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    const double elapsed = SecondsSince(begin);
    if (failed.load()) {
        std::fprintf(stderr, "bench: a concurrent request failed\n");
        std::exit(1);
    }
    return static_cast<double>(done.load()) / elapsed;
}

}  // namespace bench
