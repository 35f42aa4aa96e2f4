#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <string>

namespace site::testing {

// A file or a directory that no write reaches while this lives, not even root's: the tests run
// as root, whom no file mode stops. It is marked immutable, which binds every user; where the
// file system or this process may not set that mark, a user other than root is held off by the
// mode bits instead, and root by nothing, which Made() tells. The destructor undoes it, so
// declare it after the fixture that removes the directory.
class ReadOnlyPath {
  public:
    explicit ReadOnlyPath(const QString& path) : path_(QFile::encodeName(path).toStdString()) {
        struct stat status {};
        if (::stat(path_.c_str(), &status) != 0) {
            trouble_ = "cannot stat " + path_ + ": " + std::strerror(errno);
            return;
        }
        isDirectory_ = S_ISDIR(status.st_mode);
        mode_ = status.st_mode & 07777;
        const int markError = SetImmutable(true);
        if (markError == 0) {
            how_ = How::Immutable;
            return;
        }
        if (::geteuid() == 0) {
            trouble_ = "cannot mark " + path_ + " immutable as root (" + std::strerror(markError) +
                       "), and no file mode binds root";
            return;
        }
        if (::chmod(path_.c_str(), mode_ & ~mode_t{0222}) == 0) {
            how_ = How::Mode;
        } else {
            trouble_ = "cannot change the mode of " + path_ + ": " + std::strerror(errno);
        }
    }

    ~ReadOnlyPath() {
        if (how_ == How::Immutable) SetImmutable(false);
        if (how_ == How::Mode) ::chmod(path_.c_str(), mode_);
    }

    ReadOnlyPath(const ReadOnlyPath&) = delete;
    ReadOnlyPath& operator=(const ReadOnlyPath&) = delete;

    bool Made() const { return how_ != How::None; }
    // Why it could not be made, for a skip.
    const std::string& Trouble() const { return trouble_; }
    // What the system answers a write, as the programs say it: an immutable file refuses
    // everyone the operation, the mode bits refuse this user permission.
    QString Reason() const {
        return how_ == How::Immutable ? QStringLiteral("operation not permitted")
                                      : QStringLiteral("permission denied");
    }

  private:
    enum class How { None, Immutable, Mode };

    // 0, or the error number of the open or of the ioctl.
    int SetImmutable(bool on) const {
        const int fd = ::open(path_.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | (isDirectory_ ? O_DIRECTORY : 0));
        if (fd < 0) return errno;
        int flags = 0;
        int error = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            error = errno;
        } else {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
        }
        ::close(fd);
        return error;
    }

    std::string path_;
    bool isDirectory_ = false;
    mode_t mode_ = 0;
    How how_ = How::None;
    std::string trouble_;
};

}  // namespace site::testing
