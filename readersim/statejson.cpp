/*
 * Turns one reader's recorded traffic and device state into a JSON object. ReaderStateJson gathers
 * the pieces from the reader and its device, and the small helpers above it each convert one kind
 * of record. Byte strings go through Hex and date values through TimeText, so their form is
 * decided in one place. A value that does not exist or is invalid becomes JSON null and its key
 * stays present.
 */
#include "statejson.h"

#include <QJsonArray>

#include "cardlink/cardblock.h"
#include "cardlink/devicetime.h"
#include "cardlink/logrecord.h"
#include "simreader.h"

namespace readersim {

namespace {

QString Hex(const std::uint8_t* bytes, std::size_t count) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(count)).toHex());
}

QString Hex(const ByteString& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// An invalid QDateTime gives null; toString would give an empty string, which a consumer could not
// tell from a text value.
QJsonValue TimeText(const QDateTime& time, Qt::DateFormat format = Qt::ISODate) {
    return time.isValid() ? QJsonValue(time.toString(format)) : QJsonValue();
}

// The common keys are set for every request. The switch then adds one more key for the kinds that
// carry an argument, so consumers must look at the command before they expect page, block, mark or
// options.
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
            // The option byte is read straight from the payload, which must therefore hold at
            // least four bytes for this kind.
            o["options"] = r.request.payload[3];
            break;
        default:
            break;
    }
    return o;
}

QJsonObject MessageJson(const SentMessage& m) {
    return {{"connection", m.connection},
            {"time", TimeText(m.time, Qt::ISODateWithMs)},
            {"frame", Hex(m.frame)}};
}

// The raw device time is kept next to the decoded one, so an entry whose time decodes to 0, and so
// shows null, can still be examined.
QJsonObject LogEntryJson(const LogEntry& e) {
    const cardlink::TDateTime decoded = cardlink::DecodeDeviceTime(e.deviceTime);
    // QJsonValue has no constructor for unsigned types; qint64 holds any 32-bit value without
    // loss.
    return {{"sequence", static_cast<qint64>(e.sequence)},
            {"card", static_cast<qint64>(e.cardNo)},
            {"mode", cardlink::ModeOfKind(e.kindBits)},
            {"deviceTime", e.deviceTime},
            {"time", decoded == 0 ? QJsonValue() : TimeText(cardlink::ToQDateTime(decoded))}};
}

// Reads kCardEntrySize bytes from entry, so the caller must point at a whole entry. An erased
// entry gets only hex and empty, and its number and name are not decoded.
QJsonObject CardEntryJson(const std::uint8_t* entry) {
    QJsonObject o{{"hex", Hex(entry, cardlink::kCardEntrySize)}};
    if (cardlink::CardEntryErased(entry)) {
        o["empty"] = true;
        return o;
    }
    o["card"] = static_cast<qint64>(cardlink::CardEntryNumber(entry));
    o["name"] = cardlink::CardEntryName(entry);
    return o;
}

// Blocks come out in ascending number because the map is ordered; only blocks present in the map
// are listed.
QJsonArray CardMemoryJson(const std::map<std::uint16_t, CardBlock>& memory) {
    QJsonArray blocks;
    for (const auto& [number, block] : memory) {
        QJsonArray entries;
        // Steps through the block one entry at a time, which needs the block size to be a multiple
        // of kCardEntrySize, or the last entry would reach past the end.
        for (std::size_t k = 0; k < block.size(); k += cardlink::kCardEntrySize) {
            entries.append(CardEntryJson(block.data() + k));
        }
        blocks.append(QJsonObject{{"block", number}, {"entries", entries}});
    }
    return blocks;
}

}  // namespace

QJsonObject ReaderStateJson(const SimReader& reader) {
    const ReaderDevice& device = reader.Device();
    QJsonArray requests;
    for (const RequestRecord& r : reader.Requests()) requests.append(RequestJson(r));
    QJsonArray messages;
    for (const SentMessage& m : reader.Messages()) messages.append(MessageJson(m));
    QJsonArray log;
    for (const LogEntry& e : device.Log().Entries()) log.append(LogEntryJson(e));
    const CapacityReading capacity = device.Log().Capacity();
    const auto& clockSet = device.Clock().LastSet();
    // QJsonObject keeps its keys sorted, so the order written here does not show in the output.
    // Options is tested for presence and not for its value: an option byte of 0 is written as 0,
    // and null means it was never set.
    return {{"index", reader.Index()},
            {"address", reader.Address().toString()},
            {"port", reader.Port()},
            {"connectionsAccepted", reader.ConnectionsAccepted()},
            {"requests", requests},
            {"messages", messages},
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
