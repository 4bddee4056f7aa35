// Outbox.h - the sending half of the library: one writer thread and one
// cached connection per target endpoint.
//
// Enqueue decides synchronously whether a message can be accepted (well
// formed, target endpoint listening) and then queues it; on an idle
// connection it also writes what the socket takes at once, and the writer
// thread sends the rest. All writes are non-blocking, so a slow receiver
// delays only its own queue. Messages to one target leave in the order they were
// accepted. A connection that fails or that the receiver closes is dropped
// with whatever it still held (as if the receiver had crashed); the next
// Enqueue to that target connects afresh.
//
// What a receiver can take is bounded. A connection whose queue already
// holds kMaxQueuedPerConnection unsent bytes when another message comes is
// a slow reader: it is dropped with its queue, the event goes to standard
// error, and messages to that target are refused for kSlowReaderPenalty
// (rather than reconnect and fill its backlog again); so is a receiver whose
// backlog stays full through ConnectTo's wait. All queues together
// stay within kMaxQueuedTotal: past it the longest queue is dropped the same
// way. Connections are at most ConnectionCap() (a quarter of the descriptor
// limit, at most kMaxConnections); a new target beyond it closes the
// connection least recently used with nothing queued, or is refused.
//
// A waiting sender's request may travel on a connection of its own thread
// instead (DirectRequests.h); it does so only while the Outbox has no live
// connection to that target, so it never overtakes a message queued here.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "RefusedPaths.h"
#include "sync/ThreadSafety.h"
#include "UnixSockets.h"
#include "WorkerThread.h"

namespace divize {

class Outbox {
public:
    static constexpr std::uint64_t kMaxQueuedPerConnection = 4u << 20;
    static constexpr std::uint64_t kMaxQueuedTotal = 32u << 20;
    static constexpr std::size_t kMaxConnections = 1024;
    static constexpr std::chrono::seconds kSlowReaderPenalty{5};
    // Connection cap for a descriptor limit.
    static std::size_t ConnectionCapFor(std::uint64_t descriptorLimit);

    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Starts the writer thread unless it runs; false when it cannot start.
    bool Start();
    // Sends what is queued while progress is made (bounded), then stops and
    // joins the writer and closes every connection; unsent messages are freed.
    void Stop();

    // True: accepted, the Outbox owns the message. False (malformed, larger
    // than FrameReader::kMaxFrameLength, unusable target name or no node
    // listening under it): the caller keeps it.
    bool Enqueue(void* message);

    // True while a connection to the socket path is live: whatever is sent
    // to that receiver by another way may overtake what it still queues.
    bool Connected(const std::string& path);

private:
    struct Frame {
        std::uint8_t* message;
        std::uint32_t length;
        std::uint64_t sent;  // bytes of prefix + message already written
    };
    using Clock = std::chrono::steady_clock;
    struct Connection {
        explicit Connection(UniqueFd socket) : fd(std::move(socket)) {}
        ~Connection();
        UniqueFd fd;
        std::deque<Frame> frames;
        std::uint64_t queued = 0;  // unsent bytes of `frames`
        Clock::time_point lastUsed;
        bool dead = false;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void Run();
    // Writes as much of the connection's queue as the socket takes. Called
    // with mutex_ held; false when the connection failed.
    bool WriteSomeLocked(Connection& connection) REQUIRES(mutex_);
    void DropLocked(const std::string& path, const ConnectionPtr& connection) REQUIRES(mutex_);
    // Drops a receiver that does not read, reports it and refuses its path
    // for a while.
    void DropSlowReaderLocked(const std::string& path, const ConnectionPtr& connection, const char* why)
        REQUIRES(mutex_);
    // Makes room for one more connection; false when none can go.
    bool MakeRoomLocked() REQUIRES(mutex_);
    bool HasPendingLocked() const REQUIRES(mutex_);

    orvane::Mutex mutex_;
    std::map<std::string, ConnectionPtr> connections_ GUARDED_BY(mutex_);  // by socket path
    // Slow readers' paths, at most 256.
    RefusedPaths refused_ GUARDED_BY(mutex_){256, kSlowReaderPenalty};
    std::uint64_t queuedTotal_ GUARDED_BY(mutex_) = 0;
    WorkerThread worker_;  // the writer; its flags guarded by mutex_
};

}  // namespace divize
