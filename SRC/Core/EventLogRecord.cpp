/*
 * Gives bounds-checked reads of one event-log record held in a byte buffer: integers,
 * zero-terminated UTF-16 texts, insertion strings and the data block. The constructor sets size_
 * from the record's own length field, capped at the bytes available. Every accessor checks against
 * size_ and returns 0, an empty text or null instead of reading past it.
 */
#include "Core/EventLogRecord.h"

#include <algorithm>

#include "common/LittleEndian.h"

EventLogRecord::EventLogRecord(const std::uint8_t* bytes, std::size_t available)
    : bytes_(bytes), size_(0) {
    // With no buffer or fewer than 4 bytes, size_ stays 0, so every read below yields its empty
    // value.
    if (bytes == nullptr || available < 4) return;
    const std::uint32_t length = le::DecodeFixed32(bytes);
    size_ = std::min<std::size_t>(length, available);
}

std::uint16_t EventLogRecord::U16(std::size_t offset) const {
    if (offset + 2 > size_) return 0;
    return le::DecodeFixed16(bytes_ + offset);
}

std::uint32_t EventLogRecord::U32(std::size_t offset) const {
    if (offset + 4 > size_) return 0;
    return le::DecodeFixed32(bytes_ + offset);
}

std::u16string EventLogRecord::TextAt(std::size_t offset, std::size_t* next) const {
    std::u16string text;
    std::size_t at = offset;
    while (at + 2 <= size_) {
        const auto unit = static_cast<char16_t>(le::DecodeFixed16(bytes_ + at));
        at += 2;
        if (unit == 0) {
            if (next != nullptr) *next = at;
            return text;
        }
        text.push_back(unit);
    }
    // Without a terminator, the text runs to the record's end and next is set there.
    if (next != nullptr) *next = size_;
    return text;
}

std::u16string EventLogRecord::SourceName() const { return TextAt(kSourceNameOffset); }

std::u16string EventLogRecord::ComputerName() const {
    std::size_t after = size_;
    // The computer name starts after the source name's terminator; if that name is unterminated,
    // after becomes size_ and the result is empty.
    TextAt(kSourceNameOffset, &after);
    return TextAt(after);
}

std::vector<std::u16string> EventLogRecord::InsertionStrings() const {
    std::vector<std::u16string> strings;
    std::size_t at = StringOffset();
    for (std::uint16_t i = 0; i < NumStrings() && at < size_; ++i) {
        strings.push_back(TextAt(at, &at));
    }
    return strings;
}

const std::uint8_t* EventLogRecord::Data() const {
    const std::uint64_t offset = DataOffset();
    const std::uint64_t length = DataLength();
    // offset is checked before size_ - offset is taken, so no sum can overflow.
    if (length == 0 || offset > size_ || length > size_ - offset) return nullptr;
    return bytes_ + offset;
}
