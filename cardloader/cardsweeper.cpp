#include "cardsweeper.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "batch/console.h"
#include "cardlink/clock.h"
#include "cardlink/frame.h"

namespace cardloader {

CardSweeper::CardSweeper(QWidget* parent) : TSweeper(QStringLiteral("CardLoader"), parent) {}

batch::ReaderAddress CardSweeper::ReadReaderRow() {
    batch::ReaderAddress address;
    address.host = ReadersQuery->Text(QStringLiteral("ipaddr"));
    address.port = ReadersQuery->Text(QStringLiteral("ipport"));
    SetClk = ReadersQuery->Bool(QStringLiteral("setclk"));
    // Read only so that a row without them, or with a value that does not convert, stops the
    // run as it does for the other columns; the connection keeps its own Ahead and Offset.
    ReadersQuery->Bool(QStringLiteral("ahead"));
    ReadersQuery->Double(QStringLiteral("offset"));
    DoDownload = ReadersQuery->Bool(QStringLiteral("download"));
    ClrAfter = ReadersQuery->Bool(QStringLiteral("clrafter"));
    return address;
}

void CardSweeper::ReaderConnCreated() {
    ReaderConn->SetClockPayloadRule(cardlink::ClockRule::ComputerTimeWithOffset);
}

void CardSweeper::ReaderNotConnected(const batch::ReaderAddress& address) {
    UploadOutcome outcome;
    outcome.step = UploadOutcome::Step::NotConnected;
    PrintSummary(address.host, outcome);
}

void CardSweeper::PrintSummary(const QString& host, const UploadOutcome& outcome) {
    // With a screen the outcome is not reported, as before.
    if (!batch::ReportsToConsole()) return;
    batch::PrintConsoleLine(SummaryPrefix(outcome), SummaryText(host, outcome));
}

void CardSweeper::UploadCards() {
    const QString host = ReaderConn->Desc();
    try {
        PrintSummary(host, UploadToReader());
    } catch (...) {
        UploadOutcome outcome;
        outcome.step = UploadOutcome::Step::CardList;
        PrintSummary(host, outcome);
        throw;
    }
}

bool CardSweeper::WriteBlock(const cardlink::ByteString& header, const std::uint8_t* data,
                             std::size_t length) {
    std::array<std::uint8_t, cardlink::kFrameBufferSize> buffer{};
    const std::size_t total = header.size() + length;
    if (total > cardlink::kMaxLongPayload) {
        throw std::length_error("a card block does not fit into one long frame");
    }
    std::copy(header.begin(), header.end(), buffer.begin());
    std::copy_n(data, length, buffer.begin() + static_cast<std::ptrdiff_t>(header.size()));
    // Unlike the other requests, an unanswered block leaves the status line as it is.
    return TryThreeTimes([this, &buffer, total] {
               ReaderConn->SendBlock(buffer, static_cast<std::uint16_t>(total));
           }) == TryOutcome::Replied;
}

}  // namespace cardloader
