#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cardlink/logrecord.h"
#include "shell/task.h"
#include "shell/workthread.h"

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
// looks all its records up in one statement and inserts the new ones in one more (a few more
// for the pages of many readers). On a server it stores them in the order of their key
// (RECTIME, CARDNO), whatever page they came from, so two transactions that store some of the
// same records never wait for each other both; one that the server broke off all the same (a
// deadlock, a conflict) is tried again.
class RecordStore {
  public:
    // Raises DatabaseError when the database has no table `records`. Made on the database's
    // thread, `site`; the loop reaches it through the calls below, which never wait on it.
    RecordStore(site::SiteDatabase& db, shell::WorkThread& site);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Stores the records that `records` does not hold yet, by RECTIME and CARDNO whichever
    // reader stored them, each as a row (RECTIME, CARDNO, READER, MODE). A row the database
    // refuses ends its page there (see PageStored); the other pages of the transaction are
    // stored. A failing look-up raises, once the records before it are committed. The
    // awaiting job resumes on the loop once its page is committed.
    shell::Task<PageStored> StorePage(std::vector<cardlink::TLogRecord> records,
                                      QString readerHost);

    // Whether the site keeps records that do not decode (it has a table invalid_records).
    bool KeepsInvalid() const { return keepsInvalid_; }
    // Stores such records in invalid_records, in one transaction, before a clear destroys
    // them on the reader. Raises DatabaseError.
    shell::Task<void> StoreInvalid(std::vector<InvalidRecord> records, QString readerHost);

    // Makes every commit so far durable on disk. Raises DatabaseError.
    shell::Task<void> SyncToDisk();

  private:
    // One page on its way to the table: filled in on the database's thread, then handed back
    // to the loop.
    struct Page {
        std::vector<cardlink::TLogRecord> records;
        QString host;
        PageStored stored;
        // When a look-up failed: the error, and how many records were looked up before it.
        std::exception_ptr lookupError;
        std::size_t lookedUp = 0;
        std::function<void()> done;
    };

    // How one try of a transaction ended.
    struct Attempt;
    // A record to store, and where it came from.
    struct NewRecord;
    // How a try inserts its new records: in as few statements as they fit, or one by one.
    enum class Insert { Together, OneByOne };

    // On the database's thread: the pages that wait, in one write transaction.
    void StoreWaitingPages();
    void StorePages(const std::vector<Page*>& pages);
    // One try at storing `pages` in one transaction: the look-up of all their records, then the
    // insert of the new ones (in the order of their key, on a server).
    Attempt StoreOnce(const std::vector<Page*>& pages, Insert insert);
    // Each record of `pages` looked up alone, up to the first that fails on each page: whether
    // the table holds it, a flag for each record in page and slot order.
    std::vector<bool> LocateOneByOne(const std::vector<Page*>& pages);
    // The new records a statement each, in the transaction: how the try ended when a record
    // ended it, nothing when the transaction may be committed.
    std::optional<Attempt> StoreOneByOne(const std::vector<Page*>& pages,
                                         const std::vector<NewRecord>& fresh);
    // The try's end when `error` is a conflict that the server broke the transaction off for.
    std::optional<Attempt> Conflict(const std::exception& error,
                                    const std::vector<NewRecord>& fresh) const;
    void RollbackQuietly();

    site::SiteDatabase& db_;
    shell::WorkThread& site_;
    std::unique_ptr<site::RecordsTable> table_;
    bool keepsInvalid_ = false;

    // Pages of readers at work that wait for the database's thread: whatever has gathered by
    // the time it comes round is stored in one transaction, so that a commit serves many
    // readers when many are at work. A reader goes on only after its page is committed.
    std::mutex mutex_;
    std::vector<std::shared_ptr<Page>> waiting_;
    bool storePosted_ = false;
};

// Appends one decoded record to `records` as a new row (RECTIME, CARDNO, READER, MODE, in this
// order) unless the table's unique key holds the record already: whether a row was added.
// Raises DatabaseError when the database refuses the row; rows posted before stay.
bool StoreRecord(site::RecordsTable& records, const cardlink::TLogRecord& rec,
                 const QString& readerHost);

}  // namespace logharvest
