// The runtime library's time calls on 64-bit seconds, the kernel's
// time-zone bias words, and setlocale.
#include <clocale>
#include <cstring>
#include <ctime>

#include "win32/win32.h"

void ReadKernelTimeZoneBias(DWORD* low, DWORD* high) {
    // KUSER_SHARED_DATA is mapped read-only at this address in every process.
    const auto* shared = reinterpret_cast<const volatile DWORD*>(static_cast<std::uintptr_t>(0x7ffe0020));
    if (low != nullptr) *low = shared[0];
    if (high != nullptr) *high = shared[1];
}

std::int64_t CurrentUnixTime() { return static_cast<std::int64_t>(::_time64(nullptr)); }

bool BreakDownUtc(std::int64_t unixSeconds, std::tm* out) {
    const __time64_t value = unixSeconds;
    return out != nullptr && ::_gmtime64_s(out, &value) == 0;
}

bool BreakDownLocal(std::int64_t unixSeconds, std::tm* out) {
    const __time64_t value = unixSeconds;
    return out != nullptr && ::_localtime64_s(out, &value) == 0;
}

std::int64_t MakeLocalTime(std::tm* fields) {
    if (fields == nullptr) return -1;
    return static_cast<std::int64_t>(::_mktime64(fields));
}

const char* SetLocaleA(int category, const char* name) {
    if (category != LC_ALL_CATEGORIES) return nullptr;
    return std::setlocale(LC_ALL, name);
}
