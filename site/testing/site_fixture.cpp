/*
 * Sets up a throwaway site for a test, fills and reads its tables, and runs a program against it.
 * The constructor makes the temporary directory, the server database if asked for, and the copy of
 * the program; CreateDatabase then has to make the tables before rows can go in. Whether server_
 * is set decides where statements go: to the server, or to logs.mdb through a short-lived
 * connection. Both forms of Run end in RunAndSignal, which turns an event loop until the program
 * ends or the time limit passes, then packs its output into a RunResult.
 */
#include "site_fixture.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <utility>

#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/pg_database.h"

namespace site::testing {

namespace {

// Opens logs.mdb for one call and closes it again, so that the program under test never finds
// the file held by the test.
void WithDatabase(const QString& path, const std::function<void(QSqlDatabase&)>& use) {
    static std::atomic<int> counter{0};
    // Qt keeps connections in one table by name for the whole process, so a number that is never
    // handed out twice keeps nested or parallel calls from replacing each other's connection.
    const QString name = QStringLiteral("site-fixture-%1").arg(++counter);
    {
        // The inner block makes this handle go away before removeDatabase below; Qt warns that a
        // connection is still in use when a handle to it outlives that call.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            throw std::runtime_error("cannot open " + path.toStdString() + ": " +
                                     db.lastError().text().toStdString());
        }
        try {
            use(db);
        } catch (...) {
            db.close();
            throw;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

}  // namespace

QString LoopbackSpelling(int k) {
    // Zeros in front of an octet's digits leave its value alone (they make it octal), so the
    // last three octets can be padded independently, four ways each.
    const auto octet = [k](int place, const char* digit) {
        int width = k;
        // Dividing by 4 once per place drops the digits of the octets to the right: for k = 6,
        // place 0 keeps 6 % 4 = 2 zeros and place 1 has 6 / 4 = 1.
        for (int i = 0; i < place; ++i) width /= 4;
        return QString(width % 4, QLatin1Char('0')) + QLatin1String(digit);
    };
    return QStringLiteral("127.") + octet(2, "0") + QLatin1Char('.') + octet(1, "0") +
           QLatin1Char('.') + octet(0, "1");
}

// Copies the file and its log while the writer still holds them, lets the writer close, then puts
// the copies in place of what it left. The shared memory file is not copied, which is why none
// stands beside the result.
void LeaveLogWithoutSharedMemory(const QString& path, const QString& sql) {
    const QString log = path + QStringLiteral("-wal");
    const QString keptFile = path + QStringLiteral(".kept");
    const QString keptLog = path + QStringLiteral(".kept-wal");
    {
        SiteDatabase writer(path);
        // Without this SQLite may checkpoint by itself once the log is long enough, and the commit
        // of a large sql would then be in the file as well as in the log. It has to come before
        // sql runs.
        writer.Execute(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
        writer.Execute(sql);
        // Taken while the writer is open: the commit is in the log alone.
        if (!QFile::copy(path, keptFile) || !QFile::copy(log, keptLog)) {
            throw std::runtime_error("cannot copy " + path.toStdString() + " and its log");
        }
    }
    // The last connection to close copied the log into the file and removed it.
    if (QFile::exists(log) || !QFile::remove(path) || !QFile::rename(keptFile, path) ||
        !QFile::rename(keptLog, log)) {
        throw std::runtime_error("cannot put back " + path.toStdString() + " and its log");
    }
}

const char* EngineName(SiteEngine engine) {
    return engine == SiteEngine::PostgreSQL ? "PostgreSQL" : "SQLite";
}

// The colon and space belong to what is matched, so the prefix "status" takes "status: done" as
// "done" but passes over "statuses: 2". Order and duplicates are kept.
QStringList RunResult::Lines(const QString& prefix) const {
    const QString head = prefix + QStringLiteral(": ");
    QStringList found;
    for (const QString& line : stderrLines) {
        if (line.startsWith(head)) found << line.mid(head.size());
    }
    return found;
}

SiteFixture::SiteFixture(const QString& programName, SiteEngine engine)
    : programName_(programName), engine_(engine) {
    if (!dir_.isValid()) throw std::runtime_error("cannot make a temporary directory");
    if (engine_ == SiteEngine::PostgreSQL) server_ = std::make_unique<PostgresDatabase>();
    // A site without a program stops here, after its directory and any server database exist, so
    // the database methods work but there is nothing for Run to start.
    if (programName.isEmpty()) return;
    const QString source = QDir(QCoreApplication::applicationDirPath()).filePath(programName);
    if (!QFile::copy(source, ProgramPath())) {
        throw std::runtime_error("cannot copy " + source.toStdString() + " (is it built?)");
    }
    // The copy is started directly by RunAndSignal, so it needs the execute permission of the
    // built program.
    QFile::setPermissions(ProgramPath(), QFile::permissions(source));
}

// Defined here because the header only declares PostgresDatabase, and unique_ptr needs the
// complete type to delete it.
SiteFixture::~SiteFixture() = default;

QString SiteFixture::DbPath() const {
    if (server_) return server_->Url();
    return QDir(Dir()).filePath(QStringLiteral("logs.mdb"));
}

QStringList SiteFixture::SiteArguments() const {
    if (server_) return {QStringLiteral("--db"), server_->Url()};
    return {};
}

QString SiteFixture::ProgramPath() const {
    return QDir(Dir()).filePath(programName_);
}

QStringList SiteFixture::SchemaSql() {
    return {
        QStringLiteral("CREATE TABLE readers (ipaddr TEXT, ipport TEXT, setclk INTEGER, "
                       "download INTEGER, clrafter INTEGER, ahead INTEGER, \"offset\" REAL)"),
        QStringLiteral("CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT, "
                       "MODE INTEGER)"),
        QStringLiteral("CREATE TABLE access (ipaddr TEXT, CARDNO INTEGER, NAME TEXT)"),
    };
}

void SiteFixture::CreateDatabase() const {
    if (!server_) {
        // No file exists before the first of these statements; SQLite creates it when Execute
        // opens the path.
        for (const QString& statement : SchemaSql()) Execute(statement);
        return;
    }
    // The file's schema has no invalid_records; neither has the server's here, so that the
    // programs behave alike on both.
    for (const QString& statement : site::MakePostgresEngine()->NewSiteSql()) {
        if (!statement.contains(QLatin1String("invalid_records"))) Execute(statement);
    }
}

void SiteFixture::Execute(const QString& sql, const QVariantList& values) const {
    if (server_) {
        server_->Execute(sql, values);
        return;
    }
    WithDatabase(DbPath(), [&](QSqlDatabase& db) {
        QSqlQuery query(db);
        // A failed prepare leaves ok false, so exec is skipped and lastError still tells why the
        // statement was refused. The values are bound by position, in the order of the question
        // marks.
        bool ok = query.prepare(sql);
        for (const QVariant& value : values) query.addBindValue(value);
        ok = ok && query.exec();
        if (!ok) {
            throw std::runtime_error(sql.toStdString() + ": " +
                                     query.lastError().text().toStdString());
        }
    });
}

// Builds the column list and the bound values in one pass, so that the two stay in step. With
// ipaddr and offset present it gives INSERT INTO readers ("ipaddr", "offset") VALUES (?, ?) and
// two values. A Null value still gets its column and is bound as Null.
std::pair<QString, QVariantList> ReaderInsert(const ReaderRow& row, const QStringList& present) {
    const std::pair<QString, QVariant> values[] = {
        {QStringLiteral("ipaddr"), row.ipaddr},     {QStringLiteral("ipport"), row.ipport},
        {QStringLiteral("setclk"), row.setclk},     {QStringLiteral("download"), row.download},
        {QStringLiteral("clrafter"), row.clrafter}, {QStringLiteral("ahead"), row.ahead},
        {QStringLiteral("offset"), row.offset},
    };
    QStringList columns;
    QVariantList bound;
    for (const auto& [column, value] : values) {
        if (!present.contains(column, Qt::CaseInsensitive)) continue;
        // The quotes are needed for offset, which is a reserved word in PostgreSQL. Quoted names
        // are not folded there, so the names in the table above have to stay in lower case.
        columns << QLatin1Char('"') + column + QLatin1Char('"');
        bound << value;
    }
    return {QStringLiteral("INSERT INTO readers (%1) VALUES (%2)")
                .arg(columns.join(QLatin1String(", ")),
                     QStringList(columns.size(), QStringLiteral("?")).join(QLatin1String(", "))),
            bound};
}

void SiteFixture::AddReader(const ReaderRow& row) const {
    // Only the columns the table has, so that tests can drop a column and still add rows.
    QStringList present;
    if (server_) {
        // Limited to the current schema, so that a readers table in another schema cannot add
        // columns this one lacks.
        for (const QVariantList& row : server_->Select(QStringLiteral(
                 "SELECT lower(column_name) FROM information_schema.columns WHERE table_name = "
                 "'readers' AND table_schema = current_schema()"))) {
            present << row[0].toString();
        }
    } else {
        WithDatabase(DbPath(), [&](QSqlDatabase& db) {
            const QSqlRecord shape = db.record(QStringLiteral("readers"));
            for (int i = 0; i < shape.count(); ++i) present << shape.fieldName(i).toLower();
        });
    }
    const auto [sql, values] = ReaderInsert(row, present);
    Execute(sql, values);
}

void SiteFixture::AddAccess(const QVariant& ipaddr, const QVariant& cardNo,
                            const QVariant& name) const {
    Execute(QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)"),
            {ipaddr, cardNo, name});
}

void SiteFixture::AddRecord(const RecordRow& row) const {
    Execute(QStringLiteral("INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
                           "VALUES (?, ?, ?, ?)"),
            {row.rectime, row.cardNo, row.reader, row.mode});
}

std::vector<RecordRow> SiteFixture::Records() const {
    std::vector<RecordRow> rows;
    if (server_) {
        // RECTIME as the server's text, never through a date-time of this host's zone.
        for (const QVariantList& row : server_->Select(QStringLiteral(
                 "SELECT CAST(rectime AS text), cardno, reader, mode FROM records ORDER BY "
                 "row_order"))) {
            // A Null comes out as an empty text or 0 here; a test that must tell Null from those
            // has to use Rows.
            rows.push_back(
                {row[0].toString(), row[1].toLongLong(), row[2].toString(), row[3].toInt()});
        }
        return rows;
    }
    WithDatabase(DbPath(), [&](QSqlDatabase& db) {
        QSqlQuery query(db);
        // Without an order SQL promises none; rowid stands in for the order of insertion, as
        // row_order does on the server.
        if (!query.exec(QStringLiteral(
                "SELECT RECTIME, CARDNO, READER, MODE FROM records ORDER BY rowid"))) {
            throw std::runtime_error(query.lastError().text().toStdString());
        }
        while (query.next()) {
            rows.push_back({query.value(0).toString(), query.value(1).toLongLong(),
                            query.value(2).toString(), query.value(3).toInt()});
        }
    });
    return rows;
}

std::vector<QStringList> SiteFixture::Rows(const QString& sql) const {
    std::vector<QStringList> rows;
    const auto add = [&rows](const QVariantList& values) {
        QStringList row;
        for (const QVariant& value : values) {
            row << (value.isNull() ? QStringLiteral("NULL") : value.toString());
        }
        rows.push_back(row);
    };
    if (server_) {
        for (const QVariantList& row : server_->Select(sql)) add(row);
        return rows;
    }
    WithDatabase(DbPath(), [&](QSqlDatabase& db) {
        QSqlQuery query(db);
        if (!query.exec(sql)) throw std::runtime_error(query.lastError().text().toStdString());
        while (query.next()) {
            QVariantList row;
            for (int i = 0; i < query.record().count(); ++i) row << query.value(i);
            add(row);
        }
    });
    return rows;
}

void SiteFixture::AddHistoryTables() const {
    if (server_) return;
    const std::unique_ptr<site::SiteEngine> engine = site::MakeSqliteEngine();
    // The tables go first because the indexes below are made on them.
    Execute(engine->CreateTableSql(site::kRunsTable));
    Execute(engine->CreateTableSql(site::kReaderVisitsTable));
    for (const QString& statement : engine->HistoryIndexesSql()) Execute(statement);
}

QProcessEnvironment SiteFixture::OffscreenEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

RunResult SiteFixture::Run(int timeLimitMs, const QProcessEnvironment& environment) const {
    return Run(QStringList(), timeLimitMs, environment);
}

RunResult SiteFixture::Run(const QStringList& arguments, int timeLimitMs,
                           const QProcessEnvironment& environment) const {
    // Signal 0 with an empty trigger means that no signal is sent.
    return RunAndSignal(arguments, QString(), 0, timeLimitMs, environment);
}

RunResult SiteFixture::RunAndSignal(const QStringList& arguments, const QString& trigger,
                                    int signal, int timeLimitMs,
                                    const QProcessEnvironment& environment) const {
    QProcess process;
    process.setProgram(ProgramPath());
    process.setArguments(SiteArguments() + arguments);
    process.setWorkingDirectory(Dir());
    process.setProcessEnvironment(environment);
    // A program that reads its standard input meets the end of it at once instead of waiting for
    // the test's terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    if (modifier_) process.setChildProcessModifier(modifier_);

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // Three things can end the wait: the time limit, the program's end, or an error such as a
    // failed start. The connections are made before start so that no early signal is missed.
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    // Read as it comes, so that the signal can go out at the line that asks for it.
    QByteArray errors;
    bool signalled = false;
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
        errors += process.readAllStandardError();
        if (signal == 0 || signalled || trigger.isEmpty()) return;
        // Searches all that has come so far, not just the newest piece, since a trigger may arrive
        // split over two reads. The signalled flag then keeps later output from sending the signal
        // again.
        if (QString::fromLocal8Bit(errors).contains(trigger)) {
            signalled = true;
            ::kill(static_cast<pid_t>(process.processId()), signal);
        }
    });
    process.start();
    limit.start(timeLimitMs);
    // A start that has already failed has used up its quit before the loop runs, and entering the
    // loop then would wait out the whole limit.
    if (process.state() != QProcess::NotRunning) loop.exec();

    RunResult result;
    // Still running means the limit ran out: finished stays false and exitCode stays -1. Waiting
    // after the kill lets the last output be collected below.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    } else {
        // The error is checked too because a program that never started still reports NormalExit.
        // One ended by a signal it does not handle counts as not finished.
        result.finished = process.exitStatus() == QProcess::NormalExit &&
                          process.error() != QProcess::FailedToStart;
        result.exitCode = process.exitCode();
    }
    // Takes what arrived after the last read; standard output was left in the process's buffer all
    // along and is read once below. Blank lines are dropped from both.
    errors += process.readAllStandardError();
    const QString output = QString::fromLocal8Bit(errors);
    result.stderrLines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    result.stdoutLines = QString::fromLocal8Bit(process.readAllStandardOutput())
                             .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return result;
}

}  // namespace site::testing
