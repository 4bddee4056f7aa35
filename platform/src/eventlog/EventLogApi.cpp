// The event-log calls of win32.h: an event-log handle is a KernelObject that
// owns one EventLogSource and the position of sequential reads.

#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "eventlog/BootHistoryLog.h"
#include "eventlog/EventLogFile.h"
#include "eventlog/EventLogReader.h"
#include "eventlog/EventLogSource.h"
#include "eventlog/EvtxLogFile.h"
#include "eventlog/JournalLog.h"
#include "internal/KernelObject.h"

namespace win32_internal {

namespace {

// Thread-safety: as EventLogReader's.
class EventLogHandle final : public KernelObject, public EventLogReader {
public:
    using EventLogReader::EventLogReader;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The log name as a file name: plain ASCII, no path separators.
std::optional<std::string> LogName(const WCHAR* source) {
    if (!source || !*source) return std::nullopt;
    std::string name;
    for (const WCHAR* p = source; *p; ++p) {
        if (*p < 0x20 || *p > 0x7e || *p == u'/' || *p == u'\\') return std::nullopt;
        name.push_back(static_cast<char>(*p));
    }
    if (name == "." || name == "..") return std::nullopt;
    return name;
}

// $dir/<file>, matched without regard to case when the exact name is not
// there (exported logs are often named in capitals); empty when neither is.
std::string FindLogFile(const std::string& dir, const std::string& wanted) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    while (dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, wanted.c_str()) == 0) {
            found = wanted;
            break;
        }
        if (found.empty() && ::strcasecmp(entry->d_name, wanted.c_str()) == 0) {
            found = entry->d_name;
        }
    }
    ::closedir(d);
    return found.empty() ? std::string{} : dir + "/" + found;
}

// What OpenEventLogW opened, or why it could not.
struct OpenedLog {
    std::unique_ptr<EventLogSource> log;
    DWORD error = ERROR_SUCCESS;
    std::string origin;    // the file or directory, and what was found there
    std::string passedOver;   // a source that was tried first and why it was not used
};

std::string Plural(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The one place that decides where a log comes from (win32.h states the order).
OpenedLog OpenLog(const std::string& name) {
    OpenedLog out;
    std::string detail;
    const char* dir = std::getenv("EVENTLOG_DIR");
    if (dir && *dir) {
        // A legacy file wins over a modern one of the same name: a directory
        // that has served as a legacy log keeps reading the same way.
        std::string path = FindLogFile(dir, name + ".evt");
        if (path.empty()) path = FindLogFile(dir, name + ".evtx");
        if (path.empty()) {
            out.error = ERROR_FILE_NOT_FOUND;
            out.origin = std::string(dir) + "/" + name + ".evt";
            out.passedOver = "no " + name + ".evt or " + name + ".evtx in " + dir;
        } else if (path.size() > 5 && ::strcasecmp(path.c_str() + path.size() - 5, ".evtx") == 0) {
            out.log = OpenEvtxLog(path, &out.error, &detail);
            out.origin = path + (out.log ? ": " + detail : "");
            if (!out.log) out.passedOver = path + ": " + detail;
        } else {
            out.log = EventLogFile::Open(path, &out.error);
            out.origin = path;
            if (out.log) {
                out.origin += ": " + Plural(out.log->RecordCount(), "record");
            } else {
                out.passedOver = path + ": cannot be read as a legacy event log (error " +
                                 std::to_string(out.error) + ")";
            }
        }
        return out;
    }
    if (::strcasecmp(name.c_str(), "System") != 0) {
        out.error = ERROR_FILE_NOT_FOUND;
        out.passedOver = "only the System log is kept without EVENTLOG_DIR";
        return out;
    }
    std::size_t boots = 0;
    auto described = [&](const std::string& where) {
        return where + ": " + Plural(boots, "boot") + ", " +
               Plural(out.log->RecordCount(), "record");
    };
    const char* journalDir = std::getenv("ORVANE_JOURNAL_DIR");
    if (journalDir && *journalDir) {
        out.log = OpenJournalLog(journalDir, &out.error, &detail, &boots);
        if (out.log) {
            out.origin = described(detail);
        } else {
            out.passedOver = "journal " + detail;
        }
        return out;
    }
    const char* wtmp = std::getenv("ORVANE_WTMP");
    if (!wtmp || !*wtmp) {
        // This machine's journal, when it knows more than the current boot.
        out.log = OpenJournalLog(nullptr, &out.error, &detail, &boots);
        if (out.log && boots > 1) {
            out.origin = described(detail);
            return out;
        }
        if (!out.log) {
            out.passedOver = "the system journal cannot be read: " + detail;
        } else if (boots == 0) {
            out.passedOver = "the system journal is empty";
        } else {
            out.passedOver = "the system journal holds no boot before the current one";
        }
        out.log.reset();
    }
    out.log = OpenBootHistory(&out.error, &detail, &boots);
    if (out.log) {
        out.origin = "wtmp " + described(detail);
    } else {
        out.passedOver += (out.passedOver.empty() ? "" : "; ") + ("wtmp " + detail);
    }
    return out;
}

// The line naming where the System log comes from, once per process: the
// agent opens its log for every request, and the first open is at its start.
void ReportSource(const std::string& name, const OpenedLog& opened) {
    static std::once_flag once;
    if (::strcasecmp(name.c_str(), "System") != 0) return;
    std::call_once(once, [&] {
        if (opened.log) {
            std::fprintf(stderr, "event log: System log from %s%s%s\n", opened.origin.c_str(),
                         opened.passedOver.empty() ? "" : " (",
                         opened.passedOver.empty() ? "" : (opened.passedOver + ")").c_str());
        } else {
            std::fprintf(stderr, "event log: System log cannot be used: %s\n",
                         opened.passedOver.c_str());
        }
        std::fflush(stderr);
    });
}

}  // namespace

}  // namespace win32_internal

using win32_internal::EventLogHandle;
using win32_internal::Fail;

HANDLE OpenEventLogW(const WCHAR* server, const WCHAR* source) {
    if (server && *server) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::optional<std::string> name = win32_internal::LogName(source);
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win32_internal::OpenedLog opened = win32_internal::OpenLog(*name);
    win32_internal::ReportSource(*name, opened);
    std::unique_ptr<win32_internal::EventLogSource> log = std::move(opened.log);
    DWORD error = opened.error;
    if (!log) {
        SetLastError(error);
        // The path when there is one, then the system's reason, then what
        // the source selection found.
        const std::string& what = opened.origin.empty() ? opened.passedOver : opened.origin;
        const bool detail = !opened.origin.empty() && !opened.passedOver.empty();
        std::fprintf(stderr, "OpenEventLog: cannot open %s: %s%s%s%s\n", what.c_str(),
                     GetLastErrorText().c_str(), detail ? " (" : "",
                     detail ? opened.passedOver.c_str() : "", detail ? ")" : "");
        SetLastError(error);
        return nullptr;
    }
    return win32_internal::InsertHandle(std::make_shared<EventLogHandle>(std::move(log)));
}

BOOL CloseEventLog(HANDLE eventLog) {
    if (!win32_internal::FindHandleAs<EventLogHandle>(eventLog)) return FALSE;
    return win32_internal::RemoveHandle(eventLog) ? TRUE : FALSE;
}

BOOL GetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord) {
    auto log = win32_internal::FindHandleAs<EventLogHandle>(eventLog);
    if (!log) return FALSE;
    if (!oldestRecord) return Fail(ERROR_INVALID_PARAMETER);
    *oldestRecord = log->Source().OldestRecordNumber();
    return TRUE;
}

BOOL GetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords) {
    auto log = win32_internal::FindHandleAs<EventLogHandle>(eventLog);
    if (!log) return FALSE;
    if (!numberOfRecords) return Fail(ERROR_INVALID_PARAMETER);
    *numberOfRecords = log->Source().RecordCount();
    return TRUE;
}

BOOL ReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, void* buffer,
                   DWORD bytesToRead, DWORD* bytesRead, DWORD* minBytesNeeded) {
    auto log = win32_internal::FindHandleAs<EventLogHandle>(eventLog);
    if (!log) return FALSE;
    return log->Read(readFlags, recordOffset, buffer, bytesToRead, bytesRead, minBytesNeeded);
}
