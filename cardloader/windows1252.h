#pragma once

#include <QByteArray>
#include <QString>

namespace cardloader {

// The text in Windows-1252, one byte per character. A character the code page lacks becomes
// one "?", whether it takes one or two UTF-16 units; so does a lone surrogate.
QByteArray ToWindows1252(const QString& text);

}  // namespace cardloader
