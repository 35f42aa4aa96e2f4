#include "readerjob.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "batch/progressprinter.h"
#include "site/conversions.h"
#include "site/readersrow.h"
#include "cardlink/commands.h"
#include "cardlink/porttext.h"

namespace batch {

namespace {

constexpr int kTries = 3;
// How long one wait for a reply sleeps at most before it looks at the flags again. Input on
// the link and the packet timer wake it at once; the slice only bounds the wait.
constexpr int kWaitSliceMs = 100;

}  // namespace

QString ReaderNameOf(const QString& host, const QString& port, bool withPort) {
    return withPort ? host + QLatin1Char(':') + port : host;
}

ReaderJob::ReaderJob(site::RowSet row, JobListener& listener)
    : row_(std::move(row)), listener_(listener) {}

ReaderJob::~ReaderJob() = default;

JobOutcome ReaderJob::Run() {
    JobOutcome outcome;
    try {
        ReaderAddress address;
        try {
            address = ReadReaderRow();
            readerName_ = ReaderNameOf(address.host, address.port, namedWithPort_);
            listener_.Started(readerName_);
            ReaderConn = std::make_unique<cardlink::TReader>();
            ReaderConn->SetErrorBoxFunction(
                [this](const QString& text) { listener_.ErrorBox(text); });
            ReaderConn->SetCancelFunction([this] { return Aborted(); });
            ReaderConnCreated();
            ConnectReader(address.host, address.port);
        } catch (const cardlink::ConversionError&) {
            outcome.rowFault = true;
            throw std::runtime_error(
                (RowErrorPrefix() + site::PortTextError(address.port)).toStdString());
        } catch (const std::exception& error) {
            outcome.rowFault = true;
            throw std::runtime_error(
                (RowErrorPrefix() + QString::fromUtf8(error.what())).toStdString());
        }
        outcome = ReaderConn->Enable() ? ProcessConnectedReader() : ReaderNotConnected(address);
    } catch (const std::exception& error) {
        outcome.runError = QString::fromUtf8(error.what());
    } catch (...) {
        outcome.runError = QStringLiteral("The run ended with an unexpected error");
    }
    // The connection and its timer belong to this thread: they go before it ends.
    ReaderConn.reset();
    return outcome;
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

void ReaderJob::ConnectReader(const QString& host, const QString& port) {
    cardlink::TReader& reader = *ReaderConn;
    reader.SetID(1);
    reader.SetEnable(true);
    reader.SetDesc(host);
    reader.SetOnCardCode({});
    reader.SetOnBypass({});
    reader.SetOnPowerup({});
    reader.SetRemoteHost(host);
    reader.SetRemotePort(port);
    if (!reader.Enable()) return;
    reader.SetEnable(reader.Reconnect(false));
}

bool ReaderJob::WaitReply() {
    cardlink::TReader& reader = *ReaderConn;
    std::optional<std::chrono::steady_clock::time_point> giveUpAt;
    for (;;) {
        // The time-out is looked at before the poll and the reply after it, so a reply that
        // completes in the pass in which the timer fired still counts.
        if (reader.PktTimeout()) return false;
        // A stopped run waits a little for the request in flight, not the whole time-out.
        if (Aborted()) {
            const auto now = std::chrono::steady_clock::now();
            if (!giveUpAt) giveUpAt = now + std::chrono::milliseconds(kAbortedWaitMs);
            if (now >= *giveUpAt && !reader.PktGood()) return false;
        }
        // The poll that follows the send often completes the reply already. Waiting then
        // would sleep a whole slice for nothing, and a further poll, finding the link idle,
        // may send a heartbeat whose echo overwrites the reply in the frame buffer.
        if (reader.PktGood()) return true;
        reader.WaitForActivity(kWaitSliceMs);
        reader.Poll();
        if (reader.PktGood()) return true;
    }
}

void ReaderJob::ShowNoResponse() {
    SetStatus(QStringLiteral("No response"));
}

ReaderJob::TryOutcome ReaderJob::TryThreeTimes(const std::function<void()>& send) {
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        send();
        if (WaitReply()) return TryOutcome::Replied;
        // A stopped run tries once: the reader may be gone, and the run must end soon.
        if (Aborted()) return TryOutcome::Unanswered;
        // The next try goes out on a fresh connection; the reader is not locked again.
        if (!ReaderConn->Reconnect(true)) return TryOutcome::ReconnectFailed;
    }
    return TryOutcome::Unanswered;
}

bool ReaderJob::LockReader() {
    ShowStatus();
    SetStatus(QStringLiteral("Locking"));
    const TryOutcome outcome = TryThreeTimes([this] { ReaderConn->SendLock(true); });
    if (outcome == TryOutcome::Unanswered) ShowNoResponse();
    return outcome == TryOutcome::Replied;
}

bool ReaderJob::UnlockReader() {
    SetStatus(QStringLiteral("UnLocking"));
    const TryOutcome outcome = TryThreeTimes([this] { ReaderConn->SendLock(false); });
    if (outcome == TryOutcome::Unanswered) ShowNoResponse();
    if (outcome != TryOutcome::Replied) return false;
    HideStatus();
    return true;
}

bool ReaderJob::Exchange(const cardlink::ByteString& payload) {
    return ExchangeTimed(payload, cardlink::kDefaultReplyTimeoutMs);
}

bool ReaderJob::ExchangeTimed(const cardlink::ByteString& payload, int timeoutMs) {
    const TryOutcome outcome =
        TryThreeTimes([this, &payload, timeoutMs] { ReaderConn->SendPacket(payload, timeoutMs); });
    if (outcome == TryOutcome::Unanswered) ShowNoResponse();
    return outcome == TryOutcome::Replied;
}

QString FailedStepText(const QString& step, bool connectionLost) {
    return (connectionLost ? QStringLiteral("no connection at ") : QStringLiteral("no reply to ")) +
           step;
}

QString ReaderJob::FailedStep(const QString& step) const {
    return FailedStepText(step, !ReaderConn->Enable());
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

std::unique_ptr<ReaderJob::Progress> ReaderJob::StartProgress(const QString& caption,
                                                                     int maximum) {
    return std::make_unique<Progress>(listener_, caption, maximum, coarseProgress_ ? 10 : 1);
}

ReaderJob::Progress::Progress(JobListener& listener, const QString& caption, int maximum,
                              int stepPercent)
    : listener_(listener), maximum_(maximum), stepPercent_(stepPercent) {
    listener_.ProgressBegin(caption, maximum);
}

ReaderJob::Progress::~Progress() {
    Hide();
}

void ReaderJob::Progress::StepIt() {
    if (progress_ >= maximum_) return;
    ++progress_;
    // A full log has 67,584 slots: a repaint for every one of them is time the reader waits
    // for, and nobody sees a gauge move by less than a percent.
    const int percent = Percent() / stepPercent_ * stepPercent_;
    if (percent == sentPercent_ && progress_ != maximum_) return;
    sentPercent_ = percent;
    listener_.ProgressAt(progress_);
}

void ReaderJob::Progress::Hide() {
    if (!shown_) return;
    shown_ = false;
    listener_.ProgressEnd();
}

int ReaderJob::Progress::Percent() const {
    return PercentDone(progress_, maximum_);
}

}  // namespace batch
