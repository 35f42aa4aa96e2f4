#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "batch/readerjob.h"
#include "cardlink/logrecord.h"
#include "logharvest/recordstore.h"

namespace logharvest {

// LogHarvest's work on one reader: it locks the reader, sets its clock when the row asks,
// sends the options, reads the capacity twice, reads the log page by page into `records`
// (valid records not stored yet, whichever reader they came from), clears the log when the row
// asks and unlocks the reader. It ends with one summary line.
class DownloadJob : public batch::ReaderJob {
  public:
    DownloadJob(site::RowSet row, batch::JobListener& listener, RecordStore& records);

    // The whole work on one connected reader. Only a failing duplicate look-up ends the run.
    shell::Task<batch::JobOutcome> DownloadLog();
    // Clears the reader's log up to `logMark`, waiting up to 8000 ms for each answer.
    shell::Task<bool> ClearLog(std::uint16_t logMark);

  protected:
    // ipaddr, ipport, setclk, download, clrafter, in this order.
    batch::ReaderAddress ReadReaderRow() override;
    void ReaderConnCreated() override;
    shell::Task<batch::JobOutcome> ProcessConnectedReader() override;
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress& address) override;

  private:
    enum class PageEnd { NextPage, LogEnded, Stopped };

    // Lock to unlock; sets what became of the reader in `outcome_`.
    shell::Task<void> RunDownload();
    shell::Task<std::optional<cardlink::CapacityReading>> TakeCapacityReading();
    // False when the page loop stopped early: no clear and no unlock follow.
    shell::Task<bool> ReadPages(Progress& progress);
    shell::Task<PageEnd> ReadPage(std::uint16_t page, Progress& progress);
    // Makes the stored records durable, then clears. False when the clear got no answer.
    shell::Task<bool> SyncAndClear(std::uint16_t logMark);
    shell::Task<void> UnlockAfterDownload();
    // The run is ending: no further page and no clear; the reader is unlocked.
    shell::Task<void> StopInterrupted();

    // What became of the reader, as it goes.
    batch::JobOutcome outcome_;
    std::unique_ptr<Progress> progress_;
    RecordStore& records_;
    // Records that do not decode, kept in invalid_records before a clear destroys them.
    std::vector<InvalidRecord> invalid_;
    bool ClrAfter = false;
    bool SetClk = false;
    bool DoDownload = false;
};

}  // namespace logharvest
