/*
 * Turns the values of a JobOutcome into words and numbers for the summary line, the run history,
 * the totals and the gauges. The work on a reader first settles the outcome with StopAt or Finish
 * and may add notes and details; the functions below only read it. SummaryMessage joins the pieces
 * made by the private helpers, and both the printed line and the history take their message from
 * it, so a change of wording there reaches both. Whether a stop reason is present decides between
 * the wording of a failure and that of a finished visit, while `end` decides the outcome word and
 * which counts are kept.
 */
#include "visit.h"

#include <QStringList>

namespace batch {

namespace {

// The singular is for exactly one: 1 gives "1 card", 0 gives "0 cards".
QString Counted(int count, const char* singular, const char* plural) {
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? singular : plural));
}

QString CardsInBlocks(const VisitCounts& counts) {
    return Counted(counts.cards, "card", "cards") + QStringLiteral(" in ") +
           Counted(counts.blocks, "block", "blocks");
}

// Only Page and Block use the number, so the other steps may leave it at zero. The names are
// written to follow "no reply to" and "no connection at".
QString StepName(const StopReason& stop) {
    switch (stop.step) {
        case Step::Connect:
            return QStringLiteral("connect");
        case Step::Lock:
            return QStringLiteral("lock");
        case Step::SetOptions:
            return QStringLiteral("set options");
        case Step::Capacity:
            return QStringLiteral("capacity");
        case Step::Page:
            return QStringLiteral("page %1").arg(stop.number);
        case Step::Clear:
            return QStringLiteral("clear");
        case Step::Block:
            return QStringLiteral("block %1").arg(stop.number);
        case Step::Unlock:
            return QStringLiteral("unlock");
        case Step::Storing:
            return QStringLiteral("storing");
        case Step::CardList:
            return QStringLiteral("card list");
    }
    return {};
}

// The outcome is needed beside the reason because an unlock failure and an interruption read
// differently for an upload than for a download.
QString ReasonText(const JobOutcome& outcome, const StopReason& stop) {
    switch (stop.fault) {
        case StepFault::NoConnection:
            // The words go in with the last and only arg call, so a percent sign and digit inside
            // them are not taken for another placeholder.
            return QStringLiteral("no connection (%1)").arg(stop.words);
        case StepFault::NoReply:
        case StepFault::ConnectionLost: {
            // Page 12 without an answer gives "no reply to page 12"; with a failed reconnect it
            // gives "no connection at page 12".
            QString text = FailedStepText(StepName(stop), stop.fault == StepFault::ConnectionLost);
            // Every block was written; only the unlock went unanswered.
            if (outcome.work == Work::Upload && stop.step == Step::Unlock) {
                text += QStringLiteral(" after ") + CardsInBlocks(outcome.counts);
            }
            return text;
        }
        case StepFault::ReadingsDiffer:
            return QStringLiteral("capacity readings differ");
        case StepFault::ReplyTooShort:
            return QStringLiteral("capacity reply too short");
        case StepFault::NotAPage:
            return QStringLiteral("wrong reply to ") + StepName(stop);
        case StepFault::Refused:
            return QStringLiteral("storing failed: ") + stop.words;
        case StepFault::SiteFailed:
            return stop.words;
        case StepFault::Unreadable:
            return QStringLiteral("card list unreadable");
        case StepFault::Interrupted:
            // The number must be set to the next block for an upload; a download ignores it.
            return outcome.work == Work::Upload
                       ? QStringLiteral("interrupted before block %1").arg(stop.number)
                       : QStringLiteral("interrupted");
    }
    return {};
}

QString DoneText(const JobOutcome& outcome) {
    const VisitCounts& counts = outcome.counts;
    if (outcome.work == Work::Upload) {
        // A list of no cards is one empty block, which empties the reader's card memory: said,
        // so that nobody takes it for a harmless run.
        if (counts.cards == 0) return CardsInBlocks(counts) + QStringLiteral(", card list emptied");
        return CardsInBlocks(counts);
    }
    return QStringLiteral("%1 stored, %2 duplicates, %3 invalid")
        .arg(counts.stored)
        .arg(counts.duplicates)
        .arg(counts.invalid);
}

// Kept shares the final return, so each value other than Cleared and Unknown reads as "log kept".
QString FateText(LogFate fate) {
    switch (fate) {
        case LogFate::Cleared:
            return QStringLiteral("log cleared");
        case LogFate::Unknown:
            // The clear went out but its answer did not come back: the reader may have done it.
            return QStringLiteral("log state unknown");
        case LogFate::Kept:
            break;
    }
    return QStringLiteral("log kept");
}

// Only the last two kinds show their words; words given with an unlock note do not reach the
// summary.
QString NoteText(const VisitNote& note) {
    switch (note.kind) {
        case VisitNote::Kind::UnlockUnanswered:
            return FailedStepText(QStringLiteral("unlock"), false);
        case VisitNote::Kind::UnlockConnectionLost:
            return FailedStepText(QStringLiteral("unlock"), true);
        case VisitNote::Kind::InvalidNotKept:
            return QStringLiteral("invalid records not kept: ") + note.words;
        case VisitNote::Kind::SyncFailed:
            return QStringLiteral("sync failed: ") + note.words;
    }
    return {};
}

}  // namespace

// Replaces an earlier end, reason and fate, even those of a finished visit, but leaves counts,
// notes and the lock flag alone. As the fate is overwritten too, a caller that leaves it out sets
// it back to Kept.
void JobOutcome::StopAt(StopReason reason, LogFate logFate) {
    end = reason.fault == StepFault::Interrupted ? VisitEnd::Interrupted : VisitEnd::Stopped;
    stop = std::move(reason);
    fate = logFate;
}

void JobOutcome::Finish(LogFate logFate) {
    end = VisitEnd::Done;
    // Needed because SummaryMessage looks at the reason, not at `end`: a reason left over would
    // make a done visit read as a failure.
    stop.reset();
    fate = logFate;
}

void JobOutcome::Note(VisitNote::Kind kind, const QString& words) {
    notes.push_back({kind, words});
}

void JobOutcome::AddDetail(const QString& words) {
    // Skipping empty words keeps a stray "; " out of the detail: "a", then nothing, then "b" gives
    // "a; b".
    if (words.isEmpty()) return;
    detail = detail.isEmpty() ? words : detail + QStringLiteral("; ") + words;
}

QString FailedStepText(const QString& step, bool connectionLost) {
    return (connectionLost ? QStringLiteral("no connection at ") : QStringLiteral("no reply to ")) +
           step;
}

// Interrupted and NotReached fall under "stopped"; HistoryOf is where they are told apart. The
// result is a string literal, so the caller neither owns nor frees it.
const char* SummaryWord(const JobOutcome& outcome) {
    switch (outcome.end) {
        case VisitEnd::Done:
            return "done";
        case VisitEnd::Skipped:
            return "skipped";
        case VisitEnd::Stopped:
        case VisitEnd::Interrupted:
        case VisitEnd::NotReached:
            break;
    }
    return "stopped";
}

// The order is fixed: reason or result, log fate, notes, lock state. A skipped visit returns
// before all of these.
QString SummaryMessage(const JobOutcome& outcome) {
    if (outcome.end == VisitEnd::Skipped) return QStringLiteral("served by another run");
    QStringList parts;
    // Without a reason the text is that of a finished visit, so work that ends early has to record
    // its reason through StopAt.
    parts << (outcome.stop ? ReasonText(outcome, *outcome.stop) : DoneText(outcome));
    if (outcome.work == Work::Download) parts << FateText(outcome.fate);
    for (const VisitNote& note : outcome.notes) parts << NoteText(note);
    if (outcome.leftLocked) parts << QStringLiteral("reader left locked");
    return parts.join(QStringLiteral(", "));
}

QString SummaryText(const JobOutcome& outcome) {
    return outcome.reader + QStringLiteral(": ") + SummaryMessage(outcome);
}

// Gives one of three shapes: an error alone when the reader has no name, an outcome and message
// without counts for a reader this run did not serve, or the full set with the counts of its kind
// of work.
HistoryVisit HistoryOf(const JobOutcome& outcome) {
    HistoryVisit visit;
    if (!outcome.HasSummary()) {
        // The row itself stopped it, before its reader was contacted.
        visit.outcome = QStringLiteral("stopped");
        visit.message = outcome.runError.value_or(QString());
        return visit;
    }
    switch (outcome.end) {
        case VisitEnd::Done:
            visit.outcome = QStringLiteral("done");
            break;
        case VisitEnd::Stopped:
            visit.outcome = QStringLiteral("stopped");
            break;
        case VisitEnd::Skipped:
            visit.outcome = QStringLiteral("skipped");
            break;
        case VisitEnd::Interrupted:
            visit.outcome = QStringLiteral("interrupted");
            break;
        case VisitEnd::NotReached:
            visit.outcome = QStringLiteral("not reached");
            break;
    }
    visit.message = SummaryMessage(outcome);
    // Returning without counts leaves the columns unset rather than zero, so such a visit cannot
    // be mistaken for one that found nothing.
    if (outcome.end == VisitEnd::Skipped || outcome.end == VisitEnd::NotReached) return visit;
    const VisitCounts& counts = outcome.counts;
    if (outcome.work == Work::Upload) {
        // What reached the reader: the list of a reader done, and every block it took.
        visit.counts = {{QStringLiteral("cards"), outcome.Served() ? counts.cards : 0},
                        {QStringLiteral("blocks"), counts.blocksWritten}};
        return visit;
    }
    // The tests read these by position, with "reported" fourth and "cleared" sixth. An invalid
    // QVariant stands for a reader that was not asked, as distinct from one that reported 0.
    visit.counts = {
        {QStringLiteral("stored"), counts.stored},
        {QStringLiteral("duplicates"), counts.duplicates},
        {QStringLiteral("invalid"), counts.invalid},
        {QStringLiteral("reported"), counts.reported ? QVariant(*counts.reported) : QVariant()},
        {QStringLiteral("read"), counts.read},
        {QStringLiteral("cleared"), outcome.fate == LogFate::Cleared ? 1 : 0}};
    return visit;
}

// Stopped visits count too, with what they stored or wrote before the stop; only the cards depend
// on the reader being done. The fields `reported`, `read` and `blocks` are not summed and stay at
// their defaults.
void RunTotals::Add(const JobOutcome& outcome) {
    counts.stored += outcome.counts.stored;
    counts.duplicates += outcome.counts.duplicates;
    counts.invalid += outcome.counts.invalid;
    if (outcome.Served()) counts.cards += outcome.counts.cards;
    counts.blocksWritten += outcome.counts.blocksWritten;
}

// Uses the plural whatever the number, unlike the summary of one reader.
QString TotalsText(Work work, const RunTotals& totals) {
    if (work == Work::Upload) {
        return QStringLiteral("%1 cards, %2 blocks")
            .arg(totals.counts.cards)
            .arg(totals.counts.blocksWritten);
    }
    return QStringLiteral("%1 stored, %2 duplicates, %3 invalid")
        .arg(totals.counts.stored)
        .arg(totals.counts.duplicates)
        .arg(totals.counts.invalid);
}

std::vector<ReaderGauge> GaugesOf(const JobOutcome& outcome) {
    std::vector<ReaderGauge> gauges;
    // A download that stopped still yields its gauges, with the records stored up to that point.
    if (outcome.work != Work::Download || !outcome.HasSummary() ||
        outcome.end == VisitEnd::Skipped) {
        return gauges;
    }
    gauges.push_back({QStringLiteral("records_stored"),
                      QStringLiteral("The records the last run stored from the reader."),
                      static_cast<double>(outcome.counts.stored)});
    // The gauge is left out when the reader was not asked, so a value of 0 means that it reported
    // an empty log.
    if (outcome.counts.reported) {
        gauges.push_back({QStringLiteral("records_reported"),
                          QStringLiteral("The records the reader said its log held."),
                          static_cast<double>(*outcome.counts.reported)});
    }
    return gauges;
}

}  // namespace batch
