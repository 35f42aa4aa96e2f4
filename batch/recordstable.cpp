/*
 * Looks up and adds rows of one SQLite table through Qt SQL, without loading the table. The
 * constructor reads the column names and sees to an index; after that Locate tells whether a
 * record is there, and a new one goes through Append, SetField and Post, or Cancel. The row being
 * built lives in pending_, outside the database, until Post sends it as one INSERT. Look-up and
 * insert stay prepared between calls, and a failure of either raises DatabaseError.
 */
#include "recordstable.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <cstdio>

#include "batch/sitedatabase.h"

namespace batch {

namespace {

const QString kTable = QStringLiteral("records");

[[noreturn]] void Raise(const QString& what, const QSqlError& error) {
    throw DatabaseError((what + QStringLiteral(": ") + error.text()).toStdString());
}

// Identifiers cannot be bound as parameters, so they are escaped into the SQL text; values go
// through placeholders instead.
QString Quoted(const QSqlDatabase& db, const QString& identifier) {
    return db.driver()->escapeIdentifier(identifier, QSqlDriver::FieldName);
}

// SQLite takes column names without regard to case, so RecTime and RECTIME are one column.
bool SameColumn(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

// Locate and SetDateTimeField both write times through here. The look-up compares text, so a
// change of format would stop it from finding the rows already stored.
QString RecTimeText(cardlink::TDateTime value) {
    const cardlink::CalendarTime t = cardlink::DecodeDateTime(value);
    // Formatted in one go: this runs twice for every record stored, and six chained
    // QString::arg calls cost several times as much.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                                     t.month, t.day, t.hour, t.minute, t.second);
    return QString::fromLatin1(text, length);
}

// The two statements kept between calls. insertColumns is the column list that insert is prepared
// for at present, and is empty while there is none.
struct RecordsTable::Statements {
    explicit Statements(const QSqlDatabase& db) : lookup(db), insert(db) {}
    QSqlQuery lookup;
    bool lookupPrepared = false;
    QSqlQuery insert;
    QStringList insertColumns;
};

RecordsTable::RecordsTable(SiteDatabase& db) : connectionName_(db.ConnectionName()) {
    if (!db.HasTable(kTable)) {
        throw DatabaseError(QStringLiteral("The site database has no table records").toStdString());
    }
    // The false asks for the connection as it stands, without opening it if it is closed.
    const QSqlDatabase handle = QSqlDatabase::database(connectionName_, false);
    const QSqlRecord shape = handle.record(kTable);
    for (int i = 0; i < shape.count(); ++i) columns_ << shape.fieldName(i);
    statements_ = std::make_unique<Statements>(handle);
    EnsureLookupIndex();
}

// Defined here because Statements is complete only in this file, and unique_ptr needs the complete
// type to delete it.
RecordsTable::~RecordsTable() = default;

// Accepts an index by its first two columns, in that order: (RECTIME, CARDNO) with further columns
// behind it will do, (CARDNO, RECTIME) will not.
bool RecordsTable::HasLookupIndex() const {
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery indexes(db);
    if (!indexes.exec(QStringLiteral("PRAGMA index_list(%1)").arg(Quoted(db, kTable)))) {
        return false;
    }
    while (indexes.next()) {
        // A partial index holds only the rows that meet its condition, so it cannot serve a
        // look-up over the whole table.
        if (indexes.value(QStringLiteral("partial")).toInt() != 0) continue;
        QSqlQuery columns(db);
        const QString name = indexes.value(QStringLiteral("name")).toString();
        if (!columns.exec(QStringLiteral("PRAGMA index_info(%1)").arg(Quoted(db, name)))) continue;
        QStringList leading;
        while (columns.next() && leading.size() < 2) {
            leading << columns.value(QStringLiteral("name")).toString();
        }
        if (leading.size() == 2 && SameColumn(leading[0], QStringLiteral("RECTIME")) &&
            SameColumn(leading[1], QStringLiteral("CARDNO"))) {
            return true;
        }
    }
    return false;
}

void RecordsTable::EnsureLookupIndex() {
    if (HasLookupIndex()) return;
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QSqlQuery create(db);
    // When the file refuses writes (read-only, or held by another process past the busy
    // time-out) the look-up still works, only by scanning the table; the run must not fail
    // for an index.
    create.exec(QStringLiteral("CREATE INDEX records_rectime_cardno ON %1 (RECTIME, CARDNO)")
                    .arg(Quoted(db, kTable)));
}

// Prepares the query at the first call and afterwards only binds new values. When preparing fails,
// lookupPrepared stays false and the next call tries again.
bool RecordsTable::Locate(cardlink::TDateTime recTime, std::int32_t cardNo) {
    QSqlQuery& lookup = statements_->lookup;
    if (!statements_->lookupPrepared) {
        const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        const QString sql =
            QStringLiteral("SELECT 1 FROM %1 WHERE RECTIME = ? AND CARDNO = ? LIMIT 1")
                .arg(Quoted(db, kTable));
        if (!lookup.prepare(sql))
            Raise(QStringLiteral("Could not look up records"), lookup.lastError());
        statements_->lookupPrepared = true;
    }
    lookup.bindValue(0, RecTimeText(recTime));
    lookup.bindValue(1, cardNo);
    if (!lookup.exec()) Raise(QStringLiteral("Could not look up records"), lookup.lastError());
    // Read before finish, which discards the result but keeps the statement prepared.
    const bool found = lookup.next();
    // A statement left open would hold a read snapshot and keep checkpoints from completing.
    lookup.finish();
    return found;
}

// Starts an empty row; one still pending is dropped with its values.
void RecordsTable::Append() {
    pending_.emplace();
}

// Returns the table's own spelling, so that the exact comparisons in SetField and Post see one
// name per column.
QString RecordsTable::ColumnNamed(const QString& name) const {
    for (const QString& column : columns_) {
        if (SameColumn(column, name)) return column;
    }
    throw DatabaseError(QStringLiteral("Field '%1' not found").arg(name).toStdString());
}

void RecordsTable::SetField(const QString& name, const QVariant& value) {
    if (!pending_) throw DatabaseError("No new row to set a field of: Append first");
    const QString column = ColumnNamed(name);
    // A field set twice keeps its first position and takes the later value, so the column order,
    // on which Post's prepared statement depends, does not change.
    for (auto& [set, held] : *pending_) {
        if (set == column) {
            held = value;
            return;
        }
    }
    pending_->emplace_back(column, value);
}

void RecordsTable::SetDateTimeField(const QString& name, cardlink::TDateTime value) {
    SetField(name, RecTimeText(value));
}

void RecordsTable::Post() {
    if (!pending_) throw DatabaseError("No new row to post: Append first");
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QStringList columns;
    for (const auto& [column, value] : *pending_) columns << column;
    QSqlQuery& insert = statements_->insert;
    // Rows with the same fields in the same order share one prepared statement; RECTIME, CARDNO
    // followed by CARDNO, RECTIME prepares again. An empty list is prepared each time, since an
    // empty insertColumns also means that nothing is prepared.
    if (columns != statements_->insertColumns || columns.isEmpty()) {
        QStringList quoted;
        for (const QString& column : columns) quoted << Quoted(db, column);
        const QString sql =
            columns.isEmpty()
                ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(Quoted(db, kTable))
                : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(Quoted(db, kTable), quoted.join(QLatin1String(", ")),
                           QStringList(columns.size(), QStringLiteral("?"))
                               .join(QLatin1String(", ")));
        // Cleared first, so that after a failed prepare the old list cannot match and let the next
        // Post skip preparing.
        statements_->insertColumns.clear();
        if (!insert.prepare(sql))
            Raise(QStringLiteral("Could not store the record"), insert.lastError());
        statements_->insertColumns = columns;
    }
    // The positions fit the placeholders because the column list was built from pending_ in this
    // same order.
    for (std::size_t i = 0; i < pending_->size(); ++i) {
        insert.bindValue(static_cast<int>(i), (*pending_)[i].second);
    }
    if (!insert.exec()) {
        // Copied before finish, which may clear the statement's last error.
        const QSqlError error = insert.lastError();
        insert.finish();
        Raise(QStringLiteral("Could not store the record"), error);
    }
    insert.finish();
    pending_.reset();
}

void RecordsTable::Cancel() {
    pending_.reset();
}

}  // namespace batch
