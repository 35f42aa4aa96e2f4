#pragma once

#include <QString>
#include <optional>

#include "cardlink/logrecord.h"

namespace batch {
class RecordsTable;
}

namespace logharvest {

// Appends one decoded record to `records` as a new row (RECTIME, CARDNO, READER, MODE, in this
// order) and posts it. When the database refuses any step, the pending row is cancelled and
// the error's message is returned; rows posted before stay.
std::optional<QString> StoreRecord(batch::RecordsTable& records, const cardlink::TLogRecord& rec,
                                   const QString& readerHost);

}  // namespace logharvest
