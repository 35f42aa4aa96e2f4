/*
 * Writes Qt strings, string lists and variants as text for GoogleTest, which finds PrintTo by
 * argument-dependent lookup, so the overloads stay global.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <ostream>

// Lets GoogleTest print Qt strings readably in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0) *out << ", ";
        PrintTo(list[i], out);
    }
    *out << '}';
}

inline void PrintTo(const QVariant& value, std::ostream* out) {
    // An invalid variant has no type name: typeName() returns a null pointer, which must not be
    // streamed.
    if (value.isNull()) {
        *out << "null " << (value.isValid() ? value.typeName() : "(invalid)");
        return;
    }
    *out << value.typeName() << ' ' << value.toString().toStdString();
}
