// EvtxLogFile.h - a modern event-log file (.evtx) opened for reading.
//
// The file is read once, through libevtx, when it is opened; every record is
// turned into a legacy EVENTLOGRECORD (EventLogFormat.h) and kept in memory,
// and the file is closed again. The mapping:
//   RecordNumber      the EventRecordID element of the event (an exported
//                     file numbers its record headers afresh from 1; the
//                     header's number only when the element is missing).
//                     When the IDs cannot be numbers of a legacy log (one
//                     above 2^32 - 1, or gaps wider than kMaxNumberSpread
//                     records allow, as in a damaged file) the records are
//                     numbered 1, 2, ... in ID order instead.
//                     Of records sharing an ID the first in the file is kept.
//   TimeGenerated,    the record's time in whole seconds since 1970 (rounded
//   TimeWritten       down; 0 before 1970, 2^32 - 1 past 2106): libevtx
//                     gives the record header's time, which Windows writes
//                     as the event's TimeCreated.
//   EventID           the event identifier, its qualifiers in the high 16
//                     bits (taken from the XML: libevtx does not hand them).
//   EventType         from the level: 1 critical and 2 error give
//                     EVENTLOG_ERROR_TYPE, 3 warning EVENTLOG_WARNING_TYPE,
//                     anything else EVENTLOG_INFORMATION_TYPE; the audit
//                     keywords give the audit success/failure types instead.
//   SourceName        the provider, as libevtx names it (its event source
//                     name); ComputerName the Computer element.
//   insertion strings the values of the event data (or user data), in
//                     order, as libevtx hands them, each cut at its first NUL
//                     (at most 65535 of them).
//   data section      the event's Binary element, hex text decoded to bytes
//                     (libevtx hands it as the last string: it is taken off
//                     the insertion strings).
// A record libevtx cannot read is kept as a gap: its number fails to read
// with ERROR_EVENTLOG_FILE_CORRUPT. Records recovered from the file's free
// space are not used: they are leftovers, not part of the log.
//
// The converted records of the last file opened are kept, keyed by the
// file's identity, size and a hash of its contents, and shared by the logs
// opened on that same file: the agent opens the log for every request. This
// also bounds a fault of libevtx (20181227): on some damaged records it
// leaks the partial XML tree it built (a few KiB per record); parsing each
// version of a file once keeps that from growing with every request.
//
// The file must be a regular file (a FIFO in its place must not hang the
// open); it is opened once by descriptor so that a file replaced during the
// open is never mixed with another.
//
// Thread-safety: OpenEvtxLog may be called from any thread (parses are
// serialised); the log it returns is immutable (a MemoryEventLog).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "eventlog/EventLogSource.h"

namespace win32_internal {

// IDs may leave at most this many gaps per record read (plus a fixed
// allowance) before the records are renumbered: each number of the log
// costs every scan a read, so a few wild IDs must not make it billions long.
constexpr std::uint64_t kMaxNumberSpread = 4;
constexpr std::uint64_t kMaxNumberGapAllowance = 1024;

// Null with *error set (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_EVENTLOG_FILE_CORRUPT when libevtx cannot open it, ...) and *detail
// naming the reason; otherwise *detail says how many records were read.
std::unique_ptr<EventLogSource> OpenEvtxLog(const std::string& path, DWORD* error,
                                            std::string* detail);

}  // namespace win32_internal
