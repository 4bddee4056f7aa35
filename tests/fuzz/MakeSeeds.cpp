// MakeSeeds.cpp - writes the seed corpus of the fuzz targets.
//
//   fuzz-make-seeds OUTDIR
//
// Writes OUTDIR/<target>/<name> for every target: small inputs made by the
// system's own writers (Command's message builders, UnicodeStr, the .evt
// test writer), a few of them spoiled on purpose. The checked-in corpus
// under tests/fuzz/corpus was made with it; run it again after a format
// change and review what changed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EvtWriter.h"
#include "common/LittleEndian.h"
#include "divize32/divize32.h"
#include "framework/Command.h"
#include "framework/FrameworkTesting.h"
#include "divize32/MessageFormat.h"
#include "text/UnicodeStr.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// main sets this output root before any seed function runs, and Write builds every path from it.
std::string g_out;

// The target's directory is made on each write. A failing mkdir is ignored, so an existing
// directory is fine. A failed file write ends the program with status 1.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = g_out + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    if (!evtwriter::WriteFile(dir + "/" + name, bytes)) {
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        std::exit(1);
    }
}

// Exactly totalLength bytes are copied, as the header states them, and then the library buffer is
// freed. The caller must not touch message afterwards.
Bytes FromMessage(void* message) {
    const std::uint32_t total = wire::GetU32(message, wire::kTotalLength);
    const auto* p = static_cast<const std::uint8_t*>(message);
    Bytes bytes(p, p + total);
    QueueMessageFree(message);
    return bytes;
}

// This is the fuzz_packed input layout: a count byte, then the text bytes, with no zero appended.
Bytes Text(std::uint8_t count, const std::string& text) {
    Bytes bytes{count};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// Each UTF-16 unit is written as two little-endian bytes after the count byte; u"AB" becomes 5
// bytes.
Bytes Units(std::uint8_t count, const std::u16string& units) {
    Bytes bytes{count};
    for (char16_t u : units) {
        unsigned char unit[2];
        le::EncodeFixed16(unit, u);
        bytes.insert(bytes.end(), unit, unit + 2);
    }
    return bytes;
}

void MessageSeeds() {
    // The next request sequence is fixed before the request is made, so repeated runs write the
    // same bytes.
    framework_testing::SetNextRequestSequence(0x01020304);
    Command request(13);
    request.SetLocalName("Client");
    request.SetRemoteName("FuzzMessageNode");
    // This request is built before any parameter is added, so it carries no items.
    Write("fuzz_message", "request-no-items", FromMessage(request.BuildRequestMessage()));
    request.AddParameter("abc", 3);
    request.AddParameter("", 0);
    request.AddParameter("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // These bytes are kept as the base of the spoiled variants below.
    const Bytes withItems = FromMessage(request.BuildRequestMessage());
    Write("fuzz_message", "request-three-items", withItems);

    // The reply is built from a copy of the three-item request.
    Command reply(request);
    reply.SetResult(3);
    reply.AddReply("report", 6);
    reply.SetLocalName("FuzzMessageNode");
    reply.SetRemoteName("Client");
    Write("fuzz_message", "reply-one-item", FromMessage(reply.BuildReplyMessage()));

    SendAuthorizationCommand authorization(7);
    authorization.SetLocalName("Client");
    authorization.SetRemoteName("FuzzMessageNode");
    Write("fuzz_message", "authorization-request", FromMessage(authorization.BuildRequestMessage()));

    // Only the kind byte differs from the three-item request.
    Bytes acknowledged = withItems;
    acknowledged[wire::kKind] = wire::kKindAckRequest;
    Write("fuzz_message", "ack-request", acknowledged);
    Bytes cut = withItems;
    // Dropping the last 5 bytes cuts into the 8-byte last item, while totalLength still states the
    // uncut size.
    cut.resize(cut.size() - 5);
    Write("fuzz_message", "items-cut-short", cut);
    Bytes longTable = withItems;
    // 0x4000 items would need a 4 * 0x4000 = 65536-byte length table, far past the end of the
    // message.
    wire::PutU16(longTable.data(), wire::kItemCount, 0x4000);
    Write("fuzz_message", "item-count-too-large", longTable);
    Write("fuzz_message", "header-only", Bytes(wire::kHeaderLength, 0));
}

void PackedSeeds() {
    const std::u16string samples[] = {
        u"HOST1", u"Friday July 01 2005 11:00:00", u"\u00e9\u20ac\u3fff\u4000\uffff",
        u"\xd83d\xde00", u"20050701110000"};
    // n pairs packed-k with units-k, so both seeds come from the same sample.
    int n = 0;
    for (const std::u16string& s : samples) {
        const UnicodeStr packed(s.c_str());
        // 255 is the largest count byte, the full-buffer case of the decoder.
        Write("fuzz_packed", "packed-" + std::to_string(n), Text(255, packed.GetText()));
        // The count is half the number of units, so decoding goes through the short-buffer path.
        // "HOST1" has 5 units and gets count 2.
        Write("fuzz_packed", "units-" + std::to_string(n), Units(static_cast<std::uint8_t>(s.size() / 2), s));
        ++n;
    }
    Write("fuzz_packed", "dangling-continuation", Text(4, "\x44\x80"));
    Write("fuzz_packed", "five-byte-unit", Text(8, "\xff\xff\xff\xff\x0c\x44"));
    // A count of zero tests GetUnicode given no room at all.
    Write("fuzz_packed", "count-zero", Text(0, "\x44\x44"));
}

void Utf8Seeds() {
    Write("fuzz_utf8", "ascii", Text(255, "Hello"));
    Write("fuzz_utf8", "two-and-three-bytes", Text(255, "\xc3\xa9" "A" "\xe2\x82\xac"));
    Write("fuzz_utf8", "stray-continuation", Text(3, "\x80" "A" "\xbf"));
    Write("fuzz_utf8", "cut-sequence", Text(4, "A\xe2\x82"));
    Write("fuzz_utf8", "four-bytes", Text(4, "\xf0\x9f\x98\x80" "A"));
    Write("fuzz_utf8", "overlong-nul", Text(4, "\xc0\x80" "A"));
    Write("fuzz_utf8", "windows-1252", Text(1, "caf\xe9 \x80\x81\x9f\xff"));
}

// Every field not set here, including the day of the week and the milliseconds, stays zero from
// value-initialization.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

// The first three codes are ones TakeEntry accepts; 7036 is not, so the logs mix entries the
// report keeps with one it rejects.
std::vector<evtwriter::Record> SampleRecords() {
    using evtwriter::RecordBuilder;
    const SYSTEMTIME noon = Time(2005, 7, 1, 12, 0, 0);
    return {RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build(),
            RecordBuilder(6008)
                .Time(1120219300)
                .Strings({u"11:59:02 PM", u"7/4/2005"})
                .Data(evtwriter::SystemTimes(noon, noon))
                .Build(),
            RecordBuilder(6006).Time(1120219400).Source(u"Other").Build(),
            RecordBuilder(7036).Time(1120219500).Strings({u"service", u"running"}).Build()};
}

void RecordSeeds() {
    using evtwriter::RecordBuilder;
    namespace ef = eventlog_format;
    const SYSTEMTIME noon = Time(2005, 7, 1, 12, 0, 0);
    // Only the first 16 bytes of the two times are kept, for the short-data variant.
    Bytes firstTime = evtwriter::SystemTimes(noon, noon);
    firstTime.resize(16);
    const std::vector<std::pair<std::string, evtwriter::Record>> records = {
        {"6005", RecordBuilder(6005).Time(1120219200).Computer(u"HOST1").Build()},
        {"6006-winter", RecordBuilder(6006).Time(1105790400).Build()},
        {"6005-high-bits", RecordBuilder(0x80001775u).Time(1120219200).Build()},
        {"6008-data-32", RecordBuilder(6008).Data(evtwriter::SystemTimes(noon, noon)).Build()},
        {"6008-data-16", RecordBuilder(6008).Data(firstTime).Build()},
        {"6008-strings", RecordBuilder(6008).Strings({u"11:59:02 PM", u"7/4/2005"}).Build()},
        {"6007", RecordBuilder(6007).Build()},
        {"6005-long-computer", RecordBuilder(6005).Computer(std::u16string(300, u'W')).Build()},
    };
    // Each record is encoded on its own and named after its key.
    for (const auto& [name, fields] : records) Write("fuzz_record", name, ef::EncodeEventRecord(fields));
    // records[3] is "6008-data-32". Cutting its encoding to 70 bytes leaves fewer bytes than its
    // encoded form holds.
    Bytes cut = ef::EncodeEventRecord(records[3].second);
    cut.resize(70);
    Write("fuzz_record", "6008-cut", cut);
}

// The same logs serve the reader alone and the whole scan.
void WriteLogSeed(const std::string& name, const Bytes& bytes) {
    // Both targets get identical bytes for every log seed.
    Write("fuzz_evtfile", name, bytes);
    Write("fuzz_scan", name, bytes);
}

void EvtFileSeeds() {
    namespace ef = eventlog_format;
    const std::vector<evtwriter::Record> records = SampleRecords();
    WriteLogSeed("empty", evtwriter::BuildLog({}, {}).bytes);
    WriteLogSeed("four-records", evtwriter::BuildLog(records, {}).bytes);

    evtwriter::LogOptions numbered;
    numbered.firstRecordNumber = 1000;
    WriteLogSeed("numbered-from-1000", evtwriter::BuildLog(records, numbered).bytes);

    evtwriter::LogOptions wrapped;
    wrapped.fileSize = 0x400;
    // The start offset comes from StartOffsetSplitting for this 0x400-byte file, which gives the
    // "wrapped-split" log.
    wrapped.startOffset = evtwriter::StartOffsetSplitting(records, wrapped.fileSize, 1, 40);
    WriteLogSeed("wrapped-split", evtwriter::BuildLog(records, wrapped).bytes);

    evtwriter::LogOptions filler;
    filler.fileSize = 0x400;
    filler.startOffset = 0x300;
    filler.fillBeforeRecord = 1;
    WriteLogSeed("wrapped-filler", evtwriter::BuildLog(records, filler).bytes);

    evtwriter::LogOptions dirty;
    dirty.dirty = true;
    // The dirty flag is set, with a header count of 1 against the four records written.
    dirty.headerRecordCount = 1;
    WriteLogSeed("dirty-header", evtwriter::BuildLog(records, dirty).bytes);

    evtwriter::LogImage damaged = evtwriter::BuildLog(records, {});
    // One byte of the second record's string offset field is overwritten, found through the record
    // offsets BuildLog reports.
    damaged.bytes[damaged.recordOffsets[1] + ef::kRecordStringOffset] = 0xF0;
    WriteLogSeed("damaged-record", damaged.bytes);
}

}  // namespace

// Exactly one argument is required; otherwise the usage is printed and the status is 2. The seed
// groups are written in a fixed order.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-make-seeds OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    ::mkdir(g_out.c_str(), 0755);
    MessageSeeds();
    PackedSeeds();
    Utf8Seeds();
    RecordSeeds();
    EvtFileSeeds();
    return 0;
}
