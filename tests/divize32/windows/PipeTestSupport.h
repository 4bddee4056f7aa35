// PipeTestSupport.h - fixtures for the named-pipe transport's tests on
// Windows: a private pipe namespace per test, a recording node callback,
// the peer process and raw access to a node's pipe.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Recorder.h"

namespace pipe_test {

using namespace std::chrono_literals;

using divize_test::kPatience;
using divize_test::Received;
using divize_test::Recorder;

// The peer process (divize32_pipe_peer.exe next to the test), with its
// standard input and output connected to the test.
class Peer {
public:
    // Starts `mode name`; extraEnvironment ("NAME=value") is added to the
    // test's environment.
    Peer(const std::string& mode, const std::string& name, const std::string& extraEnvironment = "");
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Started() const { return process_ != nullptr; }
    // The next line the peer printed, without its end; empty after
    // kPatience or when the peer ended without one.
    std::string ReadLine();
    // Ends the peer the hard way (as a crash would) and waits for it.
    bool Kill();
    // Closes its standard input (it then ends cleanly); its exit code, or
    // -1 when it did not end within kPatience.
    int Finish();

private:
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;   // our end of its standard input
    HANDLE output_ = nullptr;  // our end of its standard output
    std::string pending_;
};

// Every test gets its own pipe namespace (DIVIZE_DIR) and a started library,
// stopped again afterwards; recorders live until the library has stopped.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Recorder& NewRecorder();
    // Sends a request from `source` to `target`; true when accepted.
    static bool Send(const std::string& source, const std::string& target, std::uint32_t sequence);
    // The pipe a node name lives at in this test's namespace.
    std::string PipeOf(const std::string& name) const;

    std::string scope_;

private:
    std::deque<std::unique_ptr<Recorder>> recorders_;
};

}  // namespace pipe_test
