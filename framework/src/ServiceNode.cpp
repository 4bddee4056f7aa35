#include "framework/ServiceNode.h"

#include <cstring>
#include <memory>

#include "NodeInbox.h"
#include "NodeThreadState.h"
#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"
#include "framework/MessageQueueLibrary.h"

ServiceNode::ServiceNode(const char* nodeName, int rawModeValue, int readyValue)
    : rawMode(rawModeValue != 0 ? 1 : 0),
      ready(readyValue != 0 ? 1 : 0),
      pendingLock(0),
      dispatchLock(0),
      inbox(std::make_unique<NodeInbox>(NodeInbox::Limits{
          kMaxWaitingRequestsPerSender, kMaxWaitingRequestBytesPerSender, kMaxWaitingRequests,
          kMaxWaitingRequestBytes, kMaxWaitingOtherMessages, kMaxWaitingOtherBytes})) {
    if (!BindMessageQueueLibrary()) return;
    const char* text = nodeName != nullptr ? nodeName : "";
    const std::size_t length = std::strlen(text);
    name = new char[length + 1];
    std::memcpy(name, text, length + 1);
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.createSvcNode != nullptr) {
        nodeHandle = binding.createSvcNode(name, this, binding.registeredCallback);
    }
}

ServiceNode::~ServiceNode() {
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (nodeHandle.exchange(0) != 0 && binding.deleteSvcNode != nullptr) {
        binding.deleteSvcNode(name);
    }

    // No reply can reach this node any more: end every request still
    // awaiting one, so that OnComplete runs once, waiters wake and
    // auto-deleted Commands are not leaked.
    PendingRequest* orphans = nullptr;
    {
        MutexSemaphoreLock lock(pendingLock);
        orphans = pendingList;
        pendingList = nullptr;
    }
    CompleteEach(orphans, kResultNotConnected);
    // What still waits in the inbox is freed with it (unique_ptr member).

    delete[] name;
    name = nullptr;

    while (deferredList != nullptr) {
        DeferredMessage* record = deferredList;
        deferredList = record->next;
        QueueMessageFree(record->message);
        delete record;
    }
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

int ServiceNode::DispatchThreadMessage(MSG* message) {
    TranslateMessage(message);
    return static_cast<int>(DispatchMessageA(message));
}

int ServiceNode::Disconnect() {
    if (nodeHandle.exchange(0) == 0) return 1;
    const MessageQueueBinding& binding = GetMessageQueueBinding();
    if (binding.deleteSvcNode == nullptr) return 1;
    return binding.deleteSvcNode(name);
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
        RunScope scope(this, *inbox);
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
    while (inbox->Pop(entry)) {
        if (entry.message && wire::GetKind(entry.message.get()) == wire::kKindRequest && rawMode.load() == 0) {
            Refuse(entry.message.get());
            continue;
        }
        ProcessGuarded(entry.message.release(), entry.value);
    }
    OnRunEnd();
}

void ServiceNode::SetReady(int value) {
    if (value == 0) {
        ready = 0;
        return;
    }
    ready = 1;
    MutexSemaphoreLock lock(dispatchLock);
    ReplayDeferredLocked();
}

void ServiceNode::ReplayDeferredLocked() {
    // A handler that calls SetReady(0) during the replay stops it; the rest
    // stays held back for the next SetReady(1).
    while (ready.load() != 0 && deferredList != nullptr) {
        std::unique_ptr<DeferredMessage> record(deferredList);
        deferredList = record->next;
        AnswerRequest(record->message);
    }
}

void ServiceNode::SetTimerInterval(std::uint32_t ms) {
    timerIntervalMs = ms;
    timerCountdownMs = ms;
}

std::uint32_t ServiceNode::CountPendingRequests() {
    MutexSemaphoreLock lock(pendingLock);
    std::uint32_t count = 0;
    for (PendingRequest* record = pendingList; record != nullptr; record = record->next) ++count;
    return count;
}

std::uint32_t ServiceNode::CountDeferredMessages() {
    MutexSemaphoreLock lock(dispatchLock);
    std::uint32_t count = 0;
    for (DeferredMessage* record = deferredList; record != nullptr; record = record->next) ++count;
    return count;
}

std::uint32_t ServiceNode::CountWaitingRequests() {
    return static_cast<std::uint32_t>(inbox->CountWaitingRequests());
}

int ServiceNode::IsRunning() {
    return inbox->RunThread() != 0 ? 1 : 0;
}
