/*
 * Turns rows that were already read from the site into the bytes of an answer: compact JSON ended
 * by a newline, CSV lines, or Prometheus text. Small helpers first map single values, so that a
 * missing value becomes JSON null instead of an empty string or a zero. The builders assemble
 * these into objects and arrays and pass them through one serializer. Live events take another
 * path: they are joined by hand as text, because their fields have a fixed order. Nothing here
 * keeps state between calls, so the builders may be called in any order.
 */
#include "api.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "cardlink/datetime.h"
#include "site/conversions.h"
#include "site/csv.h"
#include "shell/metricstext.h"
#include "siteconsole/searchquery.h"

namespace siteconsole {

namespace {

// A null column becomes JSON null, while an empty text stays "", so a client can tell a value that
// is not there from one that is blank.
QJsonValue TextOf(const QVariant& value) {
    return value.isNull() ? QJsonValue() : QJsonValue(value.toString());
}

// The same rule as TextOf for a value held in an optional: nothing set gives null, and an empty
// string that is set gives "".
QJsonValue Optional(const std::optional<QString>& text) {
    return text ? QJsonValue(*text) : QJsonValue();
}

// QJsonDocument takes only an array or an object at its top, hence the two branches. A value that
// is neither goes through toObject() and comes out as {}, so single strings and numbers need
// Scalar instead.
QByteArray Compact(const QJsonValue& value) {
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// A JSON string or number as it stands in a document.
QByteArray Scalar(const QJsonValue& value) {
    // A document cannot be a bare value, so the value is wrapped in an array of one and the two
    // brackets are cut off: ["a\"b"] of 8 bytes gives the 6 bytes "a\"b". The escaping is thus the
    // library's own.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// Begins with a comma, so it may only follow a first field already written to `out`. The name goes
// in without escaping and must be a plain key; the value is escaped by Scalar.
void Field(QByteArray& out, const char* name, const QJsonValue& value) {
    out += ",\"";
    out += name;
    out += "\":";
    out += Scalar(value);
}

// Three outcomes: null for a column that is not set, false for 0, true for any other number.
// Testing the number alone would turn a null into false.
QJsonValue Flag(const QVariant& value) {
    if (value.isNull()) return QJsonValue::Null;
    return QJsonValue(value.toLongLong() != 0);
}

// A visit's end and outcome are null while they are empty, but its message is passed on as it is,
// "" included. The reader is written as host:port, and only when the caller asks for it.
QJsonObject VisitJson(const Visit& visit, bool withReader) {
    QJsonObject object{
        {"run_id", site::VarToJson(visit.runId)},
        {"program", visit.program},
        {"started", visit.started},
        {"ended", visit.ended.isEmpty() ? QJsonValue() : QJsonValue(visit.ended)},
        {"outcome", visit.outcome.isEmpty() ? QJsonValue() : QJsonValue(visit.outcome)},
        {"message", visit.message},
        {"stored", site::VarToJson(visit.stored)},
        {"duplicates", site::VarToJson(visit.duplicates)},
        {"invalid", site::VarToJson(visit.invalid)},
        {"cards", site::VarToJson(visit.cards)}};
    if (withReader) object.insert("reader", visit.host + QLatin1Char(':') + visit.port);
    return object;
}

// Local time as the site writes it, in seconds since 1970.
std::optional<qint64> Seconds(const std::optional<QString>& siteTime) {
    // Nothing is returned both for a time that is not there and for a text that does not match the
    // site's format, so callers need only one fallback. The text carries no zone and is read in
    // the time zone of this process.
    if (!siteTime) return std::nullopt;
    const QDateTime time = QDateTime::fromString(*siteTime, cardlink::kRecTimeFormat);
    if (!time.isValid()) return std::nullopt;
    return time.toSecsSinceEpoch();
}

}  // namespace

// The text may hold quotes or line breaks: they are escaped inside the JSON string, so the answer
// stays one line.
QByteArray ErrorJson(const QString& text) {
    return Compact(QJsonObject{{"error", text}}) + '\n';
}

// One object per reader, in the order given. QJsonObject sorts its keys, so the order in which
// fields are listed here does not show in the answer.
QByteArray ReadersJson(const std::vector<ReaderOverview>& readers) {
    QJsonArray array;
    for (const ReaderOverview& reader : readers) {
        QJsonArray days;
        // The days carry no date of their own: entry i belongs to the day `first` plus i. With
        // `first` on the 1st of a month, entry 0 is the 1st and entry 13 the 14th, so a day
        // without records must still have its entry.
        for (std::size_t i = 0; i < reader.days.records.size(); ++i) {
            days.append(QJsonObject{{"day", reader.days.first.addDays(static_cast<qint64>(i))
                                                .toString(QStringLiteral("yyyy-MM-dd"))},
                                    {"records", reader.days.records[i]}});
        }
        // A default QJsonValue is null, and stays so for a reader without watch state; otherwise
        // it becomes an object, whose "since" may itself be null.
        QJsonValue watch;
        if (reader.watch) {
            watch = QJsonObject{
                {"state", reader.watch->state},
                {"since",
                 reader.watch->since.isEmpty() ? QJsonValue() : QJsonValue(reader.watch->since)},
                {"watcher", reader.watch->watcher}};
        }
        // Outcome and message mean something only once the reader was visited, so both are null
        // before that. In the same way cards_pending is null when the number is not known, which
        // differs from 0, no card waiting.
        array.append(QJsonObject{
            {"reader", reader.Reader()},
            {"last_served", Optional(reader.lastServed)},
            {"outcome", reader.visited ? QJsonValue(reader.outcome) : QJsonValue()},
            {"message", reader.visited ? QJsonValue(reader.message) : QJsonValue()},
            {"failing_since", Optional(reader.failingSince)},
            {"records_7d", reader.records7d},
            {"records_14d", days},
            {"cards", reader.cards},
            {"cards_pending",
             reader.cardsPending ? QJsonValue(*reader.cardsPending) : QJsonValue()},
            {"watch", watch},
        });
    }
    return Compact(array) + '\n';
}

// The page and the count are separate results: "records" holds this page alone, while the two
// matching fields describe the whole search. A null "next" tells the client to stop; otherwise it
// is the cursor's text form.
QByteArray RecordsJson(const RecordPage& page, const RecordCount& matching) {
    QJsonArray records;
    for (const RecordRow& record : page.records) {
        records.append(QJsonObject{{"rectime", record.rectime},
                                   {"cardno", site::VarToJson(record.card)},
                                   {"reader", TextOf(record.reader)},
                                   {"mode", site::VarToJson(record.mode)}});
    }
    return Compact(
               QJsonObject{{"records", records},
                           {"next", page.next ? QJsonValue(CursorText(*page.next)) : QJsonValue()},
                           {"matching_bounded", matching.records},
                           {"matching_more_than_bound", matching.moreThanBound}}) +
           '\n';
}

QByteArray FeedJson(const std::vector<site::FeedStatus>& destinations) {
    QJsonArray array;
    // These fields are plain strings that have no null of their own, so an empty one stands for
    // "none" and is sent as null.
    const auto orNull = [](const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); };
    for (const site::FeedStatus& destination : destinations) {
        array.append(QJsonObject{{"destination", destination.destination},
                                 {"type", destination.type},
                                 {"items", QJsonArray::fromStringList(destination.items.split(QLatin1Char(','), Qt::SkipEmptyParts))},
                                 {"cursor", orNull(destination.cursor)},
                                 {"lag_items", destination.lagItems},
                                 {"lag_seconds", static_cast<qint64>(destination.lagSeconds)},
                                 {"last_error", orNull(destination.lastError)},
                                 {"dead_letters", destination.deadLetters},
                                 {"served_by", orNull(destination.holder)}});
    }
    return Compact(array) + '\n';
}

QByteArray RunsJson(const std::vector<RunRow>& runs, bool historyKept) {
    // A site without the history tables still gets a well-formed answer with an empty "runs" and a
    // message; `runs` is not looked at then. This keeps "no history kept" apart from "history
    // kept, but no run yet", which gives history true with an empty list.
    if (!historyKept) {
        return Compact(QJsonObject{{"history", false},
                                   {"runs", QJsonArray()},
                                   {"message",
                                    "no run history yet: the site database has no "
                                    "tables runs and reader_visits (sitedb upgrade "
                                    "adds them)"}}) +
               '\n';
    }
    QJsonArray array;
    for (const RunRow& run : runs) {
        QJsonArray visits;
        // Each run carries its visits nested inside it, each with its reader, since one run may
        // visit several.
        for (const Visit& visit : run.visits) visits.append(VisitJson(visit, true));
        array.append(QJsonObject{{"run_id", site::VarToJson(run.runId)},
                                 {"program", TextOf(run.program)},
                                 {"host", TextOf(run.host)},
                                 {"pid", site::VarToJson(run.pid)},
                                 {"started", TextOf(run.started)},
                                 {"ended", TextOf(run.ended)},
                                 {"status", site::VarToJson(run.status)},
                                 {"readers", site::VarToJson(run.readers)},
                                 {"done", site::VarToJson(run.done)},
                                 {"stopped", site::VarToJson(run.stopped)},
                                 {"skipped", site::VarToJson(run.skipped)},
                                 {"ended_abnormally", run.endedAbnormally},
                                 {"visits", visits}});
    }
    return Compact(QJsonObject{{"history", true}, {"runs", array}}) + '\n';
}

// Built as text because QJsonObject would sort the keys. The kind of event picks the middle
// fields, and the common ones stand around them: a powerup gives event, reader, received, port,
// id, watch_host, watch_pid, in that order.
QByteArray EventJson(const StoredEvent& event) {
    QByteArray out = "{\"event\":" + Scalar(event.event);
    Field(out, "reader", event.reader);
    Field(out, "received", event.received);
    if (event.event == QLatin1String("card")) {
        Field(out, "port", site::VarToJson(event.port));
        Field(out, "card", site::VarToJson(event.card));
        Field(out, "stamp", TextOf(event.stamp));
        Field(out, "mode", site::VarToJson(event.mode));
        Field(out, "offline", Flag(event.offline));
    } else if (event.event == QLatin1String("bypass")) {
        Field(out, "port", site::VarToJson(event.port));
        Field(out, "state", site::VarToJson(event.state));
    } else if (event.event == QLatin1String("powerup")) {
        Field(out, "port", site::VarToJson(event.port));
    } else {
        // Every kind not named above lands here and carries a reason, null if none was stored, so
        // an unknown kind still gives valid JSON.
        Field(out, "reason", TextOf(event.reason));
    }
    Field(out, "id", event.id);
    // Tested a second time because the name belongs after the id, outside the block of the card's
    // other fields.
    if (event.event == QLatin1String("card")) Field(out, "name", event.name);
    Field(out, "watch_host", site::VarToJson(event.watchHost));
    Field(out, "watch_pid", site::VarToJson(event.watchPid));
    return out + '}';
}

QByteArray EventsJson(const std::vector<StoredEvent>& events, qlonglong last) {
    QByteArray out = "{\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) out += ',';
        out += EventJson(events[i]);
    }
    // "last" is the id of the final event in the list, so the events must come in ascending order
    // for it to be the highest. With no events the caller's own `last` is sent back, so a client
    // that polls with it keeps its place: asked with 40 and nothing new, it gets 40 again.
    out += "],\"last\":" + QByteArray::number(events.empty() ? last : events.back().id) + "}\n";
    return out;
}

QByteArray CardsJson(const CardPage& page) {
    QJsonArray cards;
    for (const ListedCard& card : page.cards) {
        cards.append(
            QJsonObject{{"reader", card.reader}, {"card", card.card}, {"name", TextOf(card.name)}});
    }
    return Compact(QJsonObject{
               {"cards", cards},
               {"next", page.next ? QJsonValue(CursorText(*page.next)) : QJsonValue()}}) +
           '\n';
}

// Sorts the plan's changes into three lists, then writes only the lists named in `keys`. A list
// that is asked for but has no entries appears as [], while one that is not asked for has no key
// at all. Warnings are always present, even when empty.
QByteArray CardChangesJson(const site::CardPlan& plan, const QStringList& keys,
                           std::optional<bool> applied, const QString& error) {
    QJsonArray added;
    QJsonArray renamed;
    QJsonArray removed;
    for (const site::CardChange& change : plan.changes) {
        const QJsonValue card = site::VarToJson(change.card);
        // An added card has only a name after the change and a removed one only a name before it,
        // so each sends the side it has under "name"; a rename sends both.
        switch (change.action) {
            case site::CardAction::Add:
                added.append(QJsonObject{
                    {"reader", change.reader}, {"card", card}, {"name", TextOf(change.after)}});
                break;
            case site::CardAction::Rename:
                renamed.append(QJsonObject{{"reader", change.reader},
                                           {"card", card},
                                           {"before", TextOf(change.before)},
                                           {"after", TextOf(change.after)}});
                break;
            case site::CardAction::Remove:
                removed.append(QJsonObject{
                    {"reader", change.reader}, {"card", card}, {"name", TextOf(change.before)}});
                break;
        }
    }
    QJsonObject object;
    if (keys.contains("add")) object.insert("add", added);
    if (keys.contains("rename")) object.insert("rename", renamed);
    if (keys.contains("remove")) object.insert("remove", removed);
    if (keys.contains("refused")) {
        QJsonArray refused;
        for (const site::RefusedLine& line : plan.refused) {
            refused.append(QJsonObject{{"line", line.line}, {"why", line.reason}});
        }
        object.insert("refused", refused);
    }
    QJsonArray warnings;
    for (const site::CardWarning& warning : plan.warnings) {
        QJsonObject item{{"why", warning.text}};
        // Line numbers count from 1, so 0 marks a warning that belongs to no line of a file, and
        // the key is left out.
        if (warning.line > 0) item.insert("line", warning.line);
        warnings.append(item);
    }
    object.insert("warnings", warnings);
    // Left out, true and false are three different answers: without a value the key is missing,
    // which is not the same as a change that was not applied.
    if (applied) object.insert("applied", *applied);
    if (!error.isEmpty()) object.insert("error", error);
    return Compact(object) + '\n';
}

// Here `next` is already the cursor's text, unlike the record and card pages, whose cursors go
// through CursorText.
QByteArray AuditJson(const std::vector<site::AuditRow>& rows, const std::optional<QString>& next) {
    QJsonArray array;
    for (const site::AuditRow& row : rows) {
        array.append(QJsonObject{{"at", row.at},
                                 {"user", row.user},
                                 {"address", TextOf(row.address)},
                                 {"action", row.action},
                                 {"reader", TextOf(row.reader)},
                                 {"card", site::VarToJson(row.card)},
                                 {"before", TextOf(row.before)},
                                 {"after", TextOf(row.after)}});
    }
    return Compact(
               QJsonObject{{"audit", array}, {"next", next ? QJsonValue(*next) : QJsonValue()}}) +
           '\n';
}

// The message is null only while the upload is running and has said nothing yet. In every other
// state an empty message is sent as "". run_id is null until the upload has one.
QByteArray UploadJson(const UploadState& upload) {
    return Compact(QJsonObject{
               {"upload", upload.id},
               {"reader", upload.reader},
               {"state", upload.state},
               {"message", upload.state == QLatin1String("running") && upload.message.isEmpty()
                               ? QJsonValue()
                               : QJsonValue(upload.message)},
               {"run_id", upload.runId ? QJsonValue(*upload.runId) : QJsonValue()}}) +
           '\n';
}

QByteArray CsvHeading() {
    return "RECTIME,CARDNO,READER,MODE\n";
}

// The cells stand in the order of CsvHeading, and the two must change together. The heading is not
// repeated here, so a download can be written in several pieces: the heading once, then one call
// for each batch of records.
QByteArray CsvLines(const std::vector<RecordRow>& records) {
    const auto cell = [](const QVariant& value) {
        // A null gives an empty cell; everything else is turned to text first and then passes
        // through CsvField as one field.
        return value.isNull() ? QString() : site::CsvField(site::VarToText(value));
    };
    QString out;
    for (const RecordRow& record : records) {
        out += cell(record.rectime) + QLatin1Char(',') + cell(record.card) + QLatin1Char(',') +
               cell(record.reader) + QLatin1Char(',') + cell(record.mode) + QLatin1Char('\n');
    }
    return out.toUtf8();
}

// The loops go family by family rather than reader by reader, because the text format wants all
// samples of one metric together under its HELP and TYPE lines. A new metric needs one call of
// `family`, then its samples.
QByteArray MetricsText(const std::vector<ReaderOverview>& readers, bool historyKept,
                       std::optional<qint64> newestEvent) {
    QString out;
    const auto family = [&](const char* name, const char* help) {
        out += QStringLiteral("# HELP siteconsole_%1 %2\n# TYPE siteconsole_%1 gauge\n")
                   .arg(QLatin1String(name), QLatin1String(help));
    };
    const auto sample = [&](const char* name, const ReaderOverview& reader, qint64 value) {
        out += QStringLiteral("siteconsole_%1{reader=\"%2\"} %3\n")
                   .arg(QLatin1String(name), shell::MetricsLabelValue(reader.Reader()))
                   .arg(value);
    };
    // Without history these two families are left out entirely, since a 0 would claim that no
    // reader was ever served.
    if (historyKept) {
        family("reader_last_success_timestamp_seconds",
               "When LogHarvest last served the reader well, in seconds since 1970; 0 if never.");
        for (const ReaderOverview& reader : readers) {
            // The 0 covers a reader never served as well as a time that cannot be parsed.
            sample("reader_last_success_timestamp_seconds", reader,
                   Seconds(reader.lastServed).value_or(0));
        }
        family("reader_last_visit_served",
               "1 when LogHarvest's last visit to the reader served it, else 0.");
        for (const ReaderOverview& reader : readers) {
            sample("reader_last_visit_served", reader,
                   reader.visited && reader.outcome == QLatin1String("done") ? 1 : 0);
        }
    }
    family("reader_records_24h", "Records of the reader whose time lies in the last 24 hours.");
    for (const ReaderOverview& reader : readers) {
        sample("reader_records_24h", reader, reader.records24h);
    }
    family("reader_watch_connected", "1 when a watch holds a link to the reader, else 0.");
    for (const ReaderOverview& reader : readers) {
        // A reader without watch state counts as 0, the same as one whose watch is in another
        // state. At most one of this gauge and the next is 1, since both test the same state.
        sample("reader_watch_connected", reader,
               reader.watch && reader.watch->state == QLatin1String("connected") ? 1 : 0);
    }
    family("reader_watch_not_answering",
           "1 when the reader takes the watch's connection but answers nothing, else 0.");
    for (const ReaderOverview& reader : readers) {
        sample("reader_watch_not_answering", reader,
               reader.watch && reader.watch->state == QLatin1String("not_answering") ? 1 : 0);
    }
    // With no event stored the family is missing rather than 0, so an age computed from it cannot
    // come out as decades.
    if (newestEvent) {
        family("newest_event_timestamp_seconds",
               "When the newest event stored by a watch came in, in seconds since 1970.");
        out += QStringLiteral("siteconsole_newest_event_timestamp_seconds %1\n").arg(*newestEvent);
    }
    return out.toUtf8();
}

}  // namespace siteconsole
