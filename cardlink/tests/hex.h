/*
 * Turns hex text into bytes, bytes into hex text, and a pair of byte strings into a GoogleTest
 * result. Bytes can read back whatever Hex prints, so expected values may be copied from a failure
 * message. BytesEqual returns at once on equal strings and otherwise prints both through Hex, one
 * row's slice at a time.
 */
#pragma once

// Byte strings in tests: written as hex text, compared with a side-by-side hex dump on mismatch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cardlink/bytes.h"

namespace testhex {

// "E6 07 00 ..." (spaces optional) as bytes. A malformed text is a fault in the test itself.
inline cardlink::ByteString Bytes(std::string_view text) {
    cardlink::ByteString bytes;
    std::string digits;
    for (char c : text) {
        // The cast matters: a negative char passed to isspace is undefined behaviour. Spaces are
        // dropped before digits are paired, so "E 6" also reads as E6.
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("not a hex digit in \"" + std::string(text) + "\"");
        }
        digits += c;
        if (digits.size() == 2) {
            // Two checked hex digits give at most FF, so the value fits and stoi can't fail.
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    // A digit without a partner is refused rather than read as a byte of its own.
    if (!digits.empty())
        throw std::invalid_argument("odd digit count in \"" + std::string(text) + "\"");
    return bytes;
}

inline std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::ostringstream out;
    out << std::hex << std::uppercase << std::setfill('0');
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out << ' ';
        // setw holds for one output only, unlike the fill and the base. Without the cast to int
        // the byte would print as a character.
        out << std::setw(2) << static_cast<int>(bytes[i]);
    }
    return out.str();
}

inline std::string Hex(const cardlink::ByteString& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// For EXPECT_PRED_FORMAT2(testhex::BytesEqual, expected, actual): on a mismatch, prints both
// strings 8 bytes to a row with their offset, marking the rows that differ.
inline ::testing::AssertionResult BytesEqual(const char* expectedExpr, const char* actualExpr,
                                             const cardlink::ByteString& expected,
                                             const cardlink::ByteString& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    static constexpr std::size_t kRow = 8;
    // Rounded up over the longer string, so its tail is shown too: 273 bytes take 35 rows.
    const std::size_t rows = (std::max(expected.size(), actual.size()) + kRow - 1) / kRow;
    auto slice = [](const cardlink::ByteString& bytes, std::size_t from) {
        // Past the end of the shorter string the subtraction below would wrap round; the empty
        // text also makes the row count as different.
        if (from >= bytes.size()) return std::string();
        return Hex(bytes.data() + from, std::min(kRow, bytes.size() - from));
    };
    std::ostringstream out;
    out << expectedExpr << " (" << expected.size() << " bytes) differs from " << actualExpr << " ("
        << actual.size() << " bytes)\n";
    // A full row of 8 bytes is 23 characters wide; 26 leaves three blanks before the second
    // column.
    out << "offset  " << std::left << std::setw(kRow * 3 + 2) << "expected"
        << "actual\n";
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t from = row * kRow;
        const std::string want = slice(expected, from);
        const std::string got = slice(actual, from);
        out << std::right << std::setw(6) << std::setfill('0') << std::hex << std::uppercase << from
            << std::dec << std::setfill(' ') << "  " << std::left << std::setw(kRow * 3 + 2) << want
            << got << (want != got ? "  <<" : "") << '\n';
    }
    return ::testing::AssertionFailure() << out.str();
}

}  // namespace testhex
