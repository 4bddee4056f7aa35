// MessageQueue.h - the process-wide library state behind the exported entries:
// the delivery loop, the outbox and the stored values of the optional entries.
// On Linux they are the local sockets (DeliveryLoop, Outbox) and, with
// DIVIZE_URL set, the fleet transport (NATS). On Windows they are named pipes
// (PipeDelivery receives, PipeOutbox sends); the fleet transport is not part
// of that build: with DIVIZE_URL set, every entry that would need it
// refuses, with a line on standard error.
//
// One static instance lives as long as the library is loaded. On Linux its
// destructor (at process exit or unload) stops and joins both threads, so a
// program that never calls TermApplication still ends cleanly. On Windows,
// while either thread runs the library holds a reference to itself
// (ModulePin.h), so a FreeLibrary without TermApplication leaves it loaded
// and the instance is destroyed only when there is nothing left to join;
// when the process ends, the system has ended the threads wherever they
// were and the instance is left as it is. Once the library is being
// unloaded, every entry refuses work.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "PipeDelivery.h"
#include "PipeOutbox.h"
#else
#include "DeliveryLoop.h"
#include "NatsTransport.h"
#include "Outbox.h"
#endif
#include "divize32/divize32.h"

namespace divize {

class MessageQueue {
public:
    // Null once the static instance has been destroyed.
    static MessageQueue* Instance();
    // True when the library is being unloaded because the process ends and
    // the system has ended its threads already (maybe in the middle of a
    // container update or holding a lock, with pipe I/O still landing in
    // their buffers): then nothing of the queue is torn down, waited for or
    // freed. Always false on Linux, where the threads are joined at exit.
    static bool ProcessIsEnding();

    MessageQueue() = default;
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    bool Start();
    // False when called on the delivery thread (from inside a callback).
    bool Stop();

#if !defined(_WIN32)
    // The transport, chosen once per process: NATS when DIVIZE_URL is set
    // and not empty, else the local sockets. Each call below goes to it.
    bool UsesNats();
#endif
    std::uint32_t CreateNode(const char* name, void* context, DivizeNodeCallback callback);
    bool DeleteNode(const char* name);
    bool NodeExists(std::uint32_t handle) { return delivery_.NodeExists(handle); }
    bool Enqueue(void* message);
#if !defined(_WIN32)
    // EnqueueRequestDirect (divize32.h): a request over the calling thread's
    // own connection to its target (DirectRequests.h), with *waitDescriptor
    // its descriptor; else Enqueue with *waitDescriptor -1.
    bool EnqueueDirect(void* message, std::int32_t* waitDescriptor);
#endif
    std::int32_t ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize, std::uint32_t timeoutMs);
    // See GetGlobalTimeout in divize32.h.
    std::uint32_t TimeoutFor(const char* targetName, std::uint32_t timeoutMs);

    std::atomic<std::uint32_t> globalTimeout{0};
    std::atomic<std::uint32_t> featureFlags{0};
    std::atomic<std::int32_t> useInputDesktop{0};

private:
    // ListNodes' answer when it comes from the fleet transport (or is a
    // refusal because that is asked for and missing); none for the local one.
    std::optional<std::int32_t> ListFleetNodes(const char* baseName, char* buffer, std::uint32_t bufferSize,
                                               std::uint32_t timeoutMs);
    // The names of the live local nodes of every process, or none (reported).
    static std::optional<std::vector<std::string>> ListLocalNodes();

#if defined(_WIN32)
    // True (after one line on standard error) when DIVIZE_URL asks for the
    // fleet transport, which this build does not have.
    bool FleetRequested();

    // Destroyed in reverse order: the delivery loop (whose callbacks may
    // enqueue) first, then the outbox.
    PipeOutbox outbox_;
    PipeDelivery delivery_;
    std::atomic<int> fleet_{0};  // 0 not looked at yet, 1 no, 2 requested
#else
    // Destroyed in reverse order: the NATS connection (whose handlers feed
    // the delivery loop) first, then the delivery loop (whose callbacks may
    // enqueue), then the outbox.
    Outbox outbox_;
    DeliveryLoop delivery_;
    NatsTransport nats_{delivery_};
    std::atomic<int> transport_{0};  // 0 not chosen yet, 1 sockets, 2 NATS
#endif
};

// The first non-loopback interface's MAC address in 8 bytes, zero-padded;
// all zero when there is none. Computed once; the block is static.
const std::uint8_t* LocalMacAddress();

}  // namespace divize
