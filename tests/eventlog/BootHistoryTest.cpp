// The System log synthesised from wtmp when EVENTLOG_DIR is unset, checked
// against what `last -x` makes of the same wtmp file. The wtmp files are
// made from text with `utmpdump -r`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "EventLogTestSupport.h"

namespace {

using namespace eventlog_test;

// Converts epoch seconds to UTC in the time form utmpdump reads back, with the microseconds as six
// digits after a comma and a fixed +00:00 offset; for example Iso(0, 250000) gives
// 1970-01-01T00:00:00,250000+00:00.
std::string Iso(std::int64_t seconds, int microseconds = 0) {
    std::time_t t = seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char full[96];
    std::snprintf(full, sizeof full, "%s,%06d+00:00", text, microseconds);
    return full;
}

// Uses timegm rather than mktime, so the result ignores the TZ that the fixture sets; the month is
// 1-based here and moved to tm's 0-based field, so Utc(2005, 7, 4, 8, 0, 0) is 08:00 UTC on 4 July
// 2005.
std::int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return ::timegm(&tm);
}

// One line of utmpdump's text form.
std::string Boot(std::int64_t t) {
    return "[2] [00000] [~~  ] [reboot  ] [~           ] [6.1.0-13-amd64      ] [0.0.0.0        ] [" +
           Iso(t) + "]\n";
}
std::string Shutdown(std::int64_t t) {
    return "[1] [00000] [~~  ] [shutdown] [~~          ] [6.1.0-13-amd64      ] [0.0.0.0        ] [" +
           Iso(t) + "]\n";
}
// Only this builder takes microseconds, so a test can check that a crash record keeps the
// sub-second part of the last entry as milliseconds: 250000 µs becomes 250.
std::string Login(std::int64_t t, int microseconds = 0) {
    return "[7] [01234] [ts/0] [alice   ] [pts/0       ] [10.0.0.1            ] [10.0.0.1       ] [" +
           Iso(t, microseconds) + "]\n";
}
std::string Logout(std::int64_t t) {
    return "[8] [01234] [ts/0] [        ] [pts/0       ] [                    ] [0.0.0.0        ] [" +
           Iso(t) + "]\n";
}

// Returns the btime value of /proc/stat, which is the kernel's boot time in epoch seconds. It
// returns -1 when the key is missing or the file cannot be read, and SetUp then fails.
std::int64_t KernelBootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::int64_t value = 0;
            in >> value;
            return value;
        }
        // Drops the rest of a line whose first word is not btime, such as the counters after
        // "cpu". The next >> then reads the key of the following line.
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

// What `last -x` reports about a wtmp file, oldest first.
struct LastReport {
    std::vector<std::int64_t> boots;
    std::vector<std::int64_t> shutdowns;
    // Counts reboot lines that contain "still running". These are boots with no later shutdown in
    // the file.
    int bootsStillRunning = 0;   // boots with no shutdown after them
};

// Runs last with TZ=UTC and ISO times, so that the text can be turned back into epoch seconds with
// timegm. Only lines that start with "reboot " or "shutdown " are kept, and only the first time on
// each line is used, without offset or fractions.
LastReport RunLast(const std::string& wtmp) {
    LastReport report;
    std::istringstream lines(RunCapture("TZ=UTC last -x --time-format iso -f " + wtmp));
    std::string line;
    while (std::getline(lines, line)) {
        // rfind(x, 0) == 0 is a prefix test. Login lines and the trailing "wtmp begins" line are
        // skipped this way.
        bool boot = line.rfind("reboot ", 0) == 0;
        bool down = line.rfind("shutdown ", 0) == 0;
        if (!boot && !down) continue;
        // The first ISO time on the line is the entry's own.
        static const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
        std::smatch match;
        std::tm tm{};
        if (!std::regex_search(line, match, kIso) ||
            !::strptime(match.str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
            ADD_FAILURE() << "cannot read: " << line;
            continue;
        }
        (boot ? report.boots : report.shutdowns).push_back(::timegm(&tm));
        if (boot && line.find("still running") != std::string::npos) ++report.bootsStillRunning;
    }
    // last prints the newest entries first. Reversing both lists gives oldest first, which is the
    // order of the synthesised log.
    std::reverse(report.boots.begin(), report.boots.end());
    std::reverse(report.shutdowns.begin(), report.shutdowns.end());
    return report;
}

// Each test gets its own scratch directory and a wtmp file inside it. EVENTLOG_DIR and
// ORVANE_JOURNAL_DIR are unset, so the System log is synthesised, and ORVANE_WTMP names the
// scratch file. TZ is EST5EDT so that local times in record strings differ from UTC.
class BootHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Because of &&, the path of last is printed only when utmpdump was found first. Seeing
        // "last" in the output therefore means both tools are present.
        if (RunCapture("command -v utmpdump && command -v last").find("last") == std::string::npos) {
            GTEST_SKIP() << "utmpdump and last (util-linux) are needed";
        }
        // The tz_ member is set before SetUp runs. The tzset call below makes local-time
        // conversions in this process use EST5EDT instead of a zone cached earlier.
        bootTime_ = KernelBootTime();
        ASSERT_GT(bootTime_, 0);
        ::tzset();
    }

    // Makes the wtmp file (or another, such as the rotated one) from
    // utmpdump text.
    void MakeWtmp(const std::string& text, const std::string& file = "") {
        // wtmp.txt is only a staging file and each call overwrites it. utmpdump's stderr is
        // discarded, so a failure shows only as a non-zero status together with the command text.
        std::ofstream(dir_.File("wtmp.txt")) << text;
        std::string command = "utmpdump -r < " + dir_.File("wtmp.txt") + " > " +
                              (file.empty() ? wtmp_ : file) + " 2>/dev/null";
        ASSERT_EQ(test_support::RunShell(command).status, 0) << command;
    }

    // Reads the synthesised System log with a 4096-byte buffer, one byte vector per record, oldest
    // first.
    static std::vector<std::vector<std::uint8_t>> ReadSystemLog() { return ReadSystemLogRecords(4096); }

    // Collects TimeGenerated, in log order, for the records whose 16-bit event id equals code. For
    // example, code 6006 yields the shutdown times.
    std::vector<std::int64_t> TimesOf(const std::vector<std::vector<std::uint8_t>>& log,
                                      std::uint16_t code) {
        std::vector<std::int64_t> out;
        for (const auto& r : log) {
            if (U16(r, ef::kRecordEventId) == code) out.push_back(U32(r, ef::kRecordTimeGenerated));
        }
        return out;
    }

    // The current boot usually has no wtmp entry, so its record is checked against /proc/stat's
    // btime, allowing a difference of two seconds.
    void ExpectCurrentBoot(const std::vector<std::uint8_t>& r) {
        EXPECT_EQ(U16(r, ef::kRecordEventId), 6005);
        EXPECT_NEAR(static_cast<double>(U32(r, ef::kRecordTimeGenerated)),
                    static_cast<double>(bootTime_), 2.0);
    }

    // One byte of the zeroed buffer is held back, so the name stays terminated even if gethostname
    // truncates it. Each byte is widened to one UTF-16 unit, which matches ASCII host names.
    std::u16string HostName() {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        return std::u16string(host, host + std::strlen(host));
    }

    ScratchDir dir_;
    // Must be declared after dir_, because it is initialised from it; wtmpEnv_ below reads
    // wtmp_.c_str(), so wtmp_ must come before it as well.
    std::string wtmp_ = dir_.File("wtmp");
    ScopedEnv noDir_{"EVENTLOG_DIR", nullptr};
    ScopedEnv noJournal_{"ORVANE_JOURNAL_DIR", nullptr};
    ScopedEnv wtmpEnv_{"ORVANE_WTMP", wtmp_.c_str()};
    ScopedEnv tz_{"TZ", "EST5EDT"};
    std::int64_t bootTime_ = 0;
};

// Two clean boot and shutdown pairs give five records: the four from wtmp, then the current boot.
// The login and logout entries add none.
TEST_F(BootHistoryTest, CleanRebootsGiveStartAndStopRecords) {
    MakeWtmp(Boot(Utc(2005, 7, 4, 8, 0, 0)) + Login(Utc(2005, 7, 4, 9, 0, 0)) +
             Logout(Utc(2005, 7, 4, 10, 0, 0)) + Shutdown(Utc(2005, 7, 4, 11, 0, 0)) +
             Boot(Utc(2005, 7, 4, 12, 0, 0)) + Shutdown(Utc(2005, 7, 4, 18, 0, 0)));
    LastReport last = RunLast(wtmp_);
    ASSERT_EQ(last.boots.size(), 2u);
    EXPECT_EQ(last.bootsStillRunning, 0);

    auto log = ReadSystemLog();
    ASSERT_EQ(log.size(), 5u);
    auto boots = TimesOf(log, 6005);
    ASSERT_EQ(boots.size(), 3u);
    boots.pop_back();   // the current boot, which wtmp lacks
    EXPECT_EQ(boots, last.boots);
    EXPECT_EQ(TimesOf(log, 6006), last.shutdowns);
    EXPECT_TRUE(TimesOf(log, 6008).empty());
    ExpectCurrentBoot(log.back());

    const std::uint16_t order[] = {6005, 6006, 6005, 6006, 6005};
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(U16(log[i], ef::kRecordEventId), order[i]);
        // The full 32-bit id carries 0x8000 in its upper half; the lower half holds the code
        // checked just above.
        EXPECT_EQ(U32(log[i], ef::kRecordEventId) >> 16, 0x8000u);
        EXPECT_EQ(U16(log[i], ef::kRecordEventType), ef::kEventTypeInformation);
        EXPECT_EQ(SourceName(log[i]), u"EventLog");
        EXPECT_EQ(ComputerName(log[i]), HostName());
        // For synthesised records the written time is the same as the generated time.
        EXPECT_EQ(U32(log[i], ef::kRecordTimeWritten), U32(log[i], ef::kRecordTimeGenerated));
    }
}

// wtmp.1 is read before wtmp and record numbers run on across both files, 1 to 7. The boot on 7/2
// has no shutdown, so its 6008 is placed after the next boot, which is the first boot in wtmp.
TEST_F(BootHistoryTest, TheHistoryContinuesIntoTheRotatedFile) {
    // wtmp.1 ends with a boot that crashed; the crash is seen at the first
    // boot of the current wtmp.
    MakeWtmp(Boot(Utc(2005, 7, 1, 8, 0, 0)) + Shutdown(Utc(2005, 7, 1, 9, 0, 0)) +
                 Boot(Utc(2005, 7, 2, 8, 0, 0)) + Login(Utc(2005, 7, 2, 9, 0, 0)),
             wtmp_ + ".1");
    MakeWtmp(Boot(Utc(2005, 7, 3, 8, 0, 0)) + Shutdown(Utc(2005, 7, 3, 9, 0, 0)));
    auto log = ReadSystemLog();
    const std::uint16_t order[] = {6005, 6006, 6005, 6005, 6008, 6006, 6005};
    ASSERT_EQ(log.size(), std::size(order));
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(U16(log[i], ef::kRecordEventId), order[i]) << i;
        EXPECT_EQ(U32(log[i], ef::kRecordNumber), i + 1);
    }
    const std::vector<std::int64_t> boots = {Utc(2005, 7, 1, 8, 0, 0), Utc(2005, 7, 2, 8, 0, 0),
                                             Utc(2005, 7, 3, 8, 0, 0)};
    auto seen = TimesOf(log, 6005);
    seen.pop_back();   // the current boot
    EXPECT_EQ(seen, boots);
    // For the strings checked below, the login at 09:00 UTC on 7/2 is shown in EDT, four hours
    // earlier, as 5:00:00 AM.
    ExpectCurrentBoot(log.back());
    // The last sign of life of the crashed boot came from the rotated file.
    EXPECT_EQ(Strings(log[4]), (std::vector<std::u16string>{u"5:00:00 AM", u"7/2/2005"}));
}

TEST_F(BootHistoryTest, BootWithoutShutdownGivesAnUnexpectedShutdownRecord) {
    // With the 250000 µs added by Login, this entry is also the one whose milliseconds (250) the
    // crash record's data must carry.
    const std::int64_t lastSign = Utc(2005, 7, 5, 3, 59, 2);   // 11:59:02 PM on 7/4 in EDT
    const std::int64_t crashBoot = Utc(2005, 7, 5, 8, 0, 0);
    MakeWtmp(Boot(Utc(2005, 7, 4, 8, 0, 0)) + Shutdown(Utc(2005, 7, 4, 11, 0, 0)) +
             Boot(Utc(2005, 7, 4, 12, 0, 0)) + Login(Utc(2005, 7, 4, 13, 0, 0)) +
             Login(lastSign, 250000) + Boot(crashBoot));
    LastReport last = RunLast(wtmp_);
    ASSERT_EQ(last.boots.size(), 3u);

    auto log = ReadSystemLog();
    auto boots = TimesOf(log, 6005);
    ASSERT_EQ(boots.size(), 4u);
    boots.pop_back();
    EXPECT_EQ(boots, last.boots);
    EXPECT_EQ(TimesOf(log, 6006), last.shutdowns);
    // Every boot that `last` sees still running was followed by a crash: the
    // crashed ones in wtmp, and the newest one, followed by the current boot.
    EXPECT_EQ(TimesOf(log, 6008).size(), static_cast<std::size_t>(last.bootsStillRunning));

    // 6005, 6006, 6005, 6005 + 6008 (crash), current 6005 + 6008.
    ASSERT_EQ(log.size(), 7u);
    // Order in the log: 6005 at 7/4 08:00, 6006 at 11:00, 6005 at 12:00, then the crash boot's
    // 6005 at log[3]. The 6008 for the 12:00 boot follows at log[4] and is stamped with crashBoot,
    // when the crash became known.
    EXPECT_EQ(U16(log[3], ef::kRecordEventId), 6005);
    const auto& crash = log[4];
    EXPECT_EQ(U16(crash, ef::kRecordEventId), 6008);
    EXPECT_EQ(U16(crash, ef::kRecordEventType), ef::kEventTypeError);
    EXPECT_EQ(U32(crash, ef::kRecordTimeGenerated), crashBoot);
    EXPECT_EQ(Strings(crash), (std::vector<std::u16string>{u"11:59:02 PM", u"7/4/2005"}));
    // Local (EDT) then UTC, with the milliseconds of the wtmp entry.
    const std::uint16_t expected[16] = {2005, 7, 1, 4, 23, 59, 2, 250,
                                        2005, 7, 2, 5, 3,  59, 2, 250};
    // Each of the two groups of eight u16 values reads as year, month, weekday, day, hour, minute,
    // second, millisecond. So 1 and 2 are Monday 7/4 in local time and Tuesday 7/5 in UTC.
    auto data = Data(crash);
    ASSERT_EQ(data.size(), 32u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(ef::LoadU16(&data[2 * i]), expected[i]) << i;

    ExpectCurrentBoot(log[5]);
    EXPECT_EQ(U16(log[6], ef::kRecordEventId), 6008);
    auto sinceCrash = Data(log[6]);
    ASSERT_EQ(sinceCrash.size(), 32u);
    // Byte 16 + 8 is the hour in the UTC group. The crash boot has no later wtmp entry, so its
    // last sign of life is its own boot time, 08:00 UTC, which is 4:00:00 AM EDT in the strings.
    EXPECT_EQ(ef::LoadU16(&sinceCrash[16 + 8]), 8) << "last sign of life: the crash boot itself, 08:00 UTC";
    EXPECT_EQ(Strings(log[6]), (std::vector<std::u16string>{u"4:00:00 AM", u"7/5/2005"}));

    EXPECT_EQ(ReadSystemLog(), log) << "record numbers and contents are the same on every open";
}

// A wtmp boot five seconds before btime counts as the current boot, so no extra 6005 is added. The
// login after it means no crash is inferred, which leaves three records.
TEST_F(BootHistoryTest, CurrentBootRecordedInWtmpIsNotAddedAgain) {
    MakeWtmp(Boot(Utc(2005, 7, 4, 8, 0, 0)) + Shutdown(Utc(2005, 7, 4, 11, 0, 0)) +
             Boot(bootTime_ - 5) + Login(bootTime_ + 60));
    auto log = ReadSystemLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(TimesOf(log, 6005), (std::vector<std::int64_t>{Utc(2005, 7, 4, 8, 0, 0), bootTime_ - 5}));
    EXPECT_TRUE(TimesOf(log, 6008).empty());
}

// The first pass has no wtmp file. The second creates an empty one by flushing a fresh ofstream,
// and both must give only the current boot.
TEST_F(BootHistoryTest, MissingOrEmptyWtmpGivesTheCurrentBootOnly) {
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "empty wtmp" : "no wtmp");
        if (exists) std::ofstream(wtmp_).flush();
        auto log = ReadSystemLog();
        ASSERT_EQ(log.size(), 1u);
        ExpectCurrentBoot(log[0]);
    }
}

// Root would read the file despite mode 0, so the test is skipped in that case. Otherwise an
// unreadable wtmp must fail the open, rather than be treated like a missing one.
TEST_F(BootHistoryTest, UnreadableWtmpFailsTheOpen) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    MakeWtmp(Boot(Utc(2005, 7, 4, 8, 0, 0)));
    ASSERT_EQ(::chmod(wtmp_.c_str(), 0), 0);
    EXPECT_EQ(OpenEventLogW(nullptr, u"System"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// With EVENTLOG_DIR unset, only the synthesised System log can be opened; Application is reported
// as not found.
TEST_F(BootHistoryTest, OnlyTheSystemLogExists) {
    EXPECT_EQ(OpenEventLogW(nullptr, u"Application"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE log = OpenEventLogW(nullptr, u"system");
    EXPECT_NE(log, nullptr) << "log names are not case-sensitive";
    if (log) CloseEventLog(log);
}

}  // namespace
