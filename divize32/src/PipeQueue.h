// PipeQueue.h - the process-wide library state behind the exported entries
// on Windows: the same MessageQueue as MessageQueue.h, over named pipes
// (PipeDelivery receives, PipeOutbox sends). The fleet transport (NATS) is
// not part of the Windows build: with DIVIZE_URL set, every entry that
// would need it refuses, with a line on standard error.
//
// One static instance lives as long as the library is loaded. While either
// thread runs, the library holds a reference to itself (ModulePin.h), so a
// FreeLibrary without TermApplication leaves it loaded and the unload
// happens only when there is nothing left to join; when the process ends,
// the instance is left as it is (PipeQueue.cpp). Once the library is
// being unloaded, every entry refuses work.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "PipeDelivery.h"
#include "PipeOutbox.h"
#include "divize32/divize32.h"

namespace divize {

class MessageQueue {
public:
    // Null once the static instance has been destroyed.
    static MessageQueue* Instance();

    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    bool Start();
    // False when called on the delivery thread (from inside a callback).
    bool Stop();

    std::uint32_t CreateNode(const char* name, void* context, DivizeNodeCallback callback);
    bool DeleteNode(const char* name);
    bool NodeExists(std::uint32_t handle) { return delivery_.NodeExists(handle); }
    bool Enqueue(void* message);
    std::int32_t ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize, std::uint32_t timeoutMs);
    std::uint32_t TimeoutFor(const char* targetName, std::uint32_t timeoutMs);

    std::atomic<std::uint32_t> globalTimeout{0};
    std::atomic<std::uint32_t> featureFlags{0};
    std::atomic<std::int32_t> useInputDesktop{0};

private:
    // True (after one line on standard error) when DIVIZE_URL asks for the
    // fleet transport, which this build does not have.
    bool FleetRequested();

    // Destroyed in reverse order: the delivery loop (whose callbacks may
    // enqueue) first, then the outbox.
    PipeOutbox outbox_;
    PipeDelivery delivery_;
    std::atomic<int> fleet_{0};  // 0 not looked at yet, 1 no, 2 requested
};

// The first non-loopback adapter's MAC address in 8 bytes, zero-padded;
// all zero when there is none. Computed once; the block is static.
const std::uint8_t* LocalMacAddress();

}  // namespace divize
