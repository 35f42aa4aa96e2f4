#pragma once

#include <QString>

#include "siteconsole/siteview.h"

namespace siteconsole {

struct ChartSize {
    int width;
    int height;
};

// Records per day as an SVG bar chart: a bar per day (class "bar"; an empty day's "bar empty", a
// low mark that the style sheet colours),
// each with a title that gives its day and count, a y axis from 0 to the largest count and
// day labels under the first, middle and last bars. Nothing in it comes from outside but
// numbers and dates.
QString DayChart(const DayCounts& days, ChartSize size);

}  // namespace siteconsole
