#pragma once

#include <QString>
#include <QUrlQuery>
#include <optional>
#include <stdexcept>

#include "siteconsole/siteview.h"

namespace siteconsole {

// A request whose query cannot be read: the text says why in one line, and the console
// answers 400 with it.
class BadRequest : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kDefaultPageSize = 100;
inline constexpr int kLargestPage = 1000;

// Checks that the query names only `known` parameters, each at most once. An empty value
// counts as not given, as a form sends its empty fields.
void CheckParameters(const QUrlQuery& query, const QStringList& known);
// A parameter's value; none when it is missing or empty.
std::optional<QString> Parameter(const QUrlQuery& query, const QString& name);

// reader, card, from, to, mode, limit and after, as the records page and /api/records take
// them. Raises BadRequest.
RecordSearch ParseRecordSearch(const QUrlQuery& query);
// limit: a whole number from 1 to `largest`. Raises BadRequest.
int ParseLimit(const QUrlQuery& query, int fallback, int largest = kLargestPage);
// A row number (after=ID, before=ID): a whole number from 0 on. Raises BadRequest.
std::optional<qlonglong> ParseRowNumber(const QUrlQuery& query, const QString& name);

// Where a page of records begins, as the `after` parameter carries it: opaque to clients.
QString CursorText(const RecordSearch::After& after);
// Raises BadRequest for a text CursorText did not make.
RecordSearch::After ParseCursor(const QString& text);

// The search as a query again (limit and after left out unless asked for), for links.
QUrlQuery SearchQuery(const RecordSearch& search, bool withPaging);

// card, name, reader, limit and after, as the cards page and /api/cards take them. Raises
// BadRequest.
CardSearch ParseCardSearch(const QUrlQuery& query);
QString CursorText(const CardSearch::After& after);
QUrlQuery SearchQuery(const CardSearch& search, bool withPaging);

// since, user, limit and after, as the audit page and /api/audit take them: the rows newest
// first, `after` the next value of the page before. Raises BadRequest.
struct AuditSearch {
    std::optional<QString> since;
    std::optional<QString> user;
    int limit = kDefaultPageSize;
    std::optional<qlonglong> after;  // the id of the last row of the page before
};
AuditSearch ParseAuditSearch(const QUrlQuery& query);
QString AuditCursorText(qlonglong id);
QUrlQuery SearchQuery(const AuditSearch& search, bool withPaging);

// A card number as a request names it: a whole number from 0 on. Raises BadRequest naming
// `name`.
qint64 ParseCardNumber(const QString& name, const QString& text);

}  // namespace siteconsole
