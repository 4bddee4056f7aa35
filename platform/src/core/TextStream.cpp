// The runtime library's text streams, with the Windows runtime's 'c'
// (commit) mode flag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/Errors.h"

// Pairs the runtime FILE with the commit flag, which makes each flush also sync the file's data to
// storage.
struct TextStream {
    std::FILE* file;
    bool commitOnFlush;
};

TextStream* OpenTextStream(const char* path, const char* mode) {
    // Only modes starting with r, w or a are accepted; the remaining letters are filtered below.
    if (path == nullptr || mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string posixPath(path);
    // Backslash separators become slashes, so "logs\\a.txt" opens "logs/a.txt".
    std::replace(posixPath.begin(), posixPath.end(), '\\', '/');

    // 'c' and 'n' (commit, no commit) and 't' (text) are the Windows
    // runtime's; glibc gives 'c' another meaning, so none of them reaches
    // fopen. 'e' keeps the descriptor from leaking into child processes.
    std::string posixMode;
    bool commit = false;
    // A later letter wins, so "wcn" leaves commit off; "wtc" gives fopen mode "we" with commit on.
    for (const char* m = mode; *m != '\0'; ++m) {
        switch (*m) {
        case 'c': commit = true; break;
        case 'n': commit = false; break;
        case 't': break;
        default: posixMode += *m; break;
        }
    }
    posixMode += 'e';

    std::FILE* file = std::fopen(posixPath.c_str(), posixMode.c_str());
    if (file == nullptr) {
        win32_internal::SetLastErrorFromErrno();
        return nullptr;
    }
    return new TextStream{file, commit};
}

// Opens a log for appending, refusing symbolic links, non-regular files and files with more than
// one hard link; kCreateNew fails when the name exists, and kCreateOrTruncate empties an existing
// file only after the checks pass.
TextStream* OpenLogTextStream(const char* path, LogFileStart start, bool commit) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string posixPath(path);
    std::replace(posixPath.begin(), posixPath.end(), '\\', '/');

    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open;
    // it is refused below, and a regular file ignores the flag.
    int flags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    // O_EXCL with O_CREAT makes the open fail with EEXIST when the name exists, reported below as
    // ERROR_FILE_EXISTS.
    if (start == LogFileStart::kCreateNew) flags |= O_EXCL;
    const int fd = open(posixPath.c_str(), flags, 0640);
    if (fd < 0) {
        // With O_NOFOLLOW, a final path component that is a symbolic link fails the open with
        // ELOOP.
        if (errno == ELOOP) {
            win32_internal::SetLastErrorWithReason(ERROR_ACCESS_DENIED,
                                                   "it is a symbolic link, which a log never follows");
        } else if (errno == EEXIST) {
            win32_internal::SetLastErrorWithReason(ERROR_FILE_EXISTS, "it exists already");
        } else {
            win32_internal::SetLastErrorFromErrno();
        }
        return nullptr;
    }
    const char* refusal = nullptr;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        win32_internal::SetLastErrorFromErrno();
    } else if (!S_ISREG(info.st_mode)) {
        refusal = "it is not a regular file";
    } else if (info.st_nlink > 1) {
        refusal = "it has other hard links, which a log never writes through";
    } else if (fcntl(fd, F_SETFL, O_APPEND) != 0 ||
               (start == LogFileStart::kCreateOrTruncate && ftruncate(fd, 0) != 0)) {
        win32_internal::SetLastErrorFromErrno();
    } else if (std::FILE* file = fdopen(fd, "a+")) {
        return new TextStream{file, commit};
    } else {
        win32_internal::SetLastErrorFromErrno();
    }
    // Every failure after the open ends here and closes the descriptor; a refusal reason becomes
    // the last error.
    if (refusal != nullptr) win32_internal::SetLastErrorWithReason(ERROR_ACCESS_DENIED, refusal);
    close(fd);
    return nullptr;
}

std::size_t WriteTextStream(TextStream* stream, const char* bytes, std::size_t count) {
    if (stream == nullptr || (bytes == nullptr && count != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t written = std::fwrite(bytes, 1, count, stream->file);
    if (written != count) win32_internal::SetLastErrorFromErrno();
    return written;
}

int FlushTextStream(TextStream* stream) {
    if (stream == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (std::fflush(stream->file) != 0 ||
        (stream->commitOnFlush && fdatasync(fileno(stream->file)) != 0)) {
        win32_internal::SetLastErrorFromErrno();
        return -1;
    }
    return 0;
}

void CloseTextStream(TextStream* stream) {
    if (stream == nullptr) return;
    // A commit-mode stream is flushed and synced before fclose writes out any rest and releases
    // the FILE.
    if (stream->commitOnFlush) FlushTextStream(stream);
    std::fclose(stream->file);
    delete stream;
}
