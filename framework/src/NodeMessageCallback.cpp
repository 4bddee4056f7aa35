// Dispatch of everything the library hands a node: raw messages, timer
// ticks, requests, replies and the kinds the framework acknowledges itself.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "NodeInbox.h"
#include "NodeThreadState.h"
#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"
#include "framework/MessageQueueLibrary.h"
#include "framework/ServiceNode.h"

namespace node_thread {

thread_local int directCallbacks = 0;
thread_local int waits = 0;
thread_local bool quitAfterWait = false;
thread_local ServiceNode* running = nullptr;

void ReportFailure(const char* nodeName, const char* what, const char* why) noexcept {
    std::fprintf(stderr, "ServiceNode %s: %s: %s\n", nodeName != nullptr ? nodeName : "(unbound)", what, why);
}

}  // namespace node_thread

namespace {

// Every field of the message lies inside its totalLength, which is what the
// library delivers.
bool IsSound(const void* message) {
    return wire::IsWellFormed(message, wire::GetU32(message, wire::kTotalLength));
}

// Hands a built message to the library; frees it when refused.
void Enqueue(void* message) {
    QueueMessagePtr owned(message);
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.enqueueMessage != nullptr && binding.enqueueMessage(owned.get()) != 0) owned.release();
}

// The source name of a sound message (its NUL lies inside the field).
std::string SourceOf(const void* message) {
    return std::string(static_cast<const char*>(message) + wire::GetU16(message, wire::kSourceOffset));
}

const char* WhatOf(const void* message) {
    if (message == nullptr) return "timer tick dropped";
    return (wire::GetKind(message) & 1u) != 0 ? "reply dropped" : "request dropped";
}

}  // namespace

std::int32_t NodeMessageCallback(void* context, void* message, std::uint32_t value) {
    auto* node = static_cast<ServiceNode*>(context);
    if (node == nullptr) {
        if (message != nullptr) QueueMessageFree(message);
        return 0;
    }
    try {
        node->Receive(message, value);
    } catch (const std::exception& error) {
        node_thread::ReportFailure(node->GetName(), "incoming message dropped", error.what());
    } catch (...) {
        node_thread::ReportFailure(node->GetName(), "incoming message dropped", "unknown exception");
    }
    return 0;
}

void ServiceNode::Receive(void* message, std::uint32_t value) {
    QueueMessagePtr owned(message);
    const DWORD runThread = inbox_->RunThread();
    if (runThread != 0 && runThread != GetCurrentThreadId()) {
        NodeInbox::Outcome outcome{NodeInbox::Verdict::NotRunning, 0};
        if (rawMode_.load() != 0) {
            // Ticks are ignored in raw mode.
            if (!owned) return;
            outcome = inbox_->PushOther(owned, value, wire::GetU32(owned.get(), wire::kTotalLength));
        } else if (!owned) {
            outcome = inbox_->PushTick(value);
        } else if (!IsSound(owned.get())) {
            return;  // dropped unanswered, as below
        } else {
            const std::uint8_t kind = wire::GetKind(owned.get());
            const std::size_t bytes = wire::GetU32(owned.get(), wire::kTotalLength);
            if (kind == wire::kKindRequest) {
                if (AnswerAtOnce(owned)) return;
                outcome = inbox_->PushRequest(owned, value, bytes, SourceOf(owned.get()));
            } else if ((kind & 1u) != 0) {
                outcome = inbox_->PushOther(owned, value, bytes);
            }
            // Kinds 2 and 4 (answered by the framework alone) and the kinds
            // that are dropped are processed here.
        }
        switch (outcome.verdict) {
            case NodeInbox::Verdict::NotRunning:
                break;
            case NodeInbox::Verdict::Queued:
                return;
            case NodeInbox::Verdict::QueuedWake:
                PostThreadMessageA(outcome.runThread, kInboxMessage, 0, 0);
                return;
            case NodeInbox::Verdict::Refused:
                Refuse(owned.get());
                return;
            case NodeInbox::Verdict::Dropped: {
                // Reported at the 1st, 2nd, 4th, 8th ... drop: a flood must
                // not flood standard error as well.
                static std::atomic<unsigned long> drops{0};
                const unsigned long count = ++drops;
                if ((count & (count - 1)) == 0) {
                    const std::string why = "too many messages wait for the node (" + std::to_string(count) +
                                            " dropped by this process so far)";
                    node_thread::ReportFailure(GetName(), WhatOf(owned.get()), why.c_str());
                }
                return;
            }
        }
    }
    if (runThread != 0) {
        Process(owned.release(), value);  // called on the Run thread itself
        return;
    }
    node_thread::DepthScope direct(node_thread::directCallbacks);
    Process(owned.release(), value);
}

bool ServiceNode::AnswerAtOnce(QueueMessagePtr& message) {
    // A quick request is answered on this thread when the inbox path would
    // have had the Run thread answer it next anyway: the dispatch lock is
    // free (no hook of the node's dispatch runs), nothing is held back, and
    // no request of the node waits in the inbox or is being processed from
    // it. Checked in that order, under the dispatch lock: a request that
    // reaches the inbox after the check waits for this one at the lock.
    if (IsQuickCommand(wire::GetI32(message.get(), wire::kCode)) == 0) return false;
    if (dispatchLock_.TryLock() == 0) return false;
    MutexSemaphoreLock lock(dispatchLock_, MutexSemaphoreLock::Adopt{});
    if (ready_.load() == 0 || !deferredList_.empty() || !inbox_->IsIdleForRequests()) return false;
    // A synchronous send made by the handler here is one that nobody serves
    // while it waits: it is bounded by its timeout.
    node_thread::DepthScope direct(node_thread::directCallbacks);
    AnswerRequest(message.release());
    return true;
}

void ServiceNode::Process(void* message, std::uint32_t value) {
    QueueMessagePtr owned(message);
    if (rawMode_.load() != 0) {
        // Ticks are ignored in raw mode: nothing times out, OnTimer never runs.
        // Raw mode does not wait for `ready`, but reading it orders this call
        // after Run's SetReady and so after the derived class's constructor
        // (its vtable pointer included) on the thread that ran both.
        static_cast<void>(ready_.load());
        if (owned) HandleRawMessage(owned.release(), value);
        return;
    }
    if (!owned) {
        ReceiveTick(value);
        return;
    }
    // A message whose names, length table or items run past its end is
    // dropped unanswered: none of the paths below may read outside it.
    if (!IsSound(owned.get())) return;
    const std::uint8_t kind = wire::GetKind(owned.get());
    if (kind == wire::kKindRequest) {
        ReceiveRequest(owned.release(), value);
    } else if ((kind & 1u) != 0) {
        ReceiveReply(owned.release());
    } else if (kind == wire::kKindAuthorizationRequest || kind == wire::kKindAckRequest) {
        Acknowledge(owned.get());
    }
}

void ServiceNode::ProcessGuarded(void* message, std::uint32_t value) noexcept {
    const char* what = WhatOf(message);
    try {
        Process(message, value);
    } catch (const std::exception& error) {
        node_thread::ReportFailure(GetName(), what, error.what());
    } catch (...) {
        node_thread::ReportFailure(GetName(), what, "unknown exception");
    }
}

void ServiceNode::DrainInbox() {
    // Only what waits now: entries that arrive meanwhile wake the thread
    // again, so a steady stream never keeps it from its other messages.
    std::size_t count = inbox_->Rearm();
    NodeInbox::Entry entry;
    while (count-- > 0 && inbox_->Pop(entry)) {
        const bool request = entry.request;
        ProcessGuarded(entry.message.release(), entry.value);
        if (request) inbox_->EndService();
    }
}

void ServiceNode::Refuse(const void* message) {
    // Answered like a request whose handler set the refusal result, without
    // HandleCommand: the sender completes at once instead of timing out.
    Command command(0);
    if (!command.ParseRequest(message)) return;
    command.SetResult(kResultRefused);
    command.SetLocalName(GetName());
    void* reply = command.BuildReplyMessage();
    if (reply != nullptr) Enqueue(reply);
}

void ServiceNode::RequestQuit() {
    const DWORD runThread = inbox_->RunThread();
    const DWORD self = GetCurrentThreadId();
    if (runThread != 0 && runThread != self) {
        PostThreadMessageA(runThread, WM_QUIT, 0, 0);
        return;
    }
    if (node_thread::waits > 0) {
        // Consumed by the waiting loop, a quit would end the process.
        node_thread::quitAfterWait = true;
        return;
    }
    PostQuitMessage(0);
}

void ServiceNode::ReceiveTick(std::uint32_t elapsed) {
    int keepRunning = 1;
    {
        MutexSemaphoreLock lock(pendingLock_);
        // Take every expired record off first and complete them afterwards:
        // an OnComplete may send a new request, which goes to the front.
        std::list<PendingRequest> expired;
        for (auto record = pendingList_.begin(); record != pendingList_.end();) {
            const auto next = std::next(record);
            const std::uint32_t left = record->command->GetTimeoutMs();
            if (left >= elapsed) {
                record->command->SetTimeoutMs(left - elapsed);
            } else {
                expired.splice(expired.end(), pendingList_, record);
            }
            record = next;
        }
        CompleteEach(expired, kResultTimedOut);

        const std::uint32_t interval = timerIntervalMs_.load();
        if (interval != 0) {
            const std::uint32_t countdown = timerCountdownMs_.load();
            if (countdown > elapsed) {
                timerCountdownMs_ = countdown - elapsed;
            } else {
                timerCountdownMs_ = interval;
                keepRunning = OnTimer();
            }
        }
    }
    if (keepRunning == 0) RequestQuit();
}

void ServiceNode::ReceiveRequest(void* message, std::uint32_t value) {
    QueueMessagePtr owned(message);
    // The ready test and the hold-back happen under dispatchLock, and a ready
    // node replays what is still held back before this request: a request
    // racing SetReady(1) can neither be stranded in deferredList nor
    // overtake the held-back ones.
    MutexSemaphoreLock lock(dispatchLock_);
    if (ready_.load() == 0) {
        deferredList_.push_front(DeferredMessage{std::move(owned), value});
        return;
    }
    ReplayDeferredLocked();
    AnswerRequest(owned.release());
}

void ServiceNode::AnswerRequest(void* message) {
    QueueMessagePtr owned(message);
    auto command = std::make_unique<Command>(0);
    if (!command->ParseRequest(owned.get())) return;
    owned.reset();

    int keepRunning = 1;
    QueueMessagePtr reply;
    {
        MutexSemaphoreLock lock(dispatchLock_);
        try {
            keepRunning = HandleCommand(*command);
        } catch (...) {
            // A handler that kept the Command before it threw owns it.
            if ((command->GetFlags() & Command::DeferReply) != 0) command.release();
            throw;
        }
        if ((command->GetFlags() & Command::DeferReply) == 0) {
            command->SetLocalName(GetName());
            reply.reset(command->BuildReplyMessage());
            command.reset();
            if (!reply) return;
        } else {
            // The handler keeps the Command and answers with SendReply.
            command.release();
        }
    }
    if (reply) {
        const MessageQueueBinding& binding = GetMessageQueueBinding();
        if (binding.enqueueMessage != nullptr && binding.enqueueMessage(reply.get()) != 0) reply.release();
    }
    if (keepRunning == 0) RequestQuit();
}

void ServiceNode::ReceiveReply(void* message) {
    QueueMessagePtr owned(message);
    const std::uint32_t sequence = wire::GetU32(owned.get(), wire::kSequence);
    std::list<PendingRequest> found;
    {
        MutexSemaphoreLock lock(pendingLock_);
        const auto answers = [&](const PendingRequest& r) { return r.command->GetSequence() == sequence; };
        const auto record = std::find_if(pendingList_.begin(), pendingList_.end(), answers);
        if (record != pendingList_.end()) found.splice(found.end(), pendingList_, record);
    }
    if (found.empty()) return;
    PendingRequest& record = found.front();
    try {
        record.command->ParseReply(owned.get());
    } catch (...) {
        // The reply could not be loaded: the request ends, once, as if no
        // reply had come.
        record.command->SetResult(kResultTimedOut);
        CompletePendingRequest(&record);
        throw;
    }
    CompletePendingRequest(&record);
}

void ServiceNode::Acknowledge(const void* message) {
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.allocateMessage == nullptr) return;
    const std::uint16_t sourceLength = wire::GetU16(message, wire::kSourceLength);
    const std::uint16_t targetLength = wire::GetU16(message, wire::kTargetLength);
    const std::uint32_t size = wire::kHeaderLength + sourceLength + targetLength;
    // The acknowledgement's target offset must fit its 16-bit field.
    if (wire::kHeaderLength + targetLength > 0xFFFFu) return;
    void* ack = binding.allocateMessage(size);
    if (ack == nullptr) return;
    auto* bytes = static_cast<std::uint8_t*>(ack);
    const auto* incoming = static_cast<const std::uint8_t*>(message);
    std::memset(ack, 0, size);
    const auto ackTargetOffset = static_cast<std::uint16_t>(wire::kHeaderLength + targetLength);
    wire::Header header;
    header.totalLength = size;
    header.kind = static_cast<std::uint8_t>(incoming[wire::kKind] | 1u);
    header.tag = incoming[wire::kTag];
    header.sourceLength = targetLength;
    header.targetLength = sourceLength;
    header.sequence = wire::GetU32(message, wire::kSequence);
    header.lengthTable = false;
    wire::WriteHeader(ack, header);
    std::memcpy(bytes + wire::kHeaderLength, incoming + wire::GetU16(message, wire::kTargetOffset),
                targetLength);
    std::memcpy(bytes + ackTargetOffset, incoming + wire::GetU16(message, wire::kSourceOffset),
                sourceLength);
    Enqueue(ack);
}
