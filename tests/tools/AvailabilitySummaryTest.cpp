// Reports as agents send them, against summaries computed by hand.
#include "AvailabilitySummary.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using nlohmann::ordered_json;

AvailabilityEntry Entry(std::int32_t code, std::u16string time) { return {code, u"HOST1", std::move(time)}; }

struct SummaryCase {
    const char* name;
    std::vector<AvailabilityEntry> entries;
    std::u16string agentTime;
    // The expected "summary" member, the figures that every case pins.
    ordered_json expected;
};

// The members compared; "unexpected" and "unparsedTimes" are checked by count
// in the table and in full where a case is about them.
const char* const kFigures[] = {"agentTime",     "boots",         "cleanShutdowns",
                                "unexpectedShutdowns", "firstBoot", "windowSeconds",
                                "uptimeSeconds", "uptimePercent", "meanSecondsBetweenUnexpectedShutdowns",
                                "longestUptimeSeconds", "longestUptimeStart", "lastUnexpectedShutdown"};

std::vector<SummaryCase> Cases() {
    return {
        // Up 1 Jul 12:00 - 3 Jul 10:00 (crash, 46 h), 3 Jul 11:00 - 5 Jul 12:00
        // (clean, 49 h), 6 Jul 12:00 - agent time 10 Jul 12:00 (96 h): 191 h of
        // 216 h. The 6008 comes after the boot that logged it.
        {"crash and clean stop",
         {Entry(6005, u"Friday July 01 2005 12:00:00"), Entry(6005, u"Sunday July 03 2005 11:00:00"),
          Entry(6008, u"10:00:00 AM07/03/05"), Entry(6006, u"Tuesday July 05 2005 12:00:00"),
          Entry(6005, u"Wednesday July 06 2005 12:00:00")},
         u"20050710120000",
         {{"agentTime", "2005-07-10 12:00:00"}, {"boots", 3}, {"cleanShutdowns", 1}, {"unexpectedShutdowns", 1},
          {"firstBoot", "2005-07-01 12:00:00"}, {"windowSeconds", 777600}, {"uptimeSeconds", 687600},
          {"uptimePercent", 88.43}, {"meanSecondsBetweenUnexpectedShutdowns", 687600},
          {"longestUptimeSeconds", 345600}, {"longestUptimeStart", "2005-07-06 12:00:00"},
          {"lastUnexpectedShutdown", "2005-07-03 10:00:00"}}},
        // 6 h up, 12 h down, 6 h up: half of the day since the first boot.
        {"clean stops only",
         {Entry(6005, u"Saturday January 15 2005 12:00:00"), Entry(6006, u"Saturday January 15 2005 18:00:00"),
          Entry(6005, u"Sunday January 16 2005 06:00:00")},
         u"20050116120000",
         {{"agentTime", "2005-01-16 12:00:00"}, {"boots", 2}, {"cleanShutdowns", 1}, {"unexpectedShutdowns", 0},
          {"firstBoot", "2005-01-15 12:00:00"}, {"windowSeconds", 86400}, {"uptimeSeconds", 43200},
          {"uptimePercent", 50.0}, {"meanSecondsBetweenUnexpectedShutdowns", nullptr},
          {"longestUptimeSeconds", 21600}, {"longestUptimeStart", "2005-01-15 12:00:00"},
          {"lastUnexpectedShutdown", nullptr}}},
        // Insertion strings: last alive 4 Jul 23:59:02. Up 08:00 - 23:59:02
        // (57542 s) and 5 Jul 00:00 - 12:00 (43200 s) of 28 h.
        {"insertion-string time",
         {Entry(6005, u"Monday July 04 2005 08:00:00"), Entry(6005, u"Tuesday July 05 2005 00:00:00"),
          Entry(6008, u"11:59:02 PM7/4/2005")},
         u"20050705120000",
         {{"agentTime", "2005-07-05 12:00:00"}, {"boots", 2}, {"cleanShutdowns", 0}, {"unexpectedShutdowns", 1},
          {"firstBoot", "2005-07-04 08:00:00"}, {"windowSeconds", 100800}, {"uptimeSeconds", 100742},
          {"uptimePercent", 99.94}, {"meanSecondsBetweenUnexpectedShutdowns", 100742},
          {"longestUptimeSeconds", 57542}, {"longestUptimeStart", "2005-07-04 08:00:00"},
          {"lastUnexpectedShutdown", "2005-07-04 23:59:02"}}},
        // A modern log's insertion strings: marks in the date, "184" joined
        // after it. Up 28 May 00:00 - 29 May 02:41:02 (96062 s) and
        // 02:57:41 - 12:00 (32539 s) of 36 h.
        {"modern-log insertion strings",
         {Entry(6005, u"Sunday May 28 2023 00:00:00"), Entry(6005, u"Monday May 29 2023 02:57:41"),
          Entry(6008, u"2:41:02 AM\u200e5/\u200e29/\u200e2023184")},
         u"20230529120000",
         {{"agentTime", "2023-05-29 12:00:00"}, {"boots", 2}, {"cleanShutdowns", 0}, {"unexpectedShutdowns", 1},
          {"firstBoot", "2023-05-28 00:00:00"}, {"windowSeconds", 129600}, {"uptimeSeconds", 128601},
          {"uptimePercent", 99.23}, {"meanSecondsBetweenUnexpectedShutdowns", 128601},
          {"longestUptimeSeconds", 96062}, {"longestUptimeStart", "2023-05-28 00:00:00"},
          {"lastUnexpectedShutdown", "2023-05-29 02:41:02"}}},
        // Two boots with nothing between: the first period ends at the second
        // boot, so the whole window counts as up.
        {"boot after boot",
         {Entry(6005, u"Saturday January 15 2005 12:00:00"), Entry(6005, u"Sunday January 16 2005 00:00:00")},
         u"20050116120000",
         {{"agentTime", "2005-01-16 12:00:00"}, {"boots", 2}, {"cleanShutdowns", 0}, {"unexpectedShutdowns", 0},
          {"firstBoot", "2005-01-15 12:00:00"}, {"windowSeconds", 86400}, {"uptimeSeconds", 86400},
          {"uptimePercent", 100.0}, {"meanSecondsBetweenUnexpectedShutdowns", nullptr},
          {"longestUptimeSeconds", 43200}, {"longestUptimeStart", "2005-01-15 12:00:00"},
          {"lastUnexpectedShutdown", nullptr}}},
        // No boot: counts, but no window and no figure that needs one.
        {"no boots",
         {Entry(6006, u"Saturday January 15 2005 18:00:00"), Entry(6008, u"11:00:00 AM01/14/05")},
         u"20050116120000",
         {{"agentTime", "2005-01-16 12:00:00"}, {"boots", 0}, {"cleanShutdowns", 1}, {"unexpectedShutdowns", 1},
          {"firstBoot", nullptr}, {"windowSeconds", nullptr}, {"uptimeSeconds", nullptr},
          {"uptimePercent", nullptr}, {"meanSecondsBetweenUnexpectedShutdowns", nullptr},
          {"longestUptimeSeconds", nullptr}, {"longestUptimeStart", nullptr},
          {"lastUnexpectedShutdown", "2005-01-14 11:00:00"}}},
        {"empty report",
         {},
         u"20050116120000",
         {{"agentTime", "2005-01-16 12:00:00"}, {"boots", 0}, {"cleanShutdowns", 0}, {"unexpectedShutdowns", 0},
          {"firstBoot", nullptr}, {"windowSeconds", nullptr}, {"uptimeSeconds", nullptr},
          {"uptimePercent", nullptr}, {"meanSecondsBetweenUnexpectedShutdowns", nullptr},
          {"longestUptimeSeconds", nullptr}, {"longestUptimeStart", nullptr},
          {"lastUnexpectedShutdown", nullptr}}},
        // Unreadable texts count but take no part in the figures: the German
        // boot and the 24-hour 6008 are left out; up 1 Jul 12:00 - 4 Jul
        // 12:00 (72 h) of 96 h.
        {"unparseable texts",
         {Entry(6005, u"Friday July 01 2005 12:00:00"), Entry(6005, u"Samstag Juli 02 2005 13:00:00"),
          Entry(6008, u"23:00:00 02.07.2005"), Entry(6006, u"Monday July 04 2005 12:00:00")},
         u"20050705120000",
         {{"agentTime", "2005-07-05 12:00:00"}, {"boots", 2}, {"cleanShutdowns", 1}, {"unexpectedShutdowns", 1},
          {"firstBoot", "2005-07-01 12:00:00"}, {"windowSeconds", 345600}, {"uptimeSeconds", 259200},
          {"uptimePercent", 75.0}, {"meanSecondsBetweenUnexpectedShutdowns", nullptr},
          {"longestUptimeSeconds", 259200}, {"longestUptimeStart", "2005-07-01 12:00:00"},
          {"lastUnexpectedShutdown", nullptr}}},
        // The agent's clock behind the log (a clock set back): no window, and
        // nothing negative.
        {"agent time before the first boot",
         {Entry(6005, u"Friday July 01 2005 12:00:00")},
         u"20050630120000",
         {{"agentTime", "2005-06-30 12:00:00"}, {"boots", 1}, {"cleanShutdowns", 0}, {"unexpectedShutdowns", 0},
          {"firstBoot", "2005-07-01 12:00:00"}, {"windowSeconds", nullptr}, {"uptimeSeconds", nullptr},
          {"uptimePercent", nullptr}, {"meanSecondsBetweenUnexpectedShutdowns", nullptr},
          {"longestUptimeSeconds", nullptr}, {"longestUptimeStart", nullptr},
          {"lastUnexpectedShutdown", nullptr}}},
    };
}

TEST(AvailabilitySummaryTest, ReportsAgainstHandComputedSummaries) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        AvailabilityReport report;
        report.count = static_cast<std::int32_t>(c.entries.size());
        report.entries = c.entries;
        report.currentTime = c.agentTime;
        const ordered_json json = SummaryJson(SummarizeAvailability(report));
        for (const char* figure : kFigures) {
            EXPECT_EQ(json.at(figure), c.expected.at(figure)) << figure;
        }
        EXPECT_EQ(json.at("timeConvention"), "UTC, one hour earlier when daylight saving applied");
        EXPECT_EQ(json.at("unexpected").size(), static_cast<std::size_t>(c.expected.at("unexpectedShutdowns")));
    }
}

TEST(AvailabilitySummaryTest, UnreadableTextsAreListedAsTheyStand) {
    AvailabilityReport report;
    report.entries = {Entry(6005, u"Friday July 01 2005 12:00:00"), Entry(6008, u"23:00:00 02.07.2005"),
                      Entry(6008, u"\u200e1:00:00 AM7/\u200e3/\u200e05"), Entry(6008, u"11:00:00 AM07/03/05"),
                      Entry(6008, u"12:00:00 AM01/01/70")};
    report.currentTime = u"20050705120000";
    const AvailabilitySummary summary = SummarizeAvailability(report);
    const ordered_json json = SummaryJson(summary);
    EXPECT_EQ(json.at("unexpected"),
              ordered_json::parse(R"([{"time":"23:00:00 02.07.2005","lastAlive":null},
                                      {"time":"\u200e1:00:00 AM7/\u200e3/\u200e05","lastAlive":null},
                                      {"time":"11:00:00 AM07/03/05","lastAlive":"2005-07-03 11:00:00"},
                                      {"time":"12:00:00 AM01/01/70","lastAlive":null}])"));
    // The last of them is the agent's mark for a time it could not recover.
    EXPECT_EQ(json.at("unparsedTimes").size(), 3u);
    EXPECT_EQ(json.at("lastUnexpectedShutdown"), "2005-07-03 11:00:00");
    EXPECT_EQ(json.at("unparsedTimes")[0], ordered_json::parse(R"({"event":6008,"computer":"HOST1",
                                                                   "time":"23:00:00 02.07.2005"})"));

    std::ostringstream text;
    PrintSummaryText(text, "OrvaneAgent", summary);
    const std::string shown = text.str();
    EXPECT_NE(shown.find("times: UTC, one hour earlier when daylight saving applied"), std::string::npos) << shown;
    EXPECT_NE(shown.find("unreadable time"), std::string::npos) << shown;
    // Invisible marks are made visible where a person has to read the text.
    EXPECT_NE(shown.find("\"<U+200E>1:00:00 AM7/<U+200E>3/<U+200E>05\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("time texts that do not parse (left out of the figures):\n"), std::string::npos) << shown;
}

}  // namespace
