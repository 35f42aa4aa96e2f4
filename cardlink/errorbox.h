#pragma once

#include <QString>
#include <functional>

namespace cardlink {

// The connection-failure box, as a connection's owner shows it: a modal box in a GUI session,
// a line in a headless one; tests capture the text.
using ErrorBoxFunction = std::function<void(const QString& text)>;

// What a connection does without a box of its owner's: "error: TEXT" on stderr.
void PrintErrorBox(const QString& text);

}  // namespace cardlink
