#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <memory>

#include "sitefeed/config.h"
#include "sitefeed/sender.h"

class QNetworkReply;

namespace sitefeed {

// "sha256=HEX": the HMAC-SHA256 of `body` under `key`, as X-Feed-Signature carries it.
QByteArray Signature(const QByteArray& key, const QByteArray& body);

// A webhook: each batch one POST of a JSON array, signed, with an id that is the same however
// often the batch is sent. TLS is verified against the system's CAs, or the destination's
// ca-file. The answer decides (JudgeHttpAnswer); a connection that fails, a failed handshake
// and a time-out mean trying again. Qt's network access is asynchronous: nothing waits.
class Webhook : public Sender {
  public:
    // Raises ConfigError when the ca-file holds no certificate.
    Webhook(const DestinationConfig& config, QByteArray secret);
    ~Webhook() override;

    void Send(const Batch& batch, std::function<void(const SendResult&)> done) override;
    void Abort() override;
    bool Up() const override { return up_; }

  private:
    SendResult Judge(QNetworkReply& reply) const;

    QUrl url_;
    QString shown_;
    QByteArray secret_;
    int timeoutMs_;
    std::optional<QSslConfiguration> tls_;
    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    bool up_ = true;
};

}  // namespace sitefeed
