/*
 * Works out where each node's named pipe lives, what mutex name claims it, what security the pipes
 * are created with, and which nodes are live. Node names become pipe stems through EncodePipeStem,
 * and DecodePipeStem accepts only stems that encoding would make again, compared
 * case-insensitively. PipePrefix reads the environment on every call to pick the scope, and
 * PipePathFor and ClaimNameFor build on it. Security() builds the owner and optional group SIDs
 * once, on first use, and both NodePipeSecurity and ReceiverIsTrusted read that result.
 * ListLivePipeNodes lists "\\.\pipe\" and falls back to listing claim mutexes when the system
 * cannot list pipes.
 */
#include "PipeNames.h"

#include <aclapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "NameList.h"

namespace divize {
namespace {

constexpr char kPipeRoot[] = "\\\\.\\pipe\\";
constexpr char kFamily[] = "divize\\";

// The bytes the encoding passes through unchanged; upper-case letters are left out because pipe
// names compare case-insensitively, so "A" and "a" would name the same pipe.
bool IsPlainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Accepts both cases of hex digits because the system may hand a stem back in another case; -1
// makes DecodePipeStem reject the stem.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void Report(const std::string& text) {
    std::fprintf(stderr, "divize32: %s\n", text.c_str());
    std::fflush(stderr);
}

// The SID of an account or group name and what kind of account it names,
// or an empty SID.
std::vector<unsigned char> SidOfName(const std::string& name, SID_NAME_USE& use) {
    // The first call passes no buffers and only learns the sizes; when the name is unknown sidSize
    // stays 0 and the caller reports GetLastError from this failed lookup.
    DWORD sidSize = 0;
    DWORD domainSize = 0;
    LookupAccountNameA(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) return {};
    std::vector<unsigned char> sid(sidSize);
    std::vector<char> domain(domainSize + 1);
    if (!LookupAccountNameA(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) return {};
    return sid;
}

// Aliases (local groups) count as groups too, so a local group may be named in DIVIZE_GROUP.
bool IsGroup(SID_NAME_USE use) { return use == SidTypeGroup || use == SidTypeWellKnownGroup || use == SidTypeAlias; }

// The SID of the account this process runs as, or empty.
std::vector<unsigned char> ProcessUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // Asks for the size first; `info` gets at least one byte so data() is valid even when that
    // query fails.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size == 0 ? 1 : size);
    std::vector<unsigned char> sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
        TOKEN_USER user;
        // Only the header is copied: User.Sid still points into `info`, which lives until the SID
        // has been copied out.
        std::memcpy(&user, info.data(), sizeof user);
        const DWORD length = GetLengthSid(user.User.Sid);
        sid.resize(length);
        CopySid(length, sid.data(), user.User.Sid);
    }
    CloseHandle(token);
    return sid;
}

// The descriptor points into `owner` and `acl`, and the attributes point at the descriptor, so an
// instance must stay where BuildSecurity filled it. `usable` stays false after any failure, which
// turns NodePipeSecurity into null.
struct PipeSecurity {
    std::vector<unsigned char> owner;
    std::vector<unsigned char> group;
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    bool usable = false;
};

// What a member of the configured group may do with a node's pipe: connect,
// read and write, read its owner, never create an instance of it
// (FILE_CREATE_PIPE_INSTANCE is the bit GENERIC_WRITE would bring along).
constexpr DWORD kGroupAccess = FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Sizes the ACL as its header plus one ACE and SID per entry: the owner's always, the group's only
// with DIVIZE_GROUP. Each early return leaves `usable` false, so a bad group name disables the
// pipes rather than sharing them with the wrong principal.
void BuildSecurity(PipeSecurity& security) {
    security.owner = ProcessUserSid();
    if (security.owner.empty()) {
        Report(DescribeError("cannot find the account this process runs as", GetLastError()));
        return;
    }
    DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE)) + GetLengthSid(security.owner.data());
    if (const char* group = std::getenv("DIVIZE_GROUP"); group != nullptr && *group != '\0') {
        SID_NAME_USE use{};
        security.group = SidOfName(group, use);
        if (security.group.empty()) {
            Report(DescribeError(std::string("DIVIZE_GROUP names \"") + group + "\", which is no group here",
                                 GetLastError()));
            return;
        }
        if (!IsGroup(use)) {
            Report(std::string("DIVIZE_GROUP names \"") + group +
                   "\", which is an account here, not a group: the node pipes are shared with groups only");
            return;
        }
        aclSize += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE)) + GetLengthSid(security.group.data());
    }
    security.acl.resize(aclSize);
    auto* acl = reinterpret_cast<ACL*>(security.acl.data());
    // The owner's ACE goes in first with full access; the group's ACE is added only when a group
    // was resolved.
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, security.owner.data()) ||
        (!security.group.empty() && !AddAccessAllowedAce(acl, ACL_REVISION, kGroupAccess, security.group.data())) ||
        !InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        // Named, or an elevated process's pipes would belong to the
        // Administrators group, which senders do not trust.
        !SetSecurityDescriptorOwner(&security.descriptor, security.owner.data(), FALSE) ||
        !SetSecurityDescriptorDacl(&security.descriptor, TRUE, acl, FALSE)) {
        Report(DescribeError("cannot build the access list of the node pipes", GetLastError()));
        return;
    }
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    security.usable = true;
}

// `size` goes in as the buffer's capacity; an empty name is treated as failure, and PipePrefix
// then reports it.
std::string UserName() {
    char name[257] = {};
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size) || name[0] == '\0') return std::string();
    return name;
}

// What ntdll gives for listing an object directory (not in the SDK's
// headers).
struct ObjectDirectoryEntry {
    UNICODE_STRING name;
    UNICODE_STRING typeName;
};
using OpenDirectoryFn = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
using QueryDirectoryFn = NTSTATUS(NTAPI*)(HANDLE, void*, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr NTSTATUS kNoMoreEntries = static_cast<NTSTATUS>(0x8000001AL);

template <typename Fn>
Fn NtdllEntry(const char* name) {
    // The entry is cast through a plain function pointer type before the typed one; null when the
    // export is missing.
    const FARPROC entry = GetProcAddress(GetModuleHandleA("ntdll.dll"), name);
    return entry == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(entry));
}

// Where the system cannot list named pipes (Wine), the claims of the nodes
// are listed instead: the mutexes "divize!<scope>!<stem>" in this session's
// object directory. Nodes held in other sessions are not seen that way.
std::optional<std::vector<std::string>> ListClaimedNodes(const std::string& claimPrefix) {
    const auto open = NtdllEntry<OpenDirectoryFn>("NtOpenDirectoryObject");
    const auto query = NtdllEntry<QueryDirectoryFn>("NtQueryDirectoryObject");
    DWORD session = 0;
    if (open == nullptr || query == nullptr || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        return std::nullopt;
    }
    // Session 0's named objects live in the global directory, every other session's "Local\"
    // objects under "\Sessions\<n>\BaseNamedObjects".
    const std::wstring path =
        session == 0 ? L"\\BaseNamedObjects" : L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(path.c_str());
    name.Length = static_cast<USHORT>(path.size() * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    HANDLE directory = nullptr;
    if (open(&directory, kDirectoryQuery, &attributes) < 0) return std::nullopt;
    std::vector<std::string> names;
    alignas(8) unsigned char buffer[4096];
    ULONG context = 0;
    for (bool first = true;; first = false) {
        ULONG returned = 0;
        // One entry per call; `first` restarts the enumeration and `context` carries the position
        // between calls.
        const NTSTATUS status = query(directory, buffer, sizeof buffer, TRUE, first ? TRUE : FALSE, &context, &returned);
        if (status == kNoMoreEntries) break;
        if (status < 0) {
            CloseHandle(directory);
            return std::nullopt;
        }
        ObjectDirectoryEntry entry;
        // The entry's name buffer points further into `buffer`, so it is read before the next
        // query overwrites it.
        std::memcpy(&entry, buffer, sizeof entry);
        // Names the library makes are ASCII; anything else is not a claim.
        std::string text;
        bool ascii = true;
        // UNICODE_STRING lengths are in bytes, hence the division by the character size.
        for (USHORT i = 0; i < entry.name.Length / sizeof(wchar_t); ++i) {
            const wchar_t c = entry.name.Buffer[i];
            ascii = ascii && c > 0 && c < 0x80;
            text += static_cast<char>(c);
        }
        // With prefix "divize!u-x!", an object "divize!u-x!printer" passes and "printer" is
        // decoded; the name must be longer than the prefix so the stem is never empty.
        if (!ascii || text.size() <= claimPrefix.size() ||
            CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, text.c_str(), static_cast<int>(claimPrefix.size()),
                           claimPrefix.c_str(), static_cast<int>(claimPrefix.size())) != CSTR_EQUAL) {
            continue;
        }
        if (std::optional<std::string> node = DecodePipeStem(text.substr(claimPrefix.size()))) {
            names.push_back(std::move(*node));
        }
    }
    CloseHandle(directory);
    return names;
}

}  // namespace

// FormatMessage allocates the text; when it fails, `length` is 0 and the message becomes "unknown
// error". Trailing line breaks and a period are trimmed so the text fits inside "what: message
// (error N)".
std::string DescribeError(const std::string& what, DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text != nullptr ? text : "", length);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) message = "unknown error";
    return what + ": " + message + " (error " + std::to_string(error) + ")";
}

// kMaxPipeName bounds the stem alone; PipePathFor checks the whole path against it again.
std::optional<std::string> EncodePipeStem(const char* name) {
    return EscapeNodeName(name, IsPlainByte, kMaxPipeName);
}

std::optional<std::string> DecodePipeStem(const std::string& stem) {
    std::string name;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        if (c != '%') {
            name += c;
            continue;
        }
        // A '%' needs two more characters: for "ab%4", '%' is at 2, 2+2 is not below 4, so the
        // stem is rejected.
        if (i + 2 >= stem.size()) return std::nullopt;
        const int high = HexValue(stem[i + 1]);
        const int low = HexValue(stem[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Only what EncodePipeStem makes (the system may hand the name back in
    // another case).
    const std::optional<std::string> again = EncodePipeStem(name.c_str());
    // A decoded NUL would cut the C string handed to EncodePipeStem, so it is refused. Re-encoding
    // also rejects raw upper-case: "%41B" decodes to "AB", whose encoding escapes the 'B' too and
    // no longer matches.
    if (name.empty() || name.find('\0') != std::string::npos || !again ||
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, again->c_str(), static_cast<int>(again->size()),
                       stem.c_str(), static_cast<int>(stem.size())) != CSTR_EQUAL) {
        return std::nullopt;
    }
    return name;
}

// DIVIZE_DIR wins over DIVIZE_GROUP, which wins over the user name; the "g-" and "u-" marks keep a
// group and a user of the same name apart.
std::optional<std::string> PipePrefix() {
    std::string scope;
    if (const char* dir = std::getenv("DIVIZE_DIR"); dir != nullptr && *dir != '\0') {
        scope = dir;
    } else if (const char* group = std::getenv("DIVIZE_GROUP"); group != nullptr && *group != '\0') {
        scope = std::string("g-") + group;
    } else {
        const std::string user = UserName();
        if (user.empty()) {
            Report(DescribeError("cannot find the name of the account this process runs as", GetLastError()));
            return std::nullopt;
        }
        scope = "u-" + user;
    }
    const std::optional<std::string> encoded = EncodePipeStem(scope.c_str());
    if (!encoded) {
        Report("the pipe namespace \"" + scope + "\" (from DIVIZE_DIR, DIVIZE_GROUP or the user name) is too long");
        return std::nullopt;
    }
    return std::string(kPipeRoot) + kFamily + *encoded + "\\";
}

std::optional<std::string> PipePathFor(const char* name) {
    const std::optional<std::string> stem = EncodePipeStem(name);
    if (!stem) return std::nullopt;
    const std::optional<std::string> prefix = PipePrefix();
    if (!prefix) return std::nullopt;
    std::string path = *prefix + *stem;
    // The prefix and the stem each fit, but together they may not.
    if (path.size() > kMaxPipeName) return std::nullopt;
    return path;
}

std::optional<std::string> ClaimNameFor(const std::string& pipePath) {
    // The encoding leaves no '!' in the scope nor in the stem.
    std::string claim = "Local\\" + pipePath.substr(sizeof kPipeRoot - 1);
    for (std::size_t i = sizeof "Local\\" - 1; i < claim.size(); ++i) {
        if (claim[i] == '\\') claim[i] = '!';
    }
    // Longer names are refused here rather than handed to the mutex creation.
    if (claim.size() >= MAX_PATH) return std::nullopt;
    return claim;
}

namespace {

const PipeSecurity& Security() {
    // Never destroyed: the pipes of the library's threads may be re-created
    // while statics are torn down.
    static PipeSecurity* security = [] {
        auto* built = new PipeSecurity;
        BuildSecurity(*built);
        return built;
    }();
    return *security;
}

}  // namespace

SECURITY_ATTRIBUTES* NodePipeSecurity() {
    const PipeSecurity& security = Security();
    // The Windows calls take non-const attributes; null lets callers refuse to create unprotected
    // pipes.
    return security.usable ? const_cast<SECURITY_ATTRIBUTES*>(&security.attributes) : nullptr;
}

bool ReceiverIsTrusted(HANDLE pipe, std::string& why) {
    const PipeSecurity& security = Security();
    if (!security.usable) {
        why = "cannot be checked: the account this process runs as is unknown";
        return false;
    }
    // With a shared group the owner may be any member, so there is no owner to compare.
    if (!security.group.empty()) return true;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `owner` points into `descriptor`, so it is compared before the descriptor is freed.
    const DWORD error =
        GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        why = DescribeError("cannot be checked: its owner cannot be read", error);
        return false;
    }
    const bool own = owner != nullptr && IsValidSid(owner) &&
                     EqualSid(owner, const_cast<unsigned char*>(security.owner.data()));
    LocalFree(descriptor);
    if (!own) why = "belongs to another account, not to this one: not a node of this account";
    return own;
}

std::optional<std::vector<std::string>> ListLivePipeNodes() {
    const std::optional<std::string> prefix = PipePrefix();
    if (!prefix) return std::nullopt;
    // The listing gives names relative to "\\.\pipe\".
    const std::string relative = prefix->substr(sizeof kPipeRoot - 1);
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA((std::string(kPipeRoot) + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // No pipes at all is an empty list, not a failure.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return std::vector<std::string>();
        // The error the listing gives where pipes cannot be enumerated; the claim mutexes are
        // tried instead.
        if (error == ERROR_BAD_DEV_TYPE) {
            // The claims stand in for the pipes: "Local\divize!<scope>!".
            if (const std::optional<std::string> claim = ClaimNameFor(*prefix + "x")) {
                const std::size_t local = sizeof "Local\\" - 1;
                const std::string claimPrefix = claim->substr(local, claim->size() - local - 1);
                if (std::optional<std::vector<std::string>> claimed = ListClaimedNodes(claimPrefix)) return claimed;
            }
        }
        Report(DescribeError(std::string("cannot list the named pipes in ") + kPipeRoot, error));
        return std::nullopt;
    }
    std::vector<std::string> names;
    do {
        const std::string pipe = found.cFileName;
        if (pipe.size() <= relative.size() ||
            CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, pipe.c_str(), static_cast<int>(relative.size()),
                           relative.c_str(), static_cast<int>(relative.size())) != CSTR_EQUAL) {
            continue;
        }
        const std::string stem = pipe.substr(relative.size());
        // A further separator means a deeper namespace, such as another scope nested under this
        // one, not a node.
        if (stem.find('\\') != std::string::npos) continue;
        if (std::optional<std::string> name = DecodePipeStem(stem)) names.push_back(std::move(*name));
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

}  // namespace divize
