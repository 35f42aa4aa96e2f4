#include "cardname.h"

#include "site/conversions.h"
#include "cardlink/windows1252.h"

namespace sitedb {

namespace {

// The characters of `text`, a surrogate pair as one: the code page gives one byte per
// character, so the reader's 16 bytes are 16 of these.
QStringList Characters(const QString& text) {
    QStringList characters;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool pair =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        characters << text.mid(i, pair ? 2 : 1);
        if (pair) ++i;
    }
    return characters;
}

bool ReaderLacks(const QString& character) {
    return character != QLatin1String("?") &&
           cardlink::ToWindows1252(character) == QByteArrayLiteral("?");
}

}  // namespace

QString NameAsReaderShows(const QVariant& name) {
    QString text;
    try {
        text = site::VarToText(name);
    } catch (const site::ConversionError&) {
        // CardLoader sends blanks for a name it cannot read as text.
        return {};
    }
    QString shown;
    for (const QString& character : Characters(text).mid(0, kReaderNameLength)) {
        shown += ReaderLacks(character) ? QStringLiteral("?") : character;
    }
    return shown;
}

QString CharactersReaderLacks(const QString& text) {
    QString lacking;
    for (const QString& character : Characters(text)) {
        if (ReaderLacks(character) && !lacking.contains(character)) lacking += character;
    }
    return lacking;
}

}  // namespace sitedb
