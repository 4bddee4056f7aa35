// FleetView.h - one row per system that holds the agent: the fleet view.
//
// A system's row comes from its code-13 reply: its availability summary, or
// the status that says why there is none. A system that fails is a row,
// never the end of the view.
//
// Thread-safety: free functions without shared state.
#pragma once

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

// The systems holding a node named `baseName`. On the local transport the
// fleet is this system, named by DIVIZE_SYSTEM or else its host name.
std::vector<FleetMember> FindFleet(const std::string& baseName);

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
