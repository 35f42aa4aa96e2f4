#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/databasegate.h"
#include "batch/readerjob.h"
#include "cardlink/bytes.h"
#include "uploadoutcome.h"

namespace site {
class SiteDatabase;
}

namespace cardloader {

// CardLoader's work on one reader: it writes the cards that `access` holds for the reader's
// host into the reader, 12 to a block, between a lock and an unlock.
class UploadJob : public batch::ReaderJob {
  public:
    UploadJob(site::RowSet row, batch::JobListener& listener, site::SiteDatabase& db,
              batch::DatabaseGate& gate);

    // Locks the reader, sets its options, writes its card list block by block and unlocks it.
    // A block that stays unanswered ends the upload without an unlock. A card list that cannot
    // be read (no `access` table, a Null or non-integer CARDNO) ends the run; the reader then
    // stays locked.
    batch::JobOutcome UploadCards();
    // Sends `header` followed by the first `length` bytes of `data` as one long frame, up to
    // three times with a reconnect after each unanswered try; true when the reader answered.
    bool WriteBlock(const cardlink::ByteString& header, const std::uint8_t* data,
                    std::size_t length);

  protected:
    // ipaddr, ipport, setclk, ahead, offset, download, clrafter, in this order. Only the
    // address is used, but every column must be there and convert.
    batch::ReaderAddress ReadReaderRow() override;
    void ReaderConnCreated() override;
    batch::JobOutcome ProcessConnectedReader() override { return UploadCards(); }
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress& address) override;

  private:
    UploadOutcome UploadToReader();
    site::RowSet CardsOf(const QString& host);

    site::SiteDatabase& db_;
    batch::DatabaseGate& gate_;
};

}  // namespace cardloader
