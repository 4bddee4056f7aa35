// EventLogSource.h - what an open event-log handle reads its records from.
//
// A source numbers its records consecutively from OldestRecordNumber();
// every record is one EVENTLOGRECORD (EventLogFormat.h). Reads by number
// are O(1).
//
// Thread-safety: a source is immutable after construction; every member may
// be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "win32/win32.h"

namespace win32_internal {

// What one handle keeps between its reads, so that a walk forwards through a
// log file reads and checks each stretch of the file once rather than once
// per read call: a window of the file's bytes, and the run of records in it
// found intact. Belongs to one handle and is used under that handle's lock;
// sources that hold their records in memory ignore it.
struct ReadAhead {
    std::vector<std::uint8_t> bytes;   // the file from offset `start` on
    std::uint32_t start = 0;
    // Records [firstChecked, endChecked) lie one after another in `bytes`,
    // each whole and intact.
    std::uint32_t firstChecked = 0;
    std::uint32_t endChecked = 0;
    std::uint32_t checkedEnd = 0;   // file offset just past record endChecked - 1
    // Record endChecked is known not to continue the run (the log ends, it
    // is damaged or lies elsewhere); otherwise it runs past the window.
    bool endDecided = false;
};

class EventLogSource {
public:
    virtual ~EventLogSource() = default;

    virtual std::uint32_t OldestRecordNumber() const = 0;
    virtual std::uint32_t RecordCount() const = 0;

    // Copies record `number` (OldestRecordNumber() <= number <
    // OldestRecordNumber() + RecordCount()) to out. Returns ERROR_SUCCESS and
    // its length in *length; ERROR_INSUFFICIENT_BUFFER with the length needed
    // in *length when it is longer than capacity; ERROR_EVENTLOG_FILE_CORRUPT
    // when the record cannot be read intact (damaged, or the file changed
    // under the reader); an I/O error code otherwise.
    virtual DWORD ReadRecord(std::uint32_t number, std::uint8_t* out, std::size_t capacity,
                             std::uint32_t* length) const = 0;

    // Copies records first, first + 1, ... of the log to out while whole
    // ones fit and can be read; the first is required. On success *used is
    // the bytes copied and *records their number; on failure the result and
    // *used are those of ReadRecord(first) (the length needed for
    // ERROR_INSUFFICIENT_BUFFER). Bytes of out past *used may be changed.
    // `ahead` (may be null) is the calling handle's read-ahead; the result
    // is the same with or without it.
    virtual DWORD ReadForwards(std::uint32_t first, std::uint8_t* out, std::size_t capacity,
                               std::uint32_t* used, std::uint32_t* records, ReadAhead* ahead) const;
};

// Records held in memory: records[i] is record first + i (the boot history,
// the journal, an .evtx file). An empty entry stands for a record that could
// not be read: reading it fails with ERROR_EVENTLOG_FILE_CORRUPT.
// first + records.size() - 1 must fit in 32 bits. Several logs may share
// one set of records.
class MemoryEventLog final : public EventLogSource {
public:
    using Records = std::vector<std::vector<std::uint8_t>>;

    explicit MemoryEventLog(Records records, std::uint32_t first = 1)
        : records_(std::make_shared<const Records>(std::move(records))), first_(first) {}
    MemoryEventLog(std::shared_ptr<const Records> records, std::uint32_t first)
        : records_(std::move(records)), first_(first) {}

    std::uint32_t OldestRecordNumber() const override { return records_->empty() ? 0 : first_; }
    std::uint32_t RecordCount() const override {
        return static_cast<std::uint32_t>(records_->size());
    }
    DWORD ReadRecord(std::uint32_t number, std::uint8_t* out, std::size_t capacity,
                     std::uint32_t* length) const override;

private:
    std::shared_ptr<const Records> records_;
    std::uint32_t first_;
};

}  // namespace win32_internal
