// ChildProcess.h - starting the build's programs (and a few system ones)
// from tests and benchmarks.
//
// Every wait is bounded. A child still running when its ChildProcess goes
// away is killed with SIGKILL and reaped, so no test leaves one behind,
// whatever way it ends. A ChildProcess is used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Bound for anything a healthy program does in one step, on a loaded
// machine and under the sanitizers.
inline constexpr std::chrono::milliseconds kPatience = 60s;

// What Wait returns while the child is still running at the deadline.
inline constexpr int kStillRunning = 1000;

// Where one of the child's standard streams goes.
enum class Stream {
    kInherit,  // ours
    kNull,     // /dev/null
    kPipe,     // a pipe to this process (ReadLine/ReadAll, WriteInput)
    kFile,     // the file named beside it, created or truncated (output only)
    kStdout,   // errors only: wherever standard output goes
};

struct ChildOptions {
    std::vector<std::string> argv;                   // argv[0] is the program's path
    std::string workingDirectory;                    // empty: ours
    std::map<std::string, std::string> environment;  // set over ours
    std::vector<std::string> unset;                  // removed from ours
    Stream input = Stream::kNull;
    Stream output = Stream::kInherit;
    std::string outputPath;                          // with Stream::kFile
    Stream errors = Stream::kInherit;
    std::string errorsPath;                          // with Stream::kFile
};

class ChildProcess {
public:
    // Starts the program; Started() says whether it was. A program that
    // cannot be executed ends with status 127 (126: the working directory
    // cannot be entered) after naming it on the child's standard error.
    explicit ChildProcess(ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // What went wrong when the child could not be started.
    const std::string& Error() const { return error_; }

    // Sends `signal`; false once the child has been reaped.
    bool Signal(int signal);
    // The exit status: the exit code, -signal when a signal ended the child,
    // kStillRunning when it has not ended within `patience`, or -1 when it
    // was never started. Output on a
    // pipe is read meanwhile (see ReadAll), so the child never blocks on it.
    int Wait(std::chrono::milliseconds patience = kPatience);
    // True until the child has ended (reaps it when it has).
    bool Running();

    // The next line of output without its newline; nothing at the end of the
    // output or when no whole line came within `patience`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds patience = kPatience);
    // The output not yet returned, up to the child closing its end or the
    // patience running out.
    std::string ReadAll(std::chrono::milliseconds patience = kPatience);
    // Writes to the input pipe; false when it is closed or the write fails.
    bool WriteInput(const std::string& text);
    void CloseInput();

private:
    // Reads what the output pipe holds into buffered_, waiting up to
    // `timeoutMs` for the first bytes; false at end of output or timeout.
    bool ReadSome(int timeoutMs);
    bool Reap(int options);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
    std::string error_;
};

// A program run to its end with its standard output (and error, unless the
// options say otherwise) captured.
struct RunResult {
    int status;  // as ChildProcess::Wait
    std::string output;
};
RunResult Run(ChildOptions options, std::chrono::milliseconds patience = kPatience);
// `command` run by /bin/sh to its end (redirections included), its standard
// output captured.
RunResult RunShell(const std::string& command, std::chrono::milliseconds patience = kPatience);

// The directory of the running program: every program of the build is there.
std::string BinaryDirectory();

// Kilobytes of a /proc/<pid>/status field ("VmRSS", "VmHWM", "RssAnon"); -1
// when /proc does not tell.
long StatusKiB(pid_t pid, const char* field);

}  // namespace test_support
