// win32_windows.h - the platform contract on Windows (included by win32.h).
//
// On Windows the system provides the thread message queue, kernel objects,
// module loading, time and time-zone services, string resources, code pages
// and the event log; this header gives the real <windows.h> for them. What
// it adds is the small part of the contract that Windows has under another
// name or not at all (the paragraphs of the Linux contract in win32.h hold
// for these too, except where a note below says otherwise), and one
// redirect: the event-log calls, so that EVENTLOG_DIR keeps working.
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
#include <cstdint>
#include <ctime>
#include <string>

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
// The calling thread's last error in words: the system's message for
// GetLastError() (FormatMessage, English where the system has it), or the
// reason a call of this layer recorded with the error.
std::string GetLastErrorText();

// ---------------------------------------------------------------------------
// The quit message from outside
// ---------------------------------------------------------------------------
// Ctrl+C, Ctrl+Break and the closing of the console window (and the log-off
// and shutdown notices a console process receives) post WM_QUIT to the given
// thread (SetConsoleCtrlHandler). For the close, log-off and shutdown
// notices the handler then waits up to 5 s for the thread to finish its loop,
// since the system ends the process when the handler returns. When the
// service control manager started the process (sc.exe create, New-Service),
// a thread of this layer answers it: the service is reported running, its
// stop and shutdown controls post WM_QUIT, and it is reported stopped when
// the process exits. A later call only changes the thread that receives
// WM_QUIT.
void PostQuitOnTerminationSignals(DWORD threadId);

// ---------------------------------------------------------------------------
// The message queue's endpoints
// ---------------------------------------------------------------------------
// Where the message-queue library's endpoints are: the namespace of this
// user's named pipes, "\\.\pipe\divize\<scope>\" with the library's scope
// ($DIVIZE_DIR, else "g-" and $DIVIZE_GROUP, else "u-" and the user name),
// for messages; the pipes are not files, so the directory checks below have
// nothing to look at.
std::string MessageQueueDirectory();
// Why the library most likely refused to register `nodeName`: another
// process holds the name (the library says nothing then), unless the
// library's own line on standard error gave another reason.
std::string WhyMessageQueueRefusedNode(const char* nodeName);
// Always empty: a pipe's access is decided by its security descriptor, not
// by a group that owns a directory.
std::string DirectoryGroupName(const char* path);
// TRUE: whether a node may be registered is decided when its pipe is
// created.
BOOL CanCreateFilesIn(const char* path);

// ---------------------------------------------------------------------------
// Standard output
// ---------------------------------------------------------------------------
// Switches the runtime library's standard output to binary mode, so that the
// bytes written reach it as they are (no LF -> CR LF).
void UseBinaryStandardOutput();

// ---------------------------------------------------------------------------
// Host name
// ---------------------------------------------------------------------------
// gethostname() of Windows sockets (WSAStartup must have succeeded): 0, or
// SOCKET_ERROR with WSAGetLastError() as the last error.
int GetHostNameA(char* name, int size);

// ---------------------------------------------------------------------------
// Text streams: the runtime library's fopen with its 'c' (commit) flag
// ---------------------------------------------------------------------------
struct TextStream;   // opaque
TextStream* OpenTextStream(const char* path, const char* mode);
std::size_t WriteTextStream(TextStream* stream, const char* bytes, std::size_t count);
int FlushTextStream(TextStream* stream);
void CloseTextStream(TextStream* stream);
// A log file opened for appending. The file must not be a symbolic link or
// another reparse point and must have no other hard link, or nothing is
// opened (ERROR_ACCESS_DENIED). kCreateOrTruncate creates or empties it;
// kCreateNew creates it only when it does not exist (ERROR_FILE_EXISTS).
// commit: every flush goes to the disk (FlushFileBuffers).
enum class LogFileStart { kCreateOrTruncate, kCreateNew };
TextStream* OpenLogTextStream(const char* path, LogFileStart start, bool commit);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
// The two words of the kernel's TimeZoneBias, read from the shared user data
// page at 0x7ffe0020 (low) and 0x7ffe0024 (high). A null pointer is skipped.
void ReadKernelTimeZoneBias(DWORD* low, DWORD* high);
// time() and gmtime on 64-bit seconds; localtime and mktime in the system's
// zone (the zone of GetTimeZoneInformation and FileTimeToLocalFileTime, with
// its rules for the date in question), not the runtime library's reading of
// TZ, which knows no zone names.
std::int64_t CurrentUnixTime();
bool BreakDownUtc(std::int64_t unixSeconds, std::tm* out);
bool BreakDownLocal(std::int64_t unixSeconds, std::tm* out);
std::int64_t MakeLocalTime(std::tm* fields);

// ---------------------------------------------------------------------------
// Locale
// ---------------------------------------------------------------------------
constexpr int LC_ALL_CATEGORIES = 0;   // the only category the system uses
// The runtime library's setlocale(LC_ALL, name) with the system's own
// locale names ("English", "Japanese_Japan.932"); null for any other
// category or a name the runtime does not know.
const char* SetLocaleA(int category, const char* name);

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
