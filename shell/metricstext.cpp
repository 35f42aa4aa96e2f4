/*
 * Builds the escaped copy in one pass, character by character, so a backslash added for an escape
 * is not escaped again: a"b becomes a\"b.
 */
#include "metricstext.h"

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

}  // namespace shell
