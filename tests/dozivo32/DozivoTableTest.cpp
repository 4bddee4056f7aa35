// The conversion library gives the same bytes on every system it is built
// for: its entries over every byte value (and every UTF-16 unit for entry 1)
// against one table, tests/data/dozivo32-table.txt, which the Linux build
// (iconv) wrote and the Windows build (the system's code pages) must match.
//
// To write the table again: DOZIVO32_WRITE_TABLE=<file> dozivo32_test
// --gtest_filter='DozivoTable.*' in the Linux build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dozivo32/dozivo32.h"

#ifndef ORVANE_DOZIVO32_TABLE
#error "ORVANE_DOZIVO32_TABLE must name the checked-in table"
#endif

namespace {

using Entry = std::uint32_t (*)(const void*, void*, std::uint32_t, std::uint32_t, std::uint32_t);
constexpr std::uint32_t k42 = kDozivoSettingWindows1252;

std::string Hex(unsigned value, int digits) {
    char text[8];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// One line per input: "<entry> <input> <output units, or ->".
void AddByteEntry(std::ostringstream& table, int number, Entry entry, bool toUtf16) {
    for (unsigned value = 1; value <= 0xFF; ++value) {
        const char source[2] = {static_cast<char>(value), 0};
        table << number << ' ' << Hex(value, 2) << ' ';
        const std::uint32_t size = entry(source, nullptr, 0, k42, 0);
        if (size == 0) {
            table << "-\n";
            continue;
        }
        std::vector<unsigned char> out(toUtf16 ? 2u * size : size);
        entry(source, out.data(), size, k42, 0);
        for (std::uint32_t i = 0; i + 1 < size; ++i) {
            if (i > 0) table << ',';
            table << (toUtf16 ? Hex(out[2 * i] | (out[2 * i + 1] << 8), 4) : Hex(out[i], 2));
        }
        table << '\n';
    }
}

// Entry 1 over every UTF-16 unit; only the convertible ones are listed.
void AddUnicodeEntry(std::ostringstream& table) {
    for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
        // Little-endian units, as the library reads them.
        const unsigned char source[4] = {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8),
                                         0, 0};
        const std::uint32_t size = DozivoEntry1(source, nullptr, 0, k42, 0);
        if (size == 0) continue;
        std::vector<unsigned char> out(size);
        DozivoEntry1(source, out.data(), size, k42, 0);
        table << 1 << ' ' << Hex(unit, 4) << ' ';
        for (std::uint32_t i = 0; i + 1 < size; ++i) table << (i > 0 ? "," : "") << Hex(out[i], 2);
        table << '\n';
    }
}

std::string CurrentTable() {
    std::ostringstream table;
    table << "# dozivo32 entries over every input value: entry, input (hex), output (hex units; - not convertible).\n"
             "# Entry 1 lists only the UTF-16 units it converts.\n";
    AddUnicodeEntry(table);
    AddByteEntry(table, 3, DozivoEntry3, true);
    AddByteEntry(table, 5, DozivoEntry5, false);
    AddByteEntry(table, 8, DozivoEntry8, false);
    AddByteEntry(table, 11, DozivoEntry11, false);
    return table.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();   // a checkout with CRLF line ends
        lines.push_back(line);
    }
    return lines;
}

TEST(DozivoTable, EveryEntryGivesTheCheckedInBytes) {
    const std::string current = CurrentTable();
    if (const char* out = std::getenv("DOZIVO32_WRITE_TABLE"); out != nullptr && *out != 0) {
        std::ofstream(out, std::ios::binary) << current;
    }
    std::ifstream in(ORVANE_DOZIVO32_TABLE, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << ORVANE_DOZIVO32_TABLE;
    std::stringstream expected;
    expected << in.rdbuf();

    const std::vector<std::string> want = Lines(expected.str());
    const std::vector<std::string> got = Lines(current);
    int shown = 0;
    for (std::size_t i = 0; i < want.size() || i < got.size(); ++i) {
        const std::string w = i < want.size() ? want[i] : "<none>";
        const std::string g = i < got.size() ? got[i] : "<none>";
        if (w != g && shown++ < 10) ADD_FAILURE() << "line " << i + 1 << ": table has \"" << w << "\", entries give \"" << g << "\"";
    }
    EXPECT_EQ(shown, 0) << "lines differing from " << ORVANE_DOZIVO32_TABLE;
    // The table covers what it says: all 255 non-zero bytes of four entries,
    // and for entry 1 the 250 non-zero characters of code page 1252 (every
    // byte but the five it leaves undefined).
    EXPECT_EQ(want.size(), 2u + 250u + 4u * 255u);
}

}  // namespace
