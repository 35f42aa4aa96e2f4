// sitedb copy: a whole site moved from one database to another, a file or a server's database
// either way, in one transaction on the target.
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/runlock.h"
#include "site/siteengine.h"
#include "site/sitemove.h"
#include "site/siteschema.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"

namespace sitedb {

namespace {

// Rows written by one statement: few statements for a large site, and far below the engines'
// limits on placeholders (12 columns × 256).
constexpr int kRowsPerInsert = 256;

// Which rows of the source the target holds already, and leaves out, for a copy --append that
// adds a site to another, or the same site again. A record is one the target holds by its
// RECTIME and CARDNO (site::RecordsTable's rule), in the statement that stores it.
enum class Held {
    // A row whose first two columns a row of the target has already is that row: a reader at
    // the same host and port, a card of the same reader. Added to a site, such a row would make
    // every run visit the reader twice, or send the card twice.
    ByKey,
    // A run is its program, host, process and start: the target numbers the runs anew, so their
    // numbers tell nothing, but no two runs began in one process at once.
    ByRun,
    // A visit belongs to its run: it is left out with it.
    WithItsRun,
    // An event, an invalid record or an audit row is all of its values. Two alike may both be
    // real (a card shown twice in one second, or added, removed and added again), so the
    // target keeps as many of each as either site has.
    ByValues,
    Never,
};

struct CopiedTable {
    const site::TableSchema* schema;
    const char* one;  // how the count line names a row
    const char* many;
    bool required;  // the source must have it; otherwise copied when both sites have it
    Held held;
};

// In the order a new site is filled: readers first, as the programs list them.
const CopiedTable kCopiedTables[] = {
    {&site::kReadersTable, "reader", "readers", true, Held::ByKey},
    {&site::kAccessTable, "card", "cards", false, Held::ByKey},
    {&site::kRecordsTable, "record", "records", true, Held::Never},
    {&site::kInvalidRecordsTable, "invalid record", "invalid records", false, Held::ByValues},
    {&site::kEventsTable, "event", "events", false, Held::ByValues},
    // Runs before their visits: a target that holds runs numbers them anew.
    {&site::kRunsTable, "run", "runs", false, Held::ByRun},
    {&site::kReaderVisitsTable, "reader visit", "reader visits", false, Held::WithItsRun},
    // Who changed which card goes with the cards.
    {&site::kAuditTable, "audit row", "audit rows", false, Held::ByValues},
};

// The columns of a run that tell it from every other: program, host, pid, started.
constexpr qsizetype kRunFirstColumn = 1;
constexpr qsizetype kRunColumns = 4;

// When each program last served each reader (reader_served), which runs that share a site
// read so as not to serve a reader twice in one night. The leases on readers (reader_claims,
// reader_watch) stay behind: they belong to the processes that hold them on the old site, and
// run out within a minute.
const CopiedTable kServedMarks{nullptr, "last-served mark", "last-served marks", false,
                               Held::Never};
// The feed's destinations, where each stands, and what each refused.
const CopiedTable kFeedDestinations{nullptr, "feed destination", "feed destinations", false,
                                    Held::Never};
const CopiedTable kDeadLetters{nullptr, "dead letter", "dead letters", false, Held::Never};

// The source's run numbers, and what the target numbered each run; and the runs it holds
// already.
struct RunNumbers {
    QHash<qlonglong, QVariant> numbers;
    QSet<qlonglong> heldAlready;
};

// Values told apart by a digest of their texts, Null apart from every text, so that the
// target's rows need not be kept whole: an events table may hold millions.
struct ValuesDigest {
    quint64 high = 0;
    quint64 low = 0;
    friend bool operator==(const ValuesDigest&, const ValuesDigest&) = default;
};

size_t qHash(const ValuesDigest& digest, size_t seed = 0) {
    return qHashMulti(seed, digest.high, digest.low);
}

ValuesDigest DigestOf(const QVariantList& values) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QVariant& value : values) {
        const QByteArray text = value.isNull() ? QByteArray() : value.toString().toUtf8();
        // Each value as its length (-1 for Null) and its bytes: no two lists read alike.
        const qint64 length = value.isNull() ? -1 : text.size();
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&length), sizeof length));
        hash.addData(text);
    }
    const QByteArray bytes = hash.result();
    return {qFromBigEndian<quint64>(bytes.constData()),
            qFromBigEndian<quint64>(bytes.constData() + 8)};
}

// How the rows of a table the feed follows move, so that each destination's cursor means on the
// target what it meant on the source. The cursors of a kind cut its rows, in the source's order,
// into classes: those up to the first cursor, up to the second, ..., after the last. A target
// that stamps the kind gives each row its class's stamp, below every stamp of its own (so the
// rows come first, in classes, each class in row order); one that does not (a file's records
// and events) numbers the rows as they come, and they come in the source's order.
struct FeedCopy {
    int trailing = 0;                        // the source's stamp and row number, read last
    std::vector<site::FeedPosition> bounds;  // the cursors, in order
    bool stampClasses = false;
    qint64 base = 0;         // class 0's stamp
    QString keepNumber;      // the target's column that takes the source's own number
    bool overriding = false;  // a server's identity column takes it only when told
    // The rows stored up to the end of each class, where the target numbers them as they come.
    std::vector<qint64> storedThrough;
};

[[noreturn]] void Fail(const QString& message) {
    throw SiteError(message.toStdString());
}

QString TableName(const CopiedTable& table) {
    return QString::fromLatin1(table.schema->name);
}

QString Counted(qint64 count, const CopiedTable& table) {
    return QString::number(count) + QLatin1Char(' ') +
           QLatin1String(count == 1 ? table.one : table.many);
}

bool IsRecordTime(const CopiedTable& table, const site::ColumnSchema& column) {
    return table.schema == &site::kRecordsTable && QLatin1String(column.name) == "RECTIME";
}

// The later columns of a table that both sites have: a table made before them copies
// without them, and its rows keep them empty.
QStringList LaterColumnsOfBoth(const site::SiteDatabase& source, const site::SiteDatabase& target,
                               const CopiedTable& table) {
    QStringList both;
    for (const QString& column : site::LaterColumnNames(*table.schema)) {
        if (HasColumn(source, TableName(table), column) &&
            HasColumn(target, TableName(table), column)) {
            both << column;
        }
    }
    return both;
}

// The source's rows in the order they were added, the later columns last. RECTIME is read as
// the text stored: a date-time value would be moved by this host's zone on its way through
// the driver.
QString SourceSql(const site::SiteDatabase& source, const CopiedTable& table,
                  const QStringList& later, const FeedCopy& feed, const QString& keyOrder) {
    QStringList columns;
    for (const site::ColumnSchema& column : table.schema->columns) {
        columns << (IsRecordTime(table, column)
                        ? QStringLiteral("CAST(%1 AS TEXT)").arg(site::QuotedName(column.name))
                        : site::QuotedName(column.name));
    }
    for (const QString& column : later) columns << site::QuotedName(column.toLatin1().constData());
    if (feed.trailing > 0) {
        const site::FeedSourceSchema* stamped = site::FeedSourceOf(*table.schema);
        columns << (source.Engine().StampsRows(*stamped) ? QLatin1String(site::kFeedStampColumn)
                                                         : QStringLiteral("0"))
                << source.RowOrder();
    }
    return QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
        .arg(columns.join(QLatin1String(", ")), site::QuotedName(table.schema->name),
             keyOrder.isEmpty() ? source.RowOrder() : keyOrder);
}

// "INSERT INTO t (a, b)", and "(?, ?)" for one row; `later` names the table's later columns and
// any the copy writes beyond them.
QString InsertHead(const CopiedTable& table, const QStringList& later, bool overriding) {
    const QString plain = site::InsertSql(*table.schema, site::ColumnNames(*table.schema) + later);
    return plain.left(plain.indexOf(QLatin1String(" VALUES "))) +
           (overriding ? QStringLiteral(" OVERRIDING SYSTEM VALUE") : QString());
}

QString Placeholders(const CopiedTable& table, const QStringList& later) {
    const QStringList marks(static_cast<qsizetype>(table.schema->columns.size()) + later.size(),
                            QStringLiteral("?"));
    return QLatin1Char('(') + marks.join(QLatin1String(", ")) + QLatin1Char(')');
}

// "INSERT INTO t (a, b) VALUES (?, ?), (?, ?), ..." for `rows` rows.
QString InsertSql(const CopiedTable& table, int rows, const QStringList& later, bool overriding) {
    return InsertHead(table, later, overriding) + QStringLiteral(" VALUES ") +
           QStringList(rows, Placeholders(table, later)).join(QLatin1String(", "));
}

// "HOST\nPORT" of a reader, "HOST\nCARDNO" of a card; nothing when either is Null.
std::optional<QString> RowKey(const QVariantList& row) {
    if (row.size() < 2 || row[0].isNull() || row[1].isNull()) return std::nullopt;
    return row[0].toString() + QLatin1Char('\n') + row[1].toString();
}

// Writes one table's rows into the target in statements of many rows, in the order given.
// Records whose RECTIME and CARDNO the target holds already, or that came earlier in this
// copy, are dropped: the target keeps the first. The rows the target holds already by the
// table's Held rule are left out.
class TableWriter {
  public:
    TableWriter(site::SiteDatabase& target, const CopiedTable& table, QStringList later,
                RunNumbers& runNumbers, FeedCopy& feed)
        : target_(target),
          table_(table),
          later_(std::move(later)),
          runNumbers_(runNumbers),
          feed_(feed) {
        // The columns written beyond the later ones: the source's own number, the class's stamp.
        // A run is written on its own (AddRun).
        if (table.schema != &site::kRunsTable) {
            if (!feed_.keepNumber.isEmpty()) written_ << feed_.keepNumber;
            if (feed_.stampClasses) written_ << QLatin1String(site::kFeedStampColumn);
        }
        if (table.held == Held::ByKey) ReadListed();
        if (table.held == Held::ByRun || table.held == Held::ByValues) ReadHeld();
        const bool records = table.schema == &site::kRecordsTable;
        rowsPerInsert_ = records ? target.Engine().RecordsPerStore() : kRowsPerInsert;
        // The look-up of records already stored runs on the index over (RECTIME, CARDNO).
        if (records && !target.Engine().HasLookupIndex(target.ConnectionName())) {
            target.Execute(target.Engine().CreateLookupIndexSql());
        }
        many_.emplace(target.Prepare(RowsSql(rowsPerInsert_)));
    }

    void Add(const QVariantList& read) {
        QVariantList row = read;
        QVariantList written;  // the values of written_, after the row's own
        if (feed_.trailing > 0) {
            const site::FeedPosition key{read[read.size() - 2].toLongLong(), read.back().toLongLong()};
            row = read.mid(0, read.size() - feed_.trailing);
            const auto found = std::lower_bound(feed_.bounds.begin(), feed_.bounds.end(), key);
            const auto rowClass = static_cast<std::size_t>(found - feed_.bounds.begin());
            if (!feed_.keepNumber.isEmpty()) written << key.row;
            if (feed_.stampClasses) {
                written << feed_.base + static_cast<qint64>(rowClass);
            } else if (!feed_.bounds.empty()) {
                // The rows come in the source's order: a class ends where the next begins.
                while (feed_.storedThrough.size() < rowClass) {
                    Finish();
                    feed_.storedThrough.push_back(stored_);
                }
            }
        }
        // Told by the row's own values, as the target holds them.
        if (HeldAlready(row)) {
            ++heldAlready_;
            return;
        }
        row += written;
        ++read_;
        if (table_.schema == &site::kRunsTable) {
            AddRun(row);
            return;
        }
        if (table_.schema == &site::kReaderVisitsTable && !row.isEmpty()) {
            QVariantList visit = row;
            visit[0] = runNumbers_.numbers.value(row[0].toLongLong());
            pending_ += visit;
        } else {
            pending_ += row;
        }
        if (++pendingRows_ == rowsPerInsert_) Flush(*many_);
    }

    void Finish() {
        if (pendingRows_ == 0) return;
        last_.emplace(target_.Prepare(RowsSql(pendingRows_)));
        Flush(*last_);
    }

    // The end of the table: every class after the last row's ends here.
    void End() {
        Finish();
        if (feed_.trailing == 0 || feed_.stampClasses) return;
        while (feed_.storedThrough.size() <= feed_.bounds.size()) feed_.storedThrough.push_back(stored_);
    }

    qint64 Stored() const { return stored_; }
    qint64 Dropped() const { return read_ - stored_; }
    qint64 HeldAlready() const { return heldAlready_; }

  private:
    // What the table's Held rule identifies a row by.
    QVariantList Identity(const QVariantList& row) const {
        return table_.held == Held::ByRun ? row.mid(kRunFirstColumn, kRunColumns) : row;
    }

    bool HeldAlready(const QVariantList& row) {
        switch (table_.held) {
            case Held::ByKey: {
                const std::optional<QString> key = RowKey(row);
                return key && listed_.contains(*key);
            }
            case Held::WithItsRun:
                return !row.isEmpty() && runNumbers_.heldAlready.contains(row[0].toLongLong());
            case Held::ByRun:
            case Held::ByValues: {
                const auto found = held_.find(DigestOf(Identity(row)));
                if (found == held_.end() || *found == 0) return false;
                --*found;
                if (table_.held == Held::ByRun) runNumbers_.heldAlready.insert(row[0].toLongLong());
                return true;
            }
            case Held::Never:
                break;
        }
        return false;
    }

    // The target's rows as they were before the copy, each as often as it holds it.
    void ReadHeld() {
        QStringList columns;
        if (table_.held == Held::ByRun) {
            for (qsizetype i = kRunFirstColumn; i < kRunFirstColumn + kRunColumns; ++i) {
                columns << site::QuotedName(table_.schema->columns[i].name);
            }
        } else {
            for (const site::ColumnSchema& column : table_.schema->columns) {
                columns << site::QuotedName(column.name);
            }
            for (const QString& column : later_) {
                columns << site::QuotedName(column.toLatin1().constData());
            }
        }
        target_.SelectEach(
            QStringLiteral("SELECT %1 FROM %2")
                .arg(columns.join(QLatin1String(", ")), site::QuotedName(table_.schema->name)),
            {}, [&](const QVariantList& row) { ++held_[DigestOf(row)]; });
    }

    // A run gets the target's next number, which its visits then take: a target that holds
    // runs already (--append) numbered its own from 1 too.
    void AddRun(const QVariantList& row) {
        QStringList columns;
        for (const site::ColumnSchema& column : table_.schema->columns) {
            columns << site::QuotedName(column.name);
        }
        for (const QString& column : later_) {
            columns << site::QuotedName(column.toLatin1().constData());
        }
        // A target that has no runs keeps the source's numbers, by which the feed names them.
        const bool keep = !feed_.keepNumber.isEmpty();
        QVariantList values = row.mid(0, static_cast<qsizetype>(columns.size()));
        if (!keep) {
            columns.removeFirst();
            values.removeFirst();
        }
        if (feed_.stampClasses) {
            columns << QLatin1String(site::kFeedStampColumn);
            values << row.back();
        }
        QVariant number;
        target_.SelectEach(
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) RETURNING %4")
                .arg(site::QuotedName(table_.schema->name), columns.join(QLatin1String(", ")),
                     QStringList(columns.size(), QStringLiteral("?")).join(QLatin1String(", ")),
                     site::QuotedName("run_id")),
            values, [&number](const QVariantList& returned) { number = returned.value(0); });
        runNumbers_.numbers.insert(row[0].toLongLong(), number);
        ++stored_;
    }

    void ReadListed() {
        const site::TableSchema& schema = *table_.schema;
        target_.SelectEach(
            QStringLiteral("SELECT %1, %2 FROM %3")
                .arg(site::QuotedName(schema.columns[0].name),
                     site::QuotedName(schema.columns[1].name), site::QuotedName(schema.name)),
            {}, [&](const QVariantList& row) {
                if (const std::optional<QString> key = RowKey(row)) listed_.insert(*key);
            });
    }

    // Records go in unless stored already, the key being their first two columns.
    QString RowsSql(int rows) const {
        if (table_.schema != &site::kRecordsTable) {
            return InsertSql(table_, rows, later_ + written_, feed_.overriding);
        }
        QStringList columns;
        for (const site::ColumnSchema& column : table_.schema->columns)
            columns << site::QuotedName(column.name);
        for (const QString& column : written_) columns << site::QuotedName(column.toLatin1().constData());
        return target_.Engine().StoreRecordsSql(columns, 0, 1, rows);
    }

    void Flush(site::SiteDatabase::Statement& statement) {
        stored_ += statement.Execute(pending_);
        pending_.clear();
        pendingRows_ = 0;
    }

    site::SiteDatabase& target_;
    const CopiedTable& table_;
    QStringList later_;
    int rowsPerInsert_ = kRowsPerInsert;
    std::optional<site::SiteDatabase::Statement> many_;
    std::optional<site::SiteDatabase::Statement> last_;  // for the rows that fill no batch
    QVariantList pending_;
    int pendingRows_ = 0;
    qint64 read_ = 0;
    qint64 stored_ = 0;
    QSet<QString> listed_;
    QHash<ValuesDigest, int> held_;
    qint64 heldAlready_ = 0;
    RunNumbers& runNumbers_;
    FeedCopy& feed_;
    QStringList written_;
};

// The locks of a site file: a run's, a watch's and sitefeed's.
struct SiteLock {
    const char* suffix;  // beside the file, as SiteRunLock names it
    const char* whatToDo;
};
const SiteLock kSiteLocks[] = {
    {".lock", "let the run end first"},
    {".watch.lock", "stop the watch first"},
    {".feed.lock", "stop sitefeed first"},
};

// A site file moved --to its new place while a run or a watch holds it would go on taking rows
// after the copy has read it, rows that never reach the new site; a sitefeed would go on moving
// cursors and keeping dead letters there. Such a site is refused; one
// that nobody holds is held through the copy and the mark, so that no run or watch starts on it
// meanwhile, and is refused by them once it is marked.
std::vector<std::unique_ptr<site::SiteRunLock>> HoldSiteFile(const QString& shown,
                                                            const QString& path) {
    // Where the holders resolve the path, as for any other spelling of it: the lock is the
    // file's, not the name's.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString file = canonical.isEmpty() ? path : canonical;
    const QString holder = site::SiteRunLock::DescribeThisRun(QStringLiteral("sitedb copy"));
    std::vector<std::unique_ptr<site::SiteRunLock>> held;
    for (const SiteLock& lock : kSiteLocks) {
        auto taken = std::make_unique<site::SiteRunLock>();
        switch (taken->TryAcquire(file, holder, QLatin1String(lock.suffix))) {
            case site::SiteRunLock::Outcome::Acquired:
                held.push_back(std::move(taken));
                break;
            case site::SiteRunLock::Outcome::HeldElsewhere:
                Fail(QStringLiteral("%1 is in use by %2: nothing copied (%3)")
                         .arg(shown, taken->HeldBy(), QLatin1String(lock.whatToDo)));
            case site::SiteRunLock::Outcome::Unavailable:
                Fail(QStringLiteral("%1: cannot tell whether a run, a watch or sitefeed holds "
                                    "it (%2): nothing copied")
                         .arg(shown, taken->HeldBy()));
        }
    }
    return held;
}

// Whether two site texts name one database: a site copied onto itself would double its readers
// and cards.
bool SameSite(const site::SiteDatabase& a, const site::SiteDatabase& b) {
    const site::SiteAddress& x = a.Address();
    const site::SiteAddress& y = b.Address();
    if (x.IsFile() != y.IsFile()) return false;
    if (x.IsFile())
        return QFileInfo(x.path).canonicalFilePath() == QFileInfo(y.path).canonicalFilePath();
    return x.host.compare(y.host, Qt::CaseInsensitive) == 0 && x.port == y.port &&
           x.database == y.database;
}

// The tables both sites take part with, after checking each has what the copy reads or writes.
std::vector<const CopiedTable*> TablesToCopy(const site::SiteDatabase& source,
                                             const site::SiteDatabase& target) {
    std::vector<const CopiedTable*> tables;
    for (const CopiedTable& table : kCopiedTables) {
        const QString name = TableName(table);
        const QStringList columns = site::ColumnNames(*table.schema);
        if (!table.required && !source.HasTable(name)) continue;
        RequireTable(source, name, columns);
        // A target made before a table takes the rest, unless rows would be left behind.
        if (!table.required && !target.HasTable(name)) {
            if (source
                    .Select(QStringLiteral("SELECT 1 FROM %1 LIMIT 1")
                                .arg(site::QuotedName(table.schema->name)))
                    .Count() == 0) {
                continue;
            }
            Fail(QStringLiteral("%1 has no table %2, and %3 holds rows in it: nothing copied "
                                "(sitedb upgrade adds the table)")
                     .arg(target.Path(), name, source.Path()));
        }
        RequireTable(target, name, columns);
        tables.push_back(&table);
    }
    return tables;
}

// Refuses a target that holds rows already, unless they are to be added to.
void CheckTargetIsEmpty(const site::SiteDatabase& target,
                        const std::vector<const CopiedTable*>& tables) {
    QStringList holding;
    for (const CopiedTable* table : tables) {
        const QString name = TableName(*table);
        if (target
                .Select(QStringLiteral("SELECT 1 FROM %1 LIMIT 1")
                            .arg(site::QuotedName(table->schema->name)))
                .Count() > 0) {
            holding << name;
        }
    }
    if (holding.isEmpty()) return;
    Fail(QStringLiteral("%1 already holds rows in %2: nothing copied (copy --append adds to them)")
             .arg(target.Path(), holding.join(QLatin1String(", "))));
}

struct Counts {
    const CopiedTable* table;
    qint64 stored = 0;
    qint64 dropped = 0;
    qint64 heldAlready = 0;
};

// The target's own mark of a reader and program is kept.
qint64 CopyServedMarks(const site::SiteDatabase& source, site::SiteDatabase& target) {
    // A file gains the tables of claims with its first run; they come together.
    if (!target.HasTable(QLatin1String(site::kReaderServedTable))) {
        for (const QString& statement : target.Engine().ClaimTablesSql()) target.Execute(statement);
    }
    site::SiteDatabase::Statement insert = target.Prepare(
        QStringLiteral("INSERT INTO %1 (reader, program, holder, served_at) VALUES (?, ?, ?, ?) "
                       "ON CONFLICT (reader, program) DO NOTHING")
            .arg(QLatin1String(site::kReaderServedTable)));
    qint64 stored = 0;
    source.SelectEach(QStringLiteral("SELECT reader, program, holder, served_at FROM %1 ORDER BY "
                                     "reader, program")
                          .arg(QLatin1String(site::kReaderServedTable)),
                      {}, [&](const QVariantList& row) { stored += insert.Execute(row); });
    return stored;
}

// The source's feed, carried where the target has none of its own: its destinations, where each
// stands, its dead letters.
struct FeedMove {
    bool carry = false;
    std::vector<site::FeedDestination> destinations;
    std::array<FeedCopy, site::kFeedKindCount> kinds;
    std::array<bool, site::kFeedKindCount> copied{};
    // Where the target's rows of each kind ended before the copy, where it numbers rows as they
    // come.
    std::array<qint64, site::kFeedKindCount> rowsBefore{};
};

bool HasStampColumn(const site::SiteDatabase& db, const site::FeedSourceSchema& source) {
    return HasColumn(db, QLatin1String(source.table->name), QLatin1String(site::kFeedStampColumn));
}

std::optional<site::FeedKind> KindOf(const CopiedTable& table) {
    for (const site::FeedKind kind : site::kFeedKinds) {
        if (site::FeedSource(kind).table == table.schema) return kind;
    }
    return std::nullopt;
}

FeedMove PlanFeedMove(const site::SiteDatabase& source, const site::SiteDatabase& target) {
    FeedMove move;
    if (!site::FeedBook::KeptBy(source)) return move;
    move.destinations = site::ReadDestinations(source);
    if (move.destinations.empty()) return move;
    // A target that has destinations of its own keeps them, and the copied rows are new items
    // to them.
    if (target.HasTable(QLatin1String(site::kFeedCursorsTable)) &&
        target.Select(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(QLatin1String(site::kFeedCursorsTable)))
                .Count() > 0) {
        return move;
    }
    move.carry = true;
    for (const site::FeedKind kind : site::kFeedKinds) {
        std::vector<site::FeedPosition>& bounds = move.kinds[site::Index(kind)].bounds;
        for (const site::FeedDestination& destination : move.destinations) {
            if (const auto& at = destination.cursor[site::Index(kind)]) bounds.push_back(*at);
        }
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    }
    return move;
}

// How one table the feed follows is copied: in classes of the cursors where the feed is carried,
// with the numbers the feed names items by (events, runs) where the target's table is empty.
FeedCopy PlanTableCopy(const site::SiteDatabase& source, site::SiteDatabase& target,
                       const CopiedTable& table, FeedMove& move, QString& keyOrder) {
    const std::optional<site::FeedKind> kind = KindOf(table);
    if (!kind) return {};
    const std::size_t k = site::Index(*kind);
    const site::FeedSourceSchema& schema = site::FeedSource(*kind);
    FeedCopy copy = move.kinds[k];
    const bool sourceStamps = source.Engine().StampsRows(schema) && HasStampColumn(source, schema);
    const bool targetStamps = target.Engine().StampsRows(schema) && HasStampColumn(target, schema);
    const QString name = site::QuotedName(schema.table->name);
    const bool targetEmpty =
        target.Select(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(name)).Count() == 0;
    const bool needKey = move.carry || *kind == site::FeedKind::Event;
    if (needKey) copy.trailing = 2;
    if (move.carry) {
        move.copied[k] = true;
        copy.stampClasses = targetStamps;
        if (targetStamps) {
            // Below every stamp the target has, and below every stamp it will give.
            qint64 lowest = 0;
            target.SelectEach(QStringLiteral("SELECT min(%1) FROM %2").arg(QLatin1String(site::kFeedStampColumn), name),
                              {}, [&lowest](const QVariantList& row) {
                                  if (!row[0].isNull()) lowest = std::min(lowest, row[0].toLongLong());
                              });
            copy.base = lowest - static_cast<qint64>(copy.bounds.size()) - 1;
        } else {
            // Numbered as they come: they come in the source's order.
            if (sourceStamps) {
                keyOrder = QStringLiteral("%1, %2").arg(QLatin1String(site::kFeedStampColumn), source.RowOrder());
            }
            target.SelectEach(QStringLiteral("SELECT max(%1) FROM %2").arg(target.RowOrder(), name), {},
                              [&](const QVariantList& row) { move.rowsBefore[k] = row[0].toLongLong(); });
        }
    }
    // An event's id is its number, a run's its run_id: an empty table takes the source's, as
    // long as the rows come in the order of those numbers or the target orders them by stamps.
    if (targetEmpty && keyOrder.isEmpty()) {
        if (*kind == site::FeedKind::Event) {
            copy.keepNumber = target.Engine().RowOrderColumn();
            copy.overriding = target.Engine().RowOrderIsColumn();
        } else if (*kind == site::FeedKind::Run) {
            copy.keepNumber = QStringLiteral("run_id");
            if (copy.trailing == 0) copy.trailing = 2;
        }
    }
    return copy;
}

// The target's numbering goes on after the numbers it was given.
void NumberOnAfter(site::SiteDatabase& target, const char* table, const QString& column) {
    if (!target.Engine().RowOrderIsColumn()) return;
    target.Select(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2'), coalesce((SELECT "
                                 "max(%2) FROM %1), 1)) AS n")
                      .arg(QLatin1String(table), column));
}

// Where a cursor of the source is on the target.
std::optional<site::FeedPosition> Translated(site::SiteDatabase& target, const FeedMove& move,
                                             site::FeedKind kind, const std::optional<site::FeedPosition>& at) {
    if (!at) return std::nullopt;
    const std::size_t k = site::Index(kind);
    const FeedCopy& copy = move.kinds[k];
    if (!move.copied[k]) return site::FeedPosition::Start();
    const auto j = static_cast<std::size_t>(std::lower_bound(copy.bounds.begin(), copy.bounds.end(), *at) -
                                            copy.bounds.begin());
    if (copy.stampClasses) {
        return site::FeedPosition{copy.base + static_cast<qint64>(j), std::numeric_limits<qint64>::max()};
    }
    const qint64 through = j < copy.storedThrough.size() ? copy.storedThrough[j] : 0;
    if (through == 0) return site::FeedPosition::Start();
    const QString name = site::QuotedName(site::FeedSource(kind).table->name);
    qint64 row = 0;
    target.SelectEach(QStringLiteral("SELECT %1 FROM %2 WHERE %1 > ? ORDER BY %1 LIMIT 1 OFFSET ?")
                          .arg(target.RowOrder(), name),
                      {move.rowsBefore[k], through - 1},
                      [&row](const QVariantList& r) { row = r[0].toLongLong(); });
    return site::FeedPosition{0, row};
}

// The destinations and their dead letters, on the target.
std::pair<qint64, qint64> CarryFeed(const site::SiteDatabase& source, site::SiteDatabase& target,
                                    const FeedMove& move) {
    if (!move.carry) return {0, 0};
    if (!site::FeedBook::KeptBy(target)) {
        for (const QString& sql : target.Engine().FeedTablesSql()) target.Execute(sql);
    }
    site::FeedBook book(target);
    for (const site::FeedDestination& destination : move.destinations) {
        site::FeedPositions cursor;
        for (const site::FeedKind kind : site::kFeedKinds) {
            cursor[site::Index(kind)] = Translated(target, move, kind, destination.cursor[site::Index(kind)]);
        }
        book.Add(destination.name, destination.type, destination.items, cursor);
        target.Execute(QStringLiteral("UPDATE %1 SET last_item = ?, waiting_since = ?, last_error = ? "
                                      "WHERE destination = ?")
                           .arg(QLatin1String(site::kFeedCursorsTable)),
                       {destination.lastItem.isEmpty() ? QVariant() : QVariant(destination.lastItem),
                        destination.waitingSince ? QVariant(*destination.waitingSince) : QVariant(),
                        destination.lastError.isEmpty() ? QVariant() : QVariant(destination.lastError),
                        destination.name});
    }
    site::SiteDatabase::Statement insert = target.Prepare(
        QStringLiteral("INSERT INTO %1 (destination, item_id, item, failed_at, status, answer, resend) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?)")
            .arg(QLatin1String(site::kFeedDeadLettersTable)));
    qint64 letters = 0;
    source.SelectEach(QStringLiteral("SELECT destination, item_id, item, failed_at, status, answer, resend "
                                     "FROM %1 ORDER BY letter")
                          .arg(QLatin1String(site::kFeedDeadLettersTable)),
                      {}, [&](const QVariantList& row) { letters += insert.Execute(row); });
    return {static_cast<qint64>(move.destinations.size()), letters};
}

std::vector<Counts> CopyTables(const site::SiteDatabase& source, site::SiteDatabase& target,
                               bool append) {
    const std::vector<const CopiedTable*> tables = TablesToCopy(source, target);
    std::vector<Counts> counts;
    // Holding the write lock from the start: nothing changes the target between the check
    // that it is empty and the copy.
    target.BeginWrite();
    bool open = true;
    const auto rollBack = [&] {
        if (!open) return;
        open = false;
        // A connection that is gone has undone the transaction itself.
        try {
            target.Rollback();
        } catch (const site::DatabaseError&) {
        }
    };
    try {
        if (!append) CheckTargetIsEmpty(target, tables);
        RunNumbers runNumbers;
        FeedMove move = PlanFeedMove(source, target);
        for (const CopiedTable* table : tables) {
            const QStringList later = LaterColumnsOfBoth(source, target, *table);
            QString keyOrder;
            FeedCopy feed = PlanTableCopy(source, target, *table, move, keyOrder);
            TableWriter writer(target, *table, later, runNumbers, feed);
            try {
                source.SelectEach(SourceSql(source, *table, later, feed, keyOrder), {},
                                  [&](const QVariantList& row) { writer.Add(row); });
                writer.End();
                if (const std::optional<site::FeedKind> kind = KindOf(*table)) {
                    move.kinds[site::Index(*kind)] = feed;
                    if (!feed.keepNumber.isEmpty()) {
                        NumberOnAfter(target, table->schema->name,
                                      *kind == site::FeedKind::Run ? QStringLiteral("run_id")
                                                                   : feed.keepNumber);
                    }
                }
            } catch (...) {
                // Before the writer's statements go: a server frees none in a transaction that
                // a failed statement has ended.
                rollBack();
                throw;
            }
            counts.push_back({table, writer.Stored(), writer.Dropped(), writer.HeldAlready()});
        }
        if (source.HasTable(QLatin1String(site::kReaderServedTable))) {
            counts.push_back({&kServedMarks, CopyServedMarks(source, target)});
        }
        const auto [destinations, letters] = CarryFeed(source, target, move);
        if (destinations > 0) {
            counts.push_back({&kFeedDestinations, destinations});
            counts.push_back({&kDeadLetters, letters});
        }
        target.Commit();
    } catch (...) {
        rollBack();
        throw;
    }
    target.SyncToDisk();
    return counts;
}

int RunCopy(const Invocation& invocation, Console& console) {
    const std::optional<QString> to = invocation.Value("--to");
    const std::optional<QString> from = invocation.Value("--from");
    if (to.has_value() == from.has_value()) {
        throw UsageError("copy needs either --to SITE or --from SITE");
    }
    const QString sourceSite = from ? *from : invocation.dbPath;
    const QString targetSite = to ? *to : invocation.dbPath;
    // A site copied --to its new place is marked as moved, which writes to it.
    const auto source =
        OpenSite(sourceSite, to ? site::SitePurpose::Write : site::SitePurpose::Read);
    std::vector<std::unique_ptr<site::SiteRunLock>> held;
    if (to && source->Address().IsFile()) held = HoldSiteFile(sourceSite, source->Address().path);
    const auto target = OpenSite(targetSite, site::SitePurpose::Write);
    if (SameSite(*source, *target)) {
        Fail(QStringLiteral("%1 and %2 are the same site: nothing copied")
                 .arg(sourceSite, targetSite));
    }
    std::vector<Counts> counts;
    try {
        counts = CopyTables(*source, *target, invocation.Flag("--append"));
    } catch (const site::DatabaseError& error) {
        Fail(QStringLiteral("copy to %1 failed, nothing copied: %2")
                 .arg(targetSite, QString::fromUtf8(error.what()).simplified()));
    }
    // The old site is left behind usable by nothing that serves readers.
    QString markedAs;
    if (to) {
        markedAs = target->Address().IsFile() ? QFileInfo(target->Address().path).absoluteFilePath()
                                              : target->Path();
        try {
            site::MarkMoved(*source, markedAs);
        } catch (const site::DatabaseError& error) {
            Fail(QStringLiteral("copied to %1, but %2 could not be marked as moved: %3")
                     .arg(targetSite, sourceSite, QString::fromUtf8(error.what()).simplified()));
        }
    }
    qint64 dropped = 0;
    for (const Counts& table : counts) {
        console.out << "copied " << Counted(table.stored, *table.table);
        if (table.heldAlready > 0) {
            // Readers and cards are listed; the rest the target holds.
            console.out << ", left out " << table.heldAlready
                        << (table.table->held == Held::ByKey ? " listed already" : " held already");
        }
        console.out << '\n';
        dropped += table.dropped;
    }
    if (dropped > 0) {
        console.out << "dropped " << dropped
                    << (dropped == 1 ? " duplicate record" : " duplicate records")
                    << " (the same RECTIME and CARDNO stored already)\n";
    }
    if (to) {
        console.out << "marked " << sourceSite << " as moved to " << markedAs
                    << ": the programs refuse it now (sitedb unmove takes the mark back)\n";
    }
    return 0;
}

int RunUnmove(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Write);
    const std::optional<QString> target = site::Unmark(*db);
    if (!target) {
        console.out << invocation.dbPath << " is not marked as moved\n";
        return 0;
    }
    console.out << invocation.dbPath << " is no longer marked as moved to " << *target
                << ": the programs serve it again\n";
    return 0;
}

}  // namespace

Command UnmoveCommand() {
    return {
        QStringLiteral("unmove"),
        {},
        QStringLiteral("take back the mark that copy --to left on a moved site"),
        QStringLiteral(
            "After copy --to, the site copied is marked as moved (the table site_moved says\n"
            "where to and when), and LogHarvest, CardLoader and readerwatch refuse it:\n"
            "  error: site database PATH: moved to SITE on DATE (sitedb copy)\n"
            "unmove takes the mark away, for a move that is taken back, and the programs\n"
            "serve the site again. A site that is not marked is left as it is.\n"),
        RunUnmove,
    };
}

Command CopyCommand() {
    return {
        QStringLiteral("copy"),
        {{}, {}, {"--append"}, {"--to", "--from"}},
        QStringLiteral("copy a whole site to another site database"),
        QStringLiteral(
            "Copies the site of --db to SITE (--to SITE), or the site of SITE to --db\n"
            "(--from SITE): the readers, the cards in access, the records and, where the\n"
            "site has them, invalid_records, the events readerwatch stored, the history of\n"
            "the runs (runs and reader_visits), the audit trail of the cards (audit) and when\n"
            "each program last served each reader (reader_served; the target's own marks are\n"
            "kept), each table in the order its rows were added; events and runs keep their\n"
            "numbers where the target has none of them, and runs are numbered anew by a\n"
            "target that has. sitefeed's destinations and dead letters go too, where the\n"
            "target has no feed of its own, each destination going on where it stood. A\n"
            "target without one of these tables takes the rest when the site's table is\n"
            "empty, and is refused when it holds rows. The leases on readers (reader_claims, reader_watch) stay behind:\n"
            "they belong to the processes that hold them, and run out within a minute.\n"
            "Either site is a file or postgresql://[USER@]HOST[:PORT]/DBNAME, so a site moves\n"
            "from a file to a server, back, or between two of either.\n"
            "\n"
            "  --to SITE     copy the --db site to SITE\n"
            "  --from SITE   copy SITE to the --db site\n"
            "  --append      add to a target that holds rows already, leaving out what it\n"
            "                holds: a reader listed there at the same host and port, a card\n"
            "                of the same reader, a run of the same program, host, process\n"
            "                and start (with its visits), an event, invalid record or audit\n"
            "                row alike in every column (as often as the target holds it); a\n"
            "                site appended again adds only what it gained since\n"
            "\n"
            "The target must have the site's tables: make it with sitedb init first. A\n"
            "target that holds any rows is refused unless --append is given. RECTIME moves\n"
            "as the text stored. A record whose RECTIME and CARDNO the target holds already,\n"
            "or that the copy wrote before, is dropped and counted: a record is never stored\n"
            "twice. Everything is written in one transaction, so a copy that fails leaves\n"
            "the target as it was. One line per table tells how many rows were copied.\n"
            "\n"
            "With --to, the site copied is then marked as moved to SITE: LogHarvest,\n"
            "CardLoader, readerwatch and sitefeed refuse it from then on, so that a forgotten\n"
            "scheduled run cannot clear readers' logs into the old site (sitedb unmove\n"
            "takes the mark back). It must therefore be writable. A running watch of a\n"
            "moved site stops within 10 s. A site file that a run, a watch or sitefeed\n"
            "holds is refused, naming the holder, and nothing is copied: its rows would go\n"
            "on coming after the copy. The file is held through the copy, so that none starts\n"
            "meanwhile. --from leaves the site it reads unmarked.\n"),
        RunCopy,
    };
}

}  // namespace sitedb
