#include "framework/ServiceNode.h"

#include <memory>
#include <utility>

#include "NodeInbox.h"
#include "NodeThreadState.h"
#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"
#include "framework/MessageQueueLibrary.h"

ServiceNode::ServiceNode(const char* name, int rawMode, int ready)
    : rawMode_(rawMode != 0 ? 1 : 0),
      ready_(ready != 0 ? 1 : 0),
      pendingLock_(0),
      dispatchLock_(0),
      inbox_(std::make_unique<NodeInbox>(NodeInbox::Limits{
          kMaxWaitingRequestsPerSender, kMaxWaitingRequestBytesPerSender, kMaxWaitingRequests,
          kMaxWaitingRequestBytes, kMaxWaitingOtherMessages, kMaxWaitingOtherBytes})) {
    if (!BindMessageQueueLibrary()) return;
    name_.emplace(name != nullptr ? name : "");
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.createSvcNode != nullptr) {
        nodeHandle_ = binding.createSvcNode(name_->c_str(), this, binding.registeredCallback);
    }
}

ServiceNode::~ServiceNode() {
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (nodeHandle_.exchange(0) != 0 && binding.deleteSvcNode != nullptr) {
        binding.deleteSvcNode(name_->c_str());
    }

    // No reply can reach this node any more: end every request still
    // awaiting one, so that OnComplete runs once, waiters wake and
    // auto-deleted Commands are not leaked.
    std::list<PendingRequest> orphans;
    {
        MutexSemaphoreLock lock(pendingLock_);
        orphans.swap(pendingList_);
    }
    CompleteEach(orphans, kResultNotConnected);
    // Held-back requests and what still waits in the inbox go with their
    // members, unanswered.
}

int ServiceNode::HandleCommand(Command&) {
    return 1;
}

void ServiceNode::OnRunStart() {}

void ServiceNode::OnRunEnd() {}

void ServiceNode::HandleRawMessage(void* message, std::uint32_t) {
    if (message != nullptr) QueueMessageFree(message);
}

int ServiceNode::OnTimer() {
    return 1;
}

int ServiceNode::IsQuickCommand(std::int32_t) {
    return 0;
}

int ServiceNode::DispatchThreadMessage(MSG* message) {
    TranslateMessage(message);
    return static_cast<int>(DispatchMessageA(message));
}

int ServiceNode::Disconnect() {
    if (nodeHandle_.exchange(0) == 0) return 1;
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.deleteSvcNode == nullptr) return 1;
    return binding.deleteSvcNode(name_->c_str());
}

namespace {

// The calling thread runs `node`: the inbox is open and the thread's
// waiting loops drain it, until the scope ends (also by an exception).
class RunScope {
public:
    RunScope(ServiceNode* node, NodeInbox& inbox) : inbox_(inbox), outer_(node_thread::running) {
        inbox_.Open(GetCurrentThreadId());
        node_thread::running = node;
    }
    ~RunScope() {
        node_thread::running = outer_;
        inbox_.Close();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    NodeInbox& inbox_;
    ServiceNode* outer_;
};

}  // namespace

void ServiceNode::Run() {
    {
        RunScope scope(this, *inbox_);
        SetReady(1);
        OnRunStart();
        MSG message{};
        for (;;) {
            const BOOL got = GetMessageA(&message, nullptr, 0, 0);
            if (got == 0 || got == -1 || message.message == WM_QUIT) break;
            if (message.message == kInboxMessage) {
                DrainInbox();
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    // The inbox is closed: what arrives now is processed on the library's
    // thread. Replies and ticks that still wait are processed here; requests
    // that still wait are refused, so that their senders learn it at once
    // instead of after a whole backlog.
    NodeInbox::Entry entry;
    while (inbox_->Pop(entry)) {
        if (entry.request) inbox_->EndService();
        if (entry.message && wire::GetKind(entry.message.get()) == wire::kKindRequest && rawMode_.load() == 0) {
            Refuse(entry.message.get());
            continue;
        }
        ProcessGuarded(entry.message.release(), entry.value);
    }
    OnRunEnd();
}

void ServiceNode::SetReady(int value) {
    if (value == 0) {
        ready_ = 0;
        return;
    }
    ready_ = 1;
    MutexSemaphoreLock lock(dispatchLock_);
    ReplayDeferredLocked();
}

void ServiceNode::ReplayDeferredLocked() {
    // A handler that calls SetReady(0) during the replay stops it; the rest
    // stays held back for the next SetReady(1).
    while (ready_.load() != 0 && !deferredList_.empty()) {
        QueueMessagePtr message = std::move(deferredList_.front().message);
        deferredList_.pop_front();
        AnswerRequest(message.release());
    }
}

void ServiceNode::SetTimerInterval(std::uint32_t ms) {
    timerIntervalMs_ = ms;
    timerCountdownMs_ = ms;
}

std::uint32_t ServiceNode::CountPendingRequests() {
    MutexSemaphoreLock lock(pendingLock_);
    return static_cast<std::uint32_t>(pendingList_.size());
}

std::uint32_t ServiceNode::CountDeferredMessages() {
    MutexSemaphoreLock lock(dispatchLock_);
    return static_cast<std::uint32_t>(deferredList_.size());
}

std::uint32_t ServiceNode::CountWaitingRequests() {
    return static_cast<std::uint32_t>(inbox_->CountWaitingRequests());
}

int ServiceNode::IsRunning() {
    return inbox_->RunThread() != 0 ? 1 : 0;
}
