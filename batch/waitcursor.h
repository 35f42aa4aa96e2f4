#pragma once

#include <QApplication>

namespace batch {

// Shows the busy cursor for as long as it lives, and puts back the cursor that was in effect
// before on every way out of the scope, errors included.
class WaitCursor {
  public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace batch
