/*
 * Wraps an unnamed Win32 mutex owned per thread, so Unlock must come from the locking thread. Lock
 * answers 1 only on WAIT_OBJECT_0, while TryLock also counts WAIT_ABANDONED, which grants
 * ownership too. Every method answers 0 if creation failed.
 */
#include "framework/MutexSemaphore.h"

MutexSemaphore::MutexSemaphore(int initialOwner)
    : handle_(CreateMutexA(nullptr, initialOwner != 0 ? TRUE : FALSE, nullptr)) {}

MutexSemaphore::~MutexSemaphore() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

int MutexSemaphore::Lock() {
    return Lock(INFINITE);
}

int MutexSemaphore::Lock(DWORD timeoutMs) {
    if (handle_ == nullptr) return 0;
    return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

int MutexSemaphore::TryLock() {
    if (handle_ == nullptr) return 0;
    const DWORD waited = WaitForSingleObject(handle_, 0);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED ? 1 : 0;
}

int MutexSemaphore::Unlock() {
    if (handle_ == nullptr) return 0;
    return ReleaseMutex(handle_);
}
