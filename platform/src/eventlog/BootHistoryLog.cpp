/*
 * Builds an in-memory event log from this machine's login accounting history and the kernel's boot
 * time. OpenBootHistory reads the rotated wtmp.1 and then wtmp through ForEachWtmpEntry, which
 * decodes whole utmp entries into WtmpEntry values. A first pass only asks whether the current
 * boot (btime of /proc/stat) is already recorded. A second pass feeds every entry to
 * BootHistoryBuilder, which turns boots and shutdowns into 6005 and 6006 records and adds a 6008
 * after a boot not preceded by a shutdown. The builder's records are then encoded and handed to a
 * MemoryEventLog.
 */
#include "eventlog/BootHistoryLog.h"

#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "common/LittleEndian.h"
#include "internal/Errors.h"

namespace win32_internal {

namespace ef = eventlog_format;

namespace {

constexpr const char* kDefaultWtmpPath = "/var/log/wtmp";
constexpr const char* kProcStatPath = "/proc/stat";

std::u16string Widen(const std::string& text) {
    std::u16string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : u'?');
    }
    return out;
}

// Record times are 32-bit seconds: times before 1970 become 0 and times past 2^32-1 saturate.
std::uint32_t ClampToDword(std::int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds > static_cast<std::int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(seconds);
}

// Appends one SYSTEMTIME as eight little-endian 16-bit fields, 16 bytes in all: year, month, day
// of week, day, hour, minute, second, milliseconds; tm counts months from 0 and years from 1900,
// hence the offsets.
void AppendSystemTime(std::vector<std::uint8_t>& out, const std::tm& t, std::int32_t milliseconds) {
    const std::uint16_t fields[8] = {
        static_cast<std::uint16_t>(t.tm_year + 1900), static_cast<std::uint16_t>(t.tm_mon + 1),
        static_cast<std::uint16_t>(t.tm_wday),        static_cast<std::uint16_t>(t.tm_mday),
        static_cast<std::uint16_t>(t.tm_hour),        static_cast<std::uint16_t>(t.tm_min),
        static_cast<std::uint16_t>(t.tm_sec),         static_cast<std::uint16_t>(milliseconds)};
    for (std::uint16_t f : fields) {
        unsigned char bytes[2];
        le::EncodeFixed16(bytes, f);
        out.insert(out.end(), bytes, bytes + 2);
    }
}

// Calls visit for each whole entry of the wtmp file; false with *error set
// when it cannot be read (a missing file is an empty one).
bool ForEachWtmpEntry(const char* path, const std::function<void(const WtmpEntry&)>& visit,
                      DWORD* error) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A missing file reads as an empty history.
        if (errno == ENOENT) return true;
        *error = ErrorFromErrno(errno);
        return false;
    }
    constexpr std::size_t kBatch = 256;
    // The buffer is typed as utmp so whole entries are decoded in place; a read may end partway
    // into an entry.
    std::vector<struct utmp> batch(kBatch);
    std::size_t carried = 0;   // bytes of a partial entry at the front of the batch
    auto* bytes = reinterpret_cast<char*>(batch.data());
    const std::size_t capacity = kBatch * sizeof(struct utmp);
    for (;;) {
        ssize_t got = ::read(fd, bytes + carried, capacity - carried);
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = ErrorFromErrno(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) break;   // a partial entry at the end is left out
        std::size_t have = carried + static_cast<std::size_t>(got);
        // Example: bytes for two and a half entries give two decoded entries and half an entry
        // carried to the next read.
        std::size_t whole = have / sizeof(struct utmp);
        for (std::size_t i = 0; i < whole; ++i) {
            const struct utmp& u = batch[i];
            WtmpEntry entry;
            entry.seconds = u.ut_tv.tv_sec;
            entry.microseconds = static_cast<std::int32_t>(u.ut_tv.tv_usec);
            if (u.ut_type == BOOT_TIME) {
                entry.kind = WtmpEntry::Kind::Boot;
            } else if (u.ut_type == RUN_LVL &&
                       std::strncmp(u.ut_user, "shutdown", sizeof u.ut_user) == 0) {
                entry.kind = WtmpEntry::Kind::Shutdown;
            }
            visit(entry);
        }
        carried = have - whole * sizeof(struct utmp);
        // The partial entry moves to the front so the next read appends the rest of it.
        std::memmove(bytes, bytes + whole * sizeof(struct utmp), carried);
    }
    ::close(fd);
    return true;
}

// Returns the number on the first "btime" line of /proc/stat, or nothing when the file cannot be
// opened or holds no such line.
std::optional<std::int64_t> ReadKernelBootTime() {
    std::FILE* f = std::fopen(kProcStatPath, "re");
    if (!f) return std::nullopt;
    std::optional<std::int64_t> result;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long long value = 0;
        if (std::sscanf(line, "btime %lld", &value) == 1) {
            result = value;
            break;
        }
    }
    std::fclose(f);
    return result;
}

}  // namespace

ef::EventRecordFields UnexpectedShutdownRecord(std::int64_t bootSeconds,
                                               std::int64_t lastSignSeconds,
                                               std::int32_t lastSignMicroseconds) {
    ef::EventRecordFields record;
    record.timeGenerated = ClampToDword(bootSeconds);
    record.timeWritten = record.timeGenerated;
    record.eventId = kEventIdUnexpectedShutdown;
    record.eventType = ef::kEventTypeError;
    record.sourceName = u"EventLog";
    // The last sign of life, local then UTC, and as the two insertion
    // strings of the Windows message ("... at %1 on %2 was unexpected").
    auto when = static_cast<std::time_t>(lastSignSeconds);
    std::tm local{};
    std::tm utc{};
    // If either conversion fails, the record keeps no data section and no insertion strings.
    if (::localtime_r(&when, &local) && ::gmtime_r(&when, &utc)) {
        // Microseconds become milliseconds, with anything outside 0..999 set to 0; e.g. 1500000 µs
        // gives 1500, replaced by 0.
        std::int32_t ms = lastSignMicroseconds / 1000;
        if (ms < 0 || ms > 999) ms = 0;
        AppendSystemTime(record.data, local, ms);
        AppendSystemTime(record.data, utc, ms);
        // 12-hour clock: hour 0 shows as 12 AM, 12 as 12 PM, 23 as 11 PM.
        int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
        char time[64];
        char date[64];
        std::snprintf(time, sizeof time, "%d:%02d:%02d %s", hour12, local.tm_min, local.tm_sec,
                      local.tm_hour < 12 ? "AM" : "PM");
        std::snprintf(date, sizeof date, "%d/%d/%d", local.tm_mon + 1, local.tm_mday,
                      local.tm_year + 1900);
        record.strings = {Widen(time), Widen(date)};
    }
    return record;
}

std::u16string LocalComputerName() {
    char host[256] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so the name always ends in a
    // NUL.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return Widen(host);
}

bool IsEntryOfBoot(const WtmpEntry& entry, std::int64_t bootSeconds) {
    // Example: for bootSeconds 1000, boot entries at 880 or later match and one at 879 does not.
    return entry.kind == WtmpEntry::Kind::Boot && entry.seconds >= bootSeconds - kBootTimeSlack;
}

BootHistoryBuilder::BootHistoryBuilder(std::u16string computerName,
                                       std::optional<std::int64_t> missingBoot)
    : computerName_(std::move(computerName)), missingBoot_(missingBoot) {}

void BootHistoryBuilder::Add(const WtmpEntry& entry) {
    // The missing boot is emitted just before the first entry at or after its time, keeping its
    // 6005 in time order.
    if (missingBoot_ && entry.seconds >= *missingBoot_) {
        std::int64_t boot = *missingBoot_;
        missingBoot_.reset();
        OnBoot(boot);
    }
    switch (entry.kind) {
    case WtmpEntry::Kind::Boot:
        OnBoot(entry.seconds);
        break;
    case WtmpEntry::Kind::Shutdown:
        Emit(kEventIdServiceStopped, ef::kEventTypeInformation, entry.seconds);
        shutdownSinceBoot_ = true;
        break;
    case WtmpEntry::Kind::Other:
        break;
    }
    // With >=, a later entry in the same second updates the microseconds; an entry timed before
    // the last sign leaves it unchanged.
    if (entry.seconds >= lastSignSeconds_) {
        lastSignSeconds_ = entry.seconds;
        lastSignMicroseconds_ = entry.microseconds;
    }
}

std::vector<eventlog_format::EventRecordFields> BootHistoryBuilder::Finish() {
    // When no entry reached the missing boot's time, it is placed after all the others.
    if (missingBoot_) {
        std::int64_t boot = *missingBoot_;
        missingBoot_.reset();
        OnBoot(boot);
    }
    return std::move(records_);
}

void BootHistoryBuilder::OnBoot(std::int64_t seconds) {
    ++boots_;
    Emit(kEventIdServiceStarted, ef::kEventTypeInformation, seconds);
    // A 6008 needs a previous boot with no 6006 since; its data is the latest time seen since that
    // boot.
    if (bootSeen_ && !shutdownSinceBoot_) {
        ef::EventRecordFields record =
            UnexpectedShutdownRecord(seconds, lastSignSeconds_, lastSignMicroseconds_);
        // Numbers continue the one sequence, so the 6008 comes right after the 6005 just emitted.
        record.recordNumber = static_cast<std::uint32_t>(records_.size() + 1);
        record.computerName = computerName_;
        records_.push_back(std::move(record));
    }
    bootSeen_ = true;
    shutdownSinceBoot_ = false;
    // The last sign restarts at the boot itself, so two boots in a row report the first boot's
    // time.
    lastSignSeconds_ = seconds;
    lastSignMicroseconds_ = 0;
}

void BootHistoryBuilder::Emit(std::uint32_t eventId, std::uint16_t type, std::int64_t seconds) {
    ef::EventRecordFields record;
    record.recordNumber = static_cast<std::uint32_t>(records_.size() + 1);
    record.timeGenerated = ClampToDword(seconds);
    record.timeWritten = record.timeGenerated;
    record.eventId = eventId;
    record.eventType = type;
    record.sourceName = u"EventLog";
    record.computerName = computerName_;
    records_.push_back(std::move(record));
}

std::unique_ptr<EventLogSource> OpenBootHistory(DWORD* error, std::string* detail,
                                                std::size_t* boots) {
    // ORVANE_WTMP, when set and non-empty, replaces the default path.
    const char* path = std::getenv("ORVANE_WTMP");
    if (!path || !*path) path = kDefaultWtmpPath;
    // The rotated file holds the history before the current one.
    const std::string rotated = std::string(path) + ".1";
    const bool hasRotated = ::access(rotated.c_str(), F_OK) == 0;
    std::vector<std::string> files;
    if (hasRotated) files.push_back(rotated);
    files.emplace_back(path);
    auto forEach = [&](const std::function<void(const WtmpEntry&)>& visit) {
        for (const auto& file : files) {
            if (!ForEachWtmpEntry(file.c_str(), visit, error)) {
                if (detail) *detail = file + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    };

    std::optional<std::int64_t> boot = ReadKernelBootTime();
    if (boot) {
        bool recorded = false;
        // First pass: only checks whether wtmp already has a boot entry for the current boot; if
        // so, no boot is added to the builder.
        if (!forEach([&](const WtmpEntry& e) { recorded = recorded || IsEntryOfBoot(e, *boot); })) {
            return nullptr;
        }
        if (recorded) boot.reset();
    }

    ::tzset();
    BootHistoryBuilder builder(LocalComputerName(), boot);
    if (!forEach([&](const WtmpEntry& e) { builder.Add(e); })) return nullptr;
    std::vector<std::vector<std::uint8_t>> records;
    for (const auto& fields : builder.Finish()) records.push_back(ef::EncodeEventRecord(fields));
    // On success detail names both files when the rotated one exists, e.g. "/var/log/wtmp.1 and
    // /var/log/wtmp".
    if (detail) *detail = hasRotated ? rotated + " and " + path : std::string(path);
    if (boots) *boots = builder.Boots();
    return std::make_unique<MemoryEventLog>(std::move(records));
}

}  // namespace win32_internal
