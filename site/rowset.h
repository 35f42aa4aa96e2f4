#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace site {

// The rows of one query, walked from the first to the last. Columns are found by name, as
// the database spells them but in any case.
class RowSet {
  public:
    RowSet() = default;
    RowSet(QStringList columns, std::vector<QVariantList> rows);

    const QStringList& Columns() const { return columns_; }
    int Count() const { return static_cast<int>(rows_.size()); }
    // Whether the walk stands on a row; false once the rows are used up.
    bool HasRow() const { return current_ < rows_.size(); }
    void NextRow();
    // Row `index` (from 0) alone, as a set of its own positioned on it.
    RowSet RowAt(int index) const;
    // The rows at `indexes` (from 0), in that order, as a set of their own.
    RowSet Only(const std::vector<int>& indexes) const;

    // A column of the current row; raises DatabaseError "Field 'NAME' not found" for a column
    // the query does not have, and when the rows are used up.
    QVariant Field(const QString& name) const;

    // Field read with the strict conversions; they raise ConversionError.
    QString Text(const QString& name) const;
    bool Bool(const QString& name) const;
    double Double(const QString& name) const;
    std::int32_t Int32(const QString& name) const;

  private:
    QStringList columns_;
    std::vector<QVariantList> rows_;
    std::size_t current_ = 0;
};

}  // namespace site
