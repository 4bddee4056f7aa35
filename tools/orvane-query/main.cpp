// orvane-query - asks one node of the message-queue service and prints the reply.
//
// The request is sent from a node of its own, "orvane-query.<pid>", and
// waited for with SendCommandAndWait: the library's timer ticks end the wait
// when the target never answers. See QueryUsage() for options and exit
// statuses.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "FleetQuery.h"
#include "FleetView.h"
#include "PrintReply.h"
#include "QueryOptions.h"
#include "framework/Command.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"
#include "win32/win32.h"

namespace {

// The installed service's endpoint directory (the unit's RuntimeDirectory).
constexpr const char* kServiceQueueDirectory = "/run/orvane";

// With no endpoint directory named, a client on a machine where the service
// is installed asks that service: its directory, shared with its group.
void UseTheServiceDirectoryByDefault() {
    const char* named = std::getenv("DIVIZE_DIR");
    if (named != nullptr && *named != '\0') return;
    std::error_code error;
    if (!std::filesystem::is_directory(kServiceQueueDirectory, error)) return;
    SetEnvironmentVariableA("DIVIZE_DIR", kServiceQueueDirectory);
    const char* group = std::getenv("DIVIZE_GROUP");
    if (group == nullptr || *group == '\0') {
        const std::string owner = DirectoryGroupName(kServiceQueueDirectory);
        if (!owner.empty()) SetEnvironmentVariableA("DIVIZE_GROUP", owner.c_str());
    }
}

// The NATS servers of the fleet transport, or "" on the local transport.
std::string FleetServers() {
    const char* url = std::getenv("DIVIZE_URL");
    return url != nullptr ? url : "";
}

// Where the library looked for a target, for the line that says it is not
// there.
std::string WhereNodesAre() {
    const std::string servers = FleetServers();
    if (!servers.empty()) {
        return "through the NATS servers " + servers + " (is it running, on that system, with these servers?)";
    }
    return "in " + MessageQueueDirectory() + " (is it running, with this endpoint directory?)";
}

// Why this program's own node could not be registered, naming the
// endpoint directory it used.
void ReportNotRegistered(const std::string& nodeName) {
    if (const std::string servers = FleetServers(); !servers.empty()) {
        std::cerr << "orvane-query: cannot register node " << nodeName << " through the NATS servers " << servers
                  << " (the library's line above says why)\n";
        return;
    }
    const std::string directory = MessageQueueDirectory();
    std::cerr << "orvane-query: cannot register node " << nodeName
              << " with the message-queue service in " << directory;
    if (!CanCreateFilesIn(directory.c_str()) && GetLastError() == ERROR_ACCESS_DENIED) {
        const std::string group = DirectoryGroupName(directory.c_str());
        std::cerr << ": " << GetLastErrorText();
        if (!group.empty()) std::cerr << " (only members of group " << group << " may use it)";
        std::cerr << "\n";
    } else {
        std::cerr << " (the directory must be private to you, or shared with the group in "
                     "DIVIZE_GROUP)\n";
    }
}

int Query(const QueryOptions& options) {
    // The main thread's identifier is the process id here, and a live
    // thread's identifier is unique on the machine: no two clients share
    // the node name.
    const std::string nodeName = "orvane-query." + std::to_string(GetCurrentThreadId());
    ServiceNode node(nodeName.c_str(), 0, 1);
    if (!node.IsConnected()) {
        ReportNotRegistered(nodeName);
        Command none(options.code);
        none.SetResult(kResultNotConnected);
        PrintFailure(std::cout, options, none, "not connected");
        return kExitUnreachable;
    }

    Command command(options.code);
    command.SetRemoteName(options.target.c_str());
    command.SetTimeoutMs(options.timeoutMs);
    node.SendCommandAndWait(&command);

    switch (command.GetResult()) {
        case kResultTimedOut:
            std::cerr << "orvane-query: no reply from " << options.target << " within "
                      << options.timeoutMs << " ms\n";
            PrintFailure(std::cout, options, command, "timeout");
            return kExitTimeout;
        case kResultRefused:
        case kResultNotConnected:
            std::cerr << "orvane-query: node " << options.target << " is not reachable " << WhereNodesAre() << "\n";
            PrintFailure(std::cout, options, command, "unreachable");
            return kExitUnreachable;
        case kResultNoMessage:
            std::cerr << "orvane-query: the request could not be built\n";
            PrintFailure(std::cout, options, command, "request not built");
            return kExitResult;
        default:
            break;
    }
    if (!PrintReply(std::cout, options, command)) {
        // The reply itself arrived with its result; only its content is bad.
        std::cerr << "orvane-query: the reply's availability report does not parse\n";
    }
    if (command.GetResult() != 0) {
        if (options.format == OutputFormat::kRaw) {
            std::cerr << "orvane-query: result " << command.GetResult() << "\n";
        }
        return kExitResult;
    }
    return kExitOk;
}

// While a fleet query runs longer than a moment and standard error is a
// terminal, one line there says how far it is; it is erased at the end.
class ProgressLine {
public:
    ProgressLine() {
        DWORD mode = 0;
        shown_ = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
        start_ = GetTickCount();
    }
    ~ProgressLine() {
        if (written_) std::cerr << "\r\x1b[K" << std::flush;
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Update(std::size_t done, std::size_t total) {
        const DWORD now = GetTickCount();
        if (!shown_ || now - start_ < kQuietMs || (written_ && now - last_ < kEveryMs && done != total)) return;
        std::cerr << "\rorvane-query: " << done << " of " << total << " systems done" << std::flush;
        written_ = true;
        last_ = now;
    }

private:
    static constexpr DWORD kQuietMs = 1000;
    static constexpr DWORD kEveryMs = 200;
    bool shown_ = false;
    bool written_ = false;
    DWORD start_ = 0;
    DWORD last_ = 0;
};

// The fleet view: the systems the library lists, asked at once (a bounded
// number at a time), each with the timeout; a system that fails is a row
// with its status.
int QueryFleet(const QueryOptions& options) {
    const std::string nodeName = "orvane-query." + std::to_string(GetCurrentThreadId());
    ServiceNode node(nodeName.c_str(), 0, 1);
    if (!node.IsConnected()) {
        ReportNotRegistered(nodeName);
        return kExitUnreachable;
    }
    const std::vector<FleetMember> fleet = FindFleet(options.target, std::min(options.timeoutMs, kFleetListingMs));
    std::vector<SystemRow> rows;
    {
        ProgressLine progress;
        rows = AskFleet(node, fleet, options.code, options.timeoutMs, kFleetRequestsInFlight,
                        [&progress](std::size_t done, std::size_t total) { progress.Update(done, total); });
    }
    if (rows.empty()) std::cerr << "orvane-query: no system holds a node named " << options.target << "\n";
    PrintFleet(std::cout, options.format == OutputFormat::kJson, rows);
    return FleetExitStatus(rows);
}

// Standard output is checked once, at the end: a write that failed (a full
// disk, /dev/full) leaves the stream failed, and must not end in status 0.
// A reader that closes the pipe ends the program by SIGPIPE, as usual.
int FinishOutput(int status) {
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "orvane-query: cannot write to standard output\n";
        return kExitOutput;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    QueryOptions options;
    std::string error;
    if (!ParseQueryOptions(argc, argv, options, error)) {
        std::cerr << "orvane-query: " << error << "\nTry 'orvane-query --help'.\n";
        return kExitUsage;
    }
    if (options.help) {
        std::cout << QueryUsage();
        return FinishOutput(kExitOk);
    }
    if (options.version) {
        std::cout << QueryVersion();
        return FinishOutput(kExitOk);
    }
    // The report's bytes go out exactly as they came.
    if (options.format == OutputFormat::kRaw) UseBinaryStandardOutput();
    UseTheServiceDirectoryByDefault();
    const int status = options.fleet ? QueryFleet(options) : Query(options);
    // Lets the library send what it accepted and join its threads before exit.
    ShutdownMessageQueueLibrary();
    return FinishOutput(status);
}
