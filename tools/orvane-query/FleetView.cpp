/*
 * Builds the fleet view. ParseNodeListing and FindFleet turn the message-queue library's node
 * listing into members. SystemRowFromReply turns one finished request into a member's row.
 * SystemRowJson, PrintFleet and FleetExitStatus then render the rows and pick the exit status. A
 * row carries a summary only when its report parsed; otherwise its detail text is shown in place
 * of the figures.
 */
#include "FleetView.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <cstdio>
#include <iomanip>

#include "PrintReply.h"
#include "QueryOptions.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"
#include "win32/win32.h"

namespace {

using Json = nlohmann::ordered_json;

// The UPTIME% cell: two decimals, or "-" when unknown.
std::string PercentText(const std::optional<double>& percent) {
    if (!percent) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *percent);
    return text;
}

}  // namespace

const char* SystemStatusName(SystemStatus status) {
    switch (status) {
        case SystemStatus::kOk: return "ok";
        case SystemStatus::kTimeout: return "timeout";
        case SystemStatus::kUnreachable: return "unreachable";
        case SystemStatus::kNoReport: return "no report";
        case SystemStatus::kMalformedReport: return "malformed report";
    }
    // Reached only for a value outside the listed enumerators.
    return "no report";
}

// The listing is NUL-terminated names, ended by an empty name or by `size`; only baseName::system
// with a non-empty system is kept. With baseName "plant", the names "plant::b", "other",
// "plant::a" and "plant::" give the members a and b, in that order.
std::vector<FleetMember> ParseNodeListing(const char* listing, std::size_t size, const std::string& baseName) {
    const std::string prefix = baseName + "::";
    std::vector<FleetMember> members;
    std::size_t at = 0;
    while (at < size && listing[at] != '\0') {
        const void* end = std::memchr(listing + at, '\0', size - at);
        if (end == nullptr) break;  // a name without its NUL: not a whole name
        const std::string name(listing + at, static_cast<const char*>(end));
        at += name.size() + 1;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            members.push_back({name.substr(prefix.size()), name});
        }
    }
    // Equal systems come from equal full names, so unique drops only exact duplicates.
    std::sort(members.begin(), members.end(),
              [](const FleetMember& a, const FleetMember& b) { return a.system < b.system; });
    members.erase(std::unique(members.begin(), members.end(),
                              [](const FleetMember& a, const FleetMember& b) { return a.system == b.system; }),
                  members.end());
    return members;
}

std::vector<FleetMember> FindFleet(const std::string& baseName, std::uint32_t waitMs) {
    // GetModuleHandleA finds a library already loaded into the process; it does not load one.
    const HMODULE library = GetModuleHandleA(kMessageQueueLibraryName);
    const auto list = library != nullptr
                          ? reinterpret_cast<ListSvcNodesFn>(
                                reinterpret_cast<void (*)()>(GetProcAddress(library, "ListSvcNodes")))
                          : nullptr;
    if (list == nullptr) {
        std::cerr << "orvane-query: the message-queue library cannot list nodes (it has no ListSvcNodes)\n";
        return {};
    }
    // Room for about 30,000 names; a larger fleet is listed again with the
    // size the library asks for.
    std::vector<char> listing(1u << 20);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::int32_t needed =
            list(baseName.c_str(), listing.data(), static_cast<std::uint32_t>(listing.size()), waitMs);
        if (needed <= 0) {
            std::cerr << "orvane-query: the message-queue library could not list the nodes named " << baseName
                      << "\n";
            return {};
        }
        // The second attempt is the last; a listing that still does not fit is parsed as far as it
        // goes, and a name cut off without its NUL is dropped.
        if (static_cast<std::size_t>(needed) <= listing.size() || attempt == 1) break;
        listing.resize(static_cast<std::size_t>(needed));
    }
    return ParseNodeListing(listing.data(), listing.size(), baseName);
}

SystemRow SystemRowFromReply(const FleetMember& member, const Command& command) {
    SystemRow row;
    row.system = member.system;
    row.target = member.target;
    // Transport results are settled without reading a report; every other result goes on to read
    // whatever report the reply carries.
    switch (command.GetResult()) {
        case kResultTimedOut:
            row.status = SystemStatus::kTimeout;
            row.detail = "no reply in time";
            return row;
        case kResultRefused:
        case kResultNotConnected:
            row.status = SystemStatus::kUnreachable;
            row.detail = "node " + member.target + " is not reachable";
            return row;
        default:
            break;
    }
    const ReplyReport read = ReadReplyReport(command);
    switch (read.state) {
        case ReportState::kParsed:
            row.status = SystemStatus::kOk;
            row.summary = SummarizeAvailability(read.report);
            break;
        case ReportState::kMalformed:
            row.status = SystemStatus::kMalformedReport;
            row.detail = read.error;
            break;
        case ReportState::kEmpty:
            row.status = SystemStatus::kNoReport;
            row.detail = "the agent has not read its event log";
            break;
        // No report at all, so the raw result number goes into the detail.
        case ReportState::kNone:
            row.status = SystemStatus::kNoReport;
            row.detail = "result " + std::to_string(command.GetResult()) + " without a report";
            break;
    }
    return row;
}

Json SystemRowJson(const SystemRow& row) {
    // Every row has the same keys; a figure is null when the row has no summary or the summary
    // left it unknown.
    Json json = {{"system", row.system}, {"target", row.target}, {"status", SystemStatusName(row.status)}};
    const AvailabilitySummary* summary = row.summary ? &*row.summary : nullptr;
    json["boots"] = summary ? Json(summary->boots) : Json(nullptr);
    json["cleanShutdowns"] = summary ? Json(summary->cleanShutdowns) : Json(nullptr);
    json["unexpectedShutdowns"] = summary ? Json(summary->unexpectedShutdowns) : Json(nullptr);
    json["uptimePercent"] = summary && summary->uptimePercent ? Json(*summary->uptimePercent) : Json(nullptr);
    json["lastUnexpectedShutdown"] = summary && summary->lastUnexpectedShutdown
                                         ? Json(FormatReportInstant(*summary->lastUnexpectedShutdown))
                                         : Json(nullptr);
    json["agentTime"] = summary && summary->agentTime ? Json(FormatReportInstant(*summary->agentTime)) : Json(nullptr);
    json["detail"] = row.detail.empty() ? Json(nullptr) : Json(row.detail);
    return json;
}

void PrintFleet(std::ostream& out, bool json, const std::vector<SystemRow>& rows) {
    if (json) {
        Json systems = Json::array();
        for (const auto& row : rows) systems.push_back(SystemRowJson(row));
        WriteJsonLine(out, {{"timeConvention", kReportTimeConvention}, {"systems", std::move(systems)}});
        out.flush();
        return;
    }
    // Six is the width of "SYSTEM"; the column widens to the longest system name. STATUS's 16 fits
    // "malformed report", the longest status name.
    std::size_t systemWidth = 6;
    for (const auto& row : rows) systemWidth = std::max(systemWidth, row.system.size());
    out << "times: " << kReportTimeConvention << "\n";
    out << std::left << std::setw(static_cast<int>(systemWidth)) << "SYSTEM" << "  " << std::setw(16) << "STATUS"
        << std::right << std::setw(6) << "BOOTS" << std::setw(7) << "CLEAN" << std::setw(12) << "UNEXPECTED"
        << std::setw(9) << "UPTIME%" << "  LAST UNEXPECTED\n";
    for (const auto& row : rows) {
        // std::left and std::right stay set on the stream, so each row switches back to left for
        // the name columns; setw applies only to the next output.
        out << std::left << std::setw(static_cast<int>(systemWidth)) << row.system << "  " << std::setw(16)
            << SystemStatusName(row.status) << std::right;
        if (row.summary) {
            const AvailabilitySummary& s = *row.summary;
            out << std::setw(6) << s.boots << std::setw(7) << s.cleanShutdowns << std::setw(12)
                << s.unexpectedShutdowns << std::setw(9) << PercentText(s.uptimePercent) << "  "
                << (s.lastUnexpectedShutdown ? FormatReportInstant(*s.lastUnexpectedShutdown) : "-") << "\n";
        } else {
            out << std::setw(6) << "-" << std::setw(7) << "-" << std::setw(12) << "-" << std::setw(9) << "-"
                << "  - (" << row.detail << ")\n";
        }
    }
    out.flush();
}

// An empty fleet counts as unreachable; any row that is not ok, whatever its status, gives
// kExitResult.
int FleetExitStatus(const std::vector<SystemRow>& rows) {
    if (rows.empty()) return kExitUnreachable;
    const bool allAnswered = std::all_of(rows.begin(), rows.end(),
                                         [](const SystemRow& row) { return row.status == SystemStatus::kOk; });
    return allAnswered ? kExitOk : kExitResult;
}
