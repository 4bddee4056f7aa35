// Thread identifiers, the tick count and the per-thread message queues.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/Fatal.h"
#include "internal/Errors.h"
#include "internal/KernelObject.h"

namespace {

// Thread-safety: messages and descriptorWait are guarded by mutex; wakeFd
// is created by the owner under mutex and closed by the destructor only.
struct MessageQueue {
    MessageQueue() = default;
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    ~MessageQueue() {
        if (wakeFd >= 0) close(wakeFd);
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MSG> messages;
    // While the owner waits in MsgWaitForDescriptor, a post wakes it through
    // this eventfd instead of the condition variable.
    bool descriptorWait = false;
    bool signalled = false;  // wakeFd was written since the owner last read it
    int wakeFd = -1;
};

void DrainEventFd(int fd) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// Thread-safety: queues and ownerGuarded are guarded by mutex.
struct QueueRegistry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
    // Threads whose queue is dropped by their own exit guard. A queue created
    // by a poster for a thread that never waits has no guard; it is dropped
    // once that thread is found gone (see DropQueuesOfEndedThreads).
    std::unordered_map<DWORD, bool> ownerGuarded;
};

// Lives for the whole process: library threads may post while static
// objects are being destroyed.
QueueRegistry& Registry() {
    static QueueRegistry* const registry = new QueueRegistry;
    return *registry;
}

// True while the thread is a live thread of this process.
bool ThreadIsAlive(DWORD threadId) {
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(threadId), 0) == 0) return true;
    return errno != ESRCH;
}

// Releases, at thread exit, the queue of a thread that waited for messages.
struct QueueExitGuard {
    DWORD threadId = 0;
    ~QueueExitGuard() {
        if (threadId == 0) return;
        QueueRegistry& registry = Registry();
        std::shared_ptr<MessageQueue> dropped;   // destroyed outside the lock
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.queues.find(threadId);
        if (found != registry.queues.end()) {
            dropped = std::move(found->second);
            registry.queues.erase(found);
        }
        registry.ownerGuarded.erase(threadId);
    }
};

thread_local QueueExitGuard queueExitGuard;

// Called with registry.mutex held.
void DropQueuesOfEndedThreads(QueueRegistry& registry) {
    for (auto it = registry.ownerGuarded.begin(); it != registry.ownerGuarded.end();) {
        if (!it->second && !ThreadIsAlive(it->first)) {
            registry.queues.erase(it->first);
            it = registry.ownerGuarded.erase(it);
        } else {
            ++it;
        }
    }
}

// The queue found last by OwnQueue on this thread, and for which thread
// (a forked child's thread has another id and finds its own).
struct CachedQueue {
    DWORD threadId = 0;
    std::shared_ptr<MessageQueue> queue;
};
thread_local CachedQueue cachedQueue;

std::shared_ptr<MessageQueue> OwnQueue() {
    const DWORD self = GetCurrentThreadId();
    // Once guarded, a thread's queue stays in the registry until the thread
    // ends: no need to look it up under the registry's lock again.
    if (cachedQueue.threadId == self && cachedQueue.queue) return cachedQueue.queue;
    QueueRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& queue = registry.queues[self];
    if (!queue) queue = std::make_shared<MessageQueue>();
    bool& guarded = registry.ownerGuarded[self];
    if (!guarded) {
        guarded = true;
        queueExitGuard.threadId = self;
    }
    cachedQueue.threadId = self;
    cachedQueue.queue = queue;
    return queue;
}

}  // namespace

namespace {

// The calling thread's id, once asked for; 0 until then. A forked child's
// one thread has an id of its own: it forgets the value it inherited.
thread_local DWORD cachedThreadId = 0;

void ForgetThreadIdInChild() { cachedThreadId = 0; }

[[maybe_unused]] const int forgetRegistered = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);

}  // namespace

DWORD GetCurrentThreadId() {
    // Asked for on every lock, send and wait of the messaging path: one
    // system call each time would be most of what such a step costs.
    if (cachedThreadId == 0) cachedThreadId = static_cast<DWORD>(gettid());
    return cachedThreadId;
}

DWORD GetTickCount() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) win32_internal::Fatal("clock_gettime", errno);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);   // wraps at 2^32 like the Windows count
}

BOOL GetMessageA(MSG* msg, HWND /*hwnd*/, UINT /*filterMin*/, UINT /*filterMax*/) {
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto queue = OwnQueue();
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->arrived.wait(lock, [&] { return !queue->messages.empty(); });
    *msg = queue->messages.front();
    queue->messages.pop_front();
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    if (threadId == 0) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    std::shared_ptr<MessageQueue> queue;
    {
        QueueRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.queues.find(threadId);
        if (found != registry.queues.end()) {
            queue = found->second;
        } else {
            if (threadId != GetCurrentThreadId() && !ThreadIsAlive(threadId)) {
                SetLastError(ERROR_INVALID_THREAD_ID);
                return FALSE;
            }
            DropQueuesOfEndedThreads(registry);
            queue = std::make_shared<MessageQueue>();
            registry.queues.emplace(threadId, queue);
            registry.ownerGuarded.emplace(threadId, false);
        }
    }
    bool viaDescriptor = false;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->messages.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount()});
        viaDescriptor = queue->descriptorWait;
        if (viaDescriptor) queue->signalled = true;
    }
    if (viaDescriptor) {
        // The queue (and so its eventfd) lives while this reference does.
        const std::uint64_t one = 1;
        while (write(queue->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    } else {
        queue->arrived.notify_one();
    }
    return TRUE;
}

DWORD MsgWaitForDescriptor(int descriptor, DWORD timeoutMs) {
    if (descriptor < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    auto queue = OwnQueue();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    for (;;) {
        int wakeFd;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            if (!queue->messages.empty()) return WAIT_OBJECT_0 + 1;
            if (queue->wakeFd < 0) {
                queue->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (queue->wakeFd < 0) {
                    SetLastError(win32_internal::ErrorFromErrno(errno));
                    return WAIT_FAILED;
                }
            }
            // A signal left by a post that came as the previous wait ended.
            if (queue->signalled) {
                DrainEventFd(queue->wakeFd);
                queue->signalled = false;
            }
            queue->descriptorWait = true;
            wakeFd = queue->wakeFd;
        }
        int waitMs = -1;
        if (timeoutMs != INFINITE) {
            // Relative waits only: the clock may be faked.
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            waitMs = static_cast<int>(std::clamp<long long>(static_cast<long long>(timeoutMs) - spent, 0, INT_MAX));
        }
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, waitMs);
        const int error = errno;
        bool messageWaits;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->descriptorWait = false;
            if (fds[1].revents != 0) {
                // A post may still write after this: the next wait drains
                // that when it sees it.
                DrainEventFd(wakeFd);
                queue->signalled = false;
            }
            messageWaits = !queue->messages.empty();
        }
        if (ready < 0) {
            if (error == EINTR) continue;
            SetLastError(win32_internal::ErrorFromErrno(error));
            return WAIT_FAILED;
        }
        if (fds[0].revents != 0) return WAIT_OBJECT_0;
        if (messageWaits) return WAIT_OBJECT_0 + 1;
        if (ready == 0) return WAIT_TIMEOUT;
        // Only a stale signal: wait on.
    }
}

void PostQuitMessage(int exitCode) {
    PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

BOOL TranslateMessage(const MSG* /*msg*/) { return FALSE; }

LRESULT DispatchMessageA(const MSG* /*msg*/) { return 0; }
