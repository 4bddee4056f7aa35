// ReportTime.h - the time texts of an availability report as instants.
//
// Every time in a report follows one convention: the event's UTC time, one
// hour earlier when daylight saving applied (kReportTimeConvention). The
// instants here carry that convention unchanged; they are never shifted
// into local time or "corrected", since the report does not say which zone
// or season a text was written in. A difference between two of them is
// therefore off by that hour when a daylight-saving change lies between.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using ReportInstant = std::chrono::sys_seconds;

inline constexpr const char* kReportTimeConvention = "UTC, one hour earlier when daylight saving applied";

// Reads an entry's time text in any of the forms the agent writes:
//   "Friday July 01 2005 11:00:00"      6005 and 6006 ("%A %B %d %Y %H:%M:%S";
//                                       the weekday must match the date)
//   "11:00:00 AM07/01/05"               6008 with a data section
//                                       ("%I:%M:%S %p%m/%d/%y", years 69-99 are 19xx)
//   "11:59:02 PM7/4/2005"               6008 insertion strings joined
//                                       ("%I:%M:%S %p%m/%d/%Y", a four-digit year)
//   "2:41:02 AM\u200e5/\u200e29/\u200e2023184"
//                                       6008 insertion strings of modern logs:
//                                       direction marks (U+200E, U+200F) are not
//                                       part of the time; after the mark that
//                                       opens the year, four digits are the year
//                                       and the rest is the record's further
//                                       insertion strings.
// Anything else - another locale's order, a 24-hour time in the 6008
// forms, an impossible date - is nullopt: never guessed.
std::optional<ReportInstant> ParseReportTime(std::u16string_view text);

// The agent's current time, the 14 digits "%Y%m%d%H%M%S".
std::optional<ReportInstant> ParseAgentTime(std::u16string_view digits);

// "2005-07-01 11:00:00".
std::string FormatReportInstant(ReportInstant instant);

// "3d 04:05:06", or "04:05:06" under a day; negative durations get a "-".
std::string FormatDuration(std::chrono::seconds duration);

// Direction marks shown visibly ("<U+200E>") so that a text that does not
// parse can be read as it stands.
std::string VisibleText(std::u16string_view text);
