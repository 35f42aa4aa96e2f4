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

namespace batch {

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

    // A new row is built with Append and SetField and written by Post; Cancel drops it.
    void Append();
    // Raises DatabaseError "Field 'NAME' not found" for a column the table does not have.
    void SetField(const QString& name, const QVariant& value);
    void SetDateTimeField(const QString& name, cardlink::TDateTime value);
    // Writes the new row. Raises DatabaseError when the database refuses it (a constraint, a
    // locked or read-only file); the row then stays pending until Cancel. Returns false when
    // the table's unique key held the record already (another run stored it meanwhile): the
    // row is then not added.
    bool Post();
    void Cancel();
    bool Pending() const { return pending_.has_value(); }

  private:
    struct Statements;

    void EnsureLookupIndex();
    QString ColumnNamed(const QString& name) const;

    QString connectionName_;
    SiteEngine& engine_;
    QStringList columns_;
    std::unique_ptr<Statements> statements_;
    std::optional<std::vector<std::pair<QString, QVariant>>> pending_;
};

}  // namespace batch
