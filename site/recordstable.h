#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cardlink/datetime.h"

namespace site {

class SiteDatabase;
class SiteEngine;

// How RECTIME is stored: local time as 'YYYY-MM-DD HH:MM:SS', which sorts, matches exactly and
// is read by SQLite's own date functions. Fractions of a second are dropped.
QString RecTimeText(cardlink::TDateTime value);

// The table `records`, reached row by row: an exact look-up by RECTIME and CARDNO, and new rows
// appended one at a time. The table is never read into memory; the look-up runs on an index
// over (RECTIME, CARDNO), made when the table lacks one.
class RecordsTable {
  public:
    // Raises DatabaseError when the database has no table `records`.
    explicit RecordsTable(SiteDatabase& db);
    ~RecordsTable();
    RecordsTable(const RecordsTable&) = delete;
    RecordsTable& operator=(const RecordsTable&) = delete;

    bool HasLookupIndex() const;

    // Whether a row holds exactly this time and card number. Raises DatabaseError.
    bool Locate(cardlink::TDateTime recTime, std::int32_t cardNo);

    // A new row's values, column by column; columns not named are left to their defaults.
    using Fields = std::vector<std::pair<QString, QVariant>>;
    // Writes a new row unless the table holds a row of the same RECTIME and CARDNO already
    // (stored meanwhile by another host, or earlier by this one): false then, and nothing is
    // added. A row that names no RECTIME or no CARDNO is always written. Raises DatabaseError "Field
    // 'NAME' not found" for a column the table does not have, and when the database refuses the
    // row (a constraint, a locked or read-only file).
    bool Insert(const Fields& fields);

  private:
    struct Statements;

    void EnsureLookupIndex();
    QString ColumnNamed(const QString& name) const;

    QString connectionName_;
    SiteEngine& engine_;
    QStringList columns_;
    std::unique_ptr<Statements> statements_;
};

}  // namespace site
