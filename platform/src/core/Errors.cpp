// The per-thread last error and its text (errno values are translated in
// internal/ErrorFromErrno.cpp).
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/Errors.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
// The errno behind lastError when a system call set it (0 otherwise), and a
// reason the layer gave in words where errno would say less.
thread_local int lastErrno = 0;
thread_local const char* lastReason = nullptr;

const char* CodeText(DWORD code) {
    switch (code) {
    case ERROR_SUCCESS: return "success";
    case ERROR_FILE_NOT_FOUND: return "file not found";
    case ERROR_PATH_NOT_FOUND: return "path not found";
    case ERROR_TOO_MANY_OPEN_FILES: return "too many open files";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case ERROR_INVALID_DATA: return "invalid data";
    case ERROR_HANDLE_EOF: return "end of file";
    case ERROR_NOT_SUPPORTED: return "not supported";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "file exists";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_DISK_FULL: return "disk full";
    case ERROR_INSUFFICIENT_BUFFER: return "buffer too small";
    case ERROR_MOD_NOT_FOUND: return "module not found";
    case ERROR_PROC_NOT_FOUND: return "entry not found";
    case ERROR_FILENAME_EXCED_RANGE: return "name too long";
    case ERROR_EVENTLOG_FILE_CORRUPT: return "not a valid event-log file";
    default: return nullptr;
    }
}
}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) {
    lastError = code;
    lastErrno = 0;
    lastReason = nullptr;
}

std::string GetLastErrorText() {
    if (lastReason != nullptr) return lastReason;
    if (lastErrno != 0) {
        char buffer[256];
        // GNU strerror_r: returns the text, in buffer or static storage.
        return strerror_r(lastErrno, buffer, sizeof buffer);
    }
    if (const char* text = CodeText(lastError)) return text;
    return "error " + std::to_string(lastError);
}

namespace win32_internal {

void SetLastErrorFromErrno() {
    const int error = errno;
    SetLastError(ErrorFromErrno(error));
    lastErrno = error;
}

void SetLastErrorWithReason(DWORD code, const char* reason) {
    SetLastError(code);
    lastReason = reason;
}

}  // namespace win32_internal
