// sitedb check: the site read as LogHarvest and CardLoader will read it, every problem listed
// before a night's run meets it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "cardlink/porttext.h"
#include "cardlink/tcpclient.h"
#include "site/cards.h"
#include "site/conversions.h"
#include "site/readersrow.h"
#include "site/runhistory.h"
#include "site/runlock.h"
#include "site/sitemove.h"
#include "site/siteschema.h"
#include "sitedb/command.h"
#include "sitedb/siteaccess.h"

namespace sitedb {

namespace {

const QString kReaders = QStringLiteral("readers");
const QString kRecords = QStringLiteral("records");
const QString kAccess = QStringLiteral("access");

// The consequence put into a row's message: this one for columns both programs read and for bad
// port texts, the next for columns marked cardLoaderOnly.
const QString kBothEnd = QStringLiteral("both programs end the run here");
const QString kLoaderEnds = QStringLiteral("CardLoader ends the run here");

// Where a reader row's columns are read, and who reads them.
// The conversion's message when the programs cannot read `value` as they read the column.
std::optional<QString> ReadingError(const site::ReaderColumn& column, const QVariant& value) {
    try {
        // The value read is dropped; only whether the conversion throws matters here.
        site::ReadReaderValue(column, value);
    } catch (const site::ConversionError& error) {
        return QString::fromUtf8(error.what());
    }
    return std::nullopt;
}

// Empty when the host resolves as the programs resolve it, else why it does not.
QString ResolveFailure(const QString& host) {
    // The resolver's reason is in the system's local encoding, hence fromLocal8Bit.
    in_addr address{};
    std::string why;
    if (cardlink::LookUpHost(host.toStdString(), address, &why)) return {};
    return QString::fromLocal8Bit(why.c_str());
}

// One readers row whose ipaddr could be read. A host listed in two rows has two entries, so code
// that works per host must skip the second.
struct ListedReader {
    int row = 0;
    QString where;  // "readers row N (HOST)"
    QString host;
};

// Where a problem is listed: the site's first, then each reader row's in visit order, then
// the cards'.
constexpr int kSiteRank = 0;
// The highest int, so card problems sort behind every row number; rows count from 1 and the site
// itself has rank 0.
constexpr int kCardsRank = std::numeric_limits<int>::max();

// Collects the problems of one site, each with a rank that decides its place in the output, and
// remarks apart from them. Run is meant to be called once, since the lists and counts only grow.
// Its stages build on each other: CheckTables decides whether readers and access can be read, and
// CheckReaders records the listed hosts that CheckCards sorts the cards by. The database is held
// by reference and must outlive the object.
class SiteCheck {
  public:
    SiteCheck(const site::SiteDatabase& db, QString path) : db_(db), path_(std::move(path)) {}

    QStringList Run() {
        // A server's site has no run lock: runs share it, claiming readers one by one.
        if (db_.Address().IsFile()) {
            CheckWritable();
            CheckLockFile();
        }
        CheckMoved();
        CheckTables();
        CheckHistory();
        // Readers are walked even when a column is absent, as FieldOf copes with that. Cards are
        // read only when access has all three columns. The readers must come first: without the
        // listed hosts every card would count as one of an unlisted reader.
        if (readersReadable_) CheckReaders();
        if (accessReadable_) CheckCards();
        // CheckCards finds readers without cards after all rows have been checked, and files that
        // under the reader's row. Sorting brings it back there: a late find for row 2 lands behind
        // row 2's other problems and before row 3's. The sort is stable, so problems of equal rank
        // stay in the order found.
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList lines;
        for (const auto& [rank, line] : problems_) lines << line;
        return lines;
    }

    // Both counts stay 0 when their table was not read. RunCheck prints them only when there is no
    // problem, and then both tables have been read.
    int ReaderCount() const { return readerCount_; }
    int CardCount() const { return cardCount_; }
    // What is worth knowing but stops no run, in the order found.
    const QStringList& Remarks() const { return remarks_; }

  private:
    // Files the problem under the current rank_, so a stage must set rank_ before it reports;
    // AddAt is for a problem that belongs to another place.
    void Add(const QString& where, const QString& what) { AddAt(rank_, where, what); }
    void AddAt(int rank, const QString& where, const QString& what) {
        problems_.emplace_back(rank, where + ": " + what);
    }

    // A site that copy --to moved elsewhere is refused by every program.
    void CheckMoved() {
        if (const std::optional<QString> moved = site::WhyMoved(db_)) {
            Add(path_, *moved + QStringLiteral(": both programs and readerwatch refuse the site "
                                               "(sitedb unmove takes the mark back)"));
        }
    }

    // A site made before the history runs as before; its runs say so in a note.
    void CheckHistory() {
        // With the history present, its two tables must have all their columns, and a lacking one
        // is a problem. Without it there is only a remark, which leaves the exit status alone.
        if (site::RunHistory::KeptBy(db_)) {
            CheckOptionalTable(site::kRunsTable, "the runs keep no history");
            CheckOptionalTable(site::kReaderVisitsTable, "the runs keep no history");
            return;
        }
        remarks_ << QStringLiteral(
            "no run history: the site has no tables runs and "
            "reader_visits (sitedb upgrade adds them)");
    }

    // What the programs ask before they take the run lock; this command itself only reads.
    void CheckWritable() {
        // An empty answer means that the site can be written.
        const QString why = site::WhyReadOnly(path_);
        if (why.isEmpty()) return;
        Add(path_, why + QStringLiteral(": both programs and readerwatch --store refuse the site"));
    }

    // The programs take the run lock on the lock file before they open the database: opened
    // for reading and writing when they may, for reading alone otherwise (a lock needs no more).
    void CheckLockFile() {
        // The runs lock the file the path leads to; named as given unless a link leads away.
        QString lockPath = site::SiteRunLock::LockFilePath(path_);
        // For site.db given as a relative path the message names site.db.lock, as the user typed
        // it. If site.db is a link to a file in another directory, the two paths differ and the
        // full path of the real lock file is kept.
        if (lockPath == QFileInfo(path_).absoluteFilePath() + QStringLiteral(".lock")) {
            lockPath = path_ + QStringLiteral(".lock");
        }
        const QFileInfo info(lockPath);
        // No lock file is no problem. exists() follows links and is false for a dangling one, so
        // isSymLink is asked too; such a link goes on to the open below and fails there.
        if (!info.exists() && !info.isSymLink()) return;
        const QByteArray name = QFile::encodeName(lockPath);
        // Without O_CREAT the check leaves no lock file behind. O_NOFOLLOW makes a link in the
        // file's place fail instead of opening its target.
        int fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // A file that may only be read gets a second try. A directory is left out of it: opening
        // one for reading alone succeeds, and the EISDIR wanted for the message would be lost.
        if (fd < 0 && errno != EISDIR) {
            fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd >= 0) {
            struct stat status {};
            // Opening is not enough, since other things than plain files can be opened too; the
            // lock file has to be a regular file.
            const bool plainFile = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
            ::close(fd);
            if (plainFile) return;
            // The open succeeded, so errno holds no reason yet. It is set after close, which may
            // itself change errno.
            errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        }
        // Copied at once, because the calls that build the message may change errno.
        const int error = errno;
        Add(lockPath, QStringLiteral("cannot be opened (%1): both programs stop before the "
                                     "first reader")
                          .arg(QString::fromLocal8Bit(std::strerror(error))));
    }

    // Reports absent tables and columns once for the whole site, so the row checks can pass over
    // them in silence, and sets the two flags that Run goes by.
    void CheckTables() {
        for (const QString& table : {kReaders, kRecords}) {
            if (!db_.HasTable(table)) {
                Add(path_, QStringLiteral("no table %1: both programs refuse the site").arg(table));
            }
        }
        if (db_.HasTable(kReaders)) {
            // Set whatever columns are lacking: the rows can still be checked for the columns that
            // are there.
            readersReadable_ = true;
            for (const site::ReaderColumn& column : site::kReaderColumns) {
                if (HasColumn(db_, kReaders, QLatin1String(column.name))) continue;
                Add(QStringLiteral("table readers"),
                    QStringLiteral("no column %1: %2 at the first reader")
                        .arg(QLatin1String(column.name),
                             column.cardLoaderOnly ? QStringLiteral("CardLoader ends the run")
                                                   : QStringLiteral("both programs end the run")));
            }
        }
        CheckAccessTable();
        CheckOptionalTable(site::kInvalidRecordsTable,
                           "LogHarvest cannot keep invalid records there");
        CheckOptionalTable(site::kEventsTable, "readerwatch --store cannot store events there");
        CheckOptionalTable(site::kAuditTable,
                           "every change of the card commands and of the console fails");
    }

    void CheckAccessTable() {
        if (!db_.HasTable(kAccess)) {
            Add(path_, QStringLiteral("no table access: CardLoader ends the run at the first "
                                      "reader"));
            return;
        }
        // Pairs each column with what follows from its absence, since the three differ: two end
        // the run at different points, and one only costs the names.
        const struct {
            const char* column;
            const char* outcome;
        } needs[] = {
            {"ipaddr", "CardLoader ends the run at the first reader"},
            {"CARDNO", "CardLoader ends the run at the first card"},
            {"NAME", "CardLoader sends every card without a name"},
        };
        // Assumed readable until a column is found lacking. NAME counts here too, although
        // CardLoader runs on without it, because the query in CheckCards names all three columns.
        accessReadable_ = true;
        for (const auto& need : needs) {
            if (HasColumn(db_, kAccess, QLatin1String(need.column))) continue;
            Add(QStringLiteral("table access"),
                QStringLiteral("no column %1: %2")
                    .arg(QLatin1String(need.column), QLatin1String(need.outcome)));
            accessReadable_ = false;
        }
    }

    // A table that a site may lack, but that must have every column when it is there.
    void CheckOptionalTable(const site::TableSchema& schema, const char* outcome) {
        const QString table = QString::fromLatin1(schema.name);
        // An absent table is passed over here; where that deserves a word, the caller says it.
        if (!db_.HasTable(table)) return;
        for (const QString& column : site::ColumnNames(schema)) {
            if (HasColumn(db_, table, column)) continue;
            Add(QStringLiteral("table ") + table,
                QStringLiteral("no column %1: %2").arg(column, QLatin1String(outcome)));
        }
    }

    void CheckReaders() {
        // In the order the programs walk the table.
        site::RowSet rows = db_.SelectAll(kReaders);
        readerCount_ = rows.Count();
        // An empty table is a problem and not a remark, so the exit status is 1.
        if (readerCount_ == 0) {
            Add(QStringLiteral("table readers"), QStringLiteral("no reader: a run contacts none"));
        }
        // The number is the row's position in visit order, counted from 1, and not a stored id. It
        // appears in the messages and serves as the rank.
        for (int number = 1; rows.HasRow(); rows.NextRow(), ++number) CheckReaderRow(number, rows);
    }

    // No value means that the column does not exist, which CheckTables has already reported. A
    // null QVariant means that the column is there and holds NULL, which is a problem of this row.
    // Column names are compared without regard to case.
    std::optional<QVariant> FieldOf(const site::RowSet& row, const char* column) const {
        if (!row.Columns().contains(QLatin1String(column), Qt::CaseInsensitive)) {
            return std::nullopt;
        }
        return row.Field(QLatin1String(column));
    }

    // Checks one row: first that every column present can be read, then the host, then the port.
    // The later checks run only on values that passed the first, so one bad value is not reported
    // twice.
    void CheckReaderRow(int number, const site::RowSet& row) {
        rank_ = number;
        const std::optional<QVariant> ipaddr = FieldOf(row, "ipaddr");
        // Set only when ipaddr can be read. Index 0 of kReaderColumns has to be ipaddr, and index
        // 1, used further down, ipport; reordering that table would break both tests.
        const std::optional<QString> host =
            ipaddr && !ReadingError(site::kReaderColumns[0], *ipaddr)
                ? std::optional(site::VarToText(*ipaddr))
                : std::nullopt;
        const QString label = ipaddr ? CellText(*ipaddr) : QString();
        // The label is the cell's text, so a NULL ipaddr gives "readers row 3 (NULL)", and an
        // empty one gives "readers row 3". Number and label are filled in by one arg call, so a
        // percent sign in the label is not taken for a placeholder.
        const QString where =
            label.isEmpty()
                ? QStringLiteral("readers row %1").arg(number)
                : QStringLiteral("readers row %1 (%2)").arg(QString::number(number), label);
        for (const site::ReaderColumn& column : site::kReaderColumns) {
            const std::optional<QVariant> value = FieldOf(row, column.name);
            if (!value) continue;
            if (const std::optional<QString> error = ReadingError(column, *value)) {
                Add(where, QStringLiteral("%1 is %2: %3 (%4)")
                               .arg(QLatin1String(column.name), CellText(*value),
                                    column.cardLoaderOnly ? kLoaderEnds : kBothEnd, *error));
            }
        }
        // A host that is empty or does not resolve is recorded as well, so its cards do not count
        // as those of an unlisted reader.
        if (host) {
            listedHosts_.insert(*host);
            listed_.push_back({number, where, *host});
            CheckHost(where, *host);
        }
        const std::optional<QVariant> ipport = FieldOf(row, "ipport");
        if (host && ipport && !ReadingError(site::kReaderColumns[1], *ipport)) {
            CheckPort(where, number, *host, site::VarToText(*ipport));
        }
    }

    void CheckHost(const QString& where, const QString& host) {
        if (host.isEmpty()) {
            Add(where, QStringLiteral("ipaddr is empty: the reader is skipped"));
            return;
        }
        // Each host is looked up once, even when several rows name it with different ports.
        // Failures are remembered too, and an empty text stands for a host that resolves.
        if (!resolved_.contains(host)) resolved_.insert(host, ResolveFailure(host));
        const QString failure = resolved_.value(host);
        if (!failure.isEmpty()) {
            Add(where, QStringLiteral("the host does not resolve (%1): the reader is skipped")
                           .arg(failure));
        }
    }

    // Turns the port text into a number, then looks for an earlier row with the same host and
    // number.
    void CheckPort(const QString& where, int number, const QString& host, const QString& port) {
        std::uint16_t portNumber = 0;
        try {
            portNumber = cardlink::ResolvePort(port.toStdString());
        } catch (const cardlink::ConversionError&) {
            Add(where, site::PortTextError(port) + QStringLiteral(": ") + kBothEnd);
            return;
        }
        // Returns before the address is recorded, so two rows with port 0 are not also reported as
        // repeats.
        if (portNumber == 0) {
            Add(where, QStringLiteral("ipport %1: no reader listens at port 0; the reader is "
                                      "skipped")
                           .arg(port));
            return;
        }
        // The key holds the port's number, so http and 80 are equal, but the host as written: two
        // names of one machine are not seen as a repeat. The row stored is the first one, so a
        // third listing also refers back to it.
        const QString key = host + QLatin1Char('\n') + QString::number(portNumber);
        const auto first = rowOfAddress_.constFind(key);
        if (first == rowOfAddress_.constEnd()) {
            rowOfAddress_.insert(key, number);
            return;
        }
        const QString numeric = QString::number(portNumber);
        // If row 2 has 80 and row 5 has http, row 5 is reported as "port http (80) repeats row 2";
        // a port written as its plain number is shown once.
        const QString shown = port == numeric ? port : QStringLiteral("%1 (%2)").arg(port, numeric);
        Add(where, QStringLiteral("port %1 repeats row %2: every run visits the reader twice")
                       .arg(shown, QString::number(*first)));
    }

    // The values are kept as stored, unconverted, so that CheckCard can report one that does not
    // convert.
    struct CardEntry {
        QVariant cardNo;
        QVariant name;
    };

    // Reads access once, sorting the cards by listed host and counting those that reach no reader,
    // and then reports per reader. It needs the hosts gathered by CheckReaders.
    void CheckCards() {
        rank_ = kCardsRank;
        QHash<QString, std::vector<CardEntry>> cardsOf;  // listed hosts only
        QHash<QString, int> unlisted;                    // host -> cards
        QStringList unlistedOrder;
        int withoutHost = 0;
        db_.SelectEach(
            QStringLiteral("SELECT ipaddr, CARDNO, NAME FROM access ORDER BY ") + db_.RowOrder(),
            {}, [&](const QVariantList& row) {
                ++cardCount_;
                // Counted apart, before CellText would turn the NULL into text that looks like a
                // host name.
                if (row[0].isNull()) {
                    ++withoutHost;
                    return;
                }
                const QString host = CellText(row[0]);
                if (listedHosts_.contains(host)) {
                    cardsOf[host].push_back({row[1], row[2]});
                    return;
                }
                // QHash has no dependable order, so the hosts are also listed by first appearance,
                // which keeps the output the same from run to run.
                if (!unlisted.contains(host)) unlistedOrder << host;
                ++unlisted[host];
            });
        // A site that only harvests keeps no cards: its readers' memories are not the site's
        // to fill, and CardLoader is not run on it.
        if (cardCount_ == 0 && !listed_.empty()) {
            remarks_ << QStringLiteral(
                "access holds no cards: a site that only harvests "
                "(CardLoader would empty every reader's card memory)");
        }
        for (const ListedReader& reader : listed_) {
            // Reported only when some card exists on the site; with none at all the remark above
            // says it once. The problem goes under the reader's own row, and a host in two rows
            // gets it at both.
            if (cardCount_ > 0 && cardsOf.value(reader.host).empty()) {
                AddAt(reader.row, reader.where,
                      QStringLiteral("no cards in access: CardLoader empties the reader's card "
                                     "memory"));
            }
        }
        // Rows with the same host share one card list, so its cards are checked once and a remark
        // on their names goes under the first of those rows.
        QSet<QString> checked;
        for (const ListedReader& reader : listed_) {
            if (checked.contains(reader.host)) continue;
            checked.insert(reader.host);
            // value() returns a copy, and binding it to a const reference keeps that copy alive
            // until the end of this pass.
            const std::vector<CardEntry>& cards = cardsOf.value(reader.host);
            NamesOutsideTheCodePage names;
            for (std::size_t i = 0; i < cards.size(); ++i) {
                // Entries are numbered from 1 within the reader's own list, in the table's row
                // order, not across the whole table.
                CheckCard(reader.host, static_cast<int>(i + 1), cards[i], names);
            }
            RemarkNames(reader, static_cast<int>(cards.size()), names);
        }
        for (const QString& host : unlistedOrder) {
            Add(QStringLiteral("access"),
                QStringLiteral("%1 of %2, which readers does not list: no reader gets them")
                    .arg(CardsText(unlisted.value(host)), host));
        }
        if (withoutHost > 0) {
            Add(QStringLiteral("access"),
                QStringLiteral("%1 with a NULL ipaddr: no reader gets them")
                    .arg(CardsText(withoutHost)));
        }
    }

    static QString CardsText(int count) {
        return count == 1 ? QStringLiteral("1 card") : QStringLiteral("%1 cards").arg(count);
    }

    // A reader's card names with characters its code page lacks: such a name reaches the
    // reader all the same, with '?' for each.
    struct NamesOutsideTheCodePage {
        int count = 0;
        QString example;  // the first: "card 1003 'Ōta' shows as '?ta'"
    };

    void RemarkNames(const ListedReader& reader, int cards, const NamesOutsideTheCodePage& names) {
        if (names.count == 0) return;
        // Gives one line per reader however many names are affected, for example "2 of its 40 card
        // names have characters", followed by the first such card.
        remarks_ << QStringLiteral(
                        "%1: %2 of its %3 card names %4 characters the reader's code "
                        "page lacks, which it shows as '?' (%5)")
                        .arg(reader.where)
                        .arg(names.count)
                        .arg(cards)
                        .arg(names.count == 1 ? QStringLiteral("has") : QStringLiteral("have"),
                             names.example);
    }

    // Checks the number and the name separately: a CARDNO that cannot be read is reported and the
    // name is still looked at. Names only add to the reader's tally, which RemarkNames prints
    // afterwards.
    void CheckCard(const QString& host, int entry, const CardEntry& card,
                   NamesOutsideTheCodePage& names) {
        const QString where = QStringLiteral("access entry %1 of %2 (card %3)")
                                  .arg(entry)
                                  .arg(host, CellText(card.cardNo));
        try {
            const std::int32_t cardNo = site::VarToInt32(card.cardNo);
            // The number shown is what the low 24 bits leave: 16777217 reaches the reader as card
            // 1, and -1 as card 16777215.
            if (cardNo < 0 || cardNo > site::kLargestCardNo) {
                Add(where, QStringLiteral("reaches the reader as card %1 (a reader keeps 24 bits "
                                          "of CARDNO)")
                               .arg(static_cast<std::uint32_t>(cardNo) & site::kLargestCardNo));
            }
        } catch (const site::ConversionError& error) {
            Add(where, QStringLiteral("CARDNO is %1: CardLoader ends the run here, the reader "
                                      "left locked (%2)")
                           .arg(CellText(card.cardNo), QString::fromUtf8(error.what())));
        }
        // Only names stored as text are examined; a NULL or a value of another type adds nothing
        // to the tally.
        if (card.name.isNull() || card.name.metaType().id() != QMetaType::QString) return;
        if (site::CharactersReaderLacks(card.name.toString()).isEmpty()) return;
        // The count rises for every such name, but only the first one goes on to become the
        // example.
        if (names.count++ > 0) return;
        names.example = QStringLiteral("card %1 '%2' shows as '%3'")
                            .arg(CellText(card.cardNo), card.name.toString(),
                                 site::NameAsReaderShows(card.name));
    }

    const site::SiteDatabase& db_;
    QString path_;
    std::vector<std::pair<int, QString>> problems_;  // rank, line
    QStringList remarks_;
    int rank_ = kSiteRank;  // of the problems found now
    bool readersReadable_ = false;
    // True only when access exists with ipaddr, CARDNO and NAME.
    bool accessReadable_ = false;
    int readerCount_ = 0;
    int cardCount_ = 0;
    // The set answers whether a host is listed; the vector below keeps the rows in visit order,
    // repeats included.
    QSet<QString> listedHosts_;
    std::vector<ListedReader> listed_;
    QHash<QString, QString> resolved_;  // host -> why it does not resolve
    QHash<QString, int> rowOfAddress_;  // "HOST\nPORT" -> first row
};

// Opens the site for reading, runs the check and prints the problems, then the closing line, then
// the remarks, all to out. Only problems make the exit status 1.
int RunCheck(const Invocation& invocation, Console& console) {
    const auto db = OpenSite(invocation.dbPath, site::SitePurpose::Read);
    SiteCheck check(*db, invocation.dbPath);
    const QStringList problems = check.Run();
    for (const QString& problem : problems) console.out << problem << '\n';
    if (problems.isEmpty()) {
        console.out << "site ok: " << check.ReaderCount()
                    << (check.ReaderCount() == 1 ? " reader, " : " readers, ") << check.CardCount()
                    << (check.CardCount() == 1 ? " card\n" : " cards\n");
    } else {
        console.out << problems.size() << (problems.size() == 1 ? " problem\n" : " problems\n");
    }
    for (const QString& remark : check.Remarks()) console.out << "remark: " << remark << '\n';
    return problems.isEmpty() ? 0 : 1;
}

}  // namespace

// The empty second value means that the command takes no arguments, flags or options of its own.
Command CheckCommand() {
    return {
        QStringLiteral("check"),
        {},
        QStringLiteral("list what would go wrong in the next runs"),
        QStringLiteral(
            "Reads the site database as LogHarvest and CardLoader will and lists every problem\n"
            "a run would meet, one line each, saying where (the readers row in visit order and\n"
            "its host) and what follows, then a line with the count:\n"
            "\n"
            "  - a missing table or column the programs read;\n"
            "  - a NULL or unreadable value in a column of readers (ipaddr, ipport, the flags,\n"
            "    CardLoader's ahead and offset), and a port that is neither a number nor a TCP\n"
            "    service: the run ends at that row;\n"
            "  - a host that does not resolve, and port 0: the reader is skipped;\n"
            "  - a host listed twice at the same port (80 and http are the same);\n"
            "  - a reader without cards on a site that keeps cards: CardLoader empties its\n"
            "    card memory;\n"
            "  - cards whose reader is not listed, and a CARDNO that ends CardLoader's run or\n"
            "    that a reader cannot keep whole;\n"
            "  - a site file, or its directory, that this user cannot write, and a lock file\n"
            "    (the database's name with .lock) this user cannot open, for a site in a file.\n"
            "\n"
            "Host names are looked up with this computer's resolver. A clean site prints one\n"
            "line, 'site ok: ...'. Below the problems, or the 'site ok' line, come remarks\n"
            "('remark: ...'), worth knowing but stopping no run: a site without the tables of\n"
            "the run history, a site whose access holds no card at all (one that only\n"
            "harvests), and a reader whose card names have characters outside Windows-1252,\n"
            "which it shows as '?' (one line per reader, with the count and an example).\n"
            "Exit status: 0 clean (remarks or not), 1 problems were found.\n"),
        RunCheck,
    };
}

}  // namespace sitedb
