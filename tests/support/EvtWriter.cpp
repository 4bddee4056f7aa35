/*
 * Builds event-log file images in memory for tests. RecordBuilder fills a Record with defaults and
 * chained setters, and Build can pad its data so the encoded record reaches a requested length.
 * BuildLog numbers the records from firstRecordNumber, encodes them and lays them into a circular
 * data area after the header. Writing wraps back to the header's end when it reaches the file's
 * end, and an EOF record follows the last record. The header is filled in last, from the offsets
 * that layout produced. StartOffsetSplitting computes a start offset that makes one record
 * straddle the wrap, and WriteLog writes a built image to disk; impossible layout options abort
 * the process.
 */
#include "EvtWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/LittleEndian.h"

namespace evtwriter {

namespace ef = eventlog_format;

// Source and computer names get defaults, so a record built from an event ID alone still encodes
// with nonempty names.
RecordBuilder::RecordBuilder(std::uint32_t eventId) {
    record_.eventId = eventId;
    record_.sourceName = u"EventLog";
    record_.computerName = u"TESTHOST";
}

// Generated and written times are set to the same value; no setter changes timeWritten alone.
RecordBuilder& RecordBuilder::Time(std::uint32_t timeGenerated) {
    record_.timeGenerated = timeGenerated;
    record_.timeWritten = timeGenerated;
    return *this;
}
RecordBuilder& RecordBuilder::Type(std::uint16_t eventType) {
    record_.eventType = eventType;
    return *this;
}
RecordBuilder& RecordBuilder::Source(std::u16string sourceName) {
    record_.sourceName = std::move(sourceName);
    return *this;
}
RecordBuilder& RecordBuilder::Computer(std::u16string computerName) {
    record_.computerName = std::move(computerName);
    return *this;
}
RecordBuilder& RecordBuilder::Strings(std::vector<std::u16string> strings) {
    record_.strings = std::move(strings);
    return *this;
}
RecordBuilder& RecordBuilder::Data(std::vector<std::uint8_t> data) {
    record_.data = std::move(data);
    return *this;
}
RecordBuilder& RecordBuilder::PadTo(std::uint32_t length) {
    padTo_ = length;
    return *this;
}

// Encodes a copy once to measure it. When it is shorter than padTo_, the difference is appended to
// data as 0xA5 bytes: encoded 96 and padTo_ 120 appends 24. A padTo_ at or below the encoded size,
// including the default, leaves the record as it is. The record number is not set here; Encode
// sets it.
Record RecordBuilder::Build() const {
    Record r = record_;
    std::size_t size = ef::EncodeEventRecord(r).size();
    if (size < padTo_) r.data.resize(r.data.size() + (padTo_ - size), 0xA5);
    return r;
}

// Emits 32 bytes: the eight 16-bit fields of each time, little-endian, from year to milliseconds,
// the first time before the second.
std::vector<std::uint8_t> SystemTimes(const SYSTEMTIME& first, const SYSTEMTIME& second) {
    std::vector<std::uint8_t> out;
    for (const SYSTEMTIME* t : {&first, &second}) {
        for (WORD w : {t->wYear, t->wMonth, t->wDayOfWeek, t->wDay, t->wHour, t->wMinute,
                       t->wSecond, t->wMilliseconds}) {
            unsigned char field[2];
            le::EncodeFixed16(field, w);
            out.insert(out.end(), field, field + 2);
        }
    }
    return out;
}

namespace {

// Used for layout options that cannot give a valid image, so a mistaken test setup stops at once
// with a message instead of producing a misleading file.
[[noreturn]] void Abort(const char* why) {
    std::fprintf(stderr, "evtwriter: %s\n", why);
    std::abort();
}

// Works on copies, so the caller's records keep their recordNumber; numbers run consecutively from
// firstNumber in vector order.
std::vector<std::vector<std::uint8_t>> Encode(const std::vector<Record>& records,
                                              std::uint32_t firstNumber) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        Record r = records[i];
        r.recordNumber = firstNumber + static_cast<std::uint32_t>(i);
        out.push_back(ef::EncodeEventRecord(r));
    }
    return out;
}

}  // namespace

LogImage BuildLog(const std::vector<Record>& records, const LogOptions& options) {
    auto encoded = Encode(records, options.firstRecordNumber);
    // used counts the EOF record plus every encoded record. A fileSize of 0 means header plus used
    // bytes exactly, with no free space. The 32-bit bound exists because offsets and the header's
    // size field are 32-bit.
    std::uint64_t used = ef::kEofSize;
    for (const auto& r : encoded) used += r.size();
    std::uint64_t fileSize = options.fileSize ? options.fileSize : ef::kHeaderSize + used;
    if (fileSize < ef::kHeaderSize + used || fileSize > UINT32_MAX) Abort("records do not fit");
    // The start offset must lie in the data area, inside the file, and be 4-byte aligned.
    if (options.startOffset < ef::kHeaderSize || options.startOffset >= fileSize ||
        options.startOffset % 4 != 0) {
        Abort("bad start offset");
    }

    LogImage image;
    image.bytes.assign(fileSize, 0);
    const auto size = static_cast<std::uint32_t>(fileSize);
    std::uint32_t pos = options.startOffset;
    // put writes byte by byte and jumps to the header's end on reaching the file's end, so a
    // record or the EOF record can be split across the wrap, and the header is never overwritten.
    auto put = [&](const std::vector<std::uint8_t>& bytes) {
        for (std::uint8_t b : bytes) {
            image.bytes[pos++] = b;
            if (pos == size) pos = ef::kHeaderSize;
        }
    };
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto& r = encoded[i];
        // Before record i, the rest of the file up to its end is filled with 0x00000027 words, and
        // the record starts just after the header instead of being split. Up to 3 trailing bytes
        // that do not make a whole word stay zero. pos below startOffset means writing has already
        // wrapped, so the fill is refused.
        if (options.fillBeforeRecord == i) {
            if (pos < options.startOffset) Abort("fill only before the first wrap");
            for (; pos + 4 <= size; pos += 4) ef::StoreU32(&image.bytes[pos], 0x00000027);
            pos = ef::kHeaderSize;
        }
        // Offsets are taken before put, so each is where its record begins, possibly already past
        // a wrap.
        image.recordOffsets.push_back(pos);
        image.recordLengths.push_back(static_cast<std::uint32_t>(r.size()));
        put(r);
    }
    image.eofOffset = pos;
    const std::uint32_t first = options.firstRecordNumber;
    const auto count = static_cast<std::uint32_t>(encoded.size());
    // The EOF record gets the start offset, its own offset, the number the next record would take,
    // and the oldest number.
    put(ef::EncodeEofRecord(options.startOffset, image.eofOffset, first + count, first));

    // The header as the writer leaves it: complete when the log was closed,
    // describing an earlier state (and flagged) when it was not.
    std::uint32_t headerCount = options.dirty ? std::min(options.headerRecordCount, count) : count;
    // A dirty header knows only the first headerCount records: with 5 records and
    // headerRecordCount 3, its end offset is recordOffsets[3] and its current record number first
    // + 3. A clean header ends at the EOF record.
    std::uint32_t headerEnd =
        headerCount < count ? image.recordOffsets[headerCount] : image.eofOffset;
    std::uint8_t* h = image.bytes.data();
    ef::StoreU32(h + ef::kHeaderHeaderSize, ef::kHeaderSize);
    ef::StoreU32(h + ef::kHeaderSignature, ef::kSignature);
    ef::StoreU32(h + ef::kHeaderMajorVersion, ef::kMajorVersion);
    ef::StoreU32(h + ef::kHeaderMinorVersion, ef::kMinorVersion);
    ef::StoreU32(h + ef::kHeaderStartOffset, options.startOffset);
    ef::StoreU32(h + ef::kHeaderEndOffset, headerEnd);
    ef::StoreU32(h + ef::kHeaderCurrentRecordNumber, first + headerCount);
    ef::StoreU32(h + ef::kHeaderOldestRecordNumber, first);
    ef::StoreU32(h + ef::kHeaderMaxSize, size);
    std::uint32_t flags = 0;
    if (options.dirty) flags |= ef::kFlagDirty;
    // The EOF record lying below the start offset means the layout crossed the file's end.
    if (image.eofOffset < options.startOffset) flags |= ef::kFlagWrapped;
    ef::StoreU32(h + ef::kHeaderFlags, flags);
    ef::StoreU32(h + ef::kHeaderRetention, 0);
    ef::StoreU32(h + ef::kHeaderEndHeaderSize, ef::kHeaderSize);
    return image;
}

// before is bytesBeforeWrap plus the sizes of the records ahead of index, and the start is that
// many bytes before the file's end. With fileSize 4096, two 100-byte records ahead of index 2 and
// bytesBeforeWrap 8, before is 208 and the start 3888. Record 2 then begins at 4088, 8 bytes
// before the wrap. BuildLog still aborts when the result is not 4-aligned.
std::uint32_t StartOffsetSplitting(const std::vector<Record>& records, std::uint32_t fileSize,
                                   std::size_t index, std::uint32_t bytesBeforeWrap) {
    auto encoded = Encode(records, 1);
    std::uint64_t before = bytesBeforeWrap;
    for (std::size_t i = 0; i < index; ++i) before += encoded[i].size();
    if (before > fileSize - ef::kHeaderSize) Abort("cannot split there");
    return static_cast<std::uint32_t>(fileSize - before);
}

// Truncates any existing file; the result reflects the stream's state after the write.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool WriteLog(const std::string& path, const std::vector<Record>& records,
              const LogOptions& options) {
    return WriteFile(path, BuildLog(records, options).bytes);
}

}  // namespace evtwriter
