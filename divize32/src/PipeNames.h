// PipeNames.h - where a node's named pipe lives on this machine, and who
// may reach it (the Windows transport).
//
// Every node is one named pipe "\\.\pipe\divize\<scope>\<encoded name>". The
// scope keeps users apart as the Linux endpoint directory does: $DIVIZE_DIR
// when set (any text, encoded: on Windows it names a namespace rather than a
// directory), else "g-<group>" when $DIVIZE_GROUP names a group, else
// "u-<user name>". Pipe names are case-insensitive, so the encoding keeps
// only [a-z0-9_-] and dots (not a leading one nor one after a dot) as they
// are; every other byte, upper-case letters included, becomes %XX. A pipe
// name longer than kMaxPipeName cannot be a node.
//
// Access: the pipe is owned by the node owner's account, and its DACL
// admits that account (full access) and, with $DIVIZE_GROUP, that group
// (read and write, but not creating instances of the pipe); remote clients
// are rejected. Anyone may create a pipe under any name, so a sender checks
// whose pipe it opened (ReceiverIsTrusted). Safe from any thread.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace divize {

// The longest pipe name the system accepts, "\\.\pipe\" included.
inline constexpr std::size_t kMaxPipeName = 256;

// The encoded form of a node name; nothing for an empty name.
std::optional<std::string> EncodePipeStem(const char* name);
// The node name a stem encodes; nothing for a stem the encoding never makes.
std::optional<std::string> DecodePipeStem(const std::string& stem);

// "\\.\pipe\divize\<scope>\", or nothing after a line on standard error
// (the user or the configured group cannot be found).
std::optional<std::string> PipePrefix();
// The pipe of a node name; nothing when the name is empty or the pipe name
// would be too long, or as PipePrefix.
std::optional<std::string> PipePathFor(const char* name);

// The name of the mutex that marks a node's name as held in this session:
// "Local\divize!<scope>!<encoded name>". The pipe's first instance claims
// the name across the machine; the mutex does the same where the system
// does not enforce first instances (Wine) and, like the pipe, disappears
// with its holder. Nothing when the name is too long.
std::optional<std::string> ClaimNameFor(const std::string& pipePath);

// The security attributes every node pipe (and claim) is created with (see above);
// null after a line on standard error. Built once; lives as long as the
// library.
SECURITY_ATTRIBUTES* NodePipeSecurity();

// Whether a pipe this process opened as a sender is a node's: owned by this
// account. With $DIVIZE_GROUP the owner is any member of the group, which
// the pipe does not tell; such pipes are trusted as they are. False with
// the reason in `why` (and nothing sent to the pipe).
bool ReceiverIsTrusted(HANDLE pipe, std::string& why);

// The names of the live nodes in this scope (a pipe exists only while its
// holder lives), decoded; nothing after a line on standard error when the
// pipes cannot be listed.
std::optional<std::vector<std::string>> ListLivePipeNodes();

// "what failed: <system message> (error N)".
std::string DescribeError(const std::string& what, DWORD error);

}  // namespace divize
