#pragma once

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <memory>
#include <vector>

#include "cardlink/receiver.h"
#include "faults.h"
#include "loggen.h"
#include "outbox.h"
#include "porthold.h"
#include "readerdevice.h"
#include "request.h"
#include "simconfig.h"

class QTcpSocket;

namespace readersim {

// A request as the reader received it, for the state file.
struct RequestRecord {
    int connection = 0;  // 1 for the first connection the reader accepted
    QDateTime time;
    Request request;
    RequestPlan::Serve outcome = RequestPlan::Serve::Answer;
};

// A frame of the reader's own as it went out, for the state file.
struct SentMessage {
    int connection = 0;
    QDateTime time;
    ByteString frame;
};

// One simulated reader on its own TCP port: accepts a connection (a new one replaces the one
// before), cuts request frames out of what arrives, lets the device carry them out, and sends
// the replies and its own messages, shaped by its fault switches.
class SimReader : public QObject {
    Q_OBJECT

  public:
    SimReader(int index, const ReaderConfig& config, std::vector<StoredEvent> initialLog,
              QObject* parent = nullptr);
    ~SimReader() override;

    bool Listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 Port() const { return port_; }
    QHostAddress Address() const { return address_; }
    int Index() const { return index_; }

    bool Connected() const;
    int ConnectionsAccepted() const { return connections_; }
    const std::vector<RequestRecord>& Requests() const { return requests_; }
    const std::vector<SentMessage>& Messages() const { return messages_; }
    ReaderDevice& Device() { return device_; }
    const ReaderDevice& Device() const { return device_; }
    const FaultSet& Faults() const { return plan_.Faults(); }

    // Sends a frame of the reader's own on the current connection; false when there is none.
    bool SendMessage(const ByteString& frame);
    bool SendMessage(const MessageSpec& spec);
    // Sends the messages configured to go out on SIGUSR2, in order; returns how many went out
    // (none without a connection).
    int SendSignalMessages();

  signals:
    // A connection was accepted or ended.
    void connectionChanged();

  private:
    void OnNewConnection();
    void OnReadyRead();
    void OnDisconnected();
    void OnFrame();
    void Reply(ByteString frame, const RequestPlan& plan);
    void DropConnection();
    void Restart();
    void StopListening(int forMs);
    void ListenAgain();
    void AppendLiveRecord();

    int index_;
    ReaderConfig config_;
    ReaderDevice device_;
    FaultPlan plan_;
    EventGenerator liveEvents_;
    QTcpServer server_;
    PortHold hold_;  // bound only for a reader that refuses at times
    QHostAddress address_;
    quint16 port_ = 0;
    QPointer<QTcpSocket> socket_;
    std::unique_ptr<Outbox> outbox_;
    cardlink::FrameReceiver receiver_;
    int connections_ = 0;
    std::vector<RequestRecord> requests_;
    std::vector<SentMessage> messages_;
    QTimer appendTimer_;
    QTimer restartTimer_;
    std::vector<std::unique_ptr<QTimer>> messageTimers_;
};

}  // namespace readersim
