#pragma once

#include <QString>
#include <QStringList>

namespace site {

// One line of a CSV file, split into fields: commas separate fields, a field in double quotes
// may hold commas, and "" inside quotes is one quote. `error` says why a line is malformed.
struct CsvLine {
    QStringList fields;
    QString error;
};

CsvLine SplitCsvLine(const QString& line);

// A field as a CSV file writes it: in double quotes when it holds a comma, a quote, a line
// break or leading or trailing blanks.
QString CsvField(const QString& text);

}  // namespace site
