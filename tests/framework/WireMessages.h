// WireMessages.h - hand-made queue messages for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "divize32/divize32.h"
#include "divize32/MessageFormat.h"

namespace wire_test {

// A well-formed message laid out as the format describes.
inline std::vector<std::uint8_t> MakeMessage(std::uint8_t kind, const std::string& source,
                                             const std::string& target, std::int32_t code,
                                             std::uint32_t sequence,
                                             const std::vector<std::string>& items = {},
                                             std::uint8_t tag = 0) {
    // Each name is stored with its terminating NUL, so a name takes one byte more than its
    // characters; source "ab" takes 3 bytes.
    const std::size_t sourceLength = source.size() + 1;
    const std::size_t targetLength = target.size() + 1;
    // The length table follows the 32-byte header and the two names. With source "ab" and target
    // "c" it starts at 32 + 3 + 2 = 37.
    const std::size_t table = 32 + sourceLength + targetLength;
    // One 4-byte length per item comes after the table start, then the item bytes. Items {"xy",
    // ""} give 37 + 8 + 2 = 47 bytes in all.
    std::size_t total = table + 4 * items.size();
    for (const auto& item : items) total += item.size();
    // The buffer is zero-filled and sized exactly, so every byte past what is written below stays
    // zero.
    std::vector<std::uint8_t> m(total, 0);
    wire::Header header;
    header.totalLength = static_cast<std::uint32_t>(total);
    header.kind = kind;
    header.tag = tag;
    header.sourceLength = static_cast<std::uint16_t>(sourceLength);
    header.targetLength = static_cast<std::uint16_t>(targetLength);
    header.code = code;
    header.itemCount = static_cast<std::uint16_t>(items.size());
    header.sequence = sequence;
    wire::WriteHeader(m.data(), header);
    // c_str() supplies the NUL, so copying sourceLength bytes writes the name and its terminator.
    // The target goes right after.
    std::memcpy(m.data() + 32, source.c_str(), sourceLength);
    std::memcpy(m.data() + 32 + sourceLength, target.c_str(), targetLength);
    // Item data is packed back to back after the whole length table, in item order and with no
    // padding.
    std::size_t offset = table + 4 * items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The length of item i sits in slot i of the table, at table + 4*i, matching the order its
        // bytes are copied in.
        wire::PutU32(m.data(), table + 4 * i, static_cast<std::uint32_t>(items[i].size()));
        std::memcpy(m.data() + offset, items[i].data(), items[i].size());
        offset += items[i].size();
    }
    return m;
}

// The bytes in a library buffer of exactly their size, as the library
// delivers a message; the caller owns it (QueueMessageFree).
inline void* ToQueueMessage(const std::vector<std::uint8_t>& bytes) {
    // The block is exactly the message's size, so a read past totalLength lands outside the
    // allocation.
    void* message = QueueMessageAlloc(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(message, bytes.data(), bytes.size());
    return message;
}

// A malformed message: a well-formed one spoiled by `spoil`.
struct MalformedCase {
    // A short description of the spoiling, for reports.
    const char* what;
    // Changes the message bytes in place.
    std::function<void(std::vector<std::uint8_t>&)> spoil;
};

// The list is rebuilt on every call. Each spoil reads and writes the header of the message it is
// handed.
inline std::vector<MalformedCase> MalformedCases() {
    using V = std::vector<std::uint8_t>;
    return {
        {"totalLength below the header size",
         [](V& m) { wire::PutU32(m.data(), wire::kTotalLength, 20); }},
        {"source offset past the end",
         [](V& m) { wire::PutU16(m.data(), wire::kSourceOffset, static_cast<std::uint16_t>(m.size() + 10)); }},
        {"source offset inside the header",
         [](V& m) { wire::PutU16(m.data(), wire::kSourceOffset, 4); }},
        {"source length runs past the end",
         [](V& m) { wire::PutU16(m.data(), wire::kSourceLength, 0xFFFF); }},
        {"source length 0", [](V& m) { wire::PutU16(m.data(), wire::kSourceLength, 0); }},
        {"source name without its NUL",
         [](V& m) { m[32 + wire::GetU16(m.data(), wire::kSourceLength) - 1] = 'x'; }},
        {"target offset past the end",
         [](V& m) { wire::PutU16(m.data(), wire::kTargetOffset, 0xFFF0); }},
        {"target name unterminated up to the end",
         [](V& m) {
             // The target length is set to reach exactly the end of the message, and every byte
             // from the offset on becomes 'y', so no NUL remains. Offset 40 in a 50-byte message
             // gives length 10.
             const std::size_t offset = wire::GetU16(m.data(), wire::kTargetOffset);
             const std::size_t length = m.size() - offset;
             wire::PutU16(m.data(), wire::kTargetLength, static_cast<std::uint16_t>(length));
             for (std::size_t i = offset; i < m.size(); ++i) m[i] = 'y';
         }},
        {"huge item count with the table past the end",
         [](V& m) { wire::PutU16(m.data(), wire::kItemCount, 0xFFFF); }},
        {"length table offset past the end",
         [](V& m) { wire::PutU16(m.data(), wire::kLengthTableOffset, 0xFFF0); }},
        {"item length past the end",
         [](V& m) {
             // The largest 32-bit length is written into the first slot of the length table, the
             // one the header's table offset points to.
             wire::PutU32(m.data(), wire::GetU16(m.data(), wire::kLengthTableOffset), 0xFFFFFFFFu);
         }},
        {"item data offset past the end",
         [](V& m) { wire::PutU16(m.data(), wire::kItemDataOffset, 0xFFFF); }},
        {"item data overlapping the length table",
         [](V& m) {
             // The item data is made to start where the length table starts, so the two overlap.
             wire::PutU16(m.data(), wire::kItemDataOffset,
                          wire::GetU16(m.data(), wire::kLengthTableOffset));
         }},
    };
}

}  // namespace wire_test
