// Exported event-log files read through OpenEventLogW/ReadEventLogW with
// EVENTLOG_DIR set.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "EventLogTestSupport.h"
#include "EvtWriter.h"
#include "common/LittleEndian.h"

namespace {

using namespace eventlog_test;

// A seek read going forwards. The record number passed with it chooses the first record returned.
constexpr DWORD kSeekForwards = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;

// EVENTLOG_DIR points at a fresh scratch directory, so Open(name) looks for name.evt there. Write
// always replaces System.evt.
class EventLogFileTest : public ::testing::Test {
protected:
    HANDLE Open(const char16_t* name = u"System") { return OpenEventLogW(nullptr, name); }
    std::string SystemPath() const { return dir_.File("System.evt"); }
    void Write(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(evtwriter::WriteFile(SystemPath(), bytes));
    }

    ScratchDir dir_;
    ScopedEnv env_{"EVENTLOG_DIR", dir_.Path().c_str()};
};

// Records of assorted shapes: names, strings and data of varied sizes.
std::vector<evtwriter::Record> SampleRecords(std::size_t n) {
    // Sizes vary per record: the text has i*7%23 characters and the data i*5%19 bytes. For
    // example, i = 4 gives five 'e' characters and one data byte of value 4. Times step by 60
    // seconds and the two computer names differ in length.
    std::vector<evtwriter::Record> records;
    for (std::size_t i = 0; i < n; ++i) {
        std::u16string text(i * 7 % 23, static_cast<char16_t>(u'a' + i % 26));
        std::vector<std::uint8_t> data(i * 5 % 19, static_cast<std::uint8_t>(i));
        records.push_back(evtwriter::RecordBuilder(static_cast<std::uint32_t>(6000 + i))
                              .Time(static_cast<std::uint32_t>(1120219200 + 60 * i))
                              .Computer(i % 2 ? u"HOST1" : u"A-LONGER-HOST-NAME")
                              .Strings({text, u"second"})
                              .Data(data)
                              .Build());
    }
    return records;
}

// Every record read back byte for byte as it was encoded.
void ExpectRecords(HANDLE log, const std::vector<evtwriter::Record>& records, DWORD first) {
    // Checks the oldest number and the count first, then reads every record by seek. Each expected
    // record gets the number first+i before it is encoded, so the comparison covers numbering as
    // well as content.
    DWORD oldest = 0;
    DWORD count = 0;
    ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
    ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    EXPECT_EQ(oldest, first);
    ASSERT_EQ(count, records.size());
    auto read = ReadAllBySeek(log);
    ASSERT_EQ(read.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        evtwriter::Record expected = records[i];
        expected.recordNumber = first + static_cast<DWORD>(i);
        ASSERT_TRUE(read[i].ok) << "record " << read[i].number << " error " << read[i].error;
        EXPECT_EQ(read[i].bytes, ef::EncodeEventRecord(expected)) << "record " << read[i].number;
    }
}

// Uses an exported log at a path set at build time and skips when it is absent. A symlink named
// Application.evt in the scratch directory lets Open find it.
TEST_F(EventLogFileTest, ReadsTheRealApplicationLogCompletely) {
    const std::string real = ORVANE_APPEVENT_PATH;
    std::ifstream in(real, std::ios::binary);
    if (!in) GTEST_SKIP() << "the exported Application log is not at " << real;
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(::symlink(real.c_str(), dir_.File("Application.evt").c_str()), 0);

    // The truth from the file itself: its header was left dirty, so the
    // end-of-file record holds the numbers.
    ASSERT_TRUE(U32(file, ef::kHeaderFlags) & ef::kFlagDirty);
    // Scans every 4-byte-aligned offset after the header and keeps the last match. With a dirty
    // header, the end-of-file record is the only reliable source of the record numbers.
    std::size_t eof = 0;
    for (std::size_t at = ef::kHeaderSize; at + ef::kEofSize <= file.size(); at += 4) {
        if (ef::IsEofRecord(&file[at])) eof = at;
    }
    ASSERT_NE(eof, 0u);
    const DWORD current = U32(file, eof + ef::kEofCurrentRecordNumber);
    const DWORD first = U32(file, eof + ef::kEofOldestRecordNumber);
    EXPECT_GT(current, U32(file, ef::kHeaderCurrentRecordNumber)) << "the header is stale";

    HANDLE log = Open(u"Application");
    ASSERT_NE(log, nullptr) << GetLastError();
    DWORD oldest = 0;
    DWORD count = 0;
    ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
    ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    EXPECT_EQ(oldest, first);
    // The current record number is the one the next event would get. For example, oldest 1 and
    // current 101 mean 100 records.
    EXPECT_EQ(count, current - first);

    const auto all = ReadAllBySeek(log);
    ASSERT_FALSE(all.empty());
    const std::u16string computer = ComputerName(all.front().bytes);
    EXPECT_FALSE(computer.empty());
    // Bounds for a plausible time: the starts of 2000 and 2030 in epoch seconds.
    const std::uint32_t from2000 = 946684800u;
    const std::uint32_t to2030 = 1893456000u;
    for (const auto& r : all) {
        ASSERT_TRUE(r.ok) << "record " << r.number << " error " << r.error;
        // A record's length appears both at its start and in its last four bytes, and both must
        // equal the bytes returned.
        ASSERT_EQ(U32(r.bytes, ef::kRecordLength), r.bytes.size());
        EXPECT_EQ(U32(r.bytes, r.bytes.size() - 4), r.bytes.size());
        EXPECT_EQ(U32(r.bytes, ef::kRecordReserved), ef::kSignature);
        EXPECT_EQ(U32(r.bytes, ef::kRecordNumber), r.number);
        EXPECT_GE(U32(r.bytes, ef::kRecordTimeGenerated), from2000);
        EXPECT_LT(U32(r.bytes, ef::kRecordTimeGenerated), to2030);
        EXPECT_GE(U32(r.bytes, ef::kRecordTimeWritten), U32(r.bytes, ef::kRecordTimeGenerated));
        EXPECT_FALSE(SourceName(r.bytes).empty());
        EXPECT_EQ(ComputerName(r.bytes), computer);
        EXPECT_EQ(Strings(r.bytes).size(), U16(r.bytes, ef::kRecordNumStrings));
    }

    EXPECT_TRUE(CloseEventLog(log));

    // Sequential forward reads with a large buffer return the same records,
    // several per call, then end-of-log.
    log = Open(u"Application");
    ASSERT_NE(log, nullptr);
    std::vector<std::uint8_t> buffer(0x10000);
    DWORD expectNumber = oldest;
    DWORD read = 0;
    DWORD needed = 0;
    // Each successful call may return several records. The loop walks the buffer by each record's
    // leading length and checks that numbers rise by one. The loop ends when a read fails, which
    // must be end-of-log, once every number up to current has been seen.
    while (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &read, &needed)) {
        for (DWORD at = 0; at < read; at += ef::LoadU32(&buffer[at])) {
            EXPECT_EQ(ef::LoadU32(&buffer[at + ef::kRecordNumber]), expectNumber++);
        }
    }
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(expectNumber, current);
    EXPECT_TRUE(CloseEventLog(log));
}

// Layouts a writer produces, each read back completely.
struct LayoutCase {
    const char* name;
    std::size_t records;
    std::function<evtwriter::LogOptions(const std::vector<evtwriter::Record>&)> options;
};

// 2048 bytes is smaller than twelve sample records together, so each case that uses this size
// wraps.
constexpr std::uint32_t kRing = 0x800;   // file size of the wrapped cases

// The file is kRing bytes and the start offset is chosen so that record index (0-based) has
// `before` bytes before the end of the file. With before = 0 the record starts right after the
// header; with index equal to the record count, the split falls in the end-of-file record.
evtwriter::LogOptions SplitAt(const std::vector<evtwriter::Record>& r, std::size_t index,
                              std::uint32_t before) {
    evtwriter::LogOptions o;
    o.fileSize = kRing;
    o.startOffset = evtwriter::StartOffsetSplitting(r, kRing, index, before);
    return o;
}

const LayoutCase kLayouts[] = {
    {"plain", 12, [](const auto&) { return evtwriter::LogOptions{}; }},
    {"plain with unused space", 12,
     [](const auto&) {
         evtwriter::LogOptions o;
         o.fileSize = 0x10000;
         return o;
     }},
    {"numbers from 1000", 5,
     [](const auto&) {
         evtwriter::LogOptions o;
         o.firstRecordNumber = 1000;
         return o;
     }},
    {"wrapped, record starts right after the header", 12,
     [](const auto& r) { return SplitAt(r, 5, 0); }},
    {"wrapped, split inside the length field", 12, [](const auto& r) { return SplitAt(r, 5, 4); }},
    {"wrapped, split inside the fixed part", 12, [](const auto& r) { return SplitAt(r, 5, 24); }},
    {"wrapped, split inside the names", 12, [](const auto& r) { return SplitAt(r, 5, 60); }},
    {"wrapped, only the trailing length after the wrap", 12,
     [](const auto& r) {
         // Leaving len - 4 bytes before the wrap puts only the trailing length word after it.
         auto len = static_cast<std::uint32_t>(ef::EncodeEventRecord(r[5]).size());
         return SplitAt(r, 5, len - 4);
     }},
    {"wrapped, end of the file filled instead of a split", 12,
     [](const auto& r) {
         auto o = SplitAt(r, 5, 60);
         o.fillBeforeRecord = 5;
         return o;
     }},
    {"wrapped, end-of-file record split", 12,
     [](const auto& r) { return SplitAt(r, 12, 12); }},
    {"dirty header describing fewer records", 12,
     [](const auto&) {
         // The header says 7 records, but the dirty flag makes the reader trust the end-of-file
         // record, so all 12 must still be read.
         evtwriter::LogOptions o;
         o.dirty = true;
         o.headerRecordCount = 7;
         return o;
     }},
    {"dirty header describing no record, wrapped", 12,
     [](const auto& r) {
         // A dirty header that counts no records, combined with record index 3 split 28 bytes
         // before the wrap.
         auto o = SplitAt(r, 3, 28);
         o.dirty = true;
         o.headerRecordCount = 0;
         return o;
     }},
    {"empty", 0, [](const auto&) { return evtwriter::LogOptions{}; }},
};

// Each layout gets a fresh System.evt and handle. The empty log must report zero records and
// end-of-log on the first sequential read; every other layout is read back in full with numbers
// starting at options.firstRecordNumber.
TEST_F(EventLogFileTest, ReadsEveryLayout) {
    for (const auto& c : kLayouts) {
        SCOPED_TRACE(c.name);
        auto records = SampleRecords(c.records);
        auto options = c.options(records);
        Write(evtwriter::BuildLog(records, options).bytes);
        HANDLE log = Open();
        ASSERT_NE(log, nullptr) << GetLastError();
        if (records.empty()) {
            // Starting at 99 shows whether the call really writes zero, rather than leaving the
            // value unchanged.
            DWORD count = 99;
            EXPECT_TRUE(GetNumberOfEventLogRecords(log, &count));
            EXPECT_EQ(count, 0u);
            std::uint8_t buffer[64];
            DWORD read = 0;
            DWORD needed = 0;
            EXPECT_FALSE(ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0,
                                       buffer, sizeof buffer, &read, &needed));
            EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
        } else {
            ExpectRecords(log, records, options.firstRecordNumber);
        }
        EXPECT_TRUE(CloseEventLog(log));
    }
}

// A read forwards hands out every whole record that fits, the first one
// required, also where the run crosses the reader's 64 KiB windows, and
// stops before a damaged record: checked against the encoded records for
// every record number and several buffer sizes, in one walk per size as the
// scan makes it.
TEST_F(EventLogFileTest, ReadsForwardsFillTheBufferWithTheWholeRecordsThatFit) {
    // 1500 records are enough for reads to run across several of the reader's 64 KiB windows.
    auto records = SampleRecords(1500);
    auto image = evtwriter::BuildLog(records, {});
    const std::uint32_t damaged = 700;   // a record number (numbers start at 1)
    // Flips every bit in the first signature byte of record 700. That record becomes unreadable,
    // and forward runs must stop just before it.
    image.bytes[image.recordOffsets[damaged - 1] + ef::kRecordReserved] ^= 0xFF;
    Write(image.bytes);
    std::vector<std::vector<std::uint8_t>> encoded;
    // Numbers 1 to n are assigned before encoding, so each encoded record matches what a read of
    // that number returns.
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].recordNumber = static_cast<DWORD>(i + 1);
        encoded.push_back(ef::EncodeEventRecord(records[i]));
    }
    HANDLE log = Open();
    ASSERT_NE(log, nullptr);
    for (DWORD capacity : {200u, 1000u, 4096u, 40000u, 65536u}) {
        SCOPED_TRACE(testing::Message() << "buffer of " << capacity << " bytes");
        std::vector<std::uint8_t> buffer(capacity);
        for (DWORD number = 1; number <= records.size(); ++number) {
            std::vector<std::uint8_t> expected;
            // Builds the expected buffer from `number` onwards, adding whole records until the
            // next one would not fit or the damaged record is reached. For example, at number 700,
            // or when the first record alone exceeds capacity, expected stays empty and the read
            // must fail.
            for (DWORD n = number; n <= records.size() && n != damaged; ++n) {
                if (expected.size() + encoded[n - 1].size() > capacity) break;
                expected.insert(expected.end(), encoded[n - 1].begin(), encoded[n - 1].end());
            }
            DWORD got = 0;
            DWORD needed = 0;
            const BOOL ok = ReadEventLogW(log, kSeekForwards, number, buffer.data(), capacity, &got, &needed);
            if (expected.empty()) {
                EXPECT_FALSE(ok) << "record " << number;
                continue;
            }
            ASSERT_TRUE(ok) << "record " << number << " error " << GetLastError();
            ASSERT_EQ(got, expected.size()) << "record " << number;
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << "record " << number;
        }
    }
    CloseEventLog(log);
}

TEST_F(EventLogFileTest, RecordLargerThanTheBufferFailsWithTheSizeNeeded) {
    auto records = SampleRecords(3);
    // Record 2 is padded past 5000 bytes, so it cannot fit the 4096-byte buffer that ReadAllBySeek
    // is given below.
    records[1] = evtwriter::RecordBuilder(6005).Time(1120219200).PadTo(5000).Build();
    const auto big = static_cast<DWORD>(ef::EncodeEventRecord(records[1]).size());
    ASSERT_GE(big, 5000u);
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "split at the wrap" : "plain");
        evtwriter::LogOptions options;
        if (wrapped) {
            // An 8192-byte file with record index 1 split 3000 bytes before the wrap, so the
            // oversized record also crosses the end of the file.
            options.fileSize = 0x2000;
            options.startOffset = evtwriter::StartOffsetSplitting(records, 0x2000, 1, 3000);
        }
        Write(evtwriter::BuildLog(records, options).bytes);
        HANDLE log = Open();
        ASSERT_NE(log, nullptr);
        // Record 2 must fail with ERROR_INSUFFICIENT_BUFFER and report its exact size in needed;
        // record 3 must still read.
        auto read = ReadAllBySeek(log, 4096);
        ASSERT_EQ(read.size(), 3u);
        EXPECT_TRUE(read[0].ok);
        EXPECT_FALSE(read[1].ok);
        EXPECT_EQ(read[1].error, ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(read[1].needed, big);
        EXPECT_TRUE(read[2].ok) << "the record after the large one reads";

        std::vector<std::uint8_t> buffer(big);
        DWORD got = 0;
        DWORD needed = 0;
        // A buffer of exactly the reported size is enough.
        ASSERT_TRUE(ReadEventLogW(log, kSeekForwards, 2, buffer.data(), big, &got, &needed));
        EXPECT_EQ(got, big);
        records[1].recordNumber = 2;
        EXPECT_EQ(buffer, ef::EncodeEventRecord(records[1]));
        CloseEventLog(log);
    }
}

TEST_F(EventLogFileTest, BadArgumentsAndHandlesFail) {
    auto records = SampleRecords(4);
    evtwriter::LogOptions options;
    // The four records are numbered 10 to 13. In the table below, 0 and 9 are before the oldest,
    // 14 is one past the newest, and the last three cases pair a seek with no direction, with a
    // sequential read, and with both directions.
    options.firstRecordNumber = 10;
    Write(evtwriter::BuildLog(records, options).bytes);
    HANDLE log = Open();
    ASSERT_NE(log, nullptr);
    std::uint8_t buffer[4096];
    DWORD read = 0;
    DWORD needed = 0;
    struct Case {
        DWORD flags;
        DWORD number;
    };
    const Case outside[] = {{kSeekForwards, 0},  {kSeekForwards, 9},
                            {kSeekForwards, 14}, {kSeekForwards, 0xFFFFFFFF},
                            {EVENTLOG_SEEK_READ, 10},
                            {EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 10},
                            {kSeekForwards | EVENTLOG_BACKWARDS_READ, 10}};
    for (const auto& c : outside) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " number " << c.number);
        EXPECT_FALSE(ReadEventLogW(log, c.flags, c.number, buffer, sizeof buffer, &read, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(read, 0u);
    }
    // 13, the newest record, is still inside the range.
    EXPECT_TRUE(ReadEventLogW(log, kSeekForwards, 13, buffer, sizeof buffer, &read, &needed));

    // A server name is not supported. Empty names, "..", and names with a path separator are
    // rejected as parameters.
    EXPECT_EQ(OpenEventLogW(u"\\\\elsewhere", u"System"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    for (const char16_t* name : {u"", u"..", u"../System", u"a\\b"}) {
        EXPECT_EQ(OpenEventLogW(nullptr, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }

    // CloseHandle closes it too; afterwards every call fails cleanly.
    EXPECT_TRUE(CloseHandle(log));
    // After CloseHandle the handle is gone, so every call with it, including a second close, must
    // report ERROR_INVALID_HANDLE.
    DWORD value = 0;
    EXPECT_FALSE(GetNumberOfEventLogRecords(log, &value));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetOldestEventLogRecord(log, &value));
    EXPECT_FALSE(ReadEventLogW(log, kSeekForwards, 10, buffer, sizeof buffer, &read, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseEventLog(log));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The file must be absent, a directory, a FIFO, and finally unreadable. A FIFO with no writer
// could block an open that waits on it, so returning at all is part of the check.
TEST_F(EventLogFileTest, MissingOrUnusableFileFailsTheOpen) {
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(::mkdir(SystemPath().c_str(), 0700), 0);
    EXPECT_EQ(Open(), nullptr) << "a directory is not a log";
    ASSERT_EQ(::rmdir(SystemPath().c_str()), 0);

    ASSERT_EQ(::mkfifo(SystemPath().c_str(), 0600), 0);
    EXPECT_EQ(Open(), nullptr) << "a FIFO is not a log, and must not block the open";
    ASSERT_EQ(::unlink(SystemPath().c_str()), 0);

    // Root reads files with mode 0, so the access-denied case runs only without root.
    if (::geteuid() != 0) {
        Write(evtwriter::BuildLog(SampleRecords(2), {}).bytes);
        ASSERT_EQ(::chmod(SystemPath().c_str(), 0), 0);
        EXPECT_EQ(Open(), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

// Only SYSTEM.EVT exists, yet opening "System" must find it.
TEST_F(EventLogFileTest, FileNameMatchesWithoutRegardToCase) {
    auto records = SampleRecords(2);
    ASSERT_TRUE(evtwriter::WriteLog(dir_.File("SYSTEM.EVT"), records, {}));
    HANDLE log = Open();
    ASSERT_NE(log, nullptr);
    ExpectRecords(log, records, 1);
    CloseEventLog(log);
}

// Damage done to a valid wrapped log of 6 records (record 3 split at the
// wrap). Each case says whether the open fails or which records become
// unreadable; nothing may crash or read outside the file (run under ASan).
struct Damage {
    const char* name;
    std::function<void(evtwriter::LogImage&)> apply;
    bool openFails;
    std::vector<DWORD> unreadable;
};

// Writes value little-endian at a ring offset. An offset past the end of the file continues right
// after the header; for example, with 0x400 bytes, p = 0x402 becomes kHeaderSize + 2.
void Put32(evtwriter::LogImage& image, std::size_t at, std::uint32_t value) {
    // Positions inside records are ring offsets; wrap them like the file does.
    auto ring = [&](std::size_t p) {
        const std::size_t size = image.bytes.size();
        return p < size ? p : ef::kHeaderSize + (p - size);
    };
    unsigned char bytes[4];
    le::EncodeFixed32(bytes, value);
    for (std::size_t i = 0; i < 4; ++i) image.bytes[ring(at + i)] = bytes[i];
}

// recordOffsets is 0-based, so record number n sits at index n - 1.
std::size_t RecordAt(const evtwriter::LogImage& image, DWORD number) {
    return image.recordOffsets[number - 1];
}

// The cases damage the header or the end-of-file record, which must fail the open, or a single
// record, which must make only that record unreadable. A wrong end offset in a clean header is
// recovered by searching.
const Damage kDamages[] = {
    {"bad header signature", [](auto& im) { Put32(im, ef::kHeaderSignature, 0x12345678); }, true, {}},
    {"bad header size", [](auto& im) { Put32(im, ef::kHeaderHeaderSize, 0x40); }, true, {}},
    {"bad version", [](auto& im) { Put32(im, ef::kHeaderMajorVersion, 2); }, true, {}},
    {"shorter than a header", [](auto& im) { im.bytes.resize(0x20); }, true, {}},
    {"empty file", [](auto& im) { im.bytes.clear(); }, true, {}},
    {"truncated before the end-of-file record",
     [](auto& im) { im.bytes.resize(RecordAt(im, 5) + 20); }, true, {}},
    {"end-of-file record destroyed", [](auto& im) { Put32(im, im.eofOffset + 4, 0); }, true, {}},
    {"end-of-file record's begin outside the file",
     [](auto& im) { Put32(im, im.eofOffset + ef::kEofBeginRecord, 0x7fffffff); }, true, {}},
    {"end-of-file record claims four billion records",
     [](auto& im) { Put32(im, im.eofOffset + ef::kEofCurrentRecordNumber, 0xFFFFFFFF); }, true, {}},
    {"header end offset wrong but clean: found by search",
     [](auto& im) { Put32(im, ef::kHeaderEndOffset, 0x31); }, false, {}},
    {"zero length", [](auto& im) { Put32(im, RecordAt(im, 2), 0); }, false, {2}},
    {"length far outside the file", [](auto& im) { Put32(im, RecordAt(im, 2), 0xFFFFFFF0); }, false, {2}},
    {"length one word too long", [](auto& im) { Put32(im, RecordAt(im, 2), im.recordLengths[1] + 4); },
     false, {2}},
    {"record signature", [](auto& im) { Put32(im, RecordAt(im, 4) + 4, 0); }, false, {4}},
    {"record number out of sequence", [](auto& im) { Put32(im, RecordAt(im, 3) + 8, 77); }, false, {3}},
    {"trailing length of the split record",
     [](auto& im) { Put32(im, RecordAt(im, 3) + im.recordLengths[2] - 4, 8); }, false, {3}},
    {"two damaged records in a row",
     [](auto& im) {
         Put32(im, RecordAt(im, 2), 0);
         Put32(im, RecordAt(im, 3) + 4, 0);
     },
     false, {2, 3}},
    {"data section outside the record",
     [](auto& im) { Put32(im, RecordAt(im, 5) + ef::kRecordDataOffset, 0x7ffffff0); }, false, {5}},
    {"data length past the record",
     [](auto& im) { Put32(im, RecordAt(im, 5) + ef::kRecordDataLength, 4000); }, false, {5}},
    {"strings offset outside the record",
     [](auto& im) { Put32(im, RecordAt(im, 1) + ef::kRecordStringOffset, 0xFFFFFF00); }, false, {1}},
    {"names without terminator",
     [](auto& im) {
         std::size_t at = RecordAt(im, 6);
         for (std::size_t i = ef::kRecordSourceName; i + 4 < im.recordLengths[5]; i += 4) {
             Put32(im, at + i, 0x00410041);
         }
     },
     false, {6}},
};

// Six records in a 1024-byte file, with record index 2 (number 3) split 40 bytes before the wrap.
// Each case starts from a freshly built image.
TEST_F(EventLogFileTest, DamagedFilesFailCleanly) {
    auto records = SampleRecords(6);
    evtwriter::LogOptions options;
    options.fileSize = 0x400;
    options.startOffset = evtwriter::StartOffsetSplitting(records, 0x400, 2, 40);
    for (const auto& d : kDamages) {
        SCOPED_TRACE(d.name);
        auto image = evtwriter::BuildLog(records, options);
        d.apply(image);
        Write(image.bytes);
        HANDLE log = Open();
        if (d.openFails) {
            EXPECT_EQ(log, nullptr);
            // If the open wrongly succeeds, the EXPECT above has already failed; closing here only
            // releases the handle.
            if (log) {
                CloseEventLog(log);
            } else {
                EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_FILE_CORRUPT);
            }
            continue;
        }
        ASSERT_NE(log, nullptr) << GetLastError();
        auto read = ReadAllBySeek(log);
        ASSERT_EQ(read.size(), records.size());
        for (const auto& r : read) {
            bool damaged = std::find(d.unreadable.begin(), d.unreadable.end(), r.number) !=
                           d.unreadable.end();
            EXPECT_EQ(!r.ok, damaged) << "record " << r.number;
            if (!r.ok) {
                EXPECT_EQ(r.error, ERROR_EVENTLOG_FILE_CORRUPT) << "record " << r.number;
            }
        }
        CloseEventLog(log);
    }
}

// Seed 7 makes all 300 rounds repeat exactly. Each round changes 1 to 8 bytes, about a quarter of
// them to zero, and every tenth round also truncates the file at a random length. Open may fail;
// only crashes and out-of-bounds reads count.
TEST_F(EventLogFileTest, RandomlyCorruptedFilesNeverCrash) {
    auto records = SampleRecords(10);
    // Record 5 is padded to 600 bytes and split at the wrap with 200 bytes before it, in a
    // 3072-byte file.
    records[4] = evtwriter::RecordBuilder(6008).PadTo(600).Build();
    evtwriter::LogOptions options;
    options.fileSize = 0xC00;
    options.startOffset = evtwriter::StartOffsetSplitting(records, 0xC00, 4, 200);
    const auto pristine = evtwriter::BuildLog(records, options).bytes;
    std::mt19937 random(7);
    std::vector<std::uint8_t> buffer(4096);
    for (int round = 0; round < 300; ++round) {
        auto bytes = pristine;
        std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
        const int flips = 1 + round % 8;
        for (int i = 0; i < flips; ++i) {
            // Small values are the dangerous ones in a length or offset field.
            bytes[at(random)] = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
        }
        // at(random) may pick 0, leaving an empty file.
        if (round % 10 == 0) bytes.resize(at(random));
        Write(bytes);
        HANDLE log = Open();
        if (!log) continue;
        auto read = ReadAllBySeek(log);
        DWORD got = 0;
        DWORD needed = 0;
        // Sequential backward reads continue until the first failure, covering the other direction
        // after the seek reads.
        while (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                             buffer.data(), 4096, &got, &needed)) {
        }
        CloseEventLog(log);
    }
}

TEST_F(EventLogFileTest, FileChangedUnderAnOpenHandleFailsReadsCleanly) {
    auto records = SampleRecords(8);
    Write(evtwriter::BuildLog(records, {}).bytes);

    // Truncated: records beyond the cut fail, those before still read.
    HANDLE log = Open();
    ASSERT_NE(log, nullptr);
    // Built with the same records and options as the file, and used only for its record offsets.
    auto image = evtwriter::BuildLog(records, {});
    // Cuts the file 10 bytes into record 5. Records 1 to 4 must still read and every later one
    // must fail as corrupt.
    ASSERT_EQ(::truncate(SystemPath().c_str(), RecordAt(image, 5) + 10), 0);
    auto read = ReadAllBySeek(log);
    for (const auto& r : read) {
        EXPECT_EQ(r.ok, r.number < 5) << "record " << r.number;
        if (!r.ok) {
            EXPECT_EQ(r.error, ERROR_EVENTLOG_FILE_CORRUPT);
        }
    }
    CloseEventLog(log);

    // Overwritten in place with other contents: reads fail, never mislead.
    Write(evtwriter::BuildLog(records, {}).bytes);
    log = Open();
    ASSERT_NE(log, nullptr);
    {
        // Zeros of the same length are written through the same file, so the open handle sees the
        // new bytes in place.
        std::vector<std::uint8_t> zeros(image.bytes.size(), 0);
        std::FILE* f = std::fopen(SystemPath().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    for (const auto& r : ReadAllBySeek(log)) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, ERROR_EVENTLOG_FILE_CORRUPT);
    }
    CloseEventLog(log);

    // Replaced by another file: the open handle keeps reading the file it
    // opened.
    Write(evtwriter::BuildLog(records, {}).bytes);
    log = Open();
    ASSERT_NE(log, nullptr);
    // rename replaces the directory entry only. The handle still reads the 8-record file it
    // opened, not the new 2-record one.
    ASSERT_TRUE(evtwriter::WriteLog(dir_.File("new.evt"), SampleRecords(2), {}));
    ASSERT_EQ(std::rename(dir_.File("new.evt").c_str(), SystemPath().c_str()), 0);
    ExpectRecords(log, records, 1);
    CloseEventLog(log);
}

TEST_F(EventLogFileTest, SequentialReadsWalkBothWaysAndFollowSeeks) {
    auto records = SampleRecords(5);
    Write(evtwriter::BuildLog(records, {}).bytes);
    HANDLE log = Open();
    ASSERT_NE(log, nullptr);
    std::vector<std::uint8_t> buffer(4096);
    // A buffer that holds one record only, to see one number per call.
    DWORD size = 0;
    // The buffer is sized to the largest record, and the assert below keeps it under twice the
    // smallest, so each call returns exactly one record.
    DWORD smallest = 4096;
    for (const auto& r : records) {
        auto n = static_cast<DWORD>(ef::EncodeEventRecord(r).size());
        size = std::max(size, n);
        smallest = std::min(smallest, n);
    }
    ASSERT_LT(size, 2 * smallest);
    // Returns the number of the record read, or 0 when the read fails.
    auto readOne = [&](DWORD flags, DWORD number) -> DWORD {
        DWORD got = 0;
        DWORD needed = 0;
        if (!ReadEventLogW(log, flags, number, buffer.data(), size, &got, &needed)) return 0;
        return ef::LoadU32(&buffer[ef::kRecordNumber]);
    };
    const DWORD back = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;
    const DWORD fwd = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
    // A backward sequential read on a fresh handle starts at the newest record, 5.
    EXPECT_EQ(readOne(back, 0), 5u);
    EXPECT_EQ(readOne(back, 0), 4u);
    EXPECT_EQ(readOne(kSeekForwards, 2), 2u);
    EXPECT_EQ(readOne(fwd, 0), 3u) << "sequential reads continue after a seek";
    EXPECT_EQ(readOne(fwd, 0), 4u);
    EXPECT_EQ(readOne(fwd, 0), 5u);
    EXPECT_EQ(readOne(fwd, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    CloseEventLog(log);
}

// A child process writes 20000 records to System.evt. Event ids 6005, 6006 and 6008 must make up
// 2000 of them, with more than 600 being 6008.
TEST_F(EventLogFileTest, GeneratedBenchmarkLogHoldsTenPercentQualifyingRecords) {
    const std::string path = SystemPath();
    test_support::ChildOptions generator;
    generator.argv = {ORVANE_EVT_GEN_PATH, path, "20000"};
    ASSERT_EQ(test_support::Run(std::move(generator)).status, 0);
    HANDLE log = Open();
    ASSERT_NE(log, nullptr);
    DWORD count = 0;
    ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    ASSERT_EQ(count, 20000u);
    int qualifying[3] = {};
    for (const auto& r : ReadAllBySeek(log)) {
        ASSERT_TRUE(r.ok);
        std::uint16_t code = U16(r.bytes, ef::kRecordEventId);
        // Maps 6005 to slot 0, 6006 to slot 1 and 6008 to slot 2; 6007 and every other id are not
        // counted.
        if (code >= 6005 && code <= 6008 && code != 6007) ++qualifying[code == 6008 ? 2 : code - 6005];
    }
    EXPECT_EQ(qualifying[0] + qualifying[1] + qualifying[2], 2000);
    EXPECT_GT(qualifying[2], 600);
    CloseEventLog(log);
}

}  // namespace
