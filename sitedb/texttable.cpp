/*
 * Rows are stored as given; Print measures every column in a first pass, then writes the padded
 * lines in a second.
 */
#include "texttable.h"

#include <algorithm>
#include <utility>

namespace sitedb {

TextTable::TextTable(QStringList headings, QList<bool> rightAligned)
    : headings_(std::move(headings)), rightAligned_(std::move(rightAligned)) {
    // Fills a short or omitted list with left alignment and cuts a long one, so rightAligned_[i]
    // in Print stays in range.
    rightAligned_.resize(headings_.size(), false);
}

void TextTable::AddRow(const QStringList& cells) {
    rows_ << cells;
}

void TextTable::Print(QTextStream& out) const {
    QList<qsizetype> widths;
    for (const QString& heading : headings_) widths << heading.size();
    for (const QStringList& row : rows_) {
        // Cells beyond the last heading widen nothing and are not printed.
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    const auto printLine = [&](const QStringList& cells) {
        QString line;
        for (qsizetype i = 0; i < widths.size(); ++i) {
            // value() gives an empty string past the end of a short row, so missing cells become
            // padding.
            const QString cell = cells.value(i);
            if (i > 0) line += QLatin1String("  ");
            line +=
                rightAligned_[i] ? cell.rightJustified(widths[i]) : cell.leftJustified(widths[i]);
        }
        // Trailing blanks of a left-aligned last column are noise in a terminal and a diff.
        while (line.endsWith(QLatin1Char(' '))) line.chop(1);
        out << line << '\n';
    };
    printLine(headings_);
    for (const QStringList& row : rows_) printLine(row);
}

}  // namespace sitedb
