#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "bytes.h"
#include "clock.h"
#include "datetime.h"
#include "devicetime.h"
#include "errorbox.h"
#include "linkcore.h"
#include "logrecord.h"
#include "tcpclient.h"

namespace cardlink {

// Host handlers for the reader's own messages, given as the link core hears them. Each is
// called synchronously from inside Poll.
using TCardCodeEvent = std::function<void(const CardCodeEvent& event)>;
using TBypassEvent = std::function<void(const BypassEvent& event)>;
using TPowerupEvent = std::function<void(const PowerupEvent& event)>;

// The connection to one card reader for a thread that serves it alone: a blocking TCP client
// around the link core. Every send waits, on this thread, for the reader's input to go quiet
// and then writes the request; Poll reads what is waiting and never waits; WaitForActivity
// sleeps on the socket until input comes or the link has something due. A clock request or
// power-up report from the reader is answered from inside the Poll that reads it, before the
// host's handlers hear of it. Nothing here raises, except Reconnect for a port text that does
// not convert.
class TReader {
  public:
    TReader();
    ~TReader();
    TReader(const TReader&) = delete;
    TReader& operator=(const TReader&) = delete;

    // --- event properties
    const TCardCodeEvent& OnCardCode() const { return onCardCode_; }
    void SetOnCardCode(TCardCodeEvent handler) { onCardCode_ = std::move(handler); }
    const TBypassEvent& OnBypass() const { return onBypass_; }
    void SetOnBypass(TBypassEvent handler) { onBypass_ = std::move(handler); }
    const TPowerupEvent& OnPowerup() const { return onPowerup_; }
    void SetOnPowerup(TPowerupEvent handler) { onPowerup_ = std::move(handler); }

    // --- properties
    // The gate of Poll: while false, Poll does nothing. Reconnect sets it to the outcome.
    bool Enable() const { return enable_; }
    void SetEnable(bool value) { enable_ = value; }
    // The port number card-code events carry.
    std::int32_t ID() const { return core_.GetSettings().id; }
    void SetID(std::int32_t value) { core_.SetIds(value, Reader()); }
    // The port number bypass and power-up events carry.
    std::int32_t Reader() const { return core_.GetSettings().reader; }
    void SetReader(std::int32_t value) { core_.SetIds(ID(), value); }
    // The reader's name in the connection-failure box.
    const QString& Desc() const { return desc_; }
    void SetDesc(const QString& value) { desc_ = value; }
    bool Backout() const { return core_.Backout(); }
    void SetBackout(bool value) { core_.SetBackout(value); }
    bool PktGood() const { return core_.PktGood(); }
    bool PktMode() const { return core_.PktMode(); }
    bool PktTimeout() const { return core_.PktTimeout(); }
    // Whether the reader has given a status or identification answer since the last request,
    // and what it said.
    bool StatusAnswered() const { return core_.StatusAnswered(); }
    std::uint8_t StatusValue() const { return core_.StatusValue(); }
    const QByteArray& ModelName() const { return core_.ModelName(); }

    // Which time a clock payload carries: the computer's local time, or that time moved by the
    // time-of-day part of Offset in the direction of Ahead.
    ClockRule ClockPayloadRule() const { return clockRule_; }
    void SetClockPayloadRule(ClockRule rule);
    TDateTime Offset() const { return offset_; }
    void SetOffset(TDateTime value);
    bool Ahead() const { return ahead_; }
    void SetAhead(bool value);

    // --- the owner's hooks, one set per connection, so that connections served side by side
    // never share them
    // Where this connection reads the local time; empty: the computer's clock.
    void SetClockFunction(ClockFunction clock);
    // How the connection-failure box is shown; empty: "error: TEXT" on stderr.
    void SetErrorBoxFunction(ErrorBoxFunction show) { errorBox_ = std::move(show); }
    // Asked while a connect waits: true gives the connect up at once.
    void SetCancelFunction(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    // --- the TCP client
    const QString& RemoteHost() const { return remoteHost_; }
    void SetRemoteHost(const QString& host);  // a new host closes the current connection
    const QString& RemotePort() const { return remotePort_; }
    void SetRemotePort(const QString& port) { remotePort_ = port; }
    bool Connected() const { return socket_.Connected(); }
    // Why the last connect failed, in a few words: "name not found", "connection refused",
    // "no answer in 20 s"; empty after a connect that succeeded.
    QString ConnectFailure() const;
    void Close();

    // --- operations
    // Closes the link, connects again and sets Enable to the outcome. With showError, a failed
    // connect shows the connection-failure box. Throws ConversionError for a bad port text.
    bool Reconnect(bool showError);
    // One receive step that never waits for input: reads what is waiting, ends an exchange whose
    // time is up, sends a heartbeat when the link is idle and the minute has changed.
    void Poll();
    // Each waits for quiet input, then sends; a link that is not connected sends nothing.
    void SendPacket(const ByteString& payload);
    void SendPacket(const ByteString& payload, int timeoutMs);
    // A long frame of the first `length` bytes of `data`, awaited for 4000 ms.
    void SendBlock(const std::array<std::uint8_t, kFrameBufferSize>& data, std::uint16_t length);
    void SendLock(bool locked);
    void SendHeartbeat();
    // The clock packet; with `withLock` between a lock and an unlock.
    void SetClock(bool withLock);
    ByteString BuildClockPayload() const;

    // Sleeps on the socket until input arrives or the link has something due (a reply's
    // time-out), for at most `maxMs`. Returns at once when input is already waiting.
    void WaitForActivity(int maxMs);

    // --- clock and log records
    std::uint16_t ReplyWord(int offset) const { return cardlink::ReplyWord(FrameBuffer(), offset); }
    bool SlotValid(int slot) const { return cardlink::SlotValid(FrameBuffer(), slot); }
    bool DecodeSlot(int slot, TLogRecord& rec) const {
        return cardlink::DecodeSlot(FrameBuffer(), slot, rec);
    }

    // The last completed reply, or the bytes of the frame arriving now.
    const std::uint8_t* FrameBuffer() const { return core_.FrameBuffer(); }
    int FrameLength() const { return core_.FrameLength(); }

    // The error report: sets Backout and shows "Error: " + Desc. Nothing calls it.
    void ReportError();

  private:
    void Queue(const LinkRequest& request);
    void SendQueued();
    void WriteOutput();
    void DeliverEvents();
    void ReadWaitingInput();
    // Waits for input on the socket; a link whose reader has gone waits the time out.
    bool WaitForInput(int timeoutMs);
    int MsUntilDue(int maxMs) const;
    TDateTime Now() const { return clock_ ? clock_() : cardlink::Now(); }
    void ShowErrorBox(const QString& text) const;

    TCardCodeEvent onCardCode_;
    TBypassEvent onBypass_;
    TPowerupEvent onPowerup_;
    bool enable_ = false;
    QString desc_;
    ClockRule clockRule_ = ClockRule::ComputerTime;
    TDateTime offset_ = 0;
    bool ahead_ = false;
    ClockFunction clock_;
    ErrorBoxFunction errorBox_;
    std::function<bool()> cancelled_;

    QString remoteHost_;
    QString remotePort_;
    TcpClient socket_;
    LinkCore core_;
    std::array<std::uint8_t, kFrameBufferSize> readBuffer_{};
};

// The reply readers of logrecord.h on the frame that ended the reader's last exchange.
inline std::optional<CapacityReading> ReadCapacity(const TReader& reader) {
    return ReadCapacity(reader.FrameBuffer(), reader.FrameLength());
}
inline bool HoldsLogPage(const TReader& reader) {
    return HoldsLogPage(reader.FrameLength());
}

}  // namespace cardlink
