// PipeOutbox.h - the sending half of the library on Windows: one writer
// thread and one cached pipe connection per target node.
//
// Enqueue decides synchronously whether a message can be accepted (well
// formed, within the frame cap, the target's pipe exists) and queues it;
// the writes are overlapped and complete on the writer thread, so a slow
// receiver delays only its own queue and EnqueueMessage never waits for a
// receiver to read. Messages to one target leave in the order they were
// accepted, one frame (4-byte little-endian length, then the message) at a
// time. A connection that fails is dropped with whatever it still held (as
// if the receiver had crashed); the next Enqueue to that target connects
// afresh. The writer looks at idle connections about every second and
// closes those whose receiver went away, so that a dead holder's name is
// not kept alive by this process.
//
// Bounds, as with the sockets: kMaxQueuedPerConnection unsent bytes per
// receiver (beyond it the receiver is a slow reader: dropped, reported on
// standard error and refused for kSlowReaderPenalty), kMaxQueuedTotal for
// all queues (the longest goes first), at most kMaxConnections connections
// (the least recently used idle one makes room). A receiver whose instances
// all stay busy for about a second is refused for kSlowReaderPenalty too.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModulePin.h"
#include "RefusedPaths.h"
#include "sync/ThreadSafety.h"

namespace divize {

class PipeOutbox {
public:
    static constexpr std::uint64_t kMaxQueuedPerConnection = 4u << 20;
    static constexpr std::uint64_t kMaxQueuedTotal = 32u << 20;
    static constexpr std::size_t kMaxConnections = 1024;
    static constexpr std::chrono::seconds kSlowReaderPenalty{5};
    static constexpr DWORD kConnectWaitMs = 1000;

    PipeOutbox() = default;
    ~PipeOutbox();
    PipeOutbox(const PipeOutbox&) = delete;
    PipeOutbox& operator=(const PipeOutbox&) = delete;

    bool Start();
    // Sends what is queued while progress is made (bounded), then stops and
    // joins the writer and closes every connection; unsent messages are freed.
    void Stop();

    // True: accepted, the outbox owns the message. False (malformed, larger
    // than FrameReader::kMaxFrameLength, unusable target name or no node
    // under it): the caller keeps it.
    bool Enqueue(void* message);

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        OVERLAPPED overlapped{};
        HANDLE pipe = INVALID_HANDLE_VALUE;
        std::string path;
        std::deque<std::uint8_t*> frames;  // length prefix + message, malloc'd
        std::deque<std::uint32_t> lengths;  // bytes of each frame
        std::uint64_t queued = 0;          // bytes of `frames`
        std::uint32_t written = 0;         // of the front frame
        bool inFlight = false;             // a write of the front frame is pending
        Clock::time_point lastUsed;
    };

    void Run();
    // Starts the write of the front frame unless one is pending; false
    // when the pipe fails at once (the connection is then dropped).
    bool WriteLocked(Connection& connection) REQUIRES(mutex_);
    void OnCompletion(Connection& connection, DWORD error, DWORD bytes) REQUIRES(mutex_);
    // Closes the pipe and frees the queue; the connection itself goes when
    // no write of it is pending.
    void DropLocked(Connection& connection) REQUIRES(mutex_);
    void DropSlowReaderLocked(Connection& connection, const std::string& why) REQUIRES(mutex_);
    bool MakeRoomLocked() REQUIRES(mutex_);
    void ReapLocked() REQUIRES(mutex_);
    void CloseBrokenIdleLocked() REQUIRES(mutex_);
    bool HasPendingLocked() const REQUIRES(mutex_);

    orvane::Mutex mutex_;
    std::map<std::string, Connection*> byPath_ GUARDED_BY(mutex_);  // live connections
    // Every connection, dropped ones too until their pending write ends, by
    // the address of their OVERLAPPED.
    std::map<OVERLAPPED*, std::unique_ptr<Connection>> all_ GUARDED_BY(mutex_);
    RefusedPaths refused_ GUARDED_BY(mutex_){1024, kSlowReaderPenalty};  // at most 1024 paths
    std::uint64_t queuedTotal_ GUARDED_BY(mutex_) = 0;
    HANDLE port_ GUARDED_BY(mutex_) = nullptr;
    bool running_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
    ModulePin pin_;  // held while the thread runs (Start to Stop)
    orvane::Mutex lifecycle_;
};

}  // namespace divize
