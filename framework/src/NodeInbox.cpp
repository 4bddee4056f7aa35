/*
 * Implements the bounded inbox under one mutex. Requests wait in per-sender deques keyed by source
 * name; replies and raw messages wait in one shared deque; ticks fold into one pending sum.
 * Running counters track the totals, so bounds are checked without walking the queues. The
 * wakePending_ flag turns only the first push after each Rearm into QueuedWake, so one thread
 * message covers a batch. Open, then pushes from any thread, then Rearm, Pop and EndService on the
 * Run thread; Close stops new pushes.
 */
#include "NodeInbox.h"

#include <iterator>
#include <limits>
#include <utility>

void NodeInbox::Open(DWORD runThread) {
    orvane::MutexLock lock(mutex_);
    runThread_ = runThread;
    // Reset on open, so the first push after opening always asks its caller to wake the new Run
    // thread.
    wakePending_ = false;
    requestsInService_ = 0;
}

void NodeInbox::Close() {
    orvane::MutexLock lock(mutex_);
    runThread_ = 0;
}

DWORD NodeInbox::RunThread() {
    orvane::MutexLock lock(mutex_);
    return runThread_;
}

// Called with the mutex held by every Push. Later pushes get Queued until the Run thread calls
// Rearm, which clears the flag.
NodeInbox::Outcome NodeInbox::Taken() {
    if (wakePending_) return {Verdict::Queued, runThread_};
    wakePending_ = true;
    return {Verdict::QueuedWake, runThread_};
}

NodeInbox::Outcome NodeInbox::PushRequest(QueueMessagePtr& message, std::uint32_t value, std::size_t bytes,
                                          const std::string& sender) {
    orvane::MutexLock lock(mutex_);
    if (runThread_ == 0) return {Verdict::NotRunning, 0};
    // The totals are checked before the sender's own bounds; either one refuses without changing
    // any state, and the message stays with the caller.
    if (waitingRequests_ >= limits_.requests || waitingRequestBytes_ + bytes > limits_.requestBytes) {
        return {Verdict::Refused, runThread_};
    }
    auto found = senders_.find(sender);
    if (found != senders_.end() && (found->second.waiting.size() >= limits_.requestsPerSender ||
                                    found->second.bytes + bytes > limits_.requestBytesPerSender)) {
        return {Verdict::Refused, runThread_};
    }
    // Also covers a sender not yet known. For example, with requestBytesPerSender 4096, a
    // newcomer's 5000-byte request is refused here.
    if (bytes > limits_.requestBytesPerSender || limits_.requestsPerSender == 0) return {Verdict::Refused, runThread_};
    if (found == senders_.end()) {
        // Idle senders are remembered (their last service orders them behind
        // newcomers) until there are too many of them.
        if (senders_.size() >= kRememberedSenders) {
            // Only senders with nothing waiting are erased. If all remembered senders have
            // requests waiting, the map grows past kRememberedSenders.
            for (auto it = senders_.begin(); it != senders_.end();) {
                it = it->second.waiting.empty() ? senders_.erase(it) : std::next(it);
            }
        }
        found = senders_.emplace(sender, Sender{}).first;
        // A forgotten sender that returns is a newcomer again: its lastServed is 0 and it gets a
        // fresh firstArrival.
        found->second.firstArrival = ++arrivalCounter_;
    }
    found->second.waiting.push_back(Entry{std::move(message), value, bytes, false});
    found->second.bytes += bytes;
    ++waitingRequests_;
    waitingRequestBytes_ += bytes;
    return Taken();
}

NodeInbox::Outcome NodeInbox::PushOther(QueueMessagePtr& message, std::uint32_t value, std::size_t bytes) {
    orvane::MutexLock lock(mutex_);
    if (runThread_ == 0) return {Verdict::NotRunning, 0};
    if (others_.size() >= limits_.others || waitingOtherBytes_ + bytes > limits_.otherBytes) {
        return {Verdict::Dropped, runThread_};
    }
    others_.push_back(Entry{std::move(message), value, bytes, false});
    waitingOtherBytes_ += bytes;
    return Taken();
}

NodeInbox::Outcome NodeInbox::PushTick(std::uint32_t elapsed) {
    orvane::MutexLock lock(mutex_);
    if (runThread_ == 0) return {Verdict::NotRunning, 0};
    // Saturating add. For example, tickElapsed_ 0xFFFFFFF0 plus elapsed 0x20 has room 0xF and
    // stops at 0xFFFFFFFF instead of wrapping.
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - tickElapsed_;
    tickElapsed_ += elapsed < room ? elapsed : room;
    tickPending_ = true;
    return Taken();
}

std::size_t NodeInbox::Rearm() {
    orvane::MutexLock lock(mutex_);
    wakePending_ = false;
    // The folded tick counts as one entry, however many ticks it sums.
    return others_.size() + waitingRequests_ + (tickPending_ ? 1 : 0);
}

bool NodeInbox::Pop(Entry& entry) {
    orvane::MutexLock lock(mutex_);
    if (!others_.empty()) {
        entry = std::move(others_.front());
        others_.pop_front();
        waitingOtherBytes_ -= entry.bytes;
        return true;
    }
    if (tickPending_) {
        // The tick entry has a null message and carries the summed elapsed time as its value; the
        // sum restarts from 0.
        entry = Entry{QueueMessagePtr(), tickElapsed_, 0, false};
        tickPending_ = false;
        tickElapsed_ = 0;
        return true;
    }
    if (waitingRequests_ == 0) return false;
    // Least recently served first; among senders never served, the earliest
    // to arrive.
    auto next = senders_.end();
    // A linear scan over all remembered senders. For example, A (lastServed 5), B (0, arrival 7)
    // and C (0, arrival 3) yield C: never-served senders rank first, and the earlier arrival wins.
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
        const Sender& a = it->second;
        if (a.waiting.empty()) continue;
        if (next == senders_.end()) {
            next = it;
            continue;
        }
        const Sender& b = next->second;
        if (a.lastServed < b.lastServed || (a.lastServed == b.lastServed && a.firstArrival < b.firstArrival)) {
            next = it;
        }
    }
    // Cannot be end here: waitingRequests_ is nonzero, and it changes together with the senders'
    // deques, so some sender has a request waiting.
    Sender& sender = next->second;
    entry = std::move(sender.waiting.front());
    sender.waiting.pop_front();
    sender.bytes -= entry.bytes;
    --waitingRequests_;
    waitingRequestBytes_ -= entry.bytes;
    sender.lastServed = ++serveCounter_;
    // Set only on requests, so the caller calls EndService only for entries that raised
    // requestsInService_.
    entry.request = true;
    ++requestsInService_;
    return true;
}

void NodeInbox::EndService() {
    orvane::MutexLock lock(mutex_);
    // An EndService with nothing in service leaves the count at 0 instead of wrapping.
    if (requestsInService_ > 0) --requestsInService_;
}

bool NodeInbox::IsIdleForRequests() {
    orvane::MutexLock lock(mutex_);
    // A closed inbox is never idle, so requests arriving then are not answered through the idle
    // path.
    return runThread_ != 0 && waitingRequests_ == 0 && requestsInService_ == 0;
}

std::size_t NodeInbox::CountWaitingRequests() {
    orvane::MutexLock lock(mutex_);
    return waitingRequests_;
}
