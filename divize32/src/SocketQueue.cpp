// The Linux half of MessageQueue (MessageQueue.h): the local sockets and,
// with DIVIZE_URL set, the fleet transport.
#include <algorithm>
#include <cstdlib>

#include "DirectRequests.h"
#include "EndpointPaths.h"
#include "MessageQueue.h"
#include "SystemNames.h"

namespace divize {

bool MessageQueue::ProcessIsEnding() { return false; }

// The choice is made once and silently: 0 means not chosen yet, 1 the local sockets, 2 the fleet
// transport. A compare-exchange that fails leaves the winner's value in `chosen`.
bool MessageQueue::UsesNats() {
    int chosen = transport_.load();
    if (chosen == 0) {
        const char* url = std::getenv("DIVIZE_URL");
        const int wanted = url != nullptr && *url != '\0' ? 2 : 1;
        chosen = transport_.compare_exchange_strong(chosen, wanted) ? wanted : chosen;
    }
    return chosen == 2;
}

bool MessageQueue::Start() {
    if (!delivery_.Start()) return false;
    // With the fleet transport the outbox is never started; the delivery thread is started either
    // way.
    return UsesNats() || outbox_.Start();
}

bool MessageQueue::Stop() {
    if (!delivery_.Stop()) return false;
    // Delivery stops first so that callbacks cannot enqueue into transports being stopped; if it
    // refuses (called from a callback), nothing else is stopped.
    nats_.Stop();
    outbox_.Stop();
    return true;
}

std::uint32_t MessageQueue::CreateNode(const char* name, void* context, DivizeNodeCallback callback) {
    if (name == nullptr) return 0;
    if (UsesNats()) return nats_.CreateNode(name, context, callback);
    return delivery_.CreateNode(LocalForm(name).c_str(), context, callback);
}

bool MessageQueue::DeleteNode(const char* name) {
    if (name == nullptr) return false;
    if (UsesNats()) return nats_.DeleteNode(name);
    return delivery_.DeleteNode(LocalForm(name).c_str());
}

bool MessageQueue::Enqueue(void* message) {
    if (UsesNats()) return delivery_.Start() && nats_.Enqueue(message);
    // A reply whose sender waits on a connection of its own goes back on
    // it when it can (DeliveryLoop.h); every other message, and a reply
    // that cannot, goes through the Outbox.
    return delivery_.TrySendReply(message) || outbox_.Enqueue(message);
}

std::optional<std::int32_t> MessageQueue::ListFleetNodes(const char* baseName, char* buffer,
                                                         std::uint32_t bufferSize, std::uint32_t timeoutMs) {
    if (UsesNats()) return nats_.ListNodes(baseName, buffer, bufferSize, timeoutMs);
    return std::nullopt;
}

std::optional<std::vector<std::string>> MessageQueue::ListLocalNodes() { return ListLiveNodeNames(); }

std::uint32_t MessageQueue::TimeoutFor(const char* targetName, std::uint32_t timeoutMs) {
    if (!UsesNats()) return timeoutMs;
    const std::string system = CurrentSystem();
    const std::optional<QualifiedName> target = Qualify(targetName, system);
    // A name that cannot be qualified, or one on this system, keeps the caller's timeout. A remote
    // target gets at least kRemoteTimeoutFloorMs, so a request for less than the floor waits the
    // floor instead.
    if (!target || target->system == system) return timeoutMs;
    return std::max(timeoutMs, NatsTransport::kRemoteTimeoutFloorMs);
}

bool MessageQueue::EnqueueDirect(void* message, std::int32_t* waitDescriptor) {
    *waitDescriptor = -1;
    if (!UsesNats()) {
        // A non-negative descriptor means the direct send took the message and the caller waits on
        // that descriptor; otherwise the message falls back to Enqueue, which picks the fleet, the
        // direct reply or the Outbox.
        const int fd = direct::Send(message, outbox_);
        if (fd >= 0) {
            *waitDescriptor = fd;
            return true;
        }
    }
    return Enqueue(message);
}

}  // namespace divize
