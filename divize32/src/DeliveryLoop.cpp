#include "DeliveryLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SignalFreeThread.h"
#include "divize32/MessageFormat.h"

namespace divize {
namespace {

// Accepts per listener and round, so one busy endpoint cannot starve others.
constexpr int kAcceptsPerRound = 64;

// Opens and flock's the node's lock file. The lock is held for the node's
// life; the kernel drops it when the owner dies, which is how an endpoint
// left by a crashed process is recognised. Retries when the file it locked
// was unlinked (and maybe replaced) by its previous owner meanwhile.
// The file gets the configured mode and group whatever the umask; one left
// by another member of a shared group keeps what its creator gave it.
UniqueFd AcquireNodeLock(const EndpointPaths& paths) {
    const std::string& path = paths.lockPath;
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, paths.fileMode));
        if (!fd.Valid()) return UniqueFd();
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
        struct stat held {};
        struct stat named {};
        if (fstat(fd.Get(), &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            if (held.st_uid == geteuid() && !ApplyFileAccess(fd.Get(), paths)) return UniqueFd();
            return fd;
        }
    }
    return UniqueFd();
}

void Report(const std::string& text) {
    std::fprintf(stderr, "divize32: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

DeliveryLoop::~DeliveryLoop() {
    // Only a callback that ends the process gets here on the delivery
    // thread; that thread cannot join itself and ends with the process.
    if (OnDeliveryThread()) {
        worker_.thread.detach();
        return;
    }
    Stop();
}

bool DeliveryLoop::Start() { return worker_.Start(mutex_, [this] { Run(); }); }

bool DeliveryLoop::Stop() {
    if (OnDeliveryThread()) return false;
    orvane::MutexLock serial(worker_.lifecycle);
    if (!worker_.StopAndJoin(mutex_)) return true;
    orvane::MutexLock lock(mutex_);
    for (auto& inbound : inbound_) CloseInboundLocked(*inbound);
    inbound_.clear();
    routes_.Clear();
    for (auto& entry : nodes_) {
        entry.second->deleted = true;
        RemoveEndpointLocked(*entry.second);
    }
    nodes_.clear();
    byHandle_.clear();
    for (Injected& entry : injected_) std::free(entry.message);
    injected_.clear();
    injectedBytes_ = 0;
    deliveryThread_.store(std::thread::id());
    worker_.MarkStoppedLocked();
    return true;
}

std::size_t DeliveryLoop::ConnectionCapFor(std::uint64_t descriptorLimit) {
    // Half the descriptors for accepted connections; the other half less the
    // headroom is the writer's (reply connections) and the process's own.
    const std::uint64_t half = descriptorLimit / 2;
    const std::uint64_t cap = half > kDescriptorHeadroom + 16 ? half - kDescriptorHeadroom : 16;
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, kMaxConnections));
}

// With the node's lock file held: replaces whatever socket file is left
// (the remains of a dead owner, or of nothing) with a listening one. False
// with errno set when it cannot.
bool DeliveryLoop::BindEndpointLocked(Node& node, const EndpointPaths& paths) {
    unlink(paths.socketPath.c_str());
    UniqueFd listener = ListenAt(paths.socketPath, paths.fileMode, paths.group);
    if (!listener.Valid()) return false;
    struct stat st {};
    if (lstat(paths.socketPath.c_str(), &st) == 0) {
        node.socketDevice = static_cast<std::uint64_t>(st.st_dev);
        node.socketInode = static_cast<std::uint64_t>(st.st_ino);
    }
    node.listen = std::move(listener);
    node.paths = paths;
    return true;
}

std::uint32_t DeliveryLoop::CreateNode(const char* name, void* context, DivizeNodeCallback callback) {
    if (callback == nullptr) return 0;
    const std::optional<EndpointPaths> paths = MakeEndpointPaths(name);
    if (!paths || !Start()) return 0;

    orvane::MutexLock lock(mutex_);
    if (!worker_.running || worker_.stopping || nodes_.count(name) != 0) return 0;
    UniqueFd nodeLock = AcquireNodeLock(*paths);
    if (!nodeLock.Valid()) return 0;
    auto node = std::make_shared<Node>();
    if (!BindEndpointLocked(*node, *paths)) {
        Report("node " + std::string(name) + ": cannot listen at " + paths->socketPath + ": " + std::strerror(errno));
        unlink(paths->lockPath.c_str());
        return 0;
    }
    node->name = name;
    node->context = context;
    node->callback = callback;
    node->lock = std::move(nodeLock);
    return AddNodeLocked(node);
}

std::uint32_t DeliveryLoop::CreateDetachedNode(const char* name, void* context, DivizeNodeCallback callback) {
    if (callback == nullptr || name == nullptr || *name == '\0' || !Start()) return 0;
    orvane::MutexLock lock(mutex_);
    if (!worker_.running || worker_.stopping || nodes_.count(name) != 0) return 0;
    auto node = std::make_shared<Node>();
    node->name = name;
    node->context = context;
    node->callback = callback;
    return AddNodeLocked(node);
}

std::uint32_t DeliveryLoop::AddNodeLocked(const NodePtr& node) {
    const std::uint32_t handle = RegisterLocked(node);
    SignalWakeFd(worker_.wake.Get());
    return handle;
}

bool DeliveryLoop::Inject(std::uint32_t handle, void* message) {
    const std::uint32_t length = wire::GetU32(message, wire::kTotalLength);
    orvane::MutexLock lock(mutex_);
    const auto it = byHandle_.find(handle);
    if (it == byHandle_.end() || it->second->deleted || !worker_.running || worker_.stopping) return false;
    if (injectedBytes_ + length > kMaxInjectedBytes) return false;
    const bool wasEmpty = injected_.empty();
    injected_.push_back(Injected{it->second, message, length});
    injectedBytes_ += length;
    if (wasEmpty) SignalWakeFd(worker_.wake.Get());
    return true;
}

void DeliveryLoop::DeliverInjected() {
    std::deque<Injected> batch;
    {
        orvane::MutexLock lock(mutex_);
        batch.swap(injected_);
        injectedBytes_ = 0;
    }
    for (Injected& entry : batch) Deliver(entry.node, entry.message, 0);
}

bool DeliveryLoop::DeleteNode(const char* name) {
    if (name == nullptr) return false;
    orvane::MutexLock lock(mutex_);
    const NodePtr node = UnregisterLocked(name);
    if (node == nullptr) return false;
    RemoveEndpointLocked(*node);
    if (worker_.wake.Valid()) SignalWakeFd(worker_.wake.Get());
    WaitForCallbackLocked(lock, *node);
    return true;
}

void DeliveryLoop::RemoveEndpointLocked(Node& node) {
    // Unlink while still holding the lock file, so no new owner's files are
    // removed; shutting the accepted streams down tells every sender at once
    // (their fds stay open until the delivery thread closes them).
    if (node.listen.Valid()) {
        unlink(node.paths.socketPath.c_str());
        node.listen.Reset();
    }
    for (int fd : node.accepted) shutdown(fd, SHUT_RDWR);
    if (node.lock.Valid()) {
        unlink(node.paths.lockPath.c_str());
        node.lock.Reset();
    }
}

void DeliveryLoop::CloseInboundLocked(Inbound& inbound) {
    if (!inbound.fd.Valid()) return;
    std::vector<int>& accepted = inbound.node->accepted;
    accepted.erase(std::remove(accepted.begin(), accepted.end(), inbound.fd.Get()), accepted.end());
    if (inbound.channel != nullptr) {
        inbound.channel->Detach();
        routes_.Forget(inbound.channel.get());
        inbound.channel.reset();
    }
    inbound.fd.Reset();
    --openInbound_;
}

bool DeliveryLoop::EvictOneLocked(bool idleOnly) {
    // Order: never sent a whole frame, then between frames, then mid-frame
    // (a frame on its way is the last thing to give up); within a class, the
    // longest wait first.
    Inbound* victim = nullptr;
    int victimClass = 3;
    for (const auto& candidate : inbound_) {
        Inbound& inbound = *candidate;
        if (!inbound.fd.Valid() || inbound.closing) continue;
        const bool framed = inbound.reader.Frames() != 0;
        const int cls = !framed ? 0 : inbound.reader.MidFrame() ? 2 : 1;
        if (idleOnly && cls == 2) continue;
        if (victim == nullptr || cls < victimClass ||
            (cls == victimClass && inbound.waitingSince < victim->waitingSince)) {
            victim = &inbound;
            victimClass = cls;
        }
    }
    if (victim == nullptr) return false;
    CloseInboundLocked(*victim);
    return true;
}

void DeliveryLoop::CloseTimedOutLocked(Clock::time_point now) {
    for (auto& inbound : inbound_) {
        if (!inbound->fd.Valid()) continue;
        const bool waitingForFrame = inbound->reader.Frames() == 0 || inbound->reader.MidFrame();
        if (waitingForFrame && now - inbound->waitingSince > kFrameTimeout) CloseInboundLocked(*inbound);
    }
}

void DeliveryLoop::AcceptLocked(const NodePtr& node) {
    for (int i = 0; i < kAcceptsPerRound && node->listen.Valid(); ++i) {
        // A full table makes room first: the newcomer is the one most
        // likely to be a client that is about to send.
        if (openInbound_ >= connectionCap_ && !EvictOneLocked(false)) {
            node->acceptResting = true;
            return;
        }
        UniqueFd fd(accept4(node->listen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            // Out of descriptors or memory: the pending connection stays
            // queued and the listener stays readable. Free one descriptor
            // and retry; when nothing can go, rest until the next tick
            // rather than spin on it.
            if ((error == EMFILE || error == ENFILE) && EvictOneLocked(true)) continue;
            node->acceptResting = true;
            return;
        }
        node->accepted.push_back(fd.Get());
        auto inbound = std::make_unique<Inbound>(budget_);
        inbound->fd = std::move(fd);
        inbound->node = node;
        inbound->waitingSince = Clock::now();
        inbound_.push_back(std::move(inbound));
        ++openInbound_;
    }
}

void DeliveryLoop::CheckEndpointLocked(Node& node) {
    if (node.deleted || !node.lock.Valid()) return;
    struct stat st {};
    const bool socketIntact = lstat(node.paths.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                              static_cast<std::uint64_t>(st.st_dev) == node.socketDevice &&
                              static_cast<std::uint64_t>(st.st_ino) == node.socketInode;
    struct stat held {};
    const bool lockIntact = socketIntact && stat(node.paths.lockPath.c_str(), &st) == 0 &&
                            fstat(node.lock.Get(), &held) == 0 && st.st_dev == held.st_dev &&
                            st.st_ino == held.st_ino;
    if (lockIntact) return;
    // Something removed the files (a clean-up of old files, or a person):
    // re-create the directory if need be, then the lock and the socket.
    // The paths stay those the node was made with: the environment is not
    // consulted again (nor read on this thread while another may set it).
    const EndpointPaths paths = node.paths;
    if (!PrepareEndpointDirectory(paths)) return;  // the refusal is on standard error already
    struct stat named {};
    const bool ownLock = stat(paths.lockPath.c_str(), &named) == 0 && fstat(node.lock.Get(), &held) == 0 &&
                         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (!ownLock) {
        UniqueFd fresh = AcquireNodeLock(paths);
        if (!fresh.Valid()) {
            if (!node.endpointLost) {
                Report("node " + node.name + ": endpoint " + paths.socketPath +
                       " was removed and cannot be re-created: its lock " + paths.lockPath +
                       " is held by another process or cannot be opened");
            }
            node.endpointLost = true;
            return;
        }
        node.lock = std::move(fresh);
    }
    if (!BindEndpointLocked(node, paths)) {
        if (!node.endpointLost) {
            Report("node " + node.name + ": endpoint " + paths.socketPath +
                   " was removed and cannot be re-created: " + std::strerror(errno));
        }
        node.endpointLost = true;
        return;
    }
    node.endpointLost = false;
    Report("node " + node.name + ": endpoint " + paths.socketPath + " was removed; re-created it");
}

void DeliveryLoop::ReadFrom(Inbound& inbound) {
    std::vector<void*> messages;
    const bool wasMidFrame = inbound.reader.MidFrame();
    const bool wasFramed = inbound.reader.Frames() != 0;
    const FrameReader::Status status = inbound.reader.ReadAvailable(inbound.fd.Get(), messages);
    // A new frame's clock starts at its first byte; until the first frame
    // is whole, the accept's clock runs on.
    if (wasFramed && (!messages.empty() || !wasMidFrame)) inbound.waitingSince = Clock::now();
    if (!wasFramed && !messages.empty()) inbound.waitingSince = Clock::now();
    // The ack goes out before anything is delivered, so it precedes every
    // reply on the connection; a sender that cannot take 4 bytes into an
    // empty socket is gone.
    if (inbound.reader.SawHello() && inbound.channel == nullptr && status == FrameReader::Status::kOpen) {
        auto channel = std::make_shared<ReplyChannel>(inbound.fd.Get());
        if (channel->SendAck()) {
            inbound.channel = std::move(channel);
        } else {
            channel->Detach();
            inbound.closing = true;
        }
    }
    for (void* message : messages) {
        // Recorded before the callback runs: it may reply at once.
        routes_.Record(inbound.channel, message);
        Deliver(inbound.node, message, 0);
    }
    if (status == FrameReader::Status::kOverBudget) {
        Report("node " + inbound.node->name + ": dropped a connection whose partial frame of " +
               std::to_string(inbound.reader.Held()) + " bytes would exceed the " +
               std::to_string(kMaxBufferedBytes >> 20) + " MiB budget for partial frames");
    }
    if (status != FrameReader::Status::kOpen) inbound.closing = true;
}

void DeliveryLoop::Run() {
    deliveryThread_.store(std::this_thread::get_id());
    rlimit limit {};
    connectionCap_ = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? ConnectionCapFor(limit.rlim_cur)
                         : kMaxConnections;
    std::vector<pollfd> fds;
    std::vector<NodePtr> listeners;
    int untilTickMs = kTickIntervalMs;
    int ticksUntilEndpointCheck = kEndpointCheckTicks;
    for (;;) {
        bool anyNode;
        {
            orvane::MutexLock lock(mutex_);
            if (worker_.stopping) break;
            inbound_.erase(std::remove_if(inbound_.begin(), inbound_.end(),
                                          [](const auto& inbound) { return !inbound->fd.Valid(); }),
                           inbound_.end());
            fds.clear();
            listeners.clear();
            fds.push_back(pollfd{worker_.wake.Get(), POLLIN, 0});
            for (const auto& inbound : inbound_) fds.push_back(pollfd{inbound->fd.Get(), POLLIN, 0});
            for (const auto& entry : nodes_) {
                // A resting listener is left out (fd -1 is ignored by poll)
                // but keeps its place, so the indices below stay aligned.
                const int fd = entry.second->acceptResting ? -1 : entry.second->listen.Get();
                fds.push_back(pollfd{fd, POLLIN, 0});
                listeners.push_back(entry.second);
            }
            anyNode = !nodes_.empty();
        }
        if (!anyNode) untilTickMs = kTickIntervalMs;
        const Clock::time_point before = Clock::now();
        const int ready = poll(fds.data(), fds.size(), anyNode ? untilTickMs : -1);
        const std::uint32_t waited = MillisecondsBetween(before, Clock::now());
        // The poll timeout, not the clock, decides that a tick is due: the
        // clock may be frozen or jump (tests run under a faked clock).
        const bool tickDue = anyNode && (ready == 0 || waited >= static_cast<std::uint32_t>(untilTickMs));
        if (tickDue) {
            untilTickMs = kTickIntervalMs;
        } else if (anyNode) {
            untilTickMs = std::max(1, untilTickMs - static_cast<int>(waited));
        }

        if (ready > 0) {
            if (fds[0].revents != 0) {
                DrainWakeFd(fds[0].fd);
                DeliverInjected();
            }
            const std::size_t inboundCount = fds.size() - 1 - listeners.size();
            for (std::size_t i = 0; i < inboundCount; ++i) {
                Inbound& inbound = *inbound_[i];
                if (fds[1 + i].revents == 0) continue;
                bool deleted;
                {
                    orvane::MutexLock lock(mutex_);
                    deleted = inbound.node->deleted;
                }
                if (deleted) {
                    inbound.closing = true;
                } else {
                    ReadFrom(inbound);
                }
            }
            orvane::MutexLock lock(mutex_);
            for (auto& inbound : inbound_) {
                if (inbound->closing) CloseInboundLocked(*inbound);
            }
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                const pollfd& entry = fds[1 + inboundCount + i];
                // The fd may have been closed (and its number reused) by
                // DeleteNode meanwhile; only a live node's listener is used.
                if (entry.revents != 0 && entry.fd >= 0 && !listeners[i]->deleted &&
                    listeners[i]->listen.Get() == entry.fd) {
                    AcceptLocked(listeners[i]);
                }
            }
        }
        if (tickDue) {
            TickNodes();
            const bool checkEndpoints = --ticksUntilEndpointCheck <= 0;
            if (checkEndpoints) ticksUntilEndpointCheck = kEndpointCheckTicks;
            orvane::MutexLock lock(mutex_);
            CloseTimedOutLocked(Clock::now());
            for (const auto& entry : nodes_) {
                entry.second->acceptResting = false;
                if (checkEndpoints) CheckEndpointLocked(*entry.second);
            }
        }
    }
    listeners.clear();
}

}  // namespace divize
