#include "PipeQueue.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "NameList.h"
#include "PipeNames.h"
#include "SystemNames.h"

namespace divize {
namespace {

// Trivially destructible, so it stays readable while and after static
// destructors run.
std::atomic<bool> gFinalised{false};

// Set when the library is unloaded because the process ends.
std::atomic<bool> gProcessEnding{false};

// The queue lives in static storage and is destroyed only when the library
// is unloaded while the process goes on (FreeLibrary after TermApplication:
// its threads are stopped then, see ModulePin.h). When the process ends,
// the system has ended the library's threads wherever they were, maybe in
// the middle of a container update or holding a lock, and the kernel may
// still complete their pipes' I/O into the library's buffers: nothing of
// the queue is torn down, waited for or freed then.
alignas(MessageQueue) unsigned char gStorage[sizeof(MessageQueue)];
MessageQueue& gQueue = *new (gStorage) MessageQueue;

struct QueueTeardown {
    QueueTeardown() = default;
    QueueTeardown(const QueueTeardown&) = delete;
    QueueTeardown& operator=(const QueueTeardown&) = delete;
    ~QueueTeardown() {
        gFinalised.store(true);
        if (!gProcessEnding.load()) gQueue.~MessageQueue();
    }
};
QueueTeardown gTeardown;

}  // namespace

MessageQueue* MessageQueue::Instance() { return gFinalised.load() ? nullptr : &gQueue; }

MessageQueue::~MessageQueue() { Stop(); }

bool MessageQueue::FleetRequested() {
    int seen = fleet_.load();
    if (seen == 0) {
        const char* url = std::getenv("DIVIZE_URL");
        const int wanted = url != nullptr && *url != '\0' ? 2 : 1;
        if (fleet_.compare_exchange_strong(seen, wanted)) {
            seen = wanted;
            if (wanted == 2) {
                std::fprintf(stderr,
                             "divize32: DIVIZE_URL is set (\"%s\"), but this Windows build has no fleet transport "
                             "(NATS); nodes and messages are refused. Unset DIVIZE_URL to use the local named "
                             "pipes.\n",
                             url);
                std::fflush(stderr);
            }
        }
    }
    return seen == 2;
}

bool MessageQueue::Start() {
    if (FleetRequested()) return false;
    return delivery_.Start() && outbox_.Start();
}

bool MessageQueue::Stop() {
    if (!delivery_.Stop()) return false;
    outbox_.Stop();
    return true;
}

std::uint32_t MessageQueue::CreateNode(const char* name, void* context, DivizeNodeCallback callback) {
    if (name == nullptr || FleetRequested()) return 0;
    return delivery_.CreateNode(LocalForm(name).c_str(), context, callback);
}

bool MessageQueue::DeleteNode(const char* name) {
    if (name == nullptr) return false;
    return delivery_.DeleteNode(LocalForm(name).c_str());
}

bool MessageQueue::Enqueue(void* message) {
    if (FleetRequested()) return false;
    return outbox_.Enqueue(message);
}

std::int32_t MessageQueue::ListNodes(const char* baseName, char* buffer, std::uint32_t bufferSize,
                                     std::uint32_t /*timeoutMs*/) {
    if (baseName == nullptr || *baseName == '\0' || std::strstr(baseName, "::") != nullptr) {
        std::fprintf(stderr, "divize32: ListSvcNodes: \"%s\" is not a base name (empty, or with \"::\")\n",
                     baseName == nullptr ? "(null)" : baseName);
        return 0;
    }
    if (FleetRequested()) return 0;
    const std::optional<std::vector<std::string>> live = ListLivePipeNodes();
    if (!live) return 0;
    const std::string system = CurrentSystem();
    std::set<std::string> names;
    for (const std::string& name : *live) {
        const std::optional<QualifiedName> q = Qualify(name.c_str(), system);
        if (q && q->base == baseName) names.insert(q->base + "::" + q->system);
    }
    return WriteNameList(names, buffer, bufferSize);
}

std::uint32_t MessageQueue::TimeoutFor(const char* /*targetName*/, std::uint32_t timeoutMs) { return timeoutMs; }

}  // namespace divize

// Runs before the library's static destructors; `reserved` is non-null when
// the process is ending rather than the library being freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) divize::gProcessEnding.store(true);
    return TRUE;
}
