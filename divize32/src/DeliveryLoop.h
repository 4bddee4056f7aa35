// DeliveryLoop.h - the receiving half of the library: the nodes of this
// process and the one delivery thread that calls their callbacks.
//
// The thread polls every node's listening socket, every accepted connection
// and a wake-up eventfd. It hands each complete, well-formed message to the
// callback of the node whose endpoint received it, and about every 100 ms
// gives every node a timer tick carrying the milliseconds since its previous
// tick. Waits are relative poll timeouts only. A connection that sends
// garbage (see FrameReader) is closed without affecting its node.
//
// A connection that starts with the hello (an empty frame) is a sender that
// wants its replies back on it: the thread answers the ack at once, and the
// requests it delivers from that connection leave their routes in
// ReplyRoutes (see ReplyRoutes.h) until a reply takes them or the connection
// closes. Otherwise such a connection is read, timed, bounded and evicted
// like any other; TrySendReply is how an enqueued reply finds its route.
//
// Thread-safety: every public member may be called from any thread,
// including from inside a callback on the delivery thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EndpointPaths.h"
#include "FrameReader.h"
#include "NodeRegistry.h"
#include "ReplyRoutes.h"
#include "sync/ThreadSafety.h"
#include "UnixSockets.h"
#include "WorkerThread.h"
#include "divize32/divize32.h"

namespace divize {

struct SocketNode : NodeBase {
    EndpointPaths paths;
    UniqueFd listen;
    UniqueFd lock;
    std::vector<int> accepted;  // fds of its open Inbound connections
    // Identity of the socket file this node bound, to notice its removal.
    std::uint64_t socketDevice = 0;
    std::uint64_t socketInode = 0;
    bool acceptResting = false;  // out of descriptors: skip until the next tick
    bool endpointLost = false;   // its re-creation failed (reported once)
};

class DeliveryLoop : public NodeRegistry<DeliveryLoop, SocketNode> {
public:
    static constexpr int kTickIntervalMs = 100;
    // Upper bound of the connection cap, whatever the descriptor limit.
    static constexpr std::size_t kMaxConnections = 2048;
    // Descriptors left for the process's reply connections and other files.
    static constexpr std::size_t kDescriptorHeadroom = 32;
    // Partial frames (beyond their uncharged start) of all connections
    // together hold at most this much: two frames of the largest size, so
    // no one connection takes more than half of it.
    static constexpr std::uint64_t kMaxBufferedBytes = 2ull * FrameReader::kMaxFrameLength;
    static constexpr std::chrono::milliseconds kFrameTimeout{5000};
    // Endpoint files are checked every this many ticks.
    static constexpr int kEndpointCheckTicks = 10;

    // The connection cap for a descriptor limit.
    static std::size_t ConnectionCapFor(std::uint64_t descriptorLimit);

    DeliveryLoop() = default;
    ~DeliveryLoop();
    DeliveryLoop(const DeliveryLoop&) = delete;
    DeliveryLoop& operator=(const DeliveryLoop&) = delete;

    // Starts the delivery thread unless it runs; false when it cannot start.
    bool Start();
    // Stops and joins the thread, then closes and removes the endpoints of
    // every node still registered. False (and nothing done) on the delivery
    // thread itself, which cannot join itself.
    bool Stop();

    // Messages handed over by Inject wait, all nodes together, within this.
    static constexpr std::uint64_t kMaxInjectedBytes = 2ull * FrameReader::kMaxFrameLength;

    // The node's handle, or 0 (see CreateSvcNode in divize32.h).
    std::uint32_t CreateNode(const char* name, void* context, DivizeNodeCallback callback);
    // A node without an endpoint of its own: its messages come through
    // Inject (another transport receives them). Its handle, or 0 when the
    // name is taken in this process or the thread cannot start.
    std::uint32_t CreateDetachedNode(const char* name, void* context, DivizeNodeCallback callback);
    // Queues a sound message for the node with this handle, delivered on the
    // delivery thread after those injected before it. True: the loop owns
    // the message. False (no such node, or the waiting messages would
    // exceed kMaxInjectedBytes): the caller keeps it.
    bool Inject(std::uint32_t handle, void* message);
    // See DeleteSvcNode in divize32.h.
    bool DeleteNode(const char* name);
    // A reply whose request came on a connection that said hello: written
    // back on it when it takes the whole frame at once (then true: the
    // message has been freed). False: the caller keeps it.
    bool TrySendReply(void* message) { return routes_.TrySend(message); }

private:
    friend class NodeRegistry<DeliveryLoop, SocketNode>;
    using Node = SocketNode;

    // Nothing is delivered while the thread stops.
    bool StoppingLocked() const REQUIRES(mutex_) { return worker_.stopping; }

    struct Inbound {
        explicit Inbound(BufferBudget& budget) : reader(budget, /*acceptHello=*/true) {}
        UniqueFd fd;
        NodePtr node;
        FrameReader reader;
        // Set once the sender's hello has been answered; detached before
        // fd closes.
        ReplyChannelPtr channel;
        bool closing = false;
        // Start of the wait for the next whole frame: the accept, then the
        // first byte of each frame after the first.
        Clock::time_point waitingSince;
    };

    void Run();
    std::uint32_t AddNodeLocked(const NodePtr& node) REQUIRES(mutex_);
    void DeliverInjected() EXCLUDES(mutex_);
    void AcceptLocked(const NodePtr& node) REQUIRES(mutex_);
    // Closes the connection that has waited longest for a frame (see the
    // order above); false when there is none to close.
    bool EvictOneLocked(bool idleOnly) REQUIRES(mutex_);
    void CloseTimedOutLocked(Clock::time_point now) REQUIRES(mutex_);
    // Re-creates the endpoint files of a node when they were removed.
    void CheckEndpointLocked(Node& node) REQUIRES(mutex_);
    bool BindEndpointLocked(Node& node, const EndpointPaths& paths) REQUIRES(mutex_);
    void ReadFrom(Inbound& inbound);
    void CloseInboundLocked(Inbound& inbound) REQUIRES(mutex_);
    static void RemoveEndpointLocked(Node& node);

    struct Injected {
        NodePtr node;
        void* message;
        std::uint32_t length;
    };
    std::deque<Injected> injected_ GUARDED_BY(mutex_);
    std::uint64_t injectedBytes_ GUARDED_BY(mutex_) = 0;
    BufferBudget budget_{kMaxBufferedBytes};  // delivery thread only
    std::vector<std::unique_ptr<Inbound>> inbound_;  // delivery thread only (fds closed under mutex_)
    std::size_t openInbound_ = 0;                    // entries of inbound_ whose fd is open
    std::size_t connectionCap_ = kMaxConnections;    // delivery thread only
    ReplyRoutes routes_;
    WorkerThread worker_;  // the delivery thread; its flags guarded by mutex_
};

}  // namespace divize
