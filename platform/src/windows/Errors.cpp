// The last error in words, and the runtime library's errno values as
// Windows error codes, for the parts of the layer that use the runtime.
#include <cerrno>
#include <string>

#include "internal/Errors.h"

namespace {

// A reason in words that the layer recorded with the error it set; valid
// while the thread's last error is still that code.
thread_local const char* lastReason = nullptr;
thread_local DWORD lastReasonCode = ERROR_SUCCESS;

}  // namespace

std::string GetLastErrorText() {
    const DWORD code = GetLastError();
    if (lastReason != nullptr && lastReasonCode == code) return lastReason;
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out;
    if (length > 0 && text != nullptr) {
        out.assign(text, length);
        // The system's messages end with a full stop and a line break.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
            out.pop_back();
        }
    }
    if (text != nullptr) ::LocalFree(text);
    return out.empty() ? "error " + std::to_string(code) : out;
}

namespace win32_internal {

DWORD ErrorFromErrno(int error) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENOSPC: return ERROR_DISK_FULL;
    default: return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno() { ::SetLastError(ErrorFromErrno(errno)); }

void SetLastErrorWithReason(DWORD code, const char* reason) {
    ::SetLastError(code);
    lastReason = reason;
    lastReasonCode = code;
}

}  // namespace win32_internal
