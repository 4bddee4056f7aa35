// Sending requests, waiting for their replies, and late replies.
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <thread>

#include "NodeThreadState.h"
#include "NodeInbox.h"
#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"

namespace {

void ReleaseRequestMessage(void* message) {
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.freeMessage != nullptr) {
        binding.freeMessage(message);
    } else {
        QueueMessageFree(message);
    }
}

struct RequestMessageDeleter {
    void operator()(void* message) const { ReleaseRequestMessage(message); }
};
using RequestMessagePtr = std::unique_ptr<void, RequestMessageDeleter>;

// A synchronous sender whose wait ended without completion cannot return a
// meaningful outcome; the process ends (the runtime's normal exit).
[[noreturn]] void AbandonWait() {
    std::exit(1);
}

}  // namespace

int ServiceNode::FailCommand(Command* command, std::int32_t code, int autoDelete) {
    command->SetResult(code);
    command->OnComplete();
    if (autoDelete != 0) delete command;
    return 1;
}

int ServiceNode::SendCommand(Command* command, EventSemaphore* event, int asynchronous,
                             int viaEnqueueMessage2, int autoDelete) {
    if (rawMode_.load() != 0 || command == nullptr) return 0;
    command->SetLocalName(GetName());
    if (nodeHandle_.load() == 0) return FailCommand(command, kResultNotConnected, autoDelete);

    RequestMessagePtr message(command->BuildRequestMessage());
    if (!message) return FailCommand(command, kResultNoMessage, autoDelete);

    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.getGlobalTimeout != nullptr) {
        const char* remote = command->GetRemoteName();
        command->SetTimeoutMs(
            binding.getGlobalTimeout(remote != nullptr ? remote : "", command->GetTimeoutMs()));
    }

    // Whether anyone can process this request's reply and ticks while this
    // thread waits: not when it waits inside a callback processed outside
    // any inbox (the library's thread is this thread), nor when it waits on
    // an event on the thread that must drain its own node's inbox. Such a
    // wait is bounded by the request's timeout instead.
    const DWORD self = GetCurrentThreadId();
    const bool unserved = asynchronous == 0 && (node_thread::directCallbacks > 0 ||
                                                (event != nullptr && inbox_->RunThread() == self));
    const std::uint32_t waitLimit = command->GetTimeoutMs();
    std::unique_ptr<EventSemaphore> ownEvent;
    if (unserved && event == nullptr) ownEvent = std::make_unique<EventSemaphore>(0);
    EventSemaphore* const completionEvent = event != nullptr ? event : ownEvent.get();

    std::atomic<std::uint16_t> done{0};
    PendingRequest request;
    request.command = command;
    request.autoDelete = autoDelete;
    request.event = completionEvent;
    if (asynchronous == 0) {
        request.doneFlag = &done;
        // A waiter that does not pump its queue (it waits on an event) gets
        // no wake-up message: nothing would take it out of the queue.
        request.waiterThreadId = unserved || event != nullptr ? 0 : self;
    }
    const PendingRequest* record = nullptr;  // identifies it while it is listed
    {
        MutexSemaphoreLock lock(pendingLock_);
        pendingList_.push_front(request);  // nothing is linked if this throws
        record = &pendingList_.front();
        if (event != nullptr) event->Reset();
    }
    // From here on the record (and with autoDelete the Command) may be
    // completed and freed on another thread at any moment.

    // A sender that pumps its own queue can have its reply come back on a
    // connection of this thread's own and read it itself, sparing the hand-off
    // from the library's thread (and a thread wake-up) on every round trip.
    // Not inside another wait on this thread: that one may be waiting on
    // its own connection to the same node.
    const bool direct = asynchronous == 0 && event == nullptr && !unserved && node_thread::waits == 0 &&
                        viaEnqueueMessage2 == 0 && binding.enqueueRequestDirect != nullptr;
    std::int32_t waitDescriptor = -1;
    std::int32_t taken = 0;
    if (direct) {
        taken = binding.enqueueRequestDirect(message.get(), &waitDescriptor);
    } else if (viaEnqueueMessage2 != 0 && binding.enqueueMessage2 != nullptr) {
        taken = binding.enqueueMessage2(message.get(), 1);
    } else if (binding.enqueueMessage != nullptr) {
        taken = binding.enqueueMessage(message.get());
    }

    if (taken != 0) {
        message.release();  // the library's now
    } else {
        const bool stillPending = !Unlink(record).empty();
        message.reset();
        // A timeout tick may have completed the record already; the Command
        // then had its one OnComplete (and may be gone with autoDelete).
        if (!stillPending) return 1;
        return FailCommand(command, kResultRefused, autoDelete);
    }

    if (asynchronous != 0) return 1;

    if (unserved) {
        if (completionEvent->Wait(waitLimit) == 1 && done.load(std::memory_order_acquire) != 0) return 1;
        std::list<PendingRequest> owned = Unlink(record);
        if (!owned.empty()) {
            // Nobody completed it in time: it ends here, once.
            CompleteEach(owned, kResultTimedOut);
            return 1;
        }
        // Another thread has unlinked it and is completing it right now. Its
        // Set() on the event is the last thing it does with this call's
        // objects: wait for that, not only for the done flag.
        for (;;) {
            if (completionEvent->Wait() == 1) break;
            if (completionEvent->IsValid() == 0 && done.load(std::memory_order_acquire) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 1;
    }

    if (event != nullptr) {
        event->Wait();
        if (done.load(std::memory_order_acquire) != 0) return 1;
        AbandonWait();
    }

    {
        node_thread::DepthScope waiting(node_thread::waits);
        while (done.load(std::memory_order_acquire) == 0) {
            if (waitDescriptor >= 0) {
                const DWORD woken = MsgWaitForDescriptor(waitDescriptor, INFINITE);
                if (woken == WAIT_OBJECT_0) {
                    if (!TakeDirectReplies(waitDescriptor)) waitDescriptor = -1;
                    continue;
                }
                // Past a failed wait the reply can still come the ordinary
                // way, or the timeout ends the request.
                if (woken != WAIT_OBJECT_0 + 1) waitDescriptor = -1;
            }
            MSG threadMessage{};
            const BOOL got = GetMessageA(&threadMessage, nullptr, 0, 0);
            if (got == 0 || got == -1 || threadMessage.message == WM_QUIT) {
                if (done.load(std::memory_order_acquire) != 0) break;
                AbandonWait();
            }
            if (threadMessage.message == kInboxMessage) {
                // Replies and ticks of the node this thread runs (this one
                // or another) come this way.
                if (node_thread::running != nullptr) node_thread::running->DrainInbox();
                continue;
            }
            DispatchThreadMessage(&threadMessage);
        }
    }
    if (node_thread::waits == 0 && node_thread::quitAfterWait) {
        // A hook on this thread asked for it while this thread waited.
        node_thread::quitAfterWait = false;
        PostQuitMessage(0);
    }
    return 1;
}

bool ServiceNode::TakeDirectReplies(std::int32_t waitDescriptor) {
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    for (;;) {
        void* reply = nullptr;
        const std::int32_t taken = binding.takeDirectReply(waitDescriptor, &reply);
        if (taken == 0) return true;
        if (taken != 1) return false;
        // Only a reply to this node can come back on its connection; a late
        // one (its request timed out) finds no pending request and goes.
        if (!wire::IsWellFormed(reply, wire::GetU32(reply, wire::kTotalLength))) {
            ReleaseRequestMessage(reply);
            continue;
        }
        const char* const target = static_cast<const char*>(reply) + wire::GetU16(reply, wire::kTargetOffset);
        const char* const name = GetName();
        if (name == nullptr || std::strcmp(target, name) != 0) {
            ReleaseRequestMessage(reply);
            continue;
        }
        ProcessGuarded(reply, 0);
    }
}

std::list<PendingRequest> ServiceNode::Unlink(const PendingRequest* record) {
    std::list<PendingRequest> unlinked;
    MutexSemaphoreLock lock(pendingLock_);
    for (auto listed = pendingList_.begin(); listed != pendingList_.end(); ++listed) {
        if (&*listed == record) {
            unlinked.splice(unlinked.end(), pendingList_, listed);
            break;
        }
    }
    return unlinked;
}

void ServiceNode::CompletePendingRequest(PendingRequest* record) {
    if (record == nullptr) return;
    Command* command = record->command;
    if (command != nullptr) {
        // The request ends whatever OnComplete does: the waiter must wake
        // and the Command must go.
        const char* const what = "OnComplete failed (the request ended all the same)";
        try {
            command->OnComplete();
        } catch (const std::exception& error) {
            node_thread::ReportFailure(GetName(), what, error.what());
        } catch (...) {
            node_thread::ReportFailure(GetName(), what, "unknown exception");
        }
    }
    // An auto-deleted Command goes before the waiter is released, so that a
    // synchronous sender never returns while its Command still exists.
    if (record->autoDelete != 0 && command != nullptr) delete command;
    // The flag before the event and the wake-up message: a woken waiter
    // always finds it set. The waiter's flag may be gone right after this.
    if (record->doneFlag != nullptr) record->doneFlag->store(1, std::memory_order_release);
    if (record->event != nullptr) record->event->Set();
    // A waiter completed on its own thread is not asleep: it finds the flag.
    if (record->waiterThreadId != 0 && record->waiterThreadId != GetCurrentThreadId()) {
        PostThreadMessageA(record->waiterThreadId, kWakeUpMessage, 0, 0);
    }
}

void ServiceNode::CompleteEach(std::list<PendingRequest>& records, std::int32_t result) {
    for (PendingRequest& record : records) {
        record.command->SetResult(result);
        CompletePendingRequest(&record);
    }
}

int ServiceNode::SendReply(Command* command) {
    if (rawMode_.load() != 0 || command == nullptr) return 0;
    MutexSemaphoreLock lock(dispatchLock_);
    if ((command->GetFlags() & Command::DeferReply) == 0) return 0;
    command->SetLocalName(GetName());
    void* reply = command->BuildReplyMessage();
    if (reply == nullptr) return 0;
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    const std::int32_t taken = binding.enqueueMessage != nullptr ? binding.enqueueMessage(reply) : 0;
    if (taken == 0) ReleaseRequestMessage(reply);
    delete command;
    return 1;
}
