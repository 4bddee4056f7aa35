// ReplyRoutes.h - replies written straight back on the connection their
// request came in on, for senders that asked for it.
//
// A sender that waits for its reply can spare the trip through its own
// delivery thread: it opens a connection of its own to the target node and
// starts it with an empty frame (a length of 0, the "hello"). The receiving
// delivery loop answers the hello at once with 4 zero bytes (the "ack") and
// from then on records, for every request (kind 0) that arrives on that
// connection, a route: (the request's source name, its sequence) -> the
// connection. When this process later enqueues a reply (kind 1) whose target
// name and sequence match a route, on whatever thread, the reply is written
// on that connection instead of going through the Outbox:
//  - only when the frame (length prefix included) is at most
//    kMaxDirectFrame bytes and the socket takes all of it at once, without
//    waiting. Nothing taken: the reply goes the ordinary way. Part taken (a
//    sender that does not read): the connection is shut down, so that its
//    sender sees a broken stream, and the reply goes the ordinary way too.
//    The write never blocks the enqueuing thread;
//  - a route is used once, then forgotten; so are a connection's routes
//    when the delivery thread closes it.
// Only replies ever go back on such a connection; a sender that never said
// hello is answered the ordinary way, as are senders of older libraries.
//
// Bounds, against a peer that sends requests it never waits for: at most
// kRoutesPerConnection routes per connection and kMaxRoutes in all (the
// oldest go first), and a route's source name is at most kMaxSourceLength
// bytes (a longer one records nothing). A peer cannot take another sender's
// reply by sending a request with that sender's name and sequence: a route
// recorded from one connection and claimed again from another is contested
// and routes nothing; the reply then goes the ordinary way, to the node of
// that name, and the mark is forgotten with it (or as the oldest route).
//
// The delivery thread owns each connection's descriptor; a ReplyChannel
// borrows it for the writers under its own mutex, and the delivery thread
// detaches the channel before it closes the descriptor, so a write never
// reaches a closed (or reused) descriptor number and costs no descriptor of
// its own.
//
// Thread-safety: every public member of both classes may be called from any
// thread. Lock order: the delivery loop's mutex, then ReplyRoutes', then a
// ReplyChannel's; a writer holds no route lock while it writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "sync/ThreadSafety.h"

namespace divize {

class ReplyChannel {
public:
    enum class Write { kWhole, kNothing, kBroken };

    explicit ReplyChannel(int fd) : fd_(fd) {}
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    // Writes the 4 zero bytes that answer the hello; false when the socket
    // did not take them all (the delivery thread then drops the connection).
    bool SendAck() EXCLUDES(mutex_);
    // Writes the prefix and the message (`length` bytes) without waiting.
    // kWhole: all of it left. kNothing: none of it (full socket, gone peer or
    // detached channel). kBroken: only part of it; the connection has been
    // shut down in both directions and takes nothing more.
    Write WriteFrame(const void* message, std::uint32_t length) EXCLUDES(mutex_);
    // No write touches the descriptor after this returns.
    void Detach() EXCLUDES(mutex_);

private:
    orvane::Mutex mutex_;
    int fd_ GUARDED_BY(mutex_);
    bool broken_ GUARDED_BY(mutex_) = false;
};

using ReplyChannelPtr = std::shared_ptr<ReplyChannel>;

class ReplyRoutes {
public:
    static constexpr std::size_t kRoutesPerConnection = 32;
    static constexpr std::size_t kMaxRoutes = 4096;
    static constexpr std::size_t kMaxSourceLength = 512;
    static constexpr std::uint32_t kMaxDirectFrame = 64u << 10;

    ReplyRoutes() = default;
    ReplyRoutes(const ReplyRoutes&) = delete;
    ReplyRoutes& operator=(const ReplyRoutes&) = delete;

    // Records the route of a sound request that arrived on `channel`.
    // Anything but a request is ignored.
    void Record(const ReplyChannelPtr& channel, const void* request) EXCLUDES(mutex_);
    // With a reply whose route is recorded: writes it on that route's
    // connection (see above). True: it left whole there and has been freed.
    // False: the caller keeps it and sends it the ordinary way.
    bool TrySend(void* message) EXCLUDES(mutex_);
    // Forgets every route to the channel.
    void Forget(const ReplyChannel* channel) EXCLUDES(mutex_);
    void Clear() EXCLUDES(mutex_);

private:
    struct Key {
        std::string source;
        std::uint32_t sequence;
        bool operator<(const Key& other) const {
            return sequence != other.sequence ? sequence < other.sequence : source < other.source;
        }
    };
    struct Route {
        ReplyChannelPtr channel;  // null: contested, routes nothing
        std::uint64_t stamp;      // its place in byAge_
    };
    using RouteMap = std::map<Key, Route>;

    // The channel of the route, taken out of the table; null when there is
    // none or it is contested.
    ReplyChannelPtr Take(const char* target, std::uint32_t sequence) EXCLUDES(mutex_);
    void EraseLocked(RouteMap::iterator route) REQUIRES(mutex_);
    void UnlistLocked(const ReplyChannel* channel, std::uint64_t stamp) REQUIRES(mutex_);

    orvane::Mutex mutex_;
    RouteMap routes_ GUARDED_BY(mutex_);
    // Every route (contested ones too), oldest first.
    std::map<std::uint64_t, RouteMap::iterator> byAge_ GUARDED_BY(mutex_);
    // The stamps of each channel's routes, oldest first.
    std::unordered_map<const ReplyChannel*, std::deque<std::uint64_t>> byChannel_ GUARDED_BY(mutex_);
    std::uint64_t nextStamp_ GUARDED_BY(mutex_) = 0;
    // routes_.size(), read without the lock: most replies have no route.
    std::atomic<std::size_t> count_{0};
};

}  // namespace divize
