#include "sitedb_run.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include "batch/sitedatabase.h"
#include "sitedb/siteaccess.h"

namespace sitedb::testing {

QStringList ToolRun::OutLines() const {
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ToolRun::ErrLines() const {
    return err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<QStringList> QueryRows(const QString& dbPath, const QString& sql) {
    batch::SiteDatabase db(dbPath);
    QList<QStringList> rows;
    for (batch::RowSet set = db.Select(sql); !set.Eof(); set.Next()) {
        QStringList cells;
        for (const QString& column : set.Columns()) cells << CellText(set.Field(column));
        rows << cells;
    }
    return rows;
}

ToolRun RunSitedb(const QStringList& arguments, const QString& directory,
                  const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(QDir(QCoreApplication::applicationDirPath()).filePath("sitedb"));
    process.setArguments(arguments);
    process.setWorkingDirectory(directory);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    ToolRun run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

}  // namespace sitedb::testing

namespace sitedb::testing {

QProcessEnvironment OfflineLookups(const QStringList& hosts) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OFFLINE_RESOLVER));
    environment.insert(QStringLiteral("ROBUSTNESS_HOSTS"), hosts.join(QLatin1Char('\n')));
    return environment;
}

}  // namespace sitedb::testing
