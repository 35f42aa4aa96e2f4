/*
 * Prepares what the fault tests feed to the programs and reads back what came of it. Logs and
 * expected card blocks are generated with predictable contents, a program runs with its name
 * look-ups answered locally, and the simulator's JSON state is turned into requests, log keys and
 * card entries. Account then compares the original log, the reader's remaining log and the stored
 * rows. Result rows gather in one list shared by the whole process until PrintMatrices writes
 * them.
 */
#include "robustness_site.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace robustness {

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// An entry is always 44 hex digits, as long as the filler of an empty slot: 12 for the card and 32
// for the name, which is padded or cut to 16 Latin-1 bytes. Card 500000 begins "0107a120ffff". The
// digits are lower case, which matters because payloads are compared as text.
QString EntryHex(const Card& card) {
    const QByteArray name = card.name.toLatin1().leftJustified(16, ' ', true);
    return QStringLiteral("01%1ffff").arg(card.number & 0xFFFFFF, 6, 16, QLatin1Char('0')) +
           QString::fromLatin1(name.toHex());
}

struct Matrix {
    QStringList header;
    std::vector<QStringList> rows;
};

// A vector and not a map, so that the tables print in the order their titles first came up.
std::vector<std::pair<QString, Matrix>>& Matrices() {
    static std::vector<std::pair<QString, Matrix>> matrices;
    return matrices;
}

}  // namespace

// Lines are a minute apart with card numbers counting up, so no two share a key and Account can
// tell every record from the others. The modes run 1, 2, 0 and over again: from 08:00:00 the third
// line is 08:02:00, firstCard + 2, mode 0.
std::vector<LogLine> Sequence(int count, qint64 firstCard, const QString& start) {
    const QDateTime first = QDateTime::fromString(start, kTimeFormat);
    std::vector<LogLine> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(
            {first.addSecs(60LL * i).toString(kTimeFormat), firstCard + i, (i + 1) % 3});
    }
    return lines;
}

QStringList ExpectedBlockPayloads(const std::vector<Card>& cards) {
    const int count = static_cast<int>(cards.size());
    // Whole-number division: 0 to 10 cards give 1 block, 11 already give 2, the second all filler,
    // and 30 give 3.
    const int blocks = (count + 1) / 12 + 1;
    QStringList payloads;
    for (int block = 0; block < blocks; ++block) {
        // The block number goes low byte first: block 258, 0x0102, is written "0201".
        QString hex = QStringLiteral("000901%1%2")
                          .arg(block & 0xFF, 2, 16, QLatin1Char('0'))
                          .arg((block >> 8) & 0xFF, 2, 16, QLatin1Char('0'));
        for (int entry = 0; entry < 12; ++entry) {
            const int index = block * 12 + entry;
            hex += index < count ? EntryHex(cards[static_cast<std::size_t>(index)])
                                 : QString(44, QLatin1Char('f'));
        }
        payloads << hex;
    }
    return payloads;
}

QProcessEnvironment OfflineEnvironment(const std::map<QString, QString>& hosts) {
    QProcessEnvironment environment = site::testing::SiteFixture::OffscreenEnvironment();
    // The dynamic linker reads this when a process starts, so it has to be in the environment the
    // program is launched with.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(OFFLINE_RESOLVER));
    QStringList table;
    // The resolver splits an entry at its last '=', so a name may contain one but an address may
    // not.
    for (const auto& [name, address] : hosts) table << name + QLatin1Char('=') + address;
    environment.insert(QStringLiteral("ROBUSTNESS_HOSTS"), table.join(QLatin1Char('\n')));
    return environment;
}

TimedRun RunTimed(const site::testing::SiteFixture& site, int timeLimitMs,
                  const QProcessEnvironment& environment) {
    QElapsedTimer clock;
    clock.start();
    TimedRun run;
    run.result = site.Run(timeLimitMs, environment);
    run.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    return run;
}

QJsonArray ReaderReport::Requests() const {
    return state_[QStringLiteral("requests")].toArray();
}

QStringList ReaderReport::Commands() const {
    QStringList commands;
    for (const QJsonValue& request : Requests()) {
        const QString command = request.toObject()[QStringLiteral("command")].toString();
        // Heartbeats depend on how long a link was quiet, not on the program's steps, so they
        // would make the sequence vary between runs.
        if (command != QLatin1String("heartbeat")) commands << command;
    }
    return commands;
}

// Being a set, it counts entries with the same time and card once; entries without a time are
// passed over.
std::set<RecordKey> ReaderReport::LogKeys() const {
    std::set<RecordKey> keys;
    for (const QJsonValue& value : state_[QStringLiteral("log")].toArray()) {
        const QJsonObject entry = value.toObject();
        const QString time = entry[QStringLiteral("time")].toString();
        if (time.isEmpty()) continue;
        // The state gives ISO times; the records table holds them with a space.
        keys.insert({QString(time).replace(QLatin1Char('T'), QLatin1Char(' ')),
                     static_cast<qint64>(entry[QStringLiteral("card")].toDouble())});
    }
    return keys;
}

// Keeps the order and the repeats: a block sent again after its reply was lost appears twice.
std::vector<std::pair<int, QString>> ReaderReport::BlockWrites() const {
    std::vector<std::pair<int, QString>> writes;
    for (const QJsonValue& value : Requests()) {
        const QJsonObject request = value.toObject();
        if (request[QStringLiteral("command")].toString() != QLatin1String("write-card-block")) {
            continue;
        }
        writes.emplace_back(request[QStringLiteral("block")].toInt(),
                            request[QStringLiteral("payload")].toString());
    }
    return writes;
}

std::vector<HeardRequest> ReaderReport::History() const {
    std::vector<HeardRequest> history;
    for (const QJsonValue& value : Requests()) {
        const QJsonObject request = value.toObject();
        HeardRequest heard;
        heard.command = request[QStringLiteral("command")].toString();
        if (heard.command == QLatin1String("heartbeat")) continue;
        heard.atMs =
            QDateTime::fromString(request[QStringLiteral("time")].toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        // The page if the request has one, else the block, else -1; page 0 still counts as a page.
        heard.number =
            request[QStringLiteral("page")].toInt(request[QStringLiteral("block")].toInt(-1));
        heard.connection = request[QStringLiteral("connection")].toInt();
        history.push_back(heard);
    }
    return history;
}

std::vector<Card> ReaderReport::CardList() const {
    std::vector<Card> cards;
    for (const QJsonValue& block : state_[QStringLiteral("cardMemory")].toArray()) {
        for (const QJsonValue& value : block.toObject()[QStringLiteral("entries")].toArray()) {
            const QJsonObject entry = value.toObject();
            // Empty slots are dropped, so an index in the result is not a slot number. The names
            // lose their padding below.
            if (entry[QStringLiteral("empty")].toBool()) continue;
            cards.push_back({static_cast<qint64>(entry[QStringLiteral("card")].toDouble()),
                             entry[QStringLiteral("name")].toString().trimmed()});
        }
    }
    return cards;
}

// Throws if the file cannot be opened, and replaces one of the same name. The file is closed on
// return, so its lines are written out before a caller passes the path on.
QString WriteLogCsv(const QString& dir, const QString& name, const std::vector<LogLine>& lines) {
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    for (const LogLine& line : lines) {
        file.write(
            QStringLiteral("%1,%2,%3\n").arg(line.time).arg(line.card).arg(line.mode).toUtf8());
    }
    return path;
}

// A vector, so that a record stored twice stays visible to Account.
std::vector<RecordKey> StoredKeys(const site::testing::SiteFixture& site) {
    std::vector<RecordKey> keys;
    for (const site::testing::RecordRow& row : site.Records()) {
        keys.emplace_back(row.rectime, row.cardNo);
    }
    return keys;
}

// Sorts stored rows by whose they are: a row belongs to this reader if its key is in the original
// log or still on the reader. The second part covers a record added during the run: with 100
// original records and one added, all stored and the new one still on the reader, stored is 101,
// left 1 and lost 0.
Accounting Account(const std::vector<LogLine>& original, const ReaderReport& reader,
                   const std::vector<RecordKey>& stored) {
    std::set<RecordKey> mine = reader.LogKeys();
    // Copied before the original log is merged in, since `left` must hold only what is still on
    // the reader.
    const std::set<RecordKey> left = mine;
    for (const LogLine& line : original) mine.insert(KeyOf(line));
    std::map<RecordKey, int> copies;
    for (const RecordKey& key : stored) {
        if (mine.count(key)) ++copies[key];
    }
    Accounting a;
    a.left = static_cast<int>(left.size());
    for (const auto& [key, n] : copies) {
        // Counts records, not rows: three rows of one record add 1 to `stored` and 1 to `twice`.
        ++a.stored;
        if (n > 1) ++a.twice;
    }
    for (const LogLine& line : original) {
        // Lost means neither stored nor on the reader; being in both places is no loss.
        if (!copies.count(KeyOf(line)) && !left.count(KeyOf(line))) ++a.lost;
    }
    return a;
}

// The title identifies the table, and the header is taken only from the first row added under it.
void AddMatrixRow(const QString& title, const QStringList& header, const QStringList& cells) {
    auto& matrices = Matrices();
    auto found = std::find_if(matrices.begin(), matrices.end(),
                              [&](const auto& matrix) { return matrix.first == title; });
    if (found == matrices.end()) {
        matrices.push_back({title, Matrix{header, {}}});
        // Looked up afresh because push_back may move the elements and invalidate the old
        // iterator.
        found = matrices.end() - 1;
    }
    found->second.rows.push_back(cells);
}

void PrintMatrices() {
    for (const auto& [title, matrix] : Matrices()) {
        std::vector<qsizetype> widths;
        for (const QString& cell : matrix.header) widths.push_back(cell.size());
        for (const QStringList& row : matrix.rows) {
            for (qsizetype i = 0; i < row.size() && i < static_cast<qsizetype>(widths.size());
                 ++i) {
                widths[static_cast<std::size_t>(i)] =
                    std::max(widths[static_cast<std::size_t>(i)], row[i].size());
            }
        }
        const auto line = [&](const QStringList& cells) {
            QStringList padded;
            for (qsizetype i = 0; i < cells.size(); ++i) {
                // The first column is text, the others figures.
                const int width = static_cast<int>(widths[static_cast<std::size_t>(i)]);
                padded << (i == 0 ? cells[i].leftJustified(width) : cells[i].rightJustified(width));
            }
            std::printf("| %s |\n", padded.join(QStringLiteral(" | ")).toUtf8().constData());
        };
        std::printf("\n%s\n", title.toUtf8().constData());
        line(matrix.header);
        QStringList rule;
        // Dashes as wide as each column pass through `line` like any row, so the bars line up.
        for (const qsizetype width : widths) rule << QString(width, QLatin1Char('-'));
        line(rule);
        for (const QStringList& row : matrix.rows) line(row);
    }
    std::fflush(stdout);
}

}  // namespace robustness
