#include "runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace site {

namespace {

// Every member of the site's group runs the programs, so a new lock file is theirs to write
// whatever the creating process's umask.
constexpr mode_t kLockFileMode = 0664;

// Never through a symbolic link, so that a run as root cannot be made to truncate some other
// file; non-blocking so that a FIFO put in the file's place cannot hang the run.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Not an errno value: the path names something other than a plain file.
constexpr int kNotRegularFile = -1;

struct LockFile {
    int fd = -1;
    int error = 0;
};

LockFile CreateLockFile(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, kLockFileMode);
    if (fd < 0) return {-1, errno};
    // We own the file just made, so this cannot be refused; it only puts back what the umask
    // took away.
    [[maybe_unused]] const int changed = ::fchmod(fd, kLockFileMode);
    return {fd, 0};
}

// An existing file: written by whoever may, but a lock on a read-only descriptor excludes
// other runs just as well, so a file left by another user (a run by hand as root) does not
// stop the site.
LockFile OpenExistingLockFile(const QByteArray& path) {
    int fd = ::open(path.constData(), O_RDWR | kOpenFlags);
    if (fd >= 0) return {fd, 0};
    if (errno == ENOENT) return {-1, ENOENT};
    fd = ::open(path.constData(), O_RDONLY | kOpenFlags);
    if (fd >= 0) return {fd, 0};
    return {-1, errno};
}

LockFile OpenLockFile(const QByteArray& path) {
    LockFile file;
    // The file may appear or vanish between the two tries (another run creating it, someone
    // removing it), hence a few rounds.
    for (int round = 0; round < 3; ++round) {
        file = CreateLockFile(path);
        if (file.fd >= 0 || file.error != EEXIST) return file;
        file = OpenExistingLockFile(path);
        if (file.fd >= 0 || file.error != ENOENT) return file;
    }
    return file;
}

// A directory or a device in the lock file's place would take the lock or hang the holder
// text without being a lock file.
int PlainFileError(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) return kNotRegularFile;
    return 0;
}

QString Describe(const char* what, const QByteArray& path, int error) {
    const QString reason = error == kNotRegularFile ? QStringLiteral("not a regular file")
                                                    : QString::fromLocal8Bit(std::strerror(error));
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), QString::fromLocal8Bit(path), reason);
}

}  // namespace

SiteRunLock::~SiteRunLock() {
    Release();
}

QString SiteRunLock::ResolvedPath(const QString& databasePath) {
    const QFileInfo file(databasePath);
    if (QString resolved = file.canonicalFilePath(); !resolved.isEmpty()) return resolved;
    // A file not made yet: its folder still has one real path, and the name goes beside it.
    if (const QString folder = file.absoluteDir().canonicalPath(); !folder.isEmpty()) {
        return folder + QLatin1Char('/') + file.fileName();
    }
    return QDir::cleanPath(file.absoluteFilePath());
}

QString SiteRunLock::LockFilePath(const QString& databasePath, const QString& suffix) {
    return ResolvedPath(databasePath) + suffix;
}

SiteRunLock::Outcome SiteRunLock::TryAcquire(const QString& databasePath, const QString& holder,
                                              const QString& suffix) {
    Release();
    lockedPath_ = ResolvedPath(databasePath);
    const QByteArray path = QFile::encodeName(lockedPath_ + suffix);
    const LockFile file = OpenLockFile(path);
    if (file.fd < 0) {
        heldBy_ = Describe("cannot open", path, file.error);
        return Outcome::Unavailable;
    }
    const int fd = file.fd;
    if (const int error = PlainFileError(fd); error != 0) {
        heldBy_ = Describe("cannot open", path, error);
        ::close(fd);
        return Outcome::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        if (lockError != EWOULDBLOCK) {
            heldBy_ = Describe("cannot lock", path, lockError);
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
    // The holder text is a courtesy for whoever finds the site busy; the lock is what counts.
    // On a descriptor opened read-only both calls fail, and the text of an earlier run stays.
    const QByteArray line = holder.toUtf8() + '\n';
    if (::ftruncate(fd, 0) == 0) {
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

}  // namespace site
