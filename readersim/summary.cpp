/*
 * Formats what a reader has seen and holds as a short indented text block. ReaderSummary lays out
 * the lines and takes two figures from the helpers: RequestCounts tallies the request list by kind
 * and outcome, and CardsStored scans the card memory. Everything is computed afresh from the
 * reader on each call, and nothing in it is changed.
 */
#include "summary.h"

#include <map>

#include "simreader.h"

namespace readersim {

namespace {

// Gives the total, then the counts per kind in brackets, then the requests that got no reply. With
// no requests the result is just "0".
QString RequestCounts(const SimReader& reader) {
    // Keyed by the enum's integer value, so the kinds are listed in enum order and not in order of
    // arrival.
    std::map<int, int> byKind;
    int unanswered = 0;
    int ignored = 0;
    for (const RequestRecord& r : reader.Requests()) {
        ++byKind[static_cast<int>(r.request.kind)];
        // Withhold and Ignore are counted apart. These requests are also in the per-kind counts,
        // so the two figures are a part of the total and do not add to it.
        if (r.outcome == RequestPlan::Serve::Withhold) ++unanswered;
        if (r.outcome == RequestPlan::Serve::Ignore) ++ignored;
    }
    QStringList parts;
    for (const auto& [kind, count] : byKind) {
        parts
            << QStringLiteral("%1 %2").arg(RequestName(static_cast<RequestKind>(kind))).arg(count);
    }
    QString text = QString::number(reader.Requests().size());
    if (!parts.isEmpty()) text += QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + ')';
    if (unanswered + ignored > 0) {
        text += QStringLiteral("; %1 unanswered, %2 ignored").arg(unanswered).arg(ignored);
    }
    return text;
}

// Counts entries that CardEntryInUse accepts, over all blocks in the map. As the scan moves in
// steps of kCardEntrySize, the block size must be a multiple of it.
int CardsStored(const ReaderDevice& device) {
    int cards = 0;
    for (const auto& [number, block] : device.CardMemory()) {
        for (std::size_t k = 0; k < block.size(); k += cardlink::kCardEntrySize) {
            if (cardlink::CardEntryInUse(block.data() + k)) ++cards;
        }
    }
    return cards;
}

}  // namespace

QString ReaderSummary(const SimReader& reader) {
    const ReaderDevice& device = reader.Device();
    const auto& clockSet = device.Clock().LastSet();
    // Two hex digits padded with zero: option byte 5 prints as 0x05, and 0 as 0x00, which stays
    // distinct from "never set".
    const QString options =
        device.Options() ? QStringLiteral("0x%1").arg(*device.Options(), 2, 16, QLatin1Char('0'))
                         : QStringLiteral("never set");
    QString text;
    text += QStringLiteral("reader %1 at %2:%3\n")
                .arg(reader.Index())
                .arg(reader.Address().toString())
                .arg(reader.Port());
    text += QStringLiteral("  connections accepted: %1\n").arg(reader.ConnectionsAccepted());
    text += QStringLiteral("  requests: %1\n").arg(RequestCounts(reader));
    text += QStringLiteral("  log: %1 records, mark %2\n")
                .arg(device.Log().Size())
                .arg(device.Log().Capacity().mark);
    // The three texts go into one arg call, which fills all places in a single pass, so a percent
    // sign inside one value could not be taken for a place marker.
    text +=
        QStringLiteral("  %1, options %2, clock %3\n")
            .arg(device.Locked() ? QStringLiteral("locked") : QStringLiteral("unlocked"), options,
                 clockSet ? QStringLiteral("set to ") + clockSet->toString(Qt::ISODate)
                          : QStringLiteral("never set"));
    text += QStringLiteral("  card memory: %1 blocks, %2 cards\n")
                .arg(device.CardMemory().size())
                .arg(CardsStored(device));
    return text;
}

}  // namespace readersim
