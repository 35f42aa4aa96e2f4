/*
 * Passes each call on to the links: Start and Stop go to every link in the order of the reader
 * list, and a call that names a reader looks its link up by key and hands the call over. The
 * vector owns the links while the map only points at them, so the two must change together.
 */
#include "watcher.h"

#include "readerwatch/readerlink.h"

namespace readerwatch {

Watcher::Watcher(const std::vector<ReaderAddress>& readers, const WatchSettings& settings,
                 EventSink sink, QObject* parent)
    : QObject(parent), settings_(settings), sink_(std::move(sink)) {
    for (const ReaderAddress& address : readers) {
        // The first of two equal keys wins, and its place in the list is the one kept.
        if (byKey_.count(address.Key()) != 0) continue;
        links_.push_back(std::make_unique<ReaderLink>(address, settings_, sink_, loop_));
        byKey_[address.Key()] = links_.back().get();
    }
}

// Defined here because the header only declares ReaderLink, and unique_ptr needs the whole type to
// delete one.
Watcher::~Watcher() = default;

void Watcher::Start() {
    for (const auto& link : links_) link->Start();
}

void Watcher::Stop(const QString& reason) {
    for (const auto& link : links_) link->Stop(reason);
}

bool Watcher::Release(const QString& readerKey, const QString& reason) {
    const auto found = byKey_.find(readerKey);
    if (found == byKey_.end()) return false;
    return found->second->Release(reason);
}

bool Watcher::Retake(const QString& readerKey, const QString& reason) {
    const auto found = byKey_.find(readerKey);
    if (found == byKey_.end()) return false;
    return found->second->Retake(reason);
}

std::optional<int> Watcher::FailingMs(const QString& readerKey) const {
    const auto found = byKey_.find(readerKey);
    if (found == byKey_.end()) return std::nullopt;
    return found->second->FailingMs();
}

bool Watcher::IsUp(const QString& readerKey) const {
    const auto found = byKey_.find(readerKey);
    return found != byKey_.end() && found->second->State() == LinkState::State::Up;
}

QStringList Watcher::ReaderKeys() const {
    QStringList keys;
    for (const auto& link : links_) keys << link->Key();
    return keys;
}

}  // namespace readerwatch
