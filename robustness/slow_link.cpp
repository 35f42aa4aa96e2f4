/*
 * Builds a delayed, lossy network link on one machine from child processes: a switch in a network
 * namespace for either side, and a wire that joins the two. Start brings up both switches, then
 * the wire, and unwinds through Stop if a step fails. The namespace descriptors opened in
 * StartSwitch tie the rest together: Into hands one to ChildSetup, which moves a child into that
 * side before exec, and RunIn takes the same route for ip and nft. Cut therefore needs a started
 * link, while Missing is a separate probe that can run before any of this.
 */
#include "slow_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <cstring>

namespace robustness {

namespace {

constexpr const char* kTap = "tap0";

// The slot of a side in both switches_ and namespaces_, so the two arrays must keep the same
// order.
int Index(SlowLink::Side side) {
    return side == SlowLink::Side::Readers ? 0 : 1;
}

const char* Name(SlowLink::Side side) {
    return side == SlowLink::Side::Readers ? "readers" : "site";
}

// Fixed rather than random, because StartSwitch writes the peer's address into the neighbour
// table, for the readers even before the site's switch exists.
QString MacOf(SlowLink::Side side) {
    return side == SlowLink::Side::Readers ? QStringLiteral("02:00:00:00:18:01")
                                           : QStringLiteral("02:00:00:00:18:02");
}

SlowLink::Side Other(SlowLink::Side side) {
    return side == SlowLink::Side::Readers ? SlowLink::Side::Site : SlowLink::Side::Readers;
}

// The program on PATH, or in the system folders that a root shell has and a test's PATH may
// lack.
QString Tool(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty()) {
        path = QStandardPaths::findExecutable(
            name,
            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
    }
    return path;
}

// Between fork and exec: the child dies with this process, and with `netns` >= 0 enters that
// namespace, with `netns` == kNewNamespace gets a new one. Only system calls here.
constexpr int kNewNamespace = -2;
// The parent's pid is passed in because it must be read before the fork; in the child getpid would
// give the child itself. With `netns` -1 neither branch runs and the child stays in this process's
// namespace, as the wire does.
std::function<void()> ChildSetup(pid_t parent, int netns) {
    return [parent, netns] {
        // The parent may have died before the death signal was asked for.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        if (netns == kNewNamespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
        if (netns >= 0 && ::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
    };
}

ino_t NamespaceInode(const char* path) {
    struct stat st {};
    // Two processes are in the same network namespace when these inode numbers match; 0 means the
    // path could not be read.
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

QString SlowLink::Missing() {
    if (::geteuid() != 0) return QStringLiteral("not root");
    for (const char* tool : {"vde_switch", "wirefilter", "ip", "nft"}) {
        if (Tool(QString::fromLatin1(tool)).isEmpty()) {
            return QStringLiteral("%1 is missing (scripts/setup installs it)").arg(tool);
        }
    }
    // What a switch does on its side, tried in a child of its own: a new namespace, and a tap
    // in it that goes with the child.
    const pid_t child = ::fork();
    if (child < 0) return QStringLiteral("cannot fork");
    if (child == 0) {
        // Unsharing comes before the tap is made, so the name cannot clash with a tap0 the machine
        // already has.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
        const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun < 0) ::_exit(2);
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        // The request is zeroed and one byte is held back, so the name always ends in a null.
        std::strncpy(request.ifr_name, kTap, IFNAMSIZ - 1);
        ::_exit(::ioctl(tun, TUNSETIFF, &request) == 0 ? 0 : 3);
    }
    int status = 0;
    // A signal can interrupt the wait; asking again keeps the child from staying a zombie and
    // `status` from being read unset.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return QStringLiteral("the namespace probe died");
    // The codes are those of the child above: 1 for unshare, 2 for opening the tun device, 3 for
    // the ioctl.
    switch (WEXITSTATUS(status)) {
        case 0:
            return {};
        case 1:
            return QStringLiteral("network namespaces cannot be made here");
        case 2:
            return QStringLiteral("/dev/net/tun cannot be opened");
        default:
            return QStringLiteral("no tap device can be made here");
    }
}

QString SlowLink::Address(Side side) {
    return side == Side::Readers ? QStringLiteral("198.18.0.1") : QStringLiteral("198.18.0.2");
}

std::function<void()> SlowLink::Into(Side side) const {
    return ChildSetup(::getpid(), namespaces_[static_cast<std::size_t>(Index(side))]);
}

QString SlowLink::SocketOf(Side side) const {
    return dir_->filePath(QString::fromLatin1(Name(side)));
}

bool SlowLink::RunIn(Side side, const QString& program, const QStringList& arguments,
                     const QByteArray& input) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setChildProcessModifier(Into(side));
    process.start(Tool(program), arguments);
    if (process.waitForStarted(10000)) {
        process.write(input);
        // Both ip -batch - and nft -f - read to the end of stdin, so without this close they would
        // wait until the timeout.
        process.closeWriteChannel();
    }
    const bool ran = process.waitForFinished(10000);
    if (!ran) process.kill();
    if (ran && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        return true;
    }
    const QString said = QString::fromLocal8Bit(process.readAll()).trimmed();
    // The tool's own words are preferred, stderr included since the channels are merged; Qt's
    // error text stands in when it printed nothing, for example when it never started.
    error_ = QStringLiteral("%1 %2 on the %3 side: %4")
                 .arg(program, arguments.join(QLatin1Char(' ')), QString::fromLatin1(Name(side)),
                      said.isEmpty() ? process.errorString() : said);
    return false;
}

bool SlowLink::StartSwitch(Side side) {
    const std::size_t k = static_cast<std::size_t>(Index(side));
    auto& process = switches_[k];
    process = std::make_unique<QProcess>();
    // Its console reads stdin: the pipe stays open until Stop, and its end stops the switch.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setChildProcessModifier(ChildSetup(::getpid(), kNewNamespace));
    process->start(Tool(QStringLiteral("vde_switch")),
                   {QStringLiteral("--tap"), QString::fromLatin1(kTap), QStringLiteral("--sock"),
                    SocketOf(side)});
    if (!process->waitForStarted(10000)) {
        error_ = QStringLiteral("vde_switch: ") + process->errorString();
        return false;
    }
    // Once waitForStarted succeeds the child has passed exec, so its setup has already run and
    // this path names the new namespace.
    const QByteArray nsPath = "/proc/" + QByteArray::number(process->processId()) + "/ns/net";
    // The open descriptor is what later children pass to setns, and it keeps the namespace alive.
    // Close-on-exec still lets the setup code use it, but stops the started programs from holding
    // it.
    namespaces_[k] = ::open(nsPath.constData(), O_RDONLY | O_CLOEXEC);
    if (namespaces_[k] < 0 || NamespaceInode(nsPath) == NamespaceInode("/proc/self/ns/net")) {
        error_ = QStringLiteral("the %1 switch has no namespace of its own").arg(Name(side));
        return false;
    }
    // Ready once it listens and its tap is there.
    const QDeadlineTimer deadline(10000);
    while (!QFileInfo::exists(SocketOf(side) + QStringLiteral("/ctl"))) {
        if (process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            error_ = QStringLiteral("the %1 switch did not start: %2")
                         .arg(Name(side), QString::fromLocal8Bit(process->readAllStandardError()));
            return false;
        }
        QThread::msleep(10);
    }
    const Side other = Other(side);
    const QString script =
        QStringLiteral(
            "link set dev lo up\n"
            "link set dev %1 address %2 up\n"
            "address add %3/24 dev %1\n"
            // No address resolution over a lossy wire: a lost reply would stall a connection.
            "neighbour replace %4 lladdr %5 dev %1 nud permanent\n")
            .arg(QString::fromLatin1(kTap), MacOf(side), Address(side), Address(other),
                 MacOf(other));
    return RunIn(side, QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")},
                 script.toLatin1());
}

bool SlowLink::StartWire(const Shape& shape) {
    wire_ = std::make_unique<QProcess>();
    wire_->setProcessChannelMode(QProcess::MergedChannels);
    // The wire needs neither namespace: it reaches the switches through socket paths in the file
    // system, which network namespaces do not separate.
    wire_->setChildProcessModifier(ChildSetup(::getpid(), -1));
    wire_->start(Tool(QStringLiteral("wirefilter")),
                 {QStringLiteral("--vde-plug"),
                  SocketOf(Side::Readers) + QLatin1Char(':') + SocketOf(Side::Site),
                  QStringLiteral("--delay"), QString::number(shape.oneWayDelayMs),
                  QStringLiteral("--loss"), QString::number(shape.lossPercent)});
    // It says "starting" once it holds both switches' plugs.
    QByteArray said;
    const QDeadlineTimer deadline(10000);
    while (!said.contains("starting")) {
        if (wire_->state() == QProcess::NotRunning || deadline.hasExpired()) {
            error_ = QStringLiteral("wirefilter did not start: ") + QString::fromLocal8Bit(said);
            return false;
        }
        wire_->waitForReadyRead(100);
        // Output is gathered across reads, since the word may arrive in pieces, and it doubles as
        // the error text.
        said += wire_->readAll();
    }
    return true;
}

bool SlowLink::Start(const Shape& shape) {
    Stop();
    error_.clear();
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    // The order matters: the wire plugs into both switches' sockets, so they must be listening
    // first.
    if (!StartSwitch(Side::Readers) || !StartSwitch(Side::Site) || !StartWire(shape)) {
        const QString why = error_;
        Stop();
        error_ = why;
        return false;
    }
    return true;
}

bool SlowLink::Cut() {
    // The rules match the tap by name in both directions, so loopback in the readers' namespace
    // still works and the site's side is untouched.
    const QByteArray rules = QByteArrayLiteral(
                                 "table inet dark {\n"
                                 "  chain in { type filter hook input priority 0; iifname \"") +
                             kTap +
                             "\" drop; }\n"
                             "  chain out { type filter hook output priority 0; oifname \"" +
                             kTap + "\" drop; }\n}\n";
    cut_ = RunIn(Side::Readers, QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")},
                 rules);
    return cut_;
}

bool SlowLink::Restore() {
    if (!cut_) return true;
    // If the delete fails cut_ stays true, so a later Restore tries again instead of returning
    // early.
    cut_ = !RunIn(Side::Readers, QStringLiteral("nft"),
                  {QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                   QStringLiteral("dark")});
    return !cut_;
}

void SlowLink::Stop() {
    // The end of stdin stops a switch and the wire; a kill makes sure.
    const auto end = [](std::unique_ptr<QProcess>& process) {
        if (!process) return;
        if (process->state() != QProcess::NotRunning) {
            process->closeWriteChannel();
            if (!process->waitForFinished(2000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
        process.reset();
    };
    // The wire goes before the switches it is plugged into, and the folder with their sockets goes
    // last.
    end(wire_);
    for (auto& process : switches_) end(process);
    for (int& fd : namespaces_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    cut_ = false;
    dir_.reset();
}

}  // namespace robustness
