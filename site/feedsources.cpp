/*
 * Reads the site's records, events, reader visits and runs as one kind of ordered stream, each row
 * placed by a stamp and a row number. Heads gives the end up to which a kind may be read, and Read
 * and Count work on the range after one place up to and including another. The statements for a
 * kind are prepared at its first use and shared by these methods, so what makes a row an item is
 * defined once. FirstAtOrAfter turns a time into a place from which Read can start.
 */
#include "feedsources.h"

#include <utility>

#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

// The visits that say something of their reader, as sitedb status reads them.
QString Telling(const QString& alias) {
    // Visits left out here neither become items nor count as the visit before: in done, skipped,
    // done, the last is compared with the first.
    return QStringLiteral("%1.outcome IS NOT NULL AND %1.outcome NOT IN ('skipped', 'not "
                          "reached', 'interrupted')")
        .arg(alias);
}

}  // namespace

// These names are also the prefixes of the position columns in the cursor table, such as
// record_stamp, so changing one changes the SQL that FeedBook builds.
const char* FeedKindName(FeedKind kind) {
    switch (kind) {
        case FeedKind::Record:
            return "record";
        case FeedKind::Event:
            return "event";
        case FeedKind::Reader:
            return "reader";
        case FeedKind::Run:
            return "run";
    }
    return "";
}

// The match is exact, case included; an unknown name gives none.
std::optional<FeedKind> FeedKindNamed(const QString& name) {
    for (const FeedKind kind : kFeedKinds) {
        if (name == QLatin1String(FeedKindName(kind))) return kind;
    }
    return std::nullopt;
}

// The array is indexed by Index(kind), so its order has to be that of the enumeration. The result
// of FeedSourceOf is dereferenced unchecked, which requires an entry for each of the four tables.
const FeedSourceSchema& FeedSource(FeedKind kind) {
    const TableSchema* tables[] = {&kRecordsTable, &kEventsTable, &kReaderVisitsTable, &kRunsTable};
    return *FeedSourceOf(*tables[Index(kind)]);
}

// The statements of one kind, prepared once: its rows after a place of the same stamp, its rows
// of later stamps, the counts of both, its newest settled row.
struct FeedSources::Statements {
    SiteDatabase::Statement sameStamp;
    SiteDatabase::Statement laterStamps;
    SiteDatabase::Statement countSame;
    SiteDatabase::Statement countLater;
    SiteDatabase::Statement head;
};

FeedSources::FeedSources(const SiteDatabase& db) : db_(db), row_(db.Engine().RowOrderColumn()) {}

bool FeedSources::Stamped(FeedKind kind) const {
    return db_.Engine().StampsRows(FeedSource(kind));
}

// Without a stamp column the stamp is the literal 0, so the same statements serve both cases and
// the row number alone decides the order.
QString FeedSources::StampOf(FeedKind kind) const {
    return Stamped(kind) ? QStringLiteral("t.") + QLatin1String(kFeedStampColumn)
                         : QStringLiteral("0");
}

// An unstamped kind must leave the stamp out of ORDER BY: a bare 0 there would be read as a column
// number, not as a value.
QString FeedSources::OrderOf(FeedKind kind) const {
    const QString row = QStringLiteral("t.") + row_;
    return Stamped(kind) ? StampOf(kind) + QStringLiteral(", ") + row : row;
}

// Added to the query for the head, not to those of Read and Count. These stay among settled rows
// because their callers pass a head as the upper end.
QString FeedSources::HorizonOf(FeedKind kind) const {
    const QString horizon = db_.Engine().FeedHorizonSql();
    if (horizon.isEmpty() || !Stamped(kind)) return {};
    return QStringLiteral(" AND %1 < %2").arg(StampOf(kind), horizon);
}

// Defined here because Statements is complete only in this file, and destroying the owned pointers
// needs the complete type.
FeedSources::~FeedSources() = default;

QString FeedSources::Table(FeedKind kind) const {
    return QString::fromLatin1(FeedSource(kind).table->name);
}

bool FeedSources::Holds(FeedKind kind) const {
    return db_.HasTable(Table(kind));
}

// An empty list does not prove that the kind can be read: a missing table gives one too, and Holds
// tells the two apart. A kind the engine does not stamp needs no column, index or trigger.
QStringList FeedSources::Lacks(FeedKind kind) const {
    const FeedSourceSchema& source = FeedSource(kind);
    const QString table = Table(kind);
    if (!db_.HasTable(table)) return {};
    QStringList lacking;
    if (!Stamped(kind)) return lacking;
    bool stamped = false;
    for (const QString& column : db_.Columns(table)) {
        if (column.compare(QLatin1String(kFeedStampColumn), Qt::CaseInsensitive) == 0) stamped = true;
    }
    if (!stamped) {
        lacking << QStringLiteral("the column %1.%2").arg(table, QLatin1String(kFeedStampColumn));
    }
    if (!db_.HasIndex(QLatin1String(source.indexName))) {
        lacking << QStringLiteral("the index %1").arg(QLatin1String(source.indexName));
    }
    // A source without a trigger name has no trigger to look for.
    if (source.triggerName &&
        !db_.Engine().HasTrigger(db_.ConnectionName(), QLatin1String(source.triggerName))) {
        lacking << QStringLiteral("the trigger %1").arg(QLatin1String(source.triggerName));
    }
    return lacking;
}

// Prepares the five statements on the first call for a kind and gives the same ones afterwards.
// The table has to exist, which Heads makes sure of through Holds; a caller that only counts kinds
// with a head is covered by that.
FeedSources::Statements& FeedSources::StatementsOf(FeedKind kind) {
    auto found = statements_.find(kind);
    if (found != statements_.end()) return *found->second;

    const QString stamp = StampOf(kind);
    const QString row = QStringLiteral("t.") + row_;
    const QString order = OrderOf(kind);
    const QString table = QuotedName(FeedSource(kind).table->name);
    // The place's bounds: a row after (s, r) of the same stamp, or of a later one; and at most
    // (us, ur). Two statements rather than one with OR, which SQLite would not read by the
    // index from the place on.
    const QString upTo = QStringLiteral("(%1 < ? OR (%1 = ? AND %2 <= ?))").arg(stamp, row);
    // Takes five values: stamp and row of the start, then the end's stamp twice and its row. From
    // (5, 10) up to (7, 3), this one gives the rows of stamp 5 above 10.
    const QString same = QStringLiteral("%1 = ? AND %2 > ? AND ").arg(stamp, row) + upTo;
    // Takes four values, as the start's row plays no part. From (5, 10) up to (7, 3) it gives all
    // of stamp 6 and stamp 7 up to row 3; with an end at (5, 12) it gives nothing, and the other
    // statement gives rows 11 and 12.
    const QString later = QStringLiteral("%1 > ? AND ").arg(stamp) + upTo;

    QString columns;
    QString from = table + QStringLiteral(" t");
    QString only;  // what makes a row an item
    switch (kind) {
        case FeedKind::Record: {
            // A subquery with LIMIT 1 keeps one result per record even when a card is listed twice
            // for a reader, where a join would repeat the record. Without the access table a NULL
            // takes its place, so the number of columns stays the same.
            const QString name =
                db_.HasTable(QLatin1String(kAccessTable.name))
                    ? QStringLiteral("(SELECT a.name FROM access a WHERE a.ipaddr = t.reader AND "
                                     "a.cardno = t.cardno ORDER BY a.%1 LIMIT 1)")
                          .arg(row_)
                    : QStringLiteral("NULL");
            columns = QStringLiteral("CAST(t.rectime AS TEXT), t.cardno, t.reader, t.mode, ") + name;
            break;
        }
        case FeedKind::Event:
            columns = QStringLiteral(
                          "%1, t.received, t.reader, t.event, t.port, t.cardno, t.stamp, t.mode, "
                          "t.offline, t.state, t.reason")
                          .arg(row);
            break;
        case FeedKind::Reader:
            // The visit's verdict against that of the reader's visit before it (by start, then
            // row order, as sitedb status orders them).
            columns = QStringLiteral("t.ipaddr, t.ipport, t.started, t.outcome, t.message, r.program");
            // An inner join: a visit whose run is not in the table is neither read nor counted.
            from += QStringLiteral(" JOIN runs r ON r.run_id = t.run_id");
            // Only a change between done and not done is an item. Of done, failed, failed, done,
            // the second and the fourth count. A reader without an earlier visit is taken as done
            // before, so a first visit that fails is an item and a first one that succeeds is not.
            only = QStringLiteral(
                       " AND %1 AND (CASE WHEN t.outcome = 'done' THEN coalesce((%2), 'done') <> "
                       "'done' ELSE coalesce((%2), 'done') = 'done' END)")
                       .arg(Telling(QStringLiteral("t")),
                            QStringLiteral("SELECT p.outcome FROM reader_visits p WHERE p.ipaddr "
                                           "= t.ipaddr AND p.ipport = t.ipport AND %1 AND "
                                           "(p.started < t.started OR (p.started = t.started AND "
                                           "p.%2 < %3)) ORDER BY p.started DESC, p.%2 DESC LIMIT 1")
                                .arg(Telling(QStringLiteral("p")), row_, row));
            break;
        case FeedKind::Run:
            columns = QStringLiteral(
                "t.run_id, t.program, t.host, t.started, t.ended, t.status, t.readers, t.done, "
                "t.stopped, t.skipped");
            // A run becomes an item only once it has ended.
            only = QStringLiteral(" AND t.ended IS NOT NULL");
            break;
    }
    // Stamp and row come last in the list, whatever the kind's own columns are; Read cuts them off
    // from the end by that rule.
    const QString select =
        QStringLiteral("SELECT %1, %2, %3 FROM %4 WHERE ").arg(columns, stamp, row, from);
    const QString count = QStringLiteral("SELECT count(*) FROM %1 WHERE ").arg(from);
    // The head is sought without the item test and without the join, so it may be a row that is no
    // item; this lets a cursor move past such rows. Its order is the usual one with DESC put after
    // each term.
    auto made = std::make_unique<Statements>(Statements{
        db_.Prepare(select + same + only + QStringLiteral(" ORDER BY %1 LIMIT ?").arg(row)),
        db_.Prepare(select + later + only + QStringLiteral(" ORDER BY %1 LIMIT ?").arg(order)),
        db_.Prepare(count + same + only),
        db_.Prepare(count + later + only),
        db_.Prepare(QStringLiteral("SELECT %1, %2 FROM %3 t WHERE 1 = 1%4 ORDER BY %5 LIMIT 1")
                        .arg(stamp, row, table, HorizonOf(kind),
                             QString(order).replace(QLatin1String(","), QLatin1String(" DESC,")) +
                                 QStringLiteral(" DESC"))),
    });
    return *statements_.emplace(kind, std::move(made)).first->second;
}

FeedPositions FeedSources::Heads() {
    FeedPositions heads;
    for (const FeedKind kind : kFeedKinds) {
        if (!Holds(kind)) continue;
        // A table without settled rows gives the start position, while a missing table gives none,
        // so callers can tell an empty kind from an absent one.
        FeedPosition head = FeedPosition::Start();
        StatementsOf(kind).head.Each({}, [&head](const QVariantList& row) {
            head = {row[0].toLongLong(), row[1].toLongLong()};
        });
        heads[Index(kind)] = head;
    }
    return heads;
}

// `examined` is where the next call should go on from. With limit 3 and an end at (9, 4), two rows
// found mean that all was looked through and it is (9, 4); three rows ending at (6, 2) mean that
// more may follow and it is (6, 2).
FeedRows FeedSources::Read(FeedKind kind, FeedPosition after, FeedPosition upTo, int limit) {
    FeedRows read;
    read.examined = upTo;
    if (limit <= 0 || after >= upTo) {
        // Nothing was looked at, so the place must not move on to upTo, or rows would be passed
        // over unread.
        read.examined = after;
        return read;
    }
    Statements& statements = StatementsOf(kind);
    const QVariantList bound{upTo.stamp, upTo.stamp, upTo.row};
    const auto take = [&read](const QVariantList& values) {
        FeedRow row;
        row.values = values.mid(0, values.size() - 2);
        row.key = {values[values.size() - 2].toLongLong(), values.back().toLongLong()};
        read.rows.push_back(std::move(row));
    };
    statements.sameStamp.Each(QVariantList{after.stamp, after.row} + bound + QVariantList{limit},
                              take);
    // Rows of the same stamp come before those of later stamps, so filling up from the second
    // statement keeps the whole result in order and within the limit.
    const auto left = limit - static_cast<int>(read.rows.size());
    if (left > 0) statements.laterStamps.Each(QVariantList{after.stamp} + bound + QVariantList{left}, take);
    if (static_cast<int>(read.rows.size()) == limit) read.examined = read.rows.back().key;
    return read;
}

// Uses the bounds and item test of Read, without a limit, so it counts exactly the rows that Read
// would give over the same range.
qint64 FeedSources::Count(FeedKind kind, FeedPosition after, FeedPosition upTo) {
    if (after >= upTo) return 0;
    Statements& statements = StatementsOf(kind);
    const QVariantList bound{upTo.stamp, upTo.stamp, upTo.row};
    qint64 count = 0;
    const auto add = [&count](const QVariantList& row) { count += row[0].toLongLong(); };
    statements.countSame.Each(QVariantList{after.stamp, after.row} + bound, add);
    statements.countLater.Each(QVariantList{after.stamp} + bound, add);
    return count;
}

// Gives the place just before the item, not the item's own, because Read starts after the place it
// is given. None means that the kind has no table or that no item up to the head is late enough.
// First means first by position, which need not be the earliest by time.
std::optional<FeedPosition> FeedSources::FirstAtOrAfter(FeedKind kind, const QString& time) {
    if (!Holds(kind)) return std::nullopt;
    // The first item at or after the time, found the way Read finds items: read from the start
    // in steps, which keeps the test of an item (a reader's change) in one place.
    const std::optional<FeedPosition> head = Heads()[Index(kind)];
    if (!head) return std::nullopt;
    QString own;
    switch (kind) {
        case FeedKind::Record:
            own = QStringLiteral("CAST(t.rectime AS TEXT)");
            break;
        case FeedKind::Event:
            // The watch's local time, without its offset.
            own = QStringLiteral("replace(substr(t.received, 1, 19), 'T', ' ')");
            break;
        case FeedKind::Reader:
            own = QStringLiteral("t.started");
            break;
        case FeedKind::Run:
            // A run that has not ended has NULL here, which fails the comparison, so it is left
            // out.
            own = QStringLiteral("t.ended");
            break;
    }
    // The rows whose own time is late enough, in order; the first of them that is an item.
    const QString table = QuotedName(FeedSource(kind).table->name);
    const QString stamp = StampOf(kind);
    const QString row = QStringLiteral("t.") + row_;
    FeedPosition from = FeedPosition::Start();
    // Each round takes up to 500 rows after the last one seen and ends when none are left, when
    // the head is passed or when an item is found.
    for (;;) {
        std::vector<FeedPosition> keys;
        db_.SelectEach(QStringLiteral("SELECT %1, %2 FROM %3 t WHERE %4 >= ? AND (%1 > ? OR (%1 "
                                      "= ? AND %2 > ?))%5 ORDER BY %6 LIMIT 500")
                           .arg(stamp, row, table, own, HorizonOf(kind), OrderOf(kind)),
                       {time, from.stamp, from.stamp, from.row}, [&keys](const QVariantList& r) {
                           keys.push_back({r[0].toLongLong(), r[1].toLongLong()});
                       });
        if (keys.empty()) return std::nullopt;
        for (const FeedPosition key : keys) {
            // The keys ascend, so once one lies past the head the later ones do too. Such rows can
            // appear because the head was read before the loop.
            if (key > *head) return std::nullopt;
            // The range ends at this key, so the count tells whether the row passes the item test
            // of its kind.
            if (Count(kind, FeedPosition::Before(key), key) > 0) return FeedPosition::Before(key);
        }
        from = keys.back();
    }
}

}  // namespace site
