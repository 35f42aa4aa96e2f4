// sitedb feed: where each destination of sitefeed stands, and the two changes an operator
// makes to it while sitefeed runs: a cursor moved back to a time, and the dead letters offered
// again. Both take effect at sitefeed's next look.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "site/feedbook.h"
#include "site/feedsources.h"
#include "site/recordfilter.h"
#include "sitedb/command.h"
#include "sitedb/errors.h"
#include "sitedb/siteaccess.h"
#include "sitedb/texttable.h"

namespace sitedb {

namespace {

// Feed tables are absent until sitefeed has served the site, so their absence is reported as a
// SiteError (exit status 1) that names the database. RunFeed calls this before any of the three
// actions, which all go on to read or change feed data.
void RequireFeed(const site::SiteDatabase& db) {
    if (!site::FeedBook::KeptBy(db)) {
        throw SiteError(QStringLiteral("%1 has no feed: sitefeed has not served it yet (its tables "
                                       "feed_cursors and feed_dead_letters are missing)")
                            .arg(db.Path())
                            .toStdString());
    }
}

// Replay and Resend both end here when the book has no destination of that name. The noreturn
// matters to Replay, which dereferences the optional right after its check.
[[noreturn]] void NoSuchDestination(const site::SiteDatabase& db, const QString& name) {
    throw SiteError(QStringLiteral("%1 has no destination %2 (sitedb feed lists those sitefeed "
                                   "has served)")
                        .arg(db.Path(), name)
                        .toStdString());
}

// Whole seconds, rounded down: 59.9 gives "59", where formatting with no decimals alone would
// round it to "60". List floors the JSON value too, so both outputs show the same lag.
QString Seconds(double seconds) {
    return QString::number(std::floor(seconds), 'f', 0);
}

// Both forms print the same statuses, in the order ReadFeedStatus returns them. A site with no
// destinations is not an error: the JSON is then an empty array, and the status is 0.
int List(site::SiteDatabase& db, const Invocation& invocation, Console& console) {
    const std::vector<site::FeedStatus> statuses = site::ReadFeedStatus(db);
    if (invocation.Flag("--json")) {
        QJsonArray array;
        for (const site::FeedStatus& status : statuses) {
            // An empty cursor or error becomes JSON null, so a script can test for absence; the
            // table passes the empty text through as it is.
            array.append(QJsonObject{
                {"destination", status.destination},
                {"cursor", status.cursor.isEmpty() ? QJsonValue() : QJsonValue(status.cursor)},
                {"lag_items", status.lagItems},
                {"lag_seconds", std::floor(status.lagSeconds)},
                {"last_error", status.lastError.isEmpty() ? QJsonValue() : QJsonValue(status.lastError)},
                {"dead_letters", status.deadLetters}});
        }
        console.out << QJsonDocument(array).toJson(QJsonDocument::Indented);
        return 0;
    }
    // The flags pair with the headings by position, true standing at the three numeric columns. A
    // new column needs its heading, its flag and its cell in AddRow at the same place.
    TextTable table({"destination", "cursor", "lag_items", "lag_seconds", "last_error",
                     "dead_letters"},
                    {false, false, true, true, false, true});
    for (const site::FeedStatus& status : statuses) {
        table.AddRow({status.destination, status.cursor, QString::number(status.lagItems),
                      Seconds(status.lagSeconds), status.lastError,
                      QString::number(status.deadLetters)});
    }
    table.Print(console.out);
    return 0;
}

// Turns the time into one position per kind of item, hands these to the book, then reports how
// much is waiting as a result. Nothing is sent from here.
int Replay(site::SiteDatabase& db, const QString& name, const QString& from, Console& console) {
    QString time;
    try {
        const site::FilterDate date = site::ParseFilterDate(QStringLiteral("--from"), from);
        // A bare date means the start of that day: 2024-03-05 becomes "2024-03-05 00:00:00", so
        // the whole day is replayed.
        time = date.dateOnly ? date.text + QStringLiteral(" 00:00:00") : date.text;
    } catch (const site::RecordFilterError& error) {
        // A time that cannot be parsed is a mistake on the command line, so it is rethrown to exit
        // with status 2 rather than 1.
        throw UsageError(error.what());
    }
    site::FeedBook book(db);
    const std::optional<site::FeedDestination> destination = book.Destination(name);
    if (!destination) NoSuchDestination(db, name);
    site::FeedSources sources(db);
    site::FeedPositions to;
    for (const site::FeedKind kind : site::kFeedKinds) {
        const std::size_t k = site::Index(kind);
        // A kind for which the destination has no cursor has nothing to move back, so its slot in
        // the positions keeps its initial value.
        if (!destination->cursor[k]) continue;
        to[k] = sources.FirstAtOrAfter(kind, time);
    }
    // The positions go in as found, without being compared here with the present cursor; the
    // help's promise that a cursor never moves forward rests on MoveBack.
    book.MoveBack(name, to);
    qint64 waiting = 0;
    // The status is read after the move, so that the count includes the items the move put back in
    // the queue.
    for (const site::FeedStatus& status : site::ReadFeedStatus(db)) {
        if (status.destination == name) waiting = status.lagItems;
    }
    console.out << "moved the cursor of " << name << " back to the first item of " << time
                << " or later: " << waiting << (waiting == 1 ? " item waits" : " items wait")
                << " for it, sent from sitefeed's next look\n";
    return 0;
}

// Only marks the letters; sitefeed does the sending, so the count printed is of letters marked,
// not delivered.
int Resend(site::SiteDatabase& db, const QString& name, Console& console) {
    site::FeedBook book(db);
    if (!book.Destination(name)) NoSuchDestination(db, name);
    const qint64 letters = book.MarkForResend(name);
    // Having nothing to resend counts as success, unlike an unknown destination, which throws.
    if (letters == 0) {
        console.out << name << " has no dead letters\n";
        return 0;
    }
    console.out << letters << (letters == 1 ? " dead letter of " : " dead letters of ") << name
                << " to be sent again from sitefeed's next look; those delivered leave the list\n";
    return 0;
}

// Checks the whole command line before opening the database, so a usage mistake gives status 2
// even when the site file is missing too. With no action word it lists.
int RunFeed(const Invocation& invocation, Console& console) {
    const QString action = invocation.Argument(0);
    const QString name = invocation.Argument(1);
    const std::optional<QString> from = invocation.Value("--from");
    if (action.isEmpty()) {
        if (from) throw UsageError("--from goes with feed replay");
    } else if (action == QLatin1String("replay") || action == QLatin1String("resend")) {
        if (name.isEmpty()) throw UsageError(QStringLiteral("feed %1 needs a destination").arg(action).toStdString());
        if (invocation.Flag("--json")) throw UsageError("--json goes with the list alone");
        // Replay is handed *from further down, and this check is what guarantees that it holds a
        // value.
        if (action == QLatin1String("replay") && !from) throw UsageError("feed replay needs --from TIME");
        if (action == QLatin1String("resend") && from) throw UsageError("--from goes with feed replay");
    } else {
        throw UsageError(QStringLiteral("feed takes replay or resend, not '%1'").arg(action).toStdString());
    }
    // Listing asks only for read access; replay and resend change the feed's book and ask for
    // write access.
    const auto db = OpenSite(invocation.dbPath, action.isEmpty() ? site::SitePurpose::Read
                                                                 : site::SitePurpose::Write);
    RequireFeed(*db);
    if (action.isEmpty()) return List(*db, invocation, console);
    if (action == QLatin1String("replay")) return Replay(*db, name, *from, console);
    return Resend(*db, name, console);
}

}  // namespace

// The option names in the lists must match those RunFeed asks for: --json is read as a flag,
// --from as an option with a value.
Command FeedCommand() {
    return {
        QStringLiteral("feed"),
        {{}, {"replay|resend", "DEST"}, {"--json"}, {"--from"}},
        QStringLiteral("sitefeed's destinations: their cursors and lag; replay, resend"),
        QStringLiteral(
            "Lists each destination sitefeed has served on the site: its cursor (the id of the\n"
            "last item it acknowledged), lag_items (the items of the site not yet delivered\n"
            "to it), lag_seconds (how long the oldest of them has waited since the feed first\n"
            "saw it; 0 when none waits), last_error (why it delivers nothing now) and\n"
            "dead_letters (items it refused). --json prints a JSON array of objects with\n"
            "those keys.\n"
            "\n"
            "  sitedb feed replay DEST --from TIME\n"
            "moves DEST's cursor back to the first item whose own time is TIME or later\n"
            "(YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS', local time): a record's RECTIME, an\n"
            "event's RECEIVED, a reader change's since, a run's end. Every item after it\n"
            "is sent again, with the same ids. A cursor is never moved forward.\n"
            "\n"
            "  sitedb feed resend DEST\n"
            "offers DEST's dead letters again: those delivered leave the list, those refused\n"
            "again stay in it.\n"
            "\n"
            "Both work while sitefeed runs, and take effect at its next look.\n"),
        RunFeed,
    };
}

}  // namespace sitedb
