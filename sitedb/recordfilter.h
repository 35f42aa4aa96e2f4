#pragma once

#include <QString>
#include <QVariantList>
#include <optional>

namespace sitedb {

// Which harvested records a listing shows. RECTIME is text 'YYYY-MM-DD HH:MM:SS', so times
// compare as text. A bare date as the end takes in that whole day.
struct RecordFilter {
    std::optional<QString> since;  // RECTIME >= since
    std::optional<QString> until;  // RECTIME <= until, or before the next day for a bare date
    bool untilIsDate = false;
    std::optional<QString> reader;

    // Whether no time can lie between since and until.
    bool IsEmptyRange() const;

    // The WHERE clause (empty, or beginning with " WHERE") and its bound values.
    QString WhereClause(QVariantList& values) const;
};

// Reads --since, --until and --reader; raises UsageError for a date that is neither
// YYYY-MM-DD nor YYYY-MM-DD HH:MM:SS, and for a --since after the --until.
RecordFilter ParseRecordFilter(const std::optional<QString>& since,
                               const std::optional<QString>& until,
                               const std::optional<QString>& reader);

}  // namespace sitedb
