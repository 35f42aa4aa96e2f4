#include "recordstore.h"

#include <exception>

#include "site/recordstable.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"
#include "cardlink/clock.h"
#include "cardlink/devicetime.h"

namespace logharvest {

std::optional<QString> StoreRecord(site::RecordsTable& records, const cardlink::TLogRecord& rec,
                                   const QString& readerHost, bool* added) {
    try {
        const bool wasAdded =
            records.Insert({{QStringLiteral("RECTIME"), site::RecTimeText(rec.RecTime)},
                            {QStringLiteral("CARDNO"), rec.CardNo},
                            {QStringLiteral("READER"), readerHost},
                            {QStringLiteral("MODE"), static_cast<int>(rec.Mode)}});
        if (added) *added = wasAdded;
        return std::nullopt;
    } catch (const std::exception& error) {
        // The download ends here without clearing the reader, so the record is not lost: it is
        // still on the reader for the next run.
        return QString::fromUtf8(error.what());
    }
}

RecordStore::RecordStore(site::SiteDatabase& db, batch::DatabaseGate& gate)
    : db_(db),
      gate_(gate),
      table_(std::make_unique<site::RecordsTable>(db)),
      keepsInvalid_(db.HasTable(QString::fromLatin1(site::kInvalidRecordsTable.name))) {}

void RecordStore::StoreInvalid(const std::vector<InvalidRecord>& records,
                               const QString& readerHost) {
    if (!keepsInvalid_ || records.empty()) return;
    gate_.Call([&] {
        const QString sql = site::InsertSql(site::kInvalidRecordsTable);
        const QString readAt = site::RecTimeText(cardlink::WholeSeconds(cardlink::Now()));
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
    Page page;
    page.records = &records;
    page.host = readerHost;
    if (gate_.OnHomeThread()) {
        StorePages({&page});
    } else {
        std::unique_lock lock(mutex_);
        waiting_.push_back(&page);
        if (!storePosted_) {
            storePosted_ = true;
            gate_.Post([this] { StoreWaitingPages(); });
        }
        pageDone_.wait(lock, [&page] { return page.done; });
    }
    if (page.lookupError) std::rethrow_exception(page.lookupError);
    return page.stored;
}

void RecordStore::StoreWaitingPages() {
    std::vector<Page*> pages;
    {
        const std::lock_guard lock(mutex_);
        pages.swap(waiting_);
        storePosted_ = false;
    }
    StorePages(pages);
    {
        const std::lock_guard lock(mutex_);
        for (Page* page : pages) page->done = true;
    }
    pageDone_.notify_all();
}

void RecordStore::SyncToDisk() {
    gate_.Call([this] { db_.SyncToDisk(); });
}

void RecordStore::StorePages(const std::vector<Page*>& pages) {
    CommitPages(pages);
    // A failure because the site is gone ends the run, naming the site; a row that the site
    // refused ends only its reader's download.
    bool failed = false;
    for (const Page* page : pages) failed = failed || page->stored.error || page->lookupError;
    if (!failed) return;
    try {
        db_.CheckConnection();
    } catch (...) {
        for (Page* page : pages) {
            if (page->stored.error || page->lookupError) {
                page->lookupError = std::current_exception();
            }
        }
    }
}

void RecordStore::CommitPages(const std::vector<Page*>& pages) {
    bool writing = false;
    for (Page* page : pages) StoreInto(*page, writing);
    if (!writing) return;
    // The rows stored before a failure are committed, never rolled back: the reader is not
    // cleared after a failure, so nothing is lost, and nothing that was told stored is taken
    // back. Only a commit that fails takes the pages back, and says so to each of them.
    try {
        db_.Commit();
    } catch (const std::exception& error) {
        try {
            db_.Rollback();
        } catch (const std::exception&) {
            // The failed commit may have ended the transaction already.
        }
        for (Page* page : pages) {
            PageStored& stored = page->stored;
            if (stored.stored == 0) continue;
            stored.error = QString::fromUtf8(error.what());
            stored.handled = 0;
            stored.duplicates = 0;
            stored.stored = 0;
        }
    }
}

void RecordStore::StoreInto(Page& page, bool& writing) {
    PageStored& stored = page.stored;
    bool pageBegun = false;
    for (const cardlink::TLogRecord& rec : *page.records) {
        bool found = false;
        try {
            found = table_->Locate(rec.RecTime, rec.CardNo);
        } catch (...) {
            page.lookupError = std::current_exception();
            return;
        }
        if (found) {
            ++stored.duplicates;
            ++stored.handled;
            continue;
        }
        if (!writing) {
            // Taken as a writer from the start, so the transaction never waits half done for
            // the write lock that another process holds.
            try {
                db_.BeginWrite();
                writing = true;
            } catch (const std::exception& error) {
                stored.error = QStringLiteral("Could not store the record: ") +
                               QString::fromUtf8(error.what());
                return;
            }
        }
        if (!pageBegun && !BeginPage(stored)) return;
        pageBegun = true;
        bool added = true;
        if (auto error = StoreRecord(*table_, rec, page.host, &added)) {
            stored.error = std::move(error);
            UndoPage(stored);
            return;
        }
        // Another host stored it between the look-up and the insert.
        ++(added ? stored.stored : stored.duplicates);
        ++stored.handled;
    }
}

// A server that refuses one statement refuses every later one of the transaction, and its
// commit undoes the lot. Each page therefore begins at a savepoint there: a refused insert
// takes back its own page alone (its reader is not cleared, so nothing is lost), and the
// other readers' pages of the transaction stay.
bool RecordStore::BeginPage(PageStored& stored) {
    if (!db_.Engine().StatementErrorEndsTransaction()) return true;
    try {
        db_.Execute(QStringLiteral("SAVEPOINT page"));
        return true;
    } catch (const std::exception& error) {
        stored.error =
            QStringLiteral("Could not store the record: ") + QString::fromUtf8(error.what());
        return false;
    }
}

void RecordStore::UndoPage(PageStored& stored) {
    if (!db_.Engine().StatementErrorEndsTransaction()) return;
    try {
        db_.Execute(QStringLiteral("ROLLBACK TO SAVEPOINT page"));
    } catch (const std::exception&) {
        // The connection is gone: the commit fails too, and takes every page back.
    }
    stored.stored = 0;
    stored.duplicates = 0;
    stored.handled = 0;
}

}  // namespace logharvest
