#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "siteconsole/siteview.h"

namespace siteconsole {

// The console's pages as HTML, pure functions of what SiteView read. Every value from the
// site is escaped where it is written; no page holds a script or a style of its own (they
// come from /assets), so that the pages' Content-Security-Policy can forbid inline ones.

struct PageFrame {
    QString site;  // how the site is named: its file or its URL
    QString user;  // who is signed in; empty where nobody needs to be
};

// Text as HTML shows it: & < > " and ' escaped.
QString Escape(const QString& text);
// The path of a reader's page.
QString ReaderPath(const QString& host);

QByteArray ReadersPage(const PageFrame& frame, const std::vector<ReaderOverview>& readers,
                       bool historyKept);
QByteArray ReaderPage(const PageFrame& frame, const ReaderDetail& reader, bool historyKept);
QByteArray RecordsPage(const PageFrame& frame, const RecordSearch& search, const RecordPage& page);
QByteArray RunsPage(const PageFrame& frame, const std::vector<RunRow>& runs, bool historyKept,
                    std::optional<qlonglong> older);
QByteArray LivePage(const PageFrame& frame, const std::vector<StoredEvent>& recent, qlonglong last,
                    bool eventsKept);
// The destinations of the site's feed: where each stands, how far behind, why not delivering.
QByteArray FeedPage(const PageFrame& frame, const std::vector<site::FeedStatus>& destinations);
QByteArray LoginPage(const QString& site, const QString& problem);
QByteArray MessagePage(const PageFrame& frame, const QString& title, const QString& text);

}  // namespace siteconsole
