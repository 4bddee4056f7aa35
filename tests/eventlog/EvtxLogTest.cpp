// System.evtx in EVENTLOG_DIR: the real export of a Windows Server checked
// record by record against what evtxexport (libevtx-utils) prints of it, and
// damaged copies of it (truncated, chunks overwritten).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "EventLogTestSupport.h"

namespace {

using namespace eventlog_test;

// Size of the file header that comes before the first chunk. The chunk count and every damage
// offset below are measured from the end of this header.
constexpr std::size_t kEvtxHeaderSize = 4096;
// Each chunk is taken to be this size, so chunk N starts at kEvtxHeaderSize + N * kEvtxChunkSize.
constexpr std::size_t kEvtxChunkSize = 65536;

// Reads the whole file into memory. A missing or unreadable file gives an empty vector, which
// SetUp's size assertion then rejects.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Truncates and rewrites the file, so each ReadLog call sees only the bytes passed in. An empty
// vector leaves a zero-length file.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Decodes UTF-8 without validating it. The lead byte sets the length: at least 0xF0 means four
// bytes, at least 0xE0 three, at least 0xC0 two, anything else one. Each continuation byte then
// adds six bits. For example, E2 80 8E gives 0x2, then 0x80, then 0x200E, which becomes one UTF-16
// unit.
std::u16string FromUtf8(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t n = 1;
        if (c >= 0xf0) {
            cp = c & 0x07u;
            n = 4;
        } else if (c >= 0xe0) {
            cp = c & 0x0fu;
            n = 3;
        } else if (c >= 0xc0) {
            cp = c & 0x1fu;
            n = 2;
        }
        // Stops at the end of the input, so a cut-off sequence keeps only the bits read so far. i
        // still moves on by n, which ends the outer loop.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
        }
        i += n;
        // Code points from 0x10000 up become a surrogate pair. For example, 0x1F600 - 0x10000 =
        // 0xF600, which gives the high unit 0xD800 + 0x3D = 0xD83D and the low unit 0xDC00 + 0x200
        // = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// One record as evtxexport prints it (text and XML forms merged).
struct Exported {
    // Filled by the XML pass, which matches entries to the text pass by position, not by id.
    std::uint64_t recordId = 0;
    // Comes from the Qualifiers attribute of EventID. The test shifts it into the upper 16 bits of
    // the record's event id.
    std::uint32_t qualifiers = 0;
    std::int64_t written = 0;   // whole seconds
    // The number inside the parentheses of the "Event level" value, mapped to an event type by
    // TypeOfLevel.
    int level = 0;
    std::u16string computer;
    std::u16string source;
    std::uint32_t eventId = 0;
    std::vector<std::u16string> strings;   // as printed, the Binary's hex included
    std::string binaryHex;                 // the Binary element, if any
};

// Runs evtxexport twice on the same file. In the text form, each "Event number" line starts a new
// entry and the following key/value lines fill it. In the XML form, the Nth Event element adds its
// record id, qualifiers and Binary hex to the Nth entry. Both passes assume the tool prints
// records in the same order.
std::vector<Exported> RunEvtxexport(const std::string& path) {
    std::vector<Exported> out;
    std::istringstream text(RunCapture("evtxexport '" + path + "' 2>/dev/null"));
    // Matches the key, one or more tabs, a colon, an optional space, then the rest of the line as
    // the value. Lines that don't match are either string continuations or blank separators.
    static const std::regex kField(R"(^([^\t]+?)\t+: ?([\s\S]*)$)");
    std::string line;
    bool inString = false;   // a string may run over several lines
    while (std::getline(text, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, kField)) {
            // A non-blank line that doesn't match, seen after a String field, is more of that
            // string and is joined with a newline. A blank line ends the string.
            if (inString && !line.empty()) out.back().strings.back() += u"\n" + FromUtf8(line);
            if (line.empty()) inString = false;
            continue;
        }
        // Recomputed on every field line, so any field other than a String one stops continuation.
        inString = std::string(m[1]).rfind("String: ", 0) == 0;
        const std::string key = m[1];
        const std::string value = m[2];
        if (key == "Event number") {
            out.emplace_back();
        } else if (out.empty()) {
            continue;
        } else if (key == "Written time") {
            std::tm tm{};
            // Parsed as UTC with timegm, to whole seconds. A time that doesn't parse leaves
            // written at 0.
            if (::strptime(value.c_str(), "%b %d, %Y %H:%M:%S", &tm)) out.back().written = ::timegm(&tm);
        } else if (key == "Event level") {
            // Parses the digits after the first '('. stoi stops at the closing parenthesis.
            out.back().level = std::stoi(value.substr(value.find('(') + 1));
        } else if (key == "Computer name") {
            out.back().computer = FromUtf8(value);
        } else if (key == "Source name") {
            out.back().source = FromUtf8(value);
        } else if (key == "Event identifier") {
            // Only the first ten characters are parsed, and they are read as hexadecimal.
            out.back().eventId = static_cast<std::uint32_t>(std::stoul(value.substr(0, 10), nullptr, 16));
        } else if (key.rfind("String: ", 0) == 0) {
            out.back().strings.push_back(FromUtf8(value));
        }
    }
    // The XML form, in the same order, for what the text form leaves out.
    std::istringstream xml(RunCapture("evtxexport -f xml '" + path + "' 2>/dev/null"));
    static const std::regex kId(R"(<EventRecordID>(\d+)</EventRecordID>)");
    static const std::regex kQualifiers(R"re(<EventID Qualifiers="(\d+)">)re");
    static const std::regex kBinary(R"(<Binary>([0-9A-Fa-f]*)</Binary>)");
    std::size_t index = 0;
    bool inEvent = false;
    while (std::getline(xml, line)) {
        std::smatch m;
        // "<Event " opens an event and "</Event>" closes it and advances index. Fields are
        // therefore attributed by the event's position in the output.
        if (line.rfind("<Event ", 0) == 0) {
            inEvent = true;
        } else if (line.rfind("</Event>", 0) == 0) {
            inEvent = false;
            ++index;
        } else if (!inEvent || index >= out.size()) {
            continue;
        } else if (std::regex_search(line, m, kId)) {
            out[index].recordId = std::stoull(m[1]);
        } else if (std::regex_search(line, m, kQualifiers)) {
            out[index].qualifiers = static_cast<std::uint32_t>(std::stoul(m[1]));
        } else if (std::regex_search(line, m, kBinary)) {
            out[index].binaryHex = m[1];
        }
    }
    return out;
}

// Reads two hex digits per byte. A trailing odd digit is dropped, and an empty string gives no
// bytes.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Levels 1 and 2 map to error and level 3 to warning. Every other level, 0 and 4 included, maps to
// information.
std::uint16_t TypeOfLevel(int level) {
    if (level == 1 || level == 2) return ef::kEventTypeError;
    if (level == 3) return ef::kEventTypeWarning;
    return ef::kEventTypeInformation;
}

class EvtxLogTest : public ::testing::Test {
protected:
    // Requires at least the header plus one whole chunk. A shorter or missing file ends the test
    // here.
    void SetUp() override {
        real_ = ReadFile(ORVANE_SYSTEM_EVTX_PATH);
        ASSERT_GT(real_.size(), kEvtxHeaderSize + kEvtxChunkSize) << ORVANE_SYSTEM_EVTX_PATH;
    }

    // The log as the scan reads it, from bytes written to System.evtx.
    std::vector<ReadOutcome> ReadLog(const std::vector<std::uint8_t>& file, bool* opened) {
        // EVENTLOG_DIR points at the scratch directory, so the next open of "System" reads these
        // bytes. When the open fails, *opened is false and no records are returned.
        WriteFile(path_, file);
        HANDLE log = OpenEventLogW(nullptr, u"System");
        *opened = log != nullptr;
        if (!log) return {};
        std::vector<ReadOutcome> records = ReadAllBySeek(log);
        EXPECT_TRUE(CloseEventLog(log));
        return records;
    }

    // dir_ is declared first so that it exists when path_ and env_ are initialised, since members
    // are initialised in declaration order.
    ScratchDir dir_;
    std::string path_ = dir_.File("System.evtx");
    // Sets EVENTLOG_DIR for the whole test; the destructor restores the previous value or unsets
    // it.
    ScopedEnv env_{"EVENTLOG_DIR", dir_.Path().c_str()};
    std::vector<std::uint8_t> real_;
};

TEST_F(EvtxLogTest, RealExportMatchesEvtxexportRecordByRecord) {
    if (RunCapture("command -v evtxexport").empty()) GTEST_SKIP() << "evtxexport is not installed";
    WriteFile(path_, real_);
    const std::vector<Exported> exported = RunEvtxexport(path_);
    // The exact number of records in the export. The bounds 7857, 7000 and 1000 in the other tests
    // are set against it.
    ASSERT_EQ(exported.size(), 7857u);

    HANDLE log = OpenEventLogW(nullptr, u"System");
    ASSERT_NE(log, nullptr) << GetLastError();
    DWORD oldest = 0;
    DWORD count = 0;
    ASSERT_TRUE(GetOldestEventLogRecord(log, &oldest));
    ASSERT_TRUE(GetNumberOfEventLogRecords(log, &count));
    // Uses the 1 MiB buffer, so no read fails because the buffer is too small.
    std::vector<ReadOutcome> records = ReadWholeLog(log);
    EXPECT_TRUE(CloseEventLog(log));

    // The file holds EventRecordIDs 62782 to 70638, in order.
    EXPECT_EQ(oldest, exported.front().recordId);
    // records[i] matches exported[i] only if both start at the oldest record and run in the same
    // order.
    ASSERT_EQ(count, exported.size());
    std::map<std::uint32_t, int> codes;
    for (std::size_t i = 0; i < exported.size(); ++i) {
        const Exported& e = exported[i];
        const ReadOutcome& r = records[i];
        SCOPED_TRACE("record " + std::to_string(e.recordId));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.number, e.recordId);
        EXPECT_EQ(U32(r.bytes, ef::kRecordNumber), e.recordId);
        // Both the generated and the written time are compared with evtxexport's written time in
        // whole seconds.
        EXPECT_EQ(U32(r.bytes, ef::kRecordTimeGenerated), e.written);
        EXPECT_EQ(U32(r.bytes, ef::kRecordTimeWritten), e.written);
        // The qualifiers go in the upper 16 bits and the event id in the lower 16. For example,
        // 0x8000 and 6008 (0x1778) give 0x80001778.
        EXPECT_EQ(U32(r.bytes, ef::kRecordEventId), e.qualifiers << 16 | e.eventId);
        EXPECT_EQ(U16(r.bytes, ef::kRecordEventType), TypeOfLevel(e.level));
        EXPECT_EQ(SourceName(r.bytes), e.source);
        EXPECT_EQ(ComputerName(r.bytes), e.computer);
        // The Binary element is the data section, not a string.
        std::vector<std::u16string> strings = e.strings;
        // evtxexport prints the Binary hex as the last string. It is checked and removed so the
        // remaining strings can be compared with the record's string section.
        if (!e.binaryHex.empty()) {
            ASSERT_FALSE(strings.empty());
            EXPECT_EQ(strings.back(), FromUtf8(e.binaryHex));
            strings.pop_back();
        }
        // The text form cannot show where a string ends in line breaks.
        auto trimmed = [](std::vector<std::u16string> v) {
            // Trailing CR and LF are stripped from every string on both sides before comparing.
            for (auto& t : v) {
                while (!t.empty() && (t.back() == u'\r' || t.back() == u'\n')) t.pop_back();
            }
            return v;
        };
        EXPECT_EQ(trimmed(Strings(r.bytes)), trimmed(strings));
        // An empty binaryHex gives no bytes, so a record without a Binary element must have an
        // empty data section.
        EXPECT_EQ(Data(r.bytes), FromHex(e.binaryHex));
        // Counts are keyed by event id alone; qualifiers play no part.
        ++codes[e.eventId];
    }
    EXPECT_EQ(codes[6005], 33);
    EXPECT_EQ(codes[6006], 32);
    EXPECT_EQ(codes[6008], 1);
}

TEST_F(EvtxLogTest, TheUnexpectedShutdownCarriesItsTimesInTheDataSection) {
    bool opened = false;
    std::vector<ReadOutcome> records = ReadLog(real_, &opened);
    ASSERT_TRUE(opened);
    std::vector<const ReadOutcome*> crashes;
    for (const auto& r : records) {
        // The 16-bit read at the event-id offset picks out 6008 without the qualifiers, as the
        // full 32-bit value checked below shows.
        if (r.ok && U16(r.bytes, ef::kRecordEventId) == 6008) crashes.push_back(&r);
    }
    ASSERT_EQ(crashes.size(), 1u);
    const std::vector<std::uint8_t>& r = crashes[0]->bytes;
    EXPECT_EQ(crashes[0]->number, 64649u);   // the 1868th record of the file
    // 0x1778 is 6008 and the upper half, 0x8000, is the qualifiers.
    EXPECT_EQ(U32(r, ef::kRecordEventId), 0x80001778u);
    EXPECT_EQ(U16(r, ef::kRecordEventType), ef::kEventTypeError);
    // Seconds since 1970 in UTC, the same value as the record's written time.
    EXPECT_EQ(U32(r, ef::kRecordTimeGenerated), 1685329061u);   // 2023-05-29 02:57:41 UTC
    EXPECT_EQ(ComputerName(r), u"EC2AMAZ-NEUK2LF");
    EXPECT_EQ(SourceName(r), u"EventLog");
    // Seven strings, in the order the record holds them. The date string carries a U+200E mark
    // before each of its parts.
    const std::vector<std::u16string> strings = {u"2:41:02 AM", u"\u200e5/\u200e29/\u200e2023",
                                                 u"", u"", u"184", u"", u""};
    EXPECT_EQ(Strings(r), strings);
    // Two SYSTEMTIMEs, local and UTC (the zone is UTC): 2023-05-29 (a
    // Monday) 02:41:02.952.
    const std::vector<std::uint8_t> data = Data(r);
    // Two 16-byte SYSTEMTIMEs at offsets 0 and 16. Each has eight 16-bit fields: year, month, day
    // of week, day, hour, minute, second and millisecond.
    ASSERT_GE(data.size(), 32u);
    for (std::size_t at : {std::size_t{0}, std::size_t{16}}) {
        const std::uint16_t expected[8] = {2023, 5, 1, 29, 2, 41, 2, 952};
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(ef::LoadU16(&data[at + 2 * k]), expected[k]);
    }
}

// Reads of a damaged log: each either fails or hands out a well-formed
// record whose number is its own; never more records than the whole file.
void ExpectSaneReads(const std::vector<ReadOutcome>& records, std::size_t* readable) {
    *readable = 0;
    // A failed read passes only with one of these two errors. A successful read must be at least
    // the minimum record size, carry its own number, and have a length field equal to the bytes
    // kept.
    for (const ReadOutcome& r : records) {
        if (!r.ok) {
            EXPECT_TRUE(r.error == ERROR_EVENTLOG_FILE_CORRUPT || r.error == ERROR_INSUFFICIENT_BUFFER)
                << r.error;
            continue;
        }
        ++*readable;
        // On failure, ASSERT returns only from this helper, so the caller carries on with the
        // count reached so far.
        ASSERT_GE(r.bytes.size(), ef::kRecordMinSize);
        EXPECT_EQ(U32(r.bytes, ef::kRecordNumber), r.number);
        EXPECT_EQ(U32(r.bytes, ef::kRecordLength), r.bytes.size());
    }
}

TEST_F(EvtxLogTest, TruncatedCopiesKeepTheRecordsOfTheirWholeChunks) {
    struct Case {
        std::size_t size;
        std::size_t atLeast;   // records still readable
    };
    // The number of whole chunks after the header. Integer division drops a partial last chunk.
    const std::size_t chunks = (real_.size() - kEvtxHeaderSize) / kEvtxChunkSize;
    // Sizes below header plus one chunk need no records. One whole chunk needs at least one
    // record. Half the chunks plus 777 bytes need 1000, and all but the last byte need 7000.
    const Case cases[] = {
        {0, 0},
        {100, 0},
        {kEvtxHeaderSize, 0},
        {kEvtxHeaderSize + 1000, 0},
        {kEvtxHeaderSize + kEvtxChunkSize, 1},
        {kEvtxHeaderSize + kEvtxChunkSize + 1, 1},
        {kEvtxHeaderSize + chunks / 2 * kEvtxChunkSize + 777, 1000},
        {real_.size() - 1, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        // Takes the first c.size bytes. A size of 0 writes an empty file.
        std::vector<std::uint8_t> copy(real_.begin(), real_.begin() + static_cast<std::ptrdiff_t>(c.size));
        bool opened = false;
        std::vector<ReadOutcome> records = ReadLog(copy, &opened);
        std::size_t readable = 0;
        ExpectSaneReads(records, &readable);
        EXPECT_GE(readable, c.atLeast);
        EXPECT_LE(readable, 7857u);
        // A failed open is accepted only where no records are required.
        if (!opened) {
            EXPECT_EQ(c.atLeast, 0u);
        }
    }
}

TEST_F(EvtxLogTest, OverwrittenChunksLoseOnlyTheirOwnRecords) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::size_t length;
        std::uint8_t fill;   // 0: a pseudo-random pattern
    };
    const Case cases[] = {
        {"file header zeroed", 0, 128, 0x00},
        {"first chunk header zeroed", kEvtxHeaderSize, 512, 0x00},
        {"first chunk's records garbled", kEvtxHeaderSize + 512, 8192, 0},
        {"middle chunk all ones", kEvtxHeaderSize + 20 * kEvtxChunkSize, kEvtxChunkSize, 0xff},
        {"two chunks garbled", kEvtxHeaderSize + 5 * kEvtxChunkSize + 100, 2 * kEvtxChunkSize, 0},
        {"string table of a chunk garbled", kEvtxHeaderSize + 3 * kEvtxChunkSize + 128, 384, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> copy = real_;
        // A fixed seed, reset for each case, so the garbage pattern is the same on every run.
        std::uint32_t state = 0x2545f491u;
        // A linear congruential step. The top byte of the state is written when fill is 0, and
        // writing stops at the end of the file.
        for (std::size_t i = 0; i < c.length && c.offset + i < copy.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            copy[c.offset + i] = c.fill ? c.fill : static_cast<std::uint8_t>(state >> 24);
        }
        bool opened = false;
        std::vector<ReadOutcome> records = ReadLog(copy, &opened);
        std::size_t readable = 0;
        ExpectSaneReads(records, &readable);
        EXPECT_LE(readable, 7857u);
        // Damage to the file header may fail the open or lose every record, so only chunk damage
        // gets these bounds.
        if (c.offset >= kEvtxHeaderSize) {
            // The other chunks stay readable.
            EXPECT_TRUE(opened);
            // The damage spans at most three chunks; the two-chunk case starts 100 bytes in and so
            // touches three. Up to 250 records may be lost per chunk.
            EXPECT_GE(readable, 7857u - 3 * 250);
        }
    }
}

// Both System.evtx and SYSTEM.EVT are in the directory. The single record with computer name
// LEGACY shows that the legacy file was the one opened.
TEST_F(EvtxLogTest, ALegacyFileOfTheSameNameWins) {
    WriteFile(path_, real_);
    ef::EventRecordFields f;
    f.recordNumber = 1;
    f.eventId = 6005;
    f.sourceName = u"EventLog";
    f.computerName = u"LEGACY";
    std::vector<std::uint8_t> record = ef::EncodeEventRecord(f);
    // A one-record legacy file: header, the record, the end-of-file record.
    std::vector<std::uint8_t> file(ef::kHeaderSize, 0);
    // Start offset at the end of the header, end offset at the EOF record, current (next) record
    // number 2 and oldest record number 1. These describe one record numbered 1.
    ef::StoreU32(&file[ef::kHeaderHeaderSize], ef::kHeaderSize);
    ef::StoreU32(&file[ef::kHeaderSignature], ef::kSignature);
    ef::StoreU32(&file[ef::kHeaderMajorVersion], ef::kMajorVersion);
    ef::StoreU32(&file[ef::kHeaderMinorVersion], ef::kMinorVersion);
    ef::StoreU32(&file[ef::kHeaderStartOffset], ef::kHeaderSize);
    const auto eofAt = static_cast<std::uint32_t>(ef::kHeaderSize + record.size());
    ef::StoreU32(&file[ef::kHeaderEndOffset], eofAt);
    ef::StoreU32(&file[ef::kHeaderCurrentRecordNumber], 2);
    ef::StoreU32(&file[ef::kHeaderOldestRecordNumber], 1);
    ef::StoreU32(&file[ef::kHeaderEndHeaderSize], ef::kHeaderSize);
    file.insert(file.end(), record.begin(), record.end());
    std::vector<std::uint8_t> eof = ef::EncodeEofRecord(ef::kHeaderSize, eofAt, 2, 1);
    file.insert(file.end(), eof.begin(), eof.end());
    // Max size is written last, once the file has its full length.
    ef::StoreU32(&file[ef::kHeaderMaxSize], static_cast<std::uint32_t>(file.size()));
    WriteFile(dir_.File("SYSTEM.EVT"), file);

    HANDLE log = OpenEventLogW(nullptr, u"System");
    ASSERT_NE(log, nullptr) << GetLastError();
    std::vector<ReadOutcome> records = ReadWholeLog(log);
    CloseEventLog(log);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ComputerName(records[0].bytes), u"LEGACY");
}

TEST_F(EvtxLogTest, WhatIsNotAnEvtxFileFailsTheOpen) {
    // Tries an empty file, 15 bytes with an embedded NUL, and 70000 'x' bytes. Either an open that
    // reports zero records or a failed open with the corrupt-file error passes.
    for (const std::string& bytes : {std::string(), std::string("ElfFile\0garbage", 15), std::string(70000, 'x')}) {
        WriteFile(path_, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        HANDLE log = OpenEventLogW(nullptr, u"System");
        if (log) {
            // count starts at 1, so the zero check proves the call actually wrote it.
            DWORD count = 1;
            EXPECT_TRUE(GetNumberOfEventLogRecords(log, &count));
            EXPECT_EQ(count, 0u);
            CloseEventLog(log);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_FILE_CORRUPT);
        }
    }
    // A FIFO in the file's place does not hang the open.
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    // The path must be free for mkfifo, hence the remove first. The open must then return, not
    // wait for a writer.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(OpenEventLogW(nullptr, u"System"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_EVENTLOG_FILE_CORRUPT);
}

}  // namespace
