// The Windows half of MessageQueue (MessageQueue.h): the named pipes.
#include "MessageQueue.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "PipeNames.h"
#include "SystemNames.h"

namespace divize {
namespace {

// Set when the library is unloaded because the process ends.
std::atomic<bool> gProcessEnding{false};

}  // namespace

// Reads the flag DllMain sets on a detach caused by the process ending, so callers can tell an
// ending process from a library being freed.
bool MessageQueue::ProcessIsEnding() { return gProcessEnding.load(); }

// Looks at DIVIZE_URL only once: the first caller whose compare-exchange stores 1 (unset or empty)
// or 2 (non-empty) fixes the choice and alone prints the line; a caller that loses the race gets
// the stored value back in `seen`. For example, DIVIZE_URL set to an empty string yields 1 and no
// line.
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
    // The outbox is started only once the delivery thread has started; with the fleet requested,
    // neither is started.
    return delivery_.Start() && outbox_.Start();
}

bool MessageQueue::Stop() {
    // The delivery thread stops first so that no callback can enqueue into an outbox being
    // stopped; when the delivery stop refuses, the outbox keeps running.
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

std::optional<std::int32_t> MessageQueue::ListFleetNodes(const char* /*baseName*/, char* /*buffer*/,
                                                         std::uint32_t /*bufferSize*/, std::uint32_t /*timeoutMs*/) {
    // With the fleet requested the answer is zero nodes; otherwise nullopt, since there is no
    // fleet transport to ask.
    if (FleetRequested()) return 0;
    return std::nullopt;
}

std::optional<std::vector<std::string>> MessageQueue::ListLocalNodes() { return ListLivePipeNodes(); }

std::uint32_t MessageQueue::TimeoutFor(const char* /*targetName*/, std::uint32_t timeoutMs) { return timeoutMs; }

}  // namespace divize

// Runs before the library's static destructors; `reserved` is non-null when
// the process is ending rather than the library being freed.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) divize::gProcessEnding.store(true);
    return TRUE;
}
