/*
 * Carries the site's feed items to one configured destination, a batch at a time. Begin takes up
 * the stored row, and Pump picks the next job whenever nothing is in progress. A fresh batch has
 * its end written as pending, is sent, and is then acknowledged, which moves the cursor; dead
 * letters to be resent go through ReadLetters and LettersAnswered instead and leave the cursor
 * alone. Work on the site runs in closures given to worker_, which use copies, while their
 * callbacks change the members. The reading_, writing_, sending_ and waiting_ flags, with held_
 * and stopping_, decide what may start next.
 */
#include "destination.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "shell/console.h"
#include "sitefeed/siteworker.h"

namespace sitefeed {

namespace {

using site::FeedKind;
using site::FeedPositions;

// A look at the site that fails is tried again after this long.
constexpr int kSiteRetryMs = 1000;
// What sitedb feed shows is written at most this often while nothing is acknowledged.
constexpr double kStateEverySeconds = 5;
// The looks remembered for lag_seconds; beyond them, every other one is forgotten.
constexpr std::size_t kMostMarks = 4096;

double LocalNow() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// The next items after `from`, up to `upTo`, at most `limit`: a kind's items in order, and the
// next kind only once the one before is read to its end.
Batch ReadBatch(SiteSession& session, const DestinationConfig& config, const FeedPositions& from,
                const FeedPositions& upTo) {
    Batch batch;
    // Kinds that are not read below keep their start position here, so acknowledging this end
    // cannot skip their items.
    batch.end = from;
    int left = config.batch;
    for (const FeedKind kind : site::kFeedKinds) {
        const std::size_t k = site::Index(kind);
        // A kind without a start or an end position is left out, as is one already read up to the
        // end.
        if (!config.Takes(kind) || !from[k] || !upTo[k] || *from[k] >= *upTo[k]) continue;
        // With a limit of 100, a first kind read to its end with 40 items leaves 60 for the next
        // one. At 0 the loop ends instead of asking for no rows.
        if (left == 0) break;
        const site::FeedRows rows = session.sources->Read(kind, *from[k], *upTo[k], left);
        for (const site::FeedRow& row : rows.rows) batch.items.push_back(MakeItem(kind, row));
        // The position examined, not that of the last item: rows that yield no item have to be
        // passed too, or they would be read again each time.
        batch.end[k] = rows.examined;
        left -= static_cast<int>(rows.rows.size());
        // This kind has more to give, so the batch closes here; going on would send a later kind's
        // items before the rest of this one.
        if (rows.examined < *upTo[k]) break;
    }
    // The id is made from the items alone, so the same items read again after a restart go out
    // under the same id.
    batch.deliveryId = DeliveryId(batch.items);
    return batch;
}

}  // namespace

// A lease of 30 s with a first pause of 1 s gives a renewal at 7500 ms, a fence at 22500 ms,
// rounds of 750 ms and pauses of up to 300 s. Rounds stay between 100 and 1000 ms: a 2 s lease
// works out at 50 and gets 100, a 60 s lease at 1500 and gets 1000.
FeedTimes FeedTimes::For(double leaseSeconds, double firstPauseSeconds) {
    FeedTimes times;
    times.leaseSeconds = leaseSeconds;
    times.renewMs = static_cast<int>(leaseSeconds * 1000 / 4);
    times.fenceMs = static_cast<int>(leaseSeconds * 1000 * 3 / 4);
    times.roundMs = std::clamp(static_cast<int>(leaseSeconds * 1000 / 40), 100, 1000);
    times.firstPauseSeconds = firstPauseSeconds;
    times.longestPauseSeconds = firstPauseSeconds * 300;
    return times;
}

Destination::Destination(DestinationConfig config, std::unique_ptr<Sender> sender,
                         SiteWorker& worker, const FeedTimes& times, QString feeder)
    : config_(std::move(config)),
      sender_(std::move(sender)),
      worker_(worker),
      times_(times),
      feeder_(std::move(feeder)),
      backoff_(times.firstPauseSeconds, times.longestPauseSeconds) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] {
        // Cleared first, because Pump starts nothing while it is set.
        waiting_ = false;
        if (!held_ || stopping_) return;
        if (handOver_) {
            Release();
            return;
        }
        // A batch kept through the pause is sent again as it is, with its id, rather than read
        // anew.
        if (underWay_) {
            SendUnderWay();
        } else {
            Pump();
        }
    });
    siteRetry_.setSingleShot(true);
    connect(&siteRetry_, &QTimer::timeout, this, [this] { Pump(); });
    sender_->Start();
}

Destination::~Destination() = default;

// Drops batches, flags and timers, but leaves held_, handOver_, the cursor and the metrics as they
// are: a caller that gives up the row clears held_ itself and still has the hand-over callback to
// call.
void Destination::Clear() {
    underWay_.reset();
    ahead_.reset();
    pending_.reset();
    reading_ = readingAhead_ = writing_ = sending_ = waiting_ = false;
    retry_.stop();
    siteRetry_.stop();
}

void Destination::Begin(const site::FeedDestination& row, const FeedPositions& heads, double now,
                        qint64 letters) {
    Clear();
    held_ = true;
    handOver_ = nullptr;
    generation_ = row.generation;
    heads_ = heads;
    // The offset turns local time into the clock `now` comes from: with `now` at 103 and the local
    // clock at 100 it is 3, and Failed adds it to LocalNow().
    serverOffset_ = now - LocalNow();
    metrics_.deadLetters = letters;
    // The kinds the configuration takes now: one it did not take before starts at the site's
    // newest item, one it no longer takes is dropped.
    FeedPositions cursor;
    // Set when the type, the kinds or a position differ from the row, so that an unchanged
    // configuration causes no Reshape.
    bool reshaped = row.type != QLatin1String(TypeName(config_.type)) ||
                    row.items != config_.ItemsText();
    for (const FeedKind kind : site::kFeedKinds) {
        const std::size_t k = site::Index(kind);
        if (!config_.Takes(kind)) {
            reshaped = reshaped || row.cursor[k].has_value();
            continue;
        }
        cursor[k] = row.cursor[k] ? row.cursor[k] : heads[k];
        reshaped = reshaped || cursor[k] != row.cursor[k];
    }
    cursor_ = cursor;
    if (std::any_of(row.pending.begin(), row.pending.end(), [](const auto& at) { return at.has_value(); })) {
        pending_ = row.pending;
    }
    marks_.clear();
    marks_.push_back({now, heads});
    seed_.reset();
    // The stored waiting time holds for this cursor and no other, so the two are kept as a pair.
    // The marks start with this look and could not tell that items were waiting before it.
    if (row.waitingSince) seed_ = {{*row.waitingSince, cursor_}};
    waitingWritten_ = row.waitingSince;
    errorWritten_ = error_ = row.lastError;
    metrics_.lagItems = 0;

    const QString name = config_.name;
    const QString type = QLatin1String(TypeName(config_.type));
    const QString items = config_.ItemsText();
    const qint64 generation = generation_;
    // Holds Pump back until the row has its new shape; a batch started earlier would be written
    // against the old one.
    writing_ = true;
    worker_.Run<std::pair<bool, qint64>>(
        this,
        [=](SiteSession& session) {
            bool fine = true;
            if (reshaped) fine = session.book->Reshape(name, generation, type, items, cursor);
            qint64 waiting = 0;
            for (const FeedKind kind : site::kFeedKinds) {
                const std::size_t k = site::Index(kind);
                if (cursor[k] && heads[k]) waiting += session.sources->Count(kind, *cursor[k], *heads[k]);
            }
            return std::make_pair(fine, waiting);
        },
        [this](std::pair<bool, qint64> result) {
            writing_ = false;
            metrics_.lagItems = result.second;
            // The row did not take the change under this generation; Reload finds out whether it
            // is still held here.
            if (!result.first) {
                Reload();
                return;
            }
            Pump();
        },
        [this](const QString& why) {
            writing_ = false;
            SiteTrouble(why);
        });
}

// Tells whether a kind the configuration takes has something past the cursor. A kind without a
// position on either side counts as having nothing.
bool Destination::Beyond(const FeedPositions& upTo) const {
    for (const FeedKind kind : site::kFeedKinds) {
        const std::size_t k = site::Index(kind);
        if (config_.Takes(kind) && cursor_[k] && upTo[k] && *cursor_[k] < *upTo[k]) return true;
    }
    return false;
}

// Takes in one look at the site: adds the newly come items to the lag, remembers when the heads
// moved, and gives Pump a chance to start. Between looks, the callbacks keep the work going.
void Destination::OnLook(const FeedPositions& heads,
                         const std::array<qint64, site::kFeedKindCount>& came,
                         const site::FeedDestination& row, qint64 resendWaiting, double now) {
    if (!held_ || stopping_) return;
    serverOffset_ = now - LocalNow();
    // Looks that saw no change leave no mark, so each mark stands for a time at which the heads
    // moved.
    if (heads != heads_) {
        for (const FeedKind kind : site::kFeedKinds) {
            if (config_.Takes(kind)) metrics_.lagItems += came[site::Index(kind)];
        }
        heads_ = heads;
        marks_.push_back({now, heads});
        if (marks_.size() > kMostMarks) {
            // Coarser, not longer: every other look but the oldest goes.
            std::deque<Mark> thinned;
            for (std::size_t i = 0; i < marks_.size(); ++i) {
                if (i == 0 || i % 2 == 1) thinned.push_back(marks_[i]);
            }
            marks_.swap(thinned);
        }
    }
    resendWaiting_ = resendWaiting;
    // sitedb moved the cursor: what is under way is answered first, and its acknowledgement,
    // which no longer matches, takes the new cursor.
    if (row.generation != generation_ && !underWay_ && !writing_ && !reading_) {
        Reload();
        return;
    }
    WriteState(now);
    Pump();
}

// The one place that chooses the next job, and it may be called at any time, since it returns
// while another is in progress. A hand-over goes first so that no new batch delays it, then
// letters to resend, then a batch left pending, and new items last.
void Destination::Pump() {
    if (!held_ || stopping_ || underWay_ || reading_ || writing_ || waiting_) return;
    if (handOver_) {
        Release();
        return;
    }
    if (resendWaiting_ > 0) {
        ReadLetters();
        return;
    }
    if (pending_) {
        // The batch that was under way when the last holder stopped, as it was.
        Read(cursor_, *pending_, false);
        return;
    }
    if (Beyond(heads_)) Read(cursor_, heads_, false);
}

// A read ahead has its own flag because it runs while a batch travels and must not count as the
// main read that Pump waits for.
void Destination::Read(const FeedPositions& from, const FeedPositions& upTo, bool ahead) {
    (ahead ? readingAhead_ : reading_) = true;
    const DestinationConfig config = config_;
    worker_.Run<Batch>(
        this, [config, from, upTo](SiteSession& session) { return ReadBatch(session, config, from, upTo); },
        [this, ahead](Batch batch) { Reading(std::move(batch), ahead); },
        [this, ahead](const QString& why) {
            (ahead ? readingAhead_ : reading_) = false;
            // A failed read ahead needs no retry: with ahead_ empty, the acknowledgement leads to
            // Pump, which reads the same range from the cursor.
            if (!ahead) SiteTrouble(why);
        });
}

void Destination::Reading(Batch batch, bool ahead) {
    if (ahead) {
        readingAhead_ = false;
        // Read after the batch under way; of use only while that one is still the one.
        if (held_ && underWay_ && batch.items.size() > 0 && !ahead_) ahead_ = std::move(batch);
        return;
    }
    reading_ = false;
    if (!held_ || stopping_) return;
    // A rebuilt batch already has its end in the row as pending, so it skips WritePendingAndSend.
    const bool rebuilt = pending_.has_value();
    pending_.reset();
    if (batch.items.empty()) {
        // Rows that are no items (a run not ended, a visit that changed nothing): the cursor
        // passes them; written with the next acknowledgement, or now if it moved.
        if (batch.end == cursor_) return;
        // Acknowledge takes the end from underWay_, so even a batch without items has to be put
        // there; no letters and no deliveries go with it.
        underWay_ = std::move(batch);
        Acknowledge({}, 0);
        return;
    }
    underWay_ = std::move(batch);
    if (rebuilt) {
        SendUnderWay();
        return;
    }
    WritePendingAndSend();
}

// Writes the batch's end into the row before anything is sent. Should this process stop in
// between, the next holder finds the range there and can send the same batch, instead of a
// different one that overlaps it.
void Destination::WritePendingAndSend() {
    writing_ = true;
    const QString name = config_.name;
    const qint64 generation = generation_;
    const FeedPositions end = underWay_->end;
    worker_.Run<bool>(
        this, [=](SiteSession& session) { return session.book->SetPending(name, generation, end); },
        [this](bool set) {
            writing_ = false;
            if (stopping_) {
                FinishStop();
                return;
            }
            // The row no longer matches this generation, so nothing is sent until Reload has
            // looked at it.
            if (!set) {
                Reload();
                return;
            }
            SendUnderWay();
        },
        [this](const QString& why) {
            writing_ = false;
            // Nothing has been sent yet, so the batch can be dropped and read again from the
            // cursor.
            underWay_.reset();
            SiteTrouble(why);
        });
}

// Sends what underWay_ holds, for the first time or again after a pause. The batch stays in
// underWay_ until its outcome is dealt with, since the answer handlers take items, letters and end
// from it.
void Destination::SendUnderWay() {
    if (!underWay_ || !held_ || stopping_) return;
    sending_ = true;
    const bool resend = underWay_->Resend();
    sender_->Send(*underWay_, [this, resend](const SendResult& result) {
        sending_ = false;
        // While stopping, an answer that came is still written down.
        if (!held_) return;
        if (resend) {
            LettersAnswered(result);
        } else {
            Answered(result);
        }
    });
    // The next batch is read while this one travels.
    if (!resend && !ahead_ && !readingAhead_) {
        const FeedPositions end = underWay_->end;
        bool more = false;
        for (const FeedKind kind : site::kFeedKinds) {
            const std::size_t k = site::Index(kind);
            if (config_.Takes(kind) && end[k] && heads_[k] && *end[k] < *heads_[k]) more = true;
        }
        if (more) Read(end, heads_, true);
    }
}

// Counts and reports a failure. A retry marks the destination as down; a refusal does not, since
// the destination did answer.
void Destination::Failed(const SendResult& result) {
    ++metrics_.failures[static_cast<std::size_t>(result.reason)];
    if (result.kind == SendResult::Kind::Retry) metrics_.up = false;
    if (result.error != error_) {
        // One line for each new trouble, not one for every try.
        shell::PrintConsoleLine("warning", QStringLiteral("destination %1: %2")
                                               .arg(config_.name, result.error));
    }
    error_ = result.error;
    // Comes after error_ is set, because WriteState compares it with what was last written. If the
    // write is not due yet, a later look asks again.
    WriteState(LocalNow() + serverOffset_);
}

// Decides what becomes of a batch of new items. Delivered and refused items both let the cursor
// move on, the refused ones as dead letters, so that one bad item does not block those behind it;
// a retry leaves the cursor where it is.
void Destination::Answered(const SendResult& result) {
    switch (result.kind) {
        case SendResult::Kind::Delivered: {
            backoff_.Reset();
            metrics_.up = true;
            std::vector<std::pair<site::FeedLetter, site::FeedRefusal>> letters;
            // The refused indexes count within the batch: with 100 items and indexes 3 and 7, two
            // letters are kept and 98 items count as delivered.
            for (const std::size_t index : result.refused) {
                const Item& item = underWay_->items[index];
                letters.push_back({{0, item.id, QString::fromUtf8(item.json)},
                                   {result.status, result.answer}});
            }
            if (!letters.empty()) {
                Failed(result);
            } else if (!error_.isEmpty()) {
                shell::PrintConsoleLine("note", QStringLiteral("destination %1: delivering again")
                                                    .arg(config_.name));
            }
            Acknowledge(std::move(letters), underWay_->items.size() - result.refused.size());
            return;
        }
        case SendResult::Kind::Refused: {
            backoff_.Reset();
            Failed(result);
            std::vector<std::pair<site::FeedLetter, site::FeedRefusal>> letters;
            for (const Item& item : underWay_->items) {
                letters.push_back({{0, item.id, QString::fromUtf8(item.json)},
                                   {result.status, result.answer}});
            }
            Acknowledge(std::move(letters), 0);
            return;
        }
        case SendResult::Kind::Retry: {
            Failed(result);
            // No pause is waited out during a stop; the end of this batch is in the row as pending
            // for the next holder.
            if (stopping_) {
                FinishStop();
                return;
            }
            // A pause the destination asks for wins over the backoff, which then does not grow. A
            // pause of 0.5 s becomes 500 ms.
            const double pause = result.retryAfterSeconds ? *result.retryAfterSeconds : backoff_.Next();
            waiting_ = true;
            retry_.start(static_cast<int>(std::lround(pause * 1000)));
            return;
        }
    }
}

// Writes the outcome of underWay_ in one call: the cursor moves to its end, its refused items are
// kept as letters, and the end of a batch already read ahead becomes the new pending one. That
// last part saves a separate SetPending for each batch while the feed is busy.
void Destination::Acknowledge(std::vector<std::pair<site::FeedLetter, site::FeedRefusal>> letters,
                              std::size_t delivered) {
    writing_ = true;
    const QString name = config_.name;
    const qint64 generation = generation_;
    const FeedPositions end = underWay_->end;
    const FeedPositions next = ahead_ ? ahead_->end : FeedPositions{};
    // Noted now, because a read ahead may still finish while this write is on its way, and its end
    // would then not be in the row.
    const bool nextWritten = ahead_.has_value();
    const QString last = underWay_->items.empty() ? QString() : underWay_->items.back().id;
    const std::size_t refused = letters.size();
    // What will wait once this batch is acknowledged.
    const std::optional<double> waiting =
        WaitingSince(end, metrics_.lagItems - static_cast<qint64>(underWay_->items.size()));
    worker_.Run<bool>(
        this,
        [=](SiteSession& session) {
            return session.book->Acknowledge(name, generation, end, next, last, waiting, letters);
        },
        [this, delivered, refused, waiting, nextWritten](bool moved) {
            if (moved) waitingWritten_ = waiting;
            Acknowledged(moved, delivered, refused, nextWritten);
        },
        [this](const QString& why) {
            writing_ = false;
            // Answered, but not written down: sent again, with the same id, once the site
            // takes it (or after the restart, when a stop is under way).
            SiteTrouble(why);
        });
}

// Brings the members in line with the row once the write has answered, then goes on with the batch
// read ahead or lets Pump choose. If the cursor did not move, the row was changed elsewhere and
// Reload takes over its state.
void Destination::Acknowledged(bool moved, std::size_t delivered, std::size_t refused,
                               bool nextWritten) {
    writing_ = false;
    if (stopping_) {
        if (moved) {
            metrics_.delivered += static_cast<qint64>(delivered);
            cursor_ = underWay_->end;
        }
        FinishStop();
        return;
    }
    if (!moved) {
        Reload();
        return;
    }
    // An error from refused items stays on show; an acknowledgement without refusals ends the
    // trouble.
    if (!error_.isEmpty() && refused == 0) error_.clear();
    errorWritten_ = error_;
    metrics_.delivered += static_cast<qint64>(delivered);
    metrics_.deadLetters += static_cast<qint64>(refused);
    // Refused items leave the lag as well: they are now counted as dead letters.
    metrics_.lagItems -= static_cast<qint64>(underWay_->items.size());
    cursor_ = underWay_->end;
    ForgetDelivered();
    underWay_.reset();
    // A hand-over or waiting letters come before the batch read ahead, which is then dropped; its
    // items lie past the cursor and can be read again.
    if (ahead_ && held_ && !stopping_ && !handOver_ && resendWaiting_ == 0) {
        underWay_ = std::move(ahead_);
        ahead_.reset();
        if (nextWritten) {
            // Its end went with this acknowledgement.
            SendUnderWay();
        } else {
            // Read while the acknowledgement was on its way: its end is written first.
            WritePendingAndSend();
        }
        return;
    }
    ahead_.reset();
    Pump();
}

// Reads letters marked for resending into a batch of their own. It has no end and is not written
// as pending, because the book records the outcome letter by letter.
void Destination::ReadLetters() {
    reading_ = true;
    const QString name = config_.name;
    const int limit = config_.batch;
    worker_.Run<std::vector<site::FeedLetter>>(
        this, [=](SiteSession& session) { return session.book->LettersToResend(name, limit); },
        [this](std::vector<site::FeedLetter> letters) {
            reading_ = false;
            if (!held_ || stopping_) return;
            if (letters.empty()) {
                // Without this, Pump would come straight back here for letters that are no longer
                // there.
                resendWaiting_ = 0;
                Pump();
                return;
            }
            Batch batch;
            for (const site::FeedLetter& letter : letters) {
                batch.items.push_back(ItemFromLetter(letter.itemId, letter.item));
                // Kept in step with the items, so that an index in the answer finds its letter.
                batch.letters.push_back(letter.letter);
            }
            batch.deliveryId = DeliveryId(batch.items);
            underWay_ = std::move(batch);
            SendUnderWay();
        },
        [this](const QString& why) {
            reading_ = false;
            SiteTrouble(why);
        });
}

// Sorts the letters by outcome and records each group in the book. For letters 7, 8 and 9 with
// index 1 refused, 7 and 9 count as delivered and 8 stays a dead letter.
void Destination::LettersAnswered(const SendResult& result) {
    if (result.kind == SendResult::Kind::Retry) {
        Failed(result);
        if (stopping_) {
            FinishStop();
            return;
        }
        waiting_ = true;
        const double pause = result.retryAfterSeconds ? *result.retryAfterSeconds : backoff_.Next();
        retry_.start(static_cast<int>(std::lround(pause * 1000)));
        return;
    }
    backoff_.Reset();
    std::vector<qint64> delivered;
    std::vector<qint64> refused;
    const std::vector<qint64>& letters = underWay_->letters;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const bool no = result.kind == SendResult::Kind::Refused ||
                        std::find(result.refused.begin(), result.refused.end(), i) != result.refused.end();
        (no ? refused : delivered).push_back(letters[i]);
    }
    if (!refused.empty()) Failed(result);
    const QString name = config_.name;
    const site::FeedRefusal refusal{result.status, result.answer};
    writing_ = true;
    worker_.Run<bool>(
        this,
        [=](SiteSession& session) {
            session.book->Resent(name, delivered);
            session.book->RefusedAgain(name, refused, refusal);
            return true;
        },
        [this, sent = delivered.size()](bool) {
            writing_ = false;
            metrics_.delivered += static_cast<qint64>(sent);
            // Letters refused again were counted as dead before, so just the delivered ones come
            // off.
            metrics_.deadLetters -= static_cast<qint64>(sent);
            // Delivered or refused again, the whole batch has had its turn. A look may have set a
            // smaller count meanwhile, hence the floor of 0.
            resendWaiting_ = std::max<qint64>(0, resendWaiting_ - static_cast<qint64>(underWay_->letters.size()));
            underWay_.reset();
            if (stopping_) {
                FinishStop();
                return;
            }
            Pump();
        },
        [this](const QString& why) {
            writing_ = false;
            // resendWaiting_ keeps its value, so the letters are read and sent again later.
            underWay_.reset();
            SiteTrouble(why);
        });
}

// Gives up the batches in memory and takes generation, cursor and pending end from the row, for
// when a write did not match or sitedb moved the cursor. The lag is counted afresh from the new
// cursor.
void Destination::Reload() {
    underWay_.reset();
    ahead_.reset();
    writing_ = true;
    const QString name = config_.name;
    const FeedPositions heads = heads_;
    worker_.Run<std::pair<std::optional<site::FeedDestination>, qint64>>(
        this,
        [=](SiteSession& session) {
            std::optional<site::FeedDestination> row = session.book->Destination(name);
            qint64 waiting = 0;
            if (row) {
                for (const FeedKind kind : site::kFeedKinds) {
                    const std::size_t k = site::Index(kind);
                    if (row->cursor[k] && heads[k]) {
                        waiting += session.sources->Count(kind, *row->cursor[k], *heads[k]);
                    }
                }
            }
            return std::make_pair(row, waiting);
        },
        [this](std::pair<std::optional<site::FeedDestination>, qint64> result) {
            writing_ = false;
            if (stopping_) {
                FinishStop();
                return;
            }
            const std::optional<site::FeedDestination>& row = result.first;
            if (!row || row->holder != feeder_) {
                // Another sitefeed serves it now.
                Lost();
                return;
            }
            generation_ = row->generation;
            cursor_ = row->cursor;
            pending_.reset();
            if (std::any_of(row->pending.begin(), row->pending.end(),
                            [](const auto& at) { return at.has_value(); })) {
                pending_ = row->pending;
            }
            metrics_.lagItems = result.second;
            // The cursor may have moved, and the stored waiting time belonged to the old one.
            seed_.reset();
            Pump();
        },
        [this](const QString& why) {
            writing_ = false;
            SiteTrouble(why);
        });
}

// The common end of failed work on the site. It reports a new trouble once and tries again from
// the cursor, which a failed write leaves where it was.
void Destination::SiteTrouble(const QString& why) {
    if (stopping_) {
        FinishStop();
        return;
    }
    if (!held_) return;
    if (why != error_) {
        shell::PrintConsoleLine("warning", QStringLiteral("destination %1: %2").arg(config_.name, why));
        error_ = why;
    }
    // A batch on its way is answered first; the acknowledgement is tried once it is.
    if (sending_) return;
    underWay_.reset();
    ahead_.reset();
    // The next look, or a second from now, tries again from the cursor.
    siteRetry_.start(kSiteRetryMs);
}

// Ends the service without writing to the row, which belongs to another holder or is gone. A
// hand-over that was waiting is told as well, since there is nothing left to release.
void Destination::Lost() {
    if (!held_) return;
    held_ = false;
    sender_->Abort();
    Clear();
    if (handOver_) {
        // Moved out before the call, so that the member is already empty if the callback comes
        // back into this object.
        auto released = std::move(handOver_);
        handOver_ = nullptr;
        released();
    }
}

// Gives the destination up and calls `released` once that is done, or at once if it is not held. A
// batch on its way finishes first: Pump returns while it is there, and reaches the release after
// the acknowledgement.
void Destination::HandOver(std::function<void()> released) {
    if (!held_) {
        released();
        return;
    }
    handOver_ = std::move(released);
    if (waiting_) {
        // Waiting for a retry: the next holder sends the same batch.
        retry_.stop();
        waiting_ = false;
        sender_->Abort();
        underWay_.reset();
        ahead_.reset();
    }
    Pump();
}

// Lets go of the row in the book. The callback is called even if that write fails, so whoever
// waits for the hand-over is not left waiting.
void Destination::Release() {
    writing_ = true;
    const QString name = config_.name;
    worker_.Run<bool>(
        this,
        [name](SiteSession& session) {
            session.book->Release(name);
            return true;
        },
        [this](bool) {
            writing_ = false;
            held_ = false;
            Clear();
            auto released = std::move(handOver_);
            handOver_ = nullptr;
            if (released) released();
        },
        [this](const QString&) {
            // Its lease runs out by itself.
            writing_ = false;
            held_ = false;
            Clear();
            auto released = std::move(handOver_);
            handOver_ = nullptr;
            if (released) released();
        });
}

// Stops for good; `stopped` is passed on to the sender's own Stop. A read in progress is not
// waited for, as its result is dropped once held_ is false, and neither is a pause before a retry,
// whose batch is still pending in the row.
void Destination::Stop(std::function<void()> stopped) {
    stopping_ = true;
    stopped_ = std::move(stopped);
    retry_.stop();
    siteRetry_.stop();
    // A batch on its way is answered, and its acknowledgement written, first: a clean stop
    // sends nothing twice.
    if (held_ && (sending_ || writing_)) return;
    FinishStop();
}

// Cuts short a stop that is still waiting for an answer or a write.
void Destination::Abandon() {
    if (stopping_) FinishStop();
}

void Destination::FinishStop() {
    // Several paths may end a stop; the callback is gone after the first, so later calls do
    // nothing.
    if (!stopped_) return;
    // Late answers and reads check held_ and then leave the cleared state alone.
    held_ = false;
    sender_->Abort();
    Clear();
    auto stopped = std::move(stopped_);
    stopped_ = nullptr;
    sender_->Stop(std::move(stopped));
}

// Tells since when the oldest item past `cursor` has been waiting, or nothing if none is. With
// marks at time 10 for head 50 and at time 20 for head 80, a cursor at 60 gives 20: the item after
// it was first seen then.
std::optional<double> Destination::WaitingSince(const FeedPositions& cursor, qint64 lag) const {
    if (lag <= 0) return std::nullopt;
    bool beyondHeads = false;
    for (const FeedKind kind : site::kFeedKinds) {
        const std::size_t k = site::Index(kind);
        if (config_.Takes(kind) && cursor[k] && heads_[k] && *cursor[k] < *heads_[k]) beyondHeads = true;
    }
    if (!beyondHeads) return std::nullopt;
    // As long as the cursor has not moved from where it was taken up, the stored time is the older
    // and better answer.
    if (seed_ && seed_->second == cursor) return seed_->first;
    // The first look that saw the site beyond the cursor: what lies past it came then.
    for (const Mark& mark : marks_) {
        for (const FeedKind kind : site::kFeedKinds) {
            const std::size_t k = site::Index(kind);
            if (config_.Takes(kind) && cursor[k] && mark.heads[k] && *cursor[k] < *mark.heads[k]) {
                return mark.at;
            }
        }
    }
    return std::nullopt;
}

// Drops the marks the cursor has caught up with, as they can no longer answer WaitingSince. With
// heads 50 and 80 marked, a cursor at 60 drops the first; one mark stays in any case.
void Destination::ForgetDelivered() {
    if (seed_ && seed_->second != cursor_) seed_.reset();
    while (marks_.size() > 1) {
        const Mark& oldest = marks_.front();
        bool beyond = false;
        for (const FeedKind kind : site::kFeedKinds) {
            const std::size_t k = site::Index(kind);
            if (config_.Takes(kind) && cursor_[k] && oldest.heads[k] && *cursor_[k] < *oldest.heads[k]) {
                beyond = true;
            }
        }
        if (beyond) break;
        marks_.pop_front();
    }
}

void Destination::WriteState(double now) {
    if (!held_ || writing_) return;
    const std::optional<double> waiting = WaitingSince(cursor_, metrics_.lagItems);
    // Whether anything waits is compared, not since when; otherwise a busy feed would cause a
    // write after nearly every batch.
    const bool changed = waiting.has_value() != waitingWritten_.has_value() || error_ != errorWritten_;
    if (!changed || now - stateWrittenAt_ < kStateEverySeconds) return;
    // An acknowledgement on its way writes the same.
    if (underWay_ && !waiting_) return;
    stateWrittenAt_ = now;
    waitingWritten_ = waiting;
    errorWritten_ = error_;
    const QString name = config_.name;
    const QString error = error_;
    // writing_ is not set for this write, so it does not hold up the next batch.
    worker_.Run<bool>(
        this,
        [=](SiteSession& session) {
            session.book->SetState(name, waiting, error);
            return true;
        },
        [](bool) {}, [](const QString&) {});
}

DestinationMetrics Destination::Metrics(double serverNow) const {
    DestinationMetrics metrics = metrics_;
    // Works on a copy: the running count keeps its own value, and what is shown does not go below
    // 0.
    metrics.lagItems = std::max<qint64>(0, metrics.lagItems);
    if (!sender_->Up()) metrics.up = false;
    const std::optional<double> waiting = WaitingSince(cursor_, metrics_.lagItems);
    // With items waiting since 20 and `serverNow` at 26.5 the lag is 6.5 s; a start that lies
    // ahead of `serverNow` shows as 0.
    metrics.lagSeconds = waiting ? std::max(0.0, serverNow - *waiting) : 0;
    return metrics;
}

}  // namespace sitefeed
