#pragma once

#include <QString>
#include <optional>

namespace site {

class SiteDatabase;

// The mark a site keeps once `sitedb copy --to` has moved it elsewhere: where to and when. A
// site left behind must not go on being served, or a forgotten scheduled run would clear
// readers' logs into a database nobody reads any more.
inline constexpr char kSiteMovedTable[] = "site_moved";

// "moved to TARGET on YYYY-MM-DD HH:MM:SS (sitedb copy)" when the site carries the mark; nothing
// otherwise. Raises DatabaseError.
std::optional<QString> WhyMoved(const SiteDatabase& db);

// Marks the site as moved to `target` now, replacing an older mark. Raises DatabaseError.
void MarkMoved(SiteDatabase& db, const QString& target);

// Takes the mark back; gives where the site was marked as moved to, or nothing when it was not.
// Raises DatabaseError.
std::optional<QString> Unmark(SiteDatabase& db);

}  // namespace site
