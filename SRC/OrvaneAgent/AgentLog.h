// AgentLog.h - the agent's diagnostic log: one process-wide text stream.
//
// Each message is one printf-style write of a fixed format string (the
// dialect is in LogFormat.h); nothing adds a line break that the format does
// not contain. Writes while the log is not open are skipped. The file is
// opened for appending (see OpenLogTextStream: never through a symbolic
// link, and writes go on at the end after someone else truncated it); with
// commit every Flush commits the written data to the disk.
//
// Thread-safety: all functions may be called from any thread; messages from
// different threads interleave whole.
#pragma once

#include "OrvaneAgent/LogFormat.h"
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

}  // namespace AgentLog
