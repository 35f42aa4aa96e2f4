/*
 * Turns card change requests into site::CardPlan values and answers with the plan as JSON. The
 * values of a request's JSON body are checked here first, and a value that fails leaves through
 * Refuse as a BadRequest before the database is used. The planning call then goes to
 * site::MakeCardChanges as a callback, together with the author. CardChangesJson writes the plan
 * under the keys that belong to the kind of change. Only an import can stop at the plan, as a
 * preview.
 */
#include "changes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <cmath>

#include "site/sitedatabase.h"
#include "siteconsole/api.h"
#include "siteconsole/searchquery.h"

namespace siteconsole {

namespace {

// The longest name a change takes: far more than a reader shows, stored whole.
constexpr qsizetype kLongestName = 1000;

// Being noreturn lets each check below read on with its value without an else branch.
[[noreturn]] void Refuse(const QString& why) {
    throw BadRequest(why.toStdString());
}

// An unknown key is refused rather than ignored: a misspelt "reader" in a rename would otherwise
// count as no readers given and rename the card everywhere.
QJsonObject BodyObject(const QByteArray& body, const QStringList& keys) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Refuse(QStringLiteral("the body is not a JSON object"));
    }
    const QJsonObject object = document.object();
    for (const QString& key : object.keys()) {
        if (!keys.contains(key)) Refuse(QStringLiteral("unknown key '%1'").arg(key.left(40)));
    }
    return object;
}

// Only an absent key can give the empty name, and only where the name is optional. A JSON null is
// not undefined, so it is refused as no text.
QString NameOf(const QJsonValue& value, bool required) {
    if (value.isUndefined() && !required) return QStringLiteral("");
    if (!value.isString()) Refuse(QStringLiteral("name must be a text"));
    const QString name = value.toString();
    if (name.size() > kLongestName) {
        Refuse(QStringLiteral("name is longer than %1 characters").arg(kLongestName));
    }
    return name;
}

// An empty array passes as an empty list, which stays distinct from an absent key for RenameCard.
QStringList ReadersOf(const QJsonValue& value) {
    if (!value.isArray()) Refuse(QStringLiteral("readers must be a list of hosts"));
    QStringList readers;
    for (const QJsonValue reader : value.toArray()) {
        if (!reader.isString() || reader.toString().isEmpty() || reader.toString().size() > 255) {
            Refuse(QStringLiteral("readers must be a list of hosts"));
        }
        readers << reader.toString();
    }
    return readers;
}

qint64 CardOf(const QJsonValue& value) {
    const double number = value.toDouble(-1);
    // JSON numbers arrive as doubles. The bound of 1e15 lies below 2^53, so each whole number
    // accepted is exact and fits the cast: 12.0 gives 12 and 0 passes, while 12.5 fails against
    // its floor of 12.
    if (!value.isDouble() || number < 0 || number != std::floor(number) || number > 1e15) {
        Refuse(QStringLiteral("card must be a card number"));
    }
    return static_cast<qint64>(number);
}

}  // namespace

ChangeAnswer AddCard(site::SiteDatabase& db, const QByteArray& body,
                     const site::ChangeAuthor& author) {
    const QJsonObject object = BodyObject(body, {"readers", "card", "name"});
    if (!object.contains("readers")) Refuse(QStringLiteral("readers must be given"));
    if (!object.contains("card")) Refuse(QStringLiteral("card must be given"));
    const QStringList readers = ReadersOf(object["readers"]);
    const qint64 card = CardOf(object["card"]);
    const QString name = NameOf(object["name"], false);
    const site::CardPlan plan = site::MakeCardChanges(
        db, [&] { return site::PlanAddCard(db, readers, card, name); }, author);
    return {200, CardChangesJson(plan, {"add"})};
}

ChangeAnswer RenameCard(site::SiteDatabase& db, qint64 card, const QByteArray& body,
                        const site::ChangeAuthor& author) {
    const QJsonObject object = BodyObject(body, {"name", "readers"});
    const QString name = NameOf(object["name"], true);
    // Stays unset when the key is absent, so the planner can tell that from a list that was given.
    std::optional<QStringList> readers;
    if (object.contains("readers")) readers = ReadersOf(object["readers"]);
    const site::CardPlan plan = site::MakeCardChanges(
        db, [&] { return site::PlanRenameCard(db, card, name, readers); }, author);
    return {200, CardChangesJson(plan, {"rename"})};
}

ChangeAnswer RemoveCard(site::SiteDatabase& db, qint64 card,
                        const std::optional<QStringList>& readers,
                        const site::ChangeAuthor& author) {
    const site::CardPlan plan = site::MakeCardChanges(
        db, [&] { return site::PlanRemoveCard(db, card, readers); }, author);
    return {200, CardChangesJson(plan, {"remove"})};
}

ChangeAnswer ImportCards(site::SiteDatabase& db, site::CardFileMode mode, bool apply,
                         const QByteArray& csv, const site::ChangeAuthor& author) {
    const QStringList keys{"add", "rename", "remove", "refused"};
    if (!apply) {
        // The preview calls the planner directly, without MakeCardChanges or the author. It
        // answers 200 even when lines are refused, and lists those under "refused".
        const site::CardPlan plan = site::PlanCardFile(db, mode, csv);
        return {200, CardChangesJson(plan, keys, false)};
    }
    // The author is const and shared with the caller, so the action is set on a copy.
    site::ChangeAuthor asImport = author;
    asImport.action =
        mode == site::CardFileMode::Import ? QStringLiteral("import") : QStringLiteral("sync");
    const site::CardPlan plan = site::MakeCardChanges(
        db, [&] { return site::PlanCardFile(db, mode, csv); }, asImport);
    // Refused lines come back inside the plan, not as an exception, so the status is set here.
    if (!plan.refused.empty()) {
        // As sitedb sync-cards does: a file with a line refused changes nothing.
        return {400, CardChangesJson(
                         plan, keys, false,
                         QStringLiteral("nothing changed: %1 of the file refused")
                             .arg(plan.refused.size() == 1
                                      ? QStringLiteral("1 line")
                                      : QStringLiteral("%1 lines").arg(plan.refused.size())))};
    }
    return {200, CardChangesJson(plan, keys, true)};
}

}  // namespace siteconsole
