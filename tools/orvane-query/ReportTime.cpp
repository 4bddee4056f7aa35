#include "ReportTime.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>

#include "text/Utf16.h"

namespace {

using namespace std::chrono;

bool IsDirectionMark(char16_t unit) { return unit == u'\u200E' || unit == u'\u200F'; }

// `text` with `format` applied by the classic ("C", English) locale; the
// whole text must be used. Fills `fields` and returns true on success.
bool ReadFields(const std::string& text, const char* format, std::tm* fields) {
    *fields = std::tm{};
    fields->tm_wday = -1;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(fields, format);
    if (in.fail()) return false;
    return in.eof() || in.peek() == std::char_traits<char>::eof();
}

std::optional<ReportInstant> ToInstant(const std::tm& fields) {
    const year_month_day date{year{fields.tm_year + 1900}, month{static_cast<unsigned>(fields.tm_mon + 1)},
                              day{static_cast<unsigned>(fields.tm_mday)}};
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{fields.tm_hour} + minutes{fields.tm_min} + seconds{fields.tm_sec};
}

// The stream reads fields of any width (a "%y" of "205" is the year 205),
// so the width of every field is checked first, the names and numbers are
// then read by the stream.
std::optional<ReportInstant> ReadShutdownForm(const std::string& text) {
    static const std::regex shape(R"(\d{1,2}:\d{2}:\d{2} [AP]M\d{1,2}/\d{1,2}/(\d{2}|\d{4}))");
    std::smatch match;
    if (!std::regex_match(text, match, shape)) return std::nullopt;
    const bool fourDigitYear = match.length(1) == 4;
    std::tm fields;
    if (!ReadFields(text, fourDigitYear ? "%I:%M:%S %p%m/%d/%Y" : "%I:%M:%S %p%m/%d/%y", &fields)) {
        return std::nullopt;
    }
    return ToInstant(fields);
}

std::optional<ReportInstant> ReadStartStopForm(const std::string& text) {
    static const std::regex shape(R"([A-Z][a-z]+ [A-Z][a-z]+ \d{2} \d{4} \d{2}:\d{2}:\d{2})");
    if (!std::regex_match(text, shape)) return std::nullopt;
    std::tm fields;
    if (!ReadFields(text, "%A %B %d %Y %H:%M:%S", &fields)) return std::nullopt;
    const int namedWeekday = fields.tm_wday;
    const auto instant = ToInstant(fields);
    if (!instant) return std::nullopt;
    if (weekday{floor<days>(*instant)}.c_encoding() != static_cast<unsigned>(namedWeekday)) return std::nullopt;
    return instant;
}

// Only printable ASCII is part of any form; anything else is refused here
// rather than left to the stream's leniency.
std::optional<std::string> Ascii(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t unit : text) {
        if (unit < 0x20 || unit > 0x7E) return std::nullopt;
        out += static_cast<char>(unit);
    }
    return out;
}

}  // namespace

std::optional<ReportInstant> ParseReportTime(std::u16string_view text) {
    std::u16string plain;
    std::size_t yearAt = std::u16string::npos;  // where the year starts in `plain`, after the last mark
    for (const char16_t unit : text) {
        if (IsDirectionMark(unit)) {
            yearAt = plain.size();
        } else {
            plain += unit;
        }
    }
    const auto ascii = Ascii(plain);
    if (!ascii || ascii->empty()) return std::nullopt;
    if (ascii->find(':') > ascii->find(' ') && ascii->find(' ') != std::string::npos) {
        // A weekday name comes first: the 6005 and 6006 form.
        if (yearAt != std::u16string::npos) return std::nullopt;
        return ReadStartStopForm(*ascii);
    }
    if (yearAt != std::u16string::npos) {
        // Modern insertion strings: the mark before the year tells where the
        // four-digit year starts, so the strings joined after it can be cut.
        if (yearAt + 4 > ascii->size()) return std::nullopt;
        const std::string date = ascii->substr(0, yearAt + 4);
        return ReadShutdownForm(date);
    }
    return ReadShutdownForm(*ascii);
}

std::optional<ReportInstant> ParseAgentTime(std::u16string_view digits) {
    if (digits.size() != 14) return std::nullopt;
    const auto ascii = Ascii(digits);
    if (!ascii || ascii->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::tm fields{};
    fields.tm_year = std::stoi(ascii->substr(0, 4)) - 1900;
    fields.tm_mon = std::stoi(ascii->substr(4, 2)) - 1;
    fields.tm_mday = std::stoi(ascii->substr(6, 2));
    fields.tm_hour = std::stoi(ascii->substr(8, 2));
    fields.tm_min = std::stoi(ascii->substr(10, 2));
    fields.tm_sec = std::stoi(ascii->substr(12, 2));
    if (fields.tm_hour > 23 || fields.tm_min > 59 || fields.tm_sec > 60) return std::nullopt;
    return ToInstant(fields);
}

std::string FormatReportInstant(ReportInstant instant) {
    const sys_days date = floor<days>(instant);
    const year_month_day ymd{date};
    const hh_mm_ss<seconds> time{instant - date};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

std::string FormatDuration(std::chrono::seconds duration) {
    const bool negative = duration < seconds{0};
    const seconds magnitude = negative ? -duration : duration;
    const auto wholeDays = floor<days>(magnitude);
    const hh_mm_ss<seconds> time{magnitude - wholeDays};
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()), static_cast<long long>(time.seconds().count()));
    std::string out = negative ? "-" : "";
    if (wholeDays.count() != 0) out += std::to_string(wholeDays.count()) + "d ";
    return out + text;
}

std::string VisibleText(std::u16string_view text) {
    std::u16string shown;
    for (const char16_t unit : text) {
        if (IsDirectionMark(unit)) {
            shown += unit == u'\u200E' ? u"<U+200E>" : u"<U+200F>";
        } else {
            shown += unit;
        }
    }
    return Utf16ToUtf8(shown);
}
