#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>

#include "cardlink/datetime.h"

namespace readerwatch {

// What the watch tells of one reader: the reader's own messages as the reader link hands them
// on, and the changes of the link itself.
enum class EventKind { Card, Bypass, Powerup, Connected, Lost };

struct WatchEvent {
    EventKind kind = EventKind::Card;
    QString reader;                 // "HOST:PORT" as the site lists the reader
    QDateTime received;             // the host's local time when the event came in
    std::int32_t port = 0;          // card, bypass, powerup
    std::int32_t card = 0;          // card
    cardlink::TDateTime stamp = 0;  // card: the decoded time, 0 when it did not decode
    std::int8_t mode = -1;          // card: -1 for the short form, which carries none
    bool offline = false;           // card
    std::int32_t state = 0;         // bypass: 0 off, 1 on
    QString reason;                 // connected, lost
};

// The events of the reader link's three handlers, with the arguments as the handlers get them.
WatchEvent CardEvent(const QString& reader, const QDateTime& received, bool offline,
                     std::int32_t port, std::int32_t code, cardlink::TDateTime stamp,
                     std::int8_t cmode);
WatchEvent BypassEvent(const QString& reader, const QDateTime& received, std::int32_t port,
                       std::int32_t state);
WatchEvent PowerupEvent(const QString& reader, const QDateTime& received, std::int32_t port);
WatchEvent LinkEvent(EventKind kind, const QString& reader, const QDateTime& received,
                     const QString& reason);

// "card", "bypass", "powerup", "connected", "lost".
const char* KindName(EventKind kind);
// ISO 8601 local time to the second with the offset from UTC: "2026-12-16T02:00:00+01:00".
QString ReceivedText(const QDateTime& received);
// 'YYYY-MM-DD HH:MM:SS', as the records table writes times; empty for 0.
QString StampText(cardlink::TDateTime stamp);

// One JSON object on one line, without the line end, fields in a fixed order:
//   {"event":"card","reader":R,"received":T,"port":1,"card":123456,"stamp":S|null,
//    "mode":3|null,"offline":false}
//   {"event":"bypass","reader":R,"received":T,"port":0,"state":1}
//   {"event":"powerup","reader":R,"received":T,"port":0}
//   {"event":"connected"|"lost","reader":R,"received":T,"reason":"..."}
QByteArray EventLine(const WatchEvent& event);

}  // namespace readerwatch
