/*
 * Builds an in-memory legacy System log from the boots recorded in a systemd journal.
 * OpenJournalLog collects every distinct _BOOT_ID. ReadBoot then seeks each boot's first and last
 * entry and probes for shutdown markers. The boots are sorted by their first entry's time, and the
 * journal is closed before any record is built. A second pass emits records through Simple and
 * Emit, which number them by position, so records must be emitted in their final order.
 */
#include "eventlog/JournalLog.h"

#include <systemd/sd-journal.h>
#include <systemd/sd-messages.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <set>
#include <string_view>
#include <vector>

#include "eventlog/BootHistoryLog.h"
#include "eventlog/EventLogFormat.h"
#include "internal/Errors.h"

namespace win32_internal {

namespace ef = eventlog_format;

namespace {

// Widen keeps at most this many bytes of a host name.
constexpr std::size_t kMaxComputerName = 255;

struct JournalCloser {
    void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using JournalPtr = std::unique_ptr<sd_journal, JournalCloser>;

struct Boot {
    std::string match;            // "_BOOT_ID=..."
    std::uint64_t firstUsec = 0;  // realtime of the first entry
    std::int64_t startSeconds = 0;
    std::uint64_t lastUsec = 0;   // realtime of the last entry
    std::u16string computerName;
    bool clean = false;
};

// sd_journal_get_data hands "FIELD=value", so the prefix is stripped. A missing field and a failed
// read both give an empty view.
std::string_view FieldValue(sd_journal* j, const char* field) {
    const void* data = nullptr;
    std::size_t length = 0;
    if (sd_journal_get_data(j, field, &data, &length) < 0) return {};
    std::string_view text(static_cast<const char*>(data), length);
    const std::size_t prefix = std::strlen(field) + 1;   // "FIELD="
    return text.size() >= prefix ? text.substr(prefix) : std::string_view{};
}

std::u16string Widen(std::string_view text) {
    std::u16string out;
    for (char c : text.substr(0, kMaxComputerName)) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x20 && byte < 0x80 ? static_cast<char16_t>(byte) : u'?');
    }
    return out;
}

// Restricts the journal to the entries that carry every one of matches
// (each "FIELD=value", all of different fields).
bool Restrict(sd_journal* j, std::initializer_list<std::string_view> matches) {
    // Matches of an earlier call are flushed first, so they do not pile up across boots.
    // sd-journal ANDs matches on different fields.
    sd_journal_flush_matches(j);
    for (std::string_view m : matches) {
        if (sd_journal_add_match(j, m.data(), m.size()) < 0) return false;
    }
    return true;
}

bool HasEntry(sd_journal* j, std::initializer_list<std::string_view> matches) {
    if (!Restrict(j, matches)) return false;
    // True only when at least one entry satisfies every match. A failed match leaves it false.
    return sd_journal_seek_head(j) >= 0 && sd_journal_next(j) > 0;
}

constexpr std::string_view kJournalStopped = "MESSAGE_ID=" SD_MESSAGE_JOURNAL_STOP_STR;
constexpr std::string_view kPoweringDown = "MESSAGE_ID=" SD_MESSAGE_SHUTDOWN_STR;
constexpr std::string_view kUnitStarted = "MESSAGE_ID=" SD_MESSAGE_UNIT_STARTED_STR;
constexpr std::string_view kShutdownTarget = "UNIT=shutdown.target";

// The head and tail of one boot's entries, and how it ended. False when the
// boot has no entry to be read.
bool ReadBoot(sd_journal* j, Boot* boot) {
    if (!Restrict(j, {boot->match})) return false;
    if (sd_journal_seek_head(j) < 0 || sd_journal_next(j) <= 0) return false;
    std::uint64_t monotonic = 0;
    sd_id128_t bootId{};
    if (sd_journal_get_realtime_usec(j, &boot->firstUsec) < 0 ||
        sd_journal_get_monotonic_usec(j, &monotonic, &bootId) < 0) {
        return false;
    }
    // The kernel's start: the first entry's wall-clock time less the time
    // since the boot at which it was written.
    const std::uint64_t startUsec = boot->firstUsec >= monotonic ? boot->firstUsec - monotonic : 0;
    boot->startSeconds = static_cast<std::int64_t>(startUsec / 1000000);
    // The view points into data the journal owns, so it is copied here, before the cursor moves to
    // the tail.
    std::u16string firstName = Widen(FieldValue(j, "_HOSTNAME"));

    if (sd_journal_seek_tail(j) < 0 || sd_journal_previous(j) <= 0 ||
        sd_journal_get_realtime_usec(j, &boot->lastUsec) < 0) {
        return false;
    }
    boot->computerName = Widen(FieldValue(j, "_HOSTNAME"));
    // The last entry's host name is preferred; the first entry's is used only when the last one
    // has none.
    if (boot->computerName.empty()) boot->computerName = std::move(firstName);
    const std::string_view lastMessageId = FieldValue(j, "MESSAGE_ID");
    // FieldValue returns the bare value, so the constant is compared without its "MESSAGE_ID="
    // prefix. The HasEntry probes re-restrict the journal, after the last entry has been read.
    boot->clean = lastMessageId == kJournalStopped.substr(std::strlen("MESSAGE_ID=")) ||
                  HasEntry(j, {boot->match, kPoweringDown}) ||
                  HasEntry(j, {boot->match, kUnitStarted, kShutdownTarget});
    return true;
}

void Emit(std::vector<std::vector<std::uint8_t>>& records, ef::EventRecordFields fields) {
    // Numbers follow emission order: the third record emitted gets 3.
    fields.recordNumber = static_cast<std::uint32_t>(records.size() + 1);
    records.push_back(ef::EncodeEventRecord(fields));
}

ef::EventRecordFields Simple(std::uint32_t eventId, std::int64_t seconds,
                             const std::u16string& computerName) {
    ef::EventRecordFields f;
    // Legacy record times are unsigned 32-bit seconds, so times before 1970 become 0.
    const std::int64_t clamped = std::clamp<std::int64_t>(seconds, 0, UINT32_MAX);
    f.timeGenerated = static_cast<std::uint32_t>(clamped);
    f.timeWritten = f.timeGenerated;
    f.eventId = eventId;
    f.eventType = ef::kEventTypeInformation;
    f.sourceName = u"EventLog";
    f.computerName = computerName;
    return f;
}

}  // namespace

std::unique_ptr<EventLogSource> OpenJournalLog(const char* directory, DWORD* error,
                                               std::string* detail, std::size_t* boots) {
    sd_journal* raw = nullptr;
    // A null directory opens only this machine's local system journal.
    const int opened = directory ? sd_journal_open_directory(&raw, directory, 0)
                                 : sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    const std::string name = directory ? std::string(directory) : "the system journal";
    if (opened < 0) {
        *error = ErrorFromErrno(-opened);
        *detail = name + ": " + std::strerror(-opened);
        return nullptr;
    }
    JournalPtr journal(raw);
    sd_journal* j = journal.get();

    std::set<std::string> ids;
    const int queried = sd_journal_query_unique(j, "_BOOT_ID");
    if (queried < 0) {
        *error = ErrorFromErrno(-queried);
        *detail = name + ": " + std::strerror(-queried);
        return nullptr;
    }
    const void* data = nullptr;
    std::size_t length = 0;
    // Each value arrives as "_BOOT_ID=...", which is used as the boot's match as it stands. The
    // set removes duplicates.
    SD_JOURNAL_FOREACH_UNIQUE(j, data, length) {
        ids.emplace(static_cast<const char*>(data), length);
    }

    std::vector<Boot> found;
    for (const std::string& id : ids) {
        Boot boot;
        boot.match = id;
        // Boots whose entries cannot be read are dropped.
        if (ReadBoot(j, &boot)) found.push_back(std::move(boot));
    }
    journal.reset();
    // Ties on the first entry's time fall back to the match text, so the order, and with it the
    // numbering, is the same on every open.
    std::sort(found.begin(), found.end(), [](const Boot& a, const Boot& b) {
        return a.firstUsec != b.firstUsec ? a.firstUsec < b.firstUsec : a.match < b.match;
    });

    ::tzset();
    std::vector<std::vector<std::uint8_t>> records;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Boot& boot = found[i];
        Emit(records, Simple(kEventIdServiceStarted, boot.startSeconds, boot.computerName));
        // A 6008 for an unclean boot follows the next boot's 6005. With boots A (unclean) and B,
        // the records are 1 = A's 6005, 2 = B's 6005, 3 = A's 6008.
        if (i > 0 && !found[i - 1].clean) {
            const Boot& crashed = found[i - 1];
            ef::EventRecordFields f = UnexpectedShutdownRecord(
                boot.startSeconds, static_cast<std::int64_t>(crashed.lastUsec / 1000000),
                static_cast<std::int32_t>(crashed.lastUsec % 1000000));
            f.computerName = boot.computerName;
            Emit(records, std::move(f));
        }
        // The last boot gets no 6006 even when it looks clean.
        if (boot.clean && i + 1 < found.size()) {
            Emit(records, Simple(kEventIdServiceStopped,
                                 static_cast<std::int64_t>(boot.lastUsec / 1000000),
                                 boot.computerName));
        }
    }
    *error = ERROR_SUCCESS;
    *detail = directory ? "the journal in " + name : name;
    *boots = found.size();
    return std::make_unique<MemoryEventLog>(std::move(records));
}

}  // namespace win32_internal
