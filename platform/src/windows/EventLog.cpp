// The event-log calls on Windows: an exported log file of EVENTLOG_DIR read
// by our reader, else the system's own event log.
#define ORVANE_SYSTEM_EVENTLOG   // this file calls the system's functions by their names
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "eventlog/EventLogFile.h"
#include "eventlog/EventLogReader.h"
#include "win32/win32.h"

namespace {

using win32_internal::EventLogReader;

// Our handles; any other handle is the system's. The value is the reader's
// address, never a system handle's, since both live in this process.
std::mutex handlesMutex;
// Maps each handle this layer gave out to its reader. A shared_ptr keeps a reader that FindReader
// returned alive until its caller is done, even if OrvaneCloseEventLog erases the entry meanwhile.
std::map<HANDLE, std::shared_ptr<EventLogReader>> handles;

// A null result means the handle is not one of ours, and every Orvane* call below then passes the
// same arguments to the system's function.
std::shared_ptr<EventLogReader> FindReader(HANDLE handle) {
    std::lock_guard<std::mutex> lock(handlesMutex);
    const auto it = handles.find(handle);
    return it == handles.end() ? nullptr : it->second;
}

// The log name as a file name: plain ASCII, no path separators.
std::optional<std::string> LogName(const WCHAR* source) {
    // A null or empty source has no file name, so the open fails with ERROR_INVALID_PARAMETER.
    if (source == nullptr || *source == 0) return std::nullopt;
    std::string name;
    for (const WCHAR* p = source; *p != 0; ++p) {
        // Only printable ASCII without '/', '\\' or ':' passes, so the name cannot leave dir.
        // "System" becomes "System"; "..\\x" stops at the backslash.
        if (*p < 0x20 || *p > 0x7e || *p == L'/' || *p == L'\\' || *p == L':') return std::nullopt;
        name.push_back(static_cast<char>(*p));
    }
    // These two pass the character test but would name dir itself or its parent.
    if (name == "." || name == "..") return std::nullopt;
    return name;
}

bool FileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

HANDLE OpenExported(const std::string& dir, const WCHAR* server, const WCHAR* source) {
    // Exported files are read only for the local machine; any non-empty server name is refused.
    if (server != nullptr && *server != 0) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const std::optional<std::string> name = LogName(source);
    if (!name) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // File names are matched without regard to case by the system itself.
    const std::string legacy = dir + "\\" + *name + ".evt";
    DWORD error = ERROR_SUCCESS;
    std::string why;
    std::unique_ptr<win32_internal::EventLogSource> log;
    // .evt is the only format opened. A matching .evtx is checked only to give a clearer reason,
    // and a missing file gives ERROR_FILE_NOT_FOUND.
    if (FileExists(legacy)) {
        log = win32_internal::EventLogFile::Open(legacy, &error);
        if (!log) why = "cannot be read as a legacy event log (error " + std::to_string(error) + ")";
    } else if (FileExists(dir + "\\" + *name + ".evtx")) {
        error = ERROR_NOT_SUPPORTED;
        why = "the Windows build reads exported logs in the legacy format only (export it as .evt)";
    } else {
        error = ERROR_FILE_NOT_FOUND;
        why = "no " + *name + ".evt in " + dir;
    }
    // The reason goes to stderr and the branch's code becomes the last error, for example
    // ERROR_FILE_NOT_FOUND when neither file exists.
    if (!log) {
        std::fprintf(stderr, "OpenEventLog: cannot open %s: %s\n", legacy.c_str(), why.c_str());
        std::fflush(stderr);
        ::SetLastError(error);
        return nullptr;
    }
    // Only the first successful open in the process prints its record count; later opens print
    // nothing.
    static std::once_flag once;
    std::call_once(once, [&] {
        const unsigned long records = log->RecordCount();
        std::fprintf(stderr, "event log: %s log from %s: %lu record%s\n", name->c_str(), legacy.c_str(), records,
                     records == 1 ? "" : "s");
        std::fflush(stderr);
    });
    // The reader takes ownership of the source, and the handle is the reader's own address.
    auto reader = std::make_shared<EventLogReader>(std::move(log));
    HANDLE handle = reader.get();
    std::lock_guard<std::mutex> lock(handlesMutex);
    handles.emplace(handle, std::move(reader));
    return handle;
}

}  // namespace

// A non-empty EVENTLOG_DIR sends every open to the exported files; otherwise the system's event
// log is used.
HANDLE OrvaneOpenEventLogW(const WCHAR* server, const WCHAR* source) {
    const char* dir = std::getenv("EVENTLOG_DIR");
    if (dir != nullptr && *dir != 0) return OpenExported(dir, server, source);
    return ::OpenEventLogW(server, source);
}

// The strings are copied unit by unit into wstrings. A null pointer stays null, so it is not
// confused with an empty string.
HANDLE OrvaneOpenEventLogW(const char16_t* server, const char16_t* source) {
    auto wide = [](const char16_t* text) -> std::optional<std::wstring> {
        if (text == nullptr) return std::nullopt;
        std::wstring out;
        for (const char16_t* p = text; *p != 0; ++p) out.push_back(static_cast<wchar_t>(*p));
        return out;
    };
    const auto wideServer = wide(server);
    const auto wideSource = wide(source);
    return OrvaneOpenEventLogW(wideServer ? wideServer->c_str() : nullptr, wideSource ? wideSource->c_str() : nullptr);
}

BOOL OrvaneCloseEventLog(HANDLE eventLog) {
    {
        std::lock_guard<std::mutex> lock(handlesMutex);
        // Only handles unknown to the map reach the system's CloseEventLog.
        if (handles.erase(eventLog) > 0) return TRUE;
    }
    return ::CloseEventLog(eventLog);
}

BOOL OrvaneGetOldestEventLogRecord(HANDLE eventLog, DWORD* oldestRecord) {
    const auto reader = FindReader(eventLog);
    if (!reader) return ::GetOldestEventLogRecord(eventLog, oldestRecord);
    // For our own handles, a null output pointer fails with ERROR_INVALID_PARAMETER instead of
    // being written.
    if (oldestRecord == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *oldestRecord = reader->Source().OldestRecordNumber();
    return TRUE;
}

BOOL OrvaneGetNumberOfEventLogRecords(HANDLE eventLog, DWORD* numberOfRecords) {
    const auto reader = FindReader(eventLog);
    if (!reader) return ::GetNumberOfEventLogRecords(eventLog, numberOfRecords);
    if (numberOfRecords == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *numberOfRecords = reader->Source().RecordCount();
    return TRUE;
}

BOOL OrvaneReadEventLogW(HANDLE eventLog, DWORD readFlags, DWORD recordOffset, void* buffer, DWORD bytesToRead,
                         DWORD* bytesRead, DWORD* minBytesNeeded) {
    const auto reader = FindReader(eventLog);
    if (!reader) {
        return ::ReadEventLogW(eventLog, readFlags, recordOffset, buffer, bytesToRead, bytesRead, minBytesNeeded);
    }
    // Reads on our handles go to the reader with the caller's flags, offset and buffer unchanged.
    return reader->Read(readFlags, recordOffset, buffer, bytesToRead, bytesRead, minBytesNeeded);
}
