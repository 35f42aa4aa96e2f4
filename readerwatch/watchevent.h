#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>

#include <variant>

#include "cardlink/datetime.h"
#include "cardlink/linkcore.h"

namespace readerwatch {

// What the watch tells of one reader: what the reader said of its own accord, in the link's
// own form (cardlink's events), or a change of the link itself.
enum class EventKind { Card, Bypass, Powerup, Connected, Lost };

struct LinkChange {
    bool up = false;  // connected, or lost
    QString reason;
};

struct WatchEvent {
    QString reader;      // "HOST:PORT" as the site lists the reader
    QDateTime received;  // the host's local time when the event came in
    std::variant<cardlink::CardCodeEvent, cardlink::BypassEvent, cardlink::PowerupEvent, LinkChange>
        what;

    EventKind Kind() const;
};

// What the reader link heard, as the watch tells it.
WatchEvent Heard(const QString& reader, const QDateTime& received, const cardlink::LinkEvent& event);
// The link came up or went down.
WatchEvent Changed(const QString& reader, const QDateTime& received, bool up,
                   const QString& reason);

// "card", "bypass", "powerup", "connected", "lost".
const char* KindName(EventKind kind);
// ISO 8601 local time to the second with the offset from UTC: "2026-12-16T02:00:00+01:00".
QString ReceivedText(const QDateTime& received);
// A card's stamp as the records table writes times (site::RecTimeText); empty for 0.
QString StampText(cardlink::TDateTime stamp);

// One JSON object on one line, without the line end, fields in a fixed order:
//   {"event":"card","reader":R,"received":T,"port":1,"card":123456,"stamp":S|null,
//    "mode":3|null,"offline":false}
//   {"event":"bypass","reader":R,"received":T,"port":0,"state":1}
//   {"event":"powerup","reader":R,"received":T,"port":0}
//   {"event":"connected"|"lost","reader":R,"received":T,"reason":"..."}
QByteArray EventLine(const WatchEvent& event);

}  // namespace readerwatch
