// Recovery of the time of an unexpected shutdown (event 6008).
#include <cstring>
#include <string>

#include "AppFramework/DateTime.h"
#include "common/LittleEndian.h"
#include "Core/EventLogRecord.h"
#include "OrvaneAgent/AgentLog.h"
#include "OrvaneAgent/OrvaneAgent.h"

namespace {

// A SYSTEMTIME is eight 16-bit fields, which is 16 bytes.
constexpr std::uint32_t kSystemTimeSize = 16;
// FILETIME counts 100-nanosecond units: 60 seconds × 10,000,000 gives 600,000,000 per minute.
constexpr std::int64_t kFileTimeUnitsPerMinute = 600000000LL;

// Decodes the eight little-endian fields in SYSTEMTIME member order; the caller makes sure that 16
// bytes are there.
SYSTEMTIME ReadSystemTime(const std::uint8_t* at) {
    WORD fields[8];
    for (int i = 0; i < 8; ++i) fields[i] = le::DecodeFixed16(at + 2 * i);
    return SYSTEMTIME{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]};
}

// Joins the two 32-bit halves into one signed count so that a bias can be subtracted from it.
std::int64_t FileTimeValue(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

FILETIME MakeFileTime(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    return FILETIME{static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

}  // namespace

// Builds the restart text for an unexpected-shutdown record. This is either the joined insertion
// strings or, when the record's data holds a SYSTEMTIME, that time adjusted for the time zone and
// formatted. dateText_ is overwritten along the way with each intermediate time that is logged.
std::u16string OrvaneAgent::RecoverShutdownTime(const BYTE* record, std::size_t size) {
    const EventLogRecord view(record, size);

    // 1. Windows version.
    bool platformMatched = false;
    bool majorMatched = false;
    bool minorMatched = false;
    bool nt40 = false;
    bool japanese = false;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = 276;
    GetVersionExW(&version);
    AgentLog::WriteFlush("osvi.dwPlatformId:        %Ld\n", version.dwPlatformId);
    AgentLog::WriteFlush("osvi.dwMajorVersion:        %Ld\n", version.dwMajorVersion);
    AgentLog::WriteFlush("osvi.dwMinorVersion:        %Ld\n", version.dwMinorVersion);
    if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        platformMatched = true;
        AgentLog::Write("Windows NT 4.0 Platform matched !!!\n");
    }
    if (version.dwMajorVersion == 4) {
        majorMatched = true;
        AgentLog::Write("Windows NT 4.0 Major Version matched !!!\n");
    }
    if (version.dwMinorVersion == 0) {
        minorMatched = true;
        AgentLog::Write("Windows NT 4.0 Minor Version matched !!!\n");
    }
    // nt40 needs all three matches, and it matters only in the unknown-zone branch below.
    if (platformMatched && majorMatched && minorMatched) {
        nt40 = true;
        AgentLog::WriteFlush("Windows NT 4.0 platform detected !!!\n");
    }

    // 2. The user's default locale.
    AgentLog::Write("Before setlocale( LC_ALL,\"\") setlocale()=%s\n", SetLocaleA(LC_ALL_CATEGORIES, nullptr));
    // Switching to the user's default locale exposes that locale's name for the Japanese test.
    SetLocaleA(LC_ALL_CATEGORIES, "");
    const char* current = SetLocaleA(LC_ALL_CATEGORIES, nullptr);
    AgentLog::Write("After setlocale( LC_ALL,\"\") setlocale()=%s\n", current);
    if (current != nullptr && std::strncmp(current, "Japanese_Japan", 14) == 0) {
        japanese = true;
        AgentLog::Write("OS Japanese locale detected !!!\n");
    }
    // The process locale is left as "English" when this method returns.
    SetLocaleA(LC_ALL_CATEGORIES, "English");
    AgentLog::WriteFlush("After setlocale( LC_ALL,\"English\") setlocale()=%s\n",
                         SetLocaleA(LC_ALL_CATEGORIES, nullptr));

    // 3. The insertion strings, joined.
    std::u16string text;
    // The pieces are joined with no separator.
    for (const std::u16string& piece : view.InsertionStrings()) text += piece;

    // 4. Without a whole SYSTEMTIME inside the record, the strings are the text.
    const std::uint8_t* data = view.Data();
    const std::uint32_t dataLength = view.DataLength();
    if (data != nullptr && dataLength >= kSystemTimeSize) {
        // 5. The second SYSTEMTIME when there is a whole one, else the first.
        const std::int32_t offset = dataLength >= 2 * kSystemTimeSize ? 16 : 0;
        // Data() has checked that dataLength bytes lie inside the record, so 16 bytes at offset
        // stay within it. For example, 20 bytes give offset 0, while 32 or more give 16.
        SYSTEMTIME when = ReadSystemTime(data + offset);
        AgentLog::Write("\nSystem Time for Event 6008 \n");
        FormatSystemTime(when, dateText_);
        AgentLog::WriteFlush("6008 event System Date: %s \n", dateText_);

        // 6.
        LogTimeZoneInformation();
        LogClocks();

        // 7, 8. Shift by the zone's standard bias.
        FILETIME fileTime{};
        // If the fields do not form a valid time, no conversion below changes when.
        const bool representable = SystemTimeToFileTime(&when, &fileTime) != 0;
        TIME_ZONE_INFORMATION zone{};
        const DWORD zoneResult = GetTimeZoneInformation(&zone);
        if (zoneResult == TIME_ZONE_ID_STANDARD || zoneResult == TIME_ZONE_ID_DAYLIGHT) {
            if (representable) {
                // Standard and daylight results alike subtract Bias + StandardBias. For example,
                // Bias 300 and StandardBias 0 give 300 × 600,000,000 units, moving the time 5
                // hours earlier.
                const std::int64_t shift =
                    static_cast<std::int64_t>(zone.Bias + zone.StandardBias) * kFileTimeUnitsPerMinute;
                const FILETIME shifted = MakeFileTime(FileTimeValue(fileTime) - shift);
                FileTimeToSystemTime(&shifted, &when);
            }
        } else if (zoneResult == TIME_ZONE_ID_UNKNOWN) {
            AgentLog::Write("\nTIME_ZONE_ID_UNKNOWN !!!\n");
            FormatSystemTime(when, dateText_);
            AgentLog::WriteFlush("Before convert to FileTime -> 6008 event System Date: %s \n", dateText_);
            if (japanese && nt40) {
                AgentLog::Write("Windows NT Japanese version detected, no conversion is needed !!! \n");
            } else {
                FILETIME local{};
                if (representable && FileTimeToLocalFileTime(&fileTime, &local)) {
                    FileTimeToSystemTime(&local, &when);
                }
                AgentLog::Write("Other Windows NT versions detected, conversion is done !!! \n");
            }
            FormatSystemTime(when, dateText_);
            AgentLog::WriteFlush("After convert to SysTime -> 6008 event System Date: %s \n", dateText_);
        }

        // 9. Read as local wall-clock time, shown from its UTC fields.
        text = DateTime::FromLocalFields(when).FormatUtc("%I:%M:%S %p%m/%d/%y");

        // 10.
        LogTimeZoneInformation();
        LogClocks();
        AgentLog::WriteFlush("offset: %Ld\n", offset);
        AgentLog::WriteFlush("timeGenerated1.Format -- 6008 no conversion2: %S\n", text.c_str());
    }

    // 11.
    AgentLog::WriteFlush("6008 restart time = %S\n", text.c_str());
    // The text is empty when the record has neither insertion strings nor a usable SYSTEMTIME.
    return text;
}
