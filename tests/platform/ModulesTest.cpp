/*
 * Tests the Windows-style module calls built on dlopen. Names such as "TESTMOD.DLL", in any case
 * and with or without the extension, resolve to one shared library, and repeated loads share one
 * handle with a reference count. Search order is checked through the test override hook and
 * ORVANE_LIBRARY_PATH, using a copy of the test library that only those paths can find. The file
 * also covers the executable's own module, truncation of the file name, the KERNEL32
 * pseudo-module, and the internal accessors for the dl handle and path. TESTMOD_PATH is the test
 * library's real location.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ScratchDir.h"
#include "internal/Module.h"
#include "win32/win32.h"
#include "win32/win32_testing.h"

namespace {

using AnswerFunction = int (*)();

// Returns -1 when the entry is not found. Otherwise the test library's function is expected to
// return 42.
int CallAnswer(HMODULE module) {
    FARPROC procedure = GetProcAddress(module, "TestModuleAnswer");
    if (procedure == nullptr) return -1;
    return reinterpret_cast<AnswerFunction>(procedure)();
}

// readlink does not add a terminator, so one byte is left free. On failure the result is an empty
// string.
std::string ExecutablePath() {
    char path[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// The returned length is used as the string length, so a cut name compares as cut.
std::string FileNameOf(HMODULE module) {
    char path[PATH_MAX] = {};
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    return std::string(path, length);
}

// With RTLD_NOLOAD, dlopen returns a handle only if the library is already mapped and never loads
// it. The probe's own reference is dropped at once, so this only reports whether the last
// FreeLibrary really unloaded the library.
bool TestModuleIsMapped() {
    void* probe = dlopen(TESTMOD_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (probe != nullptr) dlclose(probe);
    return probe != nullptr;
}

// A copy of the test library under a name that only the search paths below
// can find: "OVERRIDEMOD.DLL" -> liboverridemod.so.
class ModuleSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(directory.Path().empty());
        // Each test has a fresh directory, so copy_file never meets an existing file.
        std::filesystem::copy_file(TESTMOD_PATH, directory.Path() + "/liboverridemod.so");
    }
    void TearDown() override {
        // Clearing both search settings keeps later tests on the default search.
        win32_testing::SetModuleSearchOverride(nullptr);
        unsetenv("ORVANE_LIBRARY_PATH");
    }
    // Loads, checks where it came from, and releases it again.
    void ExpectLoadedFromDirectory(const char* name) {
        HMODULE module = LoadLibraryA(name);
        ASSERT_NE(module, nullptr) << name;
        EXPECT_EQ(CallAnswer(module), 42);
        // The expected name is the resolved absolute path of the copy in the scratch directory.
        EXPECT_EQ(FileNameOf(module),
                  std::filesystem::canonical(directory.Path()).string() + "/liboverridemod.so");
        EXPECT_TRUE(FreeLibrary(module));
    }
    const test_support::ScratchDir directory{"platform-core"};
};

}  // namespace

TEST(ModulesTest, WindowsNamesMapToOneReferenceCountedModule) {
    HMODULE first = LoadLibraryA("TESTMOD.DLL");
    ASSERT_NE(first, nullptr) << GetLastError();
    HMODULE second = LoadLibraryA("testmod");
    HMODULE third = LoadLibraryA("TestMod.Dll");
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    EXPECT_EQ(GetModuleHandleA("TESTMOD.DLL"), first);
    EXPECT_EQ(FileNameOf(first), std::filesystem::canonical(TESTMOD_PATH).string())
        << "found next to the executable";
    EXPECT_EQ(CallAnswer(first), 42);

    // Three loads mean three references. After two frees one remains, so the function can still be
    // called and the library is still mapped.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(CallAnswer(first), 42) << "one reference is left";
    EXPECT_TRUE(TestModuleIsMapped());
    EXPECT_TRUE(FreeLibrary(first));

    // After the third free the handle is stale: lookups fail with ERROR_INVALID_HANDLE, the name
    // is no longer found, and a fourth free fails.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(first, "TestModuleAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetModuleHandleA("TESTMOD.DLL"), nullptr);
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_FALSE(TestModuleIsMapped()) << "the last FreeLibrary unloads it";

    // Loading after a full unload gives a working module again.
    HMODULE again = LoadLibraryA("TESTMOD.DLL");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(CallAnswer(again), 42);
    EXPECT_TRUE(FreeLibrary(again));
}

TEST(ModulesTest, LookupFailuresReportTheirCause) {
    HMODULE module = LoadLibraryA("TESTMOD.DLL");
    ASSERT_NE(module, nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(nullptr, "TestModuleAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int notAModule = 0;
    SetLastError(ERROR_SUCCESS);
    // The address of an int is not a module, so it is rejected rather than used.
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "TestModuleAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&notAModule)));
    EXPECT_TRUE(FreeLibrary(module));

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryA("NOSUCHLIBRARY.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Empty and null names both fail. No error code is checked for them.
    EXPECT_EQ(LoadLibraryA(""), nullptr);
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleA("NOSUCHLIBRARY.DLL"), nullptr);
}

TEST_F(ModuleSearchTest, OverrideDirectoryIsSearchedFirst) {
    SetLastError(ERROR_SUCCESS);
    // Before the override is set, the copied library is found nowhere.
    EXPECT_EQ(LoadLibraryA("OVERRIDEMOD.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    win32_testing::SetModuleSearchOverride(directory.Path().c_str());
    ExpectLoadedFromDirectory("OVERRIDEMOD.DLL");
}

TEST_F(ModuleSearchTest, LibraryPathVariableIsSearched) {
    // The list holds a nonexistent directory, an empty entry between the two colons, and then the
    // scratch directory. The search passes the first two and still finds the copy.
    const std::string list = "/nonexistent-dir::" + directory.Path();
    setenv("ORVANE_LIBRARY_PATH", list.c_str(), 1);
    ExpectLoadedFromDirectory("OverrideMod.dll");
}

TEST_F(ModuleSearchTest, NameWithDirectoryIsLoadedFromThereOnly) {
    // A name with a backslash directory part is loaded from that directory. The second name has no
    // file there, and it is not found next to the executable even though TESTMOD exists there.
    const std::string windowsPath = directory.Path() + "\\OVERRIDEMOD.DLL";
    ExpectLoadedFromDirectory(windowsPath.c_str());
    const std::string elsewhere = directory.Path() + "\\sub\\TESTMOD.DLL";
    EXPECT_EQ(LoadLibraryA(elsewhere.c_str()), nullptr) << "not searched elsewhere";
}

TEST(ModulesTest, ExecutableModuleHasItsPathAndDlHandle) {
    // A null name stands for the executable, whose dl handle matches the one reported for nullptr.
    HMODULE executable = GetModuleHandleA(nullptr);
    ASSERT_NE(executable, nullptr);
    EXPECT_EQ(FileNameOf(executable), ExecutablePath());
    EXPECT_EQ(win32_internal::PathOf(nullptr), ExecutablePath());
    EXPECT_NE(win32_internal::DlHandleOf(nullptr), nullptr);
    EXPECT_EQ(win32_internal::DlHandleOf(executable), win32_internal::DlHandleOf(nullptr));
    EXPECT_TRUE(FreeLibrary(executable)) << "never unloaded, but accepted";
    EXPECT_EQ(FileNameOf(nullptr), ExecutablePath());
}

TEST(ModulesTest, FileNameIsCutToTheBuffer) {
    const std::string full = ExecutablePath();
    ASSERT_GT(full.size(), 4u);
    // The buffer is prefilled with 'x' so that a missing terminator would show. With 5 bytes, 4
    // characters and a NUL are written, 4 is returned and ERROR_INSUFFICIENT_BUFFER is set. A size
    // of 0 returns 0.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 4u);
    EXPECT_EQ(std::string(small), full.substr(0, 4));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
}

TEST(ModulesTest, Kernel32IsAPseudoModuleExportingOnlyTheServiceRegistration) {
    HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(GetModuleHandleA("kernel32"), kernel);
    EXPECT_EQ(GetModuleHandleA("Kernel32.dll"), kernel);
    EXPECT_EQ(LoadLibraryA("KERNEL32.DLL"), kernel);
    SetLastError(ERROR_SUCCESS);
    // Ordinary kernel32 names such as GetTickCount are not exported; RegisterServiceProcess is.
    EXPECT_EQ(GetProcAddress(kernel, "GetTickCount"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    using RegisterFn = DWORD (*)(DWORD, DWORD);
    FARPROC entry = GetProcAddress(kernel, "RegisterServiceProcess");
    ASSERT_NE(entry, nullptr);
    const auto registerServiceProcess = reinterpret_cast<RegisterFn>(entry);
    // A process id other than 0 and a type other than 0 or 1 are each refused with 0. (0, 1)
    // registers and returns 1.
    EXPECT_EQ(registerServiceProcess(12345678, 1), 0u) << "another process";
    EXPECT_EQ(registerServiceProcess(0, 7), 0u) << "an unknown type";
    // Registered, the process outlives a hang-up; unregistered, the default
    // action is back.
    ASSERT_EQ(registerServiceProcess(0, 1), 1u);
    // While the process is registered, a raised SIGHUP leaves it running, so raise returns 0.
    EXPECT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(registerServiceProcess(0, 0), 1u);
    // EXPECT_EXIT runs the statement in a child process, where SIGHUP with its default action ends
    // the child.
    EXPECT_EXIT(std::raise(SIGHUP), ::testing::KilledBySignal(SIGHUP), "");
    // The pseudo-module has no dl handle. Freeing it succeeds, but it stays available.
    EXPECT_EQ(win32_internal::DlHandleOf(kernel), nullptr);
    EXPECT_TRUE(FreeLibrary(kernel));
    EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), kernel);
}

TEST(ModulesTest, ModuleInternalsForOtherPlatformParts) {
    HMODULE module = LoadLibraryA("TESTMOD.DLL");
    ASSERT_NE(module, nullptr);
    // The internal handle is a real dlopen handle, usable with dlsym directly.
    void* dl = win32_internal::DlHandleOf(module);
    ASSERT_NE(dl, nullptr);
    EXPECT_NE(dlsym(dl, "TestModuleAnswer"), nullptr);
    EXPECT_EQ(win32_internal::PathOf(module), std::filesystem::canonical(TESTMOD_PATH).string());
    EXPECT_TRUE(FreeLibrary(module));
    // Once the only reference is released, both accessors report nothing for the stale handle.
    EXPECT_EQ(win32_internal::DlHandleOf(module), nullptr);
    EXPECT_EQ(win32_internal::PathOf(module), "");
}

TEST(ModulesTest, ErrorModeIsStoredAndReturned) {
    // SetErrorMode returns the previous mode, so the second call both checks the stored value and
    // restores the original.
    const UINT original = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    EXPECT_EQ(SetErrorMode(original), SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}
