// win32_extras.h - the helpers of the platform contract that Windows does
// not have by name, declared once for both systems.
//
// Included by win32.h after the Windows part of the contract (our own
// declarations on Linux, the real <windows.h> on Windows), whose types these
// use; include win32.h, not this header. The conventions at the top of
// win32.h hold here too. Where a helper behaves differently on the two
// systems, its paragraph says so; it is implemented in platform/src/core,
// time and eventlog on Linux and in platform/src/windows on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------
// The calling thread's last error in words, for messages on standard error:
// the reason a call of this layer recorded with the error when there is one,
// else the system's own text. On Linux that is strerror of the errno behind
// the error, or a short text for the code when no system call failed (not
// localised); on Windows the system's message for GetLastError()
// (FormatMessage, English where the system has it).
std::string GetLastErrorText();

// ---------------------------------------------------------------------------
// The quit message from outside
// ---------------------------------------------------------------------------
// After this call, the requests to end that a process receives from outside
// post WM_QUIT to the given thread. A later call only changes the thread that
// receives WM_QUIT.
// - Linux: SIGTERM and SIGINT, through a dedicated signal thread (never from
//   a signal handler). Call it on the main thread before any other thread is
//   started, so that every thread inherits the blocked signal mask. It also
//   ignores SIGPIPE process-wide (a vanished peer must not end the process).
//   The signal thread is stopped and joined at process exit.
// - Windows: Ctrl+C, Ctrl+Break and the closing of the console window (and
//   the log-off and shutdown notices a console process receives), through
//   SetConsoleCtrlHandler. For the close, log-off and shutdown notices the
//   handler then waits up to 5 s for the thread to finish its loop, since the
//   system ends the process when the handler returns. When the service
//   control manager started the process (sc.exe create, New-Service), a
//   thread of this layer answers it: the service is reported running, its
//   stop and shutdown controls post WM_QUIT, and it is reported stopped when
//   the process exits.
void PostQuitOnTerminationSignals(DWORD threadId);

// Waits until the descriptor is readable (or has hung up), a message is
// posted to the calling thread's queue, or timeoutMs (INFINITE: no limit)
// runs out. WAIT_OBJECT_0: the descriptor; WAIT_OBJECT_0 + 1: a message
// waits (GetMessageA takes it without waiting); WAIT_TIMEOUT; WAIT_FAILED
// with the error set. A message that already waits returns at once.
// - Linux: poll() on the descriptor and on an eventfd of the thread's queue,
//   which a post signals only while its owner waits here.
// - Windows: descriptors of this kind do not exist there: WAIT_FAILED with
//   ERROR_NOT_SUPPORTED.
DWORD MsgWaitForDescriptor(int descriptor, DWORD timeoutMs);

// ---------------------------------------------------------------------------
// The message queue's endpoints
// ---------------------------------------------------------------------------
// These let a program name where the message-queue library looked, and why
// it refused a node.
//
// Where the library's endpoints are, by the library's documented rule:
// - Linux: the endpoint directory, $DIVIZE_DIR, else
//   $XDG_RUNTIME_DIR/divize, else /tmp/divize-<euid>. The directory may not
//   exist.
// - Windows: the namespace of this user's named pipes,
//   "\\.\pipe\divize\<scope>\" with the library's scope ($DIVIZE_DIR, else
//   "g-" and $DIVIZE_GROUP, else "u-" and the user name); the pipes are not
//   files, so the directory checks below have nothing to look at.
std::string MessageQueueDirectory();
// Why the library most likely refused to register `nodeName`, in words.
// - Linux (the library tells no reason itself): the directory is missing,
//   another process holds the name (its endpoint is named), or the directory
//   was refused for its owner or mode.
// - Windows: another process holds the name (the library says nothing
//   then), unless the library's own line on standard error gave another
//   reason.
std::string WhyMessageQueueRefusedNode(const char* nodeName);
// Linux: the name of the group that owns the directory (its number when the
// group has no name); empty when path is not a directory that can be looked
// at (GetLastError says why).
// Windows: always empty; a pipe's access is decided by its security
// descriptor, not by a group that owns a directory.
std::string DirectoryGroupName(const char* path);
// Linux: TRUE when this process, with its effective user and groups, may
// create files in the directory; FALSE otherwise (GetLastErrorText: the
// system's reason, such as "Permission denied" or "No such file or
// directory").
// Windows: always TRUE; whether a node may be registered is decided when its
// pipe is created.
BOOL CanCreateFilesIn(const char* path);

// ---------------------------------------------------------------------------
// Standard output
// ---------------------------------------------------------------------------
// Makes the runtime library's standard output carry bytes exactly as they
// are written. The Windows runtime's text mode turns LF into CR LF: this
// switches it to binary mode. Linux never translates them: nothing to do.
void UseBinaryStandardOutput();

// ---------------------------------------------------------------------------
// Host name
// ---------------------------------------------------------------------------
// gethostname() of Windows sockets, named apart from the POSIX call.
// - Linux: does not require WSAStartup. Returns 0, or -1 (SOCKET_ERROR, last
//   error WSAEFAULT) when the name and its NUL do not fit in size bytes.
// - Windows: WSAStartup must have succeeded. Returns 0, or SOCKET_ERROR with
//   WSAGetLastError() as the last error.
int GetHostNameA(char* name, int size);

// ---------------------------------------------------------------------------
// Text streams (the runtime library's fopen/fprintf/fflush)
// ---------------------------------------------------------------------------
struct TextStream;   // opaque
// mode is an fopen mode ("r", "w" or "a", then '+', 'b', 'x') plus the
// Windows runtime's flags 'c' (every FlushTextStream, and the close, commits
// the written data to the disk), 'n' (no commit, the default) and 't'
// (text). Linux commits with fdatasync, and 't' has no effect there; on
// Windows the runtime library handles the three flags itself. The path may
// use '\'. Returns null when the file cannot be opened (GetLastError from
// errno; ERROR_INVALID_PARAMETER for a null argument or a mode that does not
// start with r, w or a). The descriptor is not inherited by child processes.
// Thread-safety: one stream may be used by several threads; each call is
// atomic (stdio locking), so writes interleave call by call.
TextStream* OpenTextStream(const char* path, const char* mode);
// Writes the bytes as they are; returns the count written (0 for a null
// stream).
std::size_t WriteTextStream(TextStream* stream, const char* bytes, std::size_t count);
// 0 on success, -1 on failure (also for a null stream).
int FlushTextStream(TextStream* stream);
// Flushes (and commits, with 'c'), closes and frees the stream; null is
// ignored.
void CloseTextStream(TextStream* stream);

// A log file, opened for reading and appending (every write goes to the
// current end of the file, so a file truncated by someone else is written
// on from its new end, never after a hole). The last path component must
// not be a symbolic link (on Windows, nor another reparse point) and the
// file must be a regular file with no other hard link, or nothing is opened
// (ERROR_ACCESS_DENIED, with the reason in GetLastErrorText), so that a log
// directory writable by others cannot redirect the writes.
// kCreateOrTruncate creates the file (on Linux with mode 0640 before the
// umask) or empties it once it has been checked; kCreateNew creates it only
// when it does not exist (ERROR_FILE_EXISTS otherwise, the existing file
// untouched). commit: every FlushTextStream, and the close, commits the
// written data to the disk, as mode flag 'c' does (FlushFileBuffers on
// Windows).
enum class LogFileStart { kCreateOrTruncate, kCreateNew };
TextStream* OpenLogTextStream(const char* path, LogFileStart start, bool commit);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------
// The two words of the kernel's TimeZoneBias at 0x7ffe0020 (low) and
// 0x7ffe0024 (high): the bias in effect now (UTC - local, so 240 minutes in
// New York in summer) in 100-ns units, as a signed 64-bit value split into
// its low and high halves. Windows reads them from the shared user data
// page; Linux computes them from the layer's clock and zone. A null pointer
// is skipped.
void ReadKernelTimeZoneBias(DWORD* low, DWORD* high);

// The runtime library's time(), gmtime, localtime and mktime on 64-bit
// seconds. On Linux they use the layer's clock and zone (see the Time part
// of win32.h); on Windows localtime and mktime use the system's zone (the
// zone of GetTimeZoneInformation and FileTimeToLocalFileTime, with its rules
// for the date in question), not the runtime library's reading of TZ, which
// knows no zone names.
//
// Seconds since 1970 UTC, rounded towards the past.
std::int64_t CurrentUnixTime();
// false when the value cannot be broken down (on Linux a year that does not
// fit an int, on Windows a time outside the years the system's calls take)
// or out is null.
bool BreakDownUtc(std::int64_t unixSeconds, std::tm* out);
bool BreakDownLocal(std::int64_t unixSeconds, std::tm* out);
// Fields as local wall-clock time, normalised in place; tm_isdst -1 lets the
// zone's rules for that date decide. Returns -1 when the fields cannot be
// represented (or name 1969-12-31 23:59:59 UTC).
std::int64_t MakeLocalTime(std::tm* fields);

// ---------------------------------------------------------------------------
// Locale
// ---------------------------------------------------------------------------
constexpr int LC_ALL_CATEGORIES = 0;   // the only category the system uses
// The runtime library's setlocale(LC_ALL, name) with the Windows runtime's
// locale names ("English", "Japanese_Japan.932"), for all categories at once.
// Returns null, leaving the locale unchanged, for any category but
// LC_ALL_CATEGORIES and for a name the runtime does not know. Process-wide,
// as the runtime's setlocale: not to be called while another thread formats
// text with the C library (strftime, printf of numbers).
// On Windows the runtime itself knows the names. On Linux:
// - name null: returns the current name (initially "C").
// - "": switches to the user's default locale (see GetUserDefaultLCID in
//   win32.h). The name reported is the Windows name derived from the POSIX
//   name ("ja_JP.UTF-8" -> "Japanese_Japan.932"; C, C.UTF-8 and POSIX ->
//   "C"; a language missing from the table -> the POSIX name itself), even
//   when the C library has no such locale installed: the C library's locale
//   then falls back to C.UTF-8, else C. So the name always tells what the
//   user chose, and the "Japanese_Japan" prefix test works on a machine
//   without Japanese.
// - "English" (any case), or "English_<Country>[.cp]" from the table:
//   reported as "English_United States.1252" (or that country's name); the
//   C library's locale becomes C.UTF-8, else C, whose day and month names
//   and AM/PM marks are the English ones, whatever the user's locale is.
// - "C" or "POSIX": the C locale, reported as "C".
// - another Windows name from the table ("Japanese", "German_Germany.1252"):
//   reported by its table name; the C library tries <lang>_<TERRITORY>.UTF-8,
//   then C.UTF-8, then C.
// Any other name (POSIX names included) is unknown. A returned name stays
// valid for the life of the process.
const char* SetLocaleA(int category, const char* name);
