/*
 * Holds a query's rows in memory with a cursor on the current one. The typed getters all go
 * through Field, which finds the cell by column name in the current row, and then convert it;
 * NextRow moves on until no row is left.
 */
#include "rowset.h"

#include <utility>

#include "site/conversions.h"
#include "site/sitedatabase.h"

namespace site {

RowSet::RowSet(QStringList columns, std::vector<QVariantList> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {}

void RowSet::NextRow() {
    if (HasRow()) ++current_;
}

RowSet RowSet::RowAt(int index) const {
    // A negative index turns into a huge unsigned one, so at() throws std::out_of_range for it as
    // for one past the end.
    return RowSet(columns_, {rows_.at(static_cast<std::size_t>(index))});
}

RowSet RowSet::Only(const std::vector<int>& indexes) const {
    std::vector<QVariantList> rows;
    rows.reserve(indexes.size());
    // Rows come in the order of the indexes, repeats included: 2, 0, 2 gives three rows.
    for (const int index : indexes) rows.push_back(rows_.at(static_cast<std::size_t>(index)));
    return RowSet(columns_, std::move(rows));
}

QVariant RowSet::Field(const QString& name) const {
    qsizetype column = 0;
    while (column < columns_.size() && columns_[column].compare(name, Qt::CaseInsensitive) != 0) {
        ++column;
    }
    // Checked before the row, so a wrong name is reported as such even when no row is left.
    if (column == columns_.size()) {
        throw DatabaseError(QStringLiteral("Field '%1' not found").arg(name).toStdString());
    }
    if (!HasRow()) {
        throw DatabaseError(
            QStringLiteral("Field '%1' read past the last row").arg(name).toStdString());
    }
    return rows_[current_].at(column);
}

QString RowSet::Text(const QString& name) const {
    return VarToText(Field(name));
}
bool RowSet::Bool(const QString& name) const {
    return VarToBool(Field(name));
}
double RowSet::Double(const QString& name) const {
    return VarToDouble(Field(name));
}
std::int32_t RowSet::Int32(const QString& name) const {
    return VarToInt32(Field(name));
}

}  // namespace site
