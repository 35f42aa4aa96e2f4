#pragma once

#include <memory>

#include "batch/sweeper.h"
#include "logharvest/recordstore.h"

namespace logharvest {

// LogHarvest's status window: the batch run with the log download (DownloadJob) as the work
// on each reader, all of them storing into one `records`.
class THarvestSweeper : public batch::TSweeper {
    Q_OBJECT

  public:
    explicit THarvestSweeper(const batch::RunSettings& settings = {}, QWidget* parent = nullptr);
    ~THarvestSweeper() override;

  protected:
    void DatabaseOpened() override;
    void DatabaseClosing() override { recordStore_.reset(); }
    QStringList TotalNames() const override { return {"stored", "duplicates", "invalid"}; }
    std::unique_ptr<batch::ReaderJob> MakeJob(batch::RowSet row,
                                              batch::JobListener& listener) override;

  private:
    std::unique_ptr<RecordStore> recordStore_;
};

}  // namespace logharvest
