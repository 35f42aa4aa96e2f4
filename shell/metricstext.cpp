/*
 * Turns label text and doubles into the characters that a metrics sample line is made of, the text
 * by escaping it one character at a time and the numbers without regard to the locale.
 */
#include "metricstext.h"

#include <charconv>
#include <cmath>

namespace shell {

QString MetricsLabelValue(const QString& text) {
    QString escaped;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\')) {
            escaped += QLatin1String("\\\\");
        } else if (c == QLatin1Char('"')) {
            escaped += QLatin1String("\\\"");
        } else if (c == QLatin1Char('\n')) {
            escaped += QLatin1String("\\n");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

QString MetricsNumber(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("+Inf") : QStringLiteral("-Inf");
    // The longest shortest form, such as -2.2250738585072014e-308, takes 24 characters, so 32 hold
    // any double. std::to_chars writes no terminating zero, hence the explicit length below.
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    return QString::fromLatin1(text, static_cast<qsizetype>(end.ptr - text));
}

}  // namespace shell
