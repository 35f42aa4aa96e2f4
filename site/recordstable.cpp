#include "recordstable.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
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

// Beyond about a thousand keys a server's planner may read the whole table in place of probing
// its index for each key; the few statements more that a transaction of many readers' pages
// takes cost far less.
constexpr int kMostRowsPerStatement = 1000;

// How many page statements stay prepared: a full page and the last page of a log, and a few
// sizes more for transactions that gather the pages of many readers.
constexpr std::size_t kPageStatementsKept = 8;

// A key as the database returns it, RECTIME as its text in UTF-8.
using KeySeen = std::pair<QByteArray, qint64>;

}  // namespace

// The zero padding keeps the order of the text equal to the order of the times: 7 March 2024,
// 9:05:03 becomes '2024-03-07 09:05:03'.
QString RecTimeText(cardlink::TDateTime value) {
    const cardlink::CalendarTime t = cardlink::DecodeDateTime(value);
    // Formatted in one go: this runs for every record looked up, and six chained QString::arg
    // calls cost several times as much.
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                                     t.month, t.day, t.hour, t.minute, t.second);
    return QString::fromLatin1(text, length);
}

struct RecordsTable::Statements {
    explicit Statements(const QSqlDatabase& db) : lookup(db), insert(db) {}
    QSqlQuery lookup;
    bool lookupPrepared = false;
    QSqlQuery insert;
    QStringList insertColumns;
    struct Page {
        bool insert = false;
        int rows = 0;
        std::unique_ptr<BulkStatement> statement;
    };
    // The latest used last.
    std::vector<Page> pages;
    // RECTIME, CARDNO, READER and MODE as the table spells them, quoted, once found.
    QStringList pageColumns;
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

int RecordsTable::RowsPerStatement() const {
    // An insert binds four values a row, a look-up two a key.
    return std::max(1, std::min(kMostRowsPerStatement, engine_.BoundValuesPerStatement() / 4));
}

BulkStatement& RecordsTable::PageStatement(bool insert, int rows) {
    std::vector<Statements::Page>& pages = statements_->pages;
    for (auto it = pages.begin(); it != pages.end(); ++it) {
        if (it->insert != insert || it->rows != rows) continue;
        std::rotate(it, it + 1, pages.end());
        return *pages.back().statement;
    }
    QString sql;
    if (insert) {
        const QStringList& columns = statements_->pageColumns;
        // Which rows landed: a row stored meanwhile by another host adds none.
        sql = engine_.StoreRecordsSql(columns, 0, 1, rows) +
              QStringLiteral(" RETURNING CAST(%1 AS TEXT), %2").arg(columns[0], columns[1]);
    } else {
        sql = engine_.LocateRecordsSql(connectionName_, rows);
    }
    std::unique_ptr<BulkStatement> statement =
        engine_.PrepareBulk(connectionName_, sql,
                            insert ? QStringLiteral("Could not store the record")
                                   : QStringLiteral("Could not look up records"));
    if (pages.size() >= kPageStatementsKept) pages.erase(pages.begin());
    pages.push_back({insert, rows, std::move(statement)});
    return *pages.back().statement;
}

std::vector<bool> RecordsTable::LocatePage(std::span<const RecordKey> keys) {
    std::vector<bool> found(keys.size(), false);
    const auto perStatement = static_cast<std::size_t>(RowsPerStatement());
    std::vector<QByteArray> times;
    for (std::size_t first = 0; first < keys.size(); first += perStatement) {
        const std::span<const RecordKey> part =
            keys.subspan(first, std::min(perStatement, keys.size() - first));
        BulkStatement& lookup = PageStatement(false, static_cast<int>(part.size()));
        times.clear();
        for (std::size_t i = 0; i < part.size(); ++i) {
            times.push_back(part[i].time.toUtf8());
            lookup.BindText(static_cast<int>(2 * i), times.back());
            lookup.BindInteger(static_cast<int>(2 * i + 1), part[i].card);
        }
        QSet<KeySeen> held;
        lookup.Run([&held](QByteArrayView time, qint64 card) {
            held.insert({time.toByteArray(), card});
        });
        if (held.isEmpty()) continue;
        for (std::size_t i = 0; i < part.size(); ++i) {
            found[first + i] = held.contains({times[i], part[i].card});
        }
    }
    return found;
}

std::vector<bool> RecordsTable::InsertPage(std::span<const NewRecordRow> rows) {
    std::vector<bool> written(rows.size(), false);
    if (statements_->pageColumns.isEmpty()) {
        const QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        QStringList columns;
        for (const char* name : {"RECTIME", "CARDNO", "READER", "MODE"}) {
            columns << Quoted(db, ColumnNamed(QLatin1String(name)));
        }
        statements_->pageColumns = columns;
    }
    // A file would not see a row earlier in the same statement: each key goes once.
    std::vector<std::size_t> sent;
    sent.reserve(rows.size());
    {
        QSet<std::pair<QString, qint64>> keys;
        keys.reserve(static_cast<qsizetype>(rows.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const qsizetype before = keys.size();
            keys.insert({rows[i].time, rows[i].card});
            if (keys.size() != before) sent.push_back(i);
        }
    }
    const auto perStatement = static_cast<std::size_t>(RowsPerStatement());
    std::vector<QByteArray> times;
    // The rows of a page share their reader.
    QString reader;
    QByteArray readerText;
    for (std::size_t first = 0; first < sent.size(); first += perStatement) {
        const std::size_t count = std::min(perStatement, sent.size() - first);
        BulkStatement& insert = PageStatement(true, static_cast<int>(count));
        times.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const NewRecordRow& row = rows[sent[first + i]];
            if (readerText.isNull() || row.reader != reader) {
                reader = row.reader;
                readerText = reader.toUtf8();
            }
            const int value = static_cast<int>(4 * i);
            times.push_back(row.time.toUtf8());
            insert.BindText(value, times.back());
            insert.BindInteger(value + 1, row.card);
            insert.BindText(value + 2, readerText);
            insert.BindInteger(value + 3, row.mode);
        }
        std::vector<KeySeen> landed;
        landed.reserve(count);
        insert.Run([&landed](QByteArrayView time, qint64 card) {
            landed.push_back({time.toByteArray(), card});
        });
        if (landed.size() == count) {
            for (std::size_t i = 0; i < count; ++i) written[sent[first + i]] = true;
            continue;
        }
        const QSet<KeySeen> added(landed.begin(), landed.end());
        for (std::size_t i = 0; i < count; ++i) {
            written[sent[first + i]] = added.contains({times[i], rows[sent[first + i]].card});
        }
    }
    return written;
}

}  // namespace site
