/*
 * Finds and checks the endpoint directory, and turns node names into socket and lock paths inside
 * it. DirectoryPath reads the environment. ResolveEndpointDirectory adds the group from
 * DIVIZE_GROUP and calls PrepareDirectory, which creates the directory through CreateDirectory and
 * then checks its type, owner, group and mode with lstat. MakeEndpointPaths joins an encoded stem
 * to a resolved directory, while SocketPathFor joins it to the unchecked path. ListLiveNodeNames
 * works the other way: it scans for lock files, keeps the stems whose socket exists and whose lock
 * is held, and decodes them. The only state shared between calls is Refuse's one atomic hash.
 */
#include "EndpointPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "NameList.h"
#include "UnixSockets.h"

namespace divize {
namespace {

// Longest encoded stem: a file name (255 bytes) less the ".sock" suffix.
constexpr std::size_t kMaxStem = 250;

// These are the bytes EscapeNodeName may leave as they are: ASCII letters, digits, '_', '-' and
// '.'.
bool IsPlainByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

// The result always starts with the numeric id. The name is appended in parentheses only when the
// lookup succeeds, so a failed lookup or a buffer too small leaves just the number.
std::string UserName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    std::string text = std::to_string(static_cast<unsigned long>(uid));
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

std::string GroupName(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    std::string text = std::to_string(static_cast<unsigned long>(gid));
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text += std::string(" (") + found->gr_name + ")";
    }
    return text;
}

// If the group entry does not fit this 64 KiB buffer, the lookup fails, and that counts the same
// as no such group.
std::optional<gid_t> GroupByName(const std::string& name) {
    std::vector<char> buffer(1 << 16);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

// getgroups(0, nullptr) only asks for the count. If the second call fails it returns -1, the loop
// runs zero times, and the answer is false.
bool InGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    }
    return false;
}

// Only the permission, setuid, setgid and sticky bits are kept. For example, a directory mode of
// 042770 prints as "2770".
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Writes a refusal to standard error unless it is the one written last:
// the directory is resolved for every message, and a refusal that stands
// is worth one line, not one per message. Only a hash is kept, in a
// trivially destructible atomic: the library's threads may still resolve
// the directory while static objects are being destroyed.
void Refuse(const std::string& text) {
    // exchange stores the new hash and returns the previous one, so only a repeat of the very last
    // text is silenced. The sequence A, A prints one line; A, B, A prints three.
    static std::atomic<std::size_t> last{0};
    if (last.exchange(std::hash<std::string>{}(text)) == std::hash<std::string>{}(text)) return;
    std::fprintf(stderr, "divize32: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Describe(const std::string& dir, const struct stat& st) {
    // A symbolic link can only show up here because PrepareDirectory inspects the path with lstat,
    // not stat.
    const char* type = S_ISDIR(st.st_mode) ? "directory" : S_ISLNK(st.st_mode) ? "symbolic link" : "non-directory";
    return "endpoint directory " + dir + " (a " + type + ") has owner " + UserName(st.st_uid) + ", group " +
           GroupName(st.st_gid) + ", mode " + Octal(st.st_mode);
}

// Creates a missing directory with exactly the wanted mode and group.
// EEXIST (another process was first) is no error: the checks follow.
bool CreateDirectory(const std::string& dir, mode_t mode, gid_t group) {
    if (mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return true;
        Refuse("cannot create endpoint directory " + dir + ": " + std::strerror(errno));
        return false;
    }
    // Still 0700 (or less, by the umask) until here: nobody else can be
    // inside yet when the group and mode are set.
    if ((group != static_cast<gid_t>(-1) && chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) ||
        chmod(dir.c_str(), mode) != 0) {
        Refuse("cannot give endpoint directory " + dir + " group " + GroupName(group) + " and mode " +
               Octal(mode) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// Creates the directory when missing and checks who can reach it: private
// when `group` is -1, else shared with that group.
bool PrepareDirectory(const std::string& dir, gid_t group) {
    const bool shared = group != static_cast<gid_t>(-1);
    // The shared mode includes setgid, so files created inside inherit the directory's group.
    if (!CreateDirectory(dir, shared ? 02770 : 0700, group)) return false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        Refuse("cannot inspect endpoint directory " + dir + ": " + std::strerror(errno));
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    if (shared) {
        // Only exactly 0770 or 02770 passes. For example, 0775 fails because others could read and
        // enter.
        const bool shape = S_ISDIR(st.st_mode) && st.st_gid == group && (mode == 0770 || mode == 02770);
        const bool admitted = st.st_uid == geteuid() || InGroup(group);
        if (shape && !admitted) {
            // A sound shared directory: only the caller's membership is missing.
            Refuse("endpoint directory " + dir + ": permission denied: it is shared with group " + GroupName(group) +
                   " and user " + UserName(geteuid()) + " is not a member of that group");
            return false;
        }
        if (!shape) {
            Refuse(Describe(dir, st) + "; expected a directory of group " + GroupName(group) +
                   " with mode 0770 or 2770, owned by " + UserName(geteuid()) + " or by another member of the group");
            return false;
        }
    } else {
        // The owner must have rwx and group and others nothing. Other bits are not checked, so
        // 01700 passes while 0750 fails.
        const bool sound = S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (mode & 077) == 0 && (mode & 0700) == 0700;
        if (!sound) {
            Refuse(Describe(dir, st) + "; expected a directory owned by " + UserName(geteuid()) +
                   " with mode 0700 (set DIVIZE_GROUP to share the endpoints with one group)");
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// The directory's path as the environment names it; nothing checked.
std::string DirectoryPath() {
    std::string dir;
    // An empty DIVIZE_DIR or XDG_RUNTIME_DIR counts as unset, and the next choice is used.
    if (const char* explicitDir = std::getenv("DIVIZE_DIR"); explicitDir != nullptr && *explicitDir) {
        dir = explicitDir;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        dir = std::string(runtime) + "/divize";
    } else {
        dir = "/tmp/divize-" + std::to_string(static_cast<unsigned long>(geteuid()));
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

std::optional<EndpointDirectory> ResolveEndpointDirectory() {
    EndpointDirectory result;
    std::string& dir = result.path;
    dir = DirectoryPath();

    std::optional<gid_t> shared;
    if (const char* groupName = std::getenv("DIVIZE_GROUP"); groupName != nullptr && *groupName) {
        shared = GroupByName(groupName);
        if (!shared) {
            Refuse(std::string("DIVIZE_GROUP names no group: ") + groupName + " (endpoint directory " + dir + ")");
            return std::nullopt;
        }
        result.group = *shared;
        // Files get group read and write only when a group is shared; otherwise the 0600 default
        // stays.
        result.fileMode = 0660;
    }
    if (!PrepareDirectory(dir, result.group)) return std::nullopt;
    return result;
}

std::optional<std::string> EncodeNodeName(const char* name) {
    return EscapeNodeName(name, IsPlainByte, kMaxStem);
}

std::optional<EndpointPaths> MakeEndpointPaths(const char* name) {
    const std::optional<std::string> stem = EncodeNodeName(name);
    if (!stem) return std::nullopt;
    const std::optional<EndpointDirectory> dir = ResolveEndpointDirectory();
    if (!dir) return std::nullopt;
    EndpointPaths paths;
    paths.directory = dir->path;
    paths.socketPath = dir->path + "/" + *stem + ".sock";
    paths.lockPath = dir->path + "/" + *stem + ".lock";
    paths.fileMode = dir->fileMode;
    paths.group = dir->group;
    // sun_path must also hold the terminating NUL, so a path of exactly its size is rejected. This
    // check comes after the directory has already been created or checked.
    if (paths.socketPath.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    return paths;
}

std::optional<std::string> SocketPathFor(const char* name) {
    const std::optional<std::string> stem = EncodeNodeName(name);
    if (!stem) return std::nullopt;
    // Neither DIVIZE_GROUP nor the directory itself is looked at here, so this never refuses or
    // writes to standard error.
    std::string path = DirectoryPath() + "/" + *stem + ".sock";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    return path;
}

namespace {

// The name a stem encodes, or nothing for a stem the encoding never makes.
std::optional<std::string> DecodeStem(const std::string& stem) {
    std::string name;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        if (stem[i] != '%') {
            name += stem[i];
            continue;
        }
        // A '%' needs two characters after it. For "a%4" (size 3) at i = 1, i + 2 = 3 is not below
        // the size, so the stem is rejected.
        if (i + 2 >= stem.size()) return std::nullopt;
        const std::string hex = stem.substr(i + 1, 2);
        char* end = nullptr;
        const unsigned long value = std::strtoul(hex.c_str(), &end, 16);
        // Both hex digits must be consumed, and %00 is refused because a C-string name can never
        // contain a NUL byte.
        if (end != hex.c_str() + 2 || value == 0) return std::nullopt;
        name += static_cast<char>(value);
        i += 2;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

// True when some open file holds the lock (a live node). Taking a free lock
// for an instant harms nobody: its owner is gone.
bool LockIsHeld(const std::string& path) {
    // A missing file, or a symbolic link (O_NOFOLLOW), fails to open and counts as no live node.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) return false;
    // A shared lock is only blocked by an exclusive lock on another open file. Any error other
    // than EWOULDBLOCK counts as not held.
    if (flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) {
        flock(fd.Get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

std::optional<std::vector<std::string>> ListLiveNodeNames() {
    const std::optional<EndpointDirectory> dir = ResolveEndpointDirectory();
    if (!dir) return std::nullopt;
    DIR* stream = opendir(dir->path.c_str());
    if (stream == nullptr) {
        Refuse("cannot list endpoint directory " + dir->path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::vector<std::string> stems;
    // Stems are collected first and the stream is closed before the lstat and lock checks run on
    // them.
    while (const dirent* entry = readdir(stream)) {
        const std::string file = entry->d_name;
        constexpr std::string_view kSuffix = ".lock";
        // The size must be strictly larger than the suffix, so a file named just ".lock" gives no
        // empty stem.
        if (file.size() > kSuffix.size() && file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
            stems.push_back(file.substr(0, file.size() - kSuffix.size()));
        }
    }
    closedir(stream);
    std::vector<std::string> names;
    for (const std::string& stem : stems) {
        struct stat st {};
        const std::string socketPath = dir->path + "/" + stem + ".sock";
        // lstat is used, so a symbolic link named like the socket does not count as one.
        if (lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (!LockIsHeld(dir->path + "/" + stem + ".lock")) continue;
        // A stem that does not decode is skipped without a message.
        if (std::optional<std::string> name = DecodeStem(stem)) names.push_back(std::move(*name));
    }
    return names;
}

bool PrepareEndpointDirectory(const EndpointPaths& paths) {
    // This reuses the path and group stored when the paths were made, even if the environment has
    // changed since.
    return PrepareDirectory(paths.directory, paths.group);
}

bool ApplyFileAccess(int fd, const EndpointPaths& paths) {
    // The group is set before the mode, and a failed fchown returns false without trying fchmod.
    if (paths.group != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), paths.group) != 0) return false;
    return fchmod(fd, paths.fileMode) == 0;
}

}  // namespace divize
