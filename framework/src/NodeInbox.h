// NodeInbox.h - what the library hands a running node, waiting for the
// thread that runs it.
//
// While a node is inside Run, its callback work belongs on the Run thread:
// the library's delivery thread only sorts each message into the node's
// inbox and wakes the Run thread with one thread message, so a handler that
// takes long (or waits for a reply) never stops delivery to other nodes,
// replies or ticks.
//
// What waits is bounded. Requests wait per sender (the request's source
// name) and in total; a request over either bound is refused at once (the
// caller answers it with the refusal result). Replies and raw messages wait
// in one queue of their own bound and are dropped beyond it. Ticks are
// folded into one entry carrying the sum of the elapsed times.
//
// Order of service: replies and raw messages first (in arrival order), then
// the tick, then requests, one at a time from the sender served least
// recently (a newcomer first), so that one peer's
// burst delays another sender by at most the request being handled.
//
// A request taken by Pop is in service until the Run thread calls
// EndService; while one is, or while any waits, IsIdleForRequests answers
// false, so a request answered outside the inbox never overtakes one that
// arrived before it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "framework/MessageQueueLibrary.h"
#include "sync/ThreadSafety.h"
#include "win32/win32.h"

class NodeInbox {
public:
    struct Limits {
        std::size_t requestsPerSender;
        std::size_t requestBytesPerSender;
        std::size_t requests;
        std::size_t requestBytes;
        std::size_t others;
        std::size_t otherBytes;
    };
    // Senders remembered with nothing waiting, for the order of service.
    static constexpr std::size_t kRememberedSenders = 1024;

    explicit NodeInbox(const Limits& limits) : limits_(limits) {}

    enum class Verdict {
        NotRunning,  // the inbox is closed: the caller processes the message itself
        Queued,      // taken; the Run thread has been woken already
        QueuedWake,  // taken; the caller wakes the Run thread (runThread)
        Refused,     // a request over its bounds: the caller answers it with a refusal
        Dropped,     // over the bound of replies and raw messages: the caller drops it
    };
    struct Outcome {
        Verdict verdict;
        DWORD runThread;
    };

    struct Entry {
        QueueMessagePtr message;  // null for the folded tick
        std::uint32_t value = 0;
        std::size_t bytes = 0;
        bool request = false;  // taken from a sender: in service until EndService
    };

    // Opens the inbox for the calling Run thread / closes it: from then on
    // every Push answers NotRunning. What waits stays until taken.
    void Open(DWORD runThread);
    void Close();
    // The thread that serves the inbox, 0 while closed.
    DWORD RunThread();

    // Push*: on Queued and QueuedWake the inbox owns `message` (moved out);
    // otherwise it is left with the caller.
    // `bytes`: the message's size.
    Outcome PushRequest(QueueMessagePtr& message, std::uint32_t value, std::size_t bytes,
                        const std::string& sender);
    Outcome PushOther(QueueMessagePtr& message, std::uint32_t value, std::size_t bytes);
    Outcome PushTick(std::uint32_t elapsed);

    // Called by the Run thread before it takes entries: the next push wakes
    // it again. Returns how many entries wait now.
    std::size_t Rearm();
    // The next entry in the order of service; false when nothing waits. A
    // request taken is in service until EndService.
    bool Pop(Entry& entry);
    // The request last taken by Pop has been processed.
    void EndService();
    // True while the inbox is open, no request waits in it and none taken
    // by Pop is still being processed: a request that arrives now may be
    // answered without the inbox, in its turn.
    bool IsIdleForRequests();
    std::size_t CountWaitingRequests();

private:
    struct Sender {
        std::deque<Entry> waiting;
        std::size_t bytes = 0;
        std::uint64_t lastServed = 0;  // serve number of its last request, 0: never served
        std::uint64_t firstArrival = 0;
    };
    Outcome Taken() REQUIRES(mutex_);

    const Limits limits_;
    orvane::Mutex mutex_;
    DWORD runThread_ GUARDED_BY(mutex_) = 0;
    bool wakePending_ GUARDED_BY(mutex_) = false;
    std::deque<Entry> others_ GUARDED_BY(mutex_);
    std::map<std::string, Sender> senders_ GUARDED_BY(mutex_);
    std::size_t waitingRequests_ GUARDED_BY(mutex_) = 0;
    std::size_t waitingRequestBytes_ GUARDED_BY(mutex_) = 0;
    std::size_t waitingOtherBytes_ GUARDED_BY(mutex_) = 0;
    bool tickPending_ GUARDED_BY(mutex_) = false;
    std::uint32_t tickElapsed_ GUARDED_BY(mutex_) = 0;
    std::uint64_t serveCounter_ GUARDED_BY(mutex_) = 0;
    std::uint64_t arrivalCounter_ GUARDED_BY(mutex_) = 0;
    std::size_t requestsInService_ GUARDED_BY(mutex_) = 0;  // nested drains take several
};
