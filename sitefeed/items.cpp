/*
 * Turns rows of the site's feeds into the JSON items that destinations send, and derives from
 * finished items what goes with them: a joined body, a delivery id, a topic. MakeItem picks the
 * builder for the row's kind, which reads the values by position and writes them through
 * JsonObject, and then adds kind and key itself. ItemFromLetter goes the other way and reads the
 * kind and the reader back out of stored JSON. No function keeps state between calls.
 */
#include "items.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace sitefeed {

namespace {

// Writes one JSON object field by field, in the order given: a reader of the lines should find
// the same shape each time, as readerwatch's lines have it.
class JsonObject {
  public:
    JsonObject() {
        out_.reserve(256);
        out_ += '{';
    }

    void Text(const char* name, const QString& text) {
        Name(name);
        AppendString(text);
    }
    // A column's text, or null.
    void TextOrNull(const char* name, const QVariant& value) {
        Name(name);
        if (value.isNull()) {
            out_ += "null";
        } else {
            AppendString(value.toString());
        }
    }
    // A column's number, or null (a value that is no number, as a site file may hold, as text).
    void Number(const char* name, const QVariant& value) {
        Name(name);
        bool ok = false;
        const qlonglong number = value.toLongLong(&ok);
        // Null is tested before ok, so a null column is written as null whatever the conversion
        // made of it.
        if (value.isNull()) {
            out_ += "null";
        } else if (ok) {
            out_ += QByteArray::number(number);
        } else {
            AppendString(value.toString());
        }
    }
    void Flag(const char* name, const QVariant& value) {
        Name(name);
        // Null stays null, 0 is false and other numbers are true; text that is no number converts
        // to 0 and so gives false.
        out_ += value.isNull() ? "null" : value.toLongLong() != 0 ? "true" : "false";
    }

    QByteArray Done() {
        out_ += '}';
        // Moves the buffer out, so the object cannot be written to further.
        return std::move(out_);
    }

  private:
    void Name(const char* name) {
        // A size of 1 means only the opening brace is there, so the first field gets no comma. The
        // name goes out unescaped and has to be plain text.
        if (out_.size() > 1) out_ += ',';
        out_ += '"';
        out_ += name;
        out_ += "\":";
    }

    void AppendString(const QString& text) {
        out_ += '"';
        for (const char c : text.toUtf8()) {
            // Bytes of a multi-byte UTF-8 character are 0x80 or more, so they go out unchanged.
            // Where char is signed they would be negative and pass for control characters without
            // this cast.
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out_ += escaped;
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    QByteArray out_;
};

QString Text(const QVariant& value) {
    return value.isNull() ? QString() : value.toString();
}

Item RecordItem(const site::FeedRow& row) {
    // The indexes here and in the other builders are the places of the columns in the row as read.
    // A change of that order has to be made here too, or values end up under the wrong names.
    const QVariantList& v = row.values;
    Item item;
    item.id = QStringLiteral("record:%1:%2").arg(Text(v[0]), Text(v[1]));
    item.reader = Text(v[2]);
    JsonObject json;
    json.Text("type", QStringLiteral("record"));
    json.Text("id", item.id);
    json.TextOrNull("reader", v[2]);
    json.TextOrNull("time", v[0]);
    json.Number("card", v[1]);
    json.Number("mode", v[3]);
    json.TextOrNull("name", v[4]);
    item.json = json.Done();
    return item;
}

// The fields readerwatch prints for each event, in its order.
Item EventItem(const site::FeedRow& row) {
    const QVariantList& v = row.values;
    Item item;
    item.id = QStringLiteral("event:%1").arg(Text(v[0]));
    item.reader = Text(v[2]);
    const QString event = Text(v[3]);
    JsonObject json;
    json.Text("type", QStringLiteral("event"));
    json.Text("id", item.id);
    json.TextOrNull("event", v[3]);
    json.TextOrNull("reader", v[2]);
    json.TextOrNull("received", v[1]);
    // Only the fields that belong to the event follow; an event with another name ends after the
    // common ones.
    if (event == QLatin1String("card")) {
        json.Number("port", v[4]);
        json.Number("card", v[5]);
        json.TextOrNull("stamp", v[6]);
        json.Number("mode", v[7]);
        json.Flag("offline", v[8]);
    } else if (event == QLatin1String("bypass")) {
        json.Number("port", v[4]);
        json.Number("state", v[9]);
    } else if (event == QLatin1String("powerup")) {
        json.Number("port", v[4]);
    } else if (event == QLatin1String("connected") || event == QLatin1String("lost")) {
        json.TextOrNull("reason", v[10]);
    }
    item.json = json.Done();
    return item;
}

Item ReaderItem(const site::FeedRow& row) {
    const QVariantList& v = row.values;
    Item item;
    item.reader = Text(v[0]) + QLatin1Char(':') + Text(v[1]);
    // Whatever is not "done" counts as failing, null included. The state is part of the id, so a
    // reader that changes state gets a new id even if v[2] stays the same.
    const QString state = Text(v[3]) == QLatin1String("done") ? QStringLiteral("ok")
                                                               : QStringLiteral("failing");
    // The arguments are put in at one pass, so a "%2" inside the reader's text is not taken for a
    // place marker. With "door", 4000, S and "done" the id is "reader:door:4000:S:ok".
    item.id = QStringLiteral("reader:%1:%2:%3").arg(item.reader, Text(v[2]), state);
    JsonObject json;
    json.Text("type", QStringLiteral("reader"));
    json.Text("id", item.id);
    json.Text("reader", item.reader);
    json.Text("state", state);
    json.TextOrNull("since", v[2]);
    json.TextOrNull("program", v[5]);
    json.TextOrNull("message", v[4]);
    item.json = json.Done();
    return item;
}

Item RunItem(const site::FeedRow& row) {
    const QVariantList& v = row.values;
    Item item;
    // The id rests on v[0] alone, so the same run read again with other counts keeps its id.
    item.id = QStringLiteral("run:%1").arg(Text(v[0]));
    JsonObject json;
    json.Text("type", QStringLiteral("run"));
    json.Text("id", item.id);
    json.Number("run_id", v[0]);
    json.TextOrNull("program", v[1]);
    json.TextOrNull("host", v[2]);
    json.TextOrNull("started", v[3]);
    json.TextOrNull("ended", v[4]);
    json.Number("status", v[5]);
    json.Number("readers", v[6]);
    json.Number("done", v[7]);
    json.Number("stopped", v[8]);
    json.Number("skipped", v[9]);
    item.json = json.Done();
    return item;
}

// In MQTT '/' parts the levels of a topic, and '+' and '#' are wildcards that a published topic
// may not hold. Replacing them keeps the text one level: "a/b#1" becomes "a_b_1". Two different
// texts can end up as the same level.
QString TopicLevel(QString text) {
    for (const QChar c : {QLatin1Char('/'), QLatin1Char('+'), QLatin1Char('#')}) {
        text.replace(c, QLatin1Char('_'));
    }
    return text.isEmpty() ? QStringLiteral("_") : text;
}

}  // namespace

Item MakeItem(site::FeedKind kind, const site::FeedRow& row) {
    Item item;
    switch (kind) {
        case site::FeedKind::Record:
            item = RecordItem(row);
            break;
        case site::FeedKind::Event:
            item = EventItem(row);
            break;
        case site::FeedKind::Reader:
            item = ReaderItem(row);
            break;
        case site::FeedKind::Run:
            item = RunItem(row);
            break;
    }
    // The builders leave both at their defaults, so they are set here for each kind.
    item.kind = kind;
    item.key = row.key;
    return item;
}

Item ItemFromLetter(const QString& id, const QString& json) {
    Item item;
    item.id = id;
    item.json = json.toUtf8();
    const QJsonObject object = QJsonDocument::fromJson(item.json).object();
    // The JSON is parsed only for the kind and the reader; the bytes to send stay as stored. Text
    // that does not parse gives an empty object and so no reader, and a type that FeedKindNamed
    // does not know makes the item a Record. The key stays at its default.
    item.kind = site::FeedKindNamed(object.value(QLatin1String("type")).toString())
                    .value_or(site::FeedKind::Record);
    if (item.kind != site::FeedKind::Run) {
        item.reader = object.value(QLatin1String("reader")).toString();
    }
    return item;
}

QByteArray BatchBody(const std::vector<Item>& items) {
    // Two brackets, and a comma counted for each item, which is one more than needed: items of 10
    // and 20 bytes reserve 34 and use 33.
    qsizetype size = 2;
    for (const Item& item : items) size += item.json.size() + 1;
    QByteArray body;
    body.reserve(size);
    body += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) body += ',';
        body += items[i].json;
    }
    body += ']';
    return body;
}

QString DeliveryId(const std::vector<Item>& items) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const Item& item : items) {
        hash.addData(item.id.toUtf8());
        // The line feed marks where an id ends, so "ab", "c" and "a", "bc" give different hashes.
        // The order of the items counts as well.
        hash.addData(QByteArrayView("\n"));
    }
    return QString::fromLatin1(hash.result().toHex().left(32));
}

QString TopicOf(const Item& item, const QString& prefix) {
    switch (item.kind) {
        case site::FeedKind::Record:
            return prefix + QStringLiteral("/records/") + TopicLevel(item.reader);
        case site::FeedKind::Event:
            return prefix + QStringLiteral("/events/") + TopicLevel(item.reader);
        case site::FeedKind::Reader:
            return prefix + QStringLiteral("/readers/") + TopicLevel(item.reader);
        case site::FeedKind::Run:
            break;
    }
    return prefix + QStringLiteral("/runs");
}

}  // namespace sitefeed
