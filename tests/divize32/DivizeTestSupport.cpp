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

std::int32_t Recorder::Callback(void* context, void* message, std::uint32_t value) {
    auto* self = static_cast<Recorder*>(context);
    if (message != nullptr) {
        if (self->onMessage) self->onMessage(message);
        Received received{SourceName(message), TargetName(message), wire::GetKind(message),
                          wire::GetI32(message, wire::kCode), wire::GetU32(message, wire::kSequence)};
        QueueMessageFree(message);
        std::lock_guard lock(self->mutex_);
        self->messages_.push_back(received);
        // Notified under the lock: a waiter that returns may destroy the
        // Recorder, which it can only do once this thread let go of it.
        self->changed_.notify_all();
    } else {
        std::lock_guard lock(self->mutex_);
        self->ticks_.push_back(value);
        self->changed_.notify_all();
    }
    return 0;
}

bool Recorder::WaitForMessages(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return messages_.size() >= count; });
}

bool Recorder::WaitForTicks(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return ticks_.size() >= count; });
}

std::vector<Received> Recorder::Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::uint32_t> Recorder::Ticks() {
    std::lock_guard lock(mutex_);
    return ticks_;
}

std::size_t Recorder::CallCount() {
    std::lock_guard lock(mutex_);
    return messages_.size() + ticks_.size();
}

void DivizeTest::SetUp() {
    scratch_ = std::make_unique<test_support::ScratchDir>("divize-test");
    root_ = scratch_->Path();
    endpointDir_ = root_ + "/ep";
    setenv("DIVIZE_DIR", endpointDir_.c_str(), 1);
    ASSERT_EQ(InitApplication(), 1);
}

void DivizeTest::TearDown() {
    EXPECT_EQ(TermApplication(), 1);
    scratch_.reset();
    unsetenv("DIVIZE_DIR");
}

Recorder& DivizeTest::NewRecorder() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

std::string DivizeTest::SocketPath(const std::string& encodedStem) const {
    return endpointDir_ + "/" + encodedStem + ".sock";
}

bool DivizeTest::Send(const std::string& source, const std::string& target, std::uint32_t sequence) {
    MessageSpec spec;
    spec.source = source;
    spec.target = target;
    spec.sequence = sequence;
    spec.items = {"item", std::string(sequence % 50, 'x')};
    std::uint8_t* message = BuildMessage(spec);
    if (EnqueueMessage(message) != 0) return true;
    QueueMessageFree(message);
    return false;
}

Peer::Peer(const std::vector<std::string>& arguments)
    : ChildProcess([&] {
          test_support::ChildOptions options;
          options.argv = {test_support::BinaryDirectory() + "/divize32_peer"};
          options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
          options.input = test_support::Stream::kPipe;
          options.output = test_support::Stream::kPipe;
          return options;
      }()) {}

}  // namespace divize_test
