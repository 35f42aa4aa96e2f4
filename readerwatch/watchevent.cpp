/*
 * Builds the watch's events and writes each as a line of JSON. Heard and Changed fill the same
 * variant, one from a reader's own message, the other from a change of its link. Kind works out
 * the name from the alternative held, so there is no separate tag that could disagree with it.
 * EventLine writes the common fields first and then visits the variant for the rest.
 */
#include "watchevent.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "site/recordstable.h"

namespace readerwatch {

namespace {

// A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
void AppendJsonString(QByteArray& out, const QString& text) {
    out += '"';
    for (const char c : text.toUtf8()) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character without this cast.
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

// Begins with a comma, so some field must already stand in the object; EventLine writes "event"
// itself for that reason. The name goes out unescaped.
void AppendField(QByteArray& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

void AppendNumber(QByteArray& out, const char* name, qint64 value) {
    AppendField(out, name);
    out += QByteArray::number(value);
}

}  // namespace

EventKind WatchEvent::Kind() const {
    if (std::holds_alternative<cardlink::CardCodeEvent>(what)) return EventKind::Card;
    if (std::holds_alternative<cardlink::BypassEvent>(what)) return EventKind::Bypass;
    if (std::holds_alternative<cardlink::PowerupEvent>(what)) return EventKind::Powerup;
    // Only LinkChange is left by now; std::get throws if a new alternative gets this far.
    return std::get<LinkChange>(what).up ? EventKind::Connected : EventKind::Lost;
}

WatchEvent Heard(const QString& reader, const QDateTime& received,
                 const cardlink::LinkEvent& event) {
    WatchEvent heard{reader, received, {}};
    // The link's variant has fewer alternatives than `what`, so the value is unpacked and assigned
    // by its own type.
    std::visit([&heard](const auto& e) { heard.what = e; }, event);
    return heard;
}

WatchEvent Changed(const QString& reader, const QDateTime& received, bool up,
                   const QString& reason) {
    return {reader, received, LinkChange{up, reason}};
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
    return "";
}

QString ReceivedText(const QDateTime& received) {
    // Written out by hand: Qt spells a zero offset "Z" for some time specs and "+00:00" for
    // others, and a reader of these lines should always find the same shape.
    const int offset = received.offsetFromUtc();
    // The sign is written separately, so the parts must not be negative: -12600 s gives 210
    // minutes and "-03:30".
    const int minutes = std::abs(offset) / 60;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return received.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1String(zone);
}

QString StampText(cardlink::TDateTime stamp) {
    // A zero stamp means no time. EventLine tests for it too, to write null and not an empty
    // string.
    if (stamp == 0) return {};
    return site::RecTimeText(stamp);
}

QByteArray EventLine(const WatchEvent& event) {
    QByteArray out;
    out.reserve(160);
    out += "{\"event\":\"";
    out += KindName(event.Kind());
    out += '"';
    AppendField(out, "reader");
    AppendJsonString(out, event.reader);
    AppendField(out, "received");
    AppendJsonString(out, ReceivedText(event.received));
    std::visit(
        [&out](const auto& e) {
            using What = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<What, cardlink::CardCodeEvent>) {
                AppendNumber(out, "port", e.port);
                AppendNumber(out, "card", e.code);
                AppendField(out, "stamp");
                if (e.stamp == 0) {
                    out += "null";
                } else {
                    AppendJsonString(out, StampText(e.stamp));
                }
                AppendField(out, "mode");
                out += e.cmode < 0 ? QByteArray("null") : QByteArray::number(e.cmode);
                AppendField(out, "offline");
                out += e.offline ? "true" : "false";
            } else if constexpr (std::is_same_v<What, cardlink::BypassEvent>) {
                AppendNumber(out, "port", e.port);
                AppendNumber(out, "state", e.state);
            } else if constexpr (std::is_same_v<What, cardlink::PowerupEvent>) {
                AppendNumber(out, "port", e.port);
            } else {
                // Up or down is already told by the event's name, so only the reason is added. A
                // new variant type without a `reason` would fail to compile here.
                AppendField(out, "reason");
                AppendJsonString(out, e.reason);
            }
        },
        event.what);
    out += '}';
    return out;
}

}  // namespace readerwatch
