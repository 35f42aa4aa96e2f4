#pragma once

#include <QString>

namespace shell {

// A label value as Prometheus's text format writes it: backslash, double quote and line feed
// escaped.
QString MetricsLabelValue(const QString& text);

}  // namespace shell
