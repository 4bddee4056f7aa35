/*
 * Keeps one process-wide table of interned system names behind a single mutex. The table is built
 * on first use, with the DIVIZE_SYSTEM or host name as number 1. A number is a deque position plus
 * one, and `current` picks one of them. New names are only appended and existing strings are never
 * changed, so SystemText's pointers stay usable after the lock is released. Qualify and LocalForm
 * split a node name at its first "::"; LocalForm compares the remainder with CurrentSystem.
 */
#include "SystemNames.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace divize {
namespace {

struct SystemTable {
    std::mutex mutex;
    std::deque<std::string> names;  // number - 1 -> name; a deque never moves its strings
    // Kept between 1 and names.size(): Table() sets it to 1 along with the first name, and later
    // writes store only indices that exist.
    std::uint32_t current = 0;
};

std::string DefaultSystem() {
    // The variable must pass the same checks SetCurrentSystem applies; "a::b", an empty value or
    // one over kMaxSystemLength falls back to the host name.
    if (const char* name = std::getenv("DIVIZE_SYSTEM"); name != nullptr && *name != '\0' &&
                                                         std::strlen(name) <= kMaxSystemLength &&
                                                         std::strstr(name, "::") == nullptr) {
        return name;
    }
    // Zero-filled and filled to at most size - 1 bytes, so the last byte stays a terminator even
    // if the name is cut short.
    char host[256] = {};
#if defined(_WIN32)
    DWORD size = sizeof host - 1;
    if (GetComputerNameExA(ComputerNameDnsHostname, host, &size) == 0 || host[0] == '\0') return "localhost";
#else
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
#endif
    return host;
}

// Never destroyed: the library's threads and static destructors of other
// libraries may still ask for the system while statics are torn down.
SystemTable& Table() {
    // A function-local static is initialised once even when several threads make the first call
    // together, so only one table and one name 1 exist.
    static SystemTable* table = [] {
        auto* created = new SystemTable;
        created->names.push_back(DefaultSystem());
        created->current = 1;
        return created;
    }();
    return *table;
}

}  // namespace

std::string CurrentSystem() {
    SystemTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.names[table.current - 1];
}

std::uint32_t CurrentSystemId() {
    SystemTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.current;
}

const char* SystemText(std::uint32_t id) {
    SystemTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Number 0 and numbers past the table's end are refused; for example, with two names, 3 gives
    // null.
    if (id == 0 || id > table.names.size()) return nullptr;
    return table.names[id - 1].c_str();
}

bool SetCurrentSystemId(std::uint32_t id) {
    SystemTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (id == 0 || id > table.names.size()) return false;
    table.current = id;
    return true;
}

std::uint32_t SetCurrentSystem(const char* name) {
    if (name == nullptr || *name == '\0' || std::strlen(name) > kMaxSystemLength || std::strstr(name, "::") != nullptr) {
        return 0;
    }
    SystemTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A linear search, so a repeated name gets its old number: with {"hostA", "b"}, setting "b"
    // makes 2 current and adds nothing.
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        if (table.names[i] == name) {
            table.current = static_cast<std::uint32_t>(i + 1);
            return table.current;
        }
    }
    // A full table still accepts names it already holds; only a new one is refused here.
    if (table.names.size() >= kMaxSystems) return 0;
    table.names.emplace_back(name);
    table.current = static_cast<std::uint32_t>(table.names.size());
    return table.current;
}

std::optional<QualifiedName> Qualify(const char* name, const std::string& system) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    // Only the first "::" cuts, so "a::b::c" gives base "a" and system "b::c". "::x" and "a::"
    // yield nothing, as does an unqualified name paired with an empty `system`.
    const char* cut = std::strstr(name, "::");
    QualifiedName result;
    if (cut == nullptr) {
        result.base = name;
        result.system = system;
    } else {
        result.base.assign(name, static_cast<std::size_t>(cut - name));
        result.system = cut + 2;
    }
    if (result.base.empty() || result.system.empty()) return std::nullopt;
    return result;
}

std::string LocalForm(const char* name) {
    if (name == nullptr) return std::string();
    const char* cut = std::strstr(name, "::");
    // The whole remainder is compared: with current system "h", "n::h" gives "n", while "n::g" and
    // "n" stay as they are.
    if (cut != nullptr && CurrentSystem() == cut + 2) return std::string(name, static_cast<std::size_t>(cut - name));
    return name;
}

}  // namespace divize
