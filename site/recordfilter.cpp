/*
 * Turns the texts that limit a search of records into checked bounds, and those into SQL
 * conditions with placeholders. Both ends of the range go through one date parser, and a range
 * that can hold nothing is refused before any query is built. Dates stay text throughout: the
 * year-first form with fixed widths sorts in time order, so plain comparison is enough. Whether
 * the end was a bare date is kept beside it, since such an end takes in its whole day.
 */
#include "recordfilter.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

namespace site {

// The pattern checks the form and the Qt parsers the calendar: "2024-02-30" fits the pattern,
// gives no valid date and falls through to the throw. A "T" between date and time comes out as a
// space, so that bounds compare alike.
FilterDate ParseFilterDate(const QString& field, const QString& text) {
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}([ T]\\d{2}:\\d{2}:\\d{2})?$"));
    const QRegularExpressionMatch match = shape.match(text);
    if (match.hasMatch()) {
        if (match.capturedLength(1) == 0) {
            const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
            if (date.isValid()) return {date.toString(QStringLiteral("yyyy-MM-dd")), true};
        } else {
            // Read as a date and a time of day, never as a time of this host's zone: a reader's
            // clock shows times that the zone skips (the hour the clocks go forward).
            const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
            const QTime time = QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss"));
            if (date.isValid() && time.isValid()) {
                return {date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') +
                            time.toString(QStringLiteral("HH:mm:ss")),
                        false};
            }
        }
    }
    throw RecordFilterError(
        QStringLiteral("%1 '%2' is not a date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')")
            .arg(field, text)
            .toStdString());
}

RecordFilter ParseRecordFilter(const std::optional<QString>& since,
                               const std::optional<QString>& until,
                               const std::optional<QString>& reader,
                               const FilterFieldNames& names) {
    RecordFilter filter;
    // A bare start date needs no flag: as text it sorts before every time of its own day.
    if (since) filter.since = ParseFilterDate(names.since, *since).text;
    if (until) {
        const FilterDate end = ParseFilterDate(names.until, *until);
        filter.until = end.text;
        filter.untilIsDate = end.dateOnly;
    }
    filter.reader = reader;
    if (filter.since && filter.until && filter.IsEmptyRange()) {
        throw RecordFilterError(
            QStringLiteral("%1 %2 is after %3 %4: no record can be in that range")
                .arg(names.since, *filter.since, names.until, *filter.until)
                .toStdString());
    }
    return filter;
}

// With until "2024-05-01" the range ends before "2024-05-02": a since of "2024-05-01 12:00:00"
// leaves room, one of "2024-05-02" does not. Equal bounds with times are no empty range, as both
// ends count.
bool RecordFilter::IsEmptyRange() const {
    if (!since || !until) return false;
    if (!untilIsDate) return *since > *until;
    // A bare date as the end takes in its whole day: the range ends before the next one.
    const QDate next = QDate::fromString(*until, QStringLiteral("yyyy-MM-dd")).addDays(1);
    return *since >= next.toString(QStringLiteral("yyyy-MM-dd"));
}

// Values are appended in the order of their placeholders, after whatever the list already holds; a
// condition and its value must be added together.
QString RecordFilter::Conditions(QVariantList& values) const {
    QStringList conditions;
    if (since) {
        conditions << QStringLiteral("RECTIME >= ?");
        values << *since;
    }
    if (until && untilIsDate) {
        conditions << QStringLiteral("RECTIME < ?");
        const QDate next = QDate::fromString(*until, QStringLiteral("yyyy-MM-dd")).addDays(1);
        values << next.toString(QStringLiteral("yyyy-MM-dd"));
    } else if (until) {
        conditions << QStringLiteral("RECTIME <= ?");
        values << *until;
    }
    if (reader) {
        conditions << QStringLiteral("READER = ?");
        values << *reader;
    }
    if (card) {
        conditions << QStringLiteral("CARDNO = ?");
        values << *card;
    }
    if (mode) {
        conditions << QStringLiteral("MODE = ?");
        values << *mode;
    }
    return conditions.join(QLatin1String(" AND "));
}

QString RecordFilter::WhereClause(QVariantList& values) const {
    const QString conditions = Conditions(values);
    // The leading space lets the clause follow a table name directly; with no field set nothing is
    // added.
    return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions;
}

}  // namespace site
