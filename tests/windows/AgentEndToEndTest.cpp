// The Windows programs as processes under the system's own process calls:
// OrvaneAgent.exe with an exported System log in EVENTLOG_DIR, asked by
// orvane-query.exe over the named-pipe transport, ended by the quit message
// posted to its main thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EvtWriter.h"
#include "Host1Report.h"
#include "win32/win32.h"

namespace {

namespace fs = std::filesystem;
using test_support::kHost1Entries;
using test_support::UnpackAscii;

// Reads in binary so CR LF pairs reach the caller unchanged; a file that cannot be opened reads as
// an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directory of the running test program, where OrvaneAgent.exe and orvane-query.exe are looked
// for.
fs::path ProgramDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return fs::path(std::string(path, length)).parent_path();
}

// A child process with its standard output and error in a file.
class Child {
public:
    // Wraps the program and each argument in double quotes; on any failure the constructor records
    // error_ and returns without throwing.
    Child(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& directory,
          const std::map<std::string, std::string>& environment, const fs::path& output) {
        std::string command = "\"" + program.string() + "\"";
        for (const auto& argument : arguments) command += " \"" + argument + "\"";
        // The inheritable handle lets the child write its standard output and error into the file.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        // Read and write sharing lets the test read the file while the child still holds it, and
        // CREATE_ALWAYS truncates output left by an earlier run.
        out_ = CreateFileA(output.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // process_ stays zeroed here, so the destructor skips the process handles.
        if (out_ == INVALID_HANDLE_VALUE) {
            error_ = "cannot create " + output.string() + ": error " + std::to_string(GetLastError());
            return;
        }
        // This process's environment with the given variables on top.
        std::map<std::string, std::string> merged;
        if (char* block = GetEnvironmentStringsA()) {
            for (const char* p = block; *p != 0; p += std::strlen(p) + 1) {
                const std::string entry = p;
                // The search starts at index 1 because Windows keeps entries whose names begin
                // with '=' (per-drive directories).
                const std::size_t eq = entry.find('=', 1);
                if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
            FreeEnvironmentStringsA(block);
        }
        // Given variables override inherited ones, and the std::map keeps the block sorted by
        // name.
        for (const auto& [name, value] : environment) merged[name] = value;
        std::string block;
        // Each entry ends with its own zero byte, and the extra zero after the loop ends the whole
        // block.
        for (const auto& [name, value] : merged) block += name + "=" + value + '\0';
        block += '\0';

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out_;
        startup.hStdError = out_;
        // Handle inheritance is on so out_ reaches the child; without CREATE_UNICODE_ENVIRONMENT
        // the block is read as ANSI text.
        if (!CreateProcessA(program.string().c_str(), command.data(), nullptr, nullptr, TRUE, 0, block.data(),
                            directory.string().c_str(), &startup, &process_)) {
            error_ = "cannot start " + program.string() + ": error " + std::to_string(GetLastError());
        }
    }
    // A child still running is terminated with status 99, and the destructor waits up to 10 s
    // before closing its handles.
    ~Child() {
        if (process_.hProcess != nullptr) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process_.hProcess, 99);
                WaitForSingleObject(process_.hProcess, 10000);
            }
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    bool Running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
    DWORD MainThreadId() const { return process_.dwThreadId; }

    // The exit status, or -1 when the process is still running after
    // `patienceMs`.
    long Wait(DWORD patienceMs) const {
        // A timeout and a failed wait both give -1.
        if (WaitForSingleObject(process_.hProcess, patienceMs) != WAIT_OBJECT_0) return -1;
        DWORD status = 0;
        GetExitCodeProcess(process_.hProcess, &status);
        return static_cast<long>(status);
    }

private:
    PROCESS_INFORMATION process_{};
    HANDLE out_ = INVALID_HANDLE_VALUE;
    std::string error_;
};

// Each test gets a temporary root named by the process id, with a work, a log and an evt
// directory, plus an exported System log that holds one event 6005 from HOST1.
class AgentEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
        root_ = fs::path(temp) / ("orvane-e2e-" + std::to_string(GetCurrentProcessId()));
        // Clears leftovers from an earlier run that had the same process id.
        fs::remove_all(root_);
        for (const char* dir : {"work", "log", "evt"}) fs::create_directories(root_ / dir);
        ASSERT_TRUE(evtwriter::WriteLog((root_ / "evt" / "System.evt").string(),
                                        {evtwriter::RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build()},
                                        {}));
        // A pipe namespace of this test's own: tests run side by side, and
        // each must reach its own agent.
        environment_ = {{"EVENTLOG_DIR", (root_ / "evt").string()},
                        {"TZ", "America/New_York"},
                        {"DIVIZE_DIR", "orvane-e2e-" + std::to_string(GetCurrentProcessId())}};
    }
    void TearDown() override {
        // The agent is ended and its handles closed before the directory is removed, so no open
        // file blocks the removal; the error_code overload keeps TearDown from throwing.
        agent_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void StartAgent() {
        agent_ = std::make_unique<Child>(ProgramDirectory() / "OrvaneAgent.exe", std::vector<std::string>{},
                                         root_ / "work", environment_, root_ / "agent.err");
        ASSERT_TRUE(agent_->Started()) << agent_->Error();
    }

    // Runs orvane-query; its standard output and error in *output.
    long Query(const std::vector<std::string>& arguments, std::string* output) {
        // The counter gives each query its own output file.
        const fs::path file = root_ / ("query-" + std::to_string(queries_++) + ".out");
        long status = -1;
        {
            Child query(ProgramDirectory() / "orvane-query.exe", arguments, root_ / "work", environment_, file);
            if (!query.Started()) {
                *output = query.Error();
                return -1;
            }
            status = query.Wait(60000);
        }
        *output = ReadFile(file);
        return status;
    }

    // Until the agent's node answers code 7 with result 3 (generous: a
    // loaded machine starts Wine processes slowly).
    bool WaitUntilServing() {
        // Unsigned subtraction keeps the elapsed time right across a wrap of GetTickCount.
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 120000) {
            std::string output;
            // A serving agent makes code 7 exit with status 1 and print "result: 3"; each attempt
            // waits at most 2 s.
            if (Query({"--code", "7", "--timeout", "2000"}, &output) == 1 &&
                output.find("result: 3") != std::string::npos) {
                return true;
            }
            // Stops early once the agent has exited, instead of polling for the full two minutes.
            if (!agent_->Running()) return false;
            Sleep(100);
        }
        return false;
    }

    fs::path root_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<Child> agent_;
    int queries_ = 0;
};

TEST_F(AgentEndToEndTest, AnswersOverNamedPipesAndQuitsOnTheQuitMessage) {
    StartAgent();
    ASSERT_TRUE(WaitUntilServing()) << ReadFile(root_ / "agent.err");

    std::string output;
    EXPECT_EQ(Query({"--code", "7"}, &output), 1);
    EXPECT_NE(output.find("result: 3"), std::string::npos) << output;
    EXPECT_NE(output.find("items: 0"), std::string::npos) << output;

    std::string raw;
    ASSERT_EQ(Query({"--raw"}, &raw), 0) << raw;
    // 58 bytes are the 43 bytes of kHost1Entries, 14 packed time digits and a closing zero byte.
    ASSERT_EQ(raw.size(), 58u) << ReadFile(root_ / "agent.err");
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 43), kHost1Entries);
    EXPECT_EQ(raw.back(), '\0');
    // The agent's own time, not pinned here: fourteen digits.
    const std::string digits = UnpackAscii(raw.substr(43, 14));
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;

    std::string table;
    // With no arguments the query prints the text table.
    ASSERT_EQ(Query({}, &table), 0) << table;
    EXPECT_NE(table.find("6005    started              HOST1     Friday July 01 2005 11:00:00"), std::string::npos)
        << table;

    // The quit message to the main thread ends the loop.
    ASSERT_TRUE(PostThreadMessageA(agent_->MainThreadId(), WM_QUIT, 0, 0)) << GetLastError();
    EXPECT_EQ(agent_->Wait(60000), 0);
    const std::string log = ReadFile(root_ / "log" / "OrvaneAgent.log");
    // rfind from position 0 matches only at the start, so this checks the log's prefix.
    EXPECT_EQ(log.rfind("Starting, file is open!Before WSAStartup!in else WSAStartuphostName=", 0), 0u) << log;
    const std::string ending = "Finished processing commands\n";
    // Guards the substr below against a log shorter than the ending.
    ASSERT_GE(log.size(), ending.size());
    EXPECT_EQ(log.substr(log.size() - ending.size()), ending) << log;
    // Standard error in text mode: line ends are CR LF.
    EXPECT_EQ(ReadFile(root_ / "agent.err"),
              "event log: System log from " + (root_ / "evt" / "System.evt").string() + ": 1 record\r\n");
}

TEST_F(AgentEndToEndTest, RawReportKeepsEveryByte) {
    // Ten records: the count is 10, a line feed, which a text-mode standard
    // output would turn into CR LF.
    std::vector<evtwriter::Record> records;
    // Every record is identical, so every entry in the report should match the single-record
    // entry.
    for (int i = 0; i < 10; ++i) records.push_back(evtwriter::RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build());
    ASSERT_TRUE(evtwriter::WriteLog((root_ / "evt" / "System.evt").string(), records, {}));
    StartAgent();
    ASSERT_TRUE(WaitUntilServing()) << ReadFile(root_ / "agent.err");
    std::string raw;
    ASSERT_EQ(Query({"--raw"}, &raw), 0) << raw;
    // The count, ten entries of 39 bytes as in the one-record report, the time.
    ASSERT_EQ(raw.size(), 4u + 10u * 39u + 15u);
    // The count is little-endian, so 10 begins with 0x0A, the byte a text-mode output would
    // expand.
    EXPECT_EQ(raw.substr(0, 4), std::string("\x0A\0\0\0", 4));
    for (int i = 0; i < 10; ++i) {
        // Each entry is compared with kHost1Entries minus its leading 4-byte count.
        EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 4 + 39 * i, raw.begin() + 43 + 39 * i),
                  std::vector<std::uint8_t>(kHost1Entries.begin() + 4, kHost1Entries.end()))
            << "entry " << i;
    }
    // Ending the agent through its message loop checks that it exits with status 0 after a
    // multi-record report.
    ASSERT_TRUE(PostThreadMessageA(agent_->MainThreadId(), WM_QUIT, 0, 0)) << GetLastError();
    EXPECT_EQ(agent_->Wait(60000), 0);
}

}  // namespace
