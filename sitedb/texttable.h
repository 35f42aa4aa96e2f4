#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace sitedb {

// Rows printed in columns two spaces apart under a heading line, each column as wide as its
// widest cell. Columns marked in `rightAligned` (numbers) are aligned to the right.
class TextTable {
  public:
    explicit TextTable(QStringList headings, QList<bool> rightAligned = {});

    void AddRow(const QStringList& cells);
    int RowCount() const { return static_cast<int>(rows_.size()); }
    void Print(QTextStream& out) const;

  private:
    QStringList headings_;
    QList<bool> rightAligned_;
    QList<QStringList> rows_;
};

}  // namespace sitedb
