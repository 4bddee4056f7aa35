/*
 * Runs the processes these tests need: children started on pipes and read line by line, free
 * loopback ports, a scratch directory, and nats-server instances that count as up once their log
 * says so. Child and NatsServer both reap through WaitFor, which polls waitpid so that a process
 * that hangs is killed with SIGKILL after its patience instead of blocking the test. Child's two
 * readers share buffered_, so text that ReadLine read past a newline comes back from the next
 * ReadLine or ReadAll. Each object kills and reaps its own process in its destructor.
 */
#include "NatsFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Declared for the environment: MergedEnvironment copies from it, and NatsServer passes it to
// nats-server unchanged.
extern char** environ;

namespace nats_test {
namespace {

using Clock = std::chrono::steady_clock;

// Entries are "KEY=value"; a current variable is kept unless some entry of `extra` starts with its
// "KEY=", and `extra` is appended. E.g. PATH=/bin and TZ=X with extra {"TZ=UTC"} give PATH=/bin,
// TZ=UTC.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The key keeps its '=' so that "TZ=" does not match "TZX=1".
        const std::string key = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& add : extra) replaced = replaced || add.compare(0, key.size(), key) == 0;
        if (!replaced) merged.push_back(text);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// Returns the exit code, 128 plus the signal for a signalled child (SIGKILL, 9, gives 137), or -1
// when waitpid fails or the patience runs out with the child still running; it checks every 5 ms.
int WaitFor(int pid, std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        int status = 0;
        const int got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (got < 0) return -1;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

// Binding port 0 lets the kernel choose an unused loopback port, read back with getsockname; the
// socket is closed before returning, so the port is only free at that moment. Returns 0 when
// binding or reading the port fails.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// /dev/shm keeps the files in memory when it exists; mkdtemp fills in the XXXXXX in place, and on
// failure path_ stays empty.
ScratchDirectory::ScratchDirectory() {
    std::string pattern = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/nats-test-XXXXXX");
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ExecutableDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Returns "" when neither path is executable; NatsServer reports that as a test failure.
std::string ServerProgram() {
    for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

// The read end of `in` becomes the child's standard input and the write end of `out` its standard
// output, and its standard error too with withStderr. O_CLOEXEC keeps the parent's ends out of the
// child, while dup2 gives the child copies without that flag.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& directory, bool withStderr) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (withStderr) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> merged = MergedEnvironment(environment);
    std::vector<char*> env;
    for (const std::string& entry : merged) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is taken as a path, with no PATH search; if spawning fails pid_ stays unset and
    // reads end at once.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its copy of the write end, or reads would never see end of file after
    // the child exits.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
}

// Closing standard input first lets a child that reads it until end of file exit; it gets 5 s
// before SIGKILL.
Child::~Child() {
    CloseInput();
    if (pid_ > 0 && WaitFor(pid_, 5s) < 0) {
        kill(pid_, SIGKILL);
        WaitFor(pid_, kPatience);
    }
    if (output_ >= 0) close(output_);
}

// Returns a complete buffered line without its newline; otherwise polls for the time left and
// appends what arrives. Returns "" on timeout, end of file or a read error, leaving any partial
// line buffered.
std::string Child::ReadLine(std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        const std::size_t newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || output_ < 0) return "";
        pollfd entry{output_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Reads until end of file, a read error or the deadline, and returns that together with whatever
// ReadLine had buffered.
std::string Child::ReadAll(std::chrono::milliseconds patience) {
    const Clock::time_point deadline = Clock::now() + patience;
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd entry{output_, POLLIN, 0};
        if (output_ < 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
    text.swap(buffered_);
    return text;
}

void Child::CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void Child::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

// On timeout the child is killed and -1 returned; pid_ is cleared either way, so a later Wait
// returns -1 and the destructor does not wait again.
int Child::Wait(std::chrono::milliseconds patience) {
    if (pid_ <= 0) return -1;
    const int status = WaitFor(pid_, patience);
    if (status < 0) {
        kill(pid_, SIGKILL);
        WaitFor(pid_, kPatience);
    }
    pid_ = -1;
    return status;
}

// Port 0 means FreePort. The config, when given, is written to scratch/name.conf and passed with
// -c; `extra` comes after every generated argument. Url() stays empty unless the log shows "Server
// is ready", so an empty Url() means it failed.
NatsServer::NatsServer(const std::string& scratch, const std::string& name, const std::string& config,
                       const std::vector<std::string>& extra, int port) {
    const std::string program = ServerProgram();
    if (program.empty()) {
        ADD_FAILURE() << "nats-server is not installed (scripts/install-deps installs it)";
        return;
    }
    port_ = port != 0 ? port : FreePort();
    log_ = scratch + "/" + name + ".log";
    std::vector<std::string> argv = {program, "-a", "127.0.0.1", "-p", std::to_string(port_), "-l", log_,
                                     "-n", name};
    if (!config.empty()) {
        const std::string path = scratch + "/" + name + ".conf";
        std::ofstream(path) << config;
        argv.push_back("-c");
        argv.push_back(path);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // nats-server inherits the test's environment, so variables set with setenv before
    // construction reach it.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return;
    }
    pid_ = pid;
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("Server is ready") != std::string::npos) {
            url_ = "nats://127.0.0.1:" + std::to_string(port_);
            return;
        }
        int status = 0;
        // A server that exits during start-up is reported with its log at once, rather than
        // waiting out kPatience.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "nats-server " << name << " ended at start; its log:\n" << text.str();
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "nats-server " << name << " did not come up within " << kPatience.count() << " ms";
    Kill();
}

NatsServer::~NatsServer() { Kill(); }

// An abrupt SIGKILL with no shutdown; clearing pid_ makes a later Kill or the destructor do
// nothing.
void NatsServer::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitFor(pid_, kPatience);
    pid_ = -1;
}

}  // namespace nats_test
