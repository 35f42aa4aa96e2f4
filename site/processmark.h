#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>
#include <functional>
#include <optional>

namespace site {

// What a holder of rows in the site (a run's claims and its history, a watch's rows) writes
// beside its host name and pid so that a later process of the same pid is never taken for it:
// the computer, its boot, the pid namespace and the moment the process started. Where these
// say that a holder of this host has ended, what it held is free at once instead of after its
// lease; where they cannot say (another host, another pid namespace, an older row without a
// mark), nothing is concluded.
struct ProcessMark {
    QString machine;         // the computer, the same across its boots; may be empty
    QString boot;            // this boot of its kernel
    QString pidNamespace;    // the namespace the pid counts in
    quint64 startTicks = 0;  // when the process started, in clock ticks since the boot

    // "machine=... boot=... pidns=... start=...": one text column.
    QString Text() const;
    // Nothing for a text that is not a whole mark.
    static std::optional<ProcessMark> Parse(const QString& text);
};

// What this host can see of one of its pids.
struct PidSeen {
    // Ended: a zombie, waiting for its parent, which holds and does nothing.
    enum class State {
        None,    // no process has that pid
        Hidden,  // one has, but its start cannot be read (another user's, under hidepid)
        Running,
        Ended,
    };
    State state = State::None;
    quint64 startTicks = 0;  // Running and Ended
};

// What became of the process that wrote a mark.
enum class ProcessFate {
    Running,
    Gone,     // it ran on this host and ended, or its pid now belongs to a later process
    Unknown,  // nothing can be told from here
};

// The mark of process `pid` of this host now, as it would write it; none where the system
// does not tell it.
std::optional<ProcessMark> MarkOfProcess(qint64 pid);
// This process's, as its rows carry it; empty where the system does not tell it.
QString ThisProcessMark();

// What this host knows of itself, to judge a holder by: its host name as claims name their
// host, its own mark, and a look at one of its pids.
struct HostView {
    QString host;
    ProcessMark here;
    std::function<PidSeen(qint64 pid)> see;
};
// This host's view, read from the system.
HostView ThisHost();

// What became of process `pid` of `host`, which wrote `mark`. Gone only when it is certain:
// the host is this one by name and by computer, and either the computer has booted since or,
// in the same boot and pid namespace, no process of that pid runs that started when it did.
ProcessFate FateOf(const HostView& view, const QString& host, qint64 pid, const QString& mark);

// The same for the values of a row (host, pid, mark) as this host sees it now: whether that
// process of this host is gone, so that what it held is free.
bool ProcessGone(const QVariant& host, const QVariant& pid, const QVariant& mark);

}  // namespace site
