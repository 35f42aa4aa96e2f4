#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/readerjob.h"
#include "cardlink/bytes.h"
#include "shell/workthread.h"

namespace site {
class SiteDatabase;
}

namespace cardloader {

// CardLoader's work on one reader: it writes the cards that `access` holds for the reader's
// host into the reader, 12 to a block, between a lock and an unlock.
class UploadJob : public batch::ReaderJob {
  public:
    UploadJob(site::RowSet row, batch::JobListener& listener, site::SiteDatabase& db,
              shell::WorkThread& site);

    // Locks the reader, sets its options, writes its card list block by block and unlocks it.
    // A block that stays unanswered ends the upload without an unlock. A card list that cannot
    // be read (no `access` table, a Null or non-integer CARDNO) ends the run; the reader then
    // stays locked.
    shell::Task<batch::JobOutcome> UploadCards();
    // Sends `header` followed by `data` as one long frame, up to three times with a reconnect
    // after each unanswered try; true when the reader answered.
    shell::Task<bool> WriteBlock(cardlink::ByteString header, cardlink::ByteString data);

  protected:
    // ipaddr, ipport, setclk, ahead, offset, download, clrafter, in this order. Only the
    // address is used, but every column must be there and convert.
    batch::ReaderAddress ReadReaderRow() override;
    void ReaderConnCreated() override;
    shell::Task<batch::JobOutcome> ProcessConnectedReader() override;
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress& address) override;

  private:
    shell::Task<batch::JobOutcome> UploadToReader();
    // An outcome of this reader's upload, to be filled in.
    batch::JobOutcome NewOutcome() const;
    shell::Task<site::RowSet> CardsOf(QString host);

    site::SiteDatabase& db_;
    shell::WorkThread& site_;
};

}  // namespace cardloader
