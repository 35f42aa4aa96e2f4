#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cardlink/looplink.h"
#include "readerwatch/watchevent.h"
#include "site/readersrow.h"

namespace readerwatch {

// A reader as the site names it; its Key, "HOST:PORT", is its name in every event.
using site::ReaderAddress;

struct WatchSettings {
    // A link this long quiet is sent a heartbeat; one left unanswered as long again counts the
    // link as lost.
    int heartbeatMs = 20000;
    // A connect not decided in this time counts as failed.
    int connectTimeoutMs = 20000;
};

class ReaderLink;

// Holds one link to each reader, all on the thread that makes it: every link is a link core
// whose socket one epoll descriptor watches for the thread's event loop, so a thousand idle
// links cost nothing until one of them speaks, and no link ever waits for another. The events of every reader, and the changes of every
// link, go to one sink as they happen.
class Watcher : public QObject {
    Q_OBJECT

  public:
    using EventSink = std::function<void(const WatchEvent&)>;

    // Readers named twice are watched once.
    Watcher(const std::vector<ReaderAddress>& readers, const WatchSettings& settings,
            EventSink sink, QObject* parent = nullptr);
    ~Watcher() override;

    // Starts a connect to every reader.
    void Start();
    // Closes every link; each link that was up is told lost with `reason`.
    void Stop(const QString& reason);

    // Lets a reader go for someone else to serve: its link is closed (a link that was up is told
    // lost with `reason`) and no connect is tried until Retake. False for a reader not watched.
    bool Release(const QString& readerKey, const QString& reason);
    // Takes a released reader back: a connect at once, told connected with `reason`, and the
    // usual pauses after that if it fails. False for a reader not watched or not released.
    bool Retake(const QString& readerKey, const QString& reason);

    // How long a watched reader's link has been down while tried (ReaderLink::FailingMs);
    // nullopt while up or released, and for a reader not watched.
    std::optional<int> FailingMs(const QString& readerKey) const;
    // Whether a watched reader's link is up.
    bool IsUp(const QString& readerKey) const;

    QStringList ReaderKeys() const;

  private:
    WatchSettings settings_;
    EventSink sink_;
    // Before the links, which unwatch their sockets and clear their deadlines as they go.
    cardlink::LinkLoop loop_;
    std::vector<std::unique_ptr<ReaderLink>> links_;
    std::unordered_map<QString, ReaderLink*> byKey_;
};

}  // namespace readerwatch
