#include "statejson.h"

#include <QJsonArray>
#include <algorithm>

#include "cardlink/devicetime.h"
#include "cardlink/logrecord.h"
#include "simreader.h"

namespace readersim {

namespace {

// Windows-1252 differs from Latin-1 only in 0x80-0x9F; the five holes read as U+FFFD.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

QString Hex(const std::uint8_t* bytes, std::size_t count) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(count)).toHex());
}

QString Hex(const ByteString& bytes) {
    return Hex(bytes.data(), bytes.size());
}

QJsonValue TimeText(const QDateTime& time, Qt::DateFormat format = Qt::ISODate) {
    return time.isValid() ? QJsonValue(time.toString(format)) : QJsonValue();
}

QJsonObject RequestJson(const RequestRecord& r) {
    QJsonObject o{{"connection", r.connection},
                  {"time", TimeText(r.time, Qt::ISODateWithMs)},
                  {"command", RequestName(r.request.kind)},
                  {"payload", Hex(r.request.payload)},
                  {"frame", Hex(r.request.frame)},
                  {"outcome", OutcomeName(r.outcome)}};
    switch (r.request.kind) {
        case RequestKind::ReadLogPage:
            o["page"] = r.request.word;
            break;
        case RequestKind::WriteCardBlock:
            o["block"] = r.request.word;
            break;
        case RequestKind::ClearLog:
            o["mark"] = r.request.word;
            break;
        case RequestKind::SetOptions:
            o["options"] = r.request.payload[3];
            break;
        default:
            break;
    }
    return o;
}

int ModeOf(std::uint8_t kindBits) {
    switch (kindBits) {
        case 0:
            return 1;
        case 1:
            return 2;
        default:
            return 0;
    }
}

QJsonObject LogEntryJson(const LogEntry& e) {
    const cardlink::TDateTime decoded = cardlink::DecodeDeviceTime(e.deviceTime);
    return {{"sequence", static_cast<qint64>(e.sequence)},
            {"card", static_cast<qint64>(e.cardNo)},
            {"mode", ModeOf(e.kindBits)},
            {"deviceTime", e.deviceTime},
            {"time", decoded == 0 ? QJsonValue() : TimeText(cardlink::ToQDateTime(decoded))}};
}

QJsonObject CardEntryJson(const std::uint8_t* entry) {
    QJsonObject o{{"hex", Hex(entry, kCardEntrySize)}};
    if (std::all_of(entry, entry + kCardEntrySize, [](std::uint8_t b) { return b == 0xFF; })) {
        o["empty"] = true;
        return o;
    }
    o["card"] = entry[1] << 16 | entry[2] << 8 | entry[3];
    o["name"] = DecodeCardName(entry + 6, 16);
    return o;
}

QJsonArray CardMemoryJson(const std::map<std::uint16_t, CardBlock>& memory) {
    QJsonArray blocks;
    for (const auto& [number, block] : memory) {
        QJsonArray entries;
        for (int k = 0; k < kEntriesPerBlock; ++k) {
            entries.append(CardEntryJson(block.data() + k * kCardEntrySize));
        }
        blocks.append(QJsonObject{{"block", number}, {"entries", entries}});
    }
    return blocks;
}

}  // namespace

QString DecodeCardName(const unsigned char* bytes, int count) {
    QString name;
    for (int i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        name.append(b >= 0x80 && b < 0xA0 ? QChar(kWindows1252High[b - 0x80]) : QChar(b));
    }
    return name;
}

QJsonObject ReaderStateJson(const SimReader& reader) {
    const ReaderDevice& device = reader.Device();
    QJsonArray requests;
    for (const RequestRecord& r : reader.Requests()) requests.append(RequestJson(r));
    QJsonArray log;
    for (const LogEntry& e : device.Log().Entries()) log.append(LogEntryJson(e));
    const CapacityReading capacity = device.Log().Capacity();
    const auto& clockSet = device.Clock().LastSet();
    return {{"index", reader.Index()},
            {"address", reader.Address().toString()},
            {"port", reader.Port()},
            {"connectionsAccepted", reader.ConnectionsAccepted()},
            {"requests", requests},
            {"locked", device.Locked()},
            {"options", device.Options() ? QJsonValue(*device.Options()) : QJsonValue()},
            {"clockSet", clockSet ? TimeText(*clockSet) : QJsonValue()},
            {"clock", TimeText(device.Clock().Now())},
            {"logMark", capacity.mark},
            {"logCount", static_cast<qint64>(device.Log().Size())},
            {"log", log},
            {"cardMemory", CardMemoryJson(device.CardMemory())}};
}

}  // namespace readersim
