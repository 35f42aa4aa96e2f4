/*
 * Builds the chart as SVG text from the day counts and the size: the bars first, then the axes,
 * the scale and the day labels. The positions all derive from the margins below and one step per
 * day. With no days the result is still a whole SVG, with axes and a scale of 0.
 */
#include "charts.h"

#include <algorithm>

namespace siteconsole {

namespace {

constexpr int kLeft = 30;    // room for the y axis labels
constexpr int kBottom = 14;  // room for the day labels
constexpr int kTop = 4;
// Also the least height of a day with few records, so that a bar does not vanish beside a very
// large one.
constexpr double kEmptyMark = 2;

// QString::number ignores the locale, so the decimal sign is a point, as SVG needs.
QString Number(double value) {
    return QString::number(value, 'f', 1);
}

}  // namespace

QString DayChart(const DayCounts& days, ChartSize size) {
    const int count = static_cast<int>(days.records.size());
    const qlonglong largest =
        count == 0 ? 0 : *std::max_element(days.records.begin(), days.records.end());
    const double plotWidth = size.width - kLeft - 2;
    const double plotHeight = size.height - kTop - kBottom;
    // A size of 332 by 118 leaves a plot of 300 by 100 with its baseline at 104; 30 days then take
    // a step of 10 each.
    const double step = count == 0 ? plotWidth : plotWidth / count;
    const double baseline = kTop + plotHeight;
    QString svg = QStringLiteral(
                      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
                      "height=\"%2\" viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"records "
                      "per day\">")
                      .arg(size.width)
                      .arg(size.height);
    for (int i = 0; i < count; ++i) {
        // The division by the largest count is reached only for a day with records, when the
        // largest cannot be 0. With a plot height of 100, 25 records of at most 50 give a bar 50
        // high.
        const qlonglong records = days.records[static_cast<std::size_t>(i)];
        // A day without records keeps a low mark of its own, so that a quiet night shows.
        const double height =
            records == 0 ? kEmptyMark : std::max(plotHeight * records / largest, kEmptyMark);
        const QString day = days.first.addDays(i).toString(QStringLiteral("yyyy-MM-dd"));
        // The bar fills the middle 80 percent of its step. The count goes in by a second arg call,
        // because the form with several arguments takes only strings.
        svg += QStringLiteral(
                   "<rect class=\"%1\" x=\"%2\" y=\"%3\" width=\"%4\" height=\"%5\" "
                   "data-day=\"%6\" data-records=\"%7\"><title>%6: %7 records</title>"
                   "</rect>")
                   .arg(records == 0 ? QStringLiteral("bar empty") : QStringLiteral("bar"),
                        Number(kLeft + i * step + step * 0.1), Number(baseline - height),
                        Number(std::max(step * 0.8, 0.5)), Number(height), day)
                   .arg(records);
    }
    // The axes, and the scale from 0 to the largest day.
    svg += QStringLiteral(
               "<line class=\"axis\" x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\"/>"
               "<line class=\"axis\" x1=\"%1\" y1=\"%3\" x2=\"%4\" y2=\"%3\"/>")
               .arg(kLeft)
               .arg(kTop)
               .arg(Number(baseline))
               .arg(Number(kLeft + plotWidth));
    svg += QStringLiteral(
               "<text class=\"scale\" x=\"%1\" y=\"%2\" text-anchor=\"end\">%3</text>"
               "<text class=\"scale\" x=\"%1\" y=\"%4\" text-anchor=\"end\">0</text>")
               .arg(kLeft - 3)
               .arg(kTop + 8)
               .arg(largest)
               .arg(Number(baseline));
    if (count > 0) {
        for (const int i : {0, count / 2, count - 1}) {
            if (i == count / 2 && (i == 0 || i == count - 1)) continue;
            const char* anchor = i == 0 ? "start" : (i == count - 1 ? "end" : "middle");
            // The first label begins at the left edge of the plot and the last ends at its right
            // edge, so neither runs out of it. With 30 days of step 10 they stand at 30 and 330,
            // and the middle one is centred at 185.
            const double x =
                i == 0 ? kLeft + i * step
                       : (i == count - 1 ? kLeft + (i + 1) * step : kLeft + (i + 0.5) * step);
            svg += QStringLiteral(
                       "<text class=\"day\" x=\"%1\" y=\"%2\" text-anchor=\"%3\">%4"
                       "</text>")
                       .arg(Number(x), Number(size.height - 2), QLatin1String(anchor),
                            days.first.addDays(i).toString(QStringLiteral("MM-dd")));
        }
    }
    return svg + QStringLiteral("</svg>");
}

}  // namespace siteconsole
