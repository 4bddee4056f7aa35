// The process's environment and identity, for programs that must say where
// they looked.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/Errors.h"

// Rejects a null or empty name and any name containing '=', since the environment stores entries
// as name=value; a null value removes the variable instead of setting it.
BOOL SetEnvironmentVariableA(const char* name, const char* value) {
    if (name == nullptr || *name == '\0' || std::string(name).find('=') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int result = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
    if (result != 0) {
        win32_internal::SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Picks the first non-empty choice: DIVIZE_DIR as given, then XDG_RUNTIME_DIR with "/divize"
// appended, then a directory under /tmp named by the effective uid, e.g. "/tmp/divize-1000" for
// uid 1000.
std::string MessageQueueDirectory() {
    if (const char* dir = std::getenv("DIVIZE_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/divize";
    }
    return "/tmp/divize-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

std::string WhyMessageQueueRefusedNode(const char* nodeName) {
    const std::string directory = MessageQueueDirectory();
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        return "the directory does not exist and could not be created";
    }
    // Node names of letters alone are their own file names there.
    const std::filesystem::path endpoint = std::filesystem::path(directory) / (std::string(nodeName) + ".sock");
    // symlink_status does not follow a link, so a dangling symbolic link left under the name still
    // counts as present.
    if (std::filesystem::exists(std::filesystem::symlink_status(endpoint, error))) {
        return "another agent holds the name (" + endpoint.string() + " is its endpoint)";
    }
    // Reached when the directory exists and no endpoint is present, so the reason left is the
    // directory's ownership or mode.
    return "the directory was refused (it must be private to this user, or shared with the group "
           "named in DIVIZE_GROUP)";
}

// Returns the owning group's name, or the numeric gid as text when no group entry is found; an
// empty string with the last error set means the path is null, cannot be stat'ed, or is not a
// directory.
std::string DirectoryGroupName(const char* path) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) {
        if (path == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
        else win32_internal::SetLastErrorFromErrno();
        return {};
    }
    if (!S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u, '\0');
    group entry {};
    group* found = nullptr;
    for (;;) {
        const int error = getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small: it doubles, 16384 to 32768 and on, until it
        // reaches 1 MiB, after which the lookup stops and the numeric gid is returned.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (found != nullptr && found->gr_name != nullptr) return found->gr_name;
    return std::to_string(static_cast<unsigned long>(info.st_gid));
}

BOOL CanCreateFilesIn(const char* path) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // eaccess checks against the effective ids; adding an entry to a directory needs both write
    // and search permission.
    if (eaccess(path, W_OK | X_OK) != 0) {
        win32_internal::SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}
