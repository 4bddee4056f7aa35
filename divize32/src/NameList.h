// NameList.h - the buffer ListSvcNodes fills: names, each followed by a NUL,
// then one more NUL; and the escaping that turns a node name into the stem
// of its endpoint (socket file or pipe name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace divize {

// Writes as many whole names as fit before the final NUL (when bufferSize
// is at least 1) and returns the size the whole list needs, or 0 when it
// exceeds what an int32 can tell.
std::int32_t WriteNameList(const std::set<std::string>& names, char* buffer, std::uint32_t bufferSize);

// The name with every byte that is not plain, and a '.' that starts it or
// follows another '.', written as '%' and two upper-case hex digits; none
// for an empty name or a stem longer than maxLength.
std::optional<std::string> EscapeNodeName(const char* name, bool (*plain)(unsigned char), std::size_t maxLength);

}  // namespace divize
