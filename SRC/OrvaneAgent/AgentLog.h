// AgentLog.h - the agent's diagnostic log: one process-wide text stream.
//
// Each message is one printf-style write of a fixed format string; nothing
// adds a line break that the format does not contain. Formats follow the
// Windows runtime's printf as the agent uses it:
//   %d %i %u %x %X %o %c   32-bit integers (flags - 0 + space #, width,
//                          precision); the size prefixes h, l, L are accepted
//                          and read a 32-bit value ("%Ld" prints 32 bits),
//                          ll and I64 read 64 bits
//   %s                     narrow text (null prints "(null)")
//   %S, %ls                wide (UTF-16) text, written as UTF-8
//   %%                     a percent sign
// Writes while the log is not open are skipped. The file is opened for
// appending (see OpenLogTextStream: never through a symbolic link, and
// writes go on at the end after someone else truncated it); with commit
// every Flush commits the written data to the disk.
//
// Thread-safety: all functions may be called from any thread; messages from
// different threads interleave whole.
#pragma once

#include <cstdarg>
#include <string>

#include "win32/win32.h"

namespace AgentLog {

// False when the file was not opened (GetLastError, GetLastErrorText say
// why); the log is then closed.
bool Open(const char* path, LogFileStart start, bool commit);
void Close();
bool IsOpen();

void Write(const char* format, ...);
void Flush();
// Write followed by Flush: how almost every message is logged.
void WriteFlush(const char* format, ...);

// The text that Write would produce; exposed for tests.
std::string Format(const char* format, ...);
std::string FormatV(const char* format, va_list args);

}  // namespace AgentLog
