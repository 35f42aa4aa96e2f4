#include <QFile>
#include <exception>

#include "batch/sitedatabase.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"

namespace sitedb {

namespace {

// The tables both programs read and write, and the index LogHarvest's duplicate check looks
// records up by.
const char* const kSchema[] = {
    "CREATE TABLE readers (ipaddr TEXT, ipport TEXT, setclk INTEGER, download INTEGER, "
    "clrafter INTEGER, ahead INTEGER, \"offset\" REAL)",
    "CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT, MODE INTEGER)",
    "CREATE INDEX records_rectime_cardno ON records (RECTIME, CARDNO)",
    "CREATE TABLE access (ipaddr TEXT, CARDNO INTEGER, NAME TEXT)",
};

void CreateTables(const QString& path) {
    batch::SiteDatabase db(path);
    db.BeginTransaction();
    for (const char* statement : kSchema) db.Execute(QString::fromLatin1(statement));
    db.Commit();
}

int RunInit(const Invocation& invocation, Console& console) {
    const QString& path = invocation.dbPath;
    if (QFile::exists(path)) {
        throw SiteError(QStringLiteral("%1 already exists; init never overwrites a file")
                            .arg(path)
                            .toStdString());
    }
    try {
        batch::SiteDatabase::CreateFile(path);
    } catch (const batch::DatabaseError& error) {
        throw SiteError(error.what());
    }
    try {
        CreateTables(path);
    } catch (...) {
        // A file without its tables would pass for a site database later.
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QLatin1String(suffix));
        throw;
    }
    console.out << "created " << path << " with the tables readers, records and access\n";
    return 0;
}

}  // namespace

Command InitCommand() {
    return {
        QStringLiteral("init"),
        {},
        QStringLiteral("create a new, empty site database"),
        QStringLiteral(
            "Creates a new SQLite site database with the tables readers, records and access and\n"
            "the index on records (RECTIME, CARDNO). A file that already exists is never\n"
            "touched: init then fails.\n"
            "\n"
            "The programs read the site database named logs.mdb beside their executable, so\n"
            "create it there: sitedb init --db /path/to/programs/logs.mdb\n"),
        RunInit,
    };
}

}  // namespace sitedb
