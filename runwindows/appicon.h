#pragma once

#include <QIcon>

namespace runwindows {

// The programs' window icon: a card reader with a card, drawn at run time so that no image
// file has to travel with the executable.
QIcon ReaderIcon();

}  // namespace runwindows
