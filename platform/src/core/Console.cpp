// The standard devices and whether one is a console (a terminal here).
#include <unistd.h>

#include <cstdint>

#include "internal/Errors.h"

namespace {

// The pseudo handles GetStdHandle gives: the STD_* number itself, which no
// handle of the handle table or pointer can equal.
int DescriptorOf(HANDLE handle) {
    const auto value = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(handle));
    if (reinterpret_cast<std::uintptr_t>(handle) != value) return -1;
    switch (value) {
        case STD_INPUT_HANDLE: return STDIN_FILENO;
        case STD_OUTPUT_HANDLE: return STDOUT_FILENO;
        case STD_ERROR_HANDLE: return STDERR_FILENO;
        default: return -1;
    }
}

}  // namespace

HANDLE GetStdHandle(DWORD stdHandle) {
    if (stdHandle != STD_INPUT_HANDLE && stdHandle != STD_OUTPUT_HANDLE && stdHandle != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(stdHandle));
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode) {
    const int descriptor = DescriptorOf(console);
    if (mode == nullptr || descriptor < 0 || isatty(descriptor) != 1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *mode = ENABLE_PROCESSED_OUTPUT;
    return TRUE;
}

void UseBinaryStandardOutput() {}
