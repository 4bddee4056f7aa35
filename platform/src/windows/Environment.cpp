// The contract's helpers that Windows has under another name or not at all:
// the message queue's endpoint names and descriptor waits, the host name,
// UTF-16 as char16_t.
#include <cstdlib>
#include <string>

#include "win32/win32.h"

std::string MessageQueueDirectory() {
    // The library's rule for the namespace of a user's pipes, in words.
    std::string scope;
    if (const char* dir = std::getenv("DIVIZE_DIR"); dir != nullptr && *dir != 0) {
        scope = dir;
    } else if (const char* group = std::getenv("DIVIZE_GROUP"); group != nullptr && *group != 0) {
        scope = std::string("g-") + group;
    } else {
        char user[257] = {};
        DWORD size = sizeof user;
        scope = std::string("u-") + (::GetUserNameA(user, &size) ? user : "?");
    }
    return "\\\\.\\pipe\\divize\\" + scope + "\\";
}

std::string WhyMessageQueueRefusedNode(const char*) {
    return "another process holds the name (or its pipe could not be created: the library's line above says why)";
}

std::string DirectoryGroupName(const char*) { return {}; }

BOOL CanCreateFilesIn(const char*) { return TRUE; }

int GetHostNameA(char* name, int size) {
    if (::gethostname(name, size) != 0) {
        ::SetLastError(static_cast<DWORD>(::WSAGetLastError()));
        return SOCKET_ERROR;
    }
    return 0;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* source, int sourceLength, char16_t* dest,
                        int destSize) {
    static_assert(sizeof(char16_t) == sizeof(WCHAR));
    // char16_t and wchar_t are both UTF-16 units here; the system writes
    // through its own type and the units are copied out unchanged.
    if (dest == nullptr || destSize <= 0) {
        return ::MultiByteToWideChar(codePage, flags, source, sourceLength, static_cast<WCHAR*>(nullptr), 0);
    }
    std::wstring wide(static_cast<std::size_t>(destSize), L'\0');
    const int written = ::MultiByteToWideChar(codePage, flags, source, sourceLength, wide.data(), destSize);
    for (int i = 0; i < written; ++i) dest[i] = static_cast<char16_t>(wide[static_cast<std::size_t>(i)]);
    return written;
}

DWORD MsgWaitForDescriptor(int, DWORD) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
}
