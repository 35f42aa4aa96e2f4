/*
 * Splits a CSV line in one pass and quotes fields for writing. SplitCsvLine returns at the first
 * malformed field, so callers must look at the error before using the fields, which then hold just
 * those before the bad one.
 */
#include "csv.h"

namespace site {

CsvLine SplitCsvLine(const QString& line) {
    CsvLine result;
    QString field;
    qsizetype i = 0;
    for (;;) {
        field.clear();
        if (i < line.size() && line[i] == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const QChar c = line[i++];
                if (c != QLatin1Char('"')) {
                    field += c;
                } else if (i < line.size() && line[i] == QLatin1Char('"')) {
                    // A doubled quote adds one and skips both: "a""b" reads as a"b.
                    field += c;
                    ++i;
                } else {
                    closed = true;
                    break;
                }
            }
            if (!closed) {
                result.error = QStringLiteral("a quoted field is not closed");
                return result;
            }
            // Once the quotes close, only a comma or the line's end may follow; even a blank
            // counts as text.
            if (i < line.size() && line[i] != QLatin1Char(',')) {
                result.error = QStringLiteral("text after the closing quote of field %1")
                                   .arg(result.fields.size() + 1);
                return result;
            }
        } else {
            while (i < line.size() && line[i] != QLatin1Char(',')) field += line[i++];
        }
        result.fields << field;
        // Ends after a field, not after a comma: an empty line is one empty field, and a line
        // ending in a comma has an empty last field.
        if (i >= line.size()) return result;
        ++i;  // the comma
    }
}

QString CsvField(const QString& text) {
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
                       text != text.trimmed();
    if (!quote) return text;
    QString escaped = text;
    // Inner quotes are doubled before the outer ones go on, or the outer ones would be doubled
    // too.
    escaped.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

}  // namespace site
