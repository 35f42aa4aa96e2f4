#include "pg_database.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <iostream>
#include <stdexcept>

namespace site::testing {

namespace {

const char* const kServerVariable = "CARDLINK_TEST_PG";
const char* const kControlVariable = "CARDLINK_TEST_PG_CTL";
const QString kNoServer = QStringLiteral(
    "no PostgreSQL test server: run the tests with scripts/test or scripts/with-postgres");

std::runtime_error NoServer(const QString& why) {
    return std::runtime_error((kNoServer + QStringLiteral(" (") + why + QLatin1Char(')'))
                                  .toStdString());
}

// The test server's URL, checked enough that a mistake in it is told as such.
QUrl ServerUrl() {
    const QString text = qEnvironmentVariable(kServerVariable);
    if (text.isEmpty()) throw NoServer(QStringLiteral("%1 is not set").arg(kServerVariable));
    const QUrl url(text, QUrl::StrictMode);
    const bool postgres = url.scheme() == QLatin1String("postgresql") ||
                          url.scheme() == QLatin1String("postgres");
    if (!url.isValid() || !postgres || url.host().isEmpty()) {
        throw NoServer(QStringLiteral("%1 is not a postgresql:// URL: %2")
                           .arg(kServerVariable, text));
    }
    return url;
}

// libpq's keys from the URL's query, in the form Qt's driver splices into its connect string.
QString ConnectOptions(const QUrl& url) {
    QStringList options;
    bool timeout = false;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        QString quoted = value;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
        options << key + QStringLiteral("='") + quoted + QLatin1Char('\'');
        timeout = timeout || key == QLatin1String("connect_timeout");
    }
    // A server that is not there should fail a test at once, not after the default wait.
    if (!timeout) options << QStringLiteral("connect_timeout=10");
    return options.join(QLatin1Char(';'));
}

void Connect(const QString& connection, const QString& database) {
    const QUrl url = ServerUrl();
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        throw NoServer(QStringLiteral("Qt's PostgreSQL driver is missing; scripts/setup "
                                      "installs libqt6sql6-psql"));
    }
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(url.host());
        db.setPort(url.port(5432));
        db.setUserName(url.userName(QUrl::FullyDecoded));
        db.setPassword(url.password(QUrl::FullyDecoded));
        db.setDatabaseName(database);
        db.setConnectOptions(ConnectOptions(url));
        if (db.open()) return;
        error = db.lastError().text();
    }
    QSqlDatabase::removeDatabase(connection);
    throw NoServer(QStringLiteral("cannot log in to %1 on %2:%3: %4")
                       .arg(database, url.host())
                       .arg(url.port(5432))
                       .arg(error));
}

void Disconnect(const QString& connection) {
    { QSqlDatabase::database(connection, false).close(); }
    QSqlDatabase::removeDatabase(connection);
}

std::vector<QVariantList> RunOn(const QString& connection, const QString& sql,
                                const QVariantList& values) {
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.setForwardOnly(true);
    bool ok = false;
    if (values.isEmpty()) {
        // Not prepared: the server prepares only queries and changes of rows, not DDL.
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        for (const QVariant& value : values) query.addBindValue(value);
        ok = ok && query.exec();
    }
    if (!ok) {
        throw std::runtime_error(sql.toStdString() + ": " +
                                 query.lastError().text().toStdString());
    }
    std::vector<QVariantList> rows;
    while (query.next()) {
        QVariantList row;
        for (int i = 0; i < query.record().count(); ++i) row << query.value(i);
        rows.push_back(row);
    }
    return rows;
}

bool SessionAlive(const QString& connection) {
    const QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.isOpen()) return false;  // the driver saw the session go
    QSqlQuery query(db);
    return query.exec(QStringLiteral("SELECT 1"));
}

// The server's maintenance database, for making and dropping the test's own.
std::vector<QVariantList> RunOnServer(const QString& sql) {
    static std::atomic<int> counter{0};
    const QString connection = QStringLiteral("pg-database-admin-%1").arg(++counter);
    const QUrl url = ServerUrl();
    QString database = url.path().mid(1);
    if (database.isEmpty()) database = QStringLiteral("postgres");
    Connect(connection, database);
    try {
        auto rows = RunOn(connection, sql, {});
        Disconnect(connection);
        return rows;
    } catch (...) {
        Disconnect(connection);
        throw;
    }
}

QString UniqueName() {
    static std::atomic<int> counter{0};
    return QStringLiteral("cardlink_test_%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(++counter)
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

}  // namespace

PostgresDatabase::PostgresDatabase() : name_(UniqueName()) {
    QUrl url = ServerUrl();
    url.setPath(QLatin1Char('/') + name_);
    url_ = url.toString();
    connection_ = QStringLiteral("pg-database-") + name_;
    // The name is ours alone and made of letters, digits and underscores, so it needs no quoting.
    RunOnServer(QStringLiteral("CREATE DATABASE ") + name_);
    Connect(connection_, name_);
}

PostgresDatabase::~PostgresDatabase() {
    Disconnect(connection_);
    try {
        RunOnServer(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name_));
    } catch (const std::exception& error) {
        // A destructor must not throw; the server and its folder go at the end of the run anyway.
        std::cerr << "cannot drop the test database " << name_.toStdString() << ": "
                  << error.what() << '\n';
    }
}

std::vector<QVariantList> PostgresDatabase::Run(const QString& sql,
                                                const QVariantList& values) const {
    try {
        return RunOn(connection_, sql, values);
    } catch (const std::runtime_error&) {
        // A statement that fails on a live session fails; one whose session was lost (a
        // restart, a terminated backend) is tried once more on a new session.
        if (SessionAlive(connection_)) throw;
    }
    Disconnect(connection_);
    Connect(connection_, name_);
    return RunOn(connection_, sql, values);
}

void PostgresDatabase::Execute(const QString& sql, const QVariantList& values) const {
    Run(sql, values);
}

std::vector<QVariantList> PostgresDatabase::Select(const QString& sql,
                                                   const QVariantList& values) const {
    return Run(sql, values);
}

int PostgresDatabase::TerminateSessions() const {
    // The wait makes the sessions gone, not just told to go, when this returns.
    const auto rows = Select(QStringLiteral(
        "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend'"));
    return rows.at(0).at(0).toInt();
}

int PostgresServerControl(const QStringList& arguments) {
    const QString control = qEnvironmentVariable(kControlVariable);
    if (control.isEmpty()) throw NoServer(QStringLiteral("%1 is not set").arg(kControlVariable));
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(control, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        throw std::runtime_error((control + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                                  QStringLiteral(" did not finish: ") + process.errorString())
                                     .toStdString());
    }
    return process.exitCode();
}

}  // namespace site::testing
