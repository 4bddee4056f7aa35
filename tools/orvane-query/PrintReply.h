// PrintReply.h - how orvane-query shows a reply.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/AvailabilityReport.h"
#include "QueryOptions.h"
#include "framework/Command.h"

// The availability report a code-13 reply carries, if any.
enum class ReportState { kNone, kEmpty, kParsed, kMalformed };
struct ReplyReport {
    ReportState state = ReportState::kNone;
    AvailabilityReport report;  // when kParsed
    std::string error;          // when kMalformed: what did not parse, and where
};
// kNone unless `command` is a code-13 request answered with result 0 and an item.
ReplyReport ReadReplyReport(const Command& command);

// Prints the reply loaded into `command` (result and reply items) in the
// chosen format. kRaw writes the first reply item's bytes and nothing else.
// A successful code-13 reply is decoded as an availability report: a table
// (text) or a "report" member (JSON); with --summary its summary instead
// (text) or as well (a "summary" member). Returns false when that report
// does not parse (it is then shown as an error, never trusted further).
bool PrintReply(std::ostream& out, const QueryOptions& options, const Command& command);

// Prints a request that ended without a reply (`what` says why) in the chosen
// format: JSON prints an object with an "error" member; text and raw print
// nothing on `out` (the caller reports on standard error).
void PrintFailure(std::ostream& out, const QueryOptions& options, const Command& command,
                  const std::string& what);

// One JSON document on one line. Text that is not valid UTF-8 is shown with
// U+FFFD rather than refused.
void WriteJsonLine(std::ostream& out, const nlohmann::ordered_json& json);
