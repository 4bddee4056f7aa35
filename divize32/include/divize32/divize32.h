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
//
// On Windows (DIVIZE32.DLL) the local transport is named pipes instead:
//  - A node is the pipe "\\.\pipe\divize\<scope>\<encoded name>"; the scope is
//    $DIVIZE_DIR (a namespace there, not a directory), else "g-<group>" with
//    $DIVIZE_GROUP, else "u-<user name>". Pipe names ignore case, so the
//    encoding escapes upper-case letters too; a pipe name longer than 256
//    characters cannot be a node. The pipe belongs to the process's account
//    and admits only it (and the $DIVIZE_GROUP group, without the right to
//    create instances of it) and no remote client. Without $DIVIZE_GROUP a
//    sender sends only to pipes its own account owns (another account may
//    create a pipe under any name), refusing one that is not for 5 s with a
//    line on standard error.
//  - A node also holds the mutex "Local\divize!<scope>!<encoded name>": a
//    name with a live holder is refused, and the system frees a crashed
//    holder's pipe and mutex, so its name is taken over.
//  - The same framing, frame checks, delivery thread, ticks and bounds as
//    the sockets; at most 128 senders per node (the one that has waited
//    longest for a frame makes room), and 8 pipe instances wait for new
//    senders, so senders arriving while a callback runs still connect.
//    ListSvcNodes lists the pipes, or, where the system cannot (Wine), the
//    claims of this session's nodes.
//  - While its threads run the library keeps itself loaded: FreeLibrary
//    without TermApplication leaves it loaded (its threads cannot be joined
//    under the loader lock); after TermApplication it unloads. When the
//    process ends without TermApplication, messages still queued behind a
//    write in progress are lost (the sockets' library sends them first).
//  - No fleet transport: with DIVIZE_URL set, InitApplication,
//    CreateSvcNode, EnqueueMessage and ListSvcNodes refuse, with a line on
//    standard error.
//
// Systems and names:
//  - Every process has a system name: DIVIZE_SYSTEM when set (not empty, at
//    most 253 bytes, no "::"), else the host name. A node created as "Name"
//    is "Name::<system>": reachable as "Name" from its own system and as
//    "Name::System" from everywhere. A name given qualified ("Name::System",
//    cut at the first "::") is registered as it stands, so one process can
//    stand in for many systems.
//  - System names are interned as 32-bit numbers, which is what the
//    contract's 32-bit values carry: LocalSysName() is the number of the
//    current system (1 for the one found at load time), SetLocalSysName(n)
//    makes an interned number current (1; 0 for an unknown number), and two
//    extra entries below give the texts. Nodes created afterwards take the
//    new system; existing nodes keep theirs.
//  - Local transport: a target qualified with this system's name is the
//    local node of its base name; any other qualified target is a node name
//    of its own, refused at once unless a process on this machine registered
//    that very name (as a simulation does).
//
// The fleet transport (NATS): DIVIZE_URL set and not empty selects it for
// the whole process, chosen at the first use of the library. Variables:
//   DIVIZE_URL             comma-separated nats:// or tls:// server URLs; a
//                          user and password may stand in a URL
//                          (nats://user:pass@host:4222); on a lost connection
//                          the library reconnects to any of them, for ever
//   DIVIZE_NATS_CREDS      a credentials file (user JWT and NKey seed)
//   DIVIZE_NATS_NKEY       a user NKey (public key), with
//   DIVIZE_NATS_NKEY_SEED  the file holding its seed
//   DIVIZE_NATS_CA         CA certificates (PEM) to verify the server; sets TLS
//   DIVIZE_NATS_CERT       client certificate chain (PEM), with
//   DIVIZE_NATS_KEY        its private key (PEM)
// Subjects, every token escaped (bytes outside [A-Za-z0-9_-], '.', '*',
// '>' and '%' included, become %XX):
//   divize.q.<system>.<base>   requests (even kinds) to node Base::System
//   divize.a.<system>.<base>   replies (odd kinds) to it
//   divize.l.<base>            ListSvcNodes's question
//   divize.i.<system>.>        inboxes of the processes of that system
// Behaviour with NATS:
//  - CreateSvcNode probes the node's subject first: a name answered by a
//    live node anywhere is refused, and so is a name whose subjects the
//    server refuses to these credentials (a line on standard error says so).
//  - EnqueueMessage publishes and flushes (one server round trip; the sends
//    of one process take turns, since the no-responders answer names no
//    message): 0 at once when the target's
//    subject has no subscriber (the server's no-responders answer), when
//    the connection is down (reconnecting), or when the message exceeds the
//    server's max_payload (frames stay within 16 MiB as well). An
//    unqualified source name is sent qualified with its node's system, so
//    replies find their way back. What arrives is checked like a frame on
//    a socket; what is not sound is dropped (reported on standard error).
//  - Reconnection: libnats reconnects to another server of the list and
//    subscribes every node again; a message that could not be sent meanwhile
//    is refused (the framework completes the request with its refusal
//    result), and a reply whose request was refused finds no pending
//    request and is dropped, never taken for another one's.
//  - Delivery: one delivery thread, ticks and callbacks as above; messages
//    from one sender to one node in order; all messages waiting for the
//    delivery thread within 32 MiB (beyond it they are dropped).
//  - GetGlobalTimeout gives a target on another system at least 5000 ms
//    (a reconnection to another server and the re-subscription fit in it).
#pragma once

#include <cstdint>

// QueueMessageAlloc/QueueMessageFree are exported by the real library and by
// its test variant without DeleteSvcNode; the required-only test variant
// builds with DIVIZE32_NO_LINKED_ENTRIES and lacks them.
// On Windows the library's .def file exports them (at ordinals 5 and 6).
#if defined(DIVIZE32_NO_LINKED_ENTRIES) || defined(_WIN32)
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
// timeoutMs, raised to at least 5000 for a target on another system when
// the fleet transport is in use.
std::uint32_t GetGlobalTimeout(const char* targetName, std::uint32_t timeoutMs);
// Stores the value and returns 1.
std::int32_t SetGlobalTimeout(std::uint32_t value);
// Makes the interned system number `value` current for nodes created
// afterwards: 1, or 0 (nothing changed) for an unknown number.
std::int32_t SetLocalSysName(std::uint32_t value);
// The number of the current system (see SysNameText).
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

// Extra entries, beyond the contract's (not in the lists below):
//
// The text of an interned system number (LocalSysName's value), valid while
// the library is loaded; null for an unknown number.
const char* SysNameText(std::uint32_t value);
// Interns `name` and makes it the current system; its number, or 0 when the
// name is empty, longer than 253 bytes or contains "::".
std::uint32_t SetLocalSysNameText(const char* name);
// Writes the qualified names ("Base::System") of the live nodes whose base
// name is baseName (a node registered as "Base" counts as "Base::<its
// system>"), in byte order, each followed by a NUL, then one more NUL.
// Returns the size in bytes of the whole list (1 for an empty one); when it
// exceeds bufferSize the buffer holds the whole names that fit and the final
// NUL, and a larger buffer may be passed again. 0 on failure (reason on
// standard error; baseName empty or containing "::" is one). The local
// transport lists its endpoint directory at once; NATS asks the fleet and
// waits at most timeoutMs: it ends at once when nobody listens, and 300 ms
// after the last answer otherwise.
std::int32_t ListSvcNodes(const char* baseName, char* buffer, std::uint32_t bufferSize, std::uint32_t timeoutMs);
//
// Direct replies (the local socket transport on Linux; elsewhere requests
// go the ordinary way). A sender that waits for its reply can have it come
// back on a connection of its own thread instead of through the delivery
// thread, which spares a thread wake-up on every round trip. Only a reply
// comes back that way, and it may overtake messages its sender sent to the
// waiting node the ordinary way before it.
//
// Sends a request (kind 0) like EnqueueMessage, over the calling thread's
// own connection to the target node, on which the receiver sends the reply
// back. 1: accepted (the library owns the message); *waitDescriptor is then
// the descriptor that becomes readable when something comes back on that
// connection (hand it to TakeDirectReply), or -1 when the request went the
// ordinary way (the target does not answer directly, this process already
// sends to it the ordinary way, the message is large, or the fleet transport
// is in use). 0: refused as by EnqueueMessage; the caller keeps the message.
std::int32_t EnqueueRequestDirect(void* message, std::int32_t* waitDescriptor);
// What has come back on the calling thread's connection with that
// descriptor, without waiting. 1: *reply is one whole reply (the caller
// releases it with QueueMessageFree); 0: nothing whole yet; -1: the
// connection has ended or is not one of this thread's (its descriptor is
// closed: wait on it no more).
std::int32_t TakeDirectReply(std::int32_t waitDescriptor, void** reply);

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
using ListSvcNodesFn = decltype(&ListSvcNodes);
using EnqueueRequestDirectFn = decltype(&EnqueueRequestDirect);
using TakeDirectReplyFn = decltype(&TakeDirectReply);
using SysNameTextFn = decltype(&SysNameText);
using SetLocalSysNameTextFn = decltype(&SetLocalSysNameText);
#undef DIVIZE32_DECLARE_POINTER_TYPE
