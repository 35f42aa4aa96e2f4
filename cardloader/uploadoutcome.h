#pragma once

#include <QString>

namespace cardloader {

// How the upload to one reader ended, for the line a run without a screen prints about it.
struct UploadOutcome {
    enum class Step {
        NotConnected,  // the connection could not be opened
        Lock,          // the lock went unanswered
        SetOptions,    // the options went unanswered; the reader stays locked
        Block,         // block `failedBlock` went unanswered; the reader stays locked
        Unlock,        // every block was written, the unlock went unanswered
        CardList,      // the card list could not be read; the reader stays locked
        Interrupted,   // the run ended before block `failedBlock`; the reader was unlocked
        Done,
    };

    Step step = Step::Done;
    // The step failed because a reconnect between its tries failed, not for want of a reply.
    bool connectionLost = false;
    int cards = 0;   // cards in the list
    int blocks = 0;  // blocks the list takes
    int failedBlock = 0;
    bool unlockFailed = false;  // after an interruption, the unlock went unanswered
    int blocksWritten = 0;      // blocks the reader took
    QString connectFailure;     // why the connection could not be opened
};

// "done" for a completed upload, otherwise "stopped".
const char* SummaryPrefix(const UploadOutcome& outcome);
// "HOST: 25 cards in 3 blocks", "HOST: no reply to block 1, reader left locked",
// "HOST: no connection at lock" ...
QString SummaryText(const QString& host, const UploadOutcome& outcome);

}  // namespace cardloader
