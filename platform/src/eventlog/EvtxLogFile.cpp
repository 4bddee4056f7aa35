/*
 * Opens an .evtx file and turns each of its records into the legacy EVENTLOGRECORD layout, served
 * as a MemoryEventLog. OpenEvtxLog opens and checks the file and hashes all of it. Under
 * g_cacheMutex it reuses the last parse when device, inode, size and hash all match; otherwise
 * Parse walks every record with libevtx. Convert builds each record from libevtx getters plus a
 * few fields taken from the record's XML, and EncodeEventRecord serialises it. Parse sorts the
 * records by event record ID, drops duplicate IDs, and numbers the records either by ID, with gaps
 * left as unreadable empty entries, or consecutively from 1.
 */
#include "eventlog/EvtxLogFile.h"

#include <fcntl.h>
#include <libevtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/EventLogFormat.h"
#include "internal/Errors.h"

namespace win32_internal {

namespace ef = eventlog_format;

namespace {

// FILETIME counts 100-ns ticks since 1601; subtracting this tick count for the start of 1970 and
// dividing by ticks per second gives Unix seconds.
constexpr std::uint64_t kFiletimeOf1970 = 116444736000000000ull;
constexpr std::uint64_t kFiletimeTicksPerSecond = 10000000ull;
// A record longer than this is kept as unreadable: the legacy layout has
// 32-bit offsets, and no reader of this log reads records of such size.
constexpr std::size_t kMaxRecordSize = 1u << 20;
constexpr std::uint16_t kEventTypeAuditSuccess = 0x0008;
constexpr std::uint16_t kEventTypeAuditFailure = 0x0010;
constexpr std::uint64_t kKeywordAuditFailure = 0x0010000000000000ull;
constexpr std::uint64_t kKeywordAuditSuccess = 0x0020000000000000ull;

// Owns the error a libevtx call may leave behind.
class EvtxError {
public:
    EvtxError() = default;
    EvtxError(const EvtxError&) = delete;
    EvtxError& operator=(const EvtxError&) = delete;
    ~EvtxError() { Clear(); }

    // Frees any error left by an earlier call before handing out the slot, so one EvtxError can be
    // reused across calls without leaking, and Text describes only the last call's error.
    libevtx_error_t** Out() {
        Clear();
        return &error_;
    }
    std::string Text() const {
        char text[512] = {};
        if (error_ && libevtx_error_sprint(error_, text, sizeof text) > 0) return text;
        return "unknown libevtx error";
    }

private:
    void Clear() {
        if (error_) libevtx_error_free(&error_);
        error_ = nullptr;
    }
    libevtx_error_t* error_ = nullptr;
};

struct FileCloser {
    void operator()(libevtx_file_t* file) const {
        libevtx_file_close(file, nullptr);
        libevtx_file_free(&file, nullptr);
    }
};
using FilePtr = std::unique_ptr<libevtx_file_t, FileCloser>;

struct RecordFreer {
    void operator()(libevtx_record_t* record) const { libevtx_record_free(&record, nullptr); }
};
using RecordPtr = std::unique_ptr<libevtx_record_t, RecordFreer>;

// Closes the descriptor on every return path of OpenEvtxLog, including the cached and the failing
// ones.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { ::close(fd_); }

private:
    int fd_;
};

// A UTF-16 text libevtx hands as (size with terminator, then the text);
// empty when it is not there or cannot be read. Cut at the first NUL: the
// legacy layout ends its texts with one.
template <typename SizeFn, typename TextFn>
std::u16string Utf16(SizeFn size, TextFn text, EvtxError& error) {
    // The size libevtx reports includes the terminator, so 0 means there is no text, and sizes
    // above kMaxRecordSize are refused before allocating; e.g. a reported size of 3 for "ab" reads
    // 3 units and keeps 2.
    std::size_t units = 0;
    if (size(&units, error.Out()) != 1 || units == 0 || units > kMaxRecordSize) return {};
    std::vector<std::uint16_t> buffer(units, 0);
    if (text(buffer.data(), units, error.Out()) != 1) return {};
    std::u16string out;
    for (std::uint16_t unit : buffer) {
        if (unit == 0) break;
        out.push_back(static_cast<char16_t>(unit));
    }
    return out;
}

std::string XmlOf(libevtx_record_t* record, EvtxError& error) {
    std::size_t size = 0;
    if (libevtx_record_get_utf8_xml_string_size(record, &size, error.Out()) != 1 || size == 0 ||
        size > 16 * kMaxRecordSize) {
        return {};
    }
    std::string xml(size, '\0');
    if (libevtx_record_get_utf8_xml_string(record, reinterpret_cast<std::uint8_t*>(xml.data()),
                                           size, error.Out()) != 1) {
        return {};
    }
    // The reported size includes the terminator; trimming at the first NUL drops it, along with
    // anything after an embedded NUL.
    xml.resize(std::strlen(xml.c_str()));
    return xml;
}

// The text of the element `open` ... `close` at or after `from`, if whole.
std::optional<std::string_view> Between(std::string_view xml, std::string_view open,
                                        std::string_view close, std::size_t from = 0) {
    // Searches for open at or after from, then for close only after the end of open; e.g.
    // Between("<a>1</a>", "<a>", "</a>") gives "1". If either marker is missing, the result is
    // nullopt.
    std::size_t start = xml.find(open, from);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return xml.substr(start, end - start);
}

// The Qualifiers attribute of EventID, 0 when there is none.
std::uint32_t QualifiersOf(std::string_view xml) {
    // The text between "<EventID" and the next ">" is the tag's attribute list, searched for
    // Qualifiers="..."; e.g. <EventID Qualifiers="16384"> gives 16384. At most 5 digits are
    // accepted, so q cannot overflow before the 0xffff check.
    std::optional<std::string_view> tag = Between(xml, "<EventID", ">");
    if (!tag) return 0;
    std::optional<std::string_view> value = Between(*tag, "Qualifiers=\"", "\"");
    if (!value || value->empty() || value->size() > 5) return 0;
    std::uint32_t q = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return 0;
        q = q * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return q <= 0xffff ? q : 0;
}

// The EventRecordID element; nullopt when there is none.
std::optional<std::uint64_t> RecordIdOf(std::string_view xml) {
    std::optional<std::string_view> value = Between(xml, "<EventRecordID>", "</EventRecordID>");
    // Any value of up to 19 decimal digits fits in 64 bits, so the accumulation cannot overflow.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

std::uint64_t KeywordsOf(std::string_view xml) {
    // Only a 0x-prefixed hex value is read, and 16 digits fill 64 bits exactly; anything else
    // gives 0, meaning no audit keyword.
    std::optional<std::string_view> value = Between(xml, "<Keywords>0x", "</Keywords>");
    if (!value || value->empty() || value->size() > 16) return 0;
    std::uint64_t k = 0;
    for (char c : *value) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return 0;
        k = k << 4 | static_cast<std::uint64_t>(digit);
    }
    return k;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Bytes of an even-length hex text; nullopt when it is not one.
std::optional<std::vector<std::uint8_t>> DecodeHex(const std::u16string& text) {
    // Two digits make one byte, high digit first: "0aFF" gives bytes 0x0a and 0xff. An odd length
    // or any non-hex character fails.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = HexDigit(text[i]);
        int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Compares digit by digit by hex value, so letter case may differ between the XML text and the
// libevtx string; the lengths must match.
bool SameHex(std::string_view xmlText, const std::u16string& text) {
    if (xmlText.size() != text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (HexDigit(static_cast<char16_t>(static_cast<unsigned char>(xmlText[i]))) !=
            HexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

std::uint32_t SecondsOf(std::uint64_t filetime) {
    // Times before 1970 give 0, and times past the 32-bit range are clamped; e.g. kFiletimeOf1970
    // plus 25,000,000 ticks gives 2 seconds, with the fraction truncated.
    if (filetime < kFiletimeOf1970) return 0;
    std::uint64_t seconds = (filetime - kFiletimeOf1970) / kFiletimeTicksPerSecond;
    return seconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(seconds);
}

std::uint16_t EventTypeOf(std::uint8_t level, std::uint64_t keywords) {
    // Audit keywords take precedence over the level. Level 1 or 2 maps to error, 3 to warning, and
    // any other level, 0 included, to information.
    if (keywords & kKeywordAuditFailure) return kEventTypeAuditFailure;
    if (keywords & kKeywordAuditSuccess) return kEventTypeAuditSuccess;
    switch (level) {
    case 1:
    case 2:
        return ef::kEventTypeError;
    case 3:
        return ef::kEventTypeWarning;
    default:
        return ef::kEventTypeInformation;
    }
}

// An empty bytes vector keeps the record's ID and slot in the log while marking it unreadable.
struct ConvertedRecord {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> bytes;   // empty: unreadable
};

// One record in the legacy layout (its RecordNumber is set later), or
// nullopt when libevtx cannot give its identity.
std::optional<ConvertedRecord> Convert(libevtx_record_t* record, EvtxError& error) {
    // The identifier, written time and event identifier are required; without any of them the
    // record is dropped from the log rather than kept as unreadable.
    ConvertedRecord out;
    std::uint64_t filetime = 0;
    std::uint32_t code = 0;
    if (libevtx_record_get_identifier(record, &out.id, error.Out()) != 1 ||
        libevtx_record_get_written_time(record, &filetime, error.Out()) != 1 ||
        libevtx_record_get_event_identifier(record, &code, error.Out()) != 1) {
        return std::nullopt;
    }
    const std::string xml = XmlOf(record, error);
    // An exported file numbers its record headers afresh; the ID the event
    // had in its log is the one in the XML.
    if (std::optional<std::uint64_t> id = RecordIdOf(xml)) out.id = *id;

    ef::EventRecordFields f;
    f.timeGenerated = SecondsOf(filetime);
    f.timeWritten = f.timeGenerated;
    std::uint32_t qualifiers = 0;
    // A zero or out-of-range qualifier from libevtx is replaced by the one parsed from the XML,
    // which is itself 0 when absent.
    if (libevtx_record_get_event_identifier_qualifiers(record, &qualifiers, error.Out()) != 1 ||
        qualifiers == 0 || qualifiers > 0xffff) {
        qualifiers = QualifiersOf(xml);
    }
    // The qualifiers form the high 16 bits and the code the low 16: qualifiers 1 with code 7 give
    // 0x00010007.
    f.eventId = qualifiers << 16 | (code & 0xffffu);
    std::uint8_t level = 0;
    if (libevtx_record_get_event_level(record, &level, error.Out()) != 1) level = 0;
    f.eventType = EventTypeOf(level, KeywordsOf(xml));
    f.sourceName = Utf16(
        [&](std::size_t* n, libevtx_error_t** e) {
            return libevtx_record_get_utf16_source_name_size(record, n, e);
        },
        [&](std::uint16_t* t, std::size_t n, libevtx_error_t** e) {
            return libevtx_record_get_utf16_source_name(record, t, n, e);
        },
        error);
    f.computerName = Utf16(
        [&](std::size_t* n, libevtx_error_t** e) {
            return libevtx_record_get_utf16_computer_name_size(record, n, e);
        },
        [&](std::uint16_t* t, std::size_t n, libevtx_error_t** e) {
            return libevtx_record_get_utf16_computer_name(record, t, n, e);
        },
        error);

    // A failed count means no insertion strings. Each string's size, terminator included, adds to
    // textBytes; once the total passes kMaxRecordSize, the record is returned as unreadable.
    int strings = 0;
    if (libevtx_record_get_number_of_strings(record, &strings, error.Out()) != 1) strings = 0;
    std::size_t textBytes = 0;
    for (int i = 0; i < strings; ++i) {
        std::u16string text = Utf16(
            [&](std::size_t* n, libevtx_error_t** e) {
                return libevtx_record_get_utf16_string_size(record, i, n, e);
            },
            [&](std::uint16_t* t, std::size_t n, libevtx_error_t** e) {
                return libevtx_record_get_utf16_string(record, i, t, n, e);
            },
            error);
        textBytes += 2 * (text.size() + 1);
        if (textBytes > kMaxRecordSize) return out;   // unreadable
        f.strings.push_back(std::move(text));
    }
    // libevtx hands the Binary element of the event data as one more string,
    // in hex; it is the record's data section, not an insertion string.
    const std::size_t eventData = xml.find("<EventData>");
    // The trailing string is moved to data only when it matches the Binary element after
    // <EventData> by hex value and decodes cleanly; otherwise it stays an insertion string.
    if (eventData != std::string::npos && !f.strings.empty()) {
        std::optional<std::string_view> binary = Between(xml, "<Binary>", "</Binary>", eventData);
        if (binary && SameHex(*binary, f.strings.back())) {
            if (auto bytes = DecodeHex(f.strings.back())) {
                f.data = std::move(*bytes);
                f.strings.pop_back();
            }
        }
    }
    // NumStrings is 16 bits in the legacy layout, so any strings beyond that count are dropped.
    if (f.strings.size() > 0xffff) f.strings.resize(0xffff);
    // The encoded size is estimated from the names, strings and data; past kMaxRecordSize the
    // record stays unreadable instead of being encoded.
    const std::size_t estimate = ef::kRecordMinSize + 2 * f.sourceName.size() +
                                 2 * f.computerName.size() + textBytes + f.data.size() + 8;
    if (estimate > kMaxRecordSize) return out;
    out.bytes = ef::EncodeEventRecord(f);
    return out;
}

}  // namespace

namespace {

struct ParsedLog {
    std::shared_ptr<const MemoryEventLog::Records> records;
    std::uint32_t first = 1;
    std::string detail;
};

// Reads and converts every record of the open, checked file fd.
bool Parse(int fd, ParsedLog* parsed, DWORD* error, std::string* detail) {
    EvtxError evtxError;
    libevtx_file_t* raw = nullptr;
    if (libevtx_file_initialize(&raw, evtxError.Out()) != 1) {
        *detail = evtxError.Text();
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    FilePtr file(raw);
    // Through the descriptor already checked, not the name again.
    const std::string byFd = "/proc/self/fd/" + std::to_string(fd);
    if (libevtx_file_open(file.get(), byFd.c_str(), LIBEVTX_OPEN_READ, evtxError.Out()) != 1) {
        *detail = "not a readable .evtx file (" + evtxError.Text() + ")";
        *error = ERROR_EVENTLOG_FILE_CORRUPT;
        return false;
    }
    // A failed count is treated as an empty file, which parses successfully with 0 records.
    int total = 0;
    if (libevtx_file_get_number_of_records(file.get(), &total, evtxError.Out()) != 1 || total < 0) {
        total = 0;
    }

    std::vector<ConvertedRecord> records;
    std::uint64_t unreadable = 0;
    for (int i = 0; i < total; ++i) {
        libevtx_record_t* rawRecord = nullptr;
        if (libevtx_file_get_record_by_index(file.get(), i, &rawRecord, evtxError.Out()) != 1 ||
            rawRecord == nullptr) {
            ++unreadable;
            continue;
        }
        RecordPtr record(rawRecord);
        // Records that libevtx cannot return or identify are counted as unreadable and left out
        // entirely; records converted without bytes keep their slot.
        std::optional<ConvertedRecord> converted = Convert(record.get(), evtxError);
        if (!converted) {
            ++unreadable;
            continue;
        }
        if (converted->bytes.empty()) ++unreadable;
        records.push_back(std::move(*converted));
    }
    file.reset();

    // A stable sort followed by unique keeps, among records that share an ID, the one earliest in
    // the file; e.g. IDs 7, 5, 7 become 5, 7, keeping the first 7.
    std::stable_sort(records.begin(), records.end(),
                     [](const ConvertedRecord& a, const ConvertedRecord& b) { return a.id < b.id; });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const ConvertedRecord& a, const ConvertedRecord& b) {
                                  return a.id == b.id;
                              }),
                  records.end());

    MemoryEventLog::Records log;
    std::uint32_t first = 1;
    std::string summary;
    if (!records.empty()) {
        const std::uint64_t low = records.front().id;
        const std::uint64_t high = records.back().id;
        const std::uint64_t span = high - low + 1;
        // IDs become record numbers only when all of them lie in 1..UINT32_MAX and the span is no
        // wider than kMaxNumberSpread per record plus kMaxNumberGapAllowance; otherwise the
        // records are numbered from 1 in ID order.
        const bool useIds = low >= 1 && high <= UINT32_MAX &&
                            span <= kMaxNumberSpread * records.size() + kMaxNumberGapAllowance;
        if (useIds) {
            first = static_cast<std::uint32_t>(low);
            log.resize(static_cast<std::size_t>(span));
            // Missing IDs stay as empty entries, which read as corrupt; e.g. IDs 5, 6 and 9 give
            // first 5 and five slots, with slots 7 and 8 empty.
            for (auto& r : records) log[r.id - low] = std::move(r.bytes);
        } else {
            for (auto& r : records) log.push_back(std::move(r.bytes));
        }
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (!log[i].empty()) {
                // The RecordNumber inside each encoded record is patched to first + i, so the
                // number inside a record matches the number it is read by.
                ef::StoreU32(&log[i][ef::kRecordNumber], static_cast<std::uint32_t>(first + i));
            }
        }
        if (!useIds) summary = "record IDs renumbered from 1, ";
    }
    summary += std::to_string(log.size()) + " records";
    if (!log.empty()) {
        summary += " (" + std::to_string(first) + " to " +
                   std::to_string(first + (log.size() - 1)) + ")";
    }
    if (unreadable > 0) summary += ", " + std::to_string(unreadable) + " unreadable";
    parsed->records = std::make_shared<const MemoryEventLog::Records>(std::move(log));
    parsed->first = first;
    parsed->detail = std::move(summary);
    return true;
}

// FNV-1a of the whole file: the cache below must never hand out the
// records of other contents, and a rewrite may keep size and mtime.
bool HashFile(int fd, std::uint64_t size, std::uint64_t* hash) {
    // These are the FNV-1a 64-bit offset basis and prime; each byte is XORed in and the result is
    // then multiplied.
    std::uint64_t h = 0xcbf29ce484222325ull;
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t at = 0;
    while (at < size) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        // EINTR retries the same offset. A read error or an early end, such as a file that shrank
        // below its stat size, fails the hash.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i) {
            h = (h ^ buffer[static_cast<std::size_t>(i)]) * 0x100000001b3ull;
        }
        at += static_cast<std::uint64_t>(got);
    }
    *hash = h;
    return true;
}

// The last file parsed: the agent opens the log for every request, and the
// file rarely changes between two. It also bounds what libevtx leaks on
// damaged records (see OpenEvtxLog) to once per version of the file.
// Thread-safety: guarded by g_cacheMutex.
struct CachedLog {
    // Device, inode, size and content hash together identify the version of the file that the
    // parse belongs to.
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    ParsedLog parsed;
};
std::mutex g_cacheMutex;
std::optional<CachedLog> g_cache;

}  // namespace

std::unique_ptr<EventLogSource> OpenEvtxLog(const std::string& path, DWORD* error,
                                            std::string* detail) {
    // O_NONBLOCK: a FIFO put in the log's place must not hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *detail = std::strerror(errno);
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    FdCloser closeFd(fd);
    struct stat st {};
    // Only regular files are read; a directory or device fails here with
    // ERROR_EVENTLOG_FILE_CORRUPT.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *detail = "not a regular file";
        *error = ERROR_EVENTLOG_FILE_CORRUPT;
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t hash = 0;
    // The whole file is hashed before the lock is taken, so concurrent opens hash in parallel and
    // only parsing is serialised.
    if (!HashFile(fd, size, &hash)) {
        *detail = "cannot be read";
        *error = ERROR_EVENTLOG_FILE_CORRUPT;
        return nullptr;
    }
    // One parse at a time: libevtx is not used from two threads at once,
    // and two requests for the same new file parse it once.
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (!g_cache || g_cache->device != st.st_dev || g_cache->inode != st.st_ino ||
        g_cache->size != size || g_cache->hash != hash) {
        // The old entry is dropped first, so a failed parse leaves no cache and the next open
        // parses again.
        g_cache.reset();
        ParsedLog parsed;
        if (!Parse(fd, &parsed, error, detail)) return nullptr;
        g_cache = CachedLog{st.st_dev, st.st_ino, size, hash, std::move(parsed)};
    }
    *detail = g_cache->parsed.detail;
    *error = ERROR_SUCCESS;
    // Each caller gets its own MemoryEventLog that shares the cached records; replacing the cache
    // later does not free records still held by earlier logs.
    return std::make_unique<MemoryEventLog>(g_cache->parsed.records, g_cache->parsed.first);
}

}  // namespace win32_internal
