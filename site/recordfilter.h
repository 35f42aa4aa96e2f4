#pragma once

#include <QString>
#include <QVariantList>
#include <optional>
#include <stdexcept>

namespace site {

// A search that cannot be run: a date that is no date, a range that holds no time. The text
// names the field as the caller named it ("--since", "from").
class RecordFilterError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Which harvested records a listing shows. RECTIME is text 'YYYY-MM-DD HH:MM:SS', so times
// compare as text. A bare date as the end takes in that whole day.
struct RecordFilter {
    std::optional<QString> since;  // RECTIME >= since
    std::optional<QString> until;  // RECTIME <= until, or before the next day for a bare date
    bool untilIsDate = false;
    std::optional<QString> reader;
    std::optional<qint64> card;
    std::optional<int> mode;

    // Whether no time can lie between since and until.
    bool IsEmptyRange() const;

    // The conditions joined by AND (empty when there are none), and their bound values.
    QString Conditions(QVariantList& values) const;
    // The WHERE clause (empty, or beginning with " WHERE") and its bound values.
    QString WhereClause(QVariantList& values) const;
};

// A date as a search takes it: YYYY-MM-DD, or 'YYYY-MM-DD HH:MM:SS' (a 'T' may stand for the
// space), as RECTIME writes it, and whether it was a bare date. Raises RecordFilterError
// naming `field`.
struct FilterDate {
    QString text;
    bool dateOnly = false;
};
FilterDate ParseFilterDate(const QString& field, const QString& text);

// Reads since, until and reader, each named in messages as `names` gives them; raises
// RecordFilterError for a date that is neither YYYY-MM-DD nor YYYY-MM-DD HH:MM:SS, and for a
// since after the until.
struct FilterFieldNames {
    QString since = QStringLiteral("--since");
    QString until = QStringLiteral("--until");
};
RecordFilter ParseRecordFilter(const std::optional<QString>& since,
                               const std::optional<QString>& until,
                               const std::optional<QString>& reader,
                               const FilterFieldNames& names = {});

}  // namespace site
