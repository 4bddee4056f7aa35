// ServiceNode.h - one named endpoint on the message-queue library.
//
// An application derives from ServiceNode, overrides HandleCommand (and the
// other hooks it needs), constructs one node per name and calls Run on the
// thread that serves it. Construction binds the library on first use and
// registers the node with CreateSvcNode; from then on the library hands
// every message and timer tick to NodeMessageCallback on its delivery
// thread. A node can also send requests (SendCommand and its forms) and
// answer a kept request later (SendReply).
//
// Threads. Before Run starts and after it ends, the callback's work (the
// hooks included) runs on the library's thread. While Run runs, the work
// goes to the Run thread: the library's thread leaves each message in the
// node's inbox and wakes the Run thread with a thread message; Run's loop and
// the waiting loop of a synchronous send on that thread take it from there.
// So a hook that runs long, or waits for a reply, holds up only its own node,
// and replies and ticks reach a synchronous sender on the Run thread while it
// waits (re-entrantly: the locks are recursive). Kinds 2 and 4 are still
// acknowledged on the library's thread. What waits in the inbox is bounded
// (kMaxWaiting* below): a request beyond is answered at once with result
// kResultRefused without reaching HandleCommand, and senders are served in
// turn, least recently served first.
//
// Quick requests. A request whose code the node declares quick
// (IsQuickCommand) is answered on the library's thread itself, sparing the
// hand-off to the Run thread, when that is where the inbox would have put
// it next: the dispatch lock is free (no HandleCommand, reply or replay of
// the node runs on any thread), nothing is held back, and no request of the
// node waits in the inbox or is being processed from it. Otherwise it goes
// through the inbox like any other. Either way the requests of one sender
// are handled in the order they arrived, one at a time, and the inbox's
// bounds and order of service are those above. While a quick request is
// handled, the library delivers nothing else to this process (its other
// nodes included), and a synchronous send made by its HandleCommand is one
// that nobody serves (below): a node declares quick only what neither waits
// nor runs long. The base declares nothing quick.
//
// Direct replies. A synchronous send that pumps its thread's messages
// (SendCommandAndWait, not nested in another wait on the same thread) asks
// the library to send the request over a connection of the thread's own and
// to let the reply come back on it (where the library and the receiver can;
// otherwise it goes the ordinary way). The waiting thread then reads that
// reply itself and completes the request on its own thread (OnComplete runs
// there), whether or not Run runs elsewhere, while it still takes its other
// thread messages (the inbox's among them) as they come. Such a reply may
// overtake messages its sender sent to this node the ordinary way.
//
// A synchronous send that nobody could serve while it waits (made inside a
// callback that runs on the library's thread, or waiting on an event on the
// Run thread of its own node) waits at most the Command's timeoutMs and then
// completes with kResultTimedOut.
//
// Locks: pendingLock guards pendingList, its records, their timeouts and the
// timer countdown (the whole tick pass runs under it); dispatchLock guards
// deferredList and serialises HandleCommand, reply building, SendReply and
// the replay of held-back requests. Both are recursive and taken by scoped
// guards. The framework never takes one while holding the other; user code
// called under a lock may.
//
// Failures inside the callback. No exception leaves NodeMessageCallback:
// an exception from a hook (HandleCommand, OnTimer, HandleRawMessage) or an
// allocation failure (std::bad_alloc) while a message is processed drops
// that message, unanswered, with one line on standard error; locks taken on
// the way are released and the message is freed. The node keeps serving;
// the sender of a dropped request times out. An exception from a Command's
// OnComplete is reported the same way and the completion goes on (waiter
// woken, auto-delete honoured). Operations the application calls (the
// constructor, SendCommand, SendReply, SetReady, Run) let std::bad_alloc
// reach their caller, with nothing half linked and no message leaked. (The
// whole out-of-memory rule: docs/reliability.md, "Out of memory".)
//
// A derived class is registered before its own constructor runs. A class
// that must finish constructing before it handles requests constructs the
// node with ready = 0 and lets Run make it ready; its destructor should call
// Disconnect() first, so that no callback reaches a half-destroyed object.
//
// Thread-safety: every public operation may be called from any thread,
// except that the node must not be destroyed while another thread uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "framework/Command.h"
#include "framework/EventSemaphore.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/MutexSemaphore.h"
#include "win32/win32.h"

// Result codes the framework writes into a sent Command's result.
inline constexpr std::int32_t kResultNotConnected = -0xfffa;     // the node has no library node
inline constexpr std::int32_t kResultNoMessage = -0xfff9;        // the request message could not be built
inline constexpr std::int32_t kResultRefused = -0xef00;          // the library refused the request
inline constexpr std::int32_t kResultTimedOut = -0xfffe;         // no reply before timeoutMs ran out

// Thread message posted to a synchronous sender's thread when its request
// completes; it only wakes GetMessageA. A sender that waits on an event
// gets none.
inline constexpr UINT kWakeUpMessage = WM_USER + 234;  // 1258
// Thread message that tells a Run thread its node's inbox holds work.
inline constexpr UINT kInboxMessage = WM_USER + 235;

// What may wait in a running node's inbox for its Run thread. Requests: per
// sender (source name) and in all, by count and by bytes; beyond, refused
// at once. Replies and raw messages: by count and bytes; beyond, dropped.
inline constexpr std::size_t kMaxWaitingRequestsPerSender = 128;
inline constexpr std::size_t kMaxWaitingRequestBytesPerSender = 8u << 20;
inline constexpr std::size_t kMaxWaitingRequests = 1024;
inline constexpr std::size_t kMaxWaitingRequestBytes = 32u << 20;
inline constexpr std::size_t kMaxWaitingOtherMessages = 1024;
inline constexpr std::size_t kMaxWaitingOtherBytes = 32u << 20;

class NodeInbox;

// A sent request awaiting its reply, held in pendingList (newest first).
struct PendingRequest {
    Command* command = nullptr;
    int autoDelete = 0;                           // destroy the Command once completed
    std::atomic<std::uint16_t>* doneFlag = nullptr;  // the synchronous sender's flag
    DWORD waiterThreadId = 0;                     // the synchronous sender's thread, or 0
    EventSemaphore* event = nullptr;              // signalled on completion, or null
};

// A request held back while the node is not ready, held in deferredList
// (newest first).
struct DeferredMessage {
    QueueMessagePtr message;
    std::uint32_t value = 0;
};

// The function through which the library hands a node (context) every
// incoming message (the callback owns it) and every timer tick (message
// null, value = milliseconds elapsed). Always returns 0.
std::int32_t NodeMessageCallback(void* context, void* message, std::uint32_t value);

class ServiceNode {
public:
    // Binds the library (first use) and registers `name`. With rawMode every
    // message goes to HandleRawMessage; with ready 0 requests are held back
    // until SetReady(1) or Run.
    ServiceNode(const char* name, int rawMode, int ready);
    // Deletes the node from the library, completes every request still
    // awaiting a reply with kResultNotConnected (OnComplete, waiter woken,
    // auto-delete honoured) and drops held-back requests unanswered.
    virtual ~ServiceNode();

    ServiceNode(const ServiceNode&) = delete;
    ServiceNode& operator=(const ServiceNode&) = delete;

    // Answers one request. Set result and reply items on the Command; set
    // Command::DeferReply in its flags to keep it and answer later with
    // SendReply. Return 0 to end Run (the reply is still sent; while Run is
    // not running the quit goes to the calling thread). Runs under
    // dispatchLock. Base: 1, Command untouched.
    virtual int HandleCommand(Command& command);
    virtual void OnRunStart();
    virtual void OnRunEnd();
    // Raw mode: receives every message (owns it). Base: frees it.
    virtual void HandleRawMessage(void* message, std::uint32_t value);
    // Called every timerIntervalMs under pendingLock; return 0 to end Run
    // (while Run runs; otherwise the quit goes to the calling thread). Base: 1.
    virtual int OnTimer();
    // Non-zero: requests with this code neither wait for anything nor run
    // long, and may be answered on the library's thread while Run runs
    // (see Threads above). Called on the library's thread. Base: 0.
    virtual int IsQuickCommand(std::int32_t code);
    // Used by the waiting loop of SendCommandAndWait for every other thread
    // message. Base: TranslateMessage, then DispatchMessageA's result.
    virtual int DispatchThreadMessage(MSG* message);

    int IsConnected() const { return nodeHandle_.load() != 0 ? 1 : 0; }
    // Deletes the node from the library (once); 1 when already disconnected,
    // else DeleteSvcNode's result (1 when that entry is not bound).
    int Disconnect();
    // SetReady(1), OnRunStart, the calling thread's message loop until
    // WM_QUIT, OnRunEnd.
    void Run();
    // 0: hold incoming requests back. Non-zero: become ready and replay the
    // held-back requests, newest first, before any new one is handled.
    void SetReady(int value);
    // Period of OnTimer in ms (0: off); restarts the countdown.
    void SetTimerInterval(std::uint32_t ms);

    void LockPending() ACQUIRE(pendingLock_) { pendingLock_.Lock(); }
    void UnlockPending() RELEASE(pendingLock_) { pendingLock_.Unlock(); }
    void LockDispatch() ACQUIRE(dispatchLock_) { dispatchLock_.Lock(); }
    void UnlockDispatch() RELEASE(dispatchLock_) { dispatchLock_.Unlock(); }

    // Sends `command` (code, remote name, parameters and timeoutMs set).
    // Returns 0 only in raw mode (then nothing at all happens), else 1; the
    // outcome is the Command's result, delivered through its OnComplete,
    // which runs exactly once. With autoDelete the framework destroys the
    // Command after OnComplete, so a synchronous caller must not touch it
    // after the call. Synchronous sends wait until the reply or the timeout
    // (see Threads above); a quit message from outside or a failed event
    // wait before completion ends the process with exit code 1. A quit asked
    // for by a hook that runs while this thread waits is kept until the
    // outermost wait has ended.
    int SendCommand(Command* command, EventSemaphore* event, int asynchronous,
                    int viaEnqueueMessage2, int autoDelete);
    int SendCommandAsync(Command* command, int autoDelete, int viaEnqueueMessage2) {
        return SendCommand(command, nullptr, 1, viaEnqueueMessage2, autoDelete);
    }
    // Waits by pumping the calling thread's messages.
    int SendCommandAndWait(Command* command) { return SendCommand(command, nullptr, 0, 0, 0); }
    // Waits on `event` without serving the thread's queue.
    int SendCommandAndWaitEvent(Command* command, EventSemaphore* event) {
        return SendCommand(command, event, 0, 0, 0);
    }
    // Sends the reply of a Command kept under DeferReply and destroys it: 1.
    // 0 (Command left to the caller) in raw mode, without DeferReply, or when
    // no reply could be built.
    int SendReply(Command* command);
    // The completion of an unlinked record: OnComplete, auto-delete, then
    // done flag, event and wake-up message. The caller frees the record.
    void CompletePendingRequest(PendingRequest* record);

    // Null when the library could not be bound.
    const char* GetName() const { return name_ ? name_->c_str() : nullptr; }
    int IsReady() const { return ready_.load(); }
    int IsRawMode() const { return rawMode_.load(); }
    // 1 while Run serves the node (its work goes to the Run thread).
    int IsRunning();
    std::uint32_t CountPendingRequests();
    std::uint32_t CountDeferredMessages();
    // Requests in the inbox, waiting for the Run thread.
    std::uint32_t CountWaitingRequests();

private:
    friend std::int32_t NodeMessageCallback(void* context, void* message, std::uint32_t value);

    // The private operations below that take a message own it from entry.
    // Sorts what the library hands over: into the inbox while Run runs on
    // another thread, else processed at once.
    void Receive(void* message, std::uint32_t value);
    // The callback's work on one message or tick (null message).
    void Process(void* message, std::uint32_t value);
    // Process with every exception caught and reported.
    void ProcessGuarded(void* message, std::uint32_t value) noexcept;
    // Takes what waits in the inbox and processes it, on the Run thread.
    void DrainInbox();
    // A request over the inbox's bounds: answered with kResultRefused.
    void Refuse(const void* message);
    // Ends Run (or, not running, posts the quit to the calling thread).
    void RequestQuit();
    void ReceiveTick(std::uint32_t elapsed);
    void ReceiveRequest(void* message, std::uint32_t value);
    void ReceiveReply(void* message);
    void Acknowledge(const void* message);
    // Parses, handles and answers one request; takes dispatchLock itself.
    void AnswerRequest(void* message);
    // A quick request answered on the calling thread while Run runs on
    // another (see Threads): true when done (the message taken), false when
    // it must go through the inbox (the message left with the caller).
    bool AnswerAtOnce(QueueMessagePtr& message);
    // Processes, on the waiting thread, the replies that came back on its
    // direct connection; false once that connection has ended.
    bool TakeDirectReplies(std::int32_t waitDescriptor);
    // Replays held-back requests while ready; dispatchLock held by the caller.
    void ReplayDeferredLocked() REQUIRES(dispatchLock_);
    int FailCommand(Command* command, std::int32_t code, int autoDelete);
    // Takes `record` off pendingList: a list of it alone, or an empty one
    // when someone else already had.
    std::list<PendingRequest> Unlink(const PendingRequest* record);
    // Completes every record of an unlinked list, in list order, with `result`.
    void CompleteEach(std::list<PendingRequest>& records, std::int32_t result);

    std::optional<std::string> name_;  // unset when the library could not be bound
    std::atomic<std::uint32_t> nodeHandle_{0};
    std::atomic<int> rawMode_;
    std::atomic<int> ready_;
    std::list<PendingRequest> pendingList_ GUARDED_BY(pendingLock_);
    std::list<DeferredMessage> deferredList_ GUARDED_BY(dispatchLock_);
    std::atomic<std::uint32_t> timerIntervalMs_{0};
    std::atomic<std::uint32_t> timerCountdownMs_{0};  // changed in ticks under pendingLock
    MutexSemaphore pendingLock_;
    MutexSemaphore dispatchLock_;
    std::unique_ptr<NodeInbox> inbox_;
};
