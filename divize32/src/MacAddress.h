// MacAddress.h - the platform's half of LocalMacAddress (MessageQueue.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace divize {

// Writes the first non-loopback interface's hardware address into `out`
// (8 bytes, all zero beforehand); leaves it all zero when there is none.
// LocalMacAddress calls it once.
void ReadFirstMac(std::uint8_t* out);

// Copies a hardware address of 1 to 8 bytes that is not all zero into
// `out`; false (nothing copied) for any other.
inline bool TakeMacAddress(const std::uint8_t* bytes, std::size_t length, std::uint8_t* out) {
    if (length == 0 || length > 8) return false;
    bool allZero = true;
    for (std::size_t i = 0; i < length; ++i) allZero = allZero && bytes[i] == 0;
    if (allZero) return false;
    std::memcpy(out, bytes, length);
    return true;
}

}  // namespace divize
