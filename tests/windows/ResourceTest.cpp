// String resources on Windows: LoadStringA over resource scripts compiled
// into this program and into the sample library ORVSAMPLE, and the text
// library's loader finding the library and its language copy.
#include <gtest/gtest.h>

#include <string>

#include "text/ResourceLoader.h"
#include "text/ResourceLoaderTesting.h"
#include "win32/win32.h"

namespace {

std::string TextOf(const Str& s) { return s.GetText() ? s.GetText() : "<none>"; }

std::string ProgramDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string full(path, length);
    return full.substr(0, full.find_last_of('\\'));
}

class ResourceTest : public testing::Test {
protected:
    void SetUp() override { text_testing::ResetResourceLoader(); }
    void TearDown() override { text_testing::ResetResourceLoader(); }
};

TEST_F(ResourceTest, LoadStringReadsEachModulesTable) {
    const HMODULE neutral = LoadLibraryA("ORVSAMPLE");
    const HMODULE german = LoadLibraryA((ProgramDirectory() + "\\de\\ORVSAMPLE.dll").c_str());
    ASSERT_NE(neutral, nullptr);
    ASSERT_NE(german, nullptr);
    char buffer[64];
    EXPECT_EQ(LoadStringA(neutral, 1, buffer, sizeof buffer), 15);
    EXPECT_STREQ(buffer, "Hello (neutral)");
    EXPECT_EQ(LoadStringA(german, 1, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "Hallo");
    // In the process's code page (1252 here), as the system converts it.
    EXPECT_EQ(LoadStringA(german, 3, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "Gr\xFC\xDF" "e");
    EXPECT_EQ(LoadStringA(nullptr, 9, buffer, sizeof buffer), 12);
    EXPECT_STREQ(buffer, "Program only");
    EXPECT_EQ(LoadStringA(german, 5, buffer, sizeof buffer), 0);   // only in the neutral copy
    // Cut to the buffer, terminator included.
    EXPECT_EQ(LoadStringA(nullptr, 10, buffer, 40), 39);
    EXPECT_STREQ(buffer, "A string of exactly forty characters...");
    FreeLibrary(german);
    FreeLibrary(neutral);
}

TEST_F(ResourceTest, NoLibraryNamedReadsTheProgram) {
    EXPECT_EQ(TextOf(Str(1, nullptr)), "Program hello");
    EXPECT_TRUE(text_testing::ResourcesLoaded());
    EXPECT_EQ(GetResourceInstance(), nullptr);
    EXPECT_EQ(TextOf(Str(77, nullptr)), "<none>");
}

TEST_F(ResourceTest, NamedLibraryAndItsLanguageCopyAreLoaded) {
    ASSERT_EQ(SetResourceLibraryName("ORVSAMPLE"), 1);
    LoadResourceLibraries();
    // The language copy comes from the user's locale; en\ stands in for a
    // language without a copy, so one is always found. It is loaded first,
    // and the system then gives it again for the bare name ORVSAMPLE (a
    // loaded module is found by its file name).
    const HMODULE language = text_testing::LanguageLibrary();
    ASSERT_NE(language, nullptr);
    ASSERT_NE(text_testing::NamedLibrary(), nullptr);
    EXPECT_EQ(TextOf(Str(1, language)), "Hello");
    EXPECT_EQ(TextOf(Str(7, nullptr)), "English only");
    char buffer[64];
    EXPECT_EQ(LoadResString(9, nullptr, buffer, sizeof buffer), 12);   // the program's own
    EXPECT_STREQ(buffer, "Program only");
    EXPECT_EQ(LoadResString(77, nullptr, buffer, sizeof buffer), 0);
}

}  // namespace
