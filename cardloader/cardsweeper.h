#pragma once

#include <memory>

#include "batch/sweeper.h"

namespace cardloader {

// CardLoader's status window: the batch run with the card upload (UploadJob) as the work on
// each reader.
class CardSweeper : public batch::TSweeper {
    Q_OBJECT

  public:
    explicit CardSweeper(const batch::RunSettings& settings = {}, QWidget* parent = nullptr);

  protected:
    std::unique_ptr<batch::ReaderJob> MakeJob(batch::RowSet row,
                                              batch::JobListener& listener) override;
    QStringList TotalNames() const override { return {"cards", "blocks"}; }
};

}  // namespace cardloader
