/*
 * Serves one reader from its row: reads the address, connects, hands over to
 * ProcessConnectedReader and gives back one JobOutcome. Lock, unlock and packet exchanges all go
 * through TryThreeTimes, which sends, waits and reconnects. `enabled_` holds the result of the
 * last connect, from which FailedAt tells a lost connection from a silent reader. Exceptions
 * travel up to Run, which turns them into the outcome's error. Abort does not break this flow: it
 * cancels a connect and shortens waits, so that the job comes to its own end.
 */
#include "readerjob.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "batch/progressprinter.h"
#include "cardlink/commands.h"
#include "cardlink/porttext.h"
#include "site/conversions.h"
#include "site/readersrow.h"

namespace batch {

namespace {

constexpr int kTries = 3;

}  // namespace

QString ReaderNameOf(const ReaderAddress& address, bool withPort) {
    return withPort ? address.Key() : address.host;
}

ReaderJob::ReaderJob(site::RowSet row, JobListener& listener)
    : row_(std::move(row)), listener_(listener) {}

ReaderJob::~ReaderJob() = default;

shell::Task<JobOutcome> ReaderJob::Run(LinkMaker& links) {
    thread_.Check("a reader's job");
    JobOutcome outcome;
    try {
        ReaderAddress address;
        // What fails in here counts as a fault of the row: the message gets the row's number and
        // host in front, as in `readers row 3 (door1): `, and goes on to the outer handler. Errors
        // from ProcessConnectedReader reach that handler as they are.
        try {
            address = ReadReaderRow();
            readerName_ = ReaderNameOf(address, namedWithPort_);
            listener_.Started(readerName_);
            cardlink::LinkCore::Settings settings;
            // The numbers card-code and bypass events carry, as the programs have always set
            // them; no event reaches the program during a run.
            settings.id = 1;
            settings.reader = 0;
            ReaderConn = links.MakeLink(settings);
            ReaderConnCreated();
            co_await ConnectReader(address.host, address.port);
        } catch (const cardlink::ConversionError&) {
            outcome.rowFault = true;
            throw std::runtime_error(
                (RowErrorPrefix() + site::PortTextError(address.port)).toStdString());
        } catch (const std::exception& error) {
            outcome.rowFault = true;
            throw std::runtime_error(
                (RowErrorPrefix() + QString::fromUtf8(error.what())).toStdString());
        }
        if (enabled_) {
            outcome = co_await ProcessConnectedReader();
        } else {
            outcome = ReaderNotConnected(address);
        }
    } catch (const std::exception& error) {
        outcome.runError = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.runError = QStringLiteral("The run ended with an unexpected error");
    }
    // Reached after an error too, since the handlers above throw nothing on. An Abort that comes
    // later finds no link and only sets its flag.
    ReaderConn.reset();
    co_return outcome;
}

// The flag goes up even while there is no link. It is not asked whether the job is connecting or
// waiting for a reply: both are cut short.
void ReaderJob::Abort() {
    thread_.Check("a reader's job");
    aborted_ = true;
    if (!ReaderConn) return;
    ReaderConn->CancelConnect();
    CutWaitShort();
}

// Needs a link. The limit counts from this call on the link's own clock, so each wait begun after
// an abort gets its own kAbortedWaitMs.
void ReaderJob::CutWaitShort() {
    ReaderConn->EndWaitBy(ReaderConn->Now() + std::chrono::milliseconds(kAbortedWaitMs));
}

ReaderAddress ReaderJob::ReadReaderRow() {
    ReaderAddress address;
    address.host = RowText("ipaddr");
    address.port = RowText("ipport");
    return address;
}

namespace {

// Reads one column, naming it in a conversion error.
template <typename Read>
auto ReadColumn(const char* column, Read read) {
    // Only a conversion error gets the column's name in front, as in `ipport: `; other exceptions
    // pass unchanged.
    try {
        return read(QString::fromLatin1(column));
    } catch (const site::ConversionError& error) {
        throw site::ConversionError(std::string(column) + ": " + error.what());
    }
}

}  // namespace

QVariantHash ReaderJob::ReadRowColumns(bool cardLoader) const {
    QVariantHash values;
    for (const site::ReaderColumn& column : site::kReaderColumns) {
        // Skipped before the field is read, so a missing column or bad value that only a card
        // loader needs cannot fail another run.
        if (column.cardLoaderOnly && !cardLoader) continue;
        values.insert(QString::fromLatin1(column.name),
                      ReadColumn(column.name, [&](const QString& name) {
                          return site::ReadReaderValue(column, row_.Field(name));
                      }));
    }
    return values;
}

QString ReaderJob::RowText(const char* column) const {
    return ReadColumn(column, [this](const QString& name) { return row_.Text(name); });
}

bool ReaderJob::RowBool(const char* column) const {
    return ReadColumn(column, [this](const QString& name) { return row_.Bool(name); });
}

// Called while another error is being reported, so it must not raise one of its own: it reads the
// raw field, and a null or missing host becomes `no host`.
QString ReaderJob::RowErrorPrefix() const {
    QString host = QStringLiteral("no host");
    try {
        const QVariant value = row_.Field(QStringLiteral("ipaddr"));
        if (!value.isNull()) host = value.toString();
    } catch (const std::exception&) {
        // No ipaddr column: the message says so.
    }
    return QStringLiteral("readers row %1 (%2): ").arg(rowNumber_).arg(host);
}

// Keeps the address for every later Reconnect. No error box is asked for here, because Run answers
// a failed first connect with the outcome of ReaderNotConnected.
shell::Task<void> ReaderJob::ConnectReader(QString host, QString port) {
    host_ = host;
    port_ = port;
    enabled_ = co_await Reconnect(false);
}

// The job is suspended until Connect calls `finish`. With `showError` a failure then also waits
// for the listener to call `confirmed`; a listener that never does so holds the job here.
shell::Task<bool> ReaderJob::Reconnect(bool showError) {
    auto connect = [this](std::function<void(bool)> finish) {
        ReaderConn->Connect(host_, port_, std::move(finish));
    };
    enabled_ = co_await shell::CallbackWait<bool>(std::move(connect));
    if (!enabled_ && showError) {
        auto box = [this](std::function<void()> confirmed) {
            listener_.ErrorBox(QStringLiteral("Failed to connect reader (") + host_ +
                                   QStringLiteral("). Please retry later!"),
                               std::move(confirmed));
        };
        co_await shell::CallbackWait<void>(std::move(box));
    }
    co_return enabled_;
}

shell::Task<cardlink::Reply> ReaderJob::SendAndWait(cardlink::LinkRequest request) {
    ReaderConn->Send(request);
    auto wait = [this](std::function<void(cardlink::Reply)> finish) {
        ReaderConn->AwaitReply(std::move(finish));
        // An abort that came earlier had no such wait to shorten, so the limit is set once the
        // wait has begun. Without this a stopped run would sit out the whole reply timeout.
        if (Aborted()) CutWaitShort();
    };
    co_return co_await shell::CallbackWait<cardlink::Reply>(std::move(wait));
}

void ReaderJob::ShowNoResponse() {
    SetStatus(QStringLiteral("No response"));
}

// A silent reader that accepts each connection gets three sends and three reconnects, the last one
// after the final try, so the caller is left with a fresh connection. A reconnect that fails ends
// the tries at once with ReconnectFailed.
shell::Task<Answer> ReaderJob::TryThreeTimes(cardlink::LinkRequest request) {
    Answer answer;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        answer.reply = co_await SendAndWait(request);
        if (answer.reply.Answered()) {
            answer.tries = Answer::Tries::Replied;
            co_return answer;
        }
        // A stopped run tries once: the reader may be gone, and the run must end soon.
        if (Aborted()) break;
        // The next try goes out on a fresh connection; the reader is not locked again.
        const bool reconnected = co_await Reconnect(true);
        if (!reconnected) {
            answer.tries = Answer::Tries::ReconnectFailed;
            co_return answer;
        }
    }
    answer.tries = Answer::Tries::Unanswered;
    co_return answer;
}

// Only Unanswered sets a status text here, since a failed reconnect has already shown its box. The
// status stays visible after the lock, until UnlockReader succeeds; when unlocking fails, it is
// left showing.
shell::Task<bool> ReaderJob::LockReader() {
    ShowStatus();
    SetStatus(QStringLiteral("Locking"));
    const Answer answer = co_await TryThreeTimes(cardlink::LinkRequest::Lock(true));
    if (answer.tries == Answer::Tries::Unanswered) ShowNoResponse();
    co_return answer.Replied();
}

shell::Task<bool> ReaderJob::UnlockReader() {
    SetStatus(QStringLiteral("UnLocking"));
    const Answer answer = co_await TryThreeTimes(cardlink::LinkRequest::Lock(false));
    if (answer.tries == Answer::Tries::Unanswered) ShowNoResponse();
    if (!answer.Replied()) co_return false;
    HideStatus();
    co_return true;
}

shell::Task<Answer> ReaderJob::Exchange(cardlink::ByteString payload) {
    co_return co_await ExchangeTimed(payload, cardlink::kDefaultReplyTimeoutMs);
}

shell::Task<Answer> ReaderJob::ExchangeTimed(cardlink::ByteString payload, int timeoutMs) {
    const Answer answer = co_await TryThreeTimes(cardlink::LinkRequest::Packet(payload, timeoutMs));
    if (answer.tries == Answer::Tries::Unanswered) ShowNoResponse();
    co_return answer;
}

// Sent once without waiting for a reply, so unlike the lock and the packets it is never repeated.
void ReaderJob::SendClock() {
    ReaderConn->Send(cardlink::LinkRequest::SetClock());
}

// Ask before anything reconnects: the fault is read from `enabled_`, which the next Reconnect
// overwrites.
StopReason ReaderJob::FailedAt(Step step, int number) const {
    return {step, number, enabled_ ? StepFault::NoReply : StepFault::ConnectionLost, {}};
}

void ReaderJob::SetStatus(const QString& text) {
    listener_.StatusText(text);
}

void ReaderJob::ShowStatus() {
    listener_.StatusShown(true);
}

void ReaderJob::HideStatus() {
    listener_.StatusShown(false);
}

std::unique_ptr<ReaderJob::Progress> ReaderJob::StartProgress(const QString& caption, int maximum) {
    return std::make_unique<Progress>(listener_, caption, maximum, coarseProgress_ ? 10 : 1);
}

ReaderJob::Progress::Progress(JobListener& listener, const QString& caption, int maximum,
                              int stepPercent)
    : listener_(listener), maximum_(maximum), stepPercent_(stepPercent) {
    listener_.ProgressBegin(caption, maximum);
}

// Ends the display also when the job leaves a transfer by an exception or an early return.
ReaderJob::Progress::~Progress() {
    Hide();
}

void ReaderJob::Progress::StepIt() {
    if (progress_ >= maximum_) return;
    ++progress_;
    // A full log has 67,584 slots: a repaint for every one of them is time the reader waits
    // for, and nobody sees a gauge move by less than a percent.
    const int percent = Percent() / stepPercent_ * stepPercent_;
    // With a step of 10 percent, item 38 of 200 is at 19, cut to 10, which was already sent; item
    // 40 gives 20 and is told. The last item is told whatever the rounding gives.
    if (percent == sentPercent_ && progress_ != maximum_) return;
    sentPercent_ = percent;
    listener_.ProgressAt(progress_);
}

// May be called by hand before the destructor calls it again; `shown_` lets ProgressEnd go out
// once.
void ReaderJob::Progress::Hide() {
    if (!shown_) return;
    shown_ = false;
    listener_.ProgressEnd();
}

int ReaderJob::Progress::Percent() const {
    return PercentDone(progress_, maximum_);
}

}  // namespace batch
