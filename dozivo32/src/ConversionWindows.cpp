// ConversionWindows.cpp - the entries' common work on the system's code
// pages (MultiByteToWideChar / WideCharToMultiByte).
//
// The system's single-byte tables give a character to every byte of code
// page 1252, where the library's contract leaves five bytes undefined; and
// WideCharToMultiByte substitutes a default character for what a code page
// lacks. Both are refused here, so that every entry converts exactly what it
// converts on Linux.
#include "Conversion.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "dozivo32/dozivo32.h"

namespace dozivo32 {
namespace {

// Only code page 1252 has undefined values. The same numeric test on a UTF-16 unit refuses U+0081,
// U+008D, U+008F, U+0090 and U+009D when encoding to 1252.
bool UndefinedIn(UINT codePage, unsigned value) {
    return codePage == kCodePageText &&
           (value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D);
}

// Converts without the terminator, since the length is passed explicitly. An empty text succeeds
// with nothing in `out`. Lengths beyond INT_MAX are refused because the system call takes an int.
bool Decode(UINT codePage, const char* bytes, std::wstring& out) {
    const std::size_t length = std::strlen(bytes);
    out.clear();
    if (length == 0) return true;
    if (length > 0x7FFFFFFF) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (UndefinedIn(codePage, static_cast<unsigned char>(bytes[i]))) return false;
    }
    // The sizing call is followed by the converting call. MB_ERR_INVALID_CHARS turns a byte the
    // code page cannot map into a failure instead of a substitute.
    const int units = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length),
                                            nullptr, 0);
    if (units <= 0) return false;
    out.resize(static_cast<std::size_t>(units));
    return ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(length), out.data(),
                                 units) == units;
}

// WC_NO_BEST_FIT_CHARS blocks near-matches, and usedDefault reports any default-character
// substitution. The flag is checked after both the sizing and the converting calls, so any
// character without an exact mapping fails the whole text.
bool Encode(UINT codePage, const std::wstring& wide, std::string& out) {
    out.clear();
    if (wide.empty()) return true;
    if (wide.size() > 0x7FFFFFFF) return false;
    for (const wchar_t unit : wide) {
        if (UndefinedIn(codePage, static_cast<unsigned>(unit))) return false;
    }
    BOOL usedDefault = FALSE;
    const int size = static_cast<int>(wide.size());
    const int bytes = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0, nullptr,
                                            &usedDefault);
    if (bytes <= 0 || usedDefault) return false;
    out.resize(static_cast<std::size_t>(bytes));
    if (::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), size, out.data(), bytes, nullptr,
                              &usedDefault) != bytes) {
        return false;
    }
    return !usedDefault;
}

// The zero-terminated UTF-16 source, read unit by unit: the caller's buffer
// need not be aligned for wchar_t.
std::wstring ReadUtf16(const void* source) {
    // Reads two-byte steps until a zero unit, so the source must carry its terminator; memcpy
    // avoids misaligned wchar_t reads.
    const auto* bytes = static_cast<const unsigned char*>(source);
    std::wstring out;
    for (std::size_t i = 0;; ++i) {
        wchar_t unit;
        std::memcpy(&unit, bytes + 2 * i, sizeof unit);
        if (unit == 0) return out;
        out.push_back(unit);
    }
}

// A sizing call is a null destination with size 0 and returns units + 1; null with any other size
// gives 0. For "abc" to UTF-16: units 3, so 4 is returned. A destinationSize of 3 writes nothing
// and returns 0; a size of 4 copies 6 bytes, adds a two-byte zero and returns 4. An empty text
// needs and writes only the terminator.
std::uint32_t Deliver(const void* converted, std::size_t units, std::size_t unitSize, void* destination,
                      std::uint32_t destinationSize) {
    const std::size_t withTerminator = units + 1;
    if (withTerminator > UINT32_MAX) return 0;
    if (destination == nullptr) return destinationSize == 0 ? static_cast<std::uint32_t>(withTerminator) : 0;
    if (withTerminator > destinationSize) return 0;
    std::memcpy(destination, converted, units * unitSize);
    std::memset(static_cast<char*>(destination) + units * unitSize, 0, unitSize);
    return static_cast<std::uint32_t>(withTerminator);
}

}  // namespace

std::uint32_t ConvertToUnicode(unsigned from, const void* source, void* destination, std::uint32_t destinationSize,
                               std::uint32_t setting, std::uint32_t flags) {
    // Arguments are checked before the source is touched, so a bad setting or flags gives 0 even
    // for a null source.
    if (source == nullptr || setting != kDozivoSettingWindows1252 || flags != 0) return 0;
    std::wstring wide;
    if (!Decode(from, static_cast<const char*>(source), wide)) return 0;
    return Deliver(wide.data(), wide.size(), sizeof(wchar_t), destination, destinationSize);
}

std::uint32_t ConvertFromUnicode(unsigned to, const void* source, void* destination, std::uint32_t destinationSize,
                                 std::uint32_t setting, std::uint32_t flags) {
    if (source == nullptr || setting != kDozivoSettingWindows1252 || flags != 0) return 0;
    std::string bytes;
    // The source is copied into a wstring first, then encoded and delivered in bytes.
    if (!Encode(to, ReadUtf16(source), bytes)) return 0;
    return Deliver(bytes.data(), bytes.size(), 1, destination, destinationSize);
}

std::uint32_t ConvertBytes(unsigned from, unsigned to, const void* source, void* destination, std::uint32_t destinationSize,
                           std::uint32_t setting, std::uint32_t flags) {
    if (source == nullptr || setting != kDozivoSettingWindows1252 || flags != 0) return 0;
    std::wstring wide;
    std::string bytes;
    // Always passes through UTF-16. The text is refused if it fails to decode from `from`, or if
    // any character has no exact form in `to`.
    if (!Decode(from, static_cast<const char*>(source), wide) || !Encode(to, wide, bytes)) return 0;
    return Deliver(bytes.data(), bytes.size(), 1, destination, destinationSize);
}

}  // namespace dozivo32
