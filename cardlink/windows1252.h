#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace cardlink {

// The code page of the names a reader stores.

// The text in Windows-1252, one byte per character. A character the code page lacks becomes
// one "?", whether it takes one or two UTF-16 units; so does a lone surrogate.
QByteArray ToWindows1252(const QString& text);

// The bytes read as Windows-1252, one character per byte. The five bytes of 0x80-0x9F that hold
// no character read as U+FFFD.
QString FromWindows1252(const std::uint8_t* bytes, std::size_t count);

}  // namespace cardlink
