// win32_windows.h - the platform contract on Windows (included by win32.h).
//
// On Windows the system provides the thread message queue, kernel objects,
// module loading, time and time-zone services, string resources, code pages
// and the event log; this header gives the real <windows.h> for them. The
// helpers of the contract that Windows lacks are declared for both systems
// in win32_extras.h. What this header adds is what only Windows needs: the
// char16_t overloads of the calls that take wide text, and one redirect,
// the event-log calls, so that EVENTLOG_DIR keeps working.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h: the sockets start-up of the agent.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>

// The helpers of the contract that Windows lacks, declared for both systems.
#include "win32/win32_extras.h"

// ---------------------------------------------------------------------------
// UTF-16 text held as char16_t
// ---------------------------------------------------------------------------
// Code above the platform layer keeps UTF-16 text as char16_t, which is
// WCHAR in the Linux contract. On Windows WCHAR is wchar_t, of the same size
// and representation; these overloads take char16_t where the system takes
// wide text.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceLength,
                        char16_t* dest, int destSize);
// The sizing call with a null destination, which both overloads would take.
inline int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceLength,
                               std::nullptr_t, int destSize) {
    return ::MultiByteToWideChar(codePage, flags, source, sourceLength, static_cast<WCHAR*>(nullptr), destSize);
}

// ---------------------------------------------------------------------------
// Event log
// ---------------------------------------------------------------------------
// With EVENTLOG_DIR set and not empty, the event-log calls read an exported
// log file of that directory, as on Linux: <source>.evt (the legacy format;
// .evtx is not read on Windows, see README). Otherwise they are the system's
// own calls (advapi32), on the machine's real logs. A handle from either
// side is closed with CloseEventLog.
HANDLE OrvaneOpenEventLogW(const WCHAR* server, const WCHAR* source);
HANDLE OrvaneOpenEventLogW(const char16_t* server, const char16_t* source);
BOOL OrvaneCloseEventLog(HANDLE eventLog);
BOOL OrvaneGetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord);
BOOL OrvaneGetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords);
BOOL OrvaneReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, void* buffer,
                         DWORD bytesToRead, DWORD* bytesRead, DWORD* minBytesNeeded);

#ifndef ORVANE_SYSTEM_EVENTLOG
#define OpenEventLogW OrvaneOpenEventLogW
#define CloseEventLog OrvaneCloseEventLog
#define GetOldestEventLogRecord OrvaneGetOldestEventLogRecord
#define GetNumberOfEventLogRecords OrvaneGetNumberOfEventLogRecords
#define ReadEventLogW OrvaneReadEventLogW
#endif
