#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "linkcore.h"
#include "shell/threadbound.h"

namespace cardlink {

// One timer of the thread's event loop for the deadlines of many links: the loop is woken for
// the earliest, whatever their number, and setting a deadline again costs a look-up in a
// sorted map rather than a timer of the loop's own.
class Deadlines : public QObject {
    Q_OBJECT

  public:
    explicit Deadlines(QObject* parent = nullptr);

    // One deadline, owned by whoever waits for it; its handler is called once it is due, on
    // the loop's thread, and the deadline is cleared before that.
    class Deadline {
      public:
        Deadline(Deadlines& deadlines, std::function<void()> handler);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

        // Due at `at`, in place of any time set before.
        void At(LinkTime at);
        // Due at `at` unless it is due earlier already.
        void NotLaterThan(LinkTime at);
        void Clear();
        const std::optional<LinkTime>& Due() const { return due_; }

      private:
        friend class Deadlines;
        Deadlines& deadlines_;
        std::function<void()> handler_;
        std::optional<LinkTime> due_;
        std::multimap<LinkTime, Deadline*>::iterator entry_;
    };

  private:
    void Insert(Deadline& deadline, LinkTime at);
    void Erase(Deadline& deadline);
    // A deadline that goes while the handlers of its round are called is called no more.
    void Forget(Deadline& deadline);
    void Rearm();
    void OnTimer();

    shell::ThreadBound thread_;
    std::multimap<LinkTime, Deadline*> queue_;
    QTimer timer_;
    std::optional<LinkTime> armedFor_;
    std::vector<Deadline*> firing_;
};

}  // namespace cardlink
