#include "readerstatus.h"

#include <QDateTime>
#include <QHash>
#include <algorithm>

#include "site/runhistory.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace site {

namespace {

QString Key(const QString& host, const QString& port) {
    return host + QLatin1Char('\n') + port;
}

}  // namespace

std::vector<ReaderStatus> ReadStatus(const SiteDatabase& db, const QString& program) {
    std::vector<ReaderStatus> readers;
    QHash<QString, std::size_t> index;
    db.SelectEach(QStringLiteral("SELECT ipaddr, ipport FROM readers ORDER BY ") + db.RowOrder(),
                  {}, [&](const QVariantList& row) {
                      if (row[0].isNull()) return;
                      ReaderStatus reader;
                      reader.host = row[0].toString();
                      reader.port = row[1].toString();
                      const QString key = Key(reader.host, reader.port);
                      if (index.contains(key)) return;
                      index.insert(key, readers.size());
                      readers.push_back(reader);
                  });
    const QString since = QDateTime::currentDateTime()
                              .addDays(-kStoredDays)
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // A site without the run history has every reader unvisited.
    if (!RunHistory::KeptBy(db)) return readers;
    // Every ended visit, oldest first: what each reader's latest visits say.
    db.SelectEach(
        QStringLiteral("SELECT v.ipaddr, v.ipport, v.started, v.outcome, v.message, v.stored, "
                       "r.program FROM reader_visits v JOIN runs r ON r.run_id = v.run_id "
                       "WHERE v.outcome IS NOT NULL") +
            (program.isEmpty() ? QString() : QStringLiteral(" AND r.program = ?")) +
            QStringLiteral(" ORDER BY v.started, v.") + db.Engine().RowOrderColumn(),
        program.isEmpty() ? QVariantList() : QVariantList{program}, [&](const QVariantList& row) {
            const auto found = index.constFind(Key(row[0].toString(), row[1].toString()));
            if (found == index.constEnd()) return;
            ReaderStatus& reader = readers[*found];
            const QString started = row[2].toString();
            const QString outcome = row[3].toString();
            // Visits that say nothing of the reader itself: another run served it, or this
            // one never came to it, or was stopped by hand.
            if (outcome == QLatin1String("skipped") || outcome == QLatin1String("not reached") ||
                outcome == QLatin1String("interrupted")) {
                return;
            }
            reader.visited = true;
            reader.program = row[6].toString();
            reader.outcome = outcome;
            reader.message = row[4].toString();
            if (outcome == QLatin1String("done")) {
                reader.lastServed = started;
                reader.failingSince.reset();
            } else if (!reader.failingSince) {
                reader.failingSince = started;
            }
            if (started >= since) reader.stored += row[5].toLongLong();
        });
    std::stable_sort(readers.begin(), readers.end(), ReaderStatus::NeedsAttentionBefore);
    return readers;
}

}  // namespace site
