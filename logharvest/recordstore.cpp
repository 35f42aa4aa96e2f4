#include "recordstore.h"

#include <exception>

#include "batch/recordstable.h"
#include "batch/sitedatabase.h"
#include "batch/siteschema.h"
#include "cardlink/clock.h"
#include "cardlink/devicetime.h"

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

RecordStore::RecordStore(batch::SiteDatabase& db, batch::DatabaseGate& gate)
    : db_(db),
      gate_(gate),
      table_(std::make_unique<batch::RecordsTable>(db)),
      keepsInvalid_(db.HasTable(QString::fromLatin1(batch::kInvalidRecordsTable.name))) {}

void RecordStore::StoreInvalid(const std::vector<InvalidRecord>& records,
                               const QString& readerHost) {
    if (!keepsInvalid_ || records.empty()) return;
    gate_.Call([&] {
        const QString sql = batch::InsertSql(batch::kInvalidRecordsTable);
        const QString readAt = batch::RecTimeText(cardlink::WholeSeconds(cardlink::Now()));
        db_.BeginWrite();
        try {
            for (const InvalidRecord& record : records) {
                const auto* bytes = record.bytes.data();
                const QByteArray hex =
                    QByteArray(reinterpret_cast<const char*>(bytes), cardlink::kLogRecordSize)
                        .toHex();
                db_.Execute(sql, {readerHost, record.page, record.slot, QString::fromLatin1(hex),
                                  bytes[1] << 16 | bytes[2] << 8 | bytes[3],
                                  static_cast<int>(cardlink::ModeOfKind(bytes[0] >> 6)), readAt});
            }
            db_.Commit();
        } catch (...) {
            db_.Rollback();
            throw;
        }
    });
}

RecordStore::~RecordStore() = default;

PageStored RecordStore::StorePage(const std::vector<cardlink::TLogRecord>& records,
                                  const QString& readerHost) {
    return gate_.Call([&] { return StoreHere(records, readerHost); });
}

void RecordStore::SyncToDisk() {
    gate_.Call([this] { db_.SyncToDisk(); });
}

PageStored RecordStore::StoreHere(const std::vector<cardlink::TLogRecord>& records,
                                  const QString& readerHost) {
    PageStored page;
    bool writing = false;
    // Whatever ends the page, the rows stored before it are committed, never rolled back: the
    // reader is not cleared after a failure, so nothing is lost, and nothing that was told
    // stored is taken back.
    const auto commit = [&] {
        if (!writing) return;
        writing = false;
        try {
            db_.Commit();
        } catch (const std::exception& error) {
            try {
                db_.Rollback();
            } catch (const std::exception&) {
                // The failed commit may have ended the transaction already.
            }
            page.error = QString::fromUtf8(error.what());
            page.handled -= page.stored;
            page.stored = 0;
        }
    };
    for (const cardlink::TLogRecord& rec : records) {
        bool found = false;
        try {
            found = table_->Locate(rec.RecTime, rec.CardNo);
        } catch (...) {
            commit();
            throw;
        }
        if (found) {
            ++page.duplicates;
            ++page.handled;
            continue;
        }
        if (!writing) {
            // Taken as a writer from the start, so the page never waits half done for the
            // write lock that another process holds.
            try {
                db_.BeginWrite();
                writing = true;
            } catch (const std::exception& error) {
                page.error = QStringLiteral("Could not store the record: ") +
                             QString::fromUtf8(error.what());
                return page;
            }
        }
        if (auto error = StoreRecord(*table_, rec, readerHost)) {
            page.error = std::move(error);
            break;
        }
        ++page.stored;
        ++page.handled;
    }
    commit();
    return page;
}

}  // namespace logharvest
