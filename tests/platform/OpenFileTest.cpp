/*
 * Checks OpenFile in OF_EXIST mode against files made in a scratch directory. A name written with
 * backslashes finds the file created with slashes, and the record gets its size and the canonical
 * path. The tests also cover a missing directory, a refused mode, a null name, a .dll name found
 * as a lib-prefixed lower-case .so, and a name too long for szPathName.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ScratchDir.h"
#include "win32/win32.h"

TEST(OpenFileTest, ExistenceTest) {
    const test_support::ScratchDir directory{"platform-core"};
    ASSERT_FALSE(directory.Path().empty());
    std::filesystem::create_directory(directory.Path() + "/en");
    std::ofstream(directory.Path() + "/en/Strings.txt") << "x";
    // The expected path is canonical because the scratch root may sit behind a symbolic link, and
    // szPathName is compared with the resolved form.
    const std::string canonical = std::filesystem::canonical(directory.Path()).string();

    OFSTRUCT info{};
    const std::string present = directory.Path() + "\\en\\Strings.txt";
    EXPECT_NE(OpenFile(present.c_str(), &info, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(info.cBytes, sizeof info);
    EXPECT_EQ(std::string(info.szPathName), canonical + "/en/Strings.txt");

    const std::string absent = directory.Path() + "\\fr\\Strings.txt";
    // Cleared first so the checks below show that OpenFile itself set the error, in the last error
    // and in nErrCode alike.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenFile(absent.c_str(), &info, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(info.nErrCode, ERROR_FILE_NOT_FOUND);

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(OpenFile(present.c_str(), &info, 0), HFILE_ERROR) << "only OF_EXIST is supported";
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(OpenFile(nullptr, &info, OF_EXIST), HFILE_ERROR);
}

TEST(OpenFileTest, LibraryNamesAreTestedUnderTheirSharedObjectName) {
    const test_support::ScratchDir directory{"platform-core"};
    ASSERT_FALSE(directory.Path().empty());
    std::filesystem::create_directory(directory.Path() + "/de");
    std::ofstream(directory.Path() + "/de/libresources.so") << "x";
    OFSTRUCT info{};
    // Resources.dll is expected to be found as libresources.so in the same directory, the name
    // lowered and given the lib prefix and the .so suffix.
    const std::string dll = directory.Path() + "\\de\\Resources.dll";
    EXPECT_NE(OpenFile(dll.c_str(), &info, OF_EXIST), HFILE_ERROR);
    EXPECT_EQ(std::string(info.szPathName),
              std::filesystem::canonical(directory.Path()).string() + "/de/libresources.so");
}

TEST(OpenFileTest, LongPathIsCutInTheRecord) {
    const test_support::ScratchDir directory{"platform-core"};
    ASSERT_FALSE(directory.Path().empty());
    const std::string name = directory.Path() + "/" + std::string(150, 'n');
    std::ofstream(name) << "x";
    OFSTRUCT info{};
    EXPECT_NE(OpenFile(name.c_str(), &info, OF_EXIST), HFILE_ERROR);
    // The record keeps as many characters as fit, followed by its terminating null.
    EXPECT_EQ(std::string(info.szPathName).size(), sizeof info.szPathName - 1);
}
