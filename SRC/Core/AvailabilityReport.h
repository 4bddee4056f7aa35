// AvailabilityReport.h - reading an availability report back.
//
// The report is what the agent's code-13 reply carries. Its layout, the one
// description of it in the code (all integers 32-bit little-endian, no
// header, no padding; each text in the packed Unicode form ending in its
// zero byte):
//   count                        qualifying records found by a counting pass
//   count entries, oldest first: event code (6005, 6006 or 6008)
//                                computer name, packed
//                                time text, packed
//   current time                 "%Y%m%d%H%M%S", packed (15 bytes)
// Nothing marks where the entries end, so the reader walks `count` entries
// and then expects exactly the 15-byte time text and the end of the report.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AvailabilityEntry {
    std::int32_t eventCode = 0;
    std::u16string computer;
    std::u16string time;
};

struct AvailabilityReport {
    std::int32_t count = 0;
    std::vector<AvailabilityEntry> entries;
    std::u16string currentTime;
};

// Parses `size` bytes; never reads outside them. On failure returns false and
// says in `error` what did not parse and at which byte.
bool ParseAvailabilityReport(const std::uint8_t* data, std::size_t size, AvailabilityReport* report,
                             std::string* error);

// What an event code means, in a few words.
const char* DescribeAvailabilityEvent(std::int32_t eventCode);
