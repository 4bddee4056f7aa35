#include "Outbox.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "EndpointPaths.h"
#include "FrameReader.h"
#include "SignalFreeThread.h"
#include "SystemNames.h"
#include "divize32/MessageFormat.h"

namespace divize {
namespace {

// While stopping, the writer polls in rounds of this length and gives up
// after this many rounds in a row without progress.
constexpr int kStopRoundMs = 100;
constexpr int kStopIdleRounds = 10;
constexpr std::size_t kPrefixLength = kFramePrefixLength;

std::size_t CurrentConnectionCap() {
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return Outbox::kMaxConnections;
    return Outbox::ConnectionCapFor(limit.rlim_cur);
}

}  // namespace

std::size_t Outbox::ConnectionCapFor(std::uint64_t descriptorLimit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptorLimit / 4, 8, kMaxConnections));
}

Outbox::Connection::~Connection() {
    for (Frame& frame : frames) std::free(frame.message);
}

Outbox::~Outbox() { Stop(); }

bool Outbox::Start() { return worker_.Start(mutex_, [this] { Run(); }); }

void Outbox::Stop() {
    orvane::MutexLock serial(worker_.lifecycle);
    if (!worker_.StopAndJoin(mutex_)) return;
    orvane::MutexLock lock(mutex_);
    connections_.clear();
    refused_.Clear();
    queuedTotal_ = 0;
    worker_.MarkStoppedLocked();
}

bool Outbox::Enqueue(void* message) {
    if (message == nullptr) return false;
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    // A receiver drops a connection that announces more than the frame cap,
    // so such a message could never arrive: refuse it here instead.
    if (total > FrameReader::kMaxFrameLength || !wire::IsWellFormed(message, total)) return false;
    const char* target = static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
    // A name qualified with this system is its node here; one of another
    // system names no endpoint and is refused below.
    const std::string local = LocalForm(target);
    // The path finds a connection made earlier; only a new connection needs
    // the directory created and checked (below), not every message.
    const std::optional<std::string> known = SocketPathFor(local.c_str());
    if (!known || !Start()) return false;
    const std::string& path = *known;
    bool checked = false;

    orvane::MutexLock lock(mutex_);
    if (refused_.Refused(path)) return false;
    for (int attempt = 0;; ++attempt) {
        ConnectionPtr connection;
        bool connected = false;  // a connection the writer does not poll yet
        if (auto it = connections_.find(path); it != connections_.end()) {
            // An idle connection is not asked whether its receiver is gone:
            // the write below finds out (and the message then takes a new
            // connection), which spares a system call per message.
            Connection& existing = *it->second;
            if (existing.dead || (!existing.frames.empty() && PeerHasClosed(existing.fd.Get()))) {
                DropLocked(path, it->second);
            } else if (existing.queued >= kMaxQueuedPerConnection) {
                DropSlowReaderLocked(path, it->second, "its queue is full");
                return false;
            } else {
                connection = it->second;
            }
        }
        if (!connection) {
            lock.Unlock();
            if (!checked) {
                const std::optional<EndpointPaths> paths = MakeEndpointPaths(local.c_str());
                if (!paths || paths->socketPath != path) return false;
                checked = true;
            }
            UniqueFd fd = ConnectTo(path);
            const int error = errno;
            lock.Lock();
            if (!fd.Valid()) {
                // A backlog that stayed full for the whole wait: a receiver that
                // does not accept. Waiting again for each message would hand
                // the sender's time to it.
                if (error == EAGAIN) refused_.Refuse(path, "does not accept connections");
                return false;
            }
            if (!worker_.running || worker_.stopping) return false;
            ConnectionPtr& existing = connections_[path];
            if (!existing) {
                connections_.erase(path);
                if (!MakeRoomLocked()) return false;
                ConnectionPtr& slot = connections_[path];
                slot = std::make_shared<Connection>(std::move(fd));
                connected = true;
            }
            connection = connections_[path];  // another thread may have connected meanwhile; ours closes
        }
        // The budget of all queues: the longest one (a receiver that does not
        // read) goes first; a message that cannot fit even then is refused.
        while (queuedTotal_ + total > kMaxQueuedTotal) {
            auto longest = std::max_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
                return a.second->queued < b.second->queued;
            });
            if (longest == connections_.end() || longest->second->queued == 0) return false;
            const bool ours = longest->second == connection;
            DropSlowReaderLocked(longest->first, longest->second, "the queues of all receivers are full");
            if (ours) return false;
        }
        connection->lastUsed = Clock::now();
        const bool wasIdle = connection->frames.empty();
        connection->frames.push_back(Frame{static_cast<std::uint8_t*>(message), total, 0});
        connection->queued += kPrefixLength + total;
        queuedTotal_ += kPrefixLength + total;
        if (!wasIdle) return true;   // the writer is on it; order is kept
        // An idle connection is written at once on this thread (non-blocking,
        // as the writer would): handing every message to the writer thread
        // costs a thread wake-up on each hop of a request and its reply. What
        // the socket does not take now is left to the writer.
        // A new connection is handed to the writer even when all was written:
        // only its poll sees the receiver go away and closes the socket, which
        // otherwise stays open until the connection cap closes it.
        if (WriteSomeLocked(*connection)) {
            if (!connection->frames.empty() || connected) SignalWakeFd(worker_.wake.Get());
            return true;
        }
        // The connection failed. One made earlier whose receiver went away
        // (ended, or restarted under the same name) before this message left:
        // the message takes a new connection, once.
        const Frame& mine = connection->frames.front();
        if (attempt == 0 && !connected && mine.message == message && mine.sent == 0) {
            connection->frames.pop_front();
            connection->queued -= kPrefixLength + total;
            queuedTotal_ -= kPrefixLength + total;
            DropLocked(path, connection);
            continue;
        }
        DropLocked(path, connection);   // as the writer does with a failed connection
        return true;
    }
}

bool Outbox::Connected(const std::string& path) {
    orvane::MutexLock lock(mutex_);
    const auto it = connections_.find(path);
    return it != connections_.end() && !it->second->dead;
}

bool Outbox::MakeRoomLocked() {
    if (connections_.size() < CurrentConnectionCap()) return true;
    auto victim = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (!it->second->frames.empty()) continue;
        if (victim == connections_.end() || it->second->lastUsed < victim->second->lastUsed) victim = it;
    }
    if (victim == connections_.end()) return false;
    const ConnectionPtr connection = victim->second;
    DropLocked(victim->first, connection);
    return true;
}

void Outbox::DropSlowReaderLocked(const std::string& path, const ConnectionPtr& connection, const char* why) {
    refused_.Refuse(path, "does not read: disconnected it with " + std::to_string(connection->queued) +
                              " bytes queued unread (" + why + ")");
    // Both arguments may live in the map entry that is erased.
    const std::string key = path;
    const ConnectionPtr keep = connection;
    DropLocked(key, keep);
}

void Outbox::DropLocked(const std::string& path, const ConnectionPtr& connection) {
    connection->dead = true;
    for (Frame& frame : connection->frames) std::free(frame.message);
    connection->frames.clear();
    queuedTotal_ -= connection->queued;
    connection->queued = 0;
    if (auto it = connections_.find(path); it != connections_.end() && it->second == connection) {
        connections_.erase(it);
    }
}

bool Outbox::HasPendingLocked() const {
    for (const auto& entry : connections_) {
        if (!entry.second->frames.empty()) return true;
    }
    return false;
}

bool Outbox::WriteSomeLocked(Connection& connection) {
    while (!connection.frames.empty()) {
        Frame& frame = connection.frames.front();
        const ssize_t n = SendFramePart(connection.fd.Get(), frame.message, frame.length, frame.sent);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        frame.sent += static_cast<std::uint64_t>(n);
        connection.queued -= static_cast<std::uint64_t>(n);
        queuedTotal_ -= static_cast<std::uint64_t>(n);
        if (frame.sent == kPrefixLength + frame.length) {
            std::free(frame.message);
            connection.frames.pop_front();
        }
    }
    return true;
}

void Outbox::Run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::string, ConnectionPtr>> polled;
    int idleRounds = 0;
    for (;;) {
        bool stopping;
        {
            orvane::MutexLock lock(mutex_);
            stopping = worker_.stopping;
            if (stopping && (!HasPendingLocked() || idleRounds >= kStopIdleRounds)) break;
            fds.clear();
            polled.clear();
            fds.push_back(pollfd{worker_.wake.Get(), POLLIN, 0});
            for (const auto& [path, connection] : connections_) {
                const short events = static_cast<short>(POLLIN | (connection->frames.empty() ? 0 : POLLOUT));
                fds.push_back(pollfd{connection->fd.Get(), events, 0});
                polled.emplace_back(path, connection);
            }
        }
        const int ready = poll(fds.data(), fds.size(), stopping ? kStopRoundMs : -1);
        if (ready <= 0) {
            ++idleRounds;
            continue;
        }
        idleRounds = 0;
        if (fds[0].revents != 0) DrainWakeFd(fds[0].fd);
        orvane::MutexLock lock(mutex_);
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const auto& [path, connection] = polled[i];
            const short revents = fds[i + 1].revents;
            if (connection->dead || revents == 0) continue;
            if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                DropLocked(path, connection);
                continue;
            }
            if ((revents & POLLIN) != 0) {
                // Receivers never write; end of stream means the node is gone.
                char scratch[512];
                const ssize_t n = recv(connection->fd.Get(), scratch, sizeof(scratch), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    DropLocked(path, connection);
                    continue;
                }
            }
            if ((revents & POLLOUT) != 0 && !WriteSomeLocked(*connection)) DropLocked(path, connection);
        }
    }
    polled.clear();
}

}  // namespace divize
