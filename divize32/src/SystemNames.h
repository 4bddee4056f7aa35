// SystemNames.h - the system a node lives on, and names across systems.
//
// Every process has a current system name: DIVIZE_SYSTEM when set and not
// empty, else the host name ("localhost" when there is none). A node name
// "Base::System" is qualified: Base is what comes before the first "::",
// System the rest. An unqualified name "Base" means "Base::<current system>"
// to the process that uses it.
//
// System names are interned: each distinct name gets a small 32-bit number
// (1 for the name found at load time, then 2, 3 ... in the order names are
// first set), which is what the contract's 32-bit LocalSysName and
// SetLocalSysName pass. Numbers and texts stay valid while the library is
// loaded; at most kMaxSystems names are interned.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace divize {

inline constexpr std::uint32_t kMaxSystems = 4096;
// Longest system name accepted (a DNS name's length).
inline constexpr std::size_t kMaxSystemLength = 253;

struct QualifiedName {
    std::string base;
    std::string system;
};

// The current system's name and number.
std::string CurrentSystem();
std::uint32_t CurrentSystemId();
// The text of an interned number, or null.
const char* SystemText(std::uint32_t id);
// Makes an interned number the current system; false for an unknown one.
bool SetCurrentSystemId(std::uint32_t id);
// Interns `name` and makes it current; its number, or 0 when the name is
// empty, longer than kMaxSystemLength, contains "::" or the table is full.
std::uint32_t SetCurrentSystem(const char* name);

// Splits a name at its first "::"; an unqualified one gets `system`.
// Nothing when the name is null or empty, or a part of it is empty.
std::optional<QualifiedName> Qualify(const char* name, const std::string& system);

// How the local transport names a node: a name qualified with the current
// system is its base; any other name stays as it is.
std::string LocalForm(const char* name);

}  // namespace divize
