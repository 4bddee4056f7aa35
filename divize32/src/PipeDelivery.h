// PipeDelivery.h - the receiving half of the library on Windows: the nodes
// of this process, their named pipes and the one delivery thread that calls
// their callbacks.
//
// A node holds its pipe name (PipeNames.h) from CreateNode to DeleteNode:
// a named mutex claims it and its first instance is created with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so a name some live process holds is
// refused, and one whose holder died (the system then closes its handles)
// is taken over. kWaitingInstances instances wait for the next senders
// (the backlog: senders that come while a callback holds the delivery
// thread still connect); each connected sender has its own instance.
//
// The delivery thread waits on one I/O completion port for every instance
// (overlapped connects and reads, never a thread per sender). It feeds what
// arrives to the instance's FrameReader, hands each complete, sound message
// to the node's callback, and about every 100 ms gives every node a timer
// tick carrying the milliseconds since its previous tick.
//
// Bounds, as with the sockets: a sender has kFrameTimeout to complete a
// frame (and its first one after connecting); partial frames of all
// senders together stay within kMaxBufferedBytes; a sender that sends
// garbage or would exceed the budget is disconnected without affecting its
// node; a node has at most kMaxConnectionsPerNode connected senders (the
// system refuses more instances), and the one that has waited longest for
// a frame makes room for a newcomer when they are all taken.
//
// Thread-safety: every public member may be called from any thread,
// including from inside a callback on the delivery thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrameReader.h"
#include "ModulePin.h"
#include "NodeRegistry.h"
#include "sync/ThreadSafety.h"
#include "divize32/divize32.h"

namespace divize {

struct PipeNode : NodeBase {
    std::string pipePath;
    HANDLE claim = nullptr;     // the name's mutex (PipeNames.h), held for the node's life
    std::size_t connected = 0;  // instances with a sender
    std::size_t waiting = 0;    // instances waiting for the next senders
    bool listenLost = false;    // no instance could be made to wait (reported once)
};

class PipeDelivery : public NodeRegistry<PipeDelivery, PipeNode> {
public:
    static constexpr int kTickIntervalMs = 100;
    static constexpr std::size_t kMaxConnectionsPerNode = 128;
    static constexpr std::size_t kWaitingInstances = 8;
    static constexpr std::uint64_t kMaxBufferedBytes = 2ull * FrameReader::kMaxFrameLength;
    static constexpr std::chrono::milliseconds kFrameTimeout{5000};
    static constexpr DWORD kReadChunk = 16u << 10;

    PipeDelivery() = default;
    ~PipeDelivery();
    PipeDelivery(const PipeDelivery&) = delete;
    PipeDelivery& operator=(const PipeDelivery&) = delete;

    // Starts the delivery thread unless it runs; false when it cannot start.
    bool Start();
    // Stops and joins the thread and closes the pipes of every node still
    // registered. False (and nothing done) on the delivery thread itself.
    bool Stop();

    // The node's handle, or 0 (see CreateSvcNode in divize32.h).
    std::uint32_t CreateNode(const char* name, void* context, DivizeNodeCallback callback);
    // See DeleteSvcNode in divize32.h; the pipe name is free when it returns.
    bool DeleteNode(const char* name);

private:
    friend class NodeRegistry<PipeDelivery, PipeNode>;
    using Node = PipeNode;

    // Nothing is delivered while the thread stops.
    bool StoppingLocked() const REQUIRES(mutex_) { return stopping_; }

    // One pipe instance. Lives until its handle is closed and no overlapped
    // operation of it is in flight (the system writes into `overlapped` and
    // `buffer` until the operation's completion is dequeued).
    struct Instance {
        explicit Instance(BufferBudget& budget) : reader(budget) {}
        OVERLAPPED overlapped{};
        HANDLE pipe = INVALID_HANDLE_VALUE;
        NodePtr node;
        FrameReader reader;
        bool connected = false;  // a sender is on it (else it waits for one)
        bool inFlight = false;   // an overlapped connect or read is pending
        Clock::time_point waitingSince;
        std::uint8_t buffer[kReadChunk];
    };

    void Run();
    // Creates an instance that waits for the node's next sender. `first`:
    // the node's first instance, which claims the name.
    bool ListenLocked(const NodePtr& node, bool first) REQUIRES(mutex_);
    // Tops the node's waiting instances up to kWaitingInstances; false
    // (error in GetLastError) when none waits.
    bool FillWaitingLocked(const NodePtr& node) REQUIRES(mutex_);
    // An overlapped operation of the instance ended (error 0: it succeeded).
    void OnCompletion(Instance* instance, DWORD error, DWORD bytes) EXCLUDES(mutex_);
    // Starts the next read; false (instance closed) when it fails at once.
    bool ReadLocked(Instance& instance) REQUIRES(mutex_);
    void CloseLocked(Instance& instance) REQUIRES(mutex_);
    // Frees the instances that are closed and have nothing in flight.
    void ReapLocked() REQUIRES(mutex_);
    // Closes the node's connected instance, other than `newcomer`, that has
    // waited longest for a frame (never framed, then between frames, then
    // mid-frame).
    bool EvictOneLocked(const Node& node, const Instance* newcomer) REQUIRES(mutex_);
    void Tick();
    void Wake();
    // Closes the node's instances and its claim: the name is free after it.
    void ReleaseNameLocked(Node& node) REQUIRES(mutex_);

    BufferBudget budget_{kMaxBufferedBytes};  // delivery thread only; outlives the readers
    // By the address of their OVERLAPPED, which is what a completion names.
    std::map<OVERLAPPED*, std::unique_ptr<Instance>> instances_ GUARDED_BY(mutex_);
    HANDLE port_ GUARDED_BY(mutex_) = nullptr;
    bool running_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
    ModulePin pin_;  // held while the thread runs (Start to Stop)
    orvane::Mutex lifecycle_;  // serialises Start and Stop
};

}  // namespace divize
