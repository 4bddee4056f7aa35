// FleetView.h - one row per system that holds the agent: the fleet view.
//
// A system's row comes from its code-13 reply: its availability summary, or
// the status that says why there is none. A system that fails is a row,
// never the end of the view.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AvailabilitySummary.h"
#include "framework/Command.h"

enum class SystemStatus { kOk, kTimeout, kUnreachable, kNoReport, kMalformedReport };

// "ok", "timeout", "unreachable", "no report", "malformed report".
const char* SystemStatusName(SystemStatus status);

struct SystemRow {
    std::string system;  // the system's name
    std::string target;  // the node asked there
    SystemStatus status = SystemStatus::kNoReport;
    std::optional<AvailabilitySummary> summary;  // when kOk
    std::string detail;                          // why not kOk, for people
};

// A system of the fleet and the node name that reaches its agent.
struct FleetMember {
    std::string system;
    std::string target;
};

// How long the library's listing of the fleet may gather answers.
inline constexpr std::uint32_t kFleetListingMs = 1500;

// The systems holding a live node of base name `baseName`, from the bound
// library's listing (ListSvcNodes), waiting at most `waitMs`; on the local
// transport that is this system when its node is there. A library without
// the listing, or a listing that fails, is reported on standard error and
// leaves the fleet empty.
std::vector<FleetMember> FindFleet(const std::string& baseName, std::uint32_t waitMs);

// The members in a listing: names each followed by a NUL, ended by an empty
// name, in at most `size` bytes. Names that are not "`baseName`::<system>"
// are ignored; the members are sorted by system, each once.
std::vector<FleetMember> ParseNodeListing(const char* listing, std::size_t size, const std::string& baseName);

// The row for a code-13 request that has completed (reply, timeout or
// refusal) in `command`.
SystemRow SystemRowFromReply(const FleetMember& member, const Command& command);

// {"system", "target", "status", "boots", "cleanShutdowns",
//  "unexpectedShutdowns", "uptimePercent", "lastUnexpectedShutdown",
//  "agentTime", "detail"}: numbers, null where unknown.
nlohmann::ordered_json SystemRowJson(const SystemRow& row);

// The table (text) or {"systems": [...]} (JSON) of `rows`.
void PrintFleet(std::ostream& out, bool json, const std::vector<SystemRow>& rows);

// 0 every system answered with a report, 1 some did not, 4 none was found.
int FleetExitStatus(const std::vector<SystemRow>& rows);
