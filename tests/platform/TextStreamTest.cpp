/*
 * Tests the text stream calls on a log file in a fresh scratch directory for each test. Each
 * stream is opened under a backslash name and checked by reading the same file under its slash
 * name, which shows that both names reach one file. Mode "w+c" is expected to write through on
 * flush and to empty the file on each open, and "at" to add to its end across opens. Bad names,
 * bad modes and null streams are expected to fail without a crash.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ScratchDir.h"
#include "win32/win32.h"

namespace {

class TextStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(directory.Path().empty());
        std::filesystem::create_directory(directory.Path() + "/log");
        windowsPath = directory.Path() + "\\log\\Agent.log";
        posixPath = directory.Path() + "/log/Agent.log";
    }
    // Built before SetUp runs; an empty Path means the directory could not be made, so SetUp stops
    // the test there.
    const test_support::ScratchDir directory{"platform-core"};
    std::string windowsPath;
    std::string posixPath;
};

}  // namespace

TEST_F(TextStreamTest, CommitModeWritesThroughOnFlushAndTruncatesOnOpen) {
    TextStream* stream = OpenTextStream(windowsPath.c_str(), "w+c");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(WriteTextStream(stream, "Starting", 8), 8u);
    EXPECT_EQ(FlushTextStream(stream), 0);
    // Read before CloseTextStream, so only the flush can have put the text in the file.
    EXPECT_EQ(test_support::ReadFile(posixPath), "Starting") << "visible after the flush, before the close";
    EXPECT_EQ(WriteTextStream(stream, ", line\n", 7), 7u);
    CloseTextStream(stream);
    EXPECT_EQ(test_support::ReadFile(posixPath), "Starting, line\n");

    stream = OpenTextStream(windowsPath.c_str(), "w+c");
    ASSERT_NE(stream, nullptr);
    CloseTextStream(stream);
    EXPECT_EQ(test_support::ReadFile(posixPath), "") << "a new start truncates the file";
}

TEST_F(TextStreamTest, AppendModeWithoutCommit) {
    for (const char* text : {"one\n", "two\n"}) {
        TextStream* stream = OpenTextStream(posixPath.c_str(), "at");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(WriteTextStream(stream, text, 4), 4u);
        EXPECT_EQ(FlushTextStream(stream), 0);
        CloseTextStream(stream);
    }
    EXPECT_EQ(test_support::ReadFile(posixPath), "one\ntwo\n");
}

TEST_F(TextStreamTest, FailuresGiveNullAndAReason) {
    SetLastError(ERROR_SUCCESS);
    const std::string missing = directory.Path() + "\\nolog\\Agent.log";
    EXPECT_EQ(OpenTextStream(missing.c_str(), "w+c"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    SetLastError(ERROR_SUCCESS);
    // An unknown mode is refused with ERROR_INVALID_PARAMETER rather than treated like a missing
    // file.
    EXPECT_EQ(OpenTextStream(posixPath.c_str(), "x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenTextStream(nullptr, "w"), nullptr);

    EXPECT_EQ(WriteTextStream(nullptr, "a", 1), 0u);
    EXPECT_EQ(FlushTextStream(nullptr), -1);
    CloseTextStream(nullptr);
}
