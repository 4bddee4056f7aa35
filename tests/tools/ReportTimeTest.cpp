#include "ReportTime.h"

#include <gtest/gtest.h>

namespace {

struct TimeCase {
    std::u16string text;
    const char* instant;  // FormatReportInstant of the parsed value
};

TEST(ReportTimeTest, ReadsEveryFormTheAgentWrites) {
    const TimeCase cases[] = {
        {u"Friday July 01 2005 11:00:00", "2005-07-01 11:00:00"},
        {u"Saturday January 15 2005 12:00:00", "2005-01-15 12:00:00"},
        {u"11:00:00 AM07/01/05", "2005-07-01 11:00:00"},
        {u"03:04:05 PM12/31/04", "2004-12-31 15:04:05"},
        {u"12:00:00 AM01/01/70", "1970-01-01 00:00:00"},  // the agent's text for a year before 1900
        {u"12:30:00 PM02/29/04", "2004-02-29 12:30:00"},
        {u"11:59:02 PM7/4/2005", "2005-07-04 23:59:02"},  // insertion strings joined
        {u"2:41:02 AM5/29/2023", "2023-05-29 02:41:02"},
        // Modern logs: direction marks inside the date, further insertion
        // strings ("184") joined after the year.
        {u"2:41:02 AM\u200e5/\u200e29/\u200e2023", "2023-05-29 02:41:02"},
        {u"2:41:02 AM\u200e5/\u200e29/\u200e2023184", "2023-05-29 02:41:02"},
        {u"\u200e9:26:36 AM\u200e4/\u200e21/\u200e2020", "2020-04-21 09:26:36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(VisibleText(c.text));
        const auto instant = ParseReportTime(c.text);
        ASSERT_TRUE(instant.has_value());
        EXPECT_EQ(FormatReportInstant(*instant), c.instant);
    }
}

TEST(ReportTimeTest, RefusesWhatItWouldHaveToGuess) {
    const std::u16string cases[] = {
        u"",
        u"Monday July 01 2005 11:00:00",        // 1 July 2005 was a Friday
        u"Friday February 31 2005 11:00:00",    // no such day
        u"Freitag Juli 01 2005 11:00:00",       // another language
        u"13:00:00 PM07/01/05",                 // no 13 o'clock on a 12-hour clock
        u"11:00:00 AM02/30/05",
        u"11:00:61 AM07/01/05",
        u"23:59:02 4.7.2005",                   // another locale's order
        u"11:00:00 AM7/4/205",                  // neither a two- nor a four-digit year
        u"11:59:02 PM7/4/2005184",              // trailing digits without the marks that delimit the year
        u"11:59:02 PM7/4/2005 ",
        u"11:59:02 PM\u00a07/4/2005",           // a non-ASCII blank
        u"2:41:02 AM\u200e5/\u200e29/\u200e20",
        u"Friday July 01 2005 11:00:00\u200e",  // the agent's own form never carries marks
        u"20050701110000",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(ParseReportTime(text).has_value()) << VisibleText(text);
    }
}

TEST(ReportTimeTest, AgentTimeIsFourteenDigitsOfARealInstant) {
    ASSERT_TRUE(ParseAgentTime(u"20050701110000").has_value());
    EXPECT_EQ(FormatReportInstant(*ParseAgentTime(u"20050701110000")), "2005-07-01 11:00:00");
    for (const std::u16string bad : {u"2005070111000", u"200507011100000", u"20051301110000", u"20050701250000",
                                     u"2005070111000x", u""}) {
        EXPECT_FALSE(ParseAgentTime(bad).has_value()) << VisibleText(bad);
    }
}

TEST(ReportTimeTest, Durations) {
    using std::chrono::seconds;
    EXPECT_EQ(FormatDuration(seconds{0}), "00:00:00");
    EXPECT_EQ(FormatDuration(seconds{57542}), "15:59:02");
    EXPECT_EQ(FormatDuration(seconds{777600 + 3661}), "9d 01:01:01");
    EXPECT_EQ(FormatDuration(seconds{-90}), "-00:01:30");
}

}  // namespace
