#pragma once

#include <memory>

#include "batch/batchrun.h"
#include "logharvest/recordstore.h"

namespace logharvest {

// LogHarvest's run: the log download (DownloadJob) as the work on each reader, all of them
// storing into one `records`.
class HarvestRun : public batch::BatchRun {
    Q_OBJECT

  public:
    explicit HarvestRun(const batch::RunSettings& settings = {});
    ~HarvestRun() override;

  protected:
    void DatabaseOpened() override;
    void DatabaseClosing() override { recordStore_.reset(); }
    batch::Work ProgramWork() const override { return batch::Work::Download; }
    std::unique_ptr<batch::ReaderJob> MakeJob(site::RowSet row,
                                              batch::JobListener& listener) override;

  private:
    std::unique_ptr<RecordStore> recordStore_;
};

}  // namespace logharvest
