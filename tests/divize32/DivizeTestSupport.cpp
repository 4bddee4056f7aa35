/*
 * Gives each test its own started library: a scratch directory whose "ep" subdirectory becomes
 * DIVIZE_DIR before InitApplication, with TermApplication run before that directory is deleted. It
 * also builds the requests Send enqueues and launches the peer binary with piped input and output.
 */
#include "DivizeTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "divize32/divize32.h"
#include "TestMessage.h"

namespace divize_test {

void DivizeTest::SetUp() {
    scratch_ = std::make_unique<test_support::ScratchDir>("divize-test");
    root_ = scratch_->Path();
    endpointDir_ = root_ + "/ep";
    // Set before InitApplication so the library started next uses this test's directory.
    setenv("DIVIZE_DIR", endpointDir_.c_str(), 1);
    ASSERT_EQ(InitApplication(), 1);
}

void DivizeTest::TearDown() {
    EXPECT_EQ(TermApplication(), 1);
    // Removed only after TermApplication above has stopped the library.
    scratch_.reset();
    unsetenv("DIVIZE_DIR");
}

// Each Recorder is heap-owned, so the returned reference stays valid as more are added.
Recorder& DivizeTest::NewRecorder() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

std::string DivizeTest::SocketPath(const std::string& encodedStem) const {
    return endpointDir_ + "/" + encodedStem + ".sock";
}

bool DivizeTest::Send(const std::string& source, const std::string& target, std::uint32_t sequence) {
    MessageSpec spec;
    spec.source = source;
    spec.target = target;
    spec.sequence = sequence;
    // Second item's length follows the sequence, e.g. sequence 53 gives three 'x'.
    spec.items = {"item", std::string(sequence % 50, 'x')};
    std::uint8_t* message = BuildMessage(spec);
    if (EnqueueMessage(message) != 0) return true;
    // A refused message remains the caller's, so it is freed here.
    QueueMessageFree(message);
    return false;
}

Peer::Peer(const std::vector<std::string>& arguments)
    : ChildProcess([&] {
          test_support::ChildOptions options;
          options.argv = {test_support::BinaryDirectory() + "/divize32_peer"};
          options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
          // A piped input lets echo and hold modes serve until it is closed.
          options.input = test_support::Stream::kPipe;
          options.output = test_support::Stream::kPipe;
          return options;
      }()) {}

}  // namespace divize_test
