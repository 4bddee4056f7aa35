// Errors.h - the layer's last-error helpers (internal to platform/).
//
// Thread-safety: the last error is per thread, as GetLastError's is.
#pragma once

#include "win32/win32.h"

namespace win32_internal {

// The one place where errno values become Windows error codes.
DWORD ErrorFromErrno(int error);

// SetLastError(ErrorFromErrno(errno)); for the implementation files.
// GetLastErrorText then gives errno's own text.
void SetLastErrorFromErrno();
// SetLastError(code) with a reason in words for GetLastErrorText (a string
// with static storage).
void SetLastErrorWithReason(DWORD code, const char* reason);

}  // namespace win32_internal
