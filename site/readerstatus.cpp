/*
 * Builds the status list in memory from three queries. The first lists the readers and fixes their
 * positions in an index by host and port; the second adds the stored counts, and the third replays
 * the telling visits in time order. Both later queries find their reader through that index, so
 * the sort that moves the readers has to come last.
 */
#include "readerstatus.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>

#include "cardlink/datetime.h"
#include "site/runhistory.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

// The newline keeps pairs apart that a colon would merge: host 'a:1' with port '2' and host 'a'
// with port '1:2' would both give 'a:1:2'.
QString Key(const QString& host, const QString& port) {
    return host + QLatin1Char('\n') + port;
}

}  // namespace

std::vector<ReaderStatus> ReadStatus(const SiteDatabase& db, const QString& program) {
    std::vector<ReaderStatus> readers;
    QHash<QString, std::size_t> index;
    db.SelectEach(QStringLiteral("SELECT ipaddr, ipport FROM readers ORDER BY ") + db.RowOrder(),
                  {}, [&](const QVariantList& row) {
                      // A row without a host is left out, while a null port is kept and reads as
                      // an empty text.
                      if (row[0].isNull()) return;
                      ReaderStatus reader;
                      reader.host = row[0].toString();
                      reader.port = row[1].toString();
                      const QString key = Key(reader.host, reader.port);
                      if (index.contains(key)) return;
                      // The size before the push is the new reader's position. Positions stay
                      // valid when the vector grows, where pointers would not.
                      index.insert(key, readers.size());
                      readers.push_back(reader);
                  });
    const QString since = QDateTime::currentDateTime()
                              .addDays(-kStoredDays)
                              .toString(cardlink::kRecTimeFormat);
    // A site without the run history has every reader unvisited.
    if (!RunHistory::KeptBy(db)) return readers;
    // Visits that say nothing of the reader itself are passed over: another run served it,
    // or this one never came to it, or was stopped by hand.
    const QString ofProgram = program.isEmpty() ? QString() : QStringLiteral(" AND r.program = ?");
    // Goes with ofProgram: each place that text is put into a statement needs this list bound once
    // more, and both are empty together.
    const QVariantList programValue = program.isEmpty() ? QVariantList() : QVariantList{program};
    const QString telling = QStringLiteral("v.outcome IS NOT NULL AND v.outcome NOT IN ('skipped', "
                                           "'not reached', 'interrupted')") +
                            ofProgram;
    const auto each = [&](const QVariantList& row, auto use) {
        // Visits to a reader that is no longer listed find no entry and are dropped.
        const auto found = index.constFind(Key(row[0].toString(), row[1].toString()));
        if (found != index.constEnd()) use(readers[*found]);
    };
    // Every visit counts here: one that was interrupted, or stopped, stored what it stored.
    db.SelectEach(QStringLiteral("SELECT v.ipaddr, v.ipport, sum(v.stored) FROM reader_visits v "
                                 "JOIN runs r ON r.run_id = v.run_id WHERE v.started >= ?") +
                      ofProgram + QStringLiteral(" GROUP BY v.ipaddr, v.ipport"),
                  QVariantList{since} + programValue, [&](const QVariantList& row) {
                      each(row, [&](ReaderStatus& reader) { reader.stored = row[2].toLongLong(); });
                  });
    // What each reader's latest visits say, oldest first, from its last visit that went well
    // on: the visits before that one say nothing of now.
    const QString order = db.Engine().RowOrderColumn();
    // The left join keeps readers without a 'done' visit: served is null for them and all their
    // telling visits come through. The program condition stands in the subquery and again in the
    // outer WHERE, hence its value is bound twice.
    db.SelectEach(
        QStringLiteral("SELECT v.ipaddr, v.ipport, v.started, v.outcome, v.message, r.program "
                       "FROM reader_visits v JOIN runs r ON r.run_id = v.run_id LEFT JOIN (SELECT "
                       "v.ipaddr, v.ipport, max(v.started) AS served FROM reader_visits v JOIN "
                       "runs r ON r.run_id = v.run_id WHERE v.outcome = 'done'%1 GROUP BY "
                       "v.ipaddr, v.ipport) s ON s.ipaddr = v.ipaddr AND s.ipport = v.ipport "
                       "WHERE %2 AND (s.served IS NULL OR v.started >= s.served) ORDER BY "
                       "v.started, v.%3")
            .arg(ofProgram, telling, order),
        programValue + programValue, [&](const QVariantList& row) {
            each(row, [&](ReaderStatus& reader) {
                const QString started = row[2].toString();
                const QString outcome = row[3].toString();
                reader.visited = true;
                reader.program = row[5].toString();
                reader.outcome = outcome;
                reader.message = row[4].toString();
                // Each row overwrites the one before, so the latest visit's outcome stays. Done at
                // 08:00, then failures at 09:00 and 10:00, leave lastServed 08:00 and failingSince
                // 09:00. The reset matters when a failure with the same start time sorts before
                // the 'done' visit.
                if (outcome == QLatin1String("done")) {
                    reader.lastServed = started;
                    reader.failingSince.reset();
                } else if (!reader.failingSince) {
                    reader.failingSince = started;
                }
            });
        });
    std::stable_sort(readers.begin(), readers.end(), ReaderStatus::NeedsAttentionBefore);
    return readers;
}

}  // namespace site
