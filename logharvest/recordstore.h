#pragma once

#include <QString>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "batch/databasegate.h"
#include "cardlink/logrecord.h"

namespace site {
class RecordsTable;
class SiteDatabase;
}  // namespace site

namespace logharvest {

// A log record whose device time names no date, as read from the reader's log.
struct InvalidRecord {
    int page = 0;
    int slot = 0;
    std::array<std::uint8_t, cardlink::kLogRecordSize> bytes{};
};

// What became of a page's valid records, in slot order: the first `handled` were stored or
// found stored already; when `error` is set, the record after them could not be stored and
// nothing after it was looked at. `error` says what failed in our words; `detail` holds the
// database's or the driver's own message about it, when it gave one.
struct PageStored {
    int stored = 0;
    int duplicates = 0;
    int handled = 0;
    std::optional<QString> error;
    QString detail;
};

// The table `records` for LogHarvest's downloads, which may run side by side on threads of
// their own, and in the runs of other hosts that share a server's site. The pages that wait
// are written in one transaction on the database's thread, so every record is committed by the
// end of its page, and two readers that hold the same record store it once. A transaction
// stores its records in the order of their key (RECTIME, CARDNO), whatever page they came
// from, so two transactions that store some of the same records never wait for each other
// both; one that the server broke off all the same (a deadlock, a conflict) is tried again.
class RecordStore {
  public:
    // Raises DatabaseError when the database has no table `records`. Called on the database's
    // thread.
    RecordStore(site::SiteDatabase& db, batch::DatabaseGate& gate);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Stores the records that `records` does not hold yet, by RECTIME and CARDNO whichever
    // reader stored them, each as a row (RECTIME, CARDNO, READER, MODE). A row the database
    // refuses takes back its page whole (handled 0): the other pages of the transaction are
    // stored without it. A failing look-up raises, once the records before it are committed.
    // Any thread.
    PageStored StorePage(const std::vector<cardlink::TLogRecord>& records,
                         const QString& readerHost);

    // Whether the site keeps records that do not decode (it has a table invalid_records).
    bool KeepsInvalid() const { return keepsInvalid_; }
    // Stores such records in invalid_records, in one transaction, before a clear destroys
    // them on the reader. Raises DatabaseError. Any thread.
    void StoreInvalid(const std::vector<InvalidRecord>& records, const QString& readerHost);

    // Makes every commit so far durable on disk. Raises DatabaseError. Any thread.
    void SyncToDisk();

  private:
    // One page on its way to the table: filled in on the database's thread.
    struct Page {
        const std::vector<cardlink::TLogRecord>* records = nullptr;
        QString host;
        PageStored stored;
        std::exception_ptr lookupError;
        bool done = false;
    };

    // How one try of a transaction ended.
    struct Attempt;

    // On the database's thread: the pages that wait, in one write transaction.
    void StoreWaitingPages();
    void StorePages(const std::vector<Page*>& pages);
    // One try at storing `pages` in one transaction: the look-ups page by page, then the new
    // records in the order of their key.
    Attempt StoreOnce(const std::vector<Page*>& pages);
    void RollbackQuietly();

    site::SiteDatabase& db_;
    batch::DatabaseGate& gate_;
    std::unique_ptr<site::RecordsTable> table_;
    bool keepsInvalid_ = false;

    // Pages of readers at work that wait for the database's thread: whatever has gathered by
    // the time it comes round is stored in one transaction, so that a commit serves many
    // readers when many are at work. A reader goes on only after its page is committed.
    std::mutex mutex_;
    std::condition_variable pageDone_;
    std::vector<Page*> waiting_;
    bool storePosted_ = false;
};

// Appends one decoded record to `records` as a new row (RECTIME, CARDNO, READER, MODE, in this
// order) unless the table's unique key holds the record already: whether a row was added.
// Raises DatabaseError when the database refuses the row; rows posted before stay.
bool StoreRecord(site::RecordsTable& records, const cardlink::TLogRecord& rec,
                 const QString& readerHost);

}  // namespace logharvest
