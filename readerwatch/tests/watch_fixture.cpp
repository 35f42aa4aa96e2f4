/*
 * Runs the watch as a child process for the tests and reads back both what it printed and what it
 * stored. Output gathers in the process object and is split into lines only when a call reads it,
 * so waits poll under a running event loop instead of reacting to signals. Starting must come
 * before any wait or stop, since those use the process directly. The fixture half starts the
 * simulator, fills the readers table and returns the events table as text rows that tests compare
 * with the printed lines by position.
 */
#include "watch_fixture.h"

#include <signal.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>

#include "site/testing/pg_database.h"

namespace readerwatch::testing {

QJsonObject ParseLine(const QString& line) {
    return QJsonDocument::fromJson(line.toUtf8()).object();
}

QString WithoutReceived(const QString& line) {
    static const QRegularExpression received(QStringLiteral("\"received\":\"[^\"]*\""));
    return QString(line).replace(received, QStringLiteral("\"received\":\"T\""));
}

WatchProcess::~WatchProcess() {
    // A test that fails midway leaves the watch running; it is killed here so that it does not
    // outlive the test.
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void WatchProcess::Start(const QStringList& arguments, const QProcessEnvironment& environment) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment);
    process_->setWorkingDirectory(site_.Dir());
    process_->start(site_.ProgramPath(), site_.SiteArguments() + arguments);
    ASSERT_TRUE(process_->waitForStarted(10000)) << process_->errorString().toStdString();
    // Kept as a copy because QProcess gives 0 for the id once the process has ended.
    pid_ = process_->processId();
}

// Moves whatever both pipes hold into the buffers. StdErr() does not call this, so its text is
// only as fresh as the last read of lines or wait for the exit.
void WatchProcess::Read() {
    if (!process_) return;
    pending_ += process_->readAllStandardOutput();
    stderr_ += process_->readAllStandardError();
    // Splits at the newline byte before decoding, so a UTF-8 character cut between two reads stays
    // whole. With "ab\ncd" pending, "ab" becomes a line and "cd" waits for its newline.
    for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
        lines_ << QString::fromUtf8(pending_.left(end));
        pending_.remove(0, end + 1);
    }
}

int WatchProcess::WaitForLine(const std::function<bool(const QJsonObject&)>& match, int maxMs,
                              int from) {
    int found = -1;
    // Lives outside the lambda so that each poll goes on where the last one stopped and parses no
    // line twice.
    int checked = from;
    RunUntil(
        [&] {
            Read();
            for (; checked < lines_.size(); ++checked) {
                if (match(ParseLine(lines_[checked]))) {
                    found = checked;
                    return true;
                }
            }
            // An ended process also stops the wait early; the result is then still -1.
            return process_->state() == QProcess::NotRunning;
        },
        maxMs);
    return found;
}

bool WatchProcess::WaitForExit(int maxMs) {
    const bool ended = process_->waitForFinished(maxMs);
    // Takes in the last output even after a timeout; the exit code stays -1 in that case.
    Read();
    if (!ended) return false;
    crashed_ = process_->exitStatus() != QProcess::NormalExit;
    exitCode_ = process_->exitCode();
    return true;
}

bool WatchProcess::Terminate(int maxMs) {
    ::kill(static_cast<pid_t>(process_->processId()), SIGTERM);
    return WaitForExit(maxMs);
}

bool WatchProcess::Kill(int maxMs) {
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    return WaitForExit(maxMs);
}

std::vector<QJsonObject> WatchProcess::Events() {
    std::vector<QJsonObject> events;
    for (const QString& line : Lines()) events.push_back(ParseLine(line));
    return events;
}

std::function<bool(const QJsonObject&)> Is(const QString& kind, const QString& reader) {
    return [kind, reader](const QJsonObject& event) {
        return event.value("event").toString() == kind &&
               (reader.isEmpty() || event.value("reader").toString() == reader);
    };
}

WatchTest::WatchTest(site::testing::SiteEngine engine)
    : site(QStringLiteral("readerwatch"), engine) {}

void WatchTest::StartSim(const QStringList& arguments) {
    ASSERT_TRUE(sim.Start(arguments)) << sim.ErrorText().toStdString();
}

QString WatchTest::Reader(int k) const {
    return sim.Host() + QLatin1Char(':') + QString::number(sim.Ports().at(k));
}

void WatchTest::CreateSite(const QStringList& readers) const {
    site.CreateDatabase();
    for (const QString& reader : readers) {
        const qsizetype colon = reader.lastIndexOf(QLatin1Char(':'));
        site.AddReader({reader.left(colon), reader.mid(colon + 1)});
    }
}

std::vector<QStringList> WatchTest::EventRows(bool withWatch) const {
    // The columns as the watch's statements name them; rows in the order they were added.
    const QString sql =
        QStringLiteral("SELECT received, reader, event, port, cardno, stamp, mode, offline, "
                       "state, reason%1 FROM events ORDER BY %2")
            .arg(withWatch ? QStringLiteral(", watch_host, watch_pid") : QString(),
                 site.Server() ? QStringLiteral("row_order") : QStringLiteral("rowid"));
    // Keeps a NULL column apart from an empty string, which stays empty.
    const auto text = [](const QVariant& value) {
        return value.isNull() ? QStringLiteral("null") : value.toString();
    };
    std::vector<QStringList> rows;
    if (const site::testing::PostgresDatabase* server = site.Server()) {
        for (const QVariantList& values : server->Select(sql)) {
            QStringList row;
            for (const QVariant& value : values) row << text(value);
            rows.push_back(row);
        }
        return rows;
    }
    // A fresh connection name per call keeps this reader clear of other open connections in the
    // process.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(site.DbPath());
        if (db.open()) {
            QSqlQuery query(sql, db);
            while (query.next()) {
                QStringList row;
                for (int i = 0; i < query.record().count(); ++i) row << text(query.value(i));
                rows.push_back(row);
            }
        }
    }
    // Comes after the inner block because Qt wants no database or query object left on a
    // connection that is removed.
    QSqlDatabase::removeDatabase(name);
    return rows;
}

}  // namespace readerwatch::testing
