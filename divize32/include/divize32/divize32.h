// divize32.h - the entries of the message-queue library DIVIZE32.
//
// The framework binds every entry except QueueMessageAlloc/QueueMessageFree
// by name at run time (LoadLibraryA + GetProcAddress); those two are linked
// when the program is loaded. Each entry is declared once below; the
// pointer types the binding casts looked-up addresses to (<Entry>Fn) and the
// lists of entries (DIVIZE32_REQUIRED_ENTRIES, DIVIZE32_OPTIONAL_ENTRIES) are
// derived from those declarations, so the library, its binding and its tests
// cannot disagree about a shape.
//
// Messages are buffers in the queue message format (divize32/MessageFormat.h).
// A buffer from AllocateMessage or QueueMessageAlloc may be released through
// FreeMessage or QueueMessageFree (all four are malloc/free-compatible).
//
// What the library does:
//  - A node is a Unix-domain stream socket "<encoded name>.sock" guarded by
//    an flock'ed "<encoded name>.lock" in the endpoint directory: $DIVIZE_DIR,
//    else $XDG_RUNTIME_DIR/divize, else /tmp/divize-<uid>. The directory must
//    belong to the user with mode 0700, or, when $DIVIZE_GROUP names a group,
//    have that group with mode 0770 or 2770 (and the user own it or be in
//    the group); a missing one is created so. Sockets and lock files are
//    0600 (0660 and the group when shared) whatever the umask. Any other
//    directory is refused with a line on standard error. Endpoint files
//    removed under a running node are re-created within about a second.
//  - What a peer can hold is bounded (connections by the descriptor limit,
//    5 s to send a whole frame, frames of at most 16 MiB, shared budgets for
//    partial frames and unsent messages; a receiver that does not read is
//    disconnected and reported on standard error): see DeliveryLoop.h and
//    Outbox.h.
//  - Names are byte strings; every byte outside [A-Za-z0-9_.-] (and a dot
//    that would start the file name or follow another dot) is escaped as
//    %XX. A name that is empty or whose socket path would not fit sun_path
//    cannot be a node: CreateSvcNode and EnqueueMessage refuse it.
//  - One delivery thread per process calls every node's callback: messages
//    in the order each sender enqueued them, and a timer tick about every
//    100 ms. One writer thread per process sends accepted messages, so
//    EnqueueMessage never waits for a receiver.
//  - Threads are started by InitApplication (or lazily by CreateSvcNode and
//    EnqueueMessage) and stopped and joined by TermApplication, or at process
//    exit / unload when TermApplication was never called.
#pragma once

#include <cstdint>

// QueueMessageAlloc/QueueMessageFree are exported by the real library and by
// its test variant without DeleteSvcNode; the required-only test variant
// builds with DIVIZE32_NO_LINKED_ENTRIES and lacks them.
#if defined(DIVIZE32_NO_LINKED_ENTRIES)
#define DIVIZE32_LINKED_ENTRY
#else
#define DIVIZE32_LINKED_ENTRY __attribute__((visibility("default")))
#endif

extern "C" {

// Called for every message addressed to a node (message non-null; the
// callback owns it and releases it with QueueMessageFree; value is 0) and for
// every timer tick (message null; value = milliseconds since the node's
// previous tick, or since its creation for the first one). Always called on
// the library's delivery thread, never for a node whose DeleteSvcNode has
// returned. Returns 0.
typedef std::int32_t (*DivizeNodeCallback)(void* context, void* message, std::uint32_t value);

// Starts the library's threads; idempotent; returns 1 (0 only when the
// threads cannot be started).
std::int32_t InitApplication();
// Stops and joins the threads, after a bounded attempt to send what was
// accepted, and removes the endpoints of nodes still registered. Returns 1;
// 0 when called from inside a callback (the delivery thread cannot join
// itself).
std::int32_t TermApplication();
// malloc(size) (at least 1 byte), or null.
void* AllocateMessage(std::uint32_t size);
// free(message); null is ignored.
void FreeMessage(void* message);
// 1: the message was well formed and a node of its target name exists; the
// library owns the message and delivers it asynchronously. 0: malformed,
// unencodable target name, or no such node; the caller still owns it.
std::int32_t EnqueueMessage(void* message);
// 1 when the value is the handle of a live node of this process, else 0.
std::int32_t SvcNodeExists(std::uint32_t value);
// Registers a node; returns its non-zero handle, or 0 when the name is taken
// by a live node (in any process), cannot be encoded, or the endpoint
// directory is unusable. An endpoint left by a crashed process is taken over.
std::uint32_t CreateSvcNode(const char* name, void* context, DivizeNodeCallback callback);
// Unregisters a node and removes its endpoint. When it returns, no callback
// of that node runs or will run (from another thread it waits for a running
// one; from inside a callback it returns at once). 1, or 0 for an unknown name.
std::int32_t DeleteSvcNode(const char* name);
// Returns timeoutMs unchanged.
std::uint32_t GetGlobalTimeout(const char* targetName, std::uint32_t timeoutMs);
// Setters store the value and return 1; getters return the stored value.
std::int32_t SetGlobalTimeout(std::uint32_t value);
std::int32_t SetLocalSysName(std::uint32_t value);
std::uint32_t LocalSysName();
// EnqueueMessage(message); the flag is not used.
std::int32_t EnqueueMessage2(void* message, std::int32_t flag);
// Eight bytes: the first non-loopback interface's MAC address, zero-padded
// (all zero when there is none). The block lives as long as the library.
const std::uint8_t* Queue32LocalMACAddr();
// A value derived from the MAC address, stable for the machine.
std::uint32_t KovLocalUniqueID();
// 0 when EnqueueMessage accepted the message, 1 when it refused it.
std::int32_t EnqueueMessage4(void* message, std::int32_t flag);
// Stores the flag; returns 1.
std::int32_t KovUseInputDesktop(std::int32_t flag);
std::int32_t Queue32SetFeatureFlags(std::uint32_t flags);
std::uint32_t Queue32GetFeatureFlags();

// Linked at load time (ordinals 5 and 6 on the original platform).
DIVIZE32_LINKED_ENTRY void* QueueMessageAlloc(std::uint32_t size);
DIVIZE32_LINKED_ENTRY void QueueMessageFree(void* message);

}  // extern "C"

// The entries the binding looks up by name, as X(Entry, member): the entry's
// name and the binding's member for it. A bind fails without a required one.
#define DIVIZE32_REQUIRED_ENTRIES(X)                                                          \
    X(InitApplication, initApplication) X(TermApplication, termApplication)                   \
    X(AllocateMessage, allocateMessage) X(FreeMessage, freeMessage)                           \
    X(EnqueueMessage, enqueueMessage) X(SvcNodeExists, svcNodeExists)                         \
    X(CreateSvcNode, createSvcNode) X(DeleteSvcNode, deleteSvcNode)
#define DIVIZE32_OPTIONAL_ENTRIES(X)                                                          \
    X(GetGlobalTimeout, getGlobalTimeout) X(SetGlobalTimeout, setGlobalTimeout)               \
    X(SetLocalSysName, setLocalSysName) X(LocalSysName, localSysName)                         \
    X(EnqueueMessage2, enqueueMessage2) X(Queue32LocalMACAddr, queue32LocalMACAddr)           \
    X(KovLocalUniqueID, kovLocalUniqueID) X(EnqueueMessage4, enqueueMessage4)                 \
    X(KovUseInputDesktop, kovUseInputDesktop)                                                 \
    X(Queue32SetFeatureFlags, queue32SetFeatureFlags)                                         \
    X(Queue32GetFeatureFlags, queue32GetFeatureFlags)

// <Entry>Fn: the pointer type of each entry.
#define DIVIZE32_DECLARE_POINTER_TYPE(entry, member) using entry##Fn = decltype(&entry);
DIVIZE32_REQUIRED_ENTRIES(DIVIZE32_DECLARE_POINTER_TYPE)
DIVIZE32_OPTIONAL_ENTRIES(DIVIZE32_DECLARE_POINTER_TYPE)
#undef DIVIZE32_DECLARE_POINTER_TYPE
