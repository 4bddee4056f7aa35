/*
 * Wraps an unnamed manual-reset Win32 event: once Set, it stays signalled for every waiter until
 * Reset. Wait answers 1 only when the event is signalled before the timeout, and every method
 * answers 0 if creation failed.
 */
#include "framework/EventSemaphore.h"

EventSemaphore::EventSemaphore(int initialState)
    : handle_(CreateEventA(nullptr, TRUE, initialState != 0 ? TRUE : FALSE, nullptr)) {}

EventSemaphore::~EventSemaphore() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

int EventSemaphore::Set() {
    if (handle_ == nullptr) return 0;
    return SetEvent(handle_);
}

int EventSemaphore::Reset() {
    if (handle_ == nullptr) return 0;
    return ResetEvent(handle_) != 0 ? 1 : 0;
}

int EventSemaphore::Wait() {
    return Wait(INFINITE);
}

int EventSemaphore::Wait(DWORD timeoutMs) {
    if (handle_ == nullptr) return 0;
    return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}
