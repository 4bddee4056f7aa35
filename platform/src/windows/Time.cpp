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

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;   // 1970-01-01 in 100 ns since 1601

bool ToSystemTime(std::int64_t unixSeconds, SYSTEMTIME* out) {
    if (unixSeconds < -11644473600LL || unixSeconds > 910692730085LL) return false;   // 1601 .. 30827
    const auto bits = static_cast<std::uint64_t>(unixSeconds * 10000000LL + kUnixEpochAsFileTime);
    const FILETIME fileTime{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
    return ::FileTimeToSystemTime(&fileTime, out) != FALSE;
}

bool FromSystemTime(const SYSTEMTIME& fields, std::int64_t* unixSeconds) {
    FILETIME fileTime{};
    if (!::SystemTimeToFileTime(&fields, &fileTime)) return false;
    const std::int64_t value =
        static_cast<std::int64_t>((std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime);
    // Rounded towards the past, as time() is.
    const std::int64_t since = value - kUnixEpochAsFileTime;
    *unixSeconds = since >= 0 ? since / 10000000LL : -((-since + 9999999LL) / 10000000LL);
    return true;
}

}  // namespace

// Local time is the system's zone (the one FileTimeToLocalFileTime and
// GetTimeZoneInformation use), with its rules for the date in question; the
// runtime library's own reading of TZ, which knows no zone names, takes no
// part.
bool BreakDownLocal(std::int64_t unixSeconds, std::tm* out) {
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (out == nullptr || !ToSystemTime(unixSeconds, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return false;
    }
    std::int64_t localSeconds = 0;
    if (!FromSystemTime(local, &localSeconds) || !BreakDownUtc(localSeconds, out)) return false;
    TIME_ZONE_INFORMATION zone{};
    const DWORD status = ::GetTimeZoneInformation(&zone);
    const std::int64_t standardOffset = -static_cast<std::int64_t>(zone.Bias + zone.StandardBias) * 60;
    out->tm_isdst = status != TIME_ZONE_ID_INVALID && localSeconds - unixSeconds != standardOffset ? 1 : 0;
    return true;
}

std::int64_t MakeLocalTime(std::tm* fields) {
    if (fields == nullptr) return -1;
    // The fields normalised as calendar arithmetic (a 32nd of January is
    // the 1st of February), then read as the zone's wall-clock time.
    std::tm normal = *fields;
    const __time64_t wall = ::_mkgmtime64(&normal);
    SYSTEMTIME local{};
    SYSTEMTIME utc{};
    std::int64_t seconds = 0;
    if (wall == -1 || !ToSystemTime(wall, &local) || !::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
        !FromSystemTime(utc, &seconds) || !BreakDownLocal(seconds, fields)) {
        return -1;
    }
    return seconds;
}

const char* SetLocaleA(int category, const char* name) {
    if (category != LC_ALL_CATEGORIES) return nullptr;
    return std::setlocale(LC_ALL, name);
}
