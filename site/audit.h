#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

namespace site {

class SiteDatabase;

// The audit trail of a site (table audit): who changed which card of which reader, and who
// asked for an upload, one row each, written in the transaction of the change itself. No
// program changes or removes a row of it.

struct AuditRow {
    qlonglong id = 0;  // its place in the trail (the engine's row order); 0 for a row to write
    QString at;        // 'YYYY-MM-DD HH:MM:SS', local time
    QString user;
    QVariant address;  // Null from the command line
    QString action;    // add, rename, remove, import, sync, upload
    QVariant reader;   // the card's host, or an upload's HOST:PORT
    QVariant card;     // Null for an upload
    QVariant before;   // the name before and after; Null where there is none
    QVariant after;
};

// Whether the site has the table (a site made before it has not).
bool AuditKept(const SiteDatabase& db);

// 'YYYY-MM-DD HH:MM:SS' of this computer's local time now, as the trail keeps its times.
QString AuditTimeNow();

// Adds `row` to the trail (its `at` now when empty), in the caller's transaction. Raises
// DatabaseError.
void AppendAudit(SiteDatabase& db, AuditRow row);

// Which rows a listing shows.
struct AuditQuery {
    std::optional<QString> since;     // at >= since ('YYYY-MM-DD HH:MM:SS' or a date)
    std::optional<QString> user;      // that user's rows alone
    std::optional<qlonglong> before;  // newest first: the rows before this id
    int limit = 0;                    // 0: every row
    bool newestFirst = false;
};

// The rows of the trail, oldest first or newest first. Raises DatabaseError.
std::vector<AuditRow> ReadAudit(const SiteDatabase& db, const AuditQuery& query);

}  // namespace site
