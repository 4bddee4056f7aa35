// orvane-bench-sources - what a code-13 request costs on the System log
// sources of today's machines, against the tools made for them, measured in
// the same run:
//   .evtx    the real System.evtx (tests/data) against `evtxexport` of the
//            same file; the agent parses the file once (at its start) and
//            answers later requests from the converted records, so the
//            parse is also timed alone: a fresh process that opens the log
//            and makes the scan's two passes;
//   journal  a journal of B boots and N entries (made with
//            systemd-journal-remote from the export format) against
//            `journalctl --list-boots -D` on it, and the agent's memory on
//            that journal and on one of a hundredth of the entries.
//
// Usage: orvane-bench-sources [--evtx PATH] [--boots B] [--entries N] [--reps R]
//        orvane-bench-sources --scan-once   (internal: one open and two passes)
// Prints Markdown table rows: | benchmark | value | note |.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "win32/win32.h"

namespace {

using namespace bench;

constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

struct Options {
    std::string evtx = ORVANE_SYSTEM_EVTX_PATH;
    unsigned long boots = 100;
    unsigned long entries = 1000000;
    int reps = 5;
};

// Seconds for one run of a program; exits the benchmark on a wrong status.
double TimeRun(const std::vector<std::string>& argv, const bench::ChildOptions& options, int expected = 0) {
    const Clock::time_point start = Clock::now();
    const int status = bench::RunChild(argv, options, 900000);
    const double elapsed = bench::SecondsSince(start);
    if (status != expected) {
        std::fprintf(stderr, "bench: %s ended with %d\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return elapsed;
}

// The scan's access pattern on the System log, in this process: one open,
// then two passes of one 4096-byte seek read per record.
int ScanOnce() {
    HANDLE log = OpenEventLogW(nullptr, u"System");
    if (!log) return 1;
    DWORD oldest = 0;
    DWORD count = 0;
    GetOldestEventLogRecord(log, &oldest);
    if (!GetNumberOfEventLogRecords(log, &count)) return 1;
    unsigned long readable = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (DWORD i = 0; i < count; ++i) {
            auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(4096);
            DWORD read = 0;
            DWORD needed = 0;
            if (ReadEventLogW(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, oldest + i, buffer.get(), 4096,
                              &read, &needed)) {
                ++readable;
            }
        }
    }
    CloseEventLog(log);
    return readable > 0 ? 0 : 1;
}

struct AgentFigures {
    double query7 = 0;
    double request = 0;
    long idleKb = 0;
    long peakKb = 0;
    long anonKb = 0;   // heap and stacks after the requests
};

AgentFigures MeasureAgent(const std::string& binDir, const std::string& evtDir,
                          const std::map<std::string, std::string>& environment, int reps) {
    const test_support::AgentSandbox sandbox("orvane-bench-sources-agent");
    AgentFigures f;
    bench::AgentProcess agent(sandbox, evtDir, false, environment);
    bench::ChildOptions options;
    options.environment = {{"DIVIZE_DIR", sandbox.EndpointDirectory()}};
    auto query = [&](int code) {
        return TimeRun({binDir + "/orvane-query", "--raw", "--timeout", "600000", "--code", std::to_string(code)},
                       options, code == 13 ? 0 : 1);
    };
    query(7);
    f.query7 = MedianOf(reps, [&] { return query(7); });
    f.idleKb = bench::StatusKiB(agent.Pid(), "VmRSS");
    bench::MemorySampler sampler(agent.Pid());
    f.request = MedianOf(reps, [&] { return query(13); });
    f.peakKb = sampler.PeakKb();
    f.anonKb = bench::StatusKiB(agent.Pid(), "RssAnon");
    return f;
}

void BenchEvtx(const Options& o, const std::string& binDir, const bench::TempDir& dir) {
    const std::string evtDir = dir.Path() + "/evtx";
    bench::MakeDirectory(evtDir);
    std::error_code error;
    std::filesystem::copy_file(o.evtx, evtDir + "/System.evtx", error);
    if (error) {
        std::fprintf(stderr, "bench: cannot copy %s: %s\n", o.evtx.c_str(), error.message().c_str());
        std::exit(1);
    }
    const std::string file = evtDir + "/System.evtx";
    const double exported = MedianOf(o.reps, [&] { return TimeRun({"/usr/bin/evtxexport", file}, {}); });
    bench::ChildOptions scanOptions;
    scanOptions.environment = {{"EVENTLOG_DIR", evtDir}};
    const double parse =
        MedianOf(o.reps, [&] { return TimeRun({binDir + "/orvane-bench-sources", "--scan-once"}, scanOptions); });
    const AgentFigures a = MeasureAgent(binDir, evtDir, {}, o.reps);
    Row("evtx: evtxexport of System.evtx", bench::FormatDuration(exported),
        std::to_string(std::filesystem::file_size(file) / 1024) + " KiB, 7857 records, text to /dev/null");
    Row("evtx: a fresh process opens it and makes the scan's two passes", bench::FormatDuration(parse),
        "parse through libevtx: " + Ratio(parse / exported) + " evtxexport");
    Row("evtx: code-13 request (file parsed at the agent's start)", bench::FormatDuration(a.request),
        "code-7 query " + bench::FormatDuration(a.query7) + "; " + Ratio(a.request / exported) + " evtxexport");
    Row("evtx: agent memory idle / peak while scanning", Kb(a.idleKb) + " / " + Kb(a.peakKb),
        "the converted records are held");
}

std::string BootId(unsigned long n) {
    char id[64];
    std::snprintf(id, sizeof id, "%08lx5a5a4b4b3c3c2d2d%08lx", (0xb0070000ul + n) & 0xfffffffful,
                  n & 0xfffffffful);
    return id;
}

// A journal of `boots` boots of `perBoot` entries each, in its own
// directory; even boots end with "Journal stopped", odd ones crash.
double MakeJournal(const std::string& directory, unsigned long boots, unsigned long perBoot) {
    bench::MakeDirectory(directory);
    bench::ChildOptions options;
    options.argv = {kJournalRemote, "--output=" + directory + "/system.journal", "-"};
    options.input = test_support::Stream::kPipe;
    options.output = test_support::Stream::kNull;
    options.errors = test_support::Stream::kNull;
    const Clock::time_point start = Clock::now();
    test_support::ChildProcess remote(std::move(options));
    if (!remote.Started()) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", kJournalRemote, remote.Error().c_str());
        std::exit(1);
    }
    // The export stream goes out in blocks of about 64 KiB.
    std::string block;
    auto send = [&](bool last) {
        if (block.size() < 65536 && !last) return;
        if (!remote.WriteInput(block)) {
            std::fprintf(stderr, "bench: %s stopped reading its input\n", kJournalRemote);
            std::exit(1);
        }
        block.clear();
    };
    const unsigned long long base = 1600000000ull * 1000000ull;
    for (unsigned long b = 0; b < boots; ++b) {
        const std::string id = BootId(b);
        const unsigned long long bootStart = base + b * 86400ull * 1000000ull;
        for (unsigned long e = 0; e < perBoot; ++e) {
            const unsigned long long monotonic = 1500000ull + e * 50000ull;
            const bool last = e + 1 == perBoot;
            char entry[512];
            std::snprintf(entry, sizeof entry,
                         "__REALTIME_TIMESTAMP=%llu\n__MONOTONIC_TIMESTAMP=%llu\n_BOOT_ID=%s\n"
                         "_HOSTNAME=bench-host\n_TRANSPORT=journal\nPRIORITY=6\n_SYSTEMD_UNIT=unit%lu.service\n"
                         "MESSAGE=%s %lu\n%s\n",
                         bootStart + monotonic, monotonic, id.c_str(), e % 50,
                         last && b % 2 == 0 ? "Journal stopped" : "message", e,
                         last && b % 2 == 0 ? "MESSAGE_ID=d93fb3c9c24d451a97cea615ce59c00b\n" : "");
            block += entry;
            send(false);
        }
    }
    send(true);
    remote.CloseInput();
    if (remote.Wait(std::chrono::minutes(15)) != 0) {
        std::fprintf(stderr, "bench: systemd-journal-remote failed\n");
        std::exit(1);
    }
    return bench::SecondsSince(start);
}

void BenchJournal(const Options& o, const std::string& binDir, const bench::TempDir& dir) {
    if (::access(kJournalRemote, X_OK) != 0) {
        Row("journal", "skipped", "systemd-journal-remote is not installed");
        return;
    }
    const unsigned long perBoot = std::max(1ul, o.entries / o.boots);
    const unsigned long smallPerBoot = std::max(1ul, perBoot / 100);
    const std::string large = dir.Path() + "/journal-large";
    const std::string small = dir.Path() + "/journal-small";
    const double made = MakeJournal(large, o.boots, perBoot);
    MakeJournal(small, o.boots, smallPerBoot);
    const std::string n = std::to_string(o.boots * perBoot);
    const std::string tag = std::to_string(o.boots) + " boots, " + n + " entries";

    const double listed =
        MedianOf(o.reps, [&] { return TimeRun({"/usr/bin/journalctl", "--list-boots", "-D", large}, {}); });
    const AgentFigures a = MeasureAgent(binDir, "", {{"ORVANE_JOURNAL_DIR", large}}, o.reps);
    const AgentFigures s = MeasureAgent(binDir, "", {{"ORVANE_JOURNAL_DIR", small}}, o.reps);
    Row("journal: " + tag, bench::FormatDuration(made), "made with systemd-journal-remote");
    Row("journal: journalctl --list-boots -D", bench::FormatDuration(listed), tag);
    Row("journal: code-13 request", bench::FormatDuration(a.request),
        "code-7 query " + bench::FormatDuration(a.query7) + "; " + Ratio(a.request / listed) +
            " journalctl --list-boots");
    Row("journal: code-13 request, " + std::to_string(o.boots * smallPerBoot) + " entries",
        bench::FormatDuration(s.request),
        "time(" + n + " entries) / time(" + std::to_string(o.boots * smallPerBoot) +
            ") = " + Ratio(a.request / s.request));
    // The journal files are mapped while a request reads them: the peak
    // counts the file pages touched; the heap is what the agent keeps.
    Row("journal: agent memory idle / peak, " + n + " entries", Kb(a.idleKb) + " / " + Kb(a.peakKb),
        "anonymous (heap) after the requests " + Kb(a.anonKb));
    Row("journal: agent memory idle / peak, " + std::to_string(o.boots * smallPerBoot) + " entries",
        Kb(s.idleKb) + " / " + Kb(s.peakKb), "anonymous (heap) after the requests " + Kb(s.anonKb));
}

bool ParseOptions(int argc, char** argv, Options& o) {
    return ParseOptionPairs(argc, argv, [&](const std::string& arg, const std::string& value) {
        if (arg == "--evtx") {
            o.evtx = value;
        } else if (arg == "--boots") {
            o.boots = std::max(1ul, std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--entries") {
            o.entries = std::max(1ul, std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--reps") {
            o.reps = std::max(1, std::atoi(value.c_str()));
        } else {
            return false;
        }
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--scan-once") return ScanOnce();
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--evtx PATH] [--boots B] [--entries N] [--reps R]\n", argv[0]);
        return 2;
    }
    const std::string binDir = bench::BinaryDirectory();
    bench::TempDir dir("orvane-bench-sources");
    BenchEvtx(options, binDir, dir);
    BenchJournal(options, binDir, dir);
    return 0;
}
