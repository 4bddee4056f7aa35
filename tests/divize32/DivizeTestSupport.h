// DivizeTestSupport.h - fixtures for the message-queue library's tests: a
// private endpoint directory per test, a recording node callback, the peer
// process and raw socket access to an endpoint.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "RawSocket.h"
#include "Recorder.h"
#include "ScratchDir.h"

namespace divize_test {

using namespace std::chrono_literals;

// Each test gets its own endpoint directory (DIVIZE_DIR, not yet created)
// and a started library, stopped again afterwards. Node contexts come from
// NewRecorder: the fixture owns them and destroys them only after TearDown
// has stopped the library, so no callback (a message or a tick) ever reaches
// a destroyed Recorder, whatever way the test body ends.
class DivizeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A Recorder that lives until the library has been stopped.
    Recorder& NewRecorder();
    std::string SocketPath(const std::string& encodedStem) const;
    // Sends a request with the given sequence; true when accepted.
    static bool Send(const std::string& source, const std::string& target, std::uint32_t sequence);

    std::string root_;         // private temporary directory
    std::string endpointDir_;  // root_/ep, the library's DIVIZE_DIR

private:
    std::unique_ptr<test_support::ScratchDir> scratch_;
    std::deque<std::unique_ptr<Recorder>> recorders_;
};

// The peer program (divize32_peer next to the test binary), with its
// standard input and output on pipes. Killed and reaped on destruction.
class Peer : public test_support::ChildProcess {
public:
    explicit Peer(const std::vector<std::string>& arguments);
};

// Raw access to an endpoint, as a hostile local peer would have it.
using test_support::ConnectUnix;
using test_support::SendAll;
using test_support::WaitForClose;

}  // namespace divize_test
