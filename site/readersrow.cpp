/*
 * Splits reader addresses, converts the cells of a readers row by the reading its column names,
 * and words the refusal of a port text.
 */
#include "readersrow.h"

#include <QRegularExpression>

#include "site/conversions.h"

namespace site {

std::optional<ReaderAddress> ReaderAddress::Parse(const QString& text) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    // With no colon the index is -1 and with a leading one it is 0, so the first test catches
    // both. In '::1:3000' the last colon is at 3, which gives '::1' and '3000'.
    if (colon <= 0 || colon == text.size() - 1) return std::nullopt;
    return ReaderAddress{text.left(colon), text.mid(colon + 1)};
}

QVariant ReadReaderValue(const ReaderColumn& column, const QVariant& value) {
    switch (column.reading) {
        case ReaderColumn::Text:
            return VarToText(value);
        case ReaderColumn::Flag:
            return VarToBool(value);
        case ReaderColumn::Number:
            return VarToDouble(value);
    }
    return {};
}

QString PortTextError(const QString& port) {
    // A sign and digits are meant as a number, however large.
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    return number.match(port).hasMatch()
               ? QStringLiteral("ipport '%1' is not a port number (0 to 65535)").arg(port)
               : QStringLiteral("ipport '%1' is neither a port number nor a service name")
                     .arg(port);
}

}  // namespace site
