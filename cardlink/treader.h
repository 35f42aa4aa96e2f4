#pragma once

#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bytes.h"
#include "clock.h"
#include "datetime.h"
#include "devicetime.h"
#include "errorbox.h"
#include "logrecord.h"
#include "receiver.h"
#include "tcpclient.h"

class QTimer;
class QSocketNotifier;

namespace cardlink {

// Host handlers for the reader's own messages. Each is called synchronously from inside Poll.
using TCardCodeEvent = std::function<void(bool offline, std::int32_t port, std::int32_t code,
                                          TDateTime stamp, std::int8_t cmode)>;
using TBypassEvent = std::function<void(std::int32_t port, std::int32_t state)>;
using TPowerupEvent = std::function<void(std::int32_t port)>;

// The connection to one card reader: a TCP client that sends framed requests, cuts replies and
// messages out of what the reader sends, ends each exchange by a reply or a time-out, keeps an
// idle link alive with heartbeats, and hands unsolicited messages to the host's handlers.
// Everything runs on the thread that owns it; the packet time-out fires only while that thread
// processes events. Nothing here raises, except Reconnect for a port text that does not convert.
class TReader : public QObject {
    Q_OBJECT

  public:
    static constexpr int kDrainWaitMs = 200;
    static constexpr int kDrainLimitMs = 2000;

    explicit TReader(QObject* owner = nullptr);
    ~TReader() override;

    // --- event properties
    const TCardCodeEvent& OnCardCode() const { return onCardCode_; }
    void SetOnCardCode(TCardCodeEvent handler) { onCardCode_ = std::move(handler); }
    const TBypassEvent& OnBypass() const { return onBypass_; }
    void SetOnBypass(TBypassEvent handler) { onBypass_ = std::move(handler); }
    const TPowerupEvent& OnPowerup() const { return onPowerup_; }
    void SetOnPowerup(TPowerupEvent handler) { onPowerup_ = std::move(handler); }

    // --- published properties
    bool Enable() const { return enable_; }
    void SetEnable(bool value) { enable_ = value; }
    std::int32_t ID() const { return id_; }
    void SetID(std::int32_t value) { id_ = value; }
    std::int32_t PortNo() const { return id_; }
    void SetPortNo(std::int32_t value) { id_ = value; }
    const QString& Desc() const { return desc_; }
    void SetDesc(const QString& value) { desc_ = value; }
    bool Backout() const { return backout_; }
    void SetBackout(bool value) { backout_ = value; }
    std::int32_t Reader() const { return reader_; }
    void SetReader(std::int32_t value) { reader_ = value; }
    TDateTime Offset() const { return offset_; }
    void SetOffset(TDateTime value) { offset_ = value; }
    bool Ahead() const { return ahead_; }
    void SetAhead(bool value) { ahead_ = value; }
    bool Responsed() const { return responsed_; }
    void SetResponsed(bool value) { responsed_ = value; }
    bool PktGood() const { return pktGood_; }
    bool PktMode() const { return pktMode_; }
    bool PktTimeout() const { return pktTimeout_; }
    std::int32_t LockTime() const { return lockTime_; }
    void SetLockTime(std::int32_t value) { lockTime_ = value; }
    std::int32_t Mode() const { return mode_; }
    void SetMode(std::int32_t value) { mode_ = value; }
    std::int32_t Lock() const { return lock_; }
    void SetLock(std::int32_t value) { lock_ = value; }
    bool Capture() const { return capture_; }
    void SetCapture(bool value) { capture_ = value; }
    QString Port() const { return QStringLiteral("COM%1").arg(id_); }
    bool APB() const { return apb_; }
    void SetAPB(bool value) { apb_ = value; }
    std::int32_t Bypass() const { return bypass_; }
    void SetBypass(std::int32_t value) { bypass_ = value; }
    std::int32_t Model() const { return model_; }
    void SetModel(std::int32_t value) { model_ = value; }
    std::int32_t Motion() const { return motion_; }
    void SetMotion(std::int32_t value) { motion_ = value; }
    bool MotionCapture() const { return motionCapture_; }
    void SetMotionCapture(bool value) { motionCapture_ = value; }
    bool MultipleShot() const { return multipleShot_; }
    void SetMultipleShot(bool value) { multipleShot_ = value; }
    // Reading it has an effect: true once per change of the minute of the hour since the last
    // activity, which it then moves to now.
    bool HeartBeat();
    std::uint8_t ReplyValue() const { return replyValue_; }
    const QByteArray& ModelName() const { return modelName_; }

    // Which time a clock payload carries: the computer's local time, or that time moved by the
    // time-of-day part of Offset in the direction of Ahead.
    ClockRule ClockPayloadRule() const { return clockRule_; }
    void SetClockPayloadRule(ClockRule rule) { clockRule_ = rule; }

    // --- the owner's hooks, one set per connection, so that connections served side by side
    // never share them
    // Where this connection reads the time; empty: the computer's clock. The last activity
    // moves to the new clock's now.
    void SetClockFunction(ClockFunction clock);
    // How the connection-failure box is shown; empty: "error: TEXT" on stderr.
    void SetErrorBoxFunction(ErrorBoxFunction show) { errorBox_ = std::move(show); }
    // Asked while a connect waits: true gives the connect up at once.
    void SetCancelFunction(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    // --- the TCP client
    const QString& RemoteHost() const { return remoteHost_; }
    void SetRemoteHost(const QString& host);  // a new host closes the current connection
    const QString& RemotePort() const { return remotePort_; }
    void SetRemotePort(const QString& port);
    bool Connected() const { return socket_.Connected(); }
    // Why the last connect failed, in a few words: "name not found", "connection refused",
    // "no answer in 20 s"; empty after a connect that succeeded.
    QString ConnectFailure() const;
    void Close();
    // Reconnect in two steps, for a host that serves many links on one thread: StartReconnect
    // closes the link and starts the connect; while it is Pending, Descriptor() turns writable
    // once the connect is decided and FinishReconnect tells how. Enable follows the outcome, as
    // in Reconnect; no box is ever shown. Throws ConversionError for a bad port text.
    TcpClient::Step StartReconnect();
    TcpClient::Step FinishReconnect();
    // Gives a pending connect up as unanswered.
    void AbandonReconnect();
    // The link's socket, -1 when there is none: watched for input by a host that waits for many
    // links at once.
    int Descriptor() const { return socket_.Descriptor(); }
    // True when the reader has closed its side or the socket has failed: nothing will ever be
    // read from this link again.
    bool PeerGone() const { return socket_.PeerGone(); }

    // --- operations
    // Closes the link, connects again and sets Enable to the outcome. With showError, a failed
    // connect shows the connection-failure box. Throws ConversionError for a bad port text.
    bool Reconnect(bool showError);
    // One receive step that never waits: reads what is waiting, or sends a heartbeat when the
    // link is idle and the minute has changed.
    void Poll();
    void SendPacket(const ByteString& payload);
    void SendPacket(const ByteString& payload, int timeoutMs);
    // A long frame of the first `length` bytes of `data`, awaited for 4000 ms.
    void SendBlock(std::array<std::uint8_t, kFrameBufferSize> data, std::uint16_t length);
    void SendLock(bool locked);
    void SendHeartbeat();
    void DrainInput();

    // Waits in the thread's event loop, without spinning, until input arrives on the link, a
    // timer fires or another event comes in, for at most `maxMs`. Returns at once when input is
    // already waiting. Events that arrive are processed.
    void WaitForActivity(int maxMs);
    // The same for a thread that serves this link alone while it awaits a reply: waits on the
    // socket itself until input arrives, the packet time-out draws near or `maxMs` pass, then
    // processes the events that are due.
    void WaitForReply(int maxMs);

    // --- clock and log records
    ByteString BuildClockPayload() const;
    void SetClock(bool withLock);
    std::uint16_t ReplyWord(int offset) const { return cardlink::ReplyWord(FrameBuffer(), offset); }
    bool SlotValid(int slot) const { return cardlink::SlotValid(FrameBuffer(), slot); }
    bool DecodeSlot(int slot, TLogRecord& rec) const {
        return cardlink::DecodeSlot(FrameBuffer(), slot, rec);
    }
    static bool DecodeLogRecord(const std::uint8_t* bytes, TLogRecord& rec) {
        return cardlink::DecodeLogRecord(bytes, rec);
    }
    static TDateTime DecodeDeviceTime(std::int32_t value) {
        return cardlink::DecodeDeviceTime(value);
    }
    static TDateTime WholeSeconds(TDateTime t) { return cardlink::WholeSeconds(t); }
    static std::uint8_t ToBcd(std::uint8_t b) { return cardlink::ToBcd(b); }

    // The last completed frame, or the bytes of the one arriving now.
    const std::uint8_t* FrameBuffer() const { return receiver_.Buffer(); }
    int FrameLength() const { return receiver_.Length(); }

    // The error report: sets Backout and shows "Error: " + Desc. Nothing calls it.
    virtual void ReportError();

  private:
    void SendRaw(const ByteString& frame);
    void BeginExchange();
    void ResetReceiver() { receiver_.Reset(); }
    void FeedReceiver(const std::uint8_t* bytes, long count);
    void DispatchFrame();
    void DispatchEvent();
    void OnPacketTimeout();
    void EnsureNotifier();
    TDateTime Now() const { return clock_ ? clock_() : cardlink::Now(); }
    void ShowErrorBox(const QString& text) const;

    TCardCodeEvent onCardCode_;
    TBypassEvent onBypass_;
    TPowerupEvent onPowerup_;
    bool enable_ = false;
    std::int32_t id_ = 0;
    QString desc_;
    bool backout_ = false;
    std::int32_t reader_ = 0;
    TDateTime offset_ = 0;
    bool ahead_ = false;
    bool responsed_ = false;
    bool pktGood_ = false;
    bool pktMode_ = false;
    bool pktTimeout_ = false;
    std::int32_t lockTime_ = 1;
    std::int32_t mode_ = 2;
    std::int32_t lock_ = 0;
    bool capture_ = false;
    bool apb_ = false;
    std::int32_t bypass_ = 0;
    std::int32_t model_ = 0;
    std::int32_t motion_ = 0;
    bool motionCapture_ = false;
    bool multipleShot_ = false;
    std::uint8_t replyValue_ = 0;
    QByteArray modelName_;
    ClockRule clockRule_ = ClockRule::ComputerTime;
    ClockFunction clock_;
    ErrorBoxFunction errorBox_;
    std::function<bool()> cancelled_;

    QString remoteHost_;
    QString remotePort_;
    TcpClient socket_;
    FrameReceiver receiver_;
    std::array<std::uint8_t, kFrameBufferSize> readBuffer_{};
    TDateTime lastActivity_ = 0;
    // When a byte was last read from the link, or the link was last closed: since then its
    // input has been quiet, as far as this side has read it.
    std::chrono::steady_clock::time_point lastReceived_ = std::chrono::steady_clock::now();
    QTimer* packetTimer_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The reply readers of logrecord.h on the frame that ended the reader's last exchange.
inline std::optional<CapacityReading> ReadCapacity(const TReader& reader) {
    return ReadCapacity(reader.FrameBuffer(), reader.FrameLength());
}
inline bool HoldsLogPage(const TReader& reader) {
    return HoldsLogPage(reader.FrameLength());
}

}  // namespace cardlink
