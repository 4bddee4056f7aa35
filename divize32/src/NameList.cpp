/*
 * Builds the NUL-separated list that ListSvcNodes returns and escapes node names into endpoint
 * stems. Both work on plain byte strings and hold no state.
 */
#include "NameList.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace divize {

std::int32_t WriteNameList(const std::set<std::string>& names, char* buffer, std::uint32_t bufferSize) {
    // The final NUL plus each name and its NUL: e.g. "a::x" and "bc::x" need 1 + 5 + 6 = 12.
    std::uint64_t needed = 1;
    for (const std::string& name : names) needed += name.size() + 1;
    if (needed > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        std::fprintf(stderr, "divize32: ListSvcNodes: the list of %zu names is too long to return\n", names.size());
        return 0;
    }
    if (buffer != nullptr && bufferSize > 0) {
        std::uint64_t used = 0;
        for (const std::string& name : names) {
            // The extra 1 reserves the closing NUL, so a name that would fit only without it is
            // left out, as are all names after it.
            if (used + name.size() + 1 + 1 > bufferSize) break;
            std::memcpy(buffer + used, name.c_str(), name.size() + 1);
            used += name.size() + 1;
        }
        // Always in range: the loop keeps used + 1 at most bufferSize, so even a 1-byte buffer
        // gets just the closing NUL.
        buffer[used] = '\0';
    }
    return static_cast<std::int32_t>(needed);
}

std::optional<std::string> EscapeNodeName(const char* name, bool (*plain)(unsigned char), std::size_t maxLength) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string stem;
    unsigned char previous = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // A '.' is escaped at the start or right after another '.', so a stem never begins with
        // '.' and never holds two plain dots in a row.
        const bool escape = !plain(c) || (c == '.' && (stem.empty() || previous == '.'));
        if (escape) {
            stem += '%';
            stem += kHex[c >> 4];
            stem += kHex[c & 0x0F];
        } else {
            stem += static_cast<char>(c);
        }
        previous = c;
        // Checked after each byte, so an overlong name is refused as soon as its stem passes
        // maxLength.
        if (stem.size() > maxLength) return std::nullopt;
    }
    return stem;
}

}  // namespace divize
