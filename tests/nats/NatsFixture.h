// NatsFixture.h - a real nats-server on 127.0.0.1 for the fleet transport's
// tests, and the child processes they talk to.
//
// NatsServer starts /usr/sbin/nats-server (or the one on PATH) on a free
// loopback port with an optional configuration text, waits until it
// listens, and kills it on Stop or destruction. Child starts a program
// with extra environment variables and reads its standard output by lines.
// Every wait is bounded. Not thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace nats_test {

using namespace std::chrono_literals;

// Generous bound for anything that crosses processes on a loaded machine.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// A free TCP port on 127.0.0.1 (bound and released; the caller uses it at once).
int FreePort();

// A private scratch directory, removed with its content on destruction.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

class Child {
public:
    // argv[0] is the program's path; `environment` entries "NAME=value"
    // are added to (or replace those of) this process's environment.
    // `directory`, when not empty, is its working directory; with
    // `withStderr` its standard error comes through ReadLine too.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const std::string& directory = "", bool withStderr = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of standard output without its newline; "" at the end
    // or when none came within the patience.
    std::string ReadLine(std::chrono::milliseconds patience = kPatience);
    void CloseInput();
    void Signal(int signal);
    // Every line until the end of its output (or the patience), joined.
    std::string ReadAll(std::chrono::milliseconds patience = kPatience);
    // Exit status, 128 + signal for a signalled child, -1 when it did not
    // end within the patience (it is then killed).
    int Wait(std::chrono::milliseconds patience = kPatience);
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

class NatsServer {
public:
    // `config` is written to a file and passed with -c when not empty;
    // `extra` arguments follow. Fails the test (ADD_FAILURE) and leaves
    // Url() empty when the server does not come up.
    NatsServer(const std::string& scratch, const std::string& name, const std::string& config = "",
               const std::vector<std::string>& extra = {}, int port = 0);
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // "nats://127.0.0.1:<port>".
    const std::string& Url() const { return url_; }
    int Port() const { return port_; }
    bool Running() const { return pid_ > 0; }
    // SIGKILL and reap.
    void Kill();

private:
    int pid_ = -1;
    int port_ = 0;
    std::string url_;
    std::string log_;
};

// The nats-server program, or "" when it is not installed.
std::string ServerProgram();

// Directory of the running test binary (where the build's programs are).
std::string ExecutableDirectory();

}  // namespace nats_test
