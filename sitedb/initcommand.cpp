#include <QFile>
#include <memory>
#include <vector>

#include "batch/sitedatabase.h"
#include "batch/siteschema.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"

namespace sitedb {

namespace {

void CreateTables(batch::SiteDatabase& db) {
    db.BeginTransaction();
    for (const QString& statement : batch::NewSiteSql()) db.Execute(statement);
    db.Commit();
}

int RunInit(const Invocation& invocation, Console& console) {
    const QString& path = invocation.dbPath;
    if (QFile::exists(path)) {
        throw SiteError(QStringLiteral("%1 already exists; init never overwrites a file")
                            .arg(path)
                            .toStdString());
    }
    std::unique_ptr<batch::SiteDatabase> db;
    try {
        db = batch::SiteDatabase::CreateFile(path);
    } catch (const batch::DatabaseError& error) {
        throw SiteError(error.what());
    }
    try {
        CreateTables(*db);
    } catch (...) {
        // A file without its tables would pass for a site database later.
        db.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QLatin1String(suffix));
        throw;
    }
    console.out << "created " << path
                << " with the tables readers, records, access, invalid_records and events\n";
    return 0;
}

// Sites made before LogHarvest kept invalid records, or before readerwatch stored events, lack
// those tables; everything else of the site is left as it is. A table of another shape fails
// the upgrade before anything is added.
int RunUpgrade(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath);
    std::vector<const batch::TableSchema*> missing;
    for (const batch::TableSchema* table : {&batch::kInvalidRecordsTable, &batch::kEventsTable}) {
        const QString name = QString::fromLatin1(table->name);
        if (db->HasTable(name)) {
            RequireTable(*db, name, batch::ColumnNames(*table));
        } else {
            missing.push_back(table);
        }
    }
    if (missing.empty()) {
        console.out << invocation.dbPath << " is up to date\n";
        return 0;
    }
    db->BeginTransaction();
    for (const batch::TableSchema* table : missing) db->Execute(batch::CreateTableSql(*table));
    db->Commit();
    for (const batch::TableSchema* table : missing) {
        console.out << "added the table " << table->name << " to " << invocation.dbPath << '\n';
    }
    return 0;
}

}  // namespace

Command InitCommand() {
    return {
        QStringLiteral("init"),
        {},
        QStringLiteral("create a new, empty site database"),
        QStringLiteral(
            "Creates a new SQLite site database with the tables readers, records, access,\n"
            "invalid_records and events (where readerwatch --store keeps what it hears) and the\n"
            "index on records (RECTIME, CARDNO). A file that already exists is never touched:\n"
            "init then fails.\n"
            "\n"
            "The programs read the site database named logs.mdb beside their executable, so\n"
            "create it there: sitedb init --db /path/to/programs/logs.mdb\n"),
        RunInit,
    };
}

Command UpgradeCommand() {
    return {
        QStringLiteral("upgrade"),
        {},
        QStringLiteral("give an older site database the tables a new one has"),
        QStringLiteral(
            "Adds to an existing site database what sitedb init gives a new one and it lacks:\n"
            "the table events, where readerwatch --store keeps what the readers tell, and the\n"
            "table invalid_records, where LogHarvest keeps each record whose device time\n"
            "names no date before it clears a reader's log:\n"
            "\n"
            "  READER  the reader's ipaddr      CARDNO  the card number the bytes give\n"
            "  PAGE    the log page             MODE    the entry mode the bytes give\n"
            "  SLOT    its place on the page    READAT  when it was read (local time)\n"
            "  BYTES   the record's eight bytes as 16 hex digits\n"
            "\n"
            "No table, row or column already there is changed. A site that has the tables\n"
            "already is left alone (status 0); one whose invalid_records or events lacks a\n"
            "column fails.\n"),
        RunUpgrade,
    };
}

}  // namespace sitedb
