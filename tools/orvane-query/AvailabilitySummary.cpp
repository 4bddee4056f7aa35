/*
 * Turns one availability report into an AvailabilitySummary, then renders that summary as JSON or
 * as text. SummarizeAvailability works in two passes. The first walks the entries, counts and
 * lists every boot and shutdown, and gathers the ones with a usable time into a timeline. The
 * second sorts that timeline and replays it to measure up periods between the first boot and the
 * agent's time. SummaryJson and PrintSummaryText only read the finished summary and give null or
 * "unknown" for each figure left unset.
 */
#include "AvailabilitySummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "text/Utf16.h"

namespace {

using std::chrono::seconds;

// Event codes of the entries; an entry with any other code is skipped before counting.
constexpr std::int32_t kBoot = 6005;
constexpr std::int32_t kCleanShutdown = 6006;
constexpr std::int32_t kUnexpectedShutdown = 6008;

// One boot or shutdown on the replayed timeline; entries without a usable time never get one.
struct TimedEvent {
    ReportInstant at;
    std::int32_t eventCode;
};

nlohmann::ordered_json InstantJson(const std::optional<ReportInstant>& instant) {
    return instant ? nlohmann::ordered_json(FormatReportInstant(*instant)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json SecondsJson(const std::optional<seconds>& duration) {
    return duration ? nlohmann::ordered_json(duration->count()) : nlohmann::ordered_json(nullptr);
}

std::string InstantText(const std::optional<ReportInstant>& instant) {
    return instant ? FormatReportInstant(*instant) : "unknown";
}

std::string DurationText(const std::optional<seconds>& duration) {
    return duration ? FormatDuration(*duration) : "unknown";
}

}  // namespace

AvailabilitySummary SummarizeAvailability(const AvailabilityReport& report) {
    AvailabilitySummary summary;
    summary.agentTime = ParseAgentTime(report.currentTime);
    std::vector<TimedEvent> events;
    for (const auto& entry : report.entries) {
        if (entry.eventCode != kBoot && entry.eventCode != kCleanShutdown && entry.eventCode != kUnexpectedShutdown) {
            continue;
        }
        auto at = ParseReportTime(entry.time);
        // The agent writes a date-time value of 0, "12:00:00 AM01/01/70", for a
        // time it could not take from the record: no time at all.
        if (at && *at == ReportInstant{}) at.reset();
        // The counts and the unexpected list are filled before the time check, so an entry with an
        // unreadable time is still counted and listed; lastUnexpectedShutdown takes the latest
        // parsed time, whether or not it lies inside the window.
        switch (entry.eventCode) {
            case kBoot: ++summary.boots; break;
            case kCleanShutdown: ++summary.cleanShutdowns; break;
            default:
                ++summary.unexpectedShutdowns;
                summary.unexpected.push_back({entry.time, at});
                if (at && (!summary.lastUnexpectedShutdown || *at > *summary.lastUnexpectedShutdown)) {
                    summary.lastUnexpectedShutdown = at;
                }
                break;
        }
        // Zero-mark times land here too, so they never reach the timeline or firstBoot.
        if (!at) {
            summary.unparsed.push_back({entry.eventCode, entry.computer, entry.time});
            continue;
        }
        events.push_back({*at, entry.eventCode});
        if (entry.eventCode == kBoot && (!summary.firstBoot || *at < *summary.firstBoot)) summary.firstBoot = at;
    }
    // On this early return, window, uptime, uptimePercent, the mean and the longest-uptime fields
    // all stay nullopt.
    if (!summary.agentTime || !summary.firstBoot || *summary.agentTime < *summary.firstBoot) return summary;

    const ReportInstant end = *summary.agentTime;
    summary.window = end - *summary.firstBoot;
    // Stable, so entries with the same instant keep report order when replayed.
    std::stable_sort(events.begin(), events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    seconds uptime{0};
    int unexpectedEndings = 0;
    std::optional<ReportInstant> upSince;
    // Called only with upSince set; sorting and the clip below keep `at` from lying before
    // upSince, so a period is never negative. The strict comparison keeps the earliest of equally
    // long periods as the longest.
    auto closePeriod = [&](ReportInstant at) {
        const seconds period = at - *upSince;
        uptime += period;
        if (!summary.longestUptime || period > *summary.longestUptime) {
            summary.longestUptime = period;
            summary.longestUptimeStart = upSince;
        }
        upSince.reset();
    };
    for (const auto& event : events) {
        // A shutdown at exactly the agent time still ends its period; one after it ends nothing.
        if (event.at < *summary.firstBoot || event.at > end) continue;
        if (event.eventCode == kBoot) {
            if (upSince) closePeriod(event.at);
            upSince = event.at;
        } else if (upSince) {
            closePeriod(event.at);
            if (event.eventCode == kUnexpectedShutdown) ++unexpectedEndings;
        }
    }
    if (upSince) closePeriod(end);
    summary.uptime = uptime;
    // Example: first boot 10:00, clean shutdown 12:00, boot 13:00, a 6008 last alive at 15:00,
    // boot 15:10, agent time 16:00. Window 21600 s; periods 7200 + 7200 + 3000 = 17400 s; percent
    // 80.5555 rounds to 80.56; mean 17400 s over one unexpected ending; longest 7200 s from 10:00.
    // A first boot at the agent time gives a zero window, hence the guard.
    if (summary.window->count() > 0) {
        const double percent = 100.0 * static_cast<double>(uptime.count()) / static_cast<double>(summary.window->count());
        summary.uptimePercent = std::round(percent * 100.0) / 100.0;
    }
    // Integer division of seconds drops any fraction; with no unexpected ending the mean stays
    // nullopt.
    if (unexpectedEndings > 0) summary.meanTimeBetweenUnexpectedShutdowns = uptime / unexpectedEndings;
    return summary;
}

// ordered_json keeps insertion order, so members appear in the order written here, each present
// and null where unknown.
nlohmann::ordered_json SummaryJson(const AvailabilitySummary& summary) {
    nlohmann::ordered_json json;
    json["timeConvention"] = kReportTimeConvention;
    json["agentTime"] = InstantJson(summary.agentTime);
    json["boots"] = summary.boots;
    json["cleanShutdowns"] = summary.cleanShutdowns;
    json["unexpectedShutdowns"] = summary.unexpectedShutdowns;
    json["firstBoot"] = InstantJson(summary.firstBoot);
    json["windowSeconds"] = SecondsJson(summary.window);
    json["uptimeSeconds"] = SecondsJson(summary.uptime);
    json["uptimePercent"] = summary.uptimePercent ? nlohmann::ordered_json(*summary.uptimePercent) : nullptr;
    json["meanSecondsBetweenUnexpectedShutdowns"] = SecondsJson(summary.meanTimeBetweenUnexpectedShutdowns);
    json["longestUptimeSeconds"] = SecondsJson(summary.longestUptime);
    json["longestUptimeStart"] = InstantJson(summary.longestUptimeStart);
    json["lastUnexpectedShutdown"] = InstantJson(summary.lastUnexpectedShutdown);
    auto& unexpected = json["unexpected"] = nlohmann::ordered_json::array();
    for (const auto& shutdown : summary.unexpected) {
        unexpected.push_back({{"time", Utf16ToUtf8(shutdown.text)}, {"lastAlive", InstantJson(shutdown.lastAlive)}});
    }
    auto& unparsed = json["unparsedTimes"] = nlohmann::ordered_json::array();
    for (const auto& entry : summary.unparsed) {
        unparsed.push_back({{"event", entry.eventCode}, {"computer", Utf16ToUtf8(entry.computer)}, {"time", Utf16ToUtf8(entry.text)}});
    }
    return json;
}

void PrintSummaryText(std::ostream& out, const std::string& target, const AvailabilitySummary& summary) {
    out << "availability of " << target << " (times: " << kReportTimeConvention << ")\n";
    out << "agent time:            " << InstantText(summary.agentTime) << "\n";
    out << "boots:                 " << summary.boots << "\n";
    out << "clean shutdowns:       " << summary.cleanShutdowns << "\n";
    out << "unexpected shutdowns:  " << summary.unexpectedShutdowns << "\n";
    out << "observed:              ";
    // A window is set only after firstBoot is, so firstBoot always holds a value here.
    if (summary.window) {
        out << "from the first boot " << FormatReportInstant(*summary.firstBoot) << ", " << FormatDuration(*summary.window)
            << "\n";
    } else {
        out << "unknown (" << (summary.firstBoot ? "the agent time lies before the first boot" : "no readable boot")
            << ")\n";
    }
    out << "uptime:                ";
    // uptimePercent is set only after uptime, so uptime holds a value whenever the percent does.
    if (summary.uptimePercent) {
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.2f %%", *summary.uptimePercent);
        out << percent << " (" << FormatDuration(*summary.uptime) << ")\n";
    } else {
        out << "unknown\n";
    }
    out << "mean time between unexpected shutdowns: " << DurationText(summary.meanTimeBetweenUnexpectedShutdowns)
        << "\n";
    out << "longest uptime:        " << DurationText(summary.longestUptime);
    if (summary.longestUptimeStart) out << " (from " << FormatReportInstant(*summary.longestUptimeStart) << ")";
    out << "\n";
    if (!summary.unexpected.empty()) {
        out << "unexpected shutdowns, last alive:\n";
        for (const auto& shutdown : summary.unexpected) {
            // The placeholder is 19 characters, the width of a "YYYY-MM-DD HH:MM:SS" instant, so
            // the quoted texts line up.
            out << "  " << (shutdown.lastAlive ? FormatReportInstant(*shutdown.lastAlive) : "unreadable time    ")
                << "  (\"" << VisibleText(shutdown.text) << "\")\n";
        }
    }
    if (!summary.unparsed.empty()) {
        out << "time texts that do not parse (left out of the figures):\n";
        for (const auto& entry : summary.unparsed) {
            out << "  " << entry.eventCode << "  " << Utf16ToUtf8(entry.computer) << "  \"" << VisibleText(entry.text) << "\"\n";
        }
    }
}
