#pragma once

#include <QString>

namespace shell {

// A label value as Prometheus's text format writes it: backslash, double quote and line feed
// escaped.
QString MetricsLabelValue(const QString& text);

// A sample's value in its shortest form that reads back as the same double: "1798768818.578",
// "4", "NaN", "+Inf".
QString MetricsNumber(double value);

}  // namespace shell
