/*
 * Binds the message-queue library once per process and exposes its entries through guarded
 * wrappers. All binding state lives in file-level variables: the binding, the input-desktop flag
 * and a mutex that serialises bind, unbind and shutdown. Binding loads the library, looks up every
 * required and optional entry, and refuses the library if any required one is missing. It then
 * publishes the binding, passes the stored flag, and calls initApplication. Most Call* wrappers
 * bind lazily on first use. CallEnqueueMessage, CallEnqueueMessage4 and CallSetGlobalTimeout do
 * not bind; they answer 0 (or the fallback's 255) while unbound.
 */
#include "framework/MessageQueueLibrary.h"

#include <mutex>

#include "framework/DynamicLinkLibrary.h"
#include "framework/ServiceNode.h"

namespace {

// The binding lives as long as the process: nothing in the framework
// unbinds, and the process ends bound (the library's own threads may still
// be running at exit, so it is never released behind their back).
MessageQueueBinding binding;
// Read only inside BindMessageQueueLibrary, so it takes effect only if it is set before the first
// successful bind; once bound, a later SetUseInputDesktop does not pass it again.
std::uint32_t useInputDesktopFlag = 0;
std::mutex bindMutex;

// Returned by CallQueue32LocalMACAddr when the library or its entry is absent, so callers always
// get readable bytes instead of null.
const std::uint8_t kZeroMacAddress[8] = {};

template <class Fn>
Fn Lookup(const DynamicLinkLibrary& library, const char* name) {
    // Entry addresses are looked up untyped and cast to the entry's shape
    // (through the one function type every function pointer casts to without
    // a warning, as the system's FARPROC has a shape of its own).
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(library.FindEntry(name)));
}

// Every caller holds bindMutex; it resets all entry pointers and the library pointer together, so
// unbound means library is null.
void ClearBindingLocked() {
    binding = MessageQueueBinding{};
}

}  // namespace

const MessageQueueBinding& GetMessageQueueBinding() {
    return binding;
}

int BindMessageQueueLibrary() {
    std::lock_guard<std::mutex> lock(bindMutex);
    // Already bound: answers 1 without running initApplication again.
    if (binding.library != nullptr) return 1;

    // On success this object is owned by the binding and deleted only by
    // UnbindMessageQueueLibrary.
    auto* library = new DynamicLinkLibrary(kMessageQueueLibraryName);
    if (library->GetHandle() == nullptr) {
        delete library;
        return 0;
    }

    MessageQueueBinding found;
    found.library = library;
// For each listed entry, the member gets the exported function of the same name, or null when the
// library lacks it.
#define LOOK_UP(entry, member) found.member = Lookup<entry##Fn>(*library, #entry);
    DIVIZE32_REQUIRED_ENTRIES(LOOK_UP)
    DIVIZE32_OPTIONAL_ENTRIES(LOOK_UP)
#undef LOOK_UP

    found.enqueueRequestDirect = Lookup<EnqueueRequestDirectFn>(*library, "EnqueueRequestDirect");
    found.takeDirectReply = Lookup<TakeDirectReplyFn>(*library, "TakeDirectReply");
    // The two direct-reply entries are used only as a pair: if either is missing, both are
    // cleared.
    if (found.enqueueRequestDirect == nullptr || found.takeDirectReply == nullptr) {
        found.enqueueRequestDirect = nullptr;
        found.takeDirectReply = nullptr;
    }

    bool complete = true;
// Any null required member leaves complete false, and the library is refused.
#define REQUIRE(entry, member) complete = complete && found.member != nullptr;
    DIVIZE32_REQUIRED_ENTRIES(REQUIRE)
#undef REQUIRE
    if (!complete) {
        delete library;
        // The shared binding is still untouched here; clearing it keeps the unbound state
        // consistent after the failed attempt.
        ClearBindingLocked();
        return 0;
    }

    found.registeredCallback = &NodeMessageCallback;
    // Published before initApplication runs, so the callback registered above sees a complete
    // binding.
    binding = found;
    if (binding.kovUseInputDesktop != nullptr) {
        binding.kovUseInputDesktop(static_cast<std::int32_t>(useInputDesktopFlag));
    }
    binding.initApplication();
    return 1;
}

int UnbindMessageQueueLibrary() {
    std::lock_guard<std::mutex> lock(bindMutex);
    // Deleting a null library when nothing is bound is harmless, so unbinding twice answers 1 both
    // times.
    delete binding.library;
    ClearBindingLocked();
    return 1;
}

int ShutdownMessageQueueLibrary() {
    {
        std::lock_guard<std::mutex> lock(bindMutex);
        // Runs in its own scope because UnbindMessageQueueLibrary takes the same non-recursive
        // mutex; holding it across that call would deadlock.
        if (binding.termApplication != nullptr) binding.termApplication();
    }
    return UnbindMessageQueueLibrary();
}

int SetUseInputDesktop(std::uint32_t flag) {
    {
        std::lock_guard<std::mutex> lock(bindMutex);
        useInputDesktopFlag = flag;
    }
    return BindMessageQueueLibrary();
}

std::int32_t CallSvcNodeExists(std::uint32_t value) {
    if (!BindMessageQueueLibrary() || binding.svcNodeExists == nullptr) return 0;
    return binding.svcNodeExists(value);
}

std::int32_t CallEnqueueMessage(void* message) {
    // Does not bind: with no binding, the message stays with the caller and 0 is answered.
    if (binding.enqueueMessage == nullptr) return 0;
    return binding.enqueueMessage(message);
}

std::int32_t CallEnqueueMessage4(void* message) {
    if (binding.enqueueMessage4 != nullptr) return binding.enqueueMessage4(message, 0);
    // The fallback inverts the sense of the result. For example, enqueueMessage answering 1
    // (taken) becomes 0, and answering 0 becomes 255.
    return CallEnqueueMessage(message) != 0 ? 0 : 255;
}

std::int32_t CallSetGlobalTimeout(std::uint32_t value) {
    if (binding.setGlobalTimeout == nullptr) return 0;
    return binding.setGlobalTimeout(value);
}

std::uint32_t CallLocalSysName() {
    if (!BindMessageQueueLibrary() || binding.localSysName == nullptr) return 0;
    return binding.localSysName();
}

std::int32_t CallSetLocalSysName(std::uint32_t value) {
    if (!BindMessageQueueLibrary() || binding.setLocalSysName == nullptr) return 0;
    return binding.setLocalSysName(value);
}

std::uint32_t CallQueue32GetFeatureFlags() {
    if (!BindMessageQueueLibrary() || binding.queue32GetFeatureFlags == nullptr) return 0;
    return binding.queue32GetFeatureFlags();
}

std::int32_t CallQueue32SetFeatureFlags(std::uint32_t value) {
    if (!BindMessageQueueLibrary() || binding.queue32SetFeatureFlags == nullptr) return 0;
    return binding.queue32SetFeatureFlags(value);
}

const std::uint8_t* CallQueue32LocalMACAddr() {
    if (!BindMessageQueueLibrary() || binding.queue32LocalMACAddr == nullptr) {
        return kZeroMacAddress;
    }
    return binding.queue32LocalMACAddr();
}

std::uint32_t CallKovLocalUniqueID() {
    if (!BindMessageQueueLibrary() || binding.kovLocalUniqueID == nullptr) return 0;
    return binding.kovLocalUniqueID();
}
