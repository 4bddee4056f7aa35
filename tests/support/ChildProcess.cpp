/*
 * Starts a program with its standard streams redirected as ChildOptions asks and lets the caller
 * talk to it. The constructor prepares environment, argv, pipes and files before fork; the child
 * only duplicates descriptors, changes directory and execs. The parent keeps the write end of the
 * input pipe and the read end of one output pipe. ReadSome fills buffered_, which ReadLine and
 * ReadAll consume. Reap records the exit once in status_, which Signal, Wait, Running and the
 * destructor consult. Run, RunShell, BinaryDirectory and StatusKiB build on this for tests.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

// The process's own environment, copied as the base for each child's environment.
extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Opens where a stream goes; -1 means "leave it as it is" (kInherit, or
// kStdout, which the caller resolves).
int OpenTarget(Stream stream, const std::string& path, int pipeEnd, std::string& error) {
    switch (stream) {
        case Stream::kNull:
            return open("/dev/null", O_RDWR | O_CLOEXEC);
        case Stream::kPipe:
            // The pipe end belongs to the caller, which closes it with the other child ends.
            return pipeEnd;
        case Stream::kFile: {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Only the message is set here; the caller checks error_ after both targets are
            // opened, and a second failure replaces the first message.
            if (fd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
            return fd;
        }
        case Stream::kInherit:
        case Stream::kStdout:
            break;
    }
    return -1;
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    // Resetting to -1 makes repeated calls, and the destructor after CloseInput, close nothing
    // twice.
    fd = -1;
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to zero because poll treats a negative timeout as waiting without limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::map<std::string, std::string> environment;
    // Each entry is split at its first '=', so values may themselves hold '='; entries without one
    // are dropped.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr) environment[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
    }
    // Unset names go first, so a name that is both unset and given a value keeps that value.
    for (const std::string& name : options.unset) environment.erase(name);
    for (const auto& [name, value] : options.environment) environment[name] = value;
    std::vector<std::string> environmentText;
    for (const auto& [name, value] : environment) environmentText.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into environmentText and options.argv, which are not changed again and
    // outlive execve.
    for (std::string& text : environmentText) envp.push_back(text.data());
    envp.push_back(nullptr);
    if (options.argv.empty()) {
        error_ = "no program named";
        return;
    }
    std::vector<char*> argv;
    for (std::string& argument : options.argv) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The messages are built before fork because the child may use only async-signal-safe calls
    // such as write.
    const std::string cannotRun = "ChildProcess: cannot execute " + options.argv[0] + "\n";
    const std::string cannotEnter = "ChildProcess: cannot enter " + options.workingDirectory + "\n";

    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int errorsPipe[2] = {-1, -1};
    // Each pipe is tried only if the earlier ones succeeded, and an errors pipe is made only when
    // output is not already a pipe.
    if ((options.input == Stream::kPipe && pipe2(inputPipe, O_CLOEXEC) != 0) ||
        (options.output == Stream::kPipe && pipe2(outputPipe, O_CLOEXEC) != 0) ||
        (options.errors == Stream::kPipe && options.output != Stream::kPipe && pipe2(errorsPipe, O_CLOEXEC) != 0)) {
        error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
        // Ends never opened are still -1, so CloseIfOpen skips them.
        for (int* ends : {inputPipe, outputPipe, errorsPipe}) {
            CloseIfOpen(ends[0]);
            CloseIfOpen(ends[1]);
        }
        return;
    }
    // Errors on a pipe share the output pipe when there is one: one pipe is read.
    const int errorsPipeEnd = options.output == Stream::kPipe ? outputPipe[1] : errorsPipe[1];
    // Any other input setting gives -1, which leaves the child's standard input as inherited.
    const int in = options.input == Stream::kPipe ? inputPipe[0]
                   : options.input == Stream::kNull ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                                                    : -1;
    const int out = OpenTarget(options.output, options.outputPath, outputPipe[1], error_);
    const int err = OpenTarget(options.errors, options.errorsPath, errorsPipeEnd, error_);
    const bool errorsFollowOutput = options.errors == Stream::kStdout;
    // The descriptors only the child keeps (pipe ends and opened files).
    std::set<int> childEnds{in, out, err, inputPipe[0], outputPipe[1], errorsPipe[1]};
    childEnds.erase(-1);
    if (!error_.empty()) {
        for (int fd : childEnds) close(fd);
        CloseIfOpen(inputPipe[1]);
        CloseIfOpen(outputPipe[0]);
        CloseIfOpen(errorsPipe[0]);
        return;
    }

    const pid_t pid = fork();
    // The originals carry O_CLOEXEC, so exec closes them; the dup2 copies on 0, 1 and 2 stay open.
    if (pid == 0) {
        if (in >= 0) dup2(in, STDIN_FILENO);
        if (out >= 0) dup2(out, STDOUT_FILENO);
        if (errorsFollowOutput) {
            // Done after stdout is redirected, so standard error follows wherever standard output
            // now goes.
            dup2(STDOUT_FILENO, STDERR_FILENO);
        } else if (err >= 0) {
            dup2(err, STDERR_FILENO);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) {
            [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, cannotEnter.data(), cannotEnter.size());
            // 126 for a directory that cannot be entered and 127 for a program that cannot run, so
            // the exit status tells the two apart.
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
        _exit(127);
    }
    if (pid < 0) error_ = std::string("cannot fork: ") + std::strerror(errno);
    pid_ = pid;
    // Our copies of the child's ends go; the pipes' other ends stay ours.
    for (int fd : childEnds) close(fd);
    input_ = inputPipe[1];
    // Either the output pipe or the separate errors pipe; when neither is a pipe, both are -1 and
    // nothing is read.
    output_ = options.output == Stream::kPipe ? outputPipe[0] : errorsPipe[0];
    if (pid_ < 0) {
        CloseIfOpen(input_);
        CloseIfOpen(output_);
    }
}

ChildProcess::~ChildProcess() {
    // A child still unreaped is killed and waited for, so none outlives the object as a zombie.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        Reap(0);
    }
    CloseIfOpen(input_);
    CloseIfOpen(output_);
}

bool ChildProcess::Reap(int options) {
    int status = 0;
    pid_t done = 0;
    do {
        done = waitpid(pid_, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return false;
    // A normal exit gives its code, and a death by signal gives the negated signal number, such as
    // -SIGTERM.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
}

// A child already reaped gets no signal, since its process id may belong to another process by
// then.
bool ChildProcess::Signal(int signal) { return pid_ > 0 && !status_ && kill(pid_, signal) == 0; }

int ChildProcess::Wait(std::chrono::milliseconds patience) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + patience;
    while (!status_) {
        // Reaped before the deadline check, so a zero patience still collects a child that has
        // already ended.
        if (Reap(WNOHANG)) break;
        if (Clock::now() >= deadline) return kStillRunning;
        // The end of a child is no pollable event here: look again shortly,
        // reading its output meanwhile.
        if (output_ >= 0) {
            // Draining output lets a child blocked on a full pipe finish, and the 5 ms poll
            // doubles as the pause.
            ReadSome(5);
        } else {
            poll(nullptr, 0, 5);
        }
    }
    return *status_;
}

bool ChildProcess::Running() { return pid_ > 0 && !status_ && !Reap(WNOHANG); }

// Returns true when more may follow (data or an interrupted call), and false on timeout, error or
// end. On end or a read error the descriptor is closed, so later reads stop at once.
bool ChildProcess::ReadSome(int timeoutMs) {
    if (output_ < 0) return false;
    pollfd entry{output_, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        CloseIfOpen(output_);
        return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const std::size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            // The line is returned without its '\n'. With "ready\nqu" buffered it returns "ready"
            // and keeps "qu" for a later call or for ReadAll.
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        // Once output is closed, a final line without a newline is never returned here.
        if (output_ < 0 || Clock::now() >= deadline) return std::nullopt;
        ReadSome(MillisecondsLeft(deadline));
    }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (output_ >= 0 && Clock::now() < deadline) ReadSome(MillisecondsLeft(deadline));
    std::string all;
    // Everything buffered goes to the caller, partial lines included, and buffered_ is left empty.
    all.swap(buffered_);
    return all;
}

bool ChildProcess::WriteInput(const std::string& text) {
    std::size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
        const ssize_t put = write(input_, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    // Empty text succeeds only while the input pipe is open; a failed or zero write gives false at
    // once.
    return input_ >= 0;
}

// Closing the pipe lets the child read end of file on its standard input.
void ChildProcess::CloseInput() { CloseIfOpen(input_); }

RunResult Run(ChildOptions options, std::chrono::milliseconds patience) {
    // Inherited output is changed to a pipe so it can be captured.
    if (options.output == Stream::kInherit) options.output = Stream::kPipe;
    ChildProcess child(std::move(options));
    if (!child.Started()) return {-1, child.Error()};
    // Output is read to its end before waiting, then anything still buffered is added, so the
    // whole run can take up to twice `patience`.
    std::string output = child.ReadAll(patience);
    const int status = child.Wait(patience);
    output += child.ReadAll(0ms);
    return {status, std::move(output)};
}

RunResult RunShell(const std::string& command, std::chrono::milliseconds patience) {
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", command};
    return Run(std::move(options), patience);
}

std::string BinaryDirectory() {
    std::error_code error;
    // The running test binary's own path; "." is used when it cannot be read.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

long StatusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string wanted = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line)) {
        // The value after "field:", such as 1234 from "VmRSS:   1234 kB", since strtol skips the
        // spaces and stops at " kB"; -1 when the field or the file is missing.
        if (line.compare(0, wanted.size(), wanted) == 0) return std::strtol(line.c_str() + wanted.size(), nullptr, 10);
    }
    return -1;
}

}  // namespace test_support
