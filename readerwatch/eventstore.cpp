#include "eventstore.h"

#include <unistd.h>
#include <QSysInfo>

#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/sitemove.h"
#include "site/siteschema.h"

namespace readerwatch {

namespace {

const QVariant kNull;

}  // namespace

QVariantList EventRow(const WatchEvent& event) {
    QVariantList row{ReceivedText(event.received), event.reader,
                     QString::fromLatin1(KindName(event.kind))};
    // Each case adds seven values to the three above, so a row has ten whatever its kind. One
    // value fewer would shift the watch's own values into the wrong columns.
    switch (event.kind) {
        case EventKind::Card:
            row << event.port << event.card
                << (event.stamp == 0 ? kNull : QVariant(StampText(event.stamp)))
                << (event.mode < 0 ? kNull : QVariant(static_cast<int>(event.mode)))
                << (event.offline ? 1 : 0) << kNull << kNull;
            break;
        case EventKind::Bypass:
            row << event.port << kNull << kNull << kNull << kNull << event.state << kNull;
            break;
        case EventKind::Powerup:
            row << event.port << kNull << kNull << kNull << kNull << kNull << kNull;
            break;
        case EventKind::Connected:
        case EventKind::Lost:
            row << kNull << kNull << kNull << kNull << kNull << kNull << event.reason;
            break;
    }
    return row;
}

EventStore::EventStore(site::SiteDatabase& db) : db_(db) {
    const site::TableSchema& table = site::kEventsTable;
    const QString name = QString::fromLatin1(table.name);
    if (!db_.HasTable(name)) {
        // The engine's own spelling: a server names the columns in lower case, as every
        // statement that writes them does.
        db_.Execute(db_.Engine().CreateTableSql(table));
    }
    // Read after the creation, so that a new table goes through the same check as an old one.
    const QStringList have = db_.Columns(name);
    QStringList columns = site::ColumnNames(table);
    for (const QString& column : columns) {
        if (!have.contains(column, Qt::CaseInsensitive)) {
            throw site::DatabaseError(
                QStringLiteral("table events has no column %1").arg(column).toStdString());
        }
    }
    // In the order of the later columns: WATCH_HOST, WATCH_PID.
    const QVariantList watch{QSysInfo::machineHostName(), static_cast<qlonglong>(::getpid())};
    const QStringList later = site::LaterColumnNames(table);
    for (qsizetype i = 0; i < later.size(); ++i) {
        // Skips the column and its value together: a table with only WATCH_PID gets only the pid.
        if (!have.contains(later[i], Qt::CaseInsensitive)) continue;
        columns << later[i];
        watchValues_ << watch.value(i);
    }
    insertSql_ = site::InsertSql(table, columns);
}

std::optional<QString> EventStore::Write(const std::vector<WatchEvent>& events) {
    if (events.empty()) return std::nullopt;
    db_.BeginWrite();
    try {
        // Within the transaction: on a file the copy's mark either came before it or waits for
        // it, so that no row lands in a site already moved.
        if (std::optional<QString> moved = site::WhyMoved(db_)) {
            db_.Rollback();
            return moved;
        }
        {
            site::SiteDatabase::Statement insert = db_.Prepare(insertSql_);
            for (const WatchEvent& event : events) insert.Execute(EventRow(event) + watchValues_);
        }
        db_.Commit();
    } catch (...) {
        // The refusal is what the caller needs to hear; a rollback that fails as well (the
        // transaction already gone) adds nothing to it.
        try {
            db_.Rollback();
        } catch (const site::DatabaseError&) {
        }
        throw;
    }
    return std::nullopt;
}

}  // namespace readerwatch
