#include "recordstore.h"

#include <QRandomGenerator>
#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "site/recordstable.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/siteschema.h"
#include "cardlink/clock.h"
#include "cardlink/devicetime.h"

namespace logharvest {

bool StoreRecord(site::RecordsTable& records, const cardlink::TLogRecord& rec,
                 const QString& readerHost) {
    return records.Insert({{QStringLiteral("RECTIME"), site::RecTimeText(rec.RecTime)},
                           {QStringLiteral("CARDNO"), rec.CardNo},
                           {QStringLiteral("READER"), readerHost},
                           {QStringLiteral("MODE"), static_cast<int>(rec.Mode)}});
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

namespace {

// A transaction that the server broke off as a deadlock or a conflict is tried this many times
// in all before its pages are given up; the next run finds their records still on the readers.
constexpr int kConflictTries = 5;

// The wait before the next try grows with the tries and differs from one run to the other, so
// that two runs that met are unlikely to meet again at once.
void PauseAfterConflict(int tries) {
    const int ms = 10 * tries + static_cast<int>(QRandomGenerator::global()->bounded(20 * tries));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A record to store, and where it came from.
struct NewRecord {
    QString time;  // RECTIME as stored
    std::int32_t card = 0;
    int page = 0;  // index into the pages of the transaction
    int slot = 0;  // index into the page's records
    const cardlink::TLogRecord* record = nullptr;
};

}  // namespace

struct RecordStore::Attempt {
    enum class End {
        Committed,
        Refused,   // the database refused a record of page `refused`; nothing is committed
        Conflict,  // the server broke the transaction off; nothing is committed
        Failed,    // the transaction could not begin or commit; each page with new records says so
    };
    End end = End::Committed;
    std::size_t refused = 0;
    QString why;  // Conflict: in our words
    QString detail;
    std::vector<std::size_t> writing;  // Conflict: the pages that had records to store
};

void RecordStore::StorePages(const std::vector<Page*>& pages) {
    // The pages still to store: one whose record was refused is given up, and the rest are
    // stored again without it.
    std::vector<Page*> live = pages;
    for (int tries = 1; !live.empty();) {
        const Attempt attempt = StoreOnce(live);
        if (attempt.end == Attempt::End::Refused) {
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(attempt.refused));
            continue;
        }
        if (attempt.end != Attempt::End::Conflict) break;
        if (tries < kConflictTries) {
            PauseAfterConflict(tries++);
            continue;
        }
        for (const std::size_t index : attempt.writing) {
            PageStored& stored = live[index]->stored;
            stored = PageStored{};
            stored.error = QStringLiteral("%1, %2 tries").arg(attempt.why).arg(kConflictTries);
            stored.detail = attempt.detail;
        }
        break;
    }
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

RecordStore::Attempt RecordStore::StoreOnce(const std::vector<Page*>& pages) {
    // The look-ups first, page by page in slot order, and outside the transaction: they take no
    // locks, and the transaction holds its locks for the inserts alone.
    std::vector<NewRecord> fresh;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        Page& page = *pages[index];
        page.stored = PageStored{};
        page.lookupError = nullptr;
        for (std::size_t slot = 0; slot < page.records->size(); ++slot) {
            const cardlink::TLogRecord& rec = (*page.records)[slot];
            bool found = false;
            try {
                found = table_->Locate(rec.RecTime, rec.CardNo);
            } catch (...) {
                page.lookupError = std::current_exception();
                break;
            }
            ++page.stored.handled;
            if (found) {
                ++page.stored.duplicates;
            } else {
                fresh.push_back({site::RecTimeText(rec.RecTime), rec.CardNo,
                                 static_cast<int>(index), static_cast<int>(slot), &rec});
            }
        }
    }
    if (fresh.empty()) return {};
    // On a server, every transaction takes its keys in one order, so none waits for a key that
    // another holds while that one waits for a key of its own. Stable: a record twice keeps its
    // pages' order. A file has one writer at a time, and stores each page in slot order.
    const bool sharedWriters = db_.Engine().SharedByRuns();
    if (sharedWriters) {
        std::stable_sort(fresh.begin(), fresh.end(), [](const NewRecord& a, const NewRecord& b) {
            return a.time != b.time ? a.time < b.time : a.card < b.card;
        });
    }
    // Pages of a file stopped at a refused record.
    std::vector<bool> stopped(pages.size(), false);
    const auto failEveryPage = [&](const std::exception& error) {
        const site::ErrorInWords words = site::InWords(error);
        for (const NewRecord& record : fresh) {
            PageStored& stored = pages[static_cast<std::size_t>(record.page)]->stored;
            stored = PageStored{};
            stored.error = words.summary;
            stored.detail = words.detail;
        }
        Attempt attempt;
        attempt.end = Attempt::End::Failed;
        return attempt;
    };
    const auto conflict = [&](const std::exception& error) -> std::optional<Attempt> {
        const auto* database = dynamic_cast<const site::DatabaseError*>(&error);
        if (!database) return std::nullopt;
        const QString why = db_.Engine().RetryableConflict(database->Code());
        if (why.isEmpty()) return std::nullopt;
        Attempt attempt;
        attempt.end = Attempt::End::Conflict;
        attempt.why = why;
        attempt.detail = database->Detail();
        for (const NewRecord& record : fresh) {
            const auto index = static_cast<std::size_t>(record.page);
            if (std::find(attempt.writing.begin(), attempt.writing.end(), index) ==
                attempt.writing.end()) {
                attempt.writing.push_back(index);
            }
        }
        return attempt;
    };
    // Taken as a writer from the start, so the transaction never waits half done for the
    // write lock that another process holds.
    try {
        db_.BeginWrite();
    } catch (const std::exception& error) {
        return failEveryPage(error);
    }
    const auto refuse = [](PageStored& stored, const NewRecord& record,
                           const std::exception& error) {
        const site::ErrorInWords words = site::InWords(error);
        if (words.detail.isEmpty()) {
            stored.error = words.summary;
        } else {
            stored.error = QStringLiteral("the site database refused card %1 of %2")
                               .arg(record.card)
                               .arg(record.time);
            stored.detail = words.detail;
        }
    };
    for (const NewRecord& record : fresh) {
        Page& page = *pages[static_cast<std::size_t>(record.page)];
        if (stopped[static_cast<std::size_t>(record.page)]) continue;
        bool added = true;
        try {
            added = StoreRecord(*table_, *record.record, page.host);
        } catch (const std::exception& error) {
            if (!sharedWriters) {
                // A file takes back the refused statement alone: the page keeps the records
                // before it, as its reader's earlier pages are kept, and ends there (its reader
                // is not cleared, so nothing is lost).
                PageStored& stored = page.stored;
                stored.handled = record.slot;
                stored.duplicates = record.slot - stored.stored;
                refuse(stored, record, error);
                stopped[static_cast<std::size_t>(record.page)] = true;
                continue;
            }
            // Nothing of the transaction is kept, since a server refuses every later statement
            // of it. The refused record's page is given up whole (its reader is not cleared, so
            // nothing is lost), and the other pages are stored again without it.
            RollbackQuietly();
            if (std::optional<Attempt> broken = conflict(error)) return *broken;
            PageStored& stored = page.stored;
            stored = PageStored{};
            refuse(stored, record, error);
            Attempt attempt;
            attempt.end = Attempt::End::Refused;
            attempt.refused = static_cast<std::size_t>(record.page);
            return attempt;
        }
        // Another host stored it between the look-up and the insert.
        ++(added ? page.stored.stored : page.stored.duplicates);
    }
    try {
        db_.Commit();
    } catch (const std::exception& error) {
        RollbackQuietly();
        if (std::optional<Attempt> broken = conflict(error)) return *broken;
        return failEveryPage(error);
    }
    return {};
}

void RecordStore::RollbackQuietly() {
    try {
        db_.Rollback();
    } catch (const std::exception&) {
        // The failed statement or commit may have ended the transaction already.
    }
}

}  // namespace logharvest
