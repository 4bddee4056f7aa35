// EventLogReader.h - what every event-log handle does with its source: the
// reads of ReadEventLogW, with the position of sequential reads (internal to
// platform/). The Linux handle table and the Windows redirect both keep one
// per open handle.
//
// Thread-safety: the source is immutable; the sequential position is
// guarded by a mutex, so one reader may be used from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "eventlog/EventLogSource.h"

namespace win32_internal {

class EventLogReader {
public:
    explicit EventLogReader(std::unique_ptr<EventLogSource> source) : source_(std::move(source)) {}
    virtual ~EventLogReader() = default;

    const EventLogSource& Source() const { return *source_; }

    // ReadEventLogW on this log (win32.h states the contract); sets the last
    // error on failure.
    BOOL Read(DWORD flags, DWORD recordNumber, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
              DWORD* minBytesNeeded);

private:
    std::unique_ptr<EventLogSource> source_;
    std::mutex mutex_;   // guards next_ and ahead_
    std::optional<std::uint32_t> next_;   // next record of a sequential read
    ReadAhead ahead_;
};

}  // namespace win32_internal
