// TestMessage.h - builds queue messages for the library's tests and peers,
// writing the header with the wire:: Put functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"

namespace divize_test {

// The fields BuildMessage lays out. Kind defaults to a request with code 0; items are raw byte
// strings.
struct MessageSpec {
    std::string source;
    std::string target;
    std::uint8_t kind = wire::kKindRequest;
    std::int32_t code = 0;
    std::uint32_t sequence = 0;
    std::vector<std::string> items;
};

// A well-formed message from QueueMessageAlloc, owned by the caller.
inline std::uint8_t* BuildMessage(const MessageSpec& spec) {
    // Each name length counts its NUL, so "ab" gives 3, held in 16 bits.
    const auto sourceLength = static_cast<std::uint16_t>(spec.source.size() + 1);
    const auto targetLength = static_cast<std::uint16_t>(spec.target.size() + 1);
    const auto count = static_cast<std::uint16_t>(spec.items.size());
    // The layout is header, source, target, one 4-byte length per item, then the item bytes back
    // to back. Source "a", target "bc" and item "xyz" give kHeaderLength + 2 + 3 + 4 + 3.
    std::uint32_t total = wire::kHeaderLength + sourceLength + targetLength + 4u * count;
    for (const std::string& item : spec.items) total += static_cast<std::uint32_t>(item.size());
    auto* m = static_cast<std::uint8_t*>(QueueMessageAlloc(total));
    std::memset(m, 0, total);
    // Each part starts where the one before it ends; all offsets are 16-bit.
    const auto targetOffset = static_cast<std::uint16_t>(wire::kHeaderLength + sourceLength);
    const auto tableOffset = static_cast<std::uint16_t>(targetOffset + targetLength);
    const auto dataOffset = static_cast<std::uint16_t>(tableOffset + 4u * count);
    wire::Header header;
    header.totalLength = total;
    header.kind = spec.kind;
    header.sourceLength = sourceLength;
    header.targetLength = targetLength;
    header.code = spec.code;
    header.itemCount = count;
    header.sequence = spec.sequence;
    wire::WriteHeader(m, header);
    std::memcpy(m + wire::kHeaderLength, spec.source.c_str(), sourceLength);
    std::memcpy(m + targetOffset, spec.target.c_str(), targetLength);
    std::size_t at = dataOffset;
    // Item i's length goes in slot i of the table, and its bytes follow the previous item's at
    // `at`.
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::string& item = spec.items[i];
        wire::PutU32(m, tableOffset + 4u * i, static_cast<std::uint32_t>(item.size()));
        std::memcpy(m + at, item.data(), item.size());
        at += item.size();
    }
    return m;
}

// Reads the 16-bit offset stored at kSourceOffset and copies the NUL-terminated name found there.
inline std::string SourceName(const void* message) {
    return static_cast<const char*>(message) + wire::GetU16(message, wire::kSourceOffset);
}

inline std::string TargetName(const void* message) {
    return static_cast<const char*>(message) + wire::GetU16(message, wire::kTargetOffset);
}

}  // namespace divize_test
