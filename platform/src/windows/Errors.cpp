// The last error in words, and the last error from the runtime library's
// errno (translated in internal/ErrorFromErrno.cpp), for the parts of the
// layer that use the runtime.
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

void SetLastErrorFromErrno() { ::SetLastError(ErrorFromErrno(errno)); }

void SetLastErrorWithReason(DWORD code, const char* reason) {
    ::SetLastError(code);
    lastReason = reason;
    lastReasonCode = code;
}

}  // namespace win32_internal
