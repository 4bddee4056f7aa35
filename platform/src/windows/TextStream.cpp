// Text streams on the runtime library's stdio, and the agent's log file.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <new>
#include <string>

#include "internal/Errors.h"
#include "win32/win32.h"

// Pairs a stdio stream with the OS handle beneath it. The handle is not closed separately, because
// closing the FILE closes the descriptor and so the handle.
struct TextStream {
    std::FILE* file;
    HANDLE commitTo;   // FlushFileBuffers after every flush when set
};

namespace {

// When allocation fails, the FILE is closed here, so a null return never leaves the caller holding
// an open file.
TextStream* Wrap(std::FILE* file, HANDLE commitTo) {
    auto* stream = new (std::nothrow) TextStream{file, commitTo};
    if (stream == nullptr) {
        std::fclose(file);
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return stream;
}

}  // namespace

TextStream* OpenTextStream(const char* path, const char* mode) {
    // Only modes starting with 'r', 'w' or 'a' are accepted; anything else fails before fopen.
    if (path == nullptr || mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The runtime library knows 'c' (commit on flush), 'n' and 't' itself;
    // 'N' keeps the descriptor from child processes.
    std::string withFlags = std::string(mode) + "N";
    // For example, "a" becomes "aN".
    std::FILE* file = std::fopen(path, withFlags.c_str());
    if (file == nullptr) {
        win32_internal::SetLastErrorFromErrno();
        return nullptr;
    }
    return Wrap(file, nullptr);
}

TextStream* OpenLogTextStream(const char* path, LogFileStart start, bool commit) {
    if (path == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT: a link in the log's place is opened as
    // itself, and refused below, rather than followed.
    HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                start == LogFileStart::kCreateNew ? CREATE_NEW : OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // The existing-file codes are reduced to ERROR_FILE_EXISTS, so callers using kCreateNew
        // need to test only one code.
        if (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS) {
            ::SetLastError(ERROR_FILE_EXISTS);
        }
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The file must be a disk file that is neither a reparse point nor a directory and has exactly
    // one link.
    if (!::GetFileInformationByHandle(file, &info) || ::GetFileType(file) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1) {
        ::CloseHandle(file);
        // The recorded reason is what GetLastErrorText returns while ERROR_ACCESS_DENIED is still
        // the last error.
        win32_internal::SetLastErrorWithReason(
            ERROR_ACCESS_DENIED, "the log file is a link, has another hard link or is not a regular file");
        return nullptr;
    }
    // OPEN_ALWAYS keeps the old contents. A fresh handle is at offset 0, so SetEndOfFile there
    // empties the file.
    if (start == LogFileStart::kCreateOrTruncate && !::SetEndOfFile(file)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        ::SetLastError(error);
        return nullptr;
    }
    // With _O_APPEND every write lands at the end. Once this call succeeds the descriptor owns the
    // handle, which is why later failures close only the fd.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, "a+b");
    if (stream == nullptr) {
        win32_internal::SetLastErrorFromErrno();
        ::_close(fd);
        return nullptr;
    }
    // The commit handle is the same handle the descriptor owns.
    return Wrap(stream, commit ? file : nullptr);
}

std::size_t WriteTextStream(TextStream* stream, const char* bytes, std::size_t count) {
    if (stream == nullptr || bytes == nullptr) return 0;
    // Returns the number of bytes stdio accepted, or 0 when the stream or bytes are null.
    return std::fwrite(bytes, 1, count, stream->file);
}

int FlushTextStream(TextStream* stream) {
    if (stream == nullptr) return -1;
    if (std::fflush(stream->file) != 0) return -1;
    // The stdio buffer is flushed first, then the system's buffers. The first failure returns -1.
    if (stream->commitTo != nullptr && !::FlushFileBuffers(stream->commitTo)) return -1;
    return 0;
}

void CloseTextStream(TextStream* stream) {
    if (stream == nullptr) return;
    // Any flush failure is ignored, because the stream is closed regardless.
    FlushTextStream(stream);
    std::fclose(stream->file);
    delete stream;
}
