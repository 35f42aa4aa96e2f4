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

RecordStore::RecordStore(site::SiteDatabase& db, shell::WorkThread& site)
    : db_(db),
      site_(site),
      table_(std::make_unique<site::RecordsTable>(db)),
      keepsInvalid_(db.HasTable(QString::fromLatin1(site::kInvalidRecordsTable.name))) {}

RecordStore::~RecordStore() = default;

shell::Task<void> RecordStore::StoreInvalid(std::vector<InvalidRecord> records,
                                            QString readerHost) {
    if (!keepsInvalid_ || records.empty()) co_return;
    auto store = [this, records, readerHost] {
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
    };
    co_await site_.Run(std::move(store));
}

shell::Task<PageStored> RecordStore::StorePage(std::vector<cardlink::TLogRecord> records,
                                               QString readerHost) {
    auto page = std::make_shared<Page>();
    page->records = std::move(records);
    page->host = std::move(readerHost);
    auto hand = [this, page](std::function<void()> done) {
        page->done = std::move(done);
        bool post = false;
        {
            const std::lock_guard lock(mutex_);
            waiting_.push_back(page);
            post = !storePosted_;
            storePosted_ = true;
        }
        if (post) site_.Post([this] { StoreWaitingPages(); });
    };
    co_await shell::CallbackWait<void>(std::move(hand));
    if (page->lookupError) std::rethrow_exception(page->lookupError);
    co_return page->stored;
}

void RecordStore::StoreWaitingPages() {
    std::vector<std::shared_ptr<Page>> pages;
    {
        const std::lock_guard lock(mutex_);
        pages.swap(waiting_);
        storePosted_ = false;
    }
    std::vector<Page*> stored;
    for (const auto& page : pages) stored.push_back(page.get());
    StorePages(stored);
    // Each job goes on from the loop once its page is done.
    for (const auto& page : pages) {
        QMetaObject::invokeMethod(
            site_.Back(), [page] { page->done(); }, Qt::QueuedConnection);
    }
}

shell::Task<void> RecordStore::SyncToDisk() {
    auto sync = [this] { db_.SyncToDisk(); };
    co_await site_.Run(std::move(sync));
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

}  // namespace

struct RecordStore::NewRecord {
    QString time;  // RECTIME as stored
    std::int32_t card = 0;
    int page = 0;  // index into the pages of the transaction
    int slot = 0;  // index into the page's records
    const cardlink::TLogRecord* record = nullptr;
};

struct RecordStore::Attempt {
    enum class End {
        Committed,
        Refused,   // the database refused a record of page `refused`; nothing is committed
        // The database refused the new records of the transaction in one statement, which
        // tells no record; nothing is committed.
        RefusedTogether,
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
    // The new records of a transaction go in as few statements as they fit. When the database
    // refuses one, the transaction is tried again a record a statement, which finds the
    // record it refused, and stores those before it on a file.
    Insert insert = Insert::Together;
    for (int tries = 1; !live.empty();) {
        const Attempt attempt = StoreOnce(live, insert);
        insert = attempt.end == Attempt::End::RefusedTogether ? Insert::OneByOne : Insert::Together;
        if (attempt.end == Attempt::End::RefusedTogether) continue;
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

RecordStore::Attempt RecordStore::StoreOnce(const std::vector<Page*>& pages, Insert insert) {
    // The look-up first, of every record of every page in one statement (a few for the pages
    // of many readers), and outside the transaction: it takes no locks, and the transaction
    // holds its locks for the inserts alone.
    std::vector<site::RecordKey> keys;
    for (Page* page : pages) {
        page->stored = PageStored{};
        page->lookupError = nullptr;
        for (const cardlink::TLogRecord& rec : page->records) {
            keys.push_back({site::RecTimeText(rec.RecTime), rec.CardNo});
        }
    }
    std::vector<bool> found;
    try {
        found = table_->LocatePage(keys);
    } catch (const std::exception&) {
        // Looked up one by one, the records tell which one the database cannot look up: its
        // page ends before it, and the records before it are stored.
        found = LocateOneByOne(pages);
    }
    std::vector<NewRecord> fresh;
    std::size_t key = 0;
    for (std::size_t index = 0; index < pages.size(); ++index) {
        Page& page = *pages[index];
        for (std::size_t slot = 0; slot < page.records.size(); ++slot, ++key) {
            if (page.lookupError && slot >= page.lookedUp) {
                key += page.records.size() - slot;
                break;
            }
            ++page.stored.handled;
            if (found[key]) {
                ++page.stored.duplicates;
            } else {
                fresh.push_back({keys[key].time, page.records[slot].CardNo, static_cast<int>(index),
                                 static_cast<int>(slot), &page.records[slot]});
            }
        }
    }
    if (fresh.empty()) return {};
    // On a server, every transaction takes its keys in one order, so none waits for a key that
    // another holds while that one waits for a key of its own. Stable: a record twice keeps its
    // pages' order, and the first is the one stored. A file has one writer at a time, and
    // stores each page in slot order.
    const bool sharedWriters = db_.Engine().SharedByRuns();
    if (sharedWriters) {
        std::stable_sort(fresh.begin(), fresh.end(), [](const NewRecord& a, const NewRecord& b) {
            return a.time != b.time ? a.time < b.time : a.card < b.card;
        });
    }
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
    // Taken as a writer from the start, so the transaction never waits half done for the
    // write lock that another process holds.
    try {
        db_.BeginWrite();
    } catch (const std::exception& error) {
        return failEveryPage(error);
    }
    if (insert == Insert::Together) {
        std::vector<site::NewRecordRow> rows;
        rows.reserve(fresh.size());
        for (const NewRecord& record : fresh) {
            rows.push_back({record.time, record.card,
                            pages[static_cast<std::size_t>(record.page)]->host,
                            static_cast<int>(record.record->Mode)});
        }
        std::vector<bool> written;
        try {
            written = table_->InsertPage(rows);
        } catch (const std::exception& error) {
            RollbackQuietly();
            if (std::optional<Attempt> broken = Conflict(error, fresh)) return *broken;
            Attempt attempt;
            attempt.end = Attempt::End::RefusedTogether;
            return attempt;
        }
        // A record not written was stored by another host between the look-up and the insert,
        // or is a record twice in the transaction, stored once.
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            PageStored& stored = pages[static_cast<std::size_t>(fresh[i].page)]->stored;
            ++(written[i] ? stored.stored : stored.duplicates);
        }
    } else {
        if (std::optional<Attempt> refused = StoreOneByOne(pages, fresh)) return *refused;
    }
    try {
        db_.Commit();
    } catch (const std::exception& error) {
        RollbackQuietly();
        if (std::optional<Attempt> broken = Conflict(error, fresh)) return *broken;
        return failEveryPage(error);
    }
    return {};
}

std::vector<bool> RecordStore::LocateOneByOne(const std::vector<Page*>& pages) {
    std::vector<bool> found;
    for (const Page* page : pages) found.resize(found.size() + page->records.size(), false);
    std::size_t key = 0;
    for (Page* page : pages) {
        page->lookedUp = 0;
        for (const cardlink::TLogRecord& rec : page->records) {
            try {
                found[key + page->lookedUp] = table_->Locate(rec.RecTime, rec.CardNo);
            } catch (...) {
                page->lookupError = std::current_exception();
                break;
            }
            ++page->lookedUp;
        }
        key += page->records.size();
    }
    return found;
}

std::optional<RecordStore::Attempt> RecordStore::StoreOneByOne(
    const std::vector<Page*>& pages, const std::vector<NewRecord>& fresh) {
    const bool sharedWriters = db_.Engine().SharedByRuns();
    // Pages of a file stopped at a refused record.
    std::vector<bool> stopped(pages.size(), false);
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
            if (std::optional<Attempt> broken = Conflict(error, fresh)) return *broken;
            PageStored& stored = page.stored;
            stored = PageStored{};
            refuse(stored, record, error);
            Attempt attempt;
            attempt.end = Attempt::End::Refused;
            attempt.refused = static_cast<std::size_t>(record.page);
            return attempt;
        }
        // Another host stored it between the look-up and the insert, or it came twice.
        ++(added ? page.stored.stored : page.stored.duplicates);
    }
    return std::nullopt;
}

std::optional<RecordStore::Attempt> RecordStore::Conflict(
    const std::exception& error, const std::vector<NewRecord>& fresh) const {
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
}

void RecordStore::RollbackQuietly() {
    try {
        db_.Rollback();
    } catch (const std::exception&) {
        // The failed statement or commit may have ended the transaction already.
    }
}

}  // namespace logharvest
