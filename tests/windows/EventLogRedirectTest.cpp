// The event-log calls on Windows: with EVENTLOG_DIR, the system's names reach
// our reader of exported logs; without it, the system's own event log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace {

class EventLogRedirectTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(_putenv_s("EVENTLOG_DIR", ORVANE_TESTDATA_DIR), 0); }
    void TearDown() override { _putenv_s("EVENTLOG_DIR", ""); }
};

TEST_F(EventLogRedirectTest, ReadsAnExportedLogThroughTheSystemsNames) {
    HANDLE log = OpenEventLogW(nullptr, L"AppEvent");   // AppEvent.Evt: names match without regard to case
    ASSERT_NE(log, nullptr) << GetLastError();
    DWORD oldest = 0;
    DWORD count = 0;
    ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
    ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    EXPECT_GT(count, 100u);

    // Forwards to the end, sequentially, as the agent's scan reads.
    std::vector<unsigned char> buffer(0x10000);
    DWORD expected = oldest;
    for (;;) {
        DWORD read = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &read, &needed)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
            break;
        }
        for (DWORD at = 0; at < read;) {
            EVENTLOGRECORD record;
            ASSERT_LE(at + sizeof record, read);
            std::memcpy(&record, buffer.data() + at, sizeof record);
            EXPECT_EQ(record.RecordNumber, expected);
            ASSERT_GE(record.Length, sizeof record);
            ++expected;
            at += record.Length;
        }
    }
    EXPECT_EQ(expected - oldest, count);

    // A buffer too small for the first record says how much it needs.
    DWORD read = 0;
    DWORD needed = 0;
    EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, oldest, buffer.data(), 8, &read,
                               &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(needed, 8u);
    EXPECT_TRUE(CloseEventLog(log));
}

TEST_F(EventLogRedirectTest, MissingLogIsNotFound) {
    EXPECT_EQ(OpenEventLogW(nullptr, L"NoSuchLog"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenEventLogW(nullptr, L"..\\AppEvent"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(EventLogRedirectTest, WithoutTheDirectoryTheSystemsLogIsOpened) {
    ASSERT_EQ(_putenv_s("EVENTLOG_DIR", ""), 0);
    HANDLE log = OpenEventLogW(nullptr, u"System");
    ASSERT_NE(log, nullptr) << GetLastError();
    DWORD count = 0;
    EXPECT_TRUE(GetNumberOfEventLogRecords(log, &count)) << GetLastError();
    EXPECT_TRUE(CloseEventLog(log));
}

}  // namespace
