/*
 * Keeps in the database how far each destination has been fed, what it refused and which feeders
 * are alive. A feeder joins on construction, takes a destination, records the batch it is about to
 * send and then acknowledges it; it has to renew within the lease, or another feeder may take the
 * row. Its changes of position name both holder and generation in the WHERE clause, so no row
 * changed means the destination was lost or moved. MoveBack works without the lease and raises the
 * generation, which voids what the holder has in hand. ReadFeedStatus sets the stored positions
 * against FeedSources to count what waits.
 */
#include "feedbook.h"

#include <unistd.h>
#include <QSysInfo>
#include <algorithm>

#include "site/runhistory.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

const QString kCursors = QLatin1String(kFeedCursorsTable);
const QString kLetters = QLatin1String(kFeedDeadLettersTable);
const QString kLive = QLatin1String(kLiveFeedsTable);

// "record_stamp, record_row, event_stamp, ...", or the same after `prefix`.
QStringList PositionColumns(const QString& prefix = {}) {
    // The order of kFeedKinds decides the order of these columns, and it has to match the index
    // order of FeedPositions: PositionValues and PositionsFrom pair values with columns by place
    // alone. Four kinds give eight columns.
    QStringList columns;
    for (const FeedKind kind : kFeedKinds) {
        columns << prefix + QLatin1String(FeedKindName(kind)) + QStringLiteral("_stamp")
                << prefix + QLatin1String(FeedKindName(kind)) + QStringLiteral("_row");
    }
    return columns;
}

// Gives two values for each kind, set or not, so that the list fits the columns of
// PositionColumns. A kind without a position becomes two NULLs, which PositionsFrom reads back as
// none.
QVariantList PositionValues(const FeedPositions& positions) {
    QVariantList values;
    for (const std::optional<FeedPosition>& at : positions) {
        if (at) {
            values << at->stamp << at->row;
        } else {
            values << QVariant() << QVariant();
        }
    }
    return values;
}

// Reads the pairs that start at column `first`: with first = 3, the kind at index 1 comes from
// row[5] and row[6].
FeedPositions PositionsFrom(const QVariantList& row, qsizetype first) {
    FeedPositions positions;
    for (std::size_t k = 0; k < kFeedKindCount; ++k) {
        const QVariant& stamp = row[first + 2 * static_cast<qsizetype>(k)];
        const QVariant& number = row[first + 2 * static_cast<qsizetype>(k) + 1];
        // Half a position is none: a NULL in either column leaves the kind unset.
        if (stamp.isNull() || number.isNull()) continue;
        positions[k] = FeedPosition{stamp.toLongLong(), number.toLongLong()};
    }
    return positions;
}

// "a = ?, b = ?".
QString Assignments(const QStringList& columns) {
    QStringList parts;
    for (const QString& column : columns) parts << column + QStringLiteral(" = ?");
    return parts.join(QLatin1String(", "));
}

// A count of 3 gives "(?, ?, ?)". Zero would give "()", which not every database accepts, so the
// callers return early on an empty list.
QString InList(std::size_t count) {
    return QLatin1Char('(') +
           QStringList(static_cast<qsizetype>(count), QStringLiteral("?")).join(QLatin1String(", ")) +
           QLatin1Char(')');
}

// Undoes the work when either `work` or the Commit throws. BeginWrite stands outside the try, so a
// transaction that never began is not rolled back. What `work` returns is dropped; callers carry
// results out through captured variables.
template <typename Work>
void InOneTransaction(SiteDatabase& db, Work work) {
    db.BeginWrite();
    try {
        work();
        db.Commit();
    } catch (...) {
        // The first error is the one to tell; a transaction the server ended needs no undoing.
        try {
            db.Rollback();
        } catch (const DatabaseError&) {
        }
        throw;
    }
}

}  // namespace

// With a feeder name, the object is in live_feeds as soon as it is made. The destructor does not
// undo this: without a call of Leave, the row and the destinations stay held until their lease
// runs out.
FeedBook::FeedBook(SiteDatabase& db, QString feeder, double leaseSeconds)
    : db_(db), feeder_(std::move(feeder)), leaseSeconds_(leaseSeconds) {
    if (feeder_.isEmpty()) return;
    if (!KeptBy(db_)) {
        // One missing table of the three is enough to run the whole list of statements.
        for (const QString& sql : db_.Engine().FeedTablesSql()) db_.Execute(sql);
    }
    Join();
}

bool FeedBook::KeptBy(const SiteDatabase& db) {
    return db.HasTable(kCursors) && db.HasTable(kLetters) && db.HasTable(kLive);
}

// Asks the database rather than this host, so that the result can be compared with times written
// by feeders on other machines.
double FeedBook::Now() const {
    return db_.Select(QStringLiteral("SELECT %1 AS now").arg(db_.Engine().NowSeconds()))
        .Field(QStringLiteral("now"))
        .toDouble();
}

// The row numbers below follow the SELECT list: three texts, eight cursor columns from 3, eight
// pending columns from 11, the rest from 19. One more feed kind would add four columns, so 11 and
// every number after it would have to change too.
std::vector<FeedDestination> ReadDestinations(const SiteDatabase& db) {
    std::vector<FeedDestination> destinations;
    db.SelectEach(
        QStringLiteral("SELECT destination, type, items, %1, %2, last_item, waiting_since, "
                       "last_error, holder, CASE WHEN holder IS NOT NULL AND expires > %3 THEN 1 "
                       "ELSE 0 END, generation FROM %4 ORDER BY destination")
            .arg(PositionColumns().join(QLatin1String(", ")),
                 PositionColumns(QStringLiteral("pending_")).join(QLatin1String(", ")),
                 db.Engine().NowSeconds(), kCursors),
        {}, [&](const QVariantList& row) {
            FeedDestination destination;
            destination.name = row[0].toString();
            destination.type = row[1].toString();
            destination.items = row[2].toString();
            destination.cursor = PositionsFrom(row, 3);
            destination.pending = PositionsFrom(row, 11);
            destination.lastItem = row[19].toString();
            if (!row[20].isNull()) destination.waitingSince = row[20].toDouble();
            destination.lastError = row[21].toString();
            destination.holder = row[22].toString();
            // The lease is judged inside the SELECT, by the database's clock. A holder with live =
            // false is one whose lease ran out before it released the row.
            destination.live = row[23].toInt() != 0;
            destination.generation = row[24].toLongLong();
            destinations.push_back(std::move(destination));
        });
    return destinations;
}

std::vector<FeedDestination> FeedBook::Destinations() const {
    return ReadDestinations(db_);
}

// Reads every destination and picks one by exact name, so a call costs as much as Destinations.
std::optional<FeedDestination> FeedBook::Destination(const QString& name) const {
    for (FeedDestination& destination : Destinations()) {
        if (destination.name == name) return std::move(destination);
    }
    return std::nullopt;
}

// A destination without letters has no entry at all rather than a zero, because GROUP BY gives no
// row for it. Callers have to take a missing name as 0.
std::map<QString, qint64> CountLetters(const SiteDatabase& db, bool resendOnly) {
    std::map<QString, qint64> counts;
    db.SelectEach(QStringLiteral("SELECT destination, count(*) FROM %1%2 GROUP BY destination")
                       .arg(kLetters, resendOnly ? QStringLiteral(" WHERE resend <> 0") : QString()),
                   {}, [&counts](const QVariantList& row) {
                       counts[row[0].toString()] = row[1].toLongLong();
                   });
    return counts;
}

std::map<QString, qint64> FeedBook::LetterCounts(bool resendOnly) const {
    return CountLetters(db_, resendOnly);
}

// A row that is already there keeps its type, items and cursor: the conflict clause turns the
// insert into no change, and zero rows give false. Reshape is the way to change an existing row.
bool FeedBook::Add(const QString& name, const QString& type, const QString& items,
                   const FeedPositions& start) {
    const QStringList columns = PositionColumns();
    return db_.Execute(QStringLiteral("INSERT INTO %1 (destination, type, items, %2) VALUES (?, "
                                      "?, ?, %3) ON CONFLICT (destination) DO NOTHING")
                           .arg(kCursors, columns.join(QLatin1String(", ")),
                                QStringList(columns.size(), QStringLiteral("?"))
                                    .join(QLatin1String(", "))),
                       QVariantList{name, type, items} + PositionValues(start)) > 0;
}

// On a second joining under the same name only `expires` is renewed; host, pid and started keep
// what the first insert wrote.
void FeedBook::Join() {
    db_.Execute(QStringLiteral("INSERT INTO %1 (feeder, host, pid, started, expires) VALUES (?, ?, "
                               "?, %2, %2 + ?) ON CONFLICT (feeder) DO UPDATE SET expires = "
                               "excluded.expires")
                    .arg(kLive, db_.Engine().NowSeconds()),
                {feeder_, QSysInfo::machineHostName(), static_cast<qlonglong>(::getpid()),
                 leaseSeconds_});
}

// Renews the feeder's own row first, then its destinations, and only then reads which ones it
// holds, so the answer reflects any taken by others in between. With a lease of 40, a feeder that
// last renewed at 100 expires at 140, and its row is deleted by a renewal of any feeder after 180.
std::set<QString> FeedBook::Renew() {
    const QString now = db_.Engine().NowSeconds();
    // A sitefeed taken for dead (its lease ran out) joins again.
    if (db_.Execute(QStringLiteral("UPDATE %1 SET expires = %2 + ? WHERE feeder = ?").arg(kLive, now),
                    {leaseSeconds_, feeder_}) == 0) {
        Join();
    }
    // The test is on the holder alone, not on `expires`: a lease that ran out but that nobody took
    // is simply picked up again.
    db_.Execute(QStringLiteral("UPDATE %1 SET expires = %2 + ? WHERE holder = ?").arg(kCursors, now),
                {leaseSeconds_, feeder_});
    std::set<QString> held;
    db_.SelectEach(QStringLiteral("SELECT destination FROM %1 WHERE holder = ?").arg(kCursors),
                   {feeder_}, [&held](const QVariantList& row) { held.insert(row[0].toString()); });
    // What dead sitefeeds left of themselves.
    db_.Execute(QStringLiteral("DELETE FROM %1 WHERE expires < %2 - ?").arg(kLive, now),
                {leaseSeconds_});
    return held;
}

std::set<QString> FeedBook::LiveFeeders() const {
    std::set<QString> live;
    db_.SelectEach(
        QStringLiteral("SELECT feeder FROM %1 WHERE expires > %2").arg(kLive, db_.Engine().NowSeconds()),
        {}, [&live](const QVariantList& row) { live.insert(row[0].toString()); });
    return live;
}

// Succeeds for a free row, for one this feeder holds already and for one whose lease ran out. The
// generation is left alone, so the caller needs the row's current one, as Destinations gives it,
// for the calls that follow.
bool FeedBook::Take(const QString& name, bool wholeSite) {
    const QString now = db_.Engine().NowSeconds();
    // The statement decides alone, so that two sitefeeds that take one destination at once
    // cannot both win.
    return db_.Execute(QStringLiteral("UPDATE %1 SET holder = ?, expires = %2 + ? WHERE "
                                      "destination = ? AND (holder IS NULL OR holder = ? OR "
                                      "expires < %2 OR ? <> 0)")
                           .arg(kCursors, now),
                       {feeder_, leaseSeconds_, name, feeder_, wholeSite ? 1 : 0}) > 0;
}

// The holder test keeps a late release from freeing a destination that another feeder has taken
// since.
void FeedBook::Release(const QString& name) {
    db_.Execute(QStringLiteral("UPDATE %1 SET holder = NULL, expires = 0 WHERE destination = ? AND "
                               "holder = ?")
                    .arg(kCursors),
                {name, feeder_});
}

// Frees the destinations at once, where others would otherwise wait for the lease to run out.
void FeedBook::Leave() {
    db_.Execute(QStringLiteral("UPDATE %1 SET holder = NULL, expires = 0 WHERE holder = ?").arg(kCursors),
                {feeder_});
    db_.Execute(QStringLiteral("DELETE FROM %1 WHERE feeder = ?").arg(kLive), {feeder_});
}

// The values are bound by place: type and items, the eight cursor values, then the three of the
// WHERE clause. False means that the row is held by another, was moved or is gone, and nothing was
// changed.
bool FeedBook::Reshape(const QString& name, qint64 generation, const QString& type,
                       const QString& items, const FeedPositions& cursor) {
    return db_.Execute(QStringLiteral("UPDATE %1 SET type = ?, items = ?, %2 WHERE destination = "
                                      "? AND holder = ? AND generation = ?")
                           .arg(kCursors, Assignments(PositionColumns())),
                       QVariantList{type, items} + PositionValues(cursor) +
                           QVariantList{name, feeder_, generation}) > 0;
}

// Passing positions with nothing set clears the pending columns, as each unset kind is written as
// NULL.
bool FeedBook::SetPending(const QString& name, qint64 generation, const FeedPositions& pending) {
    return db_.Execute(QStringLiteral("UPDATE %1 SET %2 WHERE destination = ? AND holder = ? AND "
                                      "generation = ?")
                           .arg(kCursors, Assignments(PositionColumns(QStringLiteral("pending_")))),
                       PositionValues(pending) + QVariantList{name, feeder_, generation}) > 0;
}

// Moves the cursor and sets the next batch in a single UPDATE, so a feeder that takes over never
// sees the new cursor beside the old batch. It also clears last_error, since an acknowledgement
// ends the trouble SetState recorded.
bool FeedBook::Acknowledge(const QString& name, qint64 generation, const FeedPositions& cursor,
                           const FeedPositions& next, const QString& lastItem,
                           std::optional<double> waitingSince,
                           const std::vector<std::pair<FeedLetter, FeedRefusal>>& letters) {
    const QString sql =
        QStringLiteral("UPDATE %1 SET %2, %3, last_item = coalesce(?, last_item), waiting_since = "
                       "?, last_error = NULL WHERE destination = ? AND holder = ? AND generation "
                       "= ?")
            .arg(kCursors, Assignments(PositionColumns()),
                 Assignments(PositionColumns(QStringLiteral("pending_"))));
    // An empty lastItem is bound as NULL, and coalesce then keeps the stored id. waiting_since has
    // no such fallback: none clears it.
    const QVariantList values = PositionValues(cursor) + PositionValues(next) +
                                QVariantList{lastItem.isEmpty() ? QVariant() : QVariant(lastItem),
                                             waitingSince ? QVariant(*waitingSince) : QVariant(),
                                             name, feeder_, generation};
    // Without letters the one UPDATE is atomic by itself and needs no explicit transaction.
    if (letters.empty()) return db_.Execute(sql, values) > 0;
    bool moved = false;
    InOneTransaction(db_, [&] {
        moved = db_.Execute(sql, values) > 0;
        // Leaves only the lambda; the transaction then commits with nothing written. The letters
        // must not be kept here, because whoever has the destination now will send the same items
        // and record their refusals itself.
        if (!moved) return;
        SiteDatabase::Statement keep = db_.Prepare(
            QStringLiteral("INSERT INTO %1 (destination, item_id, item, failed_at, status, answer) "
                           "VALUES (?, ?, ?, ?, ?, ?)")
                .arg(kLetters));
        // Taken once, so that all letters of a batch carry the same failed_at.
        const QString now = HistoryTimeNow();
        for (const auto& [letter, refusal] : letters) {
            keep.Execute({name, letter.itemId, letter.item, now, refusal.status, refusal.answer});
        }
    });
    return moved;
}

// Overwrites both columns, so an empty error or no waiting time clears what was there. Only the
// holder is tested, not the generation: these values describe the feeder's state and move no
// cursor.
void FeedBook::SetState(const QString& name, std::optional<double> waitingSince,
                        const QString& lastError) {
    db_.Execute(QStringLiteral("UPDATE %1 SET waiting_since = ?, last_error = ? WHERE destination "
                               "= ? AND holder = ?")
                    .arg(kCursors),
                {waitingSince ? QVariant(*waitingSince) : QVariant(),
                 lastError.isEmpty() ? QVariant() : QVariant(lastError), name, feeder_});
}

std::vector<FeedLetter> FeedBook::LettersToResend(const QString& name, int limit) const {
    std::vector<FeedLetter> letters;
    db_.SelectEach(QStringLiteral("SELECT letter, item_id, item FROM %1 WHERE destination = ? AND "
                                  "resend <> 0 ORDER BY letter LIMIT ?")
                       .arg(kLetters),
                   {name, limit}, [&letters](const QVariantList& row) {
                       letters.push_back({row[0].toLongLong(), row[1].toString(), row[2].toString()});
                   });
    return letters;
}

// Deletes by destination and number together, so a letter number that belongs to another
// destination is left alone.
void FeedBook::Resent(const QString& name, const std::vector<qint64>& letters) {
    if (letters.empty()) return;
    QVariantList values{name};
    for (const qint64 letter : letters) values << letter;
    db_.Execute(QStringLiteral("DELETE FROM %1 WHERE destination = ? AND letter IN %2")
                    .arg(kLetters, InList(letters.size())),
                values);
}

// Setting resend to 0 takes the letters out of LettersToResend until MarkForResend is called
// again; otherwise the same refused letters would come back at each look.
void FeedBook::RefusedAgain(const QString& name, const std::vector<qint64>& letters,
                            const FeedRefusal& refusal) {
    if (letters.empty()) return;
    QVariantList values{refusal.status, refusal.answer, HistoryTimeNow(), name};
    for (const qint64 letter : letters) values << letter;
    db_.Execute(QStringLiteral("UPDATE %1 SET resend = 0, status = ?, answer = ?, failed_at = ? "
                               "WHERE destination = ? AND letter IN %2")
                    .arg(kLetters, InList(letters.size())),
                values);
}

// Reads and writes the cursor inside one write transaction, so that an acknowledgement cannot slip
// in between and be overwritten by an older value. It does not ask who holds the row.
bool FeedBook::MoveBack(const QString& name, const FeedPositions& to) {
    bool found = false;
    InOneTransaction(db_, [&] {
        const std::optional<FeedDestination> destination = Destination(name);
        if (!destination) return;
        found = true;
        FeedPositions cursor = destination->cursor;
        for (std::size_t k = 0; k < kFeedKindCount; ++k) {
            // The smaller position wins: a cursor at row 10 goes back to 7 when asked for 7, and
            // stays at 10 when asked for 12 with the same stamp. A kind the destination does not
            // take stays unset, and one missing from `to` keeps its place.
            if (cursor[k] && to[k]) cursor[k] = std::min(*cursor[k], *to[k]);
        }
        // The higher generation makes the holder's next Reshape, SetPending or Acknowledge with
        // the old number match no row. last_item is cleared because its id no longer belongs to
        // the cursor.
        db_.Execute(QStringLiteral("UPDATE %1 SET %2, %3, last_item = NULL, generation = "
                                   "generation + 1 WHERE destination = ?")
                        .arg(kCursors, Assignments(PositionColumns()),
                             Assignments(PositionColumns(QStringLiteral("pending_")))),
                    PositionValues(cursor) + PositionValues({}) + QVariantList{name});
    });
    return found;
}

// The count includes letters that were marked before, as the statement does not leave them out.
qint64 FeedBook::MarkForResend(const QString& name) {
    return db_.Execute(
        QStringLiteral("UPDATE %1 SET resend = 1 WHERE destination = ?").arg(kLetters), {name});
}

// The heads are read before the destinations. A cursor that passes its head in between counts as
// nothing waiting, because Count gives 0 when the start is not below the end.
std::vector<FeedStatus> ReadFeedStatus(const SiteDatabase& db) {
    std::vector<FeedStatus> statuses;
    if (!FeedBook::KeptBy(db)) return statuses;
    FeedSources sources(db);
    const FeedPositions heads = sources.Heads();
    const std::map<QString, qint64> letters = CountLetters(db);
    const double now = db.Select(QStringLiteral("SELECT %1 AS now").arg(db.Engine().NowSeconds()))
                           .Field(QStringLiteral("now"))
                           .toDouble();
    for (const FeedDestination& destination : ReadDestinations(db)) {
        FeedStatus status;
        status.destination = destination.name;
        status.type = destination.type;
        status.items = destination.items;
        status.cursor = destination.lastItem;
        status.lastError = destination.lastError;
        // A holder whose lease ran out is shown as none, although its name is still in the row.
        status.holder = destination.live ? destination.holder : QString();
        const auto found = letters.find(destination.name);
        if (found != letters.end()) status.deadLetters = found->second;
        for (const FeedKind kind : kFeedKinds) {
            const std::optional<FeedPosition>& at = destination.cursor[Index(kind)];
            const std::optional<FeedPosition>& head = heads[Index(kind)];
            // Kinds the destination does not take, and kinds whose table the site does not have,
            // add nothing.
            if (at && head) status.lagItems += sources.Count(kind, *at, *head);
        }
        // The stored waiting time counts only while items do wait. The lag is cut at 0 because
        // `now` was read earlier than the row, which may hold a later time.
        if (status.lagItems > 0 && destination.waitingSince) {
            status.lagSeconds = std::max(0.0, now - *destination.waitingSince);
        }
        statuses.push_back(std::move(status));
    }
    return statuses;
}

}  // namespace site
