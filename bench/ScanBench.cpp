// orvane-bench-scan - cost and growth of one availability request (code 13),
// end to end through orvane-query --raw, against baselines measured in the
// same run, and the agent's memory while it scans.
//
// For each log size N a System log is generated with evt-gen. Baselines:
//   read once      the file read front to back in 64 KiB chunks (cached);
//   design floor   what the scan's access pattern costs by itself: two
//                  passes, each one read call per record into a fresh
//                  4096-byte block (a read fills the block with as many
//                  whole records as fit, as the event-log read does).
// The agent runs twice: without its ../log directory (no log is written)
// and with it (every flush commits to disk); the difference is the cost of
// writing the log. A code-7 request (answered at once) gives the fixed cost
// of a query process.
//
// Disk commits: the agent is run under `perf stat`, counting its fdatasync
// calls, with and without one code-13 request, over small logs of one kind
// of qualifying record each (and over the largest log): the difference is
// what a scan commits. Without perf (or the tracepoint) the rows say so.
//
// Usage: orvane-bench-scan [--sizes N,N,...] [--reps R] [--log-reps L] [--log on|off]
// Prints Markdown table rows: | benchmark | value | note |.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "EvtWriter.h"
#include "common/LittleEndian.h"

namespace {

using namespace bench;

struct Options {
    std::vector<unsigned long> sizes{1000, 10000, 100000};
    int reps = 5;
    int logReps = 1;
    bool withLog = true;
};

// Offsets of the records of a log written front to back (no wrap): the
// 48-byte header, then records, each starting with its length and the
// signature "LfLe", up to the end-of-file record.
std::vector<std::uint32_t> RecordOffsets(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint32_t> offsets;
    std::size_t at = 48;
    while (at + 8 <= file.size() && std::memcmp(&file[at + 4], "LfLe", 4) == 0) {
        const std::uint32_t length = le::DecodeFixed32(&file[at]);
        if (length < 56 || at + length > file.size()) break;
        offsets.push_back(static_cast<std::uint32_t>(at));
        at += length;
    }
    return offsets;
}

std::vector<std::uint8_t> ReadWhole(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return bytes;
}

double SequentialRead(const std::string& path) {
    const Clock::time_point start = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static std::uint8_t chunk[65536];
    std::uint64_t sum = 0;
    while (fd >= 0) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        sum += chunk[0];
    }
    if (fd >= 0) close(fd);
    const double elapsed = bench::SecondsSince(start);
    if (sum == 1) std::fputc(' ', stderr);   // keeps the loop
    return elapsed;
}

double DesignFloor(const std::string& path, const std::vector<std::uint32_t>& offsets) {
    const Clock::time_point start = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t sum = 0;
    for (int pass = 0; pass < 2 && fd >= 0; ++pass) {
        for (std::uint32_t offset : offsets) {
            auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(4096);
            if (pread(fd, buffer.get(), 4096, offset) > 0) sum += buffer[0];
        }
    }
    if (fd >= 0) close(fd);
    const double elapsed = bench::SecondsSince(start);
    if (sum == 1) std::fputc(' ', stderr);
    return elapsed;
}

class Querier {
public:
    Querier(std::string binDir, std::string divizeDir, std::string outputPath)
        : binDir_(std::move(binDir)), divizeDir_(std::move(divizeDir)), output_(std::move(outputPath)) {}

    // Seconds for one orvane-query run; exits the benchmark on a wrong status.
    double Time(int code) {
        bench::ChildOptions options;
        options.environment = {{"DIVIZE_DIR", divizeDir_}};
        const std::vector<std::string> argv = {"/bin/sh", "-c",
                                               "exec \"$0\" --raw --timeout 600000 --code \"$1\" >\"$2\" 2>/dev/null",
                                               binDir_ + "/orvane-query", std::to_string(code), output_};
        const Clock::time_point start = Clock::now();
        const int status = bench::RunChild(argv, options, 900000);
        const double elapsed = bench::SecondsSince(start);
        const int expected = code == 13 ? 0 : 1;
        if (status != expected) {
            std::fprintf(stderr, "bench: orvane-query --code %d ended with %d\n", code, status);
            std::exit(1);
        }
        return elapsed;
    }
    long OutputBytes() const {
        struct stat st {};
        return stat(output_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }

private:
    std::string binDir_;
    std::string divizeDir_;
    std::string output_;
};

struct Measured {
    double query7 = 0;     // fixed cost of a query process
    double first = 0;      // first code-13 request
    double request = 0;    // median code-13 request after the first
    long idleKb = 0;
    long peakKb = 0;
    long hwmKb = 0;
    long reportBytes = 0;
};

Measured RunAgent(const std::string& binDir, const bench::TempDir& dir, const std::string& evtDir,
                  bool withLog, int reps) {
    const test_support::AgentSandbox sandbox(withLog ? "orvane-bench-with-log" : "orvane-bench-no-log");
    Measured m;
    bench::AgentProcess agent(sandbox, evtDir, withLog);
    Querier query(binDir, sandbox.EndpointDirectory(), dir.Path() + "/reply.bin");
    query.Time(7);   // warms the query path up
    m.query7 = MedianOf(reps, [&] { return query.Time(7); });
    m.idleKb = bench::StatusKiB(agent.Pid(), "VmRSS");
    {
        bench::MemorySampler sampler(agent.Pid());
        // With the log, writing it outweighs everything the first request
        // does more than the others: every request counts.
        if (!withLog) m.first = query.Time(13);
        m.request = MedianOf(reps, [&] { return query.Time(13); });
        m.peakKb = sampler.PeakKb();
    }
    m.hwmKb = bench::StatusKiB(agent.Pid(), "VmHWM");
    m.reportBytes = query.OutputBytes();
    return m;
}

// The agent's child of a perf process: the one pid in its children list.
pid_t ChildOf(pid_t parent) {
    const std::string dir = "/proc/" + std::to_string(parent) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    pid_t child = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream children(dir + "/" + e->d_name + "/children");
        long pid = 0;
        if (children >> pid) child = static_cast<pid_t>(pid);
    }
    closedir(d);
    return child;
}

// fdatasync calls of one agent's life (start, `requests` code-13 requests,
// SIGTERM), counted by perf; -1 when perf cannot count them.
long CommitsOfAgentLife(const std::string& binDir, const std::string& root, const std::string& evtDir,
                        int requests) {
    const std::string divize = root + "/divize";
    bench::MakeDirectory(root);
    bench::MakeDirectory(root + "/work");
    bench::MakeDirectory(root + "/log");
    bench::MakeDirectory(divize);
    chmod(divize.c_str(), 0700);
    if (access("/usr/bin/perf", X_OK) != 0) return -1;
    const std::string counts = root + "/perf.csv";
    bench::ChildOptions options;
    options.argv = {"/usr/bin/perf", "stat", "-x", ",", "-e", "syscalls:sys_enter_fdatasync", "-o", counts, "--",
                    binDir + "/OrvaneAgent"};
    options.workingDirectory = root + "/work";
    options.environment = {{"DIVIZE_DIR", divize}, {"EVENTLOG_DIR", evtDir}};
    test_support::ChildProcess perf(options);
    if (perf.Pid() <= 0) return -1;
    const std::string socket = divize + "/OrvaneAgent.sock";
    const Clock::time_point start = Clock::now();
    while (access(socket.c_str(), F_OK) != 0) {
        if (perf.Wait(std::chrono::milliseconds(0)) != test_support::kStillRunning) return -1;  // perf could not count
        if (bench::SecondsSince(start) > 10) {
            perf.Signal(SIGTERM);
            perf.Wait(std::chrono::seconds(10));
            return -1;
        }
        poll(nullptr, 0, 2);
    }
    Querier query(binDir, divize, root + "/reply.bin");
    for (int i = 0; i < requests; ++i) query.Time(13);
    const pid_t agent = ChildOf(perf.Pid());
    if (agent > 0) kill(agent, SIGTERM);
    const int ended = perf.Wait(std::chrono::seconds(20));
    if (ended < 0 || ended == test_support::kStillRunning) return -1;
    std::ifstream in(counts);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("sys_enter_fdatasync") == std::string::npos) continue;
        char* end = nullptr;
        const long n = std::strtol(line.c_str(), &end, 10);
        return end != line.c_str() ? n : -1;
    }
    return -1;
}

// Commits of one code-13 request over the log in evtDir.
long CommitsPerScan(const std::string& binDir, const bench::TempDir& dir, const std::string& name,
                    const std::string& evtDir) {
    const long idle = CommitsOfAgentLife(binDir, dir.Path() + "/commits-" + name + "-0", evtDir, 0);
    const long one = CommitsOfAgentLife(binDir, dir.Path() + "/commits-" + name + "-1", evtDir, 1);
    return idle < 0 || one < 0 ? -1 : one - idle;
}

// A log of `n` records of the given event codes in turn, as evt-gen writes
// its qualifying records.
std::string WriteKindLog(const bench::TempDir& dir, const std::string& name,
                         const std::vector<std::uint32_t>& codes, int n) {
    const std::string evtDir = dir.Path() + "/kind-" + name;
    bench::MakeDirectory(evtDir);
    std::vector<evtwriter::Record> records;
    std::uint32_t time = 1104537600u;   // 2005-01-01 00:00:00 UTC
    for (int i = 0; i < n && !codes.empty(); ++i) {
        const std::uint32_t id = codes[static_cast<std::size_t>(i) % codes.size()];
        time += 3600;
        evtwriter::RecordBuilder b(0x80000000u | id);
        b.Time(time).Computer(u"BENCHHOST");
        if (id == 6008) {
            SYSTEMTIME t{2005, 7, 5, 1, 12, 0, 0, 0};
            b.Type(1).Strings({u"11:59:02 PM", u"7/4/2005"}).Data(evtwriter::SystemTimes(t, t));
        }
        records.push_back(b.Build());
    }
    if (!evtwriter::WriteLog(evtDir + "/System.evt", records, {})) {
        std::fprintf(stderr, "bench: cannot write %s/System.evt\n", evtDir.c_str());
        std::exit(1);
    }
    return evtDir;
}

std::string Per(long commits, long base, int records) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(commits - base) / records);
    return text;
}

void CommitRows(const std::string& binDir, const bench::TempDir& dir, unsigned long generated,
                const std::string& generatedDir) {
    constexpr int kRecords = 60;
    const long none = CommitsPerScan(binDir, dir, "none", WriteKindLog(dir, "none", {}, 0));
    if (none < 0) {
        Row("commits: disk commits per scan", "not measured",
            "needs perf with the syscalls:sys_enter_fdatasync tracepoint (Debian linux-perf, as root)");
        return;
    }
    const long startStop = none;
    const long boots = CommitsPerScan(binDir, dir, "6005-6006", WriteKindLog(dir, "6005-6006", {6005, 6006}, kRecords));
    const long crashes = CommitsPerScan(binDir, dir, "6008", WriteKindLog(dir, "6008", {6008}, kRecords));
    Row("commits: per scan of an empty log", std::to_string(startStop),
        "the request's and the scan's own messages, one commit per flushed message");
    Row("commits: per 6005/6006 record", Per(boots, startStop, kRecords),
        std::to_string(boots) + " for a scan of " + std::to_string(kRecords) +
            " such records; 2 while daylight-saving time is in effect");
    Row("commits: per 6008 record", Per(crashes, startStop, kRecords),
        std::to_string(crashes) + " for a scan of " + std::to_string(kRecords) + " such records");
    // A generated log, against what the rows above add up to for it.
    const long whole = CommitsPerScan(binDir, dir, "generated", generatedDir);
    const unsigned long qualifying = generated / 10;
    const unsigned long crashRecords = qualifying / 3;
    const long expected = startStop + static_cast<long>(qualifying - crashRecords) * (boots - startStop) / kRecords +
                          static_cast<long>(crashRecords) * (crashes - startStop) / kRecords;
    Row("commits: per scan, N=" + std::to_string(generated), std::to_string(whole),
        std::to_string(qualifying) + " qualifying records, a third of them 6008; the rows above give " +
            std::to_string(expected));
}

bool ParseOptions(int argc, char** argv, Options& options) {
    const bool parsed = ParseOptionPairs(argc, argv, [&](const std::string& arg, const std::string& value) {
        if (arg == "--sizes") {
            options.sizes.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) options.sizes.push_back(std::strtoul(item.c_str(), nullptr, 10));
        } else if (arg == "--reps") {
            options.reps = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--log") {
            options.withLog = value != "off";
        } else if (arg == "--log-reps") {
            options.logReps = std::max(1, std::atoi(value.c_str()));
        } else {
            return false;
        }
        return true;
    });
    return parsed && !options.sizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--sizes N,N,...] [--reps R] [--log-reps L] [--log on|off]\n", argv[0]);
        return 2;
    }
    const std::string binDir = bench::BinaryDirectory();
    bench::TempDir dir("orvane-bench-scan");

    std::map<unsigned long, Measured> noLog;
    std::map<unsigned long, Measured> withLog;
    for (unsigned long n : options.sizes) {
        const std::string evtDir = dir.Path() + "/evt" + std::to_string(n);
        bench::MakeDirectory(evtDir);
        const std::string evt = evtDir + "/System.evt";
        if (bench::RunChild({binDir + "/evt-gen", evt, std::to_string(n)}, {}, 600000) != 0) {
            std::fprintf(stderr, "bench: evt-gen failed\n");
            return 1;
        }
        const std::vector<std::uint8_t> file = ReadWhole(evt);   // also brings it into the cache
        const std::vector<std::uint32_t> offsets = RecordOffsets(file);
        if (offsets.size() != n) {
            std::fprintf(stderr, "bench: expected %lu records, found %zu\n", n, offsets.size());
            return 1;
        }
        const double dn = static_cast<double>(n);
        const std::string tag = "N=" + std::to_string(n);
        const double seq = MedianOf(options.reps, [&] { return SequentialRead(evt); });
        const double floor = MedianOf(options.reps, [&] { return DesignFloor(evt, offsets); });
        Row("scan " + tag + ": log file", std::to_string(file.size() / 1024) + " KiB",
            std::to_string(n / 10) + " qualifying records");
        Row("scan " + tag + ": baseline, file read once", bench::FormatDuration(seq),
            bench::FormatDuration(seq / dn) + "/record");
        Row("scan " + tag + ": baseline, design floor (2N reads of 4096 B)", bench::FormatDuration(floor),
            bench::FormatDuration(floor / dn) + "/record");

        const Measured a = RunAgent(binDir, dir, evtDir, false, options.reps);
        noLog[n] = a;
        const double scan = a.request - a.query7;
        const std::string perRecord = scan > 0 ? bench::FormatDuration(scan / dn) + "/record" : "within noise";
        Row("scan " + tag + ": request, no log written", bench::FormatDuration(a.request),
            perRecord + " beyond the " + bench::FormatDuration(a.query7) +
                " of a code-7 query; first request " + bench::FormatDuration(a.first));
        Row("scan " + tag + ": request / file read once", Ratio(a.request / seq), "");
        Row("scan " + tag + ": request / design floor", Ratio(a.request / floor),
            "scan alone (less the code-7 query): " + Ratio(scan / floor));

        Row("scan " + tag + ": report", std::to_string(a.reportBytes) + " B", "");
        Row("memory " + tag + ": agent idle / peak while scanning",
            Kb(a.idleKb) + " / " + Kb(a.peakKb),
            "VmHWM " + Kb(a.hwmKb) + "; growth " + Kb(a.peakKb - a.idleKb) + " for a " +
                std::to_string(a.reportBytes / 1024) + " KiB report and a " +
                std::to_string(file.size() / 1024) + " KiB log");
        if (!options.withLog) continue;
        const Measured b = RunAgent(binDir, dir, evtDir, true, options.logReps);
        withLog[n] = b;
        Row("scan " + tag + ": request, log written", bench::FormatDuration(b.request),
            "log writing " + bench::FormatDuration(b.request - a.request) + " (" +
                bench::FormatDuration((b.request - a.request) / dn) + "/record); everything else " +
                bench::FormatDuration(a.request));
    }
    if (options.withLog && !options.sizes.empty()) {
        // The smallest generated log: a logged scan of a large one takes
        // minutes of commits and adds nothing the per-record rows do not say.
        const unsigned long smallest = options.sizes.front();
        CommitRows(binDir, dir, smallest, dir.Path() + "/evt" + std::to_string(smallest));
    }
    // Growth: each size against the previous one.
    for (std::size_t i = 1; i < options.sizes.size(); ++i) {
        const unsigned long lo = options.sizes[i - 1];
        const unsigned long hi = options.sizes[i];
        const double expected = static_cast<double>(hi) / static_cast<double>(lo);
        const Measured& a = noLog[lo];
        const Measured& b = noLog[hi];
        Row("growth time(" + std::to_string(hi) + ")/time(" + std::to_string(lo) + "), no log",
            Ratio(b.request / a.request),
            "linear: " + Ratio(expected) + "; scan alone " +
                Ratio((b.request - b.query7) / (a.request - a.query7)));
        if (!options.withLog) continue;
        Row("growth time(" + std::to_string(hi) + ")/time(" + std::to_string(lo) + "), log written",
            Ratio(withLog[hi].request / withLog[lo].request), "linear: " + Ratio(expected));
    }
    return 0;
}
