#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>

#include "site/cards.h"

namespace site {
class SiteDatabase;
}

namespace siteconsole {

// The card changes the console makes, one request each: its JSON body (a CSV file for an
// import) read and checked as sitedb checks the same values, the change planned and made with
// its audit rows in one transaction (site/cards.h), and the answer as one line of JSON. They
// raise BadRequest for a body or query they cannot read, site::CardRefusal for a change
// refused (a reader or card that is not there: 404; else 400) and site::DatabaseError.

struct ChangeAnswer {
    int status = 200;
    QByteArray json;
};

// POST /api/cards {"readers": [HOST...], "card": N, "name": TEXT}.
ChangeAnswer AddCard(site::SiteDatabase& db, const QByteArray& body,
                     const site::ChangeAuthor& author);
// PATCH /api/cards/CARD {"name": TEXT, "readers": [HOST...] (all of its readers without)}.
ChangeAnswer RenameCard(site::SiteDatabase& db, qint64 card, const QByteArray& body,
                        const site::ChangeAuthor& author);
// DELETE /api/cards/CARD?reader=HOST...: from the readers named, or from all of its readers.
ChangeAnswer RemoveCard(site::SiteDatabase& db, qint64 card,
                        const std::optional<QStringList>& readers,
                        const site::ChangeAuthor& author);
// POST /api/cards/import?mode=add|sync[&apply=1] with the CSV as the body: the changes the
// file makes, as sitedb import-cards and sync-cards make them, made only with `apply` and only
// when no line is refused (400 then, with the refusals and nothing changed).
ChangeAnswer ImportCards(site::SiteDatabase& db, site::CardFileMode mode, bool apply,
                         const QByteArray& csv, const site::ChangeAuthor& author);

}  // namespace siteconsole
