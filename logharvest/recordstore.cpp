#include "recordstore.h"

#include <exception>

#include "batch/recordstable.h"

namespace logharvest {

std::optional<QString> StoreRecord(batch::RecordsTable& records, const cardlink::TLogRecord& rec,
                                   const QString& readerHost) {
    try {
        records.Append();
        records.SetDateTimeField(QStringLiteral("RECTIME"), rec.RecTime);
        records.SetField(QStringLiteral("CARDNO"), rec.CardNo);
        records.SetField(QStringLiteral("READER"), readerHost);
        records.SetField(QStringLiteral("MODE"), static_cast<int>(rec.Mode));
        records.Post();
        return std::nullopt;
    } catch (const std::exception& error) {
        // The download ends here without clearing the reader, so the record is not lost: it is
        // still on the reader for the next run.
        records.Cancel();
        return QString::fromUtf8(error.what());
    }
}

}  // namespace logharvest
