#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "batch/sweeper.h"
#include "cardlink/logrecord.h"
#include "logharvest/downloadreport.h"

namespace batch {
class Tpbar;
}

namespace logharvest {

// LogHarvest's status window: the batch run with the log download as the work on each reader.
// For every reader it locks it, sets its clock when the row asks, sends the options, reads the
// capacity twice, reads the log page by page into `records` (valid records not stored yet,
// whichever reader they came from), clears the log when the row asks and unlocks the reader.
// Without a screen it ends every reader with one summary line on stderr.
class THarvestSweeper : public batch::TSweeper {
    Q_OBJECT

  public:
    explicit THarvestSweeper(QWidget* parent = nullptr);

    // The whole work on one connected reader. Only a failing duplicate look-up leaves it, by an
    // exception that ends the run.
    void DownloadLog();
    // Clears the reader's log up to `logMark`, waiting up to 8000 ms for each answer.
    bool ClearLog(std::uint16_t logMark);

  protected:
    void ReaderConnCreated() override;
    void ProcessConnectedReader() override;
    void ReaderNotConnected(const batch::ReaderAddress& address) override;

  private:
    enum class PageEnd { NextPage, LogEnded, Stopped };

    // Lock to unlock; sets what became of the reader in `report`.
    void RunDownload(DownloadReport& report, std::unique_ptr<batch::Tpbar>& progress);
    std::optional<cardlink::CapacityReading> TakeCapacityReading(DownloadReport& report);
    // False when the page loop stopped early: no clear and no unlock follow.
    bool ReadPages(DownloadReport& report, batch::Tpbar& progress);
    PageEnd ReadPage(std::uint16_t page, DownloadReport& report, batch::Tpbar& progress);
    // Makes the stored records durable, then clears. False when the clear got no answer.
    bool SyncAndClear(std::uint16_t logMark, DownloadReport& report);
    void UnlockAfterDownload(DownloadReport& report);

    // Why a request with retries failed: "no reply to STEP", or "no connection at STEP" when a
    // reconnect between the tries failed.
    QString FailedStep(const QString& step) const;
    void PrintSummary(const DownloadReport& report) const;
};

}  // namespace logharvest
