#include "windows1252.h"

#include <array>

namespace cardlink {

namespace {

// Windows-1252's bytes 0x80-0x9F; 0 marks the five bytes that hold no character.
constexpr std::array<char16_t, 32> kHighBlock = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
constexpr std::uint8_t kHighBlockFirst = 0x80;

constexpr char kUnmappable = '?';

// Latin-1 and Windows-1252 agree everywhere but 0x80-0x9F, which Latin-1 gives to the C1
// controls and Windows-1252 to the characters of the table above.
bool InHighBlock(char32_t c) {
    return c >= kHighBlockFirst && c < kHighBlockFirst + kHighBlock.size();
}

char EncodeCodePoint(char32_t c) {
    if (c <= 0xFF && !InHighBlock(c)) return static_cast<char>(c);
    for (std::size_t i = 0; i < kHighBlock.size(); ++i) {
        if (kHighBlock[i] != 0 && kHighBlock[i] == c) {
            return static_cast<char>(kHighBlockFirst + i);
        }
    }
    return kUnmappable;
}

QChar DecodeByte(std::uint8_t byte) {
    if (!InHighBlock(byte)) return QChar(byte);
    const char16_t c = kHighBlock[byte - kHighBlockFirst];
    return c != 0 ? QChar(c) : QChar(QChar::ReplacementCharacter);
}

}  // namespace

QByteArray ToWindows1252(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    // A surrogate pair is one character outside the code page, so it gives one "?".
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            bytes.append(kUnmappable);
            continue;
        }
        if (unit.isSurrogate()) {
            bytes.append(kUnmappable);
            continue;
        }
        bytes.append(EncodeCodePoint(unit.unicode()));
    }
    return bytes;
}

QString FromWindows1252(const std::uint8_t* bytes, std::size_t count) {
    QString text;
    text.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i) text.append(DecodeByte(bytes[i]));
    return text;
}

}  // namespace cardlink
