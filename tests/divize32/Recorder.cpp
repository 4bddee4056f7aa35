/*
 * Recorder::Callback is the node callback this test suite passes to the library, with a Recorder
 * as its context. A non-null message is turned into a Received, released, and appended under the
 * mutex. A null message is recorded as a tick carrying the value argument. Each append notifies
 * the condition variable, which wakes the Wait methods that block until a count is reached. The
 * accessors return copies taken under the same mutex.
 */
#include "Recorder.h"

#include "divize32/divize32.h"
#include "TestMessage.h"

namespace divize_test {

// The callback takes ownership of each message: onMessage sees it while it is still valid, and the
// fields are copied before it is released. The return value is always 0.
std::int32_t Recorder::Callback(void* context, void* message, std::uint32_t value) {
    auto* self = static_cast<Recorder*>(context);
    if (message != nullptr) {
        if (self->onMessage) self->onMessage(message);
        Received received{SourceName(message), TargetName(message), wire::GetKind(message),
                          wire::GetI32(message, wire::kCode), wire::GetU32(message, wire::kSequence)};
        // The message is released before the lock is taken, so the lock covers only the append.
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
    // The predicate form re-checks the count after every wakeup, spurious ones included. It
    // returns false if the count is still short when the patience runs out.
    return changed_.wait_for(lock, patience, [&] { return messages_.size() >= count; });
}

bool Recorder::WaitForTicks(std::size_t count, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return ticks_.size() >= count; });
}

// The copy is returned so that callers can read it without holding the lock while callbacks keep
// arriving.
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

}  // namespace divize_test
