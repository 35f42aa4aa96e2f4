#include "downloadreport.h"

namespace logharvest {

namespace {

QString FateText(DownloadReport::LogFate fate) {
    switch (fate) {
        case DownloadReport::LogFate::Cleared:
            return QStringLiteral("log cleared");
        case DownloadReport::LogFate::Unknown:
            // The clear went out but its answer did not come back: the reader may have done it.
            return QStringLiteral("log state unknown");
        case DownloadReport::LogFate::Kept:
            break;
    }
    return QStringLiteral("log kept");
}

}  // namespace

void DownloadReport::Finish(LogFate fate) {
    stopped_ = false;
    fate_ = fate;
}

void DownloadReport::Stop(const QString& reason, LogFate fate) {
    stopped_ = true;
    reason_ = reason;
    fate_ = fate;
}

void DownloadReport::AddDetail(const QString& detail) {
    if (!detail.isEmpty()) details_ << detail;
}

QString DownloadReport::Text() const {
    QStringList parts;
    // A stopped download shows its reason in place of the counts, so records stored before the
    // stop are told only by Stored().
    if (stopped_) {
        parts << reason_;
    } else {
        parts << QStringLiteral("%1 stored").arg(stored_)
              << QStringLiteral("%1 duplicates").arg(duplicates_)
              << QStringLiteral("%1 invalid").arg(invalid_);
    }
    parts << FateText(fate_);
    parts << notes_;
    if (leftLocked_) parts << QStringLiteral("reader left locked");
    return host_ + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

}  // namespace logharvest
