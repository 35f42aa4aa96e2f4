#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/sweeper.h"
#include "cardlink/bytes.h"
#include "uploadoutcome.h"

namespace cardloader {

// CardLoader's status window: for every reader in `readers` that it can reach, it writes the
// cards that `access` holds for the reader's host into the reader, 12 to a block, between a
// lock and an unlock.
class CardSweeper : public batch::TSweeper {
    Q_OBJECT

  public:
    explicit CardSweeper(QWidget* parent = nullptr);

  protected:
    // ipaddr, ipport, setclk, ahead, offset, download, clrafter, in this order. Only the
    // address is used, but every column must be there and convert.
    batch::ReaderAddress ReadReaderRow() override;
    void ReaderConnCreated() override;
    void ProcessConnectedReader() override { UploadCards(); }
    void ReaderNotConnected(const batch::ReaderAddress& address) override;

    // Locks the reader, sets its options, writes its card list block by block and unlocks it.
    // A block that stays unanswered ends the upload without an unlock. A card list that cannot
    // be read (no `access` table, a Null or non-integer CARDNO) raises once everything the
    // upload holds has been let go; the reader then stays locked.
    void UploadCards();
    // Sends `header` followed by the first `length` bytes of `data` as one long frame, up to
    // three times with a reconnect after each unanswered try; true when the reader answered.
    bool WriteBlock(const cardlink::ByteString& header, const std::uint8_t* data,
                    std::size_t length);

  private:
    UploadOutcome UploadToReader();
    void PrintSummary(const QString& host, const UploadOutcome& outcome);
};

}  // namespace cardloader
