/*
 * Builds the console's HTML pages as UTF-8 bytes from data the caller has already read; nothing
 * here touches the site database or keeps state between calls. A page function assembles its body
 * in `main` from helpers for cells, headings, forms and tables, then hands it to Frame, which adds
 * the document head, navigation, account form and request token. LoginPage writes its own document
 * instead. Text from outside goes through Escape once, in the helper or at the point of insertion,
 * while strings that are already markup are inserted as they stand. Whoever adds a column has to
 * change the heading and the row cells together, since they are built apart.
 */
#include "pages.h"

#include <QLocale>
#include <QUrl>

#include "siteconsole/charts.h"
#include "siteconsole/searchquery.h"

namespace siteconsole {

namespace {

// The null test comes first because a null variant that still has a number type can print as 0. A
// missing value thus gives an empty cell, distinct from a stored zero.
QString Text(const QVariant& value) {
    return value.isNull() ? QString() : value.toString();
}

// Takes plain text and escapes it here, so a caller passes raw values: text escaped beforehand
// would show its entities, and markup would show as text. Cells that hold a link, chart or form
// are therefore written out by hand elsewhere. `cls` is inserted unescaped and may name several
// classes, as "number pending" does.
QString Cell(const QString& text, const char* cls = nullptr) {
    return cls ? QStringLiteral("<td class=\"%1\">%2</td>").arg(QLatin1String(cls), Escape(text))
               : QStringLiteral("<td>%1</td>").arg(Escape(text));
}

// Columns are plain text, escaped here. An empty name still gives a heading cell, which the tables
// with buttons rely on to keep their last column aligned.
QString Heading(const QStringList& columns) {
    QString row = QStringLiteral("<thead><tr>");
    for (const QString& column : columns) row += QStringLiteral("<th>%1</th>").arg(Escape(column));
    return row + QStringLiteral("</tr></thead>");
}

// `title` and the site name are plain text and are escaped here, so callers must not escape them.
// `main` is finished markup and goes in unchanged, so its values must have been escaped already.
// `current` is the navigation path to mark, and an empty `script` loads none.
QByteArray Frame(const PageFrame& frame, const QString& title, const QString& current,
                 const QString& main, const QString& script = {}) {
    QString nav;
    std::vector<std::pair<QString, QString>> pages{
        {QStringLiteral("/"), QStringLiteral("Readers")},
        {QStringLiteral("/cards"), QStringLiteral("Cards")},
        {QStringLiteral("/records"), QStringLiteral("Records")},
        {QStringLiteral("/runs"), QStringLiteral("Runs")},
        {QStringLiteral("/live"), QStringLiteral("Live")},
        {QStringLiteral("/feed"), QStringLiteral("Feed")}};
    // Relies on the Role values being ordered, with Operator and everything above it seeing the
    // link. This only leaves the link out for others; it does not refuse the page itself.
    if (frame.role >= Role::Operator)
        pages.emplace_back(QStringLiteral("/audit"), QStringLiteral("Audit"));
    // The match is on the whole path, so a page that belongs to no entry passes an empty `current`
    // and no link is marked. ReaderPage and MessagePage do that.
    for (const auto& [path, name] : pages) {
        nav +=
            QStringLiteral("<a href=\"%1\"%2>%3</a>")
                .arg(path, path == current ? QStringLiteral(" aria-current=\"page\"") : QString(),
                     name);
    }
    QString account;
    // With nobody signed in there is no name to show and no session to end, so the sign-out form
    // is left out.
    if (!frame.user.isEmpty()) {
        account = QStringLiteral(
                      "<form class=\"account\" method=\"post\" action=\"/logout\">"
                      "<span>%1</span> <button type=\"submit\">Sign out</button></form>")
                      .arg(Escape(frame.user));
    }
    // The values go in through one arg call, which replaces the seven places in a single pass.
    // Chained calls would search the inserted text again: a link in `main` holding %3A, an encoded
    // colon, would have its %3 taken for a placeholder. The title fills two places, the document
    // title and the h1.
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>%1 - site console</title>%7"
               "<link rel=\"stylesheet\" href=\"/assets/console.css\">%2</head>\n<body>"
               "<header><nav>%3</nav><p class=\"site\">%4</p>%5</header>\n<main>\n"
               "<h1>%1</h1>\n%6</main></body></html>\n")
        .arg(Escape(title),
             script.isEmpty() ? QString()
                              : QStringLiteral("<script src=\"%1\" defer></script>").arg(script),
             nav, Escape(frame.site), account, main,
             frame.requestToken.isEmpty()
                 ? QString()
                 : QStringLiteral("<meta name=\"csrf-token\" content=\"%1\">")
                       .arg(Escape(QString::fromLatin1(frame.requestToken))))
        .toUtf8();
}

// What a form that changes something carries: the session's request token.
QString TokenInput(const PageFrame& frame) {
    // The field is written even when the token is empty, and then has an empty value; Frame, by
    // contrast, drops its meta element in that case.
    return QStringLiteral("<input type=\"hidden\" name=\"csrf\" value=\"%1\">")
        .arg(Escape(QString::fromLatin1(frame.requestToken)));
}

// A form the page's script sends to the API: `kind` tells it what body to make.
QString ChangeForm(const PageFrame& frame, const char* kind, const char* method,
                   const QString& action, const QString& inside, const QString& button) {
    // The method stands in a data attribute because an HTML form can only submit GET or POST by
    // itself, while callers here also need PATCH and DELETE. `inside` is markup and must be
    // escaped by the caller; `action` and `button` are plain and are escaped here. The single arg
    // call also leaves percent escapes in `action` alone.
    return QStringLiteral(
               "<form class=\"change %1\" data-kind=\"%1\" data-method=\"%2\" "
               "data-action=\"%3\">%4%5<button type=\"submit\">%6</button></form>")
        .arg(QLatin1String(kind), QLatin1String(method), Escape(action), TokenInput(frame), inside,
             Escape(button));
}

// No value means the number is not known and gives an empty cell; a known zero is shown as 0.
QString PendingText(const std::optional<qlonglong>& pending) {
    return pending ? QString::number(*pending) : QString();
}

// A time the watch wrote ('2026-12-16T02:00:00+01:00') as the other columns show theirs: the
// watch host's local time, to the second.
QString ShownTime(const QString& received) {
    // Text that is too short or has no T at index 10 is returned as it came, so an empty or
    // differently written time is still shown. The length test has to come first, as it guards the
    // index.
    if (received.size() < 19 || received[10] != QLatin1Char('T')) return received;
    // Takes 10 characters of date and 8 of time from index 11, which drops the T and any offset or
    // fraction: the example above becomes '2026-12-16 02:00:00'. No time zone is converted.
    return received.left(10) + QLatin1Char(' ') + received.mid(11, 8);
}

// Turns the watch's state word into a phrase for ReadersPage. A reader without a watch gives empty
// text. The result is plain, so the caller still has to escape it, which Cell does.
QString WatchText(const ReaderOverview& reader) {
    if (!reader.watch) return {};
    const WatchState& watch = *reader.watch;
    if (watch.state == QLatin1String("connected")) {
        return QStringLiteral("connected since ") + ShownTime(watch.since);
    }
    if (watch.state == QLatin1String("lost")) {
        return QStringLiteral("lost since ") + ShownTime(watch.since);
    }
    if (watch.state == QLatin1String("not_answering")) {
        return QStringLiteral("not answering since ") + ShownTime(watch.since);
    }
    if (watch.state == QLatin1String("lent")) return QStringLiteral("lent to a run");
    // A state that none of the tests above knows still shows that the reader has a watch, without
    // a time.
    return QStringLiteral("watched");
}

// A run's visits name their readers; a reader's visits name their runs.
QString VisitsTable(const std::vector<Visit>& visits, bool ofOneRun) {
    // The first columns depend on `ofOneRun` and the other six are shared, which makes seven
    // columns for a run's table and eight for a reader's. The two branches in the row loop below
    // must add cells in this same order.
    QStringList columns = ofOneRun ? QStringList{"reader"} : QStringList{"run", "program"};
    columns << QStringList{"started", "ended", "outcome", "message", "stored", "cards"};
    QString rows;
    for (const Visit& visit : visits) {
        // An empty outcome is put into words for the cell only. The class below is chosen from the
        // stored outcome, so such a visit is styled as "other", just like one that ended with
        // anything but "done".
        const QString outcome = visit.outcome.isEmpty() ? QStringLiteral("unended") : visit.outcome;
        rows += QStringLiteral("<tr class=\"visit %1\">")
                    .arg(visit.outcome == QLatin1String("done") ? QStringLiteral("done")
                                                                : QStringLiteral("other"));
        if (ofOneRun) {
            rows += QStringLiteral("<td><a href=\"%1\">%2</a></td>")
                        .arg(Escape(ReaderPath(visit.host)),
                             Escape(visit.host + QLatin1Char(':') + visit.port));
        } else {
            rows += Cell(Text(visit.runId), "number") + Cell(visit.program);
        }
        rows += Cell(visit.started) + Cell(visit.ended) + Cell(outcome, "outcome") +
                Cell(visit.message) + Cell(Text(visit.stored), "number") +
                Cell(Text(visit.cards), "number") + QStringLiteral("</tr>");
    }
    return QStringLiteral("<table class=\"visits\">") + Heading(columns) +
           QStringLiteral("<tbody>") + rows + QStringLiteral("</tbody></table>");
}

// Makes the one detail cell from whichever fields an event of its kind uses. The result is plain
// text that EventRows escapes through Cell.
QString EventDetail(const StoredEvent& event) {
    if (event.event == QLatin1String("card")) {
        // Parts that are null are skipped rather than shown empty. A card event at port 1 with
        // mode 15, no stamp and offline set to 1 reads "port 1, mode 15, offline".
        QString text = QStringLiteral("port %1").arg(Text(event.port));
        if (!event.mode.isNull()) text += QStringLiteral(", mode %1").arg(Text(event.mode));
        if (!event.stamp.isNull())
            text += QStringLiteral(", reader's time %1").arg(Text(event.stamp));
        // A null converts to 0 here, so a missing flag counts as not offline.
        if (event.offline.toLongLong() != 0) text += QStringLiteral(", offline");
        return text;
    }
    if (event.event == QLatin1String("bypass")) {
        return QStringLiteral("port %1 %2")
            .arg(Text(event.port), event.state.toLongLong() != 0 ? "on" : "off");
    }
    if (event.event == QLatin1String("powerup"))
        return QStringLiteral("port %1").arg(Text(event.port));
    // Event kinds not handled above show their reason, which is empty text when it is null.
    return Text(event.reason);
}

// The rows in the order given; live.js makes its rows with the same cells.
QString EventRows(const std::vector<StoredEvent>& events) {
    QString rows;
    for (const StoredEvent& event : events) {
        // The id in data-id lets a script tell which stored event a row stands for. A change to
        // this row's classes or cells has to be made in live.js too, or rows added later will
        // differ from those served.
        rows += QStringLiteral("<tr class=\"event %1\" data-id=\"%2\">")
                    .arg(Escape(event.event))
                    .arg(event.id);
        rows += Cell(ShownTime(event.received), "time") + Cell(event.reader) + Cell(event.event) +
                Cell(Text(event.card), "number") + Cell(event.name, "name") +
                Cell(EventDetail(event), "detail") + QStringLiteral("</tr>");
    }
    return rows;
}

// The order must match the cells EventRows writes, because ReaderPage and LivePage both put this
// heading over its rows.
const QStringList kEventColumns{"received", "reader", "event", "card", "name", "detail"};

// The search form's fields as they are shown: the search's own, or those typed.
struct SearchFields {
    // Strings rather than numbers and dates, so that RefusedSearchPage can show again a value that
    // could not be parsed.
    QString reader, card, from, to, mode;
};

// The fields refuse by themselves what the console would, as far as HTML can tell it; that
// from lies before to is left to the console.
QString SearchForm(const SearchFields& fields) {
    // Only `value` comes from outside and is escaped. The other arguments are literals from the
    // calls below, and `extra` has to begin with a space because it follows the closing quote
    // directly.
    const auto input = [](const char* name, const char* label, const char* type,
                          const QString& value, const char* extra = "") {
        return QStringLiteral("<label>%1 <input name=\"%2\" type=\"%3\" value=\"%4\"%5></label> ")
            .arg(QLatin1String(label), QLatin1String(name), QLatin1String(type), Escape(value),
                 QLatin1String(extra));
    };
    // The form uses GET, so a search lives in its address and can be linked, reloaded and paged. A
    // date input takes only yyyy-mm-dd, which is why callers cut `from` and `to` to ten
    // characters.
    return QStringLiteral("<form id=\"search\" method=\"get\" action=\"/records\">") +
           input("reader", "Reader", "text", fields.reader, " maxlength=\"255\"") +
           input("card", "Card", "number", fields.card, " min=\"0\" step=\"1\"") +
           input("from", "From", "date", fields.from) + input("to", "To", "date", fields.to) +
           input("mode", "Mode", "number", fields.mode, " min=\"0\" max=\"255\" step=\"1\"") +
           QStringLiteral("<button type=\"submit\">Search</button></form>\n");
}

}  // namespace

// Makes plain text fit for element content and for attribute values in either kind of quotes.
// Apply it exactly once: a second pass would escape the ampersands the first one wrote, and the
// reader would see entities. It does not encode for a URL; ReaderPath and the query strings do
// that first and are then escaped for HTML.
QString Escape(const QString& text) {
    QString escaped;
    // Reserves the least that can be needed; the string grows when a character is replaced by a
    // longer entity.
    escaped.reserve(text.size());
    // Works on one input character at a time and never looks at its own output, so the ampersand
    // that starts a new entity is not escaped again. Both halves of a surrogate pair fall to the
    // default case and pass through unchanged.
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                escaped += QLatin1String("&amp;");
                break;
            case '<':
                escaped += QLatin1String("&lt;");
                break;
            case '>':
                escaped += QLatin1String("&gt;");
                break;
            case '"':
                escaped += QLatin1String("&quot;");
                break;
            case '\'':
                escaped += QLatin1String("&#39;");
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

QString ReaderPath(const QString& host) {
    return QStringLiteral("/reader/") + QString::fromLatin1(QUrl::toPercentEncoding(host));
}

// `historyKept` separates "never happened" from "not known". With history, a reader without a
// visit or a serving says so in words; without it, those cells stay empty and a note explains why.
QByteArray ReadersPage(const PageFrame& frame, const std::vector<ReaderOverview>& readers,
                       bool historyKept) {
    // The rows are built before the summary that stands above them, because one pass over the
    // readers both writes the rows and counts the failing ones.
    int failing = 0;
    QString rows;
    for (const ReaderOverview& reader : readers) {
        if (reader.Failing()) ++failing;
        QStringList classes{QStringLiteral("reader")};
        if (reader.Failing()) classes << QStringLiteral("failing");
        // This mark is about the live watch and is independent of Failing(), so a row can carry
        // both classes, one, or neither.
        if (reader.watch && (reader.watch->state == QLatin1String("lost") ||
                             reader.watch->state == QLatin1String("not_answering")))
            classes << QStringLiteral("lost");
        QString harvest;
        if (reader.visited) {
            harvest = QStringLiteral("<span class=\"outcome\">%1</span> %2")
                          .arg(Escape(reader.outcome), Escape(reader.message));
        } else if (historyKept) {
            harvest = QStringLiteral("never visited");
        }
        rows += QStringLiteral("<tr class=\"%1\"><td><a href=\"%2\">%3</a></td>")
                    .arg(classes.join(QLatin1Char(' ')), Escape(ReaderPath(reader.host)),
                         Escape(reader.Reader()));
        // The nine cells, counting the link above, follow the heading further down. DayChart's
        // result is inserted as markup, so it goes into a hand-written cell instead of through
        // Cell, which would escape it.
        rows += Cell(WatchText(reader), "watch") +
                QStringLiteral("<td class=\"harvest\">%1</td>").arg(harvest) +
                Cell(reader.lastServed.value_or(historyKept ? QStringLiteral("never") : QString()),
                     "served") +
                Cell(reader.failingSince.value_or(QString()), "failing-since") +
                QStringLiteral("<td class=\"chart-cell\">%1</td>")
                    .arg(DayChart(reader.days, {190, 44})) +
                Cell(QString::number(reader.records7d), "number") +
                Cell(QString::number(reader.cards), "number") +
                Cell(PendingText(reader.cardsPending), "number pending") +
                QStringLiteral("</tr>\n");
    }
    QString main = QStringLiteral("<p class=\"summary\">%1 readers, %2 failing.</p>\n")
                       .arg(readers.size())
                       .arg(failing);
    if (!historyKept) {
        main += QStringLiteral(
            "<p class=\"note\">No run history yet: the site database has no "
            "tables runs and reader_visits (sitedb upgrade adds them).</p>\n");
    }
    main += QStringLiteral("<table id=\"readers\">") +
            Heading({"reader", "watch", "last harvest", "last served", "failing since",
                     "records per day, 14 days", "records, 7 days", "cards", "cards pending"}) +
            QStringLiteral("<tbody>\n") + rows + QStringLiteral("</tbody></table>\n");
    return Frame(frame, QStringLiteral("Readers"), QStringLiteral("/"), main);
}

// `uploads` is keyed by port alone, as all of them belong to this one reader's host. Without
// `frame.changes` the page shows the same data but has no forms, status line or script.
QByteArray ReaderPage(const PageFrame& frame, const ReaderDetail& reader, bool historyKept,
                      const QHash<QString, UploadState>& uploads) {
    QString main;
    main += QStringLiteral(
                "<p>Ports listed: %1. <a href=\"/records?reader=%2\">Its records</a>, <a "
                "href=\"/cards?reader=%2\">its cards</a></p>\n")
                .arg(reader.ports.isEmpty() ? QStringLiteral("none (records only)")
                                            : Escape(reader.ports.join(QStringLiteral(", "))),
                     QString::fromLatin1(QUrl::toPercentEncoding(reader.host)));
    // The table needs both a port to upload to and pending counts to show; if either is missing
    // the whole section is left out, upload forms included.
    if (!reader.ports.isEmpty() && !reader.cardsPending.isEmpty()) {
        // Each port is a reader of its own, with its own upload.
        const bool uploadsShown = frame.changes || !uploads.isEmpty();
        QString rows;
        for (const QString& port : reader.ports) {
            const QString name = reader.host + QLatin1Char(':') + port;
            // Looks the port up without supplying a default, since a port with no upload must be
            // told apart: its state and text stay empty, and the iterator must not be followed.
            const auto upload = uploads.constFind(port);
            QString last;
            QString state;
            if (upload != uploads.constEnd()) {
                state = upload->state;
                // The message is added after a colon only when there is one, so a state of
                // "running" with no message shows as just "running".
                last = upload->state + (upload->message.isEmpty()
                                            ? QString()
                                            : QStringLiteral(": ") + upload->message);
            }
            rows += QStringLiteral("<tr class=\"port\" data-reader=\"%1\">").arg(Escape(name)) +
                    Cell(name) +
                    Cell(PendingText(reader.cardsPending.value(port)), "number pending");
            if (uploadsShown) {
                // The upload's id is given only while it is running, so a script finds just the
                // uploads still worth asking about. The end test comes first because there may be
                // no upload behind the iterator.
                rows += QStringLiteral("<td class=\"upload-state %1\"%2>%3</td>")
                            .arg(Escape(state),
                                 upload != uploads.constEnd() &&
                                         upload->state == QLatin1String("running")
                                     ? QStringLiteral(" data-upload=\"%1\"").arg(upload->id)
                                     : QString(),
                                 Escape(last));
            }
            if (frame.changes) {
                rows +=
                    QStringLiteral("<td>") +
                    ChangeForm(frame, "upload", "POST",
                               QStringLiteral("/api/readers/") + name + QStringLiteral("/upload"),
                               {}, QStringLiteral("Upload cards")) +
                    QStringLiteral("</td>");
            }
            rows += QStringLiteral("</tr>\n");
        }
        // The optional columns are added under the same two conditions, and in the same order, as
        // the cells in the rows. The form column has an empty heading.
        QStringList columns{"reader", "cards pending"};
        if (uploadsShown) columns << QStringLiteral("last upload from here");
        if (frame.changes) columns << QString();
        main += QStringLiteral("<table id=\"uploads\">") + Heading(columns) +
                QStringLiteral("<tbody>") + rows + QStringLiteral("</tbody></table>\n");
        if (frame.changes)
            main += QStringLiteral("<p id=\"change-status\" class=\"status\"></p>\n");
    }
    main += QStringLiteral("<h2>Records per day, 90 days</h2>\n") +
            DayChart(reader.days, {720, 160}) + QLatin1Char('\n');
    main += QStringLiteral("<h2>Visits</h2>\n");
    // Three cases are kept apart: no history is stored, so nothing can be said; history is stored
    // but holds no visit; or there are visits to list.
    if (!historyKept) {
        main += QStringLiteral("<p class=\"note\">No run history yet.</p>\n");
    } else if (reader.visits.empty()) {
        main += QStringLiteral("<p>No run has visited this reader.</p>\n");
    } else {
        main += VisitsTable(reader.visits, false) + QLatin1Char('\n');
    }
    main += QStringLiteral("<h2>Cards (%1)</h2>\n").arg(reader.cards.size());
    QString cards;
    for (const auto& [card, name] : reader.cards) {
        cards += QStringLiteral("<tr>") + Cell(QString::number(card), "number") + Cell(name) +
                 QStringLiteral("</tr>\n");
    }
    main += QStringLiteral("<table id=\"cards\">") + Heading({"card", "name"}) +
            QStringLiteral("<tbody>") + cards + QStringLiteral("</tbody></table>\n");
    main += QStringLiteral("<h2>Latest events</h2>\n<table id=\"events\">") +
            Heading(kEventColumns) + QStringLiteral("<tbody>") + EventRows(reader.events) +
            QStringLiteral("</tbody></table>\n");
    // The host is passed raw because Frame escapes the title. The script is loaded only along with
    // the forms that need it.
    return Frame(frame, QStringLiteral("Reader ") + reader.host, {}, main,
                 frame.changes ? QStringLiteral("/assets/cards.js") : QString());
}

// `search` is what was asked and refills the form, while `page` holds the cards found. `hosts` is
// used only when changes are allowed, for the choices in the add form.
QByteArray CardsPage(const PageFrame& frame, const CardSearch& search, const CardPage& page,
                     const QStringList& hosts) {
    const auto input = [](const char* name, const char* label, const char* type,
                          const QString& value, const char* extra = "") {
        return QStringLiteral("<label>%1 <input name=\"%2\" type=\"%3\" value=\"%4\"%5></label> ")
            .arg(QLatin1String(label), QLatin1String(name), QLatin1String(type), Escape(value),
                 QLatin1String(extra));
    };
    QString main = QStringLiteral("<form id=\"search\" method=\"get\" action=\"/cards\">");
    main += input("card", "Card", "number", search.card ? QString::number(*search.card) : QString(),
                  " min=\"0\"");
    main += input("name", "Name", "text", search.name.value_or(QString()));
    main += input("reader", "Reader", "text", search.reader.value_or(QString()));
    main += QStringLiteral("<button type=\"submit\">Search</button></form>\n");
    // One checkbox is made for each host, all under the name "readers", so one submission can add
    // the card to several readers. Without hosts the fieldset is simply empty.
    if (frame.changes) {
        QString readers;
        for (const QString& host : hosts) {
            readers += QStringLiteral(
                           "<label class=\"reader-choice\"><input type=\"checkbox\" "
                           "name=\"readers\" value=\"%1\"> %1</label> ")
                           .arg(Escape(host));
        }
        main += QStringLiteral("<h2>Add a card</h2>\n") +
                ChangeForm(frame, "add", "POST", QStringLiteral("/api/cards"),
                           QStringLiteral("<fieldset><legend>Readers</legend>%1</fieldset>"
                                          "<label>Card <input name=\"card\" type=\"number\" "
                                          "min=\"0\" max=\"16777215\" required></label> "
                                          "<label>Name <input name=\"name\" "
                                          "type=\"text\"></label> ")
                               .arg(readers),
                           QStringLiteral("Add")) +
                QStringLiteral(
                    "\n<p><a id=\"import\" href=\"/cards/import\">Import a CSV file</a> of "
                    "cards, or give readers exactly the cards of one.</p>\n"
                    "<p id=\"change-status\" class=\"status\"></p>\n");
    }
    QString rows;
    for (const ListedCard& card : page.cards) {
        rows += QStringLiteral("<tr class=\"card\">") +
                QStringLiteral("<td><a href=\"%1\">%2</a></td>")
                    .arg(Escape(ReaderPath(card.reader)), Escape(card.reader)) +
                Cell(QString::number(card.card), "number") + Cell(Text(card.name), "name");
        if (frame.changes) {
            const QString cardPath = QStringLiteral("/api/cards/%1").arg(card.card);
            rows += QStringLiteral("<td class=\"actions\">") +
                    ChangeForm(frame, "rename", "PATCH", cardPath,
                               QStringLiteral("<input type=\"hidden\" name=\"reader\" "
                                              "value=\"%1\"><input name=\"name\" "
                                              "type=\"text\" value=\"%2\" aria-label=\"new "
                                              "name\"> ")
                                   .arg(Escape(card.reader), Escape(Text(card.name))),
                               QStringLiteral("Rename")) +
                    ChangeForm(frame, "remove", "DELETE",
                               cardPath + QStringLiteral("?reader=") +
                                   QString::fromLatin1(QUrl::toPercentEncoding(card.reader)),
                               {}, QStringLiteral("Remove")) +
                    QStringLiteral("</td>");
        }
        rows += QStringLiteral("</tr>\n");
    }
    // The actions column appears under the same condition as its cells, with an empty heading.
    QStringList columns{"reader", "card", "name"};
    if (frame.changes) columns << QString();
    main += QStringLiteral("<table id=\"cards\">") + Heading(columns) +
            QStringLiteral("<tbody>\n") + rows + QStringLiteral("</tbody></table>\n");
    main += QStringLiteral("<p class=\"pager\">%1 cards on this page.").arg(page.cards.size());
    if (page.next) {
        // The link repeats the search with only its position moved on, so the filters hold from
        // page to page. It works on a copy because `search` is const and belongs to the caller.
        CardSearch next = search;
        next.after = page.next;
        // The query is first encoded as a URL and then escaped for the attribute, since the
        // ampersand between two parameters has a meaning in HTML as well. The browser undoes the
        // second step before it follows the link.
        main += QStringLiteral(" <a id=\"next\" href=\"/cards?%1\">Next page</a>")
                    .arg(Escape(SearchQuery(next, true).toString(QUrl::FullyEncoded)));
    }
    main += QStringLiteral("</p>\n");
    return Frame(frame, QStringLiteral("Cards"), QStringLiteral("/cards"), main,
                 frame.changes ? QStringLiteral("/assets/cards.js") : QString());
}

// Does not look at `frame.changes`, so the caller decides who gets this page. It is marked as part
// of Cards in the navigation, having no entry of its own.
QByteArray ImportPage(const PageFrame& frame) {
    QString main = QStringLiteral(
        "<p>A CSV file of <code>ipaddr,CARDNO,NAME</code> lines, as <code>sitedb "
        "import-cards</code> takes it. <b>Add</b> adds its cards; <b>sync</b> gives each reader "
        "the file names exactly the file's cards for it. The preview lists what would change; "
        "nothing changes until it is applied, and a file with a refused line changes "
        "nothing.</p>\n");
    // Apply is served disabled and as a plain button, so pressing Enter in the form can only
    // preview. The form has no action or method of its own; the script loaded below is what
    // handles it.
    main += QStringLiteral(
                "<form id=\"import-form\" class=\"import\">%1"
                "<label>Mode <select name=\"mode\"><option value=\"add\">add</option>"
                "<option value=\"sync\">sync</option></select></label> "
                "<label>File <input name=\"file\" type=\"file\" accept=\".csv,text/csv\"></label>"
                "<label class=\"wide\">Lines <textarea name=\"csv\" rows=\"10\" "
                "spellcheck=\"false\"></textarea></label>"
                "<button type=\"submit\" name=\"preview\">Preview</button> "
                "<button type=\"button\" name=\"apply\" disabled>Apply</button></form>\n"
                "<p id=\"change-status\" class=\"status\"></p>\n"
                "<div id=\"import-preview\"></div>\n")
                .arg(TokenInput(frame));
    return Frame(frame, QStringLiteral("Import cards"), QStringLiteral("/cards"), main,
                 QStringLiteral("/assets/cards.js"));
}

// `own` means the rows are limited to the visitor's own. It only shapes the page, so the caller
// must already have narrowed `rows` to that user. `next` is the position the older rows continue
// from, or none on the last page.
QByteArray AuditPage(const PageFrame& frame, const AuditSearch& search,
                     const std::vector<site::AuditRow>& rows, std::optional<qlonglong> next,
                     bool own) {
    QString main;
    if (own) {
        main += QStringLiteral("<p class=\"note\">Your own changes and uploads (%1).</p>\n")
                    .arg(Escape(frame.user));
    }
    // A date input accepts no time of day, so only the first ten characters of `since` go back
    // into the field.
    main += QStringLiteral(
                "<form id=\"search\" method=\"get\" action=\"/audit\">"
                "<label>Since <input name=\"since\" type=\"date\" value=\"%1\"></label> ")
                .arg(Escape(search.since.value_or(QString()).left(10)));
    // The user field makes no sense when the visitor can see only their own rows, so it is left
    // out.
    if (!own) {
        main += QStringLiteral(
                    "<label>User <input name=\"user\" type=\"text\" "
                    "value=\"%1\"></label> ")
                    .arg(Escape(search.user.value_or(QString())));
    }
    main += QStringLiteral("<button type=\"submit\">Show</button></form>\n");
    QString body;
    // Rows keep the order the caller gives; the words "the newest first" below depend on that. The
    // action also serves as a class, so each kind can be styled apart.
    for (const site::AuditRow& row : rows) {
        body += QStringLiteral("<tr class=\"audit %1\">").arg(Escape(row.action)) + Cell(row.at) +
                Cell(row.user) + Cell(Text(row.address)) + Cell(row.action) +
                Cell(Text(row.reader)) + Cell(Text(row.card), "number") + Cell(Text(row.before)) +
                Cell(Text(row.after)) + QStringLiteral("</tr>\n");
    }
    main += QStringLiteral("<table id=\"audit\">") +
            Heading({"at", "user", "address", "action", "reader", "card", "before", "after"}) +
            QStringLiteral("<tbody>\n") + body + QStringLiteral("</tbody></table>\n");
    main += QStringLiteral("<p class=\"pager\">%1 rows on this page, the newest first.")
                .arg(rows.size());
    if (next) {
        AuditSearch older = search;
        // Drops the user from the link, in line with the missing field: on an own page the limit
        // comes from who asks, not from the address.
        if (own) older.user.reset();
        older.after = *next;
        main += QStringLiteral(" <a id=\"next\" href=\"/audit?%1\">Older rows</a>")
                    .arg(Escape(SearchQuery(older, true).toString(QUrl::FullyEncoded)));
    }
    main += QStringLiteral("</p>\n");
    return Frame(frame, QStringLiteral("Audit trail"), QStringLiteral("/audit"), main);
}

// `matching` describes the whole search, while `page` holds just the records shown now; the two
// counts on the page therefore normally differ once there is more than one page.
QByteArray RecordsPage(const PageFrame& frame, const RecordSearch& search, const RecordPage& page,
                       const RecordCount& matching) {
    const site::RecordFilter& filter = search.filter;
    QString main = SearchForm(
        {filter.reader.value_or(QString()), filter.card ? QString::number(*filter.card) : QString(),
         filter.since.value_or(QString()).left(10), filter.until.value_or(QString()).left(10),
         filter.mode ? QString::number(*filter.mode) : QString()});
    // The download covers the whole search, so its query is built without the position, unlike the
    // link to the next page below. An unfiltered search gives an empty query, and then the
    // question mark is left out too.
    const QString query = SearchQuery(search, false).toString(QUrl::FullyEncoded);
    main += QStringLiteral(
                "<p><a id=\"csv\" href=\"/records.csv%1\">Download CSV</a> of the "
                "whole search.</p>\n")
                .arg(query.isEmpty() ? QString() : QLatin1Char('?') + query);
    // The fixed English locale groups the digits the same way on every host: 12345 is written
    // 12,345.
    const QString count = QLocale(QLocale::English).toString(matching.records);
    // The bound is tested first because `records` is then not the real total: 10000 with
    // `moreThanBound` set reads "More than 10,000 records match". After that, none and one get
    // wording of their own.
    main +=
        QStringLiteral("<p class=\"summary\" id=\"matching\">%1.</p>\n")
            .arg(matching.moreThanBound  ? QStringLiteral("More than %1 records match").arg(count)
                 : matching.records == 0 ? QStringLiteral("No record matches")
                 : matching.records == 1 ? QStringLiteral("1 record matches")
                                         : QStringLiteral("%1 records match").arg(count));
    QString rows;
    for (const RecordRow& record : page.records) {
        rows += QStringLiteral("<tr>") + Cell(record.rectime) + Cell(Text(record.card), "number") +
                QStringLiteral("<td><a href=\"%1\">%2</a></td>")
                    .arg(Escape(ReaderPath(Text(record.reader))), Escape(Text(record.reader))) +
                Cell(Text(record.mode), "number") + QStringLiteral("</tr>\n");
    }
    main += QStringLiteral("<table id=\"records\">") + Heading({"time", "card", "reader", "mode"}) +
            QStringLiteral("<tbody>\n") + rows + QStringLiteral("</tbody></table>\n");
    main += QStringLiteral("<p class=\"pager\">%1 records on this page.").arg(page.records.size());
    // Without a position to continue from, this is the last page and no link is written.
    if (page.next) {
        RecordSearch next = search;
        next.after = page.next;
        main += QStringLiteral(" <a id=\"next\" href=\"/records?%1\">Next page</a>")
                    .arg(Escape(SearchQuery(next, true).toString(QUrl::FullyEncoded)));
    }
    main += QStringLiteral("</p>\n");
    return Frame(frame, QStringLiteral("Records"), QStringLiteral("/records"), main);
}

// Takes the query itself because a refused search gives no RecordSearch to fill the form from. The
// visitor gets back what they typed and can correct it. The page holds no results, and the
// response status is left to the caller.
QByteArray RefusedSearchPage(const PageFrame& frame, const QUrlQuery& query,
                             const QString& reason) {
    // A parameter that is absent gives an empty field, the same as one left blank.
    const auto typed = [&](const char* name) {
        return Parameter(query, QString::fromLatin1(name)).value_or(QString());
    };
    // The values are unchecked here, and SearchForm escapes them. Cutting the dates to ten
    // characters matches RecordsPage, so a value with a time still fills the date field.
    QString main = SearchForm({typed("reader"), typed("card"), typed("from").left(10),
                               typed("to").left(10), typed("mode")});
    main += QStringLiteral(
                "<p class=\"problem\" id=\"refused\">The console cannot run this "
                "search: %1.</p>\n")
                .arg(Escape(reason));
    return Frame(frame, QStringLiteral("Records"), QStringLiteral("/records"), main);
}

QByteArray RunsPage(const PageFrame& frame, const std::vector<RunRow>& runs, bool historyKept,
                    std::optional<qlonglong> older) {
    QString main;
    // Returns at once, so the page does not also claim that no run has been recorded when in truth
    // nothing could be.
    if (!historyKept) {
        main = QStringLiteral(
            "<p class=\"note\">No run history yet: the site database has no "
            "tables runs and reader_visits (sitedb upgrade adds them).</p>\n");
        return Frame(frame, QStringLiteral("Runs"), QStringLiteral("/runs"), main);
    }
    if (runs.empty()) main += QStringLiteral("<p>No run has been recorded yet.</p>\n");
    for (const RunRow& run : runs) {
        const bool ended = !run.ended.isNull();
        // A run fails in two ways: it ended with a status other than 0, or it is known to have
        // ended abnormally, which counts even without an end time. Ended with status 0 gives no
        // extra class, ended with 2 gives "failed", and neither an end nor an abnormal one gives
        // "unended".
        const bool failed = (ended && run.status.toLongLong() != 0) || run.endedAbnormally;
        // The run's id also makes the section's anchor, so run 12 can be linked to as #run-12.
        main += QStringLiteral(
                    "<section class=\"run%1\" id=\"run-%2\"><h2>Run %2: %3 on %4, "
                    "pid %5</h2>\n")
                    .arg(failed ? QStringLiteral(" failed")
                                : (ended ? QString() : QStringLiteral(" unended")),
                         Escape(Text(run.runId)), Escape(Text(run.program)), Escape(Text(run.host)),
                         Escape(Text(run.pid)));
        // The stored end is tested first, since only then are there a status and counts to show.
        // Without it the text says the process is gone when that is known, and otherwise leaves
        // open whether the run is still going.
        main += QStringLiteral("<p>Started %1, %2.</p>\n")
                    .arg(Escape(Text(run.started)),
                         ended ? QStringLiteral("ended %1 with status %2: %3 readers, %4 done, %5 "
                                                "stopped, %6 skipped")
                                     .arg(Escape(Text(run.ended)), Escape(Text(run.status)),
                                          Escape(Text(run.readers)), Escape(Text(run.done)),
                                          Escape(Text(run.stopped)), Escape(Text(run.skipped)))
                               : (run.endedAbnormally
                                      ? QStringLiteral("ended abnormally: its process is gone")
                                      : QStringLiteral("not ended (still running, or killed)")));
        main += VisitsTable(run.visits, true) + QStringLiteral("</section>\n");
    }
    // The caller supplies the id to continue before; without one there is nothing older and no
    // link.
    if (older) {
        main += QStringLiteral(
                    "<p class=\"pager\"><a id=\"older\" href=\"/runs?before=%1\">Older "
                    "runs</a></p>\n")
                    .arg(*older);
    }
    return Frame(frame, QStringLiteral("Runs"), QStringLiteral("/runs"), main);
}

// `last` is passed apart from `recent`, so the page has a position to continue from even when
// there are no rows to show.
QByteArray LivePage(const PageFrame& frame, const std::vector<StoredEvent>& recent, qlonglong last,
                    bool eventsKept) {
    QString main;
    if (!eventsKept) {
        main += QStringLiteral(
            "<p class=\"note\">The site database has no table events yet: "
            "readerwatch --store makes it and fills it.</p>\n");
    }
    main += QStringLiteral("<p id=\"live-status\" class=\"status\">Connecting...</p>\n");
    // EventRows keeps the order it is given, so the events are copied in reverse to turn the
    // caller's order round; ReaderPage shows its events unreversed. data-after hands `last` to the
    // script. The table is written even without events, so that there is one to add rows to.
    main += QStringLiteral("<table id=\"events\" data-after=\"%1\">").arg(last) +
            Heading(kEventColumns) + QStringLiteral("<tbody>\n") +
            EventRows({recent.rbegin(), recent.rend()}) + QStringLiteral("</tbody></table>\n");
    return Frame(frame, QStringLiteral("Live"), QStringLiteral("/live"), main,
                 QStringLiteral("/assets/live.js"));
}

// Shows one row for each destination, in the order given. The page is for looking only: sending
// items again is done with the commands named at its foot.
QByteArray FeedPage(const PageFrame& frame, const std::vector<site::FeedStatus>& destinations) {
    if (destinations.empty()) {
        return Frame(frame, QStringLiteral("Feed"), QStringLiteral("/feed"),
                     QStringLiteral("<p class=\"note\">No destination yet: sitefeed has not "
                                    "served this site.</p>\n"));
    }
    QString main = QStringLiteral("<table class=\"feed\">") +
                   Heading({QStringLiteral("Destination"), QStringLiteral("Type"),
                            QStringLiteral("Items"), QStringLiteral("Last delivered"),
                            QStringLiteral("Waiting"), QStringLiteral("Oldest waited"),
                            QStringLiteral("Dead letters"), QStringLiteral("Served by"),
                            QStringLiteral("Last error")}) +
                   QStringLiteral("<tbody>");
    for (const site::FeedStatus& destination : destinations) {
        // Depends on the last error alone. A destination with many items waiting, or with dead
        // letters, but no error is not marked.
        const bool behind = !destination.lastError.isEmpty();
        // The item list is stored with bare commas; a space is put after each so that a long list
        // can wrap, on a copy because replace changes the string in place. The oldest wait is cut
        // to whole seconds, so 12.9 is shown as 12 s. A destination that nobody holds says "none"
        // instead of leaving the cell empty.
        main += QStringLiteral("<tr%1>").arg(behind ? QStringLiteral(" class=\"failing\"") : QString()) +
                Cell(destination.destination) + Cell(destination.type) +
                Cell(QString(destination.items).replace(QLatin1Char(','), QStringLiteral(", "))) +
                Cell(destination.cursor) +
                Cell(QString::number(destination.lagItems), "number") +
                Cell(QStringLiteral("%1 s").arg(static_cast<qint64>(destination.lagSeconds)), "number") +
                Cell(QString::number(destination.deadLetters), "number") +
                Cell(destination.holder.isEmpty() ? QStringLiteral("none") : destination.holder) +
                Cell(destination.lastError) + QStringLiteral("</tr>\n");
    }
    main += QStringLiteral("</tbody></table>\n<p class=\"note\">sitedb feed replay DEST --from TIME "
                           "sends a destination's items again; sitedb feed resend DEST its dead "
                           "letters.</p>\n");
    return Frame(frame, QStringLiteral("Feed"), QStringLiteral("/feed"), main);
}

// Does not use Frame, because before signing in there is no user, role or token, and the
// navigation would lead only to pages that need them. An empty `problem` means a first visit and
// shows no message.
QByteArray LoginPage(const QString& site, const QString& problem) {
    QString main;
    if (!problem.isEmpty())
        main += QStringLiteral("<p class=\"problem\">%1</p>\n").arg(Escape(problem));
    main += QStringLiteral(
        "<form id=\"login\" method=\"post\" action=\"/login\">"
        "<label>Name <input name=\"name\" autocomplete=\"username\" required></label>"
        "<label>Password <input name=\"password\" type=\"password\" "
        "autocomplete=\"current-password\" required></label>"
        "<button type=\"submit\">Sign in</button></form>\n");
    // One arg call fills both places, so a percent sign in the site's name is not taken for a
    // placeholder. `main` is markup with its one outside value already escaped.
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>Sign in - site console</title>"
               "<link rel=\"stylesheet\" href=\"/assets/console.css\"></head>\n<body "
               "class=\"login\"><main>\n<h1>Site console</h1><p class=\"site\">%1</p>\n%2</main>"
               "</body></html>\n")
        .arg(Escape(site), main)
        .toUtf8();
}

// Both strings are plain text: the title is escaped by Frame and the text here, so neither can
// carry a link or other markup. The empty path and the absent script leave the navigation unmarked
// and the page static.
QByteArray MessagePage(const PageFrame& frame, const QString& title, const QString& text) {
    return Frame(frame, title, {}, QStringLiteral("<p>%1</p>\n").arg(Escape(text)));
}

}  // namespace siteconsole
