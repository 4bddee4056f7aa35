/*
 * Holds the one process-wide MessageQueue, built by placement new in static storage, together with
 * a teardown object that marks it finalised and destroys it unless the process is ending.
 * Instance() returns null once that teardown has run, so a late caller gets nothing rather than a
 * destroyed queue. Also holds the local half of ListNodes and the MAC address, which is read only
 * once.
 */
#include "MessageQueue.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "MacAddress.h"
#include "NameList.h"
#include "SystemNames.h"

namespace divize {
namespace {

// Trivially destructible, so it stays readable while and after static
// destructors run.
std::atomic<bool> gFinalised{false};

// In static storage, so that the process's end can leave it untouched (see
// ProcessIsEnding); destroyed by the teardown object below otherwise.
alignas(MessageQueue) unsigned char gStorage[sizeof(MessageQueue)];
// Placement new, so no destructor runs for it on its own; only QueueTeardown decides whether it is
// destroyed.
MessageQueue& gQueue = *new (gStorage) MessageQueue;

struct QueueTeardown {
    QueueTeardown() = default;
    QueueTeardown(const QueueTeardown&) = delete;
    QueueTeardown& operator=(const QueueTeardown&) = delete;
    ~QueueTeardown() {
        // Set before destroying, so Instance() already returns null to any thread that asks while
        // the destructor runs.
        gFinalised.store(true);
        if (!MessageQueue::ProcessIsEnding()) gQueue.~MessageQueue();
    }
};
QueueTeardown gTeardown;

}  // namespace

MessageQueue* MessageQueue::Instance() { return gFinalised.load() ? nullptr : &gQueue; }

MessageQueue::~MessageQueue() { Stop(); }

std::int32_t MessageQueue::ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize,
                                     std::uint32_t timeoutMs) {
    // The base must be non-empty and carry no system part; anything else is refused with 0.
    if (baseName == nullptr || *baseName == '\0' || std::strstr(baseName, "::") != nullptr) {
        std::fprintf(stderr, "divize32: ListSvcNodes: \"%s\" is not a base name (empty, or with \"::\")\n",
                     baseName == nullptr ? "(null)" : baseName);
        return 0;
    }
    // When the fleet transport answers, its result is final; otherwise the names come from the
    // live local nodes.
    if (const std::optional<std::int32_t> fleet = ListFleetNodes(baseName, buffer, bufferSize, timeoutMs)) {
        return *fleet;
    }
    const std::optional<std::vector<std::string>> live = ListLocalNodes();
    if (!live) return 0;
    const std::string system = CurrentSystem();
    std::set<std::string> names;
    for (const std::string& name : *live) {
        const std::optional<QualifiedName> q = Qualify(name.c_str(), system);
        // Only names whose base matches exactly are kept, written qualified; the set drops
        // duplicates and sorts the list.
        if (q && q->base == baseName) names.insert(q->base + "::" + q->system);
    }
    return WriteNameList(names, buffer, bufferSize);
}

const std::uint8_t* LocalMacAddress() {
    static std::uint8_t address[8] = {};
    static std::once_flag once;
    // call_once runs ReadFirstMac once even when several threads ask first at the same time; later
    // callers see the filled block.
    std::call_once(once, [] { ReadFirstMac(address); });
    return address;
}

}  // namespace divize
