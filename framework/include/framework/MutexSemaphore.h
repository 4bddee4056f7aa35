// MutexSemaphore.h - owner of one unnamed Windows mutex.
//
// The mutex is recursive: the owning thread may lock it again and unlocks
// once per lock. When the mutex could not be created every operation does
// nothing and returns 0.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include "sync/ThreadSafety.h"
#include "win32/win32.h"

class CAPABILITY("mutex") MutexSemaphore {
public:
    explicit MutexSemaphore(int initialOwner = 0);
    virtual ~MutexSemaphore();

    MutexSemaphore(const MutexSemaphore&) = delete;
    MutexSemaphore& operator=(const MutexSemaphore&) = delete;

    // 1 when acquired normally; 0 otherwise, also when acquired from an owner
    // that ended without unlocking (the caller then owns it all the same).
    int Lock() ACQUIRE();
    // May time out, so the analysis does not follow it.
    int Lock(DWORD timeoutMs);
    // 1 when acquired without waiting (also from an owner that ended
    // without unlocking), 0 when another thread holds it.
    int TryLock() TRY_ACQUIRE(1);
    int Unlock() RELEASE();
    int IsValid() const { return handle_ != nullptr ? 1 : 0; }

private:
    HANDLE handle_;
};

// Holds a MutexSemaphore for one scope, so that an early return or an
// exception never leaves it locked.
class SCOPED_CAPABILITY MutexSemaphoreLock {
public:
    explicit MutexSemaphoreLock(MutexSemaphore& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    // Takes over a lock the caller already holds (from TryLock).
    struct Adopt {};
    MutexSemaphoreLock(MutexSemaphore& mutex, Adopt) REQUIRES(mutex) : mutex_(mutex) {}
    ~MutexSemaphoreLock() RELEASE() { mutex_.Unlock(); }
    MutexSemaphoreLock(const MutexSemaphoreLock&) = delete;
    MutexSemaphoreLock& operator=(const MutexSemaphoreLock&) = delete;

private:
    MutexSemaphore& mutex_;
};
