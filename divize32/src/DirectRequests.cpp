#include "DirectRequests.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EndpointPaths.h"
#include "FrameReader.h"
#include "Outbox.h"
#include "SystemNames.h"
#include "UnixSockets.h"
#include "divize32/MessageFormat.h"
#include "sync/ThreadSafety.h"

namespace divize::direct {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPrefixLength = kFramePrefixLength;
constexpr std::size_t kMaxRefused = 256;

// Bumped in a forked child: a thread's connections made under another value
// are its parent's.
std::atomic<unsigned> gForkGeneration{0};

struct AtForkRegistration {
    AtForkRegistration() {
        pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); });
    }
};
const AtForkRegistration gAtFork;

// Targets that said no lately, by socket path, for the whole process.
class NoAckPaths {
public:
    bool Refused(const std::string& path) {
        orvane::MutexLock lock(mutex_);
        if (auto it = until_.find(path); it != until_.end()) {
            if (Clock::now() < it->second) return true;
            until_.erase(it);
        }
        return false;
    }

    void Refuse(const std::string& path) {
        orvane::MutexLock lock(mutex_);
        if (until_.size() >= kMaxRefused && until_.find(path) == until_.end()) {
            until_.erase(std::min_element(until_.begin(), until_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        until_[path] = Clock::now() + kNoAckPenalty;
    }

private:
    orvane::Mutex mutex_;
    std::map<std::string, Clock::time_point> until_ GUARDED_BY(mutex_);
};

NoAckPaths& Refusals() {
    static NoAckPaths refusals;
    return refusals;
}

struct Connection {
    explicit Connection(std::string socketPath, UniqueFd socket) : path(std::move(socketPath)), fd(std::move(socket)) {}
    ~Connection() {
        for (void* reply : replies) std::free(reply);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::string path;
    UniqueFd fd;
    BufferBudget budget{kReplyBudget};
    FrameReader reader{budget};
    std::deque<void*> replies;
    std::uint64_t lastUsed = 0;
    bool ended = false;  // nothing more can come; close once `replies` is drained
    // The read that filled `replies` found the socket empty: once they are
    // handed out, "nothing yet" needs no read (the caller waits on the
    // descriptor, which shows anything that came since).
    bool drained = false;
};

// The calling thread's connections.
class ThreadConnections {
public:
    // Closes the connections a forked child inherited.
    void ForgetInherited() {
        const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
        if (generation == generation_) return;
        connections_.clear();
        generation_ = generation;
    }

    Connection* ForPath(const std::string& path) {
        for (const auto& connection : connections_) {
            if (connection->path == path) return connection.get();
        }
        return nullptr;
    }

    Connection* ForFd(int fd) {
        for (const auto& connection : connections_) {
            if (connection->fd.Get() == fd) return connection.get();
        }
        return nullptr;
    }

    Connection* Add(std::unique_ptr<Connection> connection) {
        if (connections_.size() >= kMaxPerThread) {
            connections_.erase(std::min_element(connections_.begin(), connections_.end(),
                                                [](const auto& a, const auto& b) { return a->lastUsed < b->lastUsed; }));
        }
        connections_.push_back(std::move(connection));
        return connections_.back().get();
    }

    void Close(const Connection* connection) {
        std::erase_if(connections_, [connection](const auto& held) { return held.get() == connection; });
    }

    void Touch(Connection& connection) { connection.lastUsed = ++clock_; }

private:
    std::vector<std::unique_ptr<Connection>> connections_;
    std::uint64_t clock_ = 0;
    unsigned generation_ = gForkGeneration.load(std::memory_order_relaxed);
};

ThreadConnections& Mine() {
    // Constructed on a thread's first direct request; destroyed (closing
    // every descriptor) when the thread exits.
    thread_local ThreadConnections connections;
    connections.ForgetInherited();
    return connections;
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

enum class Answer { kAck, kClosed, kOther, kNone };

// Says hello on a new connection and waits for the receiver's answer.
Answer Greet(int fd) {
    const std::uint8_t hello[kPrefixLength] = {};
    const ssize_t sent = send(fd, hello, sizeof(hello), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(sizeof(hello))) return Answer::kClosed;
    std::uint8_t answer[kPrefixLength] = {};
    std::size_t have = 0;
    const Clock::time_point deadline = Clock::now() + kAckWait;
    while (have < sizeof(answer)) {
        const ssize_t n = recv(fd, answer + have, sizeof(answer) - have, MSG_DONTWAIT);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Answer::kClosed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Answer::kClosed;
        if (!WaitFor(fd, POLLIN, deadline)) return Answer::kNone;
    }
    return wire::GetU32(answer, 0) == 0 ? Answer::kAck : Answer::kOther;
}

// A new greeted connection to the node `local` at `path`, or null (the
// request goes the ordinary way).
std::unique_ptr<Connection> Open(const std::string& local, const std::string& path) {
    // Checks the endpoint directory as the Outbox does before it connects.
    const std::optional<EndpointPaths> paths = MakeEndpointPaths(local.c_str());
    if (!paths || paths->socketPath != path) return nullptr;
    UniqueFd fd = ConnectTo(path);
    if (!fd.Valid()) {
        // A backlog that stayed full: the ordinary way waits for it already.
        if (errno == EAGAIN) Refusals().Refuse(path);
        return nullptr;
    }
    const Answer answer = Greet(fd.Get());
    if (answer == Answer::kAck) return std::make_unique<Connection>(path, std::move(fd));
    Refusals().Refuse(path);
    // A receiver without direct replies closes on the hello; any other
    // answer is worth a line.
    if (answer != Answer::kClosed) {
        std::fprintf(stderr,
                     "divize32: the receiver at %s %s; requests to it go the ordinary way for %lld s\n",
                     path.c_str(), answer == Answer::kNone ? "did not answer a direct connection within 1 s"
                                                           : "answered a direct connection with something else",
                     static_cast<long long>(kNoAckPenalty.count()));
        std::fflush(stderr);
    }
    return nullptr;
}

// kGone: the connection failed before any byte left (its receiver may have
// gone away since it was made); kStuck: part of the frame left, or the
// receiver took nothing for kWriteWait.
enum class Written { kWhole, kGone, kStuck };

Written WriteFrame(int fd, void* message, std::uint32_t length) {
    const std::size_t whole = kPrefixLength + length;
    std::size_t sent = 0;
    Clock::time_point deadline{};
    while (sent < whole) {
        const ssize_t n = SendFramePart(fd, message, length, sent);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (deadline == Clock::time_point{}) deadline = Clock::now() + kWriteWait;
            if (WaitFor(fd, POLLOUT, deadline)) continue;
            return Written::kStuck;
        }
        return sent == 0 ? Written::kGone : Written::kStuck;
    }
    return Written::kWhole;
}

}  // namespace

int Send(void* message, Outbox& outbox) {
    if (message == nullptr) return -1;
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    if (total > kMaxFrame || !wire::IsWellFormed(message, total)) return -1;
    if (static_cast<const std::uint8_t*>(message)[wire::kKind] != wire::kKindRequest) return -1;
    const char* target = static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
    const std::string local = LocalForm(target);
    const std::optional<std::string> path = SocketPathFor(local.c_str());
    if (!path || outbox.Connected(*path)) return -1;

    ThreadConnections& connections = Mine();
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection* connection = connections.ForPath(*path);
        const bool fresh = connection == nullptr;
        if (fresh) {
            if (Refusals().Refused(*path)) return -1;
            std::unique_ptr<Connection> opened = Open(local, *path);
            if (!opened) return -1;
            connection = connections.Add(std::move(opened));
        }
        connections.Touch(*connection);
        const Written written = WriteFrame(connection->fd.Get(), message, total);
        if (written == Written::kWhole) {
            std::free(message);
            return connection->fd.Get();
        }
        connections.Close(connection);
        // Only a connection made earlier may have outlived its receiver;
        // one that does not read is not asked again on a new connection.
        if (written == Written::kStuck || fresh) return -1;
    }
    return -1;
}

std::int32_t TakeReply(int fd, void** reply) {
    ThreadConnections& connections = Mine();
    Connection* connection = fd >= 0 ? connections.ForFd(fd) : nullptr;
    if (connection == nullptr) return -1;
    if (reply == nullptr) {
        connections.Close(connection);
        return -1;
    }
    *reply = nullptr;
    if (connection->replies.empty() && !connection->ended) {
        if (connection->drained) {
            connection->drained = false;
            return 0;
        }
        std::vector<void*> messages;
        const FrameReader::Status status = connection->reader.ReadAvailable(fd, messages);
        connection->drained = connection->reader.DrainedAtLastRead() && !messages.empty();
        for (void* message : messages) {
            if (static_cast<const std::uint8_t*>(message)[wire::kKind] == wire::kKindReply) {
                connection->replies.push_back(message);
            } else {
                std::free(message);
            }
        }
        if (status != FrameReader::Status::kOpen) {
            connection->ended = true;
            // The receiver ending the stream is no fault of anyone's.
            if (status != FrameReader::Status::kClosed) {
                std::fprintf(stderr, "divize32: the receiver at %s sent %s on a direct connection; closed it\n",
                             connection->path.c_str(),
                             status == FrameReader::Status::kGarbage ? "something that is no message"
                                                                     : "a frame larger than a reply may be");
                std::fflush(stderr);
            }
        }
    }
    if (!connection->replies.empty()) {
        *reply = connection->replies.front();
        connection->replies.pop_front();
        return 1;
    }
    if (connection->ended) {
        connections.Close(connection);
        return -1;
    }
    return 0;
}

}  // namespace divize::direct
