/*
 * Sends replies straight back on the connection their request arrived on. ReplyChannel wraps a
 * descriptor it does not own and writes to it under its own mutex, without waiting. ReplyRoutes
 * keeps three views of one set of routes: routes_ by (source, sequence), byAge_ by a stamp that
 * only grows, and byChannel_ listing each channel's stamps; EraseLocked and UnlistLocked keep them
 * in step. The delivery thread calls Record for each request and Forget when a connection closes,
 * and any enqueuing thread calls TrySend. count_ mirrors the table size so that TrySend can skip
 * the lock when the table is empty.
 */
#include "ReplyRoutes.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "UnixSockets.h"
#include "divize32/MessageFormat.h"

namespace divize {
namespace {

constexpr std::size_t kPrefixLength = kFramePrefixLength;

}  // namespace

bool ReplyChannel::SendAck() {
    // The ack is a zero length prefix. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and
    // MSG_DONTWAIT means the call never blocks; a partial send counts as failure.
    const std::uint8_t ack[kPrefixLength] = {};
    orvane::MutexLock lock(mutex_);
    if (fd_ < 0 || broken_) return false;
    for (;;) {
        const ssize_t n = send(fd_, ack, sizeof(ack), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof(ack));
    }
}

ReplyChannel::Write ReplyChannel::WriteFrame(const void* message, std::uint32_t length) {
    // For example, a 100-byte message makes a 104-byte frame, and only n == 104 counts as whole.
    const std::size_t whole = kPrefixLength + length;
    orvane::MutexLock lock(mutex_);
    if (fd_ < 0 || broken_) return Write::kNothing;
    const ssize_t n = SendFramePart(fd_, message, length, 0);
    if (n == static_cast<ssize_t>(whole)) return Write::kWhole;
    if (n <= 0) {
        // A full socket may take the next reply; a failed one takes none.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) broken_ = true;
        return Write::kNothing;
    }
    // Part of a frame is on its way and the rest cannot follow without
    // waiting for a peer that may never read: end the stream, so the sender
    // sees it broken rather than a frame that never completes. The delivery
    // thread sees the end too and closes the connection.
    broken_ = true;
    shutdown(fd_, SHUT_RDWR);
    return Write::kBroken;
}

void ReplyChannel::Detach() {
    orvane::MutexLock lock(mutex_);
    // Takes the mutex, so a write already in progress finishes before this returns; after it, the
    // fd_ < 0 checks turn every write into a no-op.
    fd_ = -1;
}

void ReplyRoutes::Record(const ReplyChannelPtr& channel, const void* request) {
    if (channel == nullptr || wire::GetKind(request) != wire::kKindRequest) return;
    const char* source = static_cast<const char*>(request) + wire::GetU16(request, wire::kSourceOffset);
    // The name field holds its NUL (the frame was checked as sound).
    const std::size_t sourceLength = std::strlen(source);
    // Names over 512 bytes record nothing, which bounds the memory a key can take.
    if (sourceLength > kMaxSourceLength) return;
    Key key{std::string(source, sourceLength), wire::GetU32(request, wire::kSequence)};

    orvane::MutexLock lock(mutex_);
    // A repeat from the same channel changes nothing. From another channel, the route becomes
    // contested: its channel is nulled, but it keeps its place in byAge_, so it ages out or is
    // erased by Take.
    if (const auto found = routes_.find(key); found != routes_.end()) {
        Route& route = found->second;
        // Claimed from a second connection: neither gets the reply, nor
        // does any later claimant while the mark stands.
        if (route.channel != nullptr && route.channel != channel) {
            UnlistLocked(route.channel.get(), route.stamp);
            route.channel = nullptr;
        }
        return;
    }
    // Stamps only grow, so byAge_.begin() is always the oldest route.
    const std::uint64_t stamp = nextStamp_++;
    const auto [route, inserted] = routes_.emplace(std::move(key), Route{channel, stamp});
    byAge_.emplace(stamp, route);
    std::deque<std::uint64_t>& mine = byChannel_[channel.get()];
    mine.push_back(stamp);
    // The 33rd route on one connection evicts that connection's oldest, leaving 32. The list still
    // holds 32 entries, so UnlistLocked cannot erase `mine` here.
    if (mine.size() > kRoutesPerConnection) EraseLocked(byAge_.at(mine.front()));
    // Beyond 4096 routes the oldest overall goes, contested or not.
    if (routes_.size() > kMaxRoutes) EraseLocked(byAge_.begin()->second);
    count_.store(routes_.size(), std::memory_order_relaxed);
}

ReplyChannelPtr ReplyRoutes::Take(const char* target, std::uint32_t sequence) {
    const std::size_t targetLength = std::strlen(target);
    if (targetLength > kMaxSourceLength) return nullptr;
    orvane::MutexLock lock(mutex_);
    const auto found = routes_.find(Key{std::string(target, targetLength), sequence});
    if (found == routes_.end()) return nullptr;
    // A contested route yields null but is erased all the same, so its mark is forgotten once the
    // reply arrives.
    ReplyChannelPtr channel = found->second.channel;
    EraseLocked(found);
    count_.store(routes_.size(), std::memory_order_relaxed);
    return channel;
}

bool ReplyRoutes::TrySend(void* message) {
    // Most replies have no route, and this relaxed check avoids taking the lock for them.
    if (message == nullptr || count_.load(std::memory_order_relaxed) == 0) return false;
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    // With kMaxDirectFrame 65536 and a 4-byte prefix, a total of at most 65532 can go direct.
    if (total > kMaxDirectFrame - kPrefixLength || !wire::IsWellFormed(message, total) ||
        wire::GetKind(message) != wire::kKindReply) {
        return false;
    }
    const char* target = static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
    // The route is removed before the write, so a reply that then fails to leave whole goes the
    // ordinary way and is not tried here again.
    const ReplyChannelPtr channel = Take(target, wire::GetU32(message, wire::kSequence));
    if (channel == nullptr || channel->WriteFrame(message, total) != ReplyChannel::Write::kWhole) return false;
    // Freed with std::free only after a whole write; in every other case the caller keeps
    // ownership.
    std::free(message);
    return true;
}

void ReplyRoutes::Forget(const ReplyChannel* channel) {
    orvane::MutexLock lock(mutex_);
    const auto found = byChannel_.find(channel);
    if (found == byChannel_.end()) return;
    // The list is moved out and erased first, and routes are erased directly rather than through
    // EraseLocked, so nothing touches this channel's entry again; stamps already gone from byAge_
    // are skipped.
    const std::deque<std::uint64_t> stamps = std::move(found->second);
    byChannel_.erase(found);
    for (const std::uint64_t stamp : stamps) {
        const auto aged = byAge_.find(stamp);
        if (aged == byAge_.end()) continue;
        routes_.erase(aged->second);
        byAge_.erase(aged);
    }
    count_.store(routes_.size(), std::memory_order_relaxed);
}

void ReplyRoutes::Clear() {
    orvane::MutexLock lock(mutex_);
    byAge_.clear();
    byChannel_.clear();
    routes_.clear();
    count_.store(0, std::memory_order_relaxed);
}

void ReplyRoutes::EraseLocked(RouteMap::iterator route) {
    // A contested route has no entry in any channel's list.
    if (route->second.channel != nullptr) UnlistLocked(route->second.channel.get(), route->second.stamp);
    byAge_.erase(route->second.stamp);
    routes_.erase(route);
}

void ReplyRoutes::UnlistLocked(const ReplyChannel* channel, std::uint64_t stamp) {
    const auto found = byChannel_.find(channel);
    if (found == byChannel_.end()) return;
    std::deque<std::uint64_t>& stamps = found->second;
    // A linear removal is enough, since a list holds at most 32 stamps.
    stamps.erase(std::remove(stamps.begin(), stamps.end(), stamp), stamps.end());
    // An emptied list is removed so that byChannel_ keeps no entries for channels without routes.
    if (stamps.empty()) byChannel_.erase(found);
}

}  // namespace divize
