// The reads shared by every event-log handle, and the record copies of the
// sources that keep their records in memory.
#include "eventlog/EventLogReader.h"

#include <cstring>

namespace win32_internal {

// An empty entry is a record that could not be converted: it is reported as corrupt, with *length
// left 0.
DWORD MemoryEventLog::ReadRecord(std::uint32_t number, std::uint8_t* out, std::size_t capacity,
                                 std::uint32_t* length) const {
    *length = 0;
    if (number < first_ || number - first_ >= records_->size()) return ERROR_INVALID_PARAMETER;
    const auto& record = (*records_)[number - first_];
    if (record.empty()) return ERROR_EVENTLOG_FILE_CORRUPT;
    *length = static_cast<std::uint32_t>(record.size());
    if (record.size() > capacity) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(out, record.data(), record.size());
    return ERROR_SUCCESS;
}

// A generic forward run built from ReadRecord calls, which ignores the read-ahead. Each record is
// copied right after the previous one, into whatever capacity is still left.
DWORD EventLogSource::ReadForwards(std::uint32_t first, std::uint8_t* out, std::size_t capacity,
                                   std::uint32_t* used, std::uint32_t* records, ReadAhead*) const {
    *used = 0;
    *records = 0;
    // Computed in 64 bits so that oldest plus count cannot wrap.
    const std::uint64_t end = std::uint64_t{OldestRecordNumber()} + RecordCount();
    for (std::uint64_t number = first; number < end; ++number) {
        std::uint32_t length = 0;
        DWORD error = ReadRecord(static_cast<std::uint32_t>(number), out + *used, capacity - *used,
                                 &length);
        if (error != ERROR_SUCCESS) {
            // A failure after the first record ends the run with success; only a failure of the
            // first record is reported, together with its length.
            if (*records > 0) break;
            *used = length;
            return error;
        }
        *used += length;
        ++*records;
    }
    return ERROR_SUCCESS;
}

namespace {

// Sets the thread's last error, which is how ReadEventLogW reports failures.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL EventLogReader::Read(DWORD flags, DWORD recordNumber, void* buffer, DWORD bytesToRead,
                          DWORD* bytesRead, DWORD* minBytesNeeded) {
    if (bytesRead) *bytesRead = 0;
    if (minBytesNeeded) *minBytesNeeded = 0;
    const bool sequential = (flags & EVENTLOG_SEQUENTIAL_READ) != 0;
    const bool seek = (flags & EVENTLOG_SEEK_READ) != 0;
    const bool forwards = (flags & EVENTLOG_FORWARDS_READ) != 0;
    const bool backwards = (flags & EVENTLOG_BACKWARDS_READ) != 0;
    // Exactly one of sequential/seek and exactly one of forwards/backwards must be set; a null
    // buffer is only allowed with a zero size.
    if (sequential == seek || forwards == backwards || (!buffer && bytesToRead > 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::uint32_t oldest = source_->OldestRecordNumber();
    const std::uint32_t count = source_->RecordCount();
    auto inLog = [&](std::uint64_t n) { return count > 0 && n >= oldest && n - oldest < count; };

    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t number;
    if (seek) {
        if (!inLog(recordNumber)) return Fail(ERROR_INVALID_PARAMETER);
        number = recordNumber;
    } else {
        // A first sequential read starts at the oldest record going forwards or at the newest
        // going backwards; e.g. oldest 10 and count 5 start at 10 or at 14.
        if (!next_) next_ = forwards ? oldest : oldest + count - 1;
        number = *next_;
        if (!inLog(number)) return Fail(ERROR_HANDLE_EOF);
    }

    // As many whole records as fit, the first one required.
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t used = 0;
    if (forwards) {
        std::uint32_t bytes = 0;
        std::uint32_t records = 0;
        DWORD error = source_->ReadForwards(static_cast<std::uint32_t>(number), out, bytesToRead,
                                            &bytes, &records, &ahead_);
        if (error != ERROR_SUCCESS) {
            if (error == ERROR_INSUFFICIENT_BUFFER && minBytesNeeded) *minBytesNeeded = bytes;
            return Fail(error);
        }
        // Seek reads also move the sequential position, to just past the last record copied.
        next_ = static_cast<std::uint32_t>(number + records);
        if (bytesRead) *bytesRead = bytes;
        return TRUE;
    }
    for (;;) {
        std::uint32_t length = 0;
        DWORD error = source_->ReadRecord(static_cast<std::uint32_t>(number), out + used,
                                          bytesToRead - used, &length);
        if (error != ERROR_SUCCESS) {
            if (used > 0) break;
            if (error == ERROR_INSUFFICIENT_BUFFER && minBytesNeeded) *minBytesNeeded = length;
            return Fail(error);
        }
        used += length;
        // Copies newest first until the oldest record is copied or a later record fails; e.g. from
        // 14 with room only for 14 and 13, number ends at 12, which the next sequential read
        // retries.
        if (number-- == oldest) break;
    }
    next_ = static_cast<std::uint32_t>(number);
    if (bytesRead) *bytesRead = static_cast<DWORD>(used);
    return TRUE;
}

}  // namespace win32_internal
