// LogFormat.h - the printf dialect of the agent's log lines.
//
// Formats follow the Windows runtime's printf as the agent uses it:
//   %d %i %u %x %X %o %c   32-bit integers (flags - 0 + space #, width,
//                          precision); the size prefixes h, l, L are accepted
//                          and read a 32-bit value ("%Ld" prints 32 bits),
//                          ll and I64 read 64 bits
//   %s                     narrow text (null prints "(null)")
//   %S, %ls                wide (UTF-16) text, written as UTF-8
//   %%                     a percent sign
// An unknown or truncated conversion is written as it stands.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdarg>
#include <string>

namespace AgentLog {

// The text that one log write of `format` produces.
std::string Format(const char* format, ...);
std::string FormatV(const char* format, va_list args);

}  // namespace AgentLog
