#pragma once

#include <memory>

#include "batch/batchrun.h"

namespace cardloader {

// CardLoader's run: the card upload (UploadJob) as the work on each reader.
class CardRun : public batch::BatchRun {
    Q_OBJECT

  public:
    explicit CardRun(const batch::RunSettings& settings = {});

  protected:
    std::unique_ptr<batch::ReaderJob> MakeJob(site::RowSet row,
                                              batch::JobListener& listener) override;
    batch::Work ProgramWork() const override { return batch::Work::Upload; }
};

}  // namespace cardloader
