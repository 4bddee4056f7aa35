// Host1Report.h - the availability report of the one-record example log
// (a 6005 of HOST1 at 1120219200, Friday July 01 2005 11:00:00 in New York),
// as the agent sends it on every system, and the unpacking of its time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The report's first 43 bytes: count 1, then the one entry of 39 bytes
// (6005, "HOST1", "Friday July 01 2005 11:00:00"). The agent's current time
// follows, 14 packed digits and a NUL.
inline const std::vector<std::uint8_t> kHost1Entries = {
    0x01, 0x00, 0x00, 0x00, 0x75, 0x17, 0x00, 0x00, 0x42, 0x4F, 0x5C, 0x51, 0x34, 0x00, 0x49,
    0x78, 0x66, 0x61, 0x64, 0x76, 0x20, 0x4A, 0x75, 0x63, 0x76, 0x20, 0x30, 0x34, 0x20, 0x38,
    0x30, 0x30, 0x35, 0x20, 0x34, 0x34, 0x3A, 0x30, 0x30, 0x3A, 0x30, 0x30, 0x00};

// Unpacks an all-ASCII packed text (one byte per character).
inline std::string UnpackAscii(const std::string& packed) {
    std::string text;
    for (unsigned char b : packed) {
        text += static_cast<char>(((b >> 2) & 3) | ((b & 3) << 2) | (b & 0x70));
    }
    return text;
}

}  // namespace test_support
