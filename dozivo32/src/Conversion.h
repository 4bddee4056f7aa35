// Conversion.h - one iconv conversion of a zero-terminated text (internal).
#pragma once

#include <cstdint>

namespace dozivo32 {

#if defined(_WIN32)
// The system's code pages of the entries.
inline constexpr unsigned kCodePageText = 1252;    // Windows-1252, the byte text
inline constexpr unsigned kCodePageOem = 850;      // the DOS Latin-1 console code page
inline constexpr unsigned kCodePageLatin9 = 28605; // ISO-8859-15

// Byte text of code page `from` to UTF-16, UTF-16 to code page `to`, and one
// code page to another, each with the entries' sizing/converting contract
// (see dozivo32.h). Return 0 when the source cannot be converted.
std::uint32_t ConvertToUnicode(unsigned from, const void* source, void* destination, std::uint32_t destinationSize,
                               std::uint32_t setting, std::uint32_t flags);
std::uint32_t ConvertFromUnicode(unsigned to, const void* source, void* destination, std::uint32_t destinationSize,
                                 std::uint32_t setting, std::uint32_t flags);
std::uint32_t ConvertBytes(unsigned from, unsigned to, const void* source, void* destination,
                           std::uint32_t destinationSize, std::uint32_t setting, std::uint32_t flags);
#else
enum class Unit { Byte, Utf16 };

// Converts the zero-terminated `source` (of `sourceUnit`s) from encoding
// `from` to `to` and applies the entries' sizing/converting contract (see
// dozivo32.h). Returns 0 when the source cannot be converted.
std::uint32_t Convert(const char* from, Unit sourceUnit, const char* to, Unit destinationUnit,
                      const void* source, void* destination, std::uint32_t destinationSize,
                      std::uint32_t setting, std::uint32_t flags);
#endif

}  // namespace dozivo32
