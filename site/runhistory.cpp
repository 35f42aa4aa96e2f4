/*
 * Keeps the history of program runs in two tables, one row per run and one per reader visit, and
 * reads it back. The constructor inserts the run's row and holds the key the database returns,
 * under which the later calls write. VisitStarted remembers the row order value of each new visit
 * row; VisitEnded looks it up to choose between completing that row and inserting a whole one.
 * Tables without the process column still work, since writing and querying both ask for it first.
 */
#include "runhistory.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>
#include <QSysInfo>

#include "cardlink/datetime.h"
#include "site/processmark.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"

namespace site {

namespace {

// The columns of reader_visits that hold a program's counts.
bool IsVisitCount(const QString& column) {
    // The match is exact, case included. These names end up in the SQL text of VisitEnded, so a
    // new count has to be listed here as well as in the table.
    static const QStringList counts{"reported", "read",    "stored", "duplicates",
                                    "invalid",  "cleared", "cards",  "blocks"};
    return counts.contains(column);
}

// The one value an INSERT ... RETURNING gives back.
QVariant Returned(const SiteDatabase& db, const QString& sql, const QVariantList& values) {
    QVariantList returned;
    // The callback keeps the last row handed to it; with no row at all the list stays empty and
    // the size check below raises.
    db.SelectEach(sql, values, [&returned](const QVariantList& row) { returned = row; });
    if (returned.size() != 1) throw DatabaseError("the database returned no key for the new row");
    return returned[0];
}

// Whether the runs table has the column of the run's process (one made before it has not).
bool KeepsRunProcess(const SiteDatabase& db) {
    return db.Columns(QLatin1String(kRunsTable.name))
        .contains(QLatin1String(kRunsLaterColumns[0].name), Qt::CaseInsensitive);
}

}  // namespace

QString HistoryTimeNow() {
    return QDateTime::currentDateTime().toString(cardlink::kRecTimeFormat);
}

std::map<QString, double> LastServed(const SiteDatabase& db, const QString& program) {
    std::map<QString, double> served;
    // The times are text with the year first, so max() on them picks the latest visit of each
    // address and port.
    db.SelectEach(QStringLiteral("SELECT v.ipaddr, v.ipport, max(v.ended) FROM reader_visits v "
                                 "JOIN runs r ON r.run_id = v.run_id WHERE v.outcome = 'done' "
                                 "AND r.program = ? GROUP BY v.ipaddr, v.ipport"),
                  {program}, [&served](const QVariantList& row) {
                      const QDateTime at = QDateTime::fromString(
                          row[2].toString(), cardlink::kRecTimeFormat);
                      // A group whose visits have no end time gives Null, which reads as an
                      // invalid date: that reader gets no entry rather than a time of 0.
                      if (!at.isValid()) return;
                      served[row[0].toString() + QLatin1Char('\n') + row[1].toString()] =
                          static_cast<double>(at.toSecsSinceEpoch());
                  });
    return served;
}

QString RunProcessColumn(const SiteDatabase& db) {
    // The alias gives the result the same column name either way, so a caller can read it by name.
    return KeepsRunProcess(db) ? QStringLiteral("process_start")
                               : QStringLiteral("NULL AS process_start");
}

bool RunEndedAbnormally(const QVariant& ended, const QVariant& host, const QVariant& pid,
                        const QVariant& processStart) {
    // A run with an end time is settled by that alone; its process is not looked up.
    return ended.isNull() && ProcessGone(host, pid, processStart);
}

bool RunHistory::KeptBy(const SiteDatabase& db) {
    return db.HasTable(QString::fromLatin1(kRunsTable.name)) &&
           db.HasTable(QString::fromLatin1(kReaderVisitsTable.name));
}

RunHistory::RunHistory(SiteDatabase& db, const QString& program, int readers) : db_(db) {
    // Columns and values pair up by position, so whatever is added to one list must be added to
    // the other at the same place.
    QStringList columns{QStringLiteral("program"), QStringLiteral("host"), QStringLiteral("pid"),
                        QStringLiteral("started"), QStringLiteral("readers")};
    QVariantList values{program, QSysInfo::machineHostName(), QCoreApplication::applicationPid(),
                        HistoryTimeNow(), readers};
    if (KeepsRunProcess(db_)) {
        columns << QStringLiteral("process_start");
        values << ThisProcessMark();
    }
    runId_ = Returned(db_,
                      InsertSql(kRunsTable, columns) +
                          QStringLiteral(" RETURNING %1").arg(QuotedName("run_id")),
                      values)
                 .toLongLong();
}

void RunHistory::VisitStarted(int row, const QVariant& ipaddr, const QVariant& ipport) {
    // The entry is made only once the insert has returned its key. If the insert raises,
    // VisitEnded finds nothing for this row and writes it whole.
    visits_[row] = Returned(
        db_,
        QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5) VALUES (?, ?, ?, ?) RETURNING %6")
            .arg(QuotedName(kReaderVisitsTable.name), QuotedName("run_id"), QuotedName("ipaddr"),
                 QuotedName("ipport"), QuotedName("started"), db_.Engine().RowOrderColumn()),
        {runId_, ipaddr, ipport, HistoryTimeNow()});
}

void RunHistory::VisitEnded(int row, const QVariant& ipaddr, const QVariant& ipport,
                            const VisitEnd& end) {
    // Taken once, so that a visit that never started gets equal start and end times.
    const QString now = HistoryTimeNow();
    QStringList columns{QStringLiteral("ended"), QStringLiteral("outcome"),
                        QStringLiteral("message")};
    QVariantList values{now, end.outcome, end.message};
    // Names are checked before anything is written: an unknown one raises with the table and
    // visits_ unchanged.
    for (const auto& [column, value] : end.counts) {
        // The names come from the programs, never from outside; one the table lacks is a
        // program's fault.
        if (!IsVisitCount(column)) {
            throw DatabaseError(
                QStringLiteral("reader_visits has no count %1").arg(column).toStdString());
        }
        columns << column;
        values << value;
    }
    const auto begun = visits_.find(row);
    if (begun == visits_.end()) {
        columns << QStringLiteral("run_id") << QStringLiteral("ipaddr") << QStringLiteral("ipport")
                << QStringLiteral("started");
        values << runId_ << ipaddr << ipport << now;
        QStringList quoted;
        for (const QString& column : columns) quoted << QuotedName(column.toLatin1().constData());
        // One placeholder per column: with two counts there are 3 + 2 + 4 = 9 of each.
        db_.Execute(
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                .arg(QuotedName(kReaderVisitsTable.name), quoted.join(QLatin1String(", ")),
                     QStringList(columns.size(), QStringLiteral("?")).join(QLatin1String(", "))),
            values);
        return;
    }
    QStringList assignments;
    for (const QString& column : columns) {
        assignments << QuotedName(column.toLatin1().constData()) + QStringLiteral(" = ?");
    }
    // The row's key goes last because the WHERE placeholder follows those of SET: with two counts,
    // five assignments and then the key.
    values << begun->second;
    db_.Execute(QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                    .arg(QuotedName(kReaderVisitsTable.name), assignments.join(QLatin1String(", ")),
                         db_.Engine().RowOrderColumn()),
                values);
    // Reached only when the update succeeded; after a failure the entry remains, so a repeated
    // call still updates the same row.
    visits_.erase(begun);
}

void RunHistory::RunEnded(int status, int done, int stopped, int skipped) {
    db_.Execute(QStringLiteral("UPDATE %1 SET %2 = ?, %3 = ?, %4 = ?, %5 = ?, %6 = ? WHERE %7 = ?")
                    .arg(QuotedName(kRunsTable.name), QuotedName("ended"), QuotedName("status"),
                         QuotedName("done"), QuotedName("stopped"), QuotedName("skipped"),
                         QuotedName("run_id")),
                {HistoryTimeNow(), status, done, stopped, skipped, runId_});
}

}  // namespace site
