/*
 * Keeps two runs off one site database by an exclusive flock on a file beside it. TryAcquire does
 * not wait for the lock: it returns holding it, or leaves the reason in heldBy_. The lock lives as
 * long as the descriptor in fd_ stays open, so the kernel also drops it when the process dies.
 */
#include "runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QDateTime>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace batch {

SiteRunLock::~SiteRunLock() {
    Release();
}

SiteRunLock::Outcome SiteRunLock::TryAcquire(const QString& databasePath, const QString& holder) {
    // flock treats two opens of a file as strangers, so a lock still held by this object would
    // make its own next attempt fail.
    Release();
    const QByteArray path = QFile::encodeName(databasePath + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int openError = errno;
        heldBy_ = QStringLiteral("cannot open %1: %2")
                      .arg(QString::fromLocal8Bit(path),
                           QString::fromLocal8Bit(std::strerror(openError)));
        return Outcome::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        // Only EWOULDBLOCK means that another holder has the lock; other errors say nothing about
        // a run.
        if (lockError != EWOULDBLOCK) {
            heldBy_ = QStringLiteral("cannot lock %1: %2")
                          .arg(QString::fromLocal8Bit(path),
                               QString::fromLocal8Bit(std::strerror(lockError)));
            ::close(fd);
            return Outcome::Unavailable;
        }
        char text[512] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        heldBy_ = n > 0 ? QString::fromUtf8(text, static_cast<int>(n)).trimmed()
                        : QStringLiteral("another run");
        ::close(fd);
        return Outcome::HeldElsewhere;
    }
    const QByteArray line = holder.toUtf8() + '\n';
    // Written only under the lock, so a loser cannot overwrite the holder's line. Truncating first
    // leaves no tail of a longer old line.
    if (::ftruncate(fd, 0) == 0) {
        // The holder text is a courtesy for whoever finds the site busy; the lock is what counts.
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, line.constData(), line.size(), 0);
    }
    fd_ = fd;
    heldBy_.clear();
    return Outcome::Acquired;
}

void SiteRunLock::Release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

QString SiteRunLock::DescribeThisRun(const QString& program) {
    return QStringLiteral("%1 (pid %2, started %3)")
        .arg(program)
        .arg(::getpid())
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

}  // namespace batch
