/*
 * Starts and drives the peer executable as a child process and provides the per-test fixture for
 * the pipe tests. Peer connects two anonymous pipes to the child's standard input and output, and
 * reads its printed lines through a bounded polling loop. It ends the child either by closing that
 * input, for a clean exit code, or by terminating it. PipeTest gives each test a fresh DIVIZE_DIR
 * scope before InitApplication and checks TermApplication in TearDown. Send and PipeOf work inside
 * that scope.
 */
#include "PipeTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "TestMessage.h"
#include "divize32/divize32.h"

namespace pipe_test {
namespace {

// Puts the peer's file name in the directory of the running executable; with no slash in that path
// it is the bare file name.
std::string PeerPath() {
    char self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    const std::size_t slash = path.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "divize32_pipe_peer.exe";
}

// The current environment block plus one more variable.
std::vector<char> EnvironmentWith(const std::string& extra) {
    // Copies each NUL-terminated variable of the current block, then appends `extra`. The two
    // pushes end `extra` and then the whole block, which needs an empty string as its terminator.
    std::vector<char> block;
    char* strings = GetEnvironmentStringsA();
    for (const char* p = strings; *p != '\0'; p += std::strlen(p) + 1) block.insert(block.end(), p, p + std::strlen(p) + 1);
    FreeEnvironmentStringsA(strings);
    block.insert(block.end(), extra.begin(), extra.end());
    block.push_back('\0');
    block.push_back('\0');
    return block;
}

}  // namespace

Peer::Peer(const std::string& mode, const std::string& name, const std::string& extraEnvironment) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    // The first pipe is the child's input (it reads, we write through input_); the second is its
    // output (it writes, we read through output_). On failure process_ stays null, so Started()
    // reports false.
    if (!CreatePipe(&childInput, &input_, &inherit, 0) || !CreatePipe(&output_, &childOutput, &inherit, 0)) return;
    // Our ends must not be inherited. If the child held a copy of input_, closing ours in Finish
    // would never give it end-of-input.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The path and the name are quoted so that spaces in either stay one argument.
    std::string command = "\"" + PeerPath() + "\" " + mode + " \"" + name + "\"";
    // CreateProcessA may write into the command line, so it gets a writable copy with its own
    // terminator.
    std::vector<char> commandLine(command.begin(), command.end());
    commandLine.push_back('\0');
    std::vector<char> environment;
    // With no extra variable the environment stays empty and nullptr is passed, so the child
    // inherits the test's environment.
    if (!extraEnvironment.empty()) environment = EnvironmentWith(extraEnvironment);
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                       environment.empty() ? nullptr : environment.data(), nullptr, &startup, &info)) {
        process_ = info.hProcess;
        CloseHandle(info.hThread);
    }
    // Once the child has them, the parent drops its ends. After the child exits no writer is left,
    // and PeekNamedPipe on output_ then fails.
    CloseHandle(childInput);
    CloseHandle(childOutput);
}

Peer::~Peer() {
    // A peer still running at destruction is terminated before its handles are closed.
    if (process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) Kill();
    if (input_ != nullptr) CloseHandle(input_);
    if (output_ != nullptr) CloseHandle(output_);
    if (process_ != nullptr) CloseHandle(process_);
}

std::string Peer::ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        // Complete lines already buffered are returned first. A trailing CR from a CRLF line end
        // is removed.
        if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return std::string();  // peer ended
        if (available == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return std::string();
            Sleep(10);  // polling a bounded wait: anonymous pipes have no timed read
            continue;
        }
        char buffer[256];
        DWORD got = 0;
        // Reading at most what Peek reported keeps ReadFile from blocking past the deadline.
        if (!ReadFile(output_, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) {
            return std::string();
        }
        pending_.append(buffer, got);
    }
}

bool Peer::Kill() {
    if (process_ == nullptr) return false;
    TerminateProcess(process_, 9);
    return WaitForSingleObject(process_, static_cast<DWORD>(kPatience.count())) == WAIT_OBJECT_0;
}

int Peer::Finish() {
    if (process_ == nullptr) return -1;
    // Closing its input ends the peer's read loop. The handle is nulled so the destructor does not
    // close it again.
    CloseHandle(input_);
    input_ = nullptr;
    if (WaitForSingleObject(process_, static_cast<DWORD>(kPatience.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

void PipeTest::SetUp() {
    // Process id plus a running counter gives each test its own scope, e.g. "pipetest-4711-3". It
    // is set before InitApplication, which starts the library for this test.
    static int counter = 0;
    scope_ = "pipetest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    ASSERT_EQ(_putenv_s("DIVIZE_DIR", scope_.c_str()), 0);
    ASSERT_EQ(InitApplication(), 1);
}

void PipeTest::TearDown() { EXPECT_EQ(TermApplication(), 1); }

// A deque of unique_ptr keeps every returned reference valid as more recorders are added.
Recorder& PipeTest::NewRecorder() {
    recorders_.push_back(std::make_unique<Recorder>());
    return *recorders_.back();
}

bool PipeTest::Send(const std::string& source, const std::string& target, std::uint32_t sequence) {
    divize_test::MessageSpec spec;
    spec.source = source;
    spec.target = target;
    spec.code = 13;
    spec.sequence = sequence;
    std::uint8_t* message = divize_test::BuildMessage(spec);
    // A nonzero result means the library took the message. Otherwise it is still ours and is freed
    // here.
    if (EnqueueMessage(message) != 0) return true;
    QueueMessageFree(message);
    return false;
}

// Scope "pipetest-42-1" and name "victim" give \\.\pipe\divize\pipetest-42-1\victim.
std::string PipeTest::PipeOf(const std::string& name) const { return "\\\\.\\pipe\\divize\\" + scope_ + "\\" + name; }

}  // namespace pipe_test
