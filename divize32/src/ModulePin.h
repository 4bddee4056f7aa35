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

}  // namespace divize
