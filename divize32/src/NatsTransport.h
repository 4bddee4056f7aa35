// NatsTransport.h - nodes across machines through a NATS server (libnats).
//
// Selected by DIVIZE_URL (see divize32.h for every variable). Nodes live in
// the DeliveryLoop without endpoints of their own: each node subscribes to
// its subjects, and what arrives is checked like a frame from a socket
// (FrameReader::IsSoundFrame) and handed to the delivery thread, so the
// callbacks run exactly as with the local transport.
//
// Subjects (each token escaped, see SubjectToken):
//   divize.q.<system>.<base>   requests (even kinds) for node Base::System
//   divize.a.<system>.<base>   replies (odd kinds) for it
//   divize.l.<base>            "which nodes named Base are there?"
//   divize.i.<system>.>        this process's inboxes (probes, listings,
//                              the server's no-responders answers)
//
// Sending: the message is published with a reply subject of this process's
// status inbox and the connection flushed; the server answers a publish
// nobody listens to with a no-responders status before the flush's PONG,
// so Enqueue knows at once that the target is unreachable. Sends of one
// process take turns for that (one server round trip each).
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "DeliveryLoop.h"
#include "sync/ThreadSafety.h"

namespace divize {

class NatsTransport {
public:
    // A remote target's request gets at least this long (GetGlobalTimeout):
    // time for a reconnection to another server and the re-subscription.
    static constexpr std::uint32_t kRemoteTimeoutFloorMs = 5000;
    // How long Enqueue waits for the server's PONG.
    static constexpr std::int64_t kFlushTimeoutMs = 5000;
    // How long CreateSvcNode waits for an answer to its probe of the name.
    static constexpr std::int64_t kProbeTimeoutMs = 1000;
    // ListSvcNodes ends once no answer came for this long after the last.
    static constexpr std::int64_t kListQuietMs = 300;
    // Messages a node's subscription holds before the delivery thread takes them.
    static constexpr int kPendingMessages = 4096;

    // The escaped form of a name or system as one subject token: bytes
    // outside [A-Za-z0-9_-] become %XX (so '.', '*', '>', spaces, '%').
    static std::string SubjectToken(const std::string& text);

    explicit NatsTransport(DeliveryLoop& delivery) : delivery_(delivery) {}
    ~NatsTransport();
    NatsTransport(const NatsTransport&) = delete;
    NatsTransport& operator=(const NatsTransport&) = delete;

    // Unsubscribes every node and closes the connection; waits for the
    // message handlers in progress. A later use connects again, unless
    // `forGood` (at process exit).
    void Stop(bool forGood = false);

    std::uint32_t CreateNode(const char* name, void* context, DivizeNodeCallback callback);
    bool DeleteNode(const char* name);
    bool Enqueue(void* message);
    std::int32_t ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize, std::uint32_t timeoutMs);

private:
    struct NodeSubscriptions {
        std::string qualified;  // Base::System
        std::string base;
        std::uint32_t handle = 0;
        natsSubscription* requests = nullptr;
        natsSubscription* replies = nullptr;
    };
    struct Listing {
        natsSubscription* subscription = nullptr;
        int nodes = 0;
    };

    // Connects unless connected; false after a line on standard error.
    // The caller holds connectionLock_ exclusively.
    bool ConnectLocked();
    natsConnection* Connection();
    // The qualified names of this process's nodes named `base`.
    std::string LocalNamesOf(const std::string& base);
    static void CloseAtExit();
    static void OnNodeMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static void OnListRequest(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    // Takes what waits in the status inbox; true when a no-responders
    // answer was among it. With statusMutex_ held.
    bool TakeNoResponders();
    // True when the server refused the credentials a publish to `subject`.
    static bool Forbidden(natsConnection* nc, const std::string& subject);
    void Unsubscribe(NodeSubscriptions& node);

    DeliveryLoop& delivery_;
    // Held shared by every use of the connection, exclusively to create or
    // destroy it.
    std::shared_mutex connectionLock_;
    natsConnection* connection_ = nullptr;
    natsSubscription* status_ = nullptr;
    std::string statusPrefix_;
    std::mutex statusMutex_;
    std::atomic<bool> closedForGood_{false};

    orvane::Mutex mutex_;
    std::map<std::string, NodeSubscriptions> nodes_ GUARDED_BY(mutex_);  // by the name given
    std::map<std::string, Listing> listings_ GUARDED_BY(mutex_);          // by base name
};

}  // namespace divize
