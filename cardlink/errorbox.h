#pragma once

#include <QString>
#include <functional>

namespace cardlink {

// The connection-failure box. The programs show it as a modal box in a GUI session and print
// it in a headless one; tests capture the text. Without an installed function the text goes to
// stderr as "error: TEXT".
void ShowErrorBox(const QString& text);

// Replaces how the box is shown; an empty function restores the default.
void SetErrorBoxFunction(std::function<void(const QString&)> show);

}  // namespace cardlink
