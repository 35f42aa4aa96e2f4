#pragma once

#include <QString>

namespace site {

// Keeps two runs off the same site at once. The lock is an OS file lock on "<database>.lock"
// beside the site database, so it goes with the process however the process ends, a crash
// included, and a leftover file never blocks a later run. The file's text names the holder.
// The lock belongs to the file, not to the name it was given: the path is resolved first
// (symbolic links, "." and ".."), so that every spelling of one site takes the same lock.
// A hard link is a name of its own, which no resolution leads back to.
// Any user who may use the site may take the lock: a new file is made group-writable, and a
// file this user may not write (left by a run as another user) is locked read-only, in which
// case the holder text of the earlier run stays in it.
class SiteRunLock {
  public:
    SiteRunLock() = default;
    SiteRunLock(const SiteRunLock&) = delete;
    SiteRunLock& operator=(const SiteRunLock&) = delete;
    ~SiteRunLock();

    enum class Outcome {
        Acquired,
        HeldElsewhere,  // another run holds the site; HeldBy() says which, as that run wrote it
        Unavailable,    // the lock file cannot be opened; HeldBy() says why, naming the file
                        // ("cannot open /site/logs.mdb.lock: Permission denied")
    };

    // Takes the lock for this process without waiting and writes `holder` (who we are) into
    // the file when the file may be written. `suffix` names the lock beside the database: runs
    // take "<database>.lock", a watch "<database>.watch.lock".
    Outcome TryAcquire(const QString& databasePath, const QString& holder,
                       const QString& suffix = QStringLiteral(".lock"));
    void Release();
    bool Held() const { return fd_ >= 0; }
    const QString& HeldBy() const { return heldBy_; }
    // The database file whose lock the last TryAcquire asked for, resolved.
    const QString& LockedPath() const { return lockedPath_; }

    // The site file that `databasePath` names, with every symbolic link, "." and ".." resolved;
    // as an absolute path, resolved as far as it exists, when it does not exist (yet).
    static QString ResolvedPath(const QString& databasePath);
    // The lock file of the site file at `databasePath`: its resolved path with `suffix`.
    static QString LockFilePath(const QString& databasePath,
                                const QString& suffix = QStringLiteral(".lock"));

    // "PROGRAM (pid N, started YYYY-MM-DD HH:MM:SS)" for this process.
    static QString DescribeThisRun(const QString& program);

  private:
    int fd_ = -1;
    QString heldBy_;
    QString lockedPath_;
};

}  // namespace site
