// ThreadSafety.h - clang's thread-safety attributes, and a mutex and scoped
// lock that carry them (std::mutex carries none), so that the compiler
// checks that guarded data is only touched with its mutex held.
//
// The macros expand to nothing on compilers without the attributes.
// clang checks them with -Wthread-safety (the thread-safety step of scripts/test).
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ORVANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORVANE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ORVANE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ORVANE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ORVANE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) ORVANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) ORVANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ORVANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace orvane {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for one scope; may release and take it again inside it,
// and waits on a condition variable with it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.Unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        held_ = false;
        mutex_.Unlock();
    }
    void Lock() ACQUIRE() {
        mutex_.Lock();
        held_ = true;
    }

    // Releases the mutex while it waits for `changed` and holds it again
    // when it returns, as std::condition_variable::wait does; the caller
    // re-checks its condition in a loop.
    void Wait(std::condition_variable& changed) {
        std::unique_lock<std::mutex> native(mutex_.mutex_, std::adopt_lock);
        changed.wait(native);
        native.release();
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace orvane
