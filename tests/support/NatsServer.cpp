/*
 * Runs a real nats-server for a test on a loopback port, logging into the scratch directory, and
 * polls that log until the server reports it is ready; only then is the URL set. Every failure is
 * reported with ADD_FAILURE and leaves server_ empty, so Running() is false and Url() is empty.
 * Kill is shared by the timeout path and the destructor.
 */
#include "NatsServer.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ScratchDir.h"

namespace test_support {

// The first executable candidate wins; "" tells the caller that none is installed.
std::string NatsServerProgram() {
    for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

NatsServer::NatsServer(const std::string& scratch, const std::string& name, const std::string& config,
                       const std::vector<std::string>& extra, int port) {
    const std::string program = NatsServerProgram();
    if (program.empty()) {
        ADD_FAILURE() << "nats-server is not installed (scripts/install-deps installs it)";
        return;
    }
    // FreePort returns 0 when it cannot bind, which is reported as a failure here.
    port_ = port != 0 ? port : FreePort();
    if (port_ == 0) {
        ADD_FAILURE() << "no free TCP port on 127.0.0.1 for nats-server " << name;
        return;
    }
    const std::string log = scratch + "/" + name + ".log";
    ChildOptions options;
    options.argv = {program, "-a", "127.0.0.1", "-p", std::to_string(port_), "-l", log, "-n", name};
    if (!config.empty()) {
        const std::string path = scratch + "/" + name + ".conf";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // server is started.
        std::ofstream(path) << config;
        options.argv.push_back("-c");
        options.argv.push_back(path);
    }
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ChildProcess>(std::move(options));
    if (!server_->Started()) {
        ADD_FAILURE() << "cannot start " << program << ": " << server_->Error();
        server_.reset();
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kPatience;
    // Readiness is judged only by the log text, checked every 20 ms. Running() reaps a server that
    // has ended, so one that dies at start is reported at once, with its log, instead of after the
    // whole patience.
    while (Clock::now() < deadline) {
        const std::string text = ReadFile(log);
        if (text.find("Server is ready") != std::string::npos) {
            url_ = "nats://127.0.0.1:" + std::to_string(port_);
            return;
        }
        if (!server_->Running()) {
            server_.reset();
            ADD_FAILURE() << "nats-server " << name << " ended at start; its log " << log << ":\n" << text;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "nats-server " << name << " did not come up within " << kPatience.count() << " ms (log: " << log
                  << ")";
    // Timeout: the server is killed so that none is left behind, and url_ stays empty.
    Kill();
}

NatsServer::~NatsServer() { Kill(); }

// Safe to call repeatedly because of the null check; Wait reaps the killed child within kPatience
// before the object is dropped.
void NatsServer::Kill() {
    if (server_ == nullptr) return;
    server_->Signal(SIGKILL);
    server_->Wait();
    server_.reset();
}

}  // namespace test_support
