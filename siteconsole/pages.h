#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>
#include <optional>
#include <vector>

#include "site/audit.h"
#include "siteconsole/access.h"
#include "siteconsole/searchquery.h"
#include "siteconsole/siteview.h"
#include "siteconsole/uploads.h"

namespace siteconsole {

// The console's pages as HTML, pure functions of what SiteView read. Every value from the
// site is escaped where it is written; no page holds a script or a style of its own (they
// come from /assets), so that the pages' Content-Security-Policy can forbid inline ones.

struct PageFrame {
    QString site;  // how the site is named: its file or its URL
    QString user;  // who is signed in; empty where nobody needs to be
    Role role = Role::Viewer;
    // The session's request token, which the pages' changing requests carry; empty without a
    // session.
    QByteArray requestToken;
    // Whether this visitor may change things here: only then do the buttons that do show.
    bool changes = false;
};

// Text as HTML shows it: & < > " and ' escaped.
QString Escape(const QString& text);
// The path of a reader's page.
QString ReaderPath(const QString& host);

QByteArray ReadersPage(const PageFrame& frame, const std::vector<ReaderOverview>& readers,
                       bool historyKept);
// `uploads`: the last upload asked for of each port, where one was.
QByteArray ReaderPage(const PageFrame& frame, const ReaderDetail& reader, bool historyKept,
                      const QHash<QString, UploadState>& uploads = {});
// `hosts`: the listed readers a card may be added to, for a visitor who may change cards.
QByteArray CardsPage(const PageFrame& frame, const CardSearch& search, const CardPage& page,
                     const QStringList& hosts);
QByteArray ImportPage(const PageFrame& frame);
// `own`: the visitor reads their own rows alone.
QByteArray AuditPage(const PageFrame& frame, const AuditSearch& search,
                     const std::vector<site::AuditRow>& rows, std::optional<qlonglong> next,
                     bool own);
QByteArray RecordsPage(const PageFrame& frame, const RecordSearch& search, const RecordPage& page,
                       const RecordCount& matching);
// The records page of a search the console refuses: the form with the values as typed, and
// `reason`.
QByteArray RefusedSearchPage(const PageFrame& frame, const QUrlQuery& query, const QString& reason);
QByteArray RunsPage(const PageFrame& frame, const std::vector<RunRow>& runs, bool historyKept,
                    std::optional<qlonglong> older);
// `recent` the latest events, oldest first, as SiteView::Events gives them; shown newest first.
QByteArray LivePage(const PageFrame& frame, const std::vector<StoredEvent>& recent, qlonglong last,
                    bool eventsKept);
// The destinations of the site's feed: where each stands, how far behind, why not delivering.
QByteArray FeedPage(const PageFrame& frame, const std::vector<site::FeedStatus>& destinations);
QByteArray LoginPage(const QString& site, const QString& problem);
QByteArray MessagePage(const PageFrame& frame, const QString& title, const QString& text);

}  // namespace siteconsole
