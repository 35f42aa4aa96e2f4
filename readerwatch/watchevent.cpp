/*
 * Turns what happens on a reader into a WatchEvent, and a WatchEvent into one line of JSON. The
 * builder functions fill only the fields that belong to their kind and leave the rest at their
 * defaults; EventLine picks fields by kind again, so both sides must agree on which ones count.
 * The line grows by appending to a single byte array, and the reader, the times and the reason
 * pass through AppendJsonString.
 */
#include "watchevent.h"

#include <cstdio>
#include <cstdlib>

namespace readerwatch {

namespace {

// A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
void AppendJsonString(QByteArray& out, const QString& text) {
    out += '"';
    for (const char c : text.toUtf8()) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass for control characters; as unsigned they are 0x80 or more and are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendField(QByteArray& out, const char* name) {
    // The comma comes first, so a field must follow another one; EventLine writes "event" itself
    // for that reason. The name is not escaped and has to be plain.
    out += ",\"";
    out += name;
    out += "\":";
}

void AppendNumber(QByteArray& out, const char* name, qint64 value) {
    AppendField(out, name);
    out += QByteArray::number(value);
}

}  // namespace

WatchEvent CardEvent(const QString& reader, const QDateTime& received, bool offline,
                     std::int32_t port, std::int32_t code, cardlink::TDateTime stamp,
                     std::int8_t cmode) {
    WatchEvent event;
    event.kind = EventKind::Card;
    event.reader = reader;
    event.received = received;
    event.offline = offline;
    event.port = port;
    event.card = code;
    event.stamp = stamp;
    event.mode = cmode;
    return event;
}

WatchEvent BypassEvent(const QString& reader, const QDateTime& received, std::int32_t port,
                       std::int32_t state) {
    WatchEvent event;
    event.kind = EventKind::Bypass;
    event.reader = reader;
    event.received = received;
    event.port = port;
    event.state = state;
    return event;
}

WatchEvent PowerupEvent(const QString& reader, const QDateTime& received, std::int32_t port) {
    WatchEvent event;
    event.kind = EventKind::Powerup;
    event.reader = reader;
    event.received = received;
    event.port = port;
    return event;
}

WatchEvent LinkEvent(EventKind kind, const QString& reader, const QDateTime& received,
                     const QString& reason) {
    WatchEvent event;
    event.kind = kind;
    event.reader = reader;
    event.received = received;
    event.reason = reason;
    return event;
}

const char* KindName(EventKind kind) {
    switch (kind) {
        case EventKind::Card:
            return "card";
        case EventKind::Bypass:
            return "bypass";
        case EventKind::Powerup:
            return "powerup";
        case EventKind::Connected:
            return "connected";
        case EventKind::Lost:
            return "lost";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return "";
}

QString ReceivedText(const QDateTime& received) {
    // Written out by hand: Qt spells a zero offset "Z" for some time specs and "+00:00" for
    // others, and a reader of these lines should always find the same shape.
    const int offset = received.offsetFromUtc();
    // The sign is written separately from the size, so that offsets under an hour keep it: -1800 s
    // gives 30 minutes and "-00:30", -12600 s gives 210 and "-03:30".
    const int minutes = std::abs(offset) / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return received.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1String(zone);
}

QString StampText(cardlink::TDateTime stamp) {
    if (stamp == 0) return {};
    const cardlink::CalendarTime t = cardlink::DecodeDateTime(stamp);
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                                     t.month, t.day, t.hour, t.minute, t.second);
    return QString::fromLatin1(text, length);
}

QByteArray EventLine(const WatchEvent& event) {
    QByteArray out;
    out.reserve(160);
    out += "{\"event\":\"";
    out += KindName(event.kind);
    out += '"';
    AppendField(out, "reader");
    AppendJsonString(out, event.reader);
    AppendField(out, "received");
    AppendJsonString(out, ReceivedText(event.received));
    switch (event.kind) {
        case EventKind::Card:
            AppendNumber(out, "port", event.port);
            AppendNumber(out, "card", event.card);
            AppendField(out, "stamp");
            // An undecoded time is written as a bare null, which a consumer can tell from a text;
            // StampText alone would give an empty string here.
            if (event.stamp == 0) {
                out += "null";
            } else {
                AppendJsonString(out, StampText(event.stamp));
            }
            AppendField(out, "mode");
            // A negative mode marks the short form. The int8_t is promoted to int for number(), so
            // mode 3 comes out as the digit 3 and not as a character code.
            out += event.mode < 0 ? QByteArray("null") : QByteArray::number(event.mode);
            AppendField(out, "offline");
            out += event.offline ? "true" : "false";
            break;
        case EventKind::Bypass:
            AppendNumber(out, "port", event.port);
            AppendNumber(out, "state", event.state);
            break;
        case EventKind::Powerup:
            AppendNumber(out, "port", event.port);
            break;
        case EventKind::Connected:
        case EventKind::Lost:
            AppendField(out, "reason");
            AppendJsonString(out, event.reason);
            break;
    }
    out += '}';
    return out;
}

}  // namespace readerwatch
