#include "PipeOutbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FrameReader.h"
#include "PipeNames.h"
#include "SystemNames.h"
#include "divize32/MessageFormat.h"

namespace divize {
namespace {

constexpr std::uint32_t kPrefixLength = 4;
constexpr ULONG_PTR kWakeKey = 0;
// How often the writer looks at idle connections.
constexpr DWORD kIdleCheckMs = 1000;
// Stop's flush gives up after this long without progress.
constexpr auto kFlushStall = std::chrono::milliseconds(1000);

// Opens the pipe for writing; waits up to kConnectWaitMs while every
// instance is busy. INVALID_HANDLE_VALUE with the error in *error.
HANDLE ConnectPipe(const std::string& path, DWORD* error) {
    const ULONGLONG deadline = GetTickCount64() + PipeOutbox::kConnectWaitMs;
    for (;;) {
        // FILE_READ_DATA only for PeekNamedPipe, which tells a receiver that
        // went away, READ_CONTROL for the pipe's owner; never GENERIC_WRITE,
        // whose FILE_CREATE_PIPE_INSTANCE bit a shared group's members are
        // not granted.
        HANDLE pipe = CreateFileA(path.c_str(),
                                  FILE_WRITE_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                  0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                  SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        *error = GetLastError();
        if (*error != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return INVALID_HANDLE_VALUE;
        if (!WaitNamedPipeA(path.c_str(), static_cast<DWORD>(deadline - now))) {
            const DWORD waitError = GetLastError();
            // Gone meanwhile, or still busy at the deadline.
            *error = waitError == ERROR_SEM_TIMEOUT ? ERROR_PIPE_BUSY : waitError;
            if (*error != ERROR_PIPE_BUSY || GetTickCount64() >= deadline) return INVALID_HANDLE_VALUE;
        }
    }
}

// True when the receiver's end of a connected pipe is gone.
bool ReceiverGone(HANDLE pipe) {
    DWORD available = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
           error == ERROR_INVALID_HANDLE;
}

}  // namespace

PipeOutbox::~PipeOutbox() { Stop(); }

bool PipeOutbox::Start() {
    {
        orvane::MutexLock lock(mutex_);
        if (running_ && !stopping_) return true;
    }
    orvane::MutexLock serial(lifecycle_);
    orvane::MutexLock lock(mutex_);
    if (running_) return !stopping_;
    if (!StartPinnedThread("writer thread", port_, pin_, thread_, [this] { Run(); })) return false;
    running_ = true;
    return true;
}

void PipeOutbox::Stop() {
    orvane::MutexLock serial(lifecycle_);
    {
        orvane::MutexLock lock(mutex_);
        if (!running_) return;
    }
    // Bounded flush: wait while the queues shrink.
    std::uint64_t last = 0;
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        {
            orvane::MutexLock lock(mutex_);
            if (!HasPendingLocked()) break;
            if (queuedTotal_ != last) {
                last = queuedTotal_;
                lastProgress = Clock::now();
            } else if (Clock::now() - lastProgress > kFlushStall) {
                break;
            }
        }
        Sleep(10);
    }
    {
        orvane::MutexLock lock(mutex_);
        stopping_ = true;
        for (auto& entry : all_) DropLocked(*entry.second);
        PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr);
    }
    thread_.join();
    {
        orvane::MutexLock lock(mutex_);
        ReapLocked();
        // A write whose cancellation never completed keeps its connection:
        // the system may still read from it.
        for (auto& entry : all_) (void)entry.second.release();
        all_.clear();
        byPath_.clear();
        refused_.Clear();
        CloseHandle(port_);
        port_ = nullptr;
        running_ = false;
        stopping_ = false;
    }
    // Outside mutex_: FreeLibrary takes the loader lock.
    pin_.Release();
}

bool PipeOutbox::Enqueue(void* message) {
    if (message == nullptr) return false;
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    // A receiver drops a connection that announces more than the frame cap,
    // so such a message could never arrive: refuse it here instead.
    if (total > FrameReader::kMaxFrameLength || !wire::IsWellFormed(message, total)) return false;
    const char* target = static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
    // A name qualified with this system is its node here; one of another
    // system names a pipe of its own, which exists only if some process
    // here registered it.
    const std::optional<std::string> found = PipePathFor(LocalForm(target).c_str());
    if (!found || !Start()) return false;
    const std::string& path = *found;

    orvane::MutexLock lock(mutex_);
    if (refused_.Refused(path)) return false;
    Connection* connection = nullptr;
    if (auto it = byPath_.find(path); it != byPath_.end()) {
        if (ReceiverGone(it->second->pipe)) {
            DropLocked(*it->second);
        } else if (it->second->queued >= kMaxQueuedPerConnection) {
            DropSlowReaderLocked(*it->second, "its queue is full");
            return false;
        } else {
            connection = it->second;
        }
    }
    if (connection == nullptr) {
        lock.Unlock();
        DWORD error = ERROR_SUCCESS;
        HANDLE pipe = ConnectPipe(path, &error);
        lock.Lock();
        if (pipe == INVALID_HANDLE_VALUE) {
            // Every instance stayed busy for the whole wait: a receiver that
            // does not take senders. Waiting again for each message would
            // hand the sender's time to it.
            if (error == ERROR_PIPE_BUSY) refused_.Refuse(path, "does not accept connections");
            return false;
        }
        if (std::string why; !ReceiverIsTrusted(pipe, why)) {
            CloseHandle(pipe);
            refused_.Refuse(path, why);
            return false;
        }
        if (!running_ || stopping_ || byPath_.count(path) != 0 || !MakeRoomLocked() ||
            CreateIoCompletionPort(pipe, port_, 1, 0) == nullptr) {
            // Another thread connected meanwhile (its connection is used;
            // ours closes), or there is no room.
            CloseHandle(pipe);
            if (auto it = byPath_.find(path); it != byPath_.end() && running_ && !stopping_) {
                connection = it->second;
            } else {
                return false;
            }
        } else {
            auto created = std::make_unique<Connection>();
            created->pipe = pipe;
            created->path = path;
            connection = created.get();
            all_.emplace(&created->overlapped, std::move(created));
            byPath_.emplace(path, connection);
        }
    }
    // The budget of all queues: the longest one (a receiver that does not
    // read) goes first; a message that cannot fit even then is refused.
    while (queuedTotal_ + kPrefixLength + total > kMaxQueuedTotal) {
        Connection* longest = nullptr;
        for (const auto& entry : byPath_) {
            if (longest == nullptr || entry.second->queued > longest->queued) longest = entry.second;
        }
        if (longest == nullptr || longest->queued == 0) return false;
        const bool ours = longest == connection;
        DropSlowReaderLocked(*longest, "the queues of all receivers are full");
        if (ours) return false;
    }
    auto* frame = static_cast<std::uint8_t*>(std::malloc(kPrefixLength + std::size_t{total}));
    if (frame == nullptr) return false;
    wire::PutU32(frame, 0, total);
    std::memcpy(frame + kPrefixLength, message, total);
    std::free(message);
    connection->frames.push_back(frame);
    connection->lengths.push_back(kPrefixLength + total);
    connection->queued += kPrefixLength + total;
    connection->lastUsed = Clock::now();
    queuedTotal_ += kPrefixLength + total;
    if (!connection->inFlight && !WriteLocked(*connection)) DropLocked(*connection);
    // Accepted all the same: as with a receiver that crashes after taking
    // the message, what was queued is lost with the connection.
    return true;
}

bool PipeOutbox::WriteLocked(Connection& connection) {
    if (connection.inFlight || connection.frames.empty() || connection.pipe == INVALID_HANDLE_VALUE) return true;
    const std::uint32_t length = connection.lengths.front();
    const std::uint8_t* frame = connection.frames.front();
    if (WriteFile(connection.pipe, frame + connection.written, length - connection.written, nullptr,
                  &connection.overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        connection.inFlight = true;  // a packet comes either way
        return true;
    }
    return false;
}

void PipeOutbox::OnCompletion(Connection& connection, DWORD error, DWORD bytes) {
    connection.inFlight = false;
    if (connection.pipe == INVALID_HANDLE_VALUE) return;  // dropped; reaped below
    if (error != ERROR_SUCCESS || connection.frames.empty()) {
        DropLocked(connection);
        return;
    }
    connection.written += bytes;
    if (connection.written >= connection.lengths.front()) {
        const std::uint32_t length = connection.lengths.front();
        std::free(connection.frames.front());
        connection.frames.pop_front();
        connection.lengths.pop_front();
        connection.queued -= length;
        queuedTotal_ -= length;
        connection.written = 0;
    }
    if (!WriteLocked(connection)) DropLocked(connection);
}

void PipeOutbox::DropLocked(Connection& connection) {
    if (connection.pipe != INVALID_HANDLE_VALUE) {
        if (connection.inFlight) CancelIoEx(connection.pipe, &connection.overlapped);
        CloseHandle(connection.pipe);
        connection.pipe = INVALID_HANDLE_VALUE;
    }
    // A pending write still reads the front frame: it is freed with the
    // connection (ReapLocked), the rest now.
    while (connection.frames.size() > (connection.inFlight ? 1u : 0u)) {
        std::free(connection.frames.back());
        connection.frames.pop_back();
        connection.lengths.pop_back();
    }
    queuedTotal_ -= connection.queued;
    connection.queued = 0;
    if (auto it = byPath_.find(connection.path); it != byPath_.end() && it->second == &connection) byPath_.erase(it);
}

void PipeOutbox::ReapLocked() {
    for (auto it = all_.begin(); it != all_.end();) {
        Connection& connection = *it->second;
        if (connection.pipe == INVALID_HANDLE_VALUE && !connection.inFlight) {
            for (std::uint8_t* frame : connection.frames) std::free(frame);
            it = all_.erase(it);
        } else {
            ++it;
        }
    }
}

void PipeOutbox::DropSlowReaderLocked(Connection& connection, const std::string& why) {
    refused_.Refuse(connection.path, "does not read: disconnected it with " + std::to_string(connection.queued) +
                                         " bytes queued unread (" + why + ")");
    DropLocked(connection);
}

bool PipeOutbox::MakeRoomLocked() {
    if (byPath_.size() < kMaxConnections) return true;
    Connection* victim = nullptr;
    for (const auto& entry : byPath_) {
        if (!entry.second->frames.empty()) continue;
        if (victim == nullptr || entry.second->lastUsed < victim->lastUsed) victim = entry.second;
    }
    if (victim == nullptr) return false;
    DropLocked(*victim);
    return true;
}

void PipeOutbox::CloseBrokenIdleLocked() {
    std::vector<Connection*> gone;
    for (const auto& entry : byPath_) {
        if (entry.second->frames.empty() && ReceiverGone(entry.second->pipe)) gone.push_back(entry.second);
    }
    for (Connection* connection : gone) DropLocked(*connection);
}

bool PipeOutbox::HasPendingLocked() const {
    for (const auto& entry : byPath_) {
        if (!entry.second->frames.empty()) return true;
    }
    return false;
}

void PipeOutbox::Run() {
    HANDLE port;
    {
        orvane::MutexLock lock(mutex_);
        port = port_;
    }
    ULONGLONG nextCheck = GetTickCount64() + kIdleCheckMs;
    for (;;) {
        DWORD timeout = kIdleCheckMs;
        {
            orvane::MutexLock lock(mutex_);
            ReapLocked();
            if (stopping_) {
                bool inFlight = false;
                for (const auto& entry : all_) inFlight = inFlight || entry.second->inFlight;
                if (!inFlight) return;
                // Cancelled writes complete promptly; a bounded wait keeps a
                // stop from hanging on one that does not.
                timeout = 2000;
            }
        }
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, timeout);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        orvane::MutexLock lock(mutex_);
        if (overlapped != nullptr) {
            if (const auto it = all_.find(overlapped); it != all_.end()) OnCompletion(*it->second, error, bytes);
        } else if (!ok && stopping_) {
            return;  // what is still in flight stays allocated (see Stop)
        }
        if (GetTickCount64() >= nextCheck) {
            nextCheck = GetTickCount64() + kIdleCheckMs;
            if (!stopping_) CloseBrokenIdleLocked();
        }
    }
}

}  // namespace divize
