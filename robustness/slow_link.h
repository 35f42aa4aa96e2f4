#pragma once

// A slow, lossy link between two hosts on one machine, for tests that run a program and the
// reader simulator on either side of it. Each side is a network namespace of its own with one
// tap on a switch of its own; a wirefilter joins the two switches and delays and drops packets
// in each direction. The kernel's own queueing disciplines are not needed.
//
// The namespaces have no names: each is held only by the processes in it and by this object,
// and every process of the link (and any child started through Into) is killed by the kernel
// when the test process dies. A test killed half way leaves no namespace, tap or switch behind.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <array>
#include <functional>
#include <memory>

namespace robustness {

class SlowLink {
  public:
    enum class Side { Readers, Site };

    // Each way, so the round trip is twice the delay.
    struct Shape {
        int oneWayDelayMs = 150;
        double lossPercent = 2.0;  // of the packets in each direction
    };

    SlowLink() = default;
    ~SlowLink() { Stop(); }
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    // Why this machine cannot build the link (not root, no tap device or network namespace can
    // be made, a program missing), or empty when it can.
    static QString Missing();

    // Builds the link; false with Error() saying why.
    bool Start(const Shape& shape);
    void Stop();
    const QString& Error() const { return error_; }

    // The side's address on the link.
    static QString Address(Side side);

    // A child process modifier (SimProcess, SiteFixture, QProcess) that puts the child into the
    // side's namespace and has it killed when this process dies. Valid while the link is up.
    std::function<void()> Into(Side side) const;

    // The readers' side drops every packet that comes or goes on the link until Restore: the
    // link goes dark, with nothing refused or reset.
    bool Cut();
    bool Restore();
    bool IsCut() const { return cut_; }

  private:
    // Runs a short command in the side's namespace with `input` on its stdin.
    bool RunIn(Side side, const QString& program, const QStringList& arguments,
               const QByteArray& input = {});
    bool StartSwitch(Side side);
    bool StartWire(const Shape& shape);
    QString SocketOf(Side side) const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::array<std::unique_ptr<QProcess>, 2> switches_;
    std::unique_ptr<QProcess> wire_;
    std::array<int, 2> namespaces_{-1, -1};  // open /proc/PID/ns/net of each side
    bool cut_ = false;
    QString error_;
};

}  // namespace robustness
