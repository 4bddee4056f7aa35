// EndpointPaths.h - where a node's endpoint lives on this machine, and who
// may reach it.
//
// Every node is two files in the endpoint directory: "<encoded>.sock", the
// listening Unix-domain socket, and "<encoded>.lock", which the owning
// process holds flock'ed for the node's life. The encoding keeps any name
// inside the directory: bytes outside [A-Za-z0-9_.-], a leading dot and a dot
// after a dot become %XX, so no '/', no "." / ".." component and no hidden
// file can result.
//
// Access is decided by the directory and by the modes the library gives its
// files, never by the umask:
//  - private (the default): the directory belongs to the user and grants
//    nothing to group or others (0700); files are 0600.
//  - shared ($DIVIZE_GROUP names a group): the directory has that group,
//    group rwx and nothing for others (0770 or 2770), and the user owns it or
//    is a member of the group; files are 0660 and carry that group.
// A directory that is none of these is refused, with one line on standard
// error naming the path, its owner, group and mode, and what is expected.
// Stateless apart from the last refusal written (so a refusal is reported
// once, not for every message); safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace divize {

// The directory and the access its files are given.
struct EndpointDirectory {
    std::string path;
    mode_t fileMode = 0600;
    gid_t group = static_cast<gid_t>(-1);  // -1: keep the creator's group
};

struct EndpointPaths {
    std::string directory;
    std::string socketPath;
    std::string lockPath;
    mode_t fileMode = 0600;
    gid_t group = static_cast<gid_t>(-1);
};

// The endpoint directory: $DIVIZE_DIR, else $XDG_RUNTIME_DIR/divize, else
// /tmp/divize-<uid>. Creates it when missing, with the mode (and group) the
// configuration asks for. Nothing, after a line on standard error, when it
// cannot be created or is not acceptable (see above; a symbolic link never
// is), or when $DIVIZE_GROUP names no group.
std::optional<EndpointDirectory> ResolveEndpointDirectory();

// The file-name stem for a node name; nothing for an empty name.
std::optional<std::string> EncodeNodeName(const char* name);

// Both paths for a node name, or nothing when the directory is unusable, the
// name cannot be encoded or the socket path does not fit sockaddr_un.
std::optional<EndpointPaths> MakeEndpointPaths(const char* name);

// The socket path MakeEndpointPaths gives a name, from the environment
// alone: the directory is neither created nor checked. For finding a
// connection made earlier to a directory checked then.
std::optional<std::string> SocketPathFor(const char* name);

// The names of the live nodes in the endpoint directory (a lock file held
// by its owner and a socket next to it), decoded; nothing after a line on
// standard error when the directory is unusable.
std::optional<std::vector<std::string>> ListLiveNodeNames();

// Creates the directory of paths made earlier again when it is missing and
// checks it as when they were made (without consulting the environment
// again). False, after a line on standard error, when it is unusable now.
bool PrepareEndpointDirectory(const EndpointPaths& paths);

// Gives a file the library created (or took over) its configured mode and
// group. False when the system refuses.
bool ApplyFileAccess(int fd, const EndpointPaths& paths);

}  // namespace divize
