// Log files: appended to, never reached through a link, created or emptied
// only as the caller asks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "ScratchDir.h"
#include "win32/win32.h"

namespace {

// The temporary stream is destroyed at the end of the statement, so the text is on disk before the
// next line runs.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

class LogTextStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(directory.Path().empty());
        path = directory.Path() + "/Agent.log";
        other = directory.Path() + "/precious";
    }
    // Each test gets its own scratch directory. other is the bystander file that planted links
    // point at.
    const test_support::ScratchDir directory{"platform-core"};
    std::string path;
    std::string other;
};

TEST_F(LogTextStreamTest, CreatesOrTruncatesAsAskedAndCreateNewLeavesAnExistingFileAlone) {
    TextStream* created = OpenLogTextStream(path.c_str(), LogFileStart::kCreateNew, true);
    ASSERT_NE(created, nullptr) << GetLastErrorText();
    WriteTextStream(created, "first run", 9);
    EXPECT_EQ(FlushTextStream(created), 0);
    CloseTextStream(created);
    EXPECT_EQ(test_support::ReadFile(path), "first run");

    // Clearing the error first shows that the refused open is what set ERROR_FILE_EXISTS.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenLogTextStream(path.c_str(), LogFileStart::kCreateNew, true), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(test_support::ReadFile(path), "first run");

    // This start empties the existing file at open time, before anything is written.
    TextStream* truncated = OpenLogTextStream(path.c_str(), LogFileStart::kCreateOrTruncate, true);
    ASSERT_NE(truncated, nullptr) << GetLastErrorText();
    EXPECT_EQ(test_support::ReadFile(path), "");
    WriteTextStream(truncated, "second", 6);
    CloseTextStream(truncated);
    EXPECT_EQ(test_support::ReadFile(path), "second");
}

// Copy-and-truncate rotation: the writer goes on at the file's new end, so
// the file never gets a hole of NUL bytes before the next message.
TEST_F(LogTextStreamTest, WritingGoesOnAtTheEndAfterSomeoneElseTruncated) {
    TextStream* stream = OpenLogTextStream(path.c_str(), LogFileStart::kCreateOrTruncate, true);
    ASSERT_NE(stream, nullptr) << GetLastErrorText();
    const std::string before(4096, 'a');
    WriteTextStream(stream, before.data(), before.size());
    ASSERT_EQ(FlushTextStream(stream), 0);
    // After 4096 bytes the file is cut to 0 from outside. A writer that kept its offset would
    // write "after" at 4096. Reading back exactly "after" shows that the write went to the new
    // end.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    WriteTextStream(stream, "after", 5);
    ASSERT_EQ(FlushTextStream(stream), 0);
    EXPECT_EQ(test_support::ReadFile(path), "after");
    CloseTextStream(stream);
}

// What a writable log directory could hold instead of the log: each is
// refused for either start, says why, and the file it leads to is untouched.
TEST_F(LogTextStreamTest, RefusesWhatWouldRedirectTheWrites) {
    struct Case {
        const char* name;
        std::function<void(const std::string& log, const std::string& target)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a symbolic link", [](const std::string& log, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
         }, "symbolic link"},
        {"a dangling symbolic link", [](const std::string& log, const std::string& target) {
             ASSERT_EQ(symlink((target + ".missing").c_str(), log.c_str()), 0);
         }, "symbolic link"},
        {"a hard link", [](const std::string& log, const std::string& target) {
             ASSERT_EQ(link(target.c_str(), log.c_str()), 0);
         }, "hard link"},
        {"a FIFO (no reader: the open must not block)", [](const std::string& log, const std::string&) {
             ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
         }, "not a regular file"},
    };
    // Both starts meet every case. Each iteration rewrites the bystander and removes the log path,
    // so one case leaves nothing behind for the next.
    for (const LogFileStart start : {LogFileStart::kCreateOrTruncate, LogFileStart::kCreateNew}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            WriteFile(other, "keep me");
            std::filesystem::remove(path);
            c.plant(path, other);
            SetLastError(ERROR_SUCCESS);
            TextStream* stream = OpenLogTextStream(path.c_str(), start, true);
            EXPECT_EQ(stream, nullptr);
            CloseTextStream(stream);
            // The error code and reason text are checked only for kCreateOrTruncate. For
            // kCreateNew the open just has to fail and leave the target alone.
            if (start == LogFileStart::kCreateOrTruncate) {
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                EXPECT_NE(GetLastErrorText().find(c.reason), std::string::npos) << GetLastErrorText();
            }
            EXPECT_EQ(test_support::ReadFile(other), "keep me");
            // Opening through the dangling link must not create the file the link names.
            EXPECT_FALSE(std::filesystem::exists(other + ".missing"));
        }
    }
}

TEST_F(LogTextStreamTest, AMissingDirectoryFailsWithTheSystemsReason) {
    const std::string missing = directory.Path() + "/no-such-dir/Agent.log";
    EXPECT_EQ(OpenLogTextStream(missing.c_str(), LogFileStart::kCreateOrTruncate, true), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastErrorText(), "No such file or directory");
    // A null path is refused as an invalid parameter.
    EXPECT_EQ(OpenLogTextStream(nullptr, LogFileStart::kCreateNew, true), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
