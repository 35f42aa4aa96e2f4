#pragma once

#include <QString>

namespace readersim {

class SimReader;

// A few lines on what a reader has seen and holds, for people reading the console.
QString ReaderSummary(const SimReader& reader);

}  // namespace readersim
