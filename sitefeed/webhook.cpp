/*
 * Posts batches of feed items to an HTTP endpoint, one at a time, and turns each outcome into a
 * delivered, retry or refused result. Send builds the body, signs it and posts it; when the reply
 * finishes, Judge classifies it and the caller's callback gets the result. The reply_ pointer
 * marks the one request in flight, and a finished reply that no longer matches it is dropped
 * without a callback. Everything runs through Qt signals, so the thread needs a running event
 * loop.
 */
#include "webhook.h"

#include <sodium.h>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>

#include "shell/version.h"

namespace sitefeed {

namespace {

// What the dead letters keep of a refusal's body.
constexpr qsizetype kAnswerBytes = 1024;

}  // namespace

QByteArray Signature(const QByteArray& key, const QByteArray& body) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    // The init/update/final form takes a key of any length, where libsodium's one-shot call
    // expects exactly 32 bytes.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.constData()),
                                static_cast<std::size_t>(key.size()));
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.constData()),
                                  static_cast<unsigned long long>(body.size()));
    crypto_auth_hmacsha256_final(&state, mac);
    // The state is derived from the key, so it is wiped before the stack frame goes; the MAC
    // itself is sent anyway.
    sodium_memzero(&state, sizeof state);
    return QByteArrayLiteral("sha256=") +
           QByteArray(reinterpret_cast<const char*>(mac), sizeof mac).toHex();
}

Webhook::Webhook(const DestinationConfig& config, QByteArray secret)
    : url_(config.url), shown_(config.Shown()), secret_(std::move(secret)), timeoutMs_(config.timeoutMs) {
    if (!config.caFile.isEmpty()) {
        const QList<QSslCertificate> cas = QSslCertificate::fromPath(config.caFile);
        // The list is also empty when the path doesn't exist, so a mistyped path fails here rather
        // than at the first handshake.
        if (cas.isEmpty()) {
            throw ConfigError(QStringLiteral("destination %1: ca-file %2 holds no PEM certificate")
                                  .arg(config.name, config.caFile)
                                  .toStdString());
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // This replaces the CA list instead of adding to it: with a ca-file, the system's CAs no
        // longer count.
        tls.setCaCertificates(cas);
        tls_ = tls;
    }
    // A batch is answered or given up before the next is sent; connections are kept for the
    // next batch.
    network_.setAutoDeleteReplies(false);
}

Webhook::~Webhook() {
    Abort();
}

void Webhook::Send(const Batch& batch, std::function<void(const SendResult&)> done) {
    // A batch still in flight is given up here, and its callback is never called.
    Abort();
    // The same bytes are signed and posted; serialising twice could break the signature.
    const QByteArray body = BatchBody(batch.items);
    QNetworkRequest request(url_);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QByteArrayLiteral("sitefeed/") + QByteArray(shell::kSuiteVersion));
    request.setRawHeader("X-Feed-Signature", Signature(secret_, body));
    request.setRawHeader("X-Feed-Delivery", batch.deliveryId.toLatin1());
    request.setTransferTimeout(timeoutMs_);
    // A redirect would take the signed body elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (tls_) request.setSslConfiguration(*tls_);
    QNetworkReply* reply = network_.post(request, body);
    reply_ = reply;
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, done = std::move(done)] {
        reply->deleteLater();
        // Abort clears reply_ first, so an aborted reply ends here, already scheduled for
        // deletion.
        if (reply_ != reply) return;
        // Cleared before done runs, so that done may call Send again without aborting this reply.
        reply_ = nullptr;
        const SendResult result = Judge(*reply);
        // A refusal still counts as up, since the endpoint answered; a Retry counts as down, even
        // when it came with an HTTP status.
        up_ = result.kind != SendResult::Kind::Retry;
        done(result);
    });
}

void Webhook::Abort() {
    if (!reply_) return;
    QNetworkReply* reply = reply_;
    // abort() emits finished synchronously, so reply_ must be null by then or the handler would
    // report the abort as a time-out.
    reply_ = nullptr;
    reply->abort();
}

SendResult Webhook::Judge(QNetworkReply& reply) const {
    SendResult result;
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt also sets an error for 4xx and 5xx answers, so the status is looked at first; the error
    // code matters only when no status arrived.
    if (status.isValid()) {
        const int code = status.toInt();
        const HttpVerdict verdict = JudgeHttpAnswer(code, reply.rawHeader("Retry-After"),
                                                    QDateTime::currentDateTimeUtc());
        const QString phrase = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        result.reason = FailureReason::Http;
        result.status = code;
        switch (verdict.kind) {
            case HttpVerdict::Kind::Delivered:
                result.kind = SendResult::Kind::Delivered;
                return result;
            case HttpVerdict::Kind::Retry:
                result.kind = SendResult::Kind::Retry;
                result.retryAfterSeconds = verdict.retryAfterSeconds;
                result.error = QStringLiteral("%1 answers %2 %3: sent again later")
                                   .arg(shown_)
                                   .arg(code)
                                   .arg(phrase);
                return result;
            case HttpVerdict::Kind::Refused:
                result.kind = SendResult::Kind::Refused;
                result.answer = QString::fromUtf8(reply.read(kAnswerBytes));
                result.error = QStringLiteral("%1 answers %2 %3: the batch's items are dead letters")
                                   .arg(shown_)
                                   .arg(code)
                                   .arg(phrase);
                return result;
        }
    }
    result.kind = SendResult::Kind::Retry;
    switch (reply.error()) {
        case QNetworkReply::SslHandshakeFailedError:
            result.reason = FailureReason::Tls;
            break;
        case QNetworkReply::TimeoutError:
        // Qt reports an expired transfer timeout as a cancelled operation; Abort's own
        // cancellations never get this far.
        case QNetworkReply::OperationCanceledError:
            result.reason = FailureReason::Timeout;
            break;
        default:
            result.reason = FailureReason::Connect;
            break;
    }
    // 1500 ms reads as "1.5 s". Qt's error text can contain the full URL, which is swapped for the
    // display form.
    const QString why = result.reason == FailureReason::Timeout
                            ? QStringLiteral("no answer in %1 s").arg(timeoutMs_ / 1000.0)
                            : QString(reply.errorString()).replace(url_.toString(), shown_);
    result.error = QStringLiteral("%1: %2: sent again later").arg(shown_, why);
    return result;
}

}  // namespace sitefeed
