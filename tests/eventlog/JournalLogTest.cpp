// The System log made from a journal directory (ORVANE_JOURNAL_DIR),
// checked against `journalctl --list-boots` on the same files. The journal
// files are made from the journal export format with systemd-journal-remote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "EventLogTestSupport.h"

namespace {

using namespace eventlog_test;

// If this is not executable, SetUp skips every test in the fixture.
constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";
// MESSAGE_ID values put on the marker entries that the boot-ending tests use to end a boot.
constexpr const char* kJournalStopped = "d93fb3c9c24d451a97cea615ce59c00b";
constexpr const char* kPoweringDown = "98268866d1d54a499c4e98921d93bc40";
constexpr const char* kUnitStarted = "39f53479d3a045ac8e11786248231fbf";
// Microseconds per second, used to convert between journal timestamps and record seconds.
constexpr std::int64_t kUsec = 1000000;

// One entry of the journal export format. Host and message have defaults, and an empty messageId
// or unit is left out of the output.
struct Entry {
    std::string boot;
    std::int64_t realtime = 0;    // microseconds since 1970
    std::int64_t monotonic = 0;   // microseconds since the boot
    std::string host = "host1";
    std::string message = "something happened";
    std::string messageId;
    std::string unit;
};

// Builds 32 hex digits from n in two places, so each boot number gets its own id. The 40-byte
// buffer leaves room for the NUL.
std::string BootId(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x0b5e4f0aa1c2d3e4f506%04x", 0xb007u + static_cast<unsigned>(n),
                  static_cast<unsigned>(n));
    return id;
}

// A boot's entries: the first at `start` + 2 s after the kernel started,
// then one entry per `step` seconds; `last` (if any) ends it.
std::vector<Entry> BootEntries(int n, std::int64_t start, int count, std::int64_t step,
                               const std::string& host = "host1") {
    std::vector<Entry> out;
    for (int i = 0; i < count; ++i) {
        Entry e;
        e.boot = BootId(n);
        // For example, with i = 1 and step 10: 12 s + 123 µs = 12000123. realtime minus monotonic
        // is therefore always start seconds, the kernel's start.
        e.monotonic = (2 + i * step) * kUsec + 123;
        e.realtime = start * kUsec + e.monotonic;
        e.host = host;
        e.message = "entry " + std::to_string(i);
        out.push_back(e);
    }
    return out;
}

Entry After(const Entry& e, std::int64_t seconds, const std::string& messageId, const std::string& message,
            const std::string& unit = "") {
    // Moves both clocks forward together, so the boot's derived start stays fixed. An empty unit
    // clears any unit copied from e.
    Entry next = e;
    next.realtime += seconds * kUsec;
    next.monotonic += seconds * kUsec;
    next.messageId = messageId;
    next.message = message;
    next.unit = unit;
    return next;
}

struct ListedBoot {
    std::string id;
    std::int64_t first = 0;   // microseconds
    std::int64_t last = 0;
};

// The regex expects boot_id, first_entry and last_entry adjacent, in that order and without
// spaces. Any other layout yields no boots, and the count assertions fail.
std::vector<ListedBoot> ListBoots(const std::string& dir) {
    std::vector<ListedBoot> out;
    const std::string json = RunCapture("journalctl --list-boots -o json -D '" + dir + "' 2>/dev/null");
    static const std::regex kBoot(
        R"re("boot_id":"([0-9a-f]+)","first_entry":(\d+),"last_entry":(\d+))re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), kBoot); it != std::sregex_iterator(); ++it) {
        out.push_back({(*it)[1], std::stoll((*it)[2]), std::stoll((*it)[3])});
    }
    return out;
}

// Reads eight 16-bit fields starting at `at`. The caller must make sure data holds at least at +
// 16 bytes.
std::vector<std::uint16_t> SystemTimeFields(const std::vector<std::uint8_t>& data, std::size_t at) {
    std::vector<std::uint16_t> out;
    for (std::size_t k = 0; k < 8; ++k) out.push_back(ef::LoadU16(&data[at + 2 * k]));
    return out;
}

// Produces the same eight fields from a microsecond time, with weekday 0 as Sunday. For example, a
// remainder of 2000123 µs gives 2 seconds and 2000 ms... more precisely, usec % kUsec keeps 123
// µs, and / 1000 turns that into 0 ms.
std::vector<std::uint16_t> UtcFields(std::int64_t usec) {
    std::time_t t = static_cast<std::time_t>(usec / kUsec);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return {static_cast<std::uint16_t>(tm.tm_year + 1900), static_cast<std::uint16_t>(tm.tm_mon + 1),
            static_cast<std::uint16_t>(tm.tm_wday),        static_cast<std::uint16_t>(tm.tm_mday),
            static_cast<std::uint16_t>(tm.tm_hour),        static_cast<std::uint16_t>(tm.tm_min),
            static_cast<std::uint16_t>(tm.tm_sec),         static_cast<std::uint16_t>(usec % kUsec / 1000)};
}

class JournalLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kJournalRemote, X_OK) != 0 || RunCapture("command -v journalctl").empty()) {
            GTEST_SKIP() << "systemd-journal-remote and journalctl are needed";
        }
        // Creates the journal directory in the scratch directory; the directory starts empty.
        ASSERT_EQ(::mkdir(journal_.c_str(), 0700), 0);
    }

    // Writes the entries, in the export format, to a journal file of its own.
    void MakeJournalFile(const std::vector<Entry>& entries, const std::string& name) {
        // The export file sits beside the journal directory, not inside it, so it is never read as
        // a journal.
        const std::string exportFile = dir_.File(name + ".export");
        std::ofstream out(exportFile, std::ios::binary);
        for (const Entry& e : entries) {
            // Each entry ends with a blank line, which separates entries in the export format.
            out << "__REALTIME_TIMESTAMP=" << e.realtime << "\n"
                << "__MONOTONIC_TIMESTAMP=" << e.monotonic << "\n"
                << "_BOOT_ID=" << e.boot << "\n"
                << "_HOSTNAME=" << e.host << "\n"
                << "_TRANSPORT=journal\n"
                << "MESSAGE=" << e.message << "\n";
            if (!e.messageId.empty()) out << "MESSAGE_ID=" << e.messageId << "\n";
            if (!e.unit.empty()) out << "UNIT=" << e.unit << "\n";
            out << "\n";
        }
        // The file is closed so its contents are flushed before the tool reads it.
        out.close();
        // Each name gets its own .journal file in the journal directory.
        const std::string command = std::string(kJournalRemote) + " --output='" + journal_ + "/" + name +
                                    ".journal' '" + exportFile + "' >/dev/null 2>&1";
        ASSERT_EQ(test_support::RunShell(command).status, 0) << command;
    }

    static std::vector<std::vector<std::uint8_t>> ReadSystemLog() { return ReadSystemLogRecords(1u << 20); }

    ScratchDir dir_;
    std::string journal_ = dir_.File("journal");
    // EVENTLOG_DIR is unset so the System log comes from the journal directory. TZ=UTC makes local
    // time equal UTC, which the 6008 data check relies on.
    ScopedEnv noDir_{"EVENTLOG_DIR", nullptr};
    ScopedEnv journalEnv_{"ORVANE_JOURNAL_DIR", journal_.c_str()};
    ScopedEnv tz_{"TZ", "UTC"};
};

// Each boot's ending, and whether it counts as clean.
TEST_F(JournalLogTest, BootsAreReportedAsJournalctlListsThem) {
    // Boot n starts n hours after this base, so the boots don't overlap.
    const std::int64_t day = 1700000000;
    std::vector<Entry> all;
    auto boot = [&](int n, int count, const std::string& host = "host1") {
        std::vector<Entry> e = BootEntries(n, day + n * 3600, count, 10, host);
        all.insert(all.end(), e.begin(), e.end());
    };
    // 0: ends with "Journal stopped": clean.
    boot(0, 5);
    all.push_back(After(all.back(), 3, kJournalStopped, "Journal stopped"));
    // 1: power cut: no marker at all.
    boot(1, 4);
    // 2: journald restarted mid-boot, then a crash: not clean.
    boot(2, 3);
    all.push_back(After(all.back(), 1, kJournalStopped, "Journal stopped"));
    all.push_back(After(all.back(), 1, "", "Journal started"));
    all.push_back(After(all.back(), 5, "", "last words"));
    // 3: logind began a power-off; /var went away before "Journal stopped".
    boot(3, 3, "renamed");
    all.push_back(After(all.back(), 2, kPoweringDown, "System is powering down."));
    all.push_back(After(all.back(), 1, "", "Stopping services"));
    // 4: the service manager reached shutdown.target.
    boot(4, 3);
    all.push_back(After(all.back(), 2, kUnitStarted, "Reached target System Shutdown.", "shutdown.target"));
    all.push_back(After(all.back(), 1, "", "Unmounting"));
    // 5: another target reached, then a crash: not clean.
    boot(5, 2);
    all.push_back(After(all.back(), 2, kUnitStarted, "Reached target Multi-User.", "multi-user.target"));
    // 6: the last boot, still running.
    boot(6, 2);
    MakeJournalFile(all, "system");

    const std::vector<ListedBoot> listed = ListBoots(journal_);
    ASSERT_EQ(listed.size(), 7u);
    // clean[b] says whether boot b ended cleanly. The last boot, 6, is never looked up: its 6006
    // check needs b + 1 < size, and the 6008 check uses at most b - 1 = 5.
    const bool clean[] = {true, false, false, true, true, false};

    std::vector<std::vector<std::uint8_t>> records = ReadSystemLog();
    std::size_t at = 0;
    // The records expected for each boot, in order: a 6005 at its start; then, if the previous
    // boot was unclean, that boot's 6008; then, if this boot is clean and not the last, a 6006.
    for (std::size_t b = 0; b < listed.size(); ++b) {
        SCOPED_TRACE("boot " + std::to_string(b));
        const std::u16string host = b == 3 ? u"renamed" : u"host1";
        // 6005 when the kernel started: the first entry came 2 s after it.
        ASSERT_LT(at, records.size());
        EXPECT_EQ(U16(records[at], ef::kRecordEventId), 6005);
        // 0x1775 is 6005, with 0x8000 in the upper half as qualifiers.
        EXPECT_EQ(U32(records[at], ef::kRecordEventId), 0x80001775u);
        // For example, first = start * 10^6 + 2000123 gives start + 2 seconds, so subtracting 2
        // leaves the kernel's start.
        EXPECT_EQ(U32(records[at], ef::kRecordTimeGenerated), listed[b].first / kUsec - 2);
        EXPECT_EQ(ComputerName(records[at]), host);
        EXPECT_EQ(SourceName(records[at]), u"EventLog");
        ++at;
        // A previous boot's 6008 comes after this boot's 6005 and carries the same time.
        if (b > 0 && !clean[b - 1]) {
            // 6008 after the next boot's 6005, last sign of life = the crashed
            // boot's last entry, local (UTC here) and UTC.
            ASSERT_LT(at, records.size());
            const auto& r = records[at];
            EXPECT_EQ(U32(r, ef::kRecordEventId), 0x80001778u);
            EXPECT_EQ(U16(r, ef::kRecordEventType), ef::kEventTypeError);
            EXPECT_EQ(U32(r, ef::kRecordTimeGenerated), listed[b].first / kUsec - 2);
            const std::vector<std::uint8_t> data = Data(r);
            ASSERT_EQ(data.size(), 32u);
            EXPECT_EQ(SystemTimeFields(data, 0), UtcFields(listed[b - 1].last));
            EXPECT_EQ(SystemTimeFields(data, 16), UtcFields(listed[b - 1].last));
            ASSERT_EQ(Strings(r).size(), 2u);
            const std::vector<std::uint16_t> when = UtcFields(listed[b - 1].last);
            // Month/day/year without leading zeros. The widening copy into u16string works because
            // every character is ASCII.
            const std::string date = std::to_string(when[1]) + "/" + std::to_string(when[3]) + "/" +
                                     std::to_string(when[0]);
            EXPECT_EQ(Strings(r)[1], std::u16string(date.begin(), date.end()));
            EXPECT_EQ(ComputerName(r), host);
            ++at;
        }
        if (b + 1 < listed.size() && clean[b]) {
            ASSERT_LT(at, records.size());
            EXPECT_EQ(U32(records[at], ef::kRecordEventId), 0x80001776u);
            // A clean boot's 6006 is dated at its last entry, in whole seconds.
            EXPECT_EQ(U32(records[at], ef::kRecordTimeGenerated), listed[b].last / kUsec);
            EXPECT_EQ(ComputerName(records[at]), host);
            ++at;
        }
    }
    // No records beyond the expected ones.
    EXPECT_EQ(at, records.size());
}

TEST_F(JournalLogTest, RecordNumbersStayWhenTheJournalGrows) {
    std::vector<Entry> first = BootEntries(0, 1700000000, 3, 5);
    first.push_back(After(first.back(), 1, kJournalStopped, "Journal stopped"));
    std::vector<Entry> second = BootEntries(1, 1700100000, 3, 5);
    MakeJournalFile(first, "one");
    MakeJournalFile(second, "two");
    const std::vector<std::vector<std::uint8_t>> before = ReadSystemLog();
    // Boot 0 is clean and gives 6005 and 6006. Boot 1 is still the last boot, so it has no 6008
    // yet.
    ASSERT_EQ(before.size(), 3u);   // 6005, 6006, 6005

    // The second boot crashes; a third follows, in a journal file of its own.
    MakeJournalFile(BootEntries(2, 1700200000, 2, 5), "three");
    const std::vector<std::vector<std::uint8_t>> after = ReadSystemLog();
    ASSERT_EQ(after.size(), 5u);   // ..., 6005, 6008
    // The earlier records are compared byte for byte, so adding a file must not change or renumber
    // them.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "record " << i + 1;
    EXPECT_EQ(U16(after[3], ef::kRecordEventId), 6005);
    EXPECT_EQ(U16(after[4], ef::kRecordEventId), 6008);
    EXPECT_EQ(ListBoots(journal_).size(), 3u);
}

TEST_F(JournalLogTest, TheDirectoryNamedIsReadAndNothingElse) {
    // Empty: an empty log, not this machine's journal or wtmp.
    HANDLE log = OpenEventLogW(nullptr, u"System");
    ASSERT_NE(log, nullptr) << GetLastError();
    DWORD count = 1;
    EXPECT_TRUE(GetNumberOfEventLogRecords(log, &count));
    EXPECT_EQ(count, 0u);
    CloseEventLog(log);

    // Missing: the open fails, with no fallback to another source.
    ScopedEnv missing("ORVANE_JOURNAL_DIR", dir_.File("missing").c_str());
    EXPECT_EQ(OpenEventLogW(nullptr, u"System"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
