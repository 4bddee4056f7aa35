// NameList.h - the buffer ListSvcNodes fills: names, each followed by a NUL,
// then one more NUL.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace divize {

// Writes as many whole names as fit before the final NUL (when bufferSize
// is at least 1) and returns the size the whole list needs, or 0 when it
// exceeds what an int32 can tell.
std::int32_t WriteNameList(const std::set<std::string>& names, char* buffer, std::uint32_t bufferSize);

}  // namespace divize
