// Module.h - what other parts of platform/ may read of an HMODULE
// (internal to platform/).
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <string>

#include "win32/win32.h"

namespace win32_internal {

// The dlopen handle of a loaded module, for dlsym: null module means the
// running executable (dlopen(nullptr)). Null (ERROR_INVALID_HANDLE) for a
// module that is unknown or already freed, and for the KERNEL32 pseudo
// module. The handle stays valid only while the module stays loaded.
void* DlHandleOf(HMODULE module);

// The module's full path (null module: the running executable); empty
// (ERROR_INVALID_HANDLE) for an unknown or freed module.
std::string PathOf(HMODULE module);

// What the KERNEL32 pseudo module exports as RegisterServiceProcess: a
// service process survives the end of the session that started it, so type
// 1 (register) ignores SIGHUP and type 0 (unregister) restores its default
// action. processId must be 0 or this process. 1 on success, 0 otherwise.
DWORD RegisterServiceProcess(DWORD processId, DWORD type);

}  // namespace win32_internal
