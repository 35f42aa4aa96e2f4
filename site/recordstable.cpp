/*
 * Looks up and adds rows of the records table through two prepared statements that live as long as
 * the object. The constructor checks that the table exists, reads its column names once and tries
 * to create the look-up index. After that, Locate prepares its SELECT on the first call, and
 * Insert prepares a new statement when the list of columns differs from the last one. The
 * connection is fetched by its name where it is needed, and the column names of a new row go
 * through the list read at construction before they reach the SQL.
 */
#include "recordstable.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <cstdio>

#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

const QString kTable = QStringLiteral("records");

QString Quoted(const QSqlDatabase& db, const QString& identifier) {
    return db.driver()->escapeIdentifier(identifier, QSqlDriver::FieldName);
}

bool SameColumn(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Gives the position of a column in the list, ignoring case, or -1 when it is absent; Insert tests
// for zero or more.
qsizetype IndexOfColumn(const QStringList& columns, const QString& name) {
    for (qsizetype i = 0; i < columns.size(); ++i) {
        if (SameColumn(columns[i], name)) return i;
    }
    return -1;
}

}  // namespace

// The zero padding keeps the order of the text equal to the order of the times: 7 March 2024,
// 9:05:03 becomes '2024-03-07 09:05:03'.
QString RecTimeText(cardlink::TDateTime value) {
    const cardlink::CalendarTime t = cardlink::DecodeDateTime(value);
    // Formatted in one go: this runs twice for every record stored, and six chained
    // QString::arg calls cost several times as much.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                                     t.month, t.day, t.hour, t.minute, t.second);
    return QString::fromLatin1(text, length);
}

// The queries kept between calls. insertColumns lists the columns that `insert` is prepared for,
// and an empty list means that nothing reusable is prepared.
struct RecordsTable::Statements {
    explicit Statements(const QSqlDatabase& db) : lookup(db), insert(db) {}
    QSqlQuery lookup;
    bool lookupPrepared = false;
    QSqlQuery insert;
    QStringList insertColumns;
};

RecordsTable::RecordsTable(SiteDatabase& db)
    : connectionName_(db.ConnectionName()), engine_(db.Engine()) {
    if (!db.HasTable(kTable)) {
        throw DatabaseError(QStringLiteral("The site database has no table records").toStdString());
    }
    // The false asks for the connection as it stands, without opening it if it is closed.
    const QSqlDatabase handle = QSqlDatabase::database(connectionName_, false);
    // Read once, so a column added to the table later is unknown to this object.
    columns_ = db.Columns(kTable);
    statements_ = std::make_unique<Statements>(handle);
    EnsureLookupIndex();
}

// Defined here, where Statements is complete; the header only declares it, and unique_ptr needs
// the whole type to delete it.
RecordsTable::~RecordsTable() = default;

bool RecordsTable::HasLookupIndex() const {
    return engine_.HasLookupIndex(connectionName_);
}

void RecordsTable::EnsureLookupIndex() {
    if (HasLookupIndex()) return;
    QSqlQuery create(QSqlDatabase::database(connectionName_, false));
    // When the site refuses writes (a read-only file, one held by another process past the
    // busy time-out, a login without the right) the look-up still works, only by scanning
    // the table; the run must not fail for an index.
    create.exec(engine_.CreateLookupIndexSql());
}

bool RecordsTable::Locate(cardlink::TDateTime recTime, std::int32_t cardNo) {
    QSqlQuery& lookup = statements_->lookup;
    if (!statements_->lookupPrepared) {
        const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        const QString sql =
            QStringLiteral("SELECT 1 FROM %1 WHERE RECTIME = ? AND CARDNO = ? LIMIT 1")
                .arg(Quoted(db, kTable));
        if (!lookup.prepare(sql))
            RaiseSqlError(QStringLiteral("Could not look up records"), lookup.lastError());
        // Set only after a successful prepare, so a call after a failed one prepares again.
        statements_->lookupPrepared = true;
    }
    // The time is looked up as whole-second text, so a time with a fraction finds the row stored
    // for that second.
    lookup.bindValue(0, RecTimeText(recTime));
    lookup.bindValue(1, cardNo);
    if (!lookup.exec())
        RaiseSqlError(QStringLiteral("Could not look up records"), lookup.lastError());
    const bool found = lookup.next();
    // A statement left open would hold a read snapshot and keep checkpoints from completing.
    lookup.finish();
    return found;
}

// Returns the table's own spelling instead of the caller's, because the name is quoted later and
// PostgreSQL matches quoted names by case.
QString RecordsTable::ColumnNamed(const QString& name) const {
    for (const QString& column : columns_) {
        if (SameColumn(column, name)) return column;
    }
    throw DatabaseError(QStringLiteral("Field '%1' not found").arg(name).toStdString());
}

bool RecordsTable::Insert(const Fields& fields) {
    const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
    QStringList columns;
    for (const auto& [name, value] : fields) columns << ColumnNamed(name);
    QSqlQuery& insert = statements_->insert;
    // An empty column list equals the initial or cleared insertColumns, so the comparison alone
    // would run a statement that was not prepared for it. The second test makes a row without
    // fields prepare its statement each time.
    if (columns != statements_->insertColumns || columns.isEmpty()) {
        QStringList quoted;
        for (const QString& column : columns) quoted << Quoted(db, column);
        const qsizetype time = IndexOfColumn(columns, QStringLiteral("RECTIME"));
        const qsizetype card = IndexOfColumn(columns, QStringLiteral("CARDNO"));
        QString sql;
        if (time >= 0 && card >= 0) {
            sql = engine_.StoreRecordsSql(quoted, static_cast<int>(time), static_cast<int>(card), 1);
        } else if (columns.isEmpty()) {
            // A row that names no time or no card cannot be stored already.
            sql = QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(Quoted(db, kTable));
        } else {
            sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(Quoted(db, kTable), quoted.join(QLatin1String(", ")),
                           QStringList(columns.size(), QStringLiteral("?")).join(QLatin1String(", ")));
        }
        // Forgotten before the prepare: if that throws, the old list must not claim that the
        // statement still fits those columns.
        statements_->insertColumns.clear();
        if (!insert.prepare(sql))
            RaiseSqlError(QStringLiteral("Could not store the record"), insert.lastError());
        statements_->insertColumns = columns;
    }
    // Values are bound by position. The column list was built in the order of `fields`, so
    // placeholder i belongs to field i.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        insert.bindValue(static_cast<int>(i), fields[i].second);
    }
    if (!insert.exec()) {
        // Copied before finish, which can clear the query's last error.
        const QSqlError error = insert.lastError();
        insert.finish();
        RaiseSqlError(QStringLiteral("Could not store the record"), error);
    }
    // Must be read before finish, since an inactive query reports -1, which would count as added.
    // Zero rows means the statement left the row out because its time and card are already stored.
    const bool added = insert.numRowsAffected() != 0;
    insert.finish();
    return added;
}

}  // namespace site
