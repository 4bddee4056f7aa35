// AvailabilitySummary.h - what one availability report says about a machine.
//
// Counts cover every entry of the report: a boot, clean shutdown or
// unexpected shutdown happened whether or not its time text can be read.
// The time figures use only the entries whose time text parses; the others
// are listed in `unparsed` and left out, never guessed. So is the agent's
// mark for a time it could not recover, 1970-01-01 00:00:00.
//
// Up periods: a boot (6005) starts one; a clean shutdown (6006, its time) or
// an unexpected shutdown (6008, its last-alive time) ends it. The entries
// are taken in time order (a 6008 is logged after the next boot but carries
// the earlier last-alive time). A boot that follows a boot with no
// shutdown between them ends the earlier period at the later boot: the log
// does not say when that machine went down. The period still open at the
// agent's time ends there. Entries before the first boot or after the
// agent's time end nothing.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/AvailabilityReport.h"
#include "ReportTime.h"

struct UnexpectedShutdown {
    std::u16string text;                     // the entry's time text as reported
    std::optional<ReportInstant> lastAlive;  // nullopt when the text does not parse
};

struct UnparsedTime {
    std::int32_t eventCode = 0;
    std::u16string computer;
    std::u16string text;
};

struct AvailabilitySummary {
    int boots = 0;
    int cleanShutdowns = 0;
    int unexpectedShutdowns = 0;
    std::optional<ReportInstant> agentTime;
    std::optional<ReportInstant> firstBoot;
    // Window: first boot to agent time. Unknown (nullopt) without a readable
    // boot or agent time, or when the agent time lies before the first boot.
    std::optional<std::chrono::seconds> window;
    std::optional<std::chrono::seconds> uptime;
    std::optional<double> uptimePercent;  // of the window, two decimals; unknown for an empty window
    // Uptime divided by the unexpected shutdowns that ended an up period.
    std::optional<std::chrono::seconds> meanTimeBetweenUnexpectedShutdowns;
    std::optional<std::chrono::seconds> longestUptime;
    std::optional<ReportInstant> longestUptimeStart;
    std::optional<ReportInstant> lastUnexpectedShutdown;
    std::vector<UnexpectedShutdown> unexpected;  // report order
    std::vector<UnparsedTime> unparsed;          // report order
};

AvailabilitySummary SummarizeAvailability(const AvailabilityReport& report);

// The "summary" member of --json. Durations are whole seconds, instants
// "YYYY-MM-DD HH:MM:SS" in the report's convention; null where unknown.
nlohmann::ordered_json SummaryJson(const AvailabilitySummary& summary);

// The --summary text for `target`.
void PrintSummaryText(std::ostream& out, const std::string& target, const AvailabilitySummary& summary);
