#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cardlink/datetime.h"

namespace site {

class BulkStatement;
class SiteDatabase;
class SiteEngine;

// How RECTIME is stored: local time as 'YYYY-MM-DD HH:MM:SS', which sorts, matches exactly and
// is read by SQLite's own date functions. Fractions of a second are dropped.
QString RecTimeText(cardlink::TDateTime value);

// A record's key in `records`: RECTIME as stored (RecTimeText) and CARDNO.
struct RecordKey {
    QString time;
    std::int32_t card = 0;
};

// A new row of `records`: its key, READER and MODE.
struct NewRecordRow {
    QString time;
    std::int32_t card = 0;
    QString reader;
    int mode = 0;
};

// The table `records`: exact look-ups by RECTIME and CARDNO, and new rows appended unless the
// table holds their key already, a row at a time or a page of records in one statement. The
// table is never read into memory; the look-ups run on an index over (RECTIME, CARDNO), made
// when the table lacks one. Its statements are its SiteDatabase's: it must not outlive it.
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

    // The most keys or rows that LocatePage and InsertPage put in one statement: a page of a
    // reader's log goes in one, the pages that a transaction gathers from many readers in few.
    int RowsPerStatement() const;

    // Which of `keys` the table holds: a flag for each, in their order. One statement for up to
    // RowsPerStatement() keys. Raises DatabaseError.
    std::vector<bool> LocatePage(std::span<const RecordKey> keys);

    // Writes each row unless the table holds its RECTIME and CARDNO already (stored meanwhile
    // by another host) or an earlier row of `rows` has them: a flag for each, whether it was
    // written. One statement for up to RowsPerStatement() rows, whose outcome tells which
    // landed. Raises DatabaseError "Field 'NAME' not found" when the table lacks RECTIME,
    // CARDNO, READER or MODE, and when the database refuses a row: the statement that held it
    // writes nothing, and the rows of the statements before it stay written, for the caller's
    // transaction to keep or undo.
    std::vector<bool> InsertPage(std::span<const NewRecordRow> rows);

  private:
    struct Statements;

    void EnsureLookupIndex();
    QString ColumnNamed(const QString& name) const;
    // The prepared statement of a page of `rows` keys (look-up) or rows (insert).
    BulkStatement& PageStatement(bool insert, int rows);

    QString connectionName_;
    SiteEngine& engine_;
    QStringList columns_;
    std::unique_ptr<Statements> statements_;
};

}  // namespace site
