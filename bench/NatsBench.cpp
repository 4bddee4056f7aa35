// orvane-bench-nats - the fleet transport (DIVIZE_URL) against a real
// nats-server on 127.0.0.1, all measured in one run:
//  - a code-7 request and its reply between a client node here and an
//    OrvaneAgent (another process) through the server, against a raw libnats
//    request/reply of the same payload size with another process;
//  - requests per second of 1, 4 and 16 concurrent client nodes;
//  - a simulated fleet: --systems qualified names "OrvaneAgent::sim-NNNN"
//    spread over four processes, found with ListSvcNodes and asked once
//    each (code 7); the time of each step and the simulators' memory;
//  - the fleet view over that fleet: orvane-query --fleet --json (each
//    simulated system answers code 13 with a one-boot report), its time to
//    the last row and its peak memory.
//
// Usage: orvane-bench-nats [--count N] [--seconds S] [--systems N]
// Prints Markdown table rows: | benchmark | value | note |.
//
// The simulators and the raw responder are this same program started again
// with --serve-simulator INDEX / --serve-raw (DIVIZE_URL and --systems come
// with them): they print "ready" once registered and serve until killed.
#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "RawSocket.h"
#include "divize32/MessageFormat.h"
#include "divize32/divize32.h"
#include "framework/Command.h"
#include "framework/ServiceNode.h"

namespace {

using bench::Clock;

constexpr std::int32_t kUnknownCommand = 7;
constexpr std::int32_t kUnknownCommandResult = 3;
constexpr std::int32_t kAvailabilityCommand = 13;
constexpr int kSimulators = 4;
const std::string kAgentTarget = "OrvaneAgent::bench-agent";

void Row(const std::string& name, const std::string& value, const std::string& note = "") {
    std::printf("| %s | %s | %s |\n", name.c_str(), value.c_str(), note.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

std::string NodeName(int index) { return "bench." + std::to_string(getpid()) + "." + std::to_string(index); }

bool AskOnce(ServiceNode& node, const std::string& target) {
    Command command(kUnknownCommand);
    command.SetRemoteName(target.c_str());
    command.SetTimeoutMs(10000);
    node.SendCommandAndWait(&command);
    return command.GetResult() == kUnknownCommandResult;
}

// The packed form of ASCII text in an availability report: one byte per
// character, the two 2-bit fields of the low nibble swapped; then the zero
// byte.
void AppendPacked(std::vector<std::uint8_t>& out, const std::string& text) {
    for (const unsigned char c : text) {
        out.push_back(static_cast<std::uint8_t>((c & 0x70) | ((c >> 2) & 3) | ((c & 3) << 2)));
    }
    out.push_back(0);
}

// A small valid availability report: one boot, up since it began.
const std::vector<std::uint8_t>& SimulatedReport() {
    static const std::vector<std::uint8_t> report = [] {
        std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 0x75, 0x17, 0, 0};
        AppendPacked(bytes, "SIMHOST");
        AppendPacked(bytes, "Friday July 01 2005 11:00:00");
        AppendPacked(bytes, "20050701170000");
        return bytes;
    }();
    return report;
}

// A simulated agent answers the availability request (code 13) with result
// 0 and a small report, and every other request with result 3 and no item.
std::int32_t SimulatedAgent(void* context, void* message, std::uint32_t) {
    if (message == nullptr) return 0;
    const auto* in = static_cast<const std::uint8_t*>(message);
    const std::string source = reinterpret_cast<const char*>(in + wire::GetU16(message, wire::kSourceOffset));
    const std::string self = static_cast<const char*>(context);
    const bool report = wire::GetI32(message, wire::kCode) == kAvailabilityCommand;
    const std::vector<std::uint8_t>& item = SimulatedReport();
    const std::uint32_t names = static_cast<std::uint32_t>(self.size() + 1 + source.size() + 1);
    const std::uint32_t total = 32 + names + (report ? 4 + static_cast<std::uint32_t>(item.size()) : 0);
    auto* out = static_cast<std::uint8_t*>(QueueMessageAlloc(total));
    wire::Header header;
    header.totalLength = total;
    header.kind = static_cast<std::uint8_t>(in[wire::kKind] | 1u);
    header.tag = in[wire::kTag];
    header.sourceLength = static_cast<std::uint16_t>(self.size() + 1);
    header.targetLength = static_cast<std::uint16_t>(source.size() + 1);
    header.code = report ? 0 : kUnknownCommandResult;
    header.itemCount = report ? 1 : 0;
    header.sequence = wire::GetU32(message, wire::kSequence);
    wire::WriteHeader(out, header);
    std::memcpy(out + 32, self.c_str(), self.size() + 1);
    std::memcpy(out + 32 + self.size() + 1, source.c_str(), source.size() + 1);
    if (report) {
        wire::PutU32(out, 32 + names, static_cast<std::uint32_t>(item.size()));
        std::memcpy(out + 32 + names + 4, item.data(), item.size());
    }
    QueueMessageFree(message);
    if (EnqueueMessage(out) == 0) QueueMessageFree(out);
    return 0;
}

// A raw connection that writes each message at once (libnats otherwise
// leaves small publishes to its flusher thread, which costs about a
// millisecond per hop); null on failure.
natsConnection* RawConnection(const std::string& url) {
    natsOptions* options = nullptr;
    natsConnection* nc = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return nullptr;
    if (natsOptions_SetURL(options, url.c_str()) != NATS_OK || natsOptions_SetSendAsap(options, true) != NATS_OK ||
        natsConnection_Connect(&nc, options) != NATS_OK) {
        nc = nullptr;
    }
    natsOptions_Destroy(options);
    return nc;
}

// Waits until the server takes connections (at most 20 s).
bool WaitForServer(const std::string& url) {
    for (const Clock::time_point start = Clock::now(); bench::SecondsSince(start) < 20;) {
        natsConnection* probe = nullptr;
        if (natsConnection_ConnectTo(&probe, url.c_str()) == NATS_OK) {
            natsConnection_Destroy(probe);
            return true;
        }
        poll(nullptr, 0, 20);
    }
    return false;
}

// --serve-simulator: registers its share of the simulated systems, says
// "ready" on standard output and serves until killed.
int ServeSimulator(const std::string& url, int index, int systems) {
    if (!WaitForServer(url)) Fail("simulator " + std::to_string(index) + ": nats-server at " + url + " did not answer");
    static std::vector<std::string> names;
    for (int i = index; i < systems; i += kSimulators) {
        char name[64];
        std::snprintf(name, sizeof name, "OrvaneAgent::sim-%04d", i);
        names.emplace_back(name);
    }
    setenv("DIVIZE_SYSTEM", ("simulator-" + std::to_string(index)).c_str(), 1);
    for (const std::string& name : names) {
        if (CreateSvcNode(name.c_str(), const_cast<char*>(name.c_str()), SimulatedAgent) == 0) {
            Fail("simulator " + std::to_string(index) + ": cannot register " + name);
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

// --serve-raw: answers raw requests on "bench.raw" with the payload they
// carry, says "ready" and serves until killed.
int ServeRaw(const std::string& url) {
    if (!WaitForServer(url)) Fail("raw responder: nats-server at " + url + " did not answer");
    natsConnection* nc = RawConnection(url);
    natsSubscription* sub = nullptr;
    if (nc == nullptr ||
        natsConnection_Subscribe(
            &sub, nc, "bench.raw",
            [](natsConnection* c, natsSubscription*, natsMsg* msg, void*) {
                natsConnection_Publish(c, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
                natsMsg_Destroy(msg);
            },
            nullptr) != NATS_OK ||
        natsConnection_Flush(nc) != NATS_OK) {
        Fail("raw responder: cannot subscribe to bench.raw at " + url);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

// This program started again in one of its serving modes, once it is ready.
std::unique_ptr<test_support::ChildProcess> StartHelper(const std::vector<std::string>& mode, int systems) {
    test_support::ChildOptions options;
    options.argv = {test_support::BinaryDirectory() + "/orvane-bench-nats", "--systems", std::to_string(systems)};
    options.argv.insert(options.argv.end(), mode.begin(), mode.end());
    options.output = test_support::Stream::kPipe;
    auto helper = std::make_unique<test_support::ChildProcess>(std::move(options));
    if (!helper->Started()) Fail("cannot start a helper process: " + helper->Error());
    return helper;
}

void WaitReady(test_support::ChildProcess& helper) {
    const std::optional<std::string> line = helper.ReadLine();
    if (line != "ready") Fail("helper process " + std::to_string(helper.Pid()) + " did not get ready");
}

std::vector<double> RawRoundTrips(const std::string& url, std::size_t size, int count) {
    natsConnection* nc = RawConnection(url);
    if (nc == nullptr) Fail("raw libnats cannot connect");
    const std::vector<char> payload(size, 'r');
    std::vector<double> times;
    for (int i = 0; i < count + count / 10; ++i) {
        natsMsg* reply = nullptr;
        const Clock::time_point start = Clock::now();
        if (natsConnection_Request(&reply, nc, "bench.raw", payload.data(), static_cast<int>(size), 10000) != NATS_OK) {
            Fail("raw request not answered");
        }
        if (i >= count / 10) times.push_back(bench::SecondsSince(start));
        natsMsg_Destroy(reply);
    }
    natsConnection_Destroy(nc);
    return times;
}

double Throughput(int clients, double seconds) {
    return bench::Throughput(
        clients, seconds, [](int i) { return std::make_unique<ServiceNode>(NodeName(100 + i).c_str(), 0, 1); },
        [](ServiceNode& node) { return AskOnce(node, kAgentTarget); });
}

// orvane-query --fleet --json over the simulated systems: its wall time,
// its rows and its peak memory.
struct FleetView {
    double seconds = 0;
    int rows = 0;
    int ok = 0;
    long peakKb = 0;
};

int Occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

FleetView RunFleetView(const std::string& binDir, const std::string& url) {
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    test_support::ChildOptions options;
    options.argv = {binDir + "/orvane-query", "--fleet", "--json", "--timeout", "20000"};
    options.environment = {{"DIVIZE_URL", url}, {"DIVIZE_SYSTEM", "bench-fleet"}};
    options.output = test_support::Stream::kPipe;
    const Clock::time_point start = Clock::now();
    test_support::ChildProcess query(std::move(options));
    if (!query.Started()) Fail("cannot start " + binDir + "/orvane-query: " + query.Error());
    const std::string output = query.ReadAll();
    const int status = query.Wait();
    FleetView view;
    view.seconds = bench::SecondsSince(start);
    if (status != 0 && status != 1) Fail("orvane-query --fleet ended with status " + std::to_string(status));
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    if (after.ru_maxrss <= before.ru_maxrss) Fail("no peak memory for orvane-query: a larger child was reaped before");
    view.peakKb = after.ru_maxrss;
    view.rows = Occurrences(output, "\"system\":");
    view.ok = Occurrences(output, "\"status\":\"ok\"");
    return view;
}

// `value` with `decimals` digits after the point, then `unit`.
std::string Fixed(double value, int decimals, const std::string& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text + unit;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 2000;
    double seconds = 2.0;
    int systems = 1000;
    int simulator = -1;
    bool serveRaw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--serve-raw") {
            serveRaw = true;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--count N] [--seconds S] [--systems N]\n", argv[0]);
            return 2;
        } else if (arg == "--count") {
            count = std::max(10, std::atoi(argv[++i]));
        } else if (arg == "--seconds") {
            seconds = std::max(0.05, std::atof(argv[++i]));
        } else if (arg == "--systems") {
            systems = std::max(kSimulators, std::atoi(argv[++i]));
        } else if (arg == "--serve-simulator") {
            simulator = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--count N] [--seconds S] [--systems N]\n", argv[0]);
            return 2;
        }
    }
    const char* helperUrl = std::getenv("DIVIZE_URL");
    if (serveRaw) return ServeRaw(helperUrl != nullptr ? helperUrl : "");
    if (simulator >= 0) return ServeSimulator(helperUrl != nullptr ? helperUrl : "", simulator, systems);

    const std::string binDir = test_support::BinaryDirectory();
    bench::TempDir dir("orvane-bench-nats");
    const int port = test_support::FreePort();
    if (port == 0) Fail("no free TCP port on 127.0.0.1");
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    test_support::ChildOptions serverOptions;
    serverOptions.argv = {"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "-l", dir.File("server.log")};
    serverOptions.output = test_support::Stream::kNull;
    test_support::ChildProcess server(std::move(serverOptions));
    if (!server.Started()) Fail("cannot start /usr/sbin/nats-server: " + server.Error());
    setenv("DIVIZE_URL", url.c_str(), 1);
    setenv("DIVIZE_SYSTEM", "bench-console", 1);

    // The helpers wait for the server themselves, so they start meanwhile.
    std::vector<std::unique_ptr<test_support::ChildProcess>> helpers;
    for (int i = 0; i < kSimulators; ++i) helpers.push_back(StartHelper({"--serve-simulator", std::to_string(i)}, systems));
    helpers.push_back(StartHelper({"--serve-raw"}, systems));
    if (!WaitForServer(url)) Fail("nats-server did not come up at " + url + " (log: " + dir.File("server.log") + ")");
    for (auto& helper : helpers) WaitReady(*helper);

    // The fleet view runs first: the first child this process reaps, so the
    // children's peak resident size afterwards is its own.
    const FleetView fleet = RunFleetView(binDir, url);

    const std::string evtDir = dir.File("evt");
    bench::MakeDirectory(evtDir);
    if (bench::RunChild({binDir + "/evt-gen", evtDir + "/System.evt", "10"}, {}, 60000) != 0) return 1;
    bench::MakeDirectory(dir.File("agent"));
    test_support::ChildOptions agentOptions;
    agentOptions.argv = {binDir + "/OrvaneAgent"};
    agentOptions.workingDirectory = dir.File("agent");
    agentOptions.environment = {{"DIVIZE_URL", url}, {"DIVIZE_SYSTEM", "bench-agent"}, {"EVENTLOG_DIR", evtDir}};
    agentOptions.output = test_support::Stream::kNull;
    agentOptions.errors = test_support::Stream::kFile;  // kept out of the table's terminal
    agentOptions.errorsPath = dir.File("agent.err");
    test_support::ChildProcess agent(std::move(agentOptions));
    if (!agent.Started()) Fail("cannot start " + binDir + "/OrvaneAgent: " + agent.Error());
    {
        ServiceNode node(NodeName(0).c_str(), 0, 1);
        if (!node.IsConnected()) Fail("cannot register a client node");
        for (const Clock::time_point start = Clock::now(); !AskOnce(node, kAgentTarget);) {
            if (bench::SecondsSince(start) > 20) {
                Fail("the agent did not answer; its standard error:\n" + test_support::ReadFile(dir.File("agent.err")));
            }
            poll(nullptr, 0, 50);
        }
        const std::size_t size = 32 + NodeName(0).size() + std::strlen("::bench-console") + 1 + kAgentTarget.size() + 1;
        const std::vector<double> raw = RawRoundTrips(url, size, count);
        std::vector<double> queue;
        for (int i = 0; i < count + count / 10; ++i) {
            const Clock::time_point start = Clock::now();
            if (!AskOnce(node, kAgentTarget)) Fail("code-7 request not answered with result 3");
            if (i >= count / 10) queue.push_back(bench::SecondsSince(start));
        }
        const double rawMedian = bench::Median(raw);
        const double queueMedian = bench::Median(queue);
        Row("NATS: code-7 round trip through the queue (median)", bench::FormatDuration(queueMedian),
            "client node here, OrvaneAgent in another process, one nats-server; p90 " +
                bench::FormatDuration(bench::Percentile(queue, 0.9)));
        Row("NATS: raw libnats request/reply, " + std::to_string(size) + " bytes (median)", bench::FormatDuration(rawMedian),
            "two processes, same server, same run, each message written at once (SendAsap)");
        Row("NATS: queue / raw", Fixed(queueMedian / rawMedian, 2, "x"), "goal: at most 1.5x");
    }
    for (int clients : {1, 4, 16}) {
        Row("NATS: throughput, " + std::to_string(clients) + " client(s)", Fixed(Throughput(clients, seconds), 0, " requests/s"),
            "code 7, each client a node on its own thread");
    }
    {
        ServiceNode node(NodeName(1).c_str(), 0, 1);
        std::vector<char> buffer(1 << 20);
        const Clock::time_point listStart = Clock::now();
        const std::int32_t size = ListSvcNodes("OrvaneAgent", buffer.data(), static_cast<std::uint32_t>(buffer.size()), 5000);
        const double listed = bench::SecondsSince(listStart);
        std::vector<std::string> names;
        for (std::size_t at = 0; size > 0 && buffer[at] != '\0';) {
            names.emplace_back(&buffer[at]);
            at += names.back().size() + 1;
        }
        const Clock::time_point askStart = Clock::now();
        int answered = 0;
        for (const std::string& name : names) answered += AskOnce(node, name) ? 1 : 0;
        const double asked = bench::SecondsSince(askStart);
        long rss = 0;
        for (int i = 0; i < kSimulators; ++i) rss += bench::StatusKiB(helpers[static_cast<std::size_t>(i)]->Pid(), "VmRSS");
        Row("NATS: " + std::to_string(systems) + " simulated systems found with ListSvcNodes", bench::FormatDuration(listed),
            std::to_string(names.size()) + " names (the agent among them), in " + std::to_string(kSimulators) +
                " processes; ends 300 ms after the last answer");
        Row("NATS: each found system asked once (code 7, in turn)", bench::FormatDuration(asked),
            std::to_string(answered) + " of " + std::to_string(names.size()) + " answered");
        Row("NATS: memory of the simulated systems", Fixed(static_cast<double>(rss) / 1024.0, 1, " MiB"),
            "VmRSS of the 4 processes together, " + Fixed(static_cast<double>(rss) / systems, 1, " KiB per system"));
    }
    Row("NATS: fleet view of " + std::to_string(systems) + " systems, time to the last row", bench::FormatDuration(fleet.seconds),
        "orvane-query --fleet --json, process wall time; " + std::to_string(fleet.ok) + " of " +
            std::to_string(fleet.rows) + " rows ok (code 13, a one-boot report each)");
    Row("NATS: fleet view of " + std::to_string(systems) + " systems, client peak memory", bench::Kb(fleet.peakKb),
        "orvane-query's maximum resident set size (wait4)");
    agent.Signal(SIGTERM);
    if (agent.Wait(std::chrono::seconds(10)) != 0) std::fprintf(stderr, "bench: the agent did not stop cleanly on SIGTERM\n");
    helpers.clear();  // SIGKILL and reap
    server.Signal(SIGTERM);
    server.Wait(std::chrono::seconds(10));
    return 0;
}
