/*
 * Turns a completed Command into output in one of three formats. ReadReplyReport sorts the first
 * reply item of a successful code-13 request into no report, empty, parsed or malformed, and
 * PrintReply decodes it in every format except raw. That state and the optional availability
 * summary then decide what each format shows. PrintFailure covers requests that got no reply, and
 * only in JSON. WriteJsonLine is the one JSON writer for both, so every JSON outcome is a single
 * line.
 */
#include "PrintReply.h"

#include <algorithm>
#include <iomanip>

#include "AvailabilitySummary.h"
#include "text/Utf16.h"

namespace {

constexpr std::int32_t kAvailabilityCode = 13;

using Json = nlohmann::ordered_json;

std::string Utf8(const std::u16string& text) { return Utf16ToUtf8(text); }

// Falls back to the agent's digits as sent when ParseAgentTime refuses them, so an unreadable
// agent time is still shown rather than dropped.
std::string ReadableAgentTime(const std::u16string& digits) {
    const auto instant = ParseAgentTime(digits);
    return instant ? FormatReportInstant(*instant) : Utf8(digits);
}

void PrintReportText(std::ostream& out, const AvailabilityReport& report) {
    // Starts at 8, the width of the "COMPUTER" heading, and grows to the longest name counted in
    // UTF-8 bytes.
    std::size_t computerWidth = 8;
    for (const auto& entry : report.entries) computerWidth = std::max(computerWidth, Utf8(entry.computer).size());
    // The report's own count field is printed beside the number of entries actually read, so a
    // reader can compare the two.
    out << "availability report: " << report.entries.size() << (report.entries.size() == 1 ? " entry" : " entries")
        << " (count field " << report.count << "), agent time " << ReadableAgentTime(report.currentTime) << "\n";
    out << "times: " << kReportTimeConvention << "\n";
    // The widths 6 and 19 match those used for each row below, keeping headings over their
    // columns.
    out << std::left << std::setw(6) << "EVENT" << "  " << std::setw(19) << "MEANING" << "  "
        << std::setw(static_cast<int>(computerWidth)) << "COMPUTER" << "  TIME\n";
    for (const auto& entry : report.entries) {
        out << std::left << std::setw(6) << entry.eventCode << "  " << std::setw(19)
            << DescribeAvailabilityEvent(entry.eventCode) << "  " << std::setw(static_cast<int>(computerWidth))
            << Utf8(entry.computer) << "  " << Utf8(entry.time) << "\n";
    }
}

Json ReportJson(const AvailabilityReport& report) {
    Json entries = Json::array();
    for (const auto& entry : report.entries) {
        entries.push_back({{"event", entry.eventCode},
                           {"meaning", DescribeAvailabilityEvent(entry.eventCode)},
                           {"computer", Utf8(entry.computer)},
                           {"time", Utf8(entry.time)}});
    }
    // The agent time stays as sent here, unlike the text output, which reformats it when it
    // parses.
    return {{"count", report.count}, {"entries", std::move(entries)}, {"currentTime", Utf8(report.currentTime)}};
}

}  // namespace

void WriteJsonLine(std::ostream& out, const Json& json) {
    // An indent of -1 gives one line with no newlines inside, and false for ensure_ascii keeps
    // UTF-8 as is rather than escaping it.
    out << json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

ReplyReport ReadReplyReport(const Command& command) {
    ReplyReport read;
    // Any other code, a nonzero result or a reply without items leaves the state kNone, so callers
    // print no report at all.
    if (command.GetCode() != kAvailabilityCode || command.GetResult() != 0 || command.GetReplyCount() == 0) {
        return read;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(command.GetReply(0));
    const std::uint32_t length = command.GetReplyLength(0);
    // A zero-length first item is kept apart from a malformed one: it means there is no report
    // yet, not a bad one.
    if (length == 0) {
        read.state = ReportState::kEmpty;
    } else {
        read.state = ParseAvailabilityReport(bytes, length, &read.report, &read.error) ? ReportState::kParsed
                                                                                      : ReportState::kMalformed;
    }
    return read;
}

bool PrintReply(std::ostream& out, const QueryOptions& options, const Command& command) {
    const std::uint32_t count = command.GetReplyCount();
    // Raw output never decodes, so the state stays kNone and the function returns true whatever
    // the bytes are.
    const ReplyReport read = options.format == OutputFormat::kRaw ? ReplyReport{} : ReadReplyReport(command);
    std::optional<AvailabilitySummary> summary;
    // A summary exists only for a parsed report; empty and malformed reports leave it unset.
    if (options.summary && read.state == ReportState::kParsed) summary = SummarizeAvailability(read.report);
    switch (options.format) {
        case OutputFormat::kRaw:
            if (count != 0 && command.GetReply(0) != nullptr) {
                out.write(static_cast<const char*>(command.GetReply(0)),
                          static_cast<std::streamsize>(command.GetReplyLength(0)));
            }
            break;
        case OutputFormat::kJson: {
            Json json = {{"target", options.target}, {"code", options.code}, {"result", command.GetResult()}};
            // The reference points into `json`, so each item's size is appended in place.
            Json& items = json["items"] = Json::array();
            for (std::uint32_t i = 0; i < count; ++i) items.push_back({{"size", command.GetReplyLength(i)}});
            if (read.state == ReportState::kParsed) json["report"] = ReportJson(read.report);
            if (read.state == ReportState::kEmpty) json["report"] = nullptr;
            if (read.state == ReportState::kMalformed) json["error"] = "malformed report: " + read.error;
            if (summary) json["summary"] = SummaryJson(*summary);
            // With --summary and an empty report, "summary" is present as null. A malformed report
            // gets no "summary" key, only "error".
            if (options.summary && read.state == ReportState::kEmpty) json["summary"] = nullptr;
            WriteJsonLine(out, json);
            break;
        }
        case OutputFormat::kText:
            // The result and item header is left out whenever a summary is printed, because the
            // summary replaces it.
            if (!summary) {
                out << "target: " << options.target << "\n"
                    << "code: " << options.code << "\n"
                    << "result: " << command.GetResult() << "\n"
                    << "items: " << count << "\n";
                for (std::uint32_t i = 0; i < count; ++i) {
                    out << "  item " << i << ": " << command.GetReplyLength(i) << " bytes\n";
                }
            }
            if (summary) PrintSummaryText(out, options.target, *summary);
            if (!summary && read.state == ReportState::kParsed) PrintReportText(out, read.report);
            if (read.state == ReportState::kEmpty) out << "no report yet: the agent has not read its event log\n";
            if (read.state == ReportState::kMalformed) out << "malformed report: " << read.error << "\n";
            break;
    }
    out.flush();
    // False only for a malformed report. A nonzero result or a missing report still counts as
    // printed.
    return read.state != ReportState::kMalformed;
}

void PrintFailure(std::ostream& out, const QueryOptions& options, const Command& command,
                  const std::string& what) {
    // Text and raw leave `out` untouched here.
    if (options.format != OutputFormat::kJson) return;
    WriteJsonLine(out, {{"target", options.target},
                        {"code", options.code},
                        {"result", command.GetResult()},
                        {"error", what}});
    out.flush();
}
