#include "MessageQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "EndpointPaths.h"
#include "NameList.h"
#include "SystemNames.h"

namespace divize {
namespace {

// Trivially destructible, so it stays readable while and after static
// destructors run.
std::atomic<bool> gFinalised{false};

MessageQueue gQueue;

}  // namespace

MessageQueue* MessageQueue::Instance() { return gFinalised.load() ? nullptr : &gQueue; }

MessageQueue::~MessageQueue() {
    gFinalised.store(true);
    Stop();
}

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
    return UsesNats() || outbox_.Start();
}

bool MessageQueue::Stop() {
    if (!delivery_.Stop()) return false;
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
    return outbox_.Enqueue(message);
}

std::int32_t MessageQueue::ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize,
                                     std::uint32_t timeoutMs) {
    if (baseName == nullptr || *baseName == '\0' || std::strstr(baseName, "::") != nullptr) {
        std::fprintf(stderr, "divize32: ListSvcNodes: \"%s\" is not a base name (empty, or with \"::\")\n",
                     baseName == nullptr ? "(null)" : baseName);
        return 0;
    }
    if (UsesNats()) return nats_.ListNodes(baseName, buffer, bufferSize, timeoutMs);
    const std::optional<std::vector<std::string>> live = ListLiveNodeNames();
    if (!live) return 0;
    const std::string system = CurrentSystem();
    std::set<std::string> names;
    for (const std::string& name : *live) {
        const std::optional<QualifiedName> q = Qualify(name.c_str(), system);
        if (q && q->base == baseName) names.insert(q->base + "::" + q->system);
    }
    return WriteNameList(names, buffer, bufferSize);
}

std::uint32_t MessageQueue::TimeoutFor(const char* targetName, std::uint32_t timeoutMs) {
    if (!UsesNats()) return timeoutMs;
    const std::string system = CurrentSystem();
    const std::optional<QualifiedName> target = Qualify(targetName, system);
    if (!target || target->system == system) return timeoutMs;
    return std::max(timeoutMs, NatsTransport::kRemoteTimeoutFloorMs);
}

}  // namespace divize
