#include "readerclaims.h"

#include <unistd.h>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QThread>
#include <map>

#include "site/processmark.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"
#include "cardlink/porttext.h"

namespace site {

namespace {

QString ClaimsTable() {
    return QLatin1String(kReaderClaimsTable);
}

QString ServedTable() {
    return QLatin1String(kReaderServedTable);
}

QString WatchTable() {
    return QLatin1String(kReaderWatchTable);
}

QString LiveWatchesTable() {
    return QLatin1String(kLiveWatchesTable);
}

QString UnreachableTable() {
    return QLatin1String(kWatchUnreachableTable);
}

void MakeTablesWhenMissing(SiteDatabase& db) {
    for (const char* table : {kReaderClaimsTable, kReaderServedTable, kReaderWatchTable,
                              kLiveWatchesTable, kWatchUnreachableTable}) {
        if (db.HasTable(QLatin1String(table))) continue;
        for (const QString& sql : db.Engine().ClaimTablesSql()) db.Execute(sql);
        return;
    }
}

// Whether the table has the columns that name the process holding a row.
bool NamesItsProcess(const SiteDatabase& db, const TableSchema& table) {
    const QStringList have = db.Columns(QLatin1String(table.name));
    for (const QString& column : LaterColumnNames(table)) {
        if (!have.contains(column, Qt::CaseInsensitive)) return false;
    }
    return true;
}

// Which holders of claims are gone, each asked of the system once however many claims it holds.
class GoneHolders {
  public:
    // Whether the holder of a claims row (holder, host, pid, process_start) is gone.
    bool Gone(const QVariantList& row) {
        const auto [it, first] = gone_.emplace(row[0].toString(), false);
        if (first) it->second = ProcessGone(row[1], row[2], row[3]);
        return it->second;
    }
    std::set<QString> Holders() const {
        std::set<QString> holders;
        for (const auto& [holder, gone] : gone_) {
            if (gone) holders.insert(holder);
        }
        return holders;
    }

  private:
    std::map<QString, bool> gone_;
};

// Deletes every claim of `holder`: a process that is gone never renews or releases them.
void FreeClaimsOf(SiteDatabase& db, const QString& holder) {
    db.Execute(QStringLiteral("DELETE FROM %1 WHERE holder = ?").arg(ClaimsTable()), {holder});
}

// Frees the claims of the runs of this host that are gone; true when there were any.
bool FreeClaimsOfTheGone(SiteDatabase& db) {
    GoneHolders holders;
    db.SelectEach(QStringLiteral("SELECT holder, host, pid, process_start FROM %1 WHERE host = ? "
                                 "AND process_start IS NOT NULL")
                      .arg(ClaimsTable()),
                  {QSysInfo::machineHostName()},
                  [&](const QVariantList& row) { holders.Gone(row); });
    const std::set<QString> gone = holders.Holders();
    for (const QString& holder : gone) FreeClaimsOf(db, holder);
    return !gone.empty();
}

// Whether the watch `watcher` ran on this host and is gone.
bool WatchGone(const SiteDatabase& db, const QString& watcher) {
    const RowSet watch =
        db.Select(QStringLiteral("SELECT host, pid, process_start FROM %1 WHERE watcher = ?")
                      .arg(LiveWatchesTable()),
                  {watcher});
    return watch.Count() != 0 &&
           ProcessGone(watch.Field(QStringLiteral("host")), watch.Field(QStringLiteral("pid")),
                       watch.Field(QStringLiteral("process_start")));
}

}  // namespace

QString ClaimKey(const QString& host, const QString& port) {
    QString portText = port;
    try {
        portText = QString::number(cardlink::ResolvePort(port.toStdString()));
    } catch (const std::exception&) {
        // Left as written: the job's connect raises on it.
    }
    return host.toLower() + QLatin1Char(' ') + portText;
}

ReaderClaims::ReaderClaims(SiteDatabase& db, QString program, QString holder, bool holdsSite)
    : db_(db), program_(std::move(program)), holder_(std::move(holder)), holdsSite_(holdsSite) {
    MakeTablesWhenMissing(db_);
    claimsNameTheirProcess_ = NamesItsProcess(db_, kReaderClaimsSchema);
    watchesNameTheirProcess_ = NamesItsProcess(db_, kLiveWatchesSchema);
    runStart_ = db_.Select(QStringLiteral("SELECT %1 AS now").arg(db_.Engine().NowSeconds()))
                    .Field(QStringLiteral("now"))
                    .toDouble();
}

ReaderClaims::~ReaderClaims() {
    // Claims still held when the run ends early go at once rather than after their lease.
    for (const QString& reader : std::set<QString>(held_)) Release(reader, false);
    ReleaseUnreleased();
}

QString ReaderClaims::DescribeHolder(const QString& program) {
    return QStringLiteral("%1 on %2, pid %3, %4")
        .arg(program, QSysInfo::machineHostName())
        .arg(::getpid())
        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

int ReaderClaims::TryClaim(const QString& reader) {
    const QString now = db_.Engine().NowSeconds();
    // Taken when nobody holds it, or the holder's lease ran out; the statement decides alone,
    // so two runs that claim one reader at once cannot both win.
    if (!claimsNameTheirProcess_) {
        return db_.Execute(
            QStringLiteral("INSERT INTO %1 (reader, holder, program, expires) VALUES (?, ?, ?, "
                           "%2 + %3) ON CONFLICT (reader) DO UPDATE SET holder = "
                           "excluded.holder, program = excluded.program, expires = "
                           "excluded.expires WHERE %1.expires < %2 OR %1.holder = "
                           "excluded.holder OR ? <> 0")
                .arg(ClaimsTable(), now)
                .arg(kLeaseSeconds),
            {reader, holder_, program_, holdsSite_ ? 1 : 0});
    }
    return db_.Execute(
        QStringLiteral("INSERT INTO %1 (reader, holder, program, expires, host, pid, "
                       "process_start) VALUES (?, ?, ?, %2 + %3, ?, ?, ?) ON CONFLICT (reader) DO "
                       "UPDATE SET holder = excluded.holder, program = excluded.program, expires "
                       "= excluded.expires, host = excluded.host, pid = excluded.pid, "
                       "process_start = excluded.process_start WHERE %1.expires < %2 OR "
                       "%1.holder = excluded.holder OR ? <> 0")
            .arg(ClaimsTable(), now)
            .arg(kLeaseSeconds),
        {reader, holder_, program_, QSysInfo::machineHostName(), static_cast<qlonglong>(::getpid()),
         ThisProcessMark(), holdsSite_ ? 1 : 0});
}

ReaderClaims::Outcome ReaderClaims::Claim(const QString& reader) {
    int taken = TryClaim(reader);
    // A run of this host that is gone holds nothing: its claims are free at once, not after
    // their lease.
    if (taken == 0 && claimsNameTheirProcess_ && FreeClaimsOfTheGone(db_)) {
        taken = TryClaim(reader);
    }
    if (taken == 0) return Outcome::HeldElsewhere;
    held_.insert(reader);
    // Asked only once the claim is ours: a run that served it and released it before our
    // claim has written its time by then.
    const RowSet served = db_.Select(
        QStringLiteral("SELECT 1 FROM %1 WHERE reader = ? AND program = ? AND holder <> ? AND "
                       "served_at >= ?")
            .arg(ServedTable()),
        {reader, program_, holder_, runStart_});
    if (served.Count() == 0) return Outcome::Taken;
    Release(reader, false);
    return Outcome::ServedElsewhere;
}

bool ReaderClaims::WatchLetGo(const QString& reader) {
    const RowSet watch = db_.Select(
        QStringLiteral("SELECT state, watcher FROM %1 WHERE reader = ? AND expires > %2%3")
            .arg(WatchTable(), db_.Engine().NowSeconds(), db_.Engine().LatestRowsSuffix()),
        {reader});
    if (watch.Count() == 0 || watch.Text(QStringLiteral("state")) != WatchBook::kWatching) {
        return true;
    }
    // A watch of this host that is gone holds no link to let go of.
    return watchesNameTheirProcess_ && WatchGone(db_, watch.Text(QStringLiteral("watcher")));
}

void ReaderClaims::Release(const QString& reader, bool served) {
    held_.erase(reader);
    try {
        ReleaseOn(db_, reader, program_, holder_, served);
    } catch (const std::exception&) {
        unreleased_[reader] = served;
    }
}

void ReaderClaims::ReleaseOn(SiteDatabase& db, const QString& reader, const QString& program,
                             const QString& holder, bool served) {
    // Within a transaction of the caller's (the releases of several readers at once), the
    // statements are its own: it commits them or takes them back.
    if (db.InTransaction()) {
        ReleaseStatements(db, reader, program, holder, served);
        return;
    }
    try {
        db.BeginTransaction();
        ReleaseStatements(db, reader, program, holder, served);
        db.Commit();
    } catch (const std::exception&) {
        try {
            db.Rollback();
        } catch (const std::exception&) {
            // The connection is gone; so is the transaction.
        }
        throw;
    }
}

void ReaderClaims::ReleaseStatements(SiteDatabase& db, const QString& reader,
                                     const QString& program, const QString& holder, bool served) {
    if (served) {
        db.Execute(QStringLiteral("INSERT INTO %1 (reader, program, holder, served_at) VALUES "
                                  "(?, ?, ?, %2) ON CONFLICT (reader, program) DO UPDATE SET "
                                  "holder = excluded.holder, served_at = excluded.served_at")
                       .arg(ServedTable(), db.Engine().NowSeconds()),
                   {reader, program, holder});
    }
    db.Execute(QStringLiteral("DELETE FROM %1 WHERE reader = ? AND holder = ?").arg(ClaimsTable()),
               {reader, holder});
}

// A run whose session was lost (a server restart, a session an administrator ended) is over
// with the readers it claimed: a new session gives them up, so that the next run need not wait
// for their leases. A restarting server takes a few seconds to accept sessions again; one out
// of reach for longer leaves the claims to their leases. Only this run's own claims go; one
// another run took over meanwhile stays.
void ReaderClaims::ReleaseUnreleased() {
    // A run that holds a whole site file takes over any claim left there, so one left by this
    // run holds up nobody.
    if (unreleased_.empty() || holdsSite_) return;
    QElapsedTimer waited;
    waited.start();
    while (true) {
        try {
            SiteDatabase fresh(db_.Address());
            for (const auto& [reader, served] : unreleased_) {
                ReleaseOn(fresh, reader, program_, holder_, served);
            }
            break;
        } catch (const std::exception&) {
            if (waited.elapsed() >= kReleaseRetryMs) break;
            QThread::msleep(500);
        }
    }
    unreleased_.clear();
}

void ReaderClaims::Renew() {
    if (held_.empty()) return;
    const int renewed = db_.Execute(
        QStringLiteral("UPDATE %1 SET expires = %2 + %3 WHERE holder = ?")
            .arg(ClaimsTable(), db_.Engine().NowSeconds())
            .arg(kLeaseSeconds),
        {holder_});
    if (renewed < static_cast<int>(held_.size())) {
        throw DatabaseError(
            QStringLiteral("the run's claim on a reader ran out before it could be renewed")
                .toStdString());
    }
}

WatchBook::WatchBook(SiteDatabase& db, QString watcher, double leaseSeconds)
    : db_(db), watcher_(std::move(watcher)), leaseSeconds_(leaseSeconds) {
    MakeTablesWhenMissing(db_);
    claimsNameTheirProcess_ = NamesItsProcess(db_, kReaderClaimsSchema);
    watchesNameTheirProcess_ = NamesItsProcess(db_, kLiveWatchesSchema);
    // A watch restarted after its predecessor on this host was killed takes its readers at
    // once.
    EndLeasesOfTheGone();
    Join();
}

WatchBook::~WatchBook() {
    try {
        db_.Execute(QStringLiteral("DELETE FROM %1 WHERE watcher = ?").arg(WatchTable()),
                    {watcher_});
        db_.Execute(QStringLiteral("DELETE FROM %1 WHERE watcher = ?").arg(UnreachableTable()),
                    {watcher_});
        db_.Execute(QStringLiteral("DELETE FROM %1 WHERE watcher = ?").arg(LiveWatchesTable()),
                    {watcher_});
    } catch (const std::exception&) {
        // The rows' lease runs out by itself.
    }
}

QString WatchBook::Describe(const QString& watcher) {
    // The last part of a holder text only tells two of one process apart.
    const qsizetype cut = watcher.lastIndexOf(QStringLiteral(", "));
    return cut > 0 ? watcher.left(cut) : watcher;
}

void WatchBook::Join() {
    const QString now = db_.Engine().NowSeconds();
    const QVariantList values{watcher_, QSysInfo::machineHostName(),
                              static_cast<qlonglong>(::getpid()), leaseSeconds_};
    if (!watchesNameTheirProcess_) {
        db_.Execute(
            QStringLiteral("INSERT INTO %1 (watcher, host, pid, started, expires) VALUES (?, "
                           "?, ?, %2, %2 + ?) ON CONFLICT (watcher) DO UPDATE SET expires = "
                           "excluded.expires")
                .arg(LiveWatchesTable(), now),
            values);
        return;
    }
    db_.Execute(QStringLiteral("INSERT INTO %1 (watcher, host, pid, started, expires, "
                               "process_start) VALUES (?, ?, ?, %2, %2 + ?, ?) ON CONFLICT "
                               "(watcher) DO UPDATE SET expires = excluded.expires")
                    .arg(LiveWatchesTable(), now),
                values + QVariantList{ThisProcessMark()});
}

// Its lease ends now, as if it had run out: the watches take its readers as they take those of
// any watch that died, telling whose they were.
void WatchBook::EndLeasesOfTheGone() {
    if (!watchesNameTheirProcess_) return;
    const QString now = db_.Engine().NowSeconds();
    std::set<QString> gone;
    db_.SelectEach(QStringLiteral("SELECT watcher, pid, process_start FROM %1 WHERE host = ? AND "
                                  "process_start IS NOT NULL AND watcher <> ? AND expires > %2")
                       .arg(LiveWatchesTable(), now),
                   {QSysInfo::machineHostName(), watcher_}, [&](const QVariantList& row) {
                       if (ProcessGone(QSysInfo::machineHostName(), row[1], row[2]))
                           gone.insert(row[0].toString());
                   });
    for (const QString& watcher : gone) {
        for (const QString& table : {WatchTable(), LiveWatchesTable()}) {
            db_.Execute(QStringLiteral("UPDATE %1 SET expires = %2 WHERE watcher = ? AND expires "
                                       "> %2")
                            .arg(table, now),
                        {watcher});
        }
    }
}

std::set<QString> WatchBook::HeldByRuns() {
    const QString now = db_.Engine().NowSeconds();
    std::set<QString> held;
    if (!claimsNameTheirProcess_) {
        db_.SelectEach(
            QStringLiteral("SELECT reader FROM %1 WHERE expires > %2").arg(ClaimsTable(), now), {},
            [&](const QVariantList& row) { held.insert(row[0].toString()); });
        return held;
    }
    // The claims of a run of this host that is gone are free: they go, so that the watch may
    // take the readers back at once.
    GoneHolders holders;
    db_.SelectEach(QStringLiteral("SELECT holder, host, pid, process_start, reader FROM %1 WHERE "
                                  "expires > %2")
                       .arg(ClaimsTable(), now),
                   {}, [&](const QVariantList& row) {
                       if (!holders.Gone(row)) held.insert(row[4].toString());
                   });
    for (const QString& holder : holders.Holders()) FreeClaimsOf(db_, holder);
    return held;
}

WatchShare WatchBook::Read() {
    const QString now = db_.Engine().NowSeconds();
    WatchShare share;
    db_.SelectEach(QStringLiteral("SELECT reader, watcher, state, CASE WHEN expires > %2 THEN 1 "
                                  "ELSE 0 END FROM %1")
                       .arg(WatchTable(), now),
                   {}, [&](const QVariantList& row) {
                       share.rows.push_back({row[0].toString(), row[1].toString(),
                                             row[2].toString(), row[3].toInt() != 0});
                   });
    db_.SelectEach(
        QStringLiteral("SELECT watcher FROM %1 WHERE expires > %2").arg(LiveWatchesTable(), now),
        {}, [&](const QVariantList& row) { share.liveWatches.insert(row[0].toString()); });
    db_.SelectEach(QStringLiteral("SELECT reader, watcher FROM %1 WHERE since > %2 - %3")
                       .arg(UnreachableTable(), now)
                       .arg(kForgetUnreachableSeconds),
                   {}, [&](const QVariantList& row) {
                       share.unreachable[row[0].toString()].insert(row[1].toString());
                   });
    return share;
}

bool WatchBook::Take(const QString& reader) {
    const QString now = db_.Engine().NowSeconds();
    // Another watch's row stands while its lease runs, unless that watch offers the reader.
    const int taken = db_.Execute(
        QStringLiteral("INSERT INTO %1 (reader, watcher, state, expires) SELECT ?, ?, "
                       "'watching', %3 + ? WHERE NOT EXISTS (SELECT 1 FROM %2 WHERE reader = ? "
                       "AND expires > %3) ON CONFLICT (reader) DO UPDATE SET watcher = "
                       "excluded.watcher, state = excluded.state, expires = excluded.expires "
                       "WHERE %1.watcher = excluded.watcher OR %1.expires <= %3 OR %1.state IN "
                       "('offered', 'unreachable')")
            .arg(WatchTable(), ClaimsTable(), now),
        {reader, watcher_, leaseSeconds_, reader});
    if (taken == 0) return false;
    // A run claims first and then reads the watch's row. Asked again after the row is
    // written: a claim that the statement above could not see yet shows here, and then the
    // run may have read the row before it was written and gone on; so the watch stays away.
    const RowSet claimed =
        db_.Select(QStringLiteral("SELECT 1 FROM %1 WHERE reader = ? AND expires > %2")
                       .arg(ClaimsTable(), now),
                   {reader});
    if (claimed.Count() == 0) return true;
    LetGo(reader);
    return false;
}

void WatchBook::LetGo(const QString& reader) {
    db_.Execute(QStringLiteral("UPDATE %1 SET state = 'released' WHERE reader = ? AND watcher = ?")
                    .arg(WatchTable()),
                {reader, watcher_});
}

void WatchBook::Offer(const QString& reader, const QString& state, double seconds) {
    const QString now = db_.Engine().NowSeconds();
    if (state == kUnreachable) MarkUnreachable(reader);
    db_.Execute(QStringLiteral("UPDATE %1 SET state = ?, expires = %2 + ? WHERE reader = ? AND "
                               "watcher = ?")
                    .arg(WatchTable(), now),
                {state, seconds, reader, watcher_});
}

void WatchBook::MarkUnreachable(const QString& reader) {
    db_.Execute(QStringLiteral("INSERT INTO %1 (reader, watcher, since) VALUES (?, ?, %2) ON "
                               "CONFLICT (reader, watcher) DO UPDATE SET since = excluded.since")
                    .arg(UnreachableTable(), db_.Engine().NowSeconds()),
                {reader, watcher_});
}

void WatchBook::Reached(const QString& reader) {
    db_.Execute(
        QStringLiteral("DELETE FROM %1 WHERE reader = ? AND watcher = ?").arg(UnreachableTable()),
        {reader, watcher_});
}

std::set<QString> WatchBook::Renew() {
    EndLeasesOfTheGone();
    const QString now = db_.Engine().NowSeconds();
    // A watch that was taken for dead (its lease ran out) joins again.
    if (db_.Execute(QStringLiteral("UPDATE %1 SET expires = %2 + ? WHERE watcher = ?")
                        .arg(LiveWatchesTable(), now),
                    {leaseSeconds_, watcher_}) == 0) {
        Join();
    }
    // Only rows still its own: one another watch took after the lease ran out stays theirs.
    db_.Execute(QStringLiteral("UPDATE %1 SET expires = %2 + ? WHERE watcher = ? AND state IN "
                               "('watching', 'released')")
                    .arg(WatchTable(), now),
                {leaseSeconds_, watcher_});
    std::set<QString> held;
    db_.SelectEach(QStringLiteral("SELECT reader FROM %1 WHERE watcher = ? AND state IN "
                                  "('watching', 'released')")
                       .arg(WatchTable()),
                   {watcher_}, [&](const QVariantList& row) { held.insert(row[0].toString()); });
    // What dead watches left: their own rows and marks.
    db_.Execute(
        QStringLiteral("DELETE FROM %1 WHERE expires < %2 - ?").arg(LiveWatchesTable(), now),
        {leaseSeconds_});
    db_.Execute(QStringLiteral("DELETE FROM %1 WHERE since < %2 - %3")
                    .arg(UnreachableTable(), now)
                    .arg(kForgetUnreachableSeconds));
    return held;
}

}  // namespace site
