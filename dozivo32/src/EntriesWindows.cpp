// EntriesWindows.cpp - the exported entries of the text-conversion library
// on Windows, exported by ordinal only (DOZIVO32.def).
#include "Conversion.h"
#include "dozivo32/dozivo32.h"

using dozivo32::ConvertBytes;
using dozivo32::ConvertFromUnicode;
using dozivo32::ConvertToUnicode;
using dozivo32::kCodePageLatin9;
using dozivo32::kCodePageOem;
using dozivo32::kCodePageText;

extern "C" {

// UTF-16 in, Windows-1252 bytes out; results count bytes.
std::uint32_t DozivoEntry1(const void* source, void* destination, std::uint32_t destinationSize,
                           std::uint32_t setting, std::uint32_t flags) {
    return ConvertFromUnicode(kCodePageText, source, destination, destinationSize, setting, flags);
}

// Windows-1252 in, UTF-16 out; results count two-byte units, so a sizing result of 4 means 8
// bytes.
std::uint32_t DozivoEntry3(const void* source, void* destination, std::uint32_t destinationSize,
                           std::uint32_t setting, std::uint32_t flags) {
    return ConvertToUnicode(kCodePageText, source, destination, destinationSize, setting, flags);
}

// Windows-1252 to code page 850 through UTF-16; any character 850 lacks makes the whole call
// return 0.
std::uint32_t DozivoEntry5(const void* source, void* destination, std::uint32_t destinationSize,
                           std::uint32_t setting, std::uint32_t flags) {
    return ConvertBytes(kCodePageText, kCodePageOem, source, destination, destinationSize, setting, flags);
}

// Code page 850 back to Windows-1252. A character that would land on one of 1252's five undefined
// values is refused by Encode.
std::uint32_t DozivoEntry8(const void* source, void* destination, std::uint32_t destinationSize,
                           std::uint32_t setting, std::uint32_t flags) {
    return ConvertBytes(kCodePageOem, kCodePageText, source, destination, destinationSize, setting, flags);
}

// Windows-1252 to ISO-8859-15, with the same all-or-nothing refusal of characters the target
// lacks.
std::uint32_t DozivoEntry11(const void* source, void* destination, std::uint32_t destinationSize,
                            std::uint32_t setting, std::uint32_t flags) {
    return ConvertBytes(kCodePageText, kCodePageLatin9, source, destination, destinationSize, setting, flags);
}

}  // extern "C"
