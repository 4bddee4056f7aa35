// ModulePin.h - a reference to this library's own module, held while one of
// its threads runs.
//
// FreeLibrary tears the library down under the loader lock, which a thread
// needs in order to end: stopping and joining a thread there would never
// return. With the module pinned while its threads run, a FreeLibrary
// without TermApplication only drops the caller's reference (the library
// stays loaded, and ends with the process); the teardown under the loader
// lock happens only once TermApplication has stopped the threads, and then
// has nothing to wait for.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "PipeNames.h"

namespace divize {

class ModulePin {
public:
    // False (nothing held) when the module cannot be referenced.
    bool Take() {
        if (module_ != nullptr) return true;
        return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCSTR>(&ModulePin::Anchor), &module_) != 0;
    }
    // Outside the loader lock only: never the last reference while the
    // caller runs code of the module (it was itself called through one).
    void Release() {
        if (module_ == nullptr) return;
        FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    static void Anchor() {}
    HMODULE module_ = nullptr;
};

// Starts one of the library's threads: creates its completion port, pins the
// module and runs `run` on `thread`. On failure nothing is left held, one
// line naming `role` ("delivery thread", "writer thread") goes to standard
// error, and the result is false.
template <typename Run>
bool StartPinnedThread(const std::string& role, HANDLE& port, ModulePin& pin, std::thread& thread, Run run) {
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (port == nullptr) {
        std::fprintf(stderr, "divize32: %s\n",
                     DescribeError("cannot create the " + role + "'s completion port", GetLastError()).c_str());
        return false;
    }
    if (!pin.Take()) {
        const DWORD error = GetLastError();
        CloseHandle(port);
        port = nullptr;
        std::fprintf(stderr, "divize32: %s\n",
                     DescribeError("cannot keep the library loaded for the " + role, error).c_str());
        return false;
    }
    try {
        thread = std::thread(run);
    } catch (const std::system_error&) {
        pin.Release();
        CloseHandle(port);
        port = nullptr;
        std::fprintf(stderr, "divize32: cannot start the %s\n", role.c_str());
        return false;
    }
    return true;
}

}  // namespace divize
