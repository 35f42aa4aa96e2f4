/*
 * Tells a process from a later one with the same pid, by marks read from /proc and the machine id.
 * On the writing side ThisProcessMark turns the mark of MarkOfProcess into text; on the judging
 * side ProcessGone hands a row's values to FateOf, which parses that text and compares it with
 * this host's view. FateOf goes from wide to narrow: host name, boot, pid namespace, then the pid
 * and its start. What cannot be read ends as Unknown, not as Gone.
 */
#include "processmark.h"

#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <QSysInfo>
#include <cerrno>

namespace site {

namespace {

QString FirstLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(file.readLine()).trimmed();
}

QString MachineId() {
    // Debian keeps it in one place or the other; a container may have neither.
    const QString id = FirstLine(QStringLiteral("/etc/machine-id"));
    return id.isEmpty() ? FirstLine(QStringLiteral("/var/lib/dbus/machine-id")) : id;
}

QString PidNamespaceOf(qint64 pid) {
    const QByteArray path = QStringLiteral("/proc/%1/ns/pid").arg(pid).toLatin1();
    char target[128];
    const ssize_t length = ::readlink(path.constData(), target, sizeof target - 1);
    if (length <= 0) return {};
    // readlink writes no closing zero, so the length must go along.
    return QString::fromLatin1(target, static_cast<qsizetype>(length));
}

// /proc/PID/stat: the command's name in parentheses (which may hold spaces and parentheses
// itself), then the state and, 20 fields on, the start in clock ticks since the boot.
PidSeen ReadStat(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        // Unseen is not gone: /proc may hide other users' processes, the signal call does not.
        if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) return {};
        // Signal 0 only tests the pid: success, or a refusal for lack of rights, means that a
        // process is there.
        return {PidSeen::State::Hidden, 0};
    }
    const QByteArray stat = file.readAll();
    // The last parenthesis ends the name: in "7 (a) b) S 1" the fields then begin at S, not at b.
    const qsizetype name = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(name + 1).simplified().split(' ');
    bool ok = false;
    // The state is field 3 of the line and now has index 0, so the start, field 22, has index 19.
    // A line cut short leaves ok false and gives Hidden, not a start of 0.
    const quint64 start = fields.size() > 19 ? fields[19].toULongLong(&ok) : 0;
    if (name < 0 || !ok) return {PidSeen::State::Hidden, 0};
    // A zombie keeps its /proc entry until its parent collects it, so a readable file alone does
    // not mean running.
    const bool ended = fields[0] == "Z" || fields[0] == "X";
    return {ended ? PidSeen::State::Ended : PidSeen::State::Running, start};
}

const ProcessMark& Here() {
    // Read once, as a process keeps its mark. A failed read leaves a blank mark, whose empty boot
    // makes FateOf answer Unknown.
    static const ProcessMark here = MarkOfProcess(::getpid()).value_or(ProcessMark{});
    return here;
}

}  // namespace

QString ProcessMark::Text() const {
    return QStringLiteral("machine=%1 boot=%2 pidns=%3 start=%4")
        .arg(machine, boot, pidNamespace)
        .arg(startTicks);
}

std::optional<ProcessMark> ProcessMark::Parse(const QString& text) {
    ProcessMark mark;
    bool started = false;
    for (const QString& part : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        if (equals < 0) return std::nullopt;
        const QString key = part.left(equals);
        const QString value = part.mid(equals + 1);
        if (key == QLatin1String("machine")) {
            mark.machine = value;
        } else if (key == QLatin1String("boot")) {
            mark.boot = value;
        } else if (key == QLatin1String("pidns")) {
            mark.pidNamespace = value;
        } else if (key == QLatin1String("start")) {
            mark.startTicks = value.toULongLong(&started);
        }
    }
    // The machine may be empty, since MachineId can find none. The start is judged by whether it
    // parsed, not by its value; unknown keys are passed over.
    if (mark.boot.isEmpty() || mark.pidNamespace.isEmpty() || !started) return std::nullopt;
    return mark;
}

std::optional<ProcessMark> MarkOfProcess(qint64 pid) {
    if (pid <= 0) return std::nullopt;
    const PidSeen seen = ReadStat(pid);
    if (seen.state != PidSeen::State::Running) return std::nullopt;
    ProcessMark mark{MachineId(), FirstLine(QStringLiteral("/proc/sys/kernel/random/boot_id")),
                     PidNamespaceOf(pid), seen.startTicks};
    if (mark.boot.isEmpty() || mark.pidNamespace.isEmpty()) return std::nullopt;
    return mark;
}

QString ThisProcessMark() {
    static const QString text = [] {
        const std::optional<ProcessMark> mark = MarkOfProcess(::getpid());
        return mark ? mark->Text() : QString();
    }();
    return text;
}

HostView ThisHost() {
    return {QSysInfo::machineHostName(), Here(), ReadStat};
}

ProcessFate FateOf(const HostView& view, const QString& host, qint64 pid, const QString& mark) {
    if (pid <= 0 || host.isEmpty() || host != view.host || view.here.boot.isEmpty()) {
        return ProcessFate::Unknown;
    }
    const std::optional<ProcessMark> then = ProcessMark::Parse(mark);
    if (!then) return ProcessFate::Unknown;
    if (then->boot != view.here.boot) {
        // Booted since, where the computer is known to be this one; another computer of the
        // same name (or a container of another) keeps its own processes.
        const bool sameMachine = !then->machine.isEmpty() && then->machine == view.here.machine;
        return sameMachine ? ProcessFate::Gone : ProcessFate::Unknown;
    }
    // Another container's processes are out of sight, whatever their pids.
    if (then->pidNamespace != view.here.pidNamespace) return ProcessFate::Unknown;
    // Looked up only now: a pid and its start ticks compare only within one boot and one
    // namespace.
    const PidSeen seen = view.see(pid);
    switch (seen.state) {
        case PidSeen::State::None:
        case PidSeen::State::Ended:
            return ProcessFate::Gone;
        case PidSeen::State::Hidden:
            return ProcessFate::Unknown;
        case PidSeen::State::Running:
            break;
    }
    // With a mark of start 9000, a process now under that pid with start 12000 is a later one, so
    // the writer is Gone; with 9000 it is the writer itself.
    return seen.startTicks == then->startTicks ? ProcessFate::Running : ProcessFate::Gone;
}

bool ProcessGone(const QVariant& host, const QVariant& pid, const QVariant& mark) {
    // False covers both running and unknown, so a row without a full set of values keeps what it
    // holds.
    if (host.isNull() || pid.isNull() || mark.isNull()) return false;
    bool ok = false;
    const qint64 number = pid.toLongLong(&ok);
    if (!ok) return false;
    return FateOf(ThisHost(), host.toString(), number, mark.toString()) == ProcessFate::Gone;
}

}  // namespace site
