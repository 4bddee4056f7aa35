#include "PipeDelivery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "PipeNames.h"

namespace divize {
namespace {

// The completion key of the wake-up packets; instances use their address.
constexpr ULONG_PTR kWakeKey = 0;
// What the system keeps for a sender's unread bytes per instance.
constexpr DWORD kInboundPipeBuffer = 64u << 10;

void Report(const std::string& text) {
    std::fprintf(stderr, "divize32: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

PipeDelivery::~PipeDelivery() {
    // The thread cannot join itself; nothing else is left to stop then.
    if (OnDeliveryThread()) {
        thread_.detach();
        return;
    }
    Stop();
}

bool PipeDelivery::Start() {
    {
        orvane::MutexLock lock(mutex_);
        if (running_ && !stopping_) return true;
    }
    orvane::MutexLock serial(lifecycle_);
    orvane::MutexLock lock(mutex_);
    if (running_) return !stopping_;
    if (!StartPinnedThread("delivery thread", port_, pin_, thread_, [this] { Run(); })) return false;
    running_ = true;
    return true;
}

bool PipeDelivery::Stop() {
    if (OnDeliveryThread()) return false;
    orvane::MutexLock serial(lifecycle_);
    {
        orvane::MutexLock lock(mutex_);
        if (!running_) return true;
        stopping_ = true;
        for (auto& entry : nodes_) {
            entry.second->deleted = true;
            ReleaseNameLocked(*entry.second);
        }
        for (auto& entry : instances_) CloseLocked(*entry.second);
        Wake();
    }
    thread_.join();
    {
        orvane::MutexLock lock(mutex_);
        nodes_.clear();
        byHandle_.clear();
        ReapLocked();
        // An instance whose cancelled operation never completed stays
        // allocated: the system may still write into it.
        for (auto& entry : instances_) (void)entry.second.release();
        instances_.clear();
        CloseHandle(port_);
        port_ = nullptr;
        deliveryThread_.store(std::thread::id());
        running_ = false;
        stopping_ = false;
    }
    // Outside mutex_: FreeLibrary takes the loader lock.
    pin_.Release();
    return true;
}

void PipeDelivery::Wake() { PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }

bool PipeDelivery::ListenLocked(const NodePtr& node, bool first) {
    SECURITY_ATTRIBUTES* security = NodePipeSecurity();
    if (security == nullptr) return false;
    // Duplex although nothing is written to senders: their read access is
    // what lets them tell (PeekNamedPipe) that the node went away.
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    // The senders and the instances that wait for the next ones.
    HANDLE pipe = CreateNamedPipeA(node->pipePath.c_str(), openMode, pipeMode,
                                   static_cast<DWORD>(kMaxConnectionsPerNode + kWaitingInstances), 0,
                                   kInboundPipeBuffer, 0, security);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    if (CreateIoCompletionPort(pipe, port_, 0, 0) == nullptr) {
        const DWORD error = GetLastError();
        CloseHandle(pipe);
        SetLastError(error);
        return false;
    }
    // Kept among the instances even when the connect fails: instances are
    // destroyed on the delivery thread only (their readers share its budget).
    auto instance = std::make_unique<Instance>(budget_);
    Instance* raw = instance.get();
    raw->pipe = pipe;
    raw->node = node;
    instances_.emplace(&raw->overlapped, std::move(instance));
    DWORD error = ERROR_SUCCESS;
    if (ConnectNamedPipe(pipe, &raw->overlapped)) {
        raw->inFlight = true;  // completed at once; its packet is queued
    } else {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            raw->inFlight = true;
        } else if (error == ERROR_PIPE_CONNECTED) {
            // A sender came between the create and the connect: no packet
            // is queued for it, so post one.
            raw->inFlight = PostQueuedCompletionStatus(port_, 0, 1, &raw->overlapped) != 0;
            if (!raw->inFlight) error = GetLastError();
        }
    }
    if (!raw->inFlight) {
        CloseHandle(pipe);
        raw->pipe = INVALID_HANDLE_VALUE;
        SetLastError(error);
        return false;
    }
    ++node->waiting;
    return true;
}

bool PipeDelivery::FillWaitingLocked(const NodePtr& node) {
    while (node->waiting < kWaitingInstances) {
        if (!ListenLocked(node, false)) return node->waiting != 0;
    }
    return true;
}

std::uint32_t PipeDelivery::CreateNode(const char* name, void* context, DivizeNodeCallback callback) {
    if (callback == nullptr || name == nullptr) return 0;
    const std::optional<std::string> path = PipePathFor(name);
    if (!path || !Start()) return 0;

    orvane::MutexLock lock(mutex_);
    if (!running_ || stopping_ || nodes_.count(name) != 0) return 0;
    auto node = std::make_shared<Node>();
    node->name = name;
    node->pipePath = *path;
    node->context = context;
    node->callback = callback;
    const std::optional<std::string> claimName = ClaimNameFor(node->pipePath);
    SECURITY_ATTRIBUTES* security = NodePipeSecurity();  // null: reported already
    if (!claimName || security == nullptr) return 0;
    node->claim = CreateMutexA(security, FALSE, claimName->c_str());
    const DWORD claimError = GetLastError();
    if (node->claim == nullptr || claimError == ERROR_ALREADY_EXISTS) {
        if (node->claim != nullptr) CloseHandle(node->claim);
        node->claim = nullptr;
        // Taken by a live holder (whose claim another account may not even
        // open): refused quietly, as on the sockets.
        if (claimError != ERROR_ALREADY_EXISTS && claimError != ERROR_ACCESS_DENIED) {
            Report(DescribeError("node " + node->name + ": cannot claim its name as " + *claimName, claimError));
        }
        return 0;
    }
    if (!ListenLocked(node, true)) {
        const DWORD error = GetLastError();
        CloseHandle(node->claim);
        node->claim = nullptr;
        if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) {
            Report(DescribeError("node " + node->name + ": cannot create the pipe " + node->pipePath, error));
        }
        return 0;
    }
    FillWaitingLocked(node);  // the first one waits already
    const std::uint32_t handle = RegisterLocked(node);
    Wake();
    return handle;
}

bool PipeDelivery::DeleteNode(const char* name) {
    if (name == nullptr) return false;
    orvane::MutexLock lock(mutex_);
    const NodePtr node = UnregisterLocked(name);
    if (node == nullptr) return false;
    ReleaseNameLocked(*node);
    if (port_ != nullptr) Wake();
    WaitForCallbackLocked(lock, *node);
    return true;
}

void PipeDelivery::CloseLocked(Instance& instance) {
    if (instance.pipe == INVALID_HANDLE_VALUE) return;
    if (instance.inFlight) CancelIoEx(instance.pipe, &instance.overlapped);
    // Disconnecting first detaches the sender's handle from the instance,
    // so the name is free for the next holder whatever the sender does.
    if (instance.connected) DisconnectNamedPipe(instance.pipe);
    CloseHandle(instance.pipe);
    instance.pipe = INVALID_HANDLE_VALUE;
    if (instance.connected) {
        --instance.node->connected;
    } else {
        --instance.node->waiting;
    }
}

void PipeDelivery::ReleaseNameLocked(Node& node) {
    // Every instance is closed here, so the name is free when this returns.
    for (auto& entry : instances_) {
        if (entry.second->node.get() == &node) CloseLocked(*entry.second);
    }
    if (node.claim != nullptr) {
        CloseHandle(node.claim);
        node.claim = nullptr;
    }
}

void PipeDelivery::ReapLocked() {
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (it->second->pipe == INVALID_HANDLE_VALUE && !it->second->inFlight) {
            it = instances_.erase(it);
        } else {
            ++it;
        }
    }
}

bool PipeDelivery::ReadLocked(Instance& instance) {
    if (ReadFile(instance.pipe, instance.buffer, kReadChunk, nullptr, &instance.overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        instance.inFlight = true;  // a packet comes either way
        return true;
    }
    CloseLocked(instance);
    return false;
}

bool PipeDelivery::EvictOneLocked(const Node& node, const Instance* newcomer) {
    Instance* victim = nullptr;
    int victimClass = 3;
    for (const auto& entry : instances_) {
        Instance& candidate = *entry.second;
        if (candidate.node.get() != &node || !candidate.connected || candidate.pipe == INVALID_HANDLE_VALUE ||
            &candidate == newcomer) {
            continue;
        }
        const bool framed = candidate.reader.Frames() != 0;
        const int cls = !framed ? 0 : candidate.reader.MidFrame() ? 2 : 1;
        if (victim == nullptr || cls < victimClass ||
            (cls == victimClass && candidate.waitingSince < victim->waitingSince)) {
            victim = &candidate;
            victimClass = cls;
        }
    }
    if (victim == nullptr) return false;
    CloseLocked(*victim);
    return true;
}

void PipeDelivery::OnCompletion(Instance* instance, DWORD error, DWORD bytes) {
    const bool ok = error == ERROR_SUCCESS;
    orvane::MutexLock lock(mutex_);
    instance->inFlight = false;
    if (instance->pipe == INVALID_HANDLE_VALUE || instance->node->deleted || stopping_) {
        CloseLocked(*instance);
        return;
    }
    const NodePtr node = instance->node;
    if (!instance->connected) {
        if (!ok && error != ERROR_PIPE_CONNECTED) {
            // The sender went away before the connect was seen; another
            // instance waits in its place.
            CloseLocked(*instance);
        } else {
            --node->waiting;
            instance->connected = true;
            ++node->connected;
            instance->waitingSince = Clock::now();
            // The system refuses instances beyond the node's cap; the one
            // that has waited longest for a frame makes room (never the
            // newcomer, the sender most likely about to send).
            if (node->connected >= kMaxConnectionsPerNode) EvictOneLocked(*node, instance);
            ReadLocked(*instance);
        }
        if (!FillWaitingLocked(node)) {
            if (!node->listenLost) {
                Report(DescribeError("node " + node->name + ": cannot wait for senders on " + node->pipePath +
                                         " (retried on every tick)",
                                     GetLastError()));
            }
            node->listenLost = true;
        } else {
            node->listenLost = false;
        }
        return;
    }
    if (!ok) {
        CloseLocked(*instance);  // the sender is gone
        return;
    }
    if (bytes == 0) {
        ReadLocked(*instance);
        return;
    }
    lock.Unlock();
    // Only this thread touches the reader and the buffer; nothing of the
    // instance is freed while it runs (see ReapLocked's callers).
    std::vector<void*> messages;
    const bool wasMidFrame = instance->reader.MidFrame();
    const bool wasFramed = instance->reader.Frames() != 0;
    const FrameReader::Status status = instance->reader.Feed(instance->buffer, bytes, messages);
    if ((wasFramed && (!messages.empty() || !wasMidFrame)) || (!wasFramed && !messages.empty())) {
        instance->waitingSince = Clock::now();
    }
    for (void* message : messages) Deliver(node, message, 0);
    if (status == FrameReader::Status::kOverBudget) {
        Report("node " + node->name + ": dropped a connection whose partial frame of " +
               std::to_string(instance->reader.Held()) + " bytes would exceed the " +
               std::to_string(kMaxBufferedBytes >> 20) + " MiB budget for partial frames");
    }
    lock.Lock();
    if (status != FrameReader::Status::kOpen || instance->pipe == INVALID_HANDLE_VALUE || node->deleted) {
        CloseLocked(*instance);
        return;
    }
    ReadLocked(*instance);
}

void PipeDelivery::Tick() {
    TickNodes();
    orvane::MutexLock lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto& entry : instances_) {
        Instance& instance = *entry.second;
        if (!instance.connected || instance.pipe == INVALID_HANDLE_VALUE) continue;
        const bool waitingForFrame = instance.reader.Frames() == 0 || instance.reader.MidFrame();
        if (waitingForFrame && now - instance.waitingSince > kFrameTimeout) CloseLocked(instance);
    }
    for (auto& entry : nodes_) {
        const NodePtr& node = entry.second;
        if (node->waiting >= kWaitingInstances || node->deleted) continue;
        if (FillWaitingLocked(node)) node->listenLost = false;
    }
}

void PipeDelivery::Run() {
    deliveryThread_.store(std::this_thread::get_id());
    HANDLE port;
    {
        orvane::MutexLock lock(mutex_);
        port = port_;
    }
    Clock::time_point nextTick = Clock::now() + std::chrono::milliseconds(kTickIntervalMs);
    for (;;) {
        bool anyNode;
        {
            orvane::MutexLock lock(mutex_);
            ReapLocked();
            if (stopping_) {
                bool inFlight = false;
                for (const auto& entry : instances_) inFlight = inFlight || entry.second->inFlight;
                if (!inFlight) break;
            }
            anyNode = !nodes_.empty();
        }
        const Clock::time_point now = Clock::now();
        if (!anyNode) nextTick = now + std::chrono::milliseconds(kTickIntervalMs);
        DWORD timeout = INFINITE;
        if (anyNode) timeout = nextTick <= now ? 0 : MillisecondsBetween(now, nextTick);
        {
            orvane::MutexLock lock(mutex_);
            // Cancelled operations complete promptly; a bounded wait keeps a
            // stop from hanging on one that does not.
            if (stopping_) timeout = 2000;
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, timeout);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (overlapped != nullptr) {
            Instance* instance = nullptr;
            {
                orvane::MutexLock lock(mutex_);
                if (const auto it = instances_.find(overlapped); it != instances_.end()) instance = it->second.get();
            }
            if (instance != nullptr) OnCompletion(instance, error, bytes);
        } else if (!ok) {
            orvane::MutexLock lock(mutex_);
            if (stopping_) break;  // what is still in flight stays allocated (see Stop)
        }
        if (anyNode && Clock::now() >= nextTick) {
            nextTick = Clock::now() + std::chrono::milliseconds(kTickIntervalMs);
            Tick();
        }
    }
}

}  // namespace divize
