/*
 * Turns a CSV file or a single request into a CardPlan, then carries the plan out. CardImport
 * sorts the lines of a file into accepted and refused; PlanCardFile makes changes of the accepted
 * ones, while PlanAddCard, PlanRenameCard and PlanRemoveCard work from a card number and hosts.
 * These planners only read the database, and they point at existing rows by the engine's row
 * order. Such a plan holds only while nobody else writes, so MakeCardChanges runs the planner
 * inside its own write transaction and there applies each change with its audit row.
 */
#include "cards.h"

#include <QStringDecoder>
#include <utility>

#include "cardlink/windows1252.h"
#include "site/audit.h"
#include "site/conversions.h"
#include "site/csv.h"
#include "site/sitedatabase.h"

namespace site {

namespace {

// The characters of `text`, a surrogate pair as one: the code page gives one byte per
// character, so the reader's 16 bytes are 16 of these.
QStringList Characters(const QString& text) {
    QStringList characters;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate without its partner fails this test and counts as one character by itself.
        const bool pair =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        characters << text.mid(i, pair ? 2 : 1);
        if (pair) ++i;
    }
    return characters;
}

// The conversion gives "?" for a character the code page lacks, so a real "?" has to be ruled out
// first or it would be reported as lacking.
bool ReaderLacks(const QString& character) {
    return character != QLatin1String("?") &&
           cardlink::ToWindows1252(character) == QByteArrayLiteral("?");
}

// The line break keeps host and number apart: without it, host "door1" with card 23 and host
// "door12" with card 3 would both give "door123". CardImport compares keys built here with those
// of ListedCards, so both sides must use this form.
QString CardKey(const QString& host, qint64 cardNo) {
    return host + QLatin1Char('\n') + QString::number(cardNo);
}

// Case and surrounding spaces do not count, so "IPADDR, CardNo ,Name" is a heading too, but the
// three names must stand in this order.
bool IsHeading(const QStringList& fields) {
    static const QStringList kHeading = {"ipaddr", "cardno", "name"};
    if (fields.size() != kHeading.size()) return false;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (fields[i].trimmed().toLower() != kHeading[i]) return false;
    }
    return true;
}

// The hosts listed in readers (non-Null ipaddr texts).
QSet<QString> ListedHosts(const SiteDatabase& db) {
    QSet<QString> hosts;
    db.SelectEach(QStringLiteral("SELECT ipaddr FROM readers WHERE ipaddr IS NOT NULL"), {},
                  [&](const QVariantList& row) { hosts.insert(row[0].toString()); });
    return hosts;
}

// The host must match the stored text exactly; the callback runs only if a row is found, which is
// what sets the flag.
bool IsListed(const SiteDatabase& db, const QString& host) {
    bool listed = false;
    db.SelectEach(QStringLiteral("SELECT 1 FROM readers WHERE ipaddr = ? LIMIT 1"), {host},
                  [&](const QVariantList&) { listed = true; });
    return listed;
}

// Rows with a Null host or number are left out, as they can't be the same card as a line of a
// file.
QSet<QString> ListedCards(const SiteDatabase& db) {
    QSet<QString> cards;
    db.SelectEach(
        QStringLiteral("SELECT ipaddr, CARDNO FROM access WHERE ipaddr IS NOT NULL AND CARDNO IS "
                       "NOT NULL"),
        {}, [&](const QVariantList& row) {
            cards.insert(CardKey(row[0].toString(), row[1].toLongLong()));
        });
    return cards;
}

// A card number as stored, or nothing for a Null, a text or a blob: such a row matches no card
// of a file.
std::optional<qint64> StoredCardNo(const QVariant& value) {
    if (value.isNull()) return std::nullopt;
    switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return value.toLongLong();
        default:
            return std::nullopt;
    }
}

// The type is checked because a Null turns into an empty text: without the check a Null NAME would
// pass for an empty name, and a change from one to the other would be skipped.
bool SameName(const QVariant& stored, const QString& name) {
    return stored.metaType().id() == QMetaType::QString && stored.toString() == name;
}

void WarnOfName(CardPlan& plan, int line, const QString& name) {
    for (const QString& text : NameWarnings(name)) plan.warnings.push_back({line, text});
}

// The rows of one card of one host, in their order.
struct CardRows {
    // Both lists are filled together, so rows[i] and names[i] belong to the same row of access.
    QVariantList rows;
    QVariantList names;

    // The first row's name speaks for the card when its rows differ; it becomes the `before` of a
    // change, and so of the audit row.
    QVariant Name() const { return names.value(0); }
    // True when there are no rows at all; PlanRenameCard only asks it for hosts where the card was
    // found.
    bool AllNamed(const QString& name) const {
        for (const QVariant& stored : names) {
            if (!SameName(stored, name)) return false;
        }
        return true;
    }
};

CardRows RowsOfCard(const SiteDatabase& db, const QString& host, qint64 card) {
    CardRows found;
    db.SelectEach(
        QStringLiteral("SELECT %1, NAME FROM access WHERE ipaddr = ? AND CARDNO = ? ORDER BY %1")
            .arg(db.RowOrder()),
        {host, card}, [&](const QVariantList& row) {
            found.rows << row[0];
            found.names << row[1];
        });
    return found;
}

// Every host that has the card, in the order of its first row, with its rows.
std::vector<std::pair<QString, CardRows>> HostsOfCard(const SiteDatabase& db, qint64 card) {
    std::vector<std::pair<QString, CardRows>> hosts;
    // Maps a host to its position in `hosts`. A position stays right when the vector grows, where
    // a pointer to an element would not. It is needed because rows of different hosts may
    // alternate.
    QHash<QString, std::size_t> index;
    db.SelectEach(QStringLiteral("SELECT %1, ipaddr, NAME FROM access WHERE CARDNO = ? AND ipaddr "
                                 "IS NOT NULL ORDER BY %1")
                      .arg(db.RowOrder()),
                  {card}, [&](const QVariantList& row) {
                      const QString host = row[1].toString();
                      auto found = index.constFind(host);
                      if (found == index.constEnd()) {
                          // The size before the push_back is the position the new entry is about
                          // to get, so these two steps must keep their order.
                          found = index.insert(host, hosts.size());
                          hosts.push_back({host, {}});
                      }
                      hosts[*found].second.rows << row[0];
                      hosts[*found].second.names << row[2];
                  });
    return hosts;
}

// The hosts a change names, each once; raises for one that is not listed.
void CheckNamed(const SiteDatabase& db, const QStringList& readers) {
    // A host given twice is refused here, since PlanAddCard would otherwise plan the same card for
    // it twice: nothing is written between its checks of the two.
    QSet<QString> seen;
    for (const QString& host : readers) {
        if (seen.contains(host)) {
            throw CardRefusal(QStringLiteral("reader %1 is given twice").arg(host), false);
        }
        seen.insert(host);
        if (!IsListed(db, host)) {
            throw CardRefusal(QStringLiteral("reader %1 is not listed in readers").arg(host), true);
        }
    }
}

void CheckCard(qint64 card) {
    const QString problem = CardNumberProblem(card, QStringLiteral("card"));
    if (!problem.isEmpty()) throw CardRefusal(problem, false);
}

// Plans the sync of one host: its cards made exactly `wanted`. A card kept keeps its row (and
// so its place in the upload order), new cards go to the end, and every other row of the host
// goes, a second row of a card included.
void PlanSyncOf(const SiteDatabase& db, const QString& host, const std::vector<CardRow>& wanted,
                CardPlan& plan) {
    // Worked example: the host has row 5 (card 7, "Ann"), row 6 (card 7, "Bob") and row 8 (card 9,
    // "Cy"), and the file wants card 7 "Bob" and card 10 "Dee". Row 5 is renamed to "Bob", card 10
    // is added, and rows 6 and 8 are removed. Row 6 goes although its name already fits, because
    // the first row of a card is the one kept.
    QHash<qint64, QVariant> rowOfCard;  // CARDNO -> the row of its first row
    QList<QVariant> rowsInOrder;
    QHash<QString, std::pair<QVariant, QVariant>> stored;  // row -> CARDNO, NAME
    db.SelectEach(QStringLiteral("SELECT %1, CARDNO, NAME FROM access WHERE ipaddr = ? ORDER BY %1")
                      .arg(db.RowOrder()),
                  {host}, [&](const QVariantList& row) {
                      rowsInOrder << row[0];
                      stored.insert(row[0].toString(), {row[1], row[2]});
                      const std::optional<qint64> cardNo = StoredCardNo(row[1]);
                      // Rows arrive in row order, so refusing to overwrite an entry is what keeps
                      // the first row of a card. A row without a usable number gets no entry and
                      // ends up among the removals.
                      if (cardNo && !rowOfCard.contains(*cardNo)) rowOfCard.insert(*cardNo, row[0]);
                  });
    QSet<QString> keptRows;
    for (const CardRow& card : wanted) {
        const auto found = rowOfCard.constFind(card.cardNo);
        if (found == rowOfCard.constEnd()) {
            plan.changes.push_back({CardAction::Add, host, card.cardNo, {}, card.name, {}});
            WarnOfName(plan, card.line, card.name);
            continue;
        }
        // Marked before the names are compared: an unchanged card leaves the function's loop
        // early, and its row would be removed below if it were not marked by then.
        keptRows.insert(found->toString());
        const QVariant& name = stored.value(found->toString()).second;
        if (SameName(name, card.name)) {
            ++plan.unchanged;
            continue;
        }
        plan.changes.push_back({CardAction::Rename, host, card.cardNo, name, card.name, {*found}});
        WarnOfName(plan, card.line, card.name);
    }
    // What no wanted card claimed is removed in row order, one change per row, with number and
    // name as stored, so that the audit row shows what was there.
    for (const QVariant& row : rowsInOrder) {
        if (keptRows.contains(row.toString())) continue;
        const auto& [cardNo, name] = stored.value(row.toString());
        plan.changes.push_back({CardAction::Remove, host, cardNo, name, {}, {row}});
    }
}

// Renames and removals address rows by the engine's row order, not by card number, so they touch
// exactly the rows the plan read. That is only right in the transaction the plan was made in.
void Apply(SiteDatabase& db, const CardChange& change) {
    const QString rowOrder = db.RowOrder();
    switch (change.action) {
        case CardAction::Add:
            db.Execute(QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) VALUES (?, ?, ?)"),
                       {change.reader, change.card, change.after});
            return;
        case CardAction::Rename:
            for (const QVariant& row : change.rows) {
                db.Execute(QStringLiteral("UPDATE access SET NAME = ? WHERE %1 = ?").arg(rowOrder),
                           {change.after, row});
            }
            return;
        case CardAction::Remove:
            for (const QVariant& row : change.rows) {
                db.Execute(QStringLiteral("DELETE FROM access WHERE %1 = ?").arg(rowOrder), {row});
            }
            return;
    }
}

}  // namespace

QString NameAsReaderShows(const QVariant& name) {
    QString text;
    try {
        text = VarToText(name);
    } catch (const ConversionError&) {
        // CardLoader sends blanks for a name it cannot read as text.
        return {};
    }
    QString shown;
    // The cut counts whole characters, not UTF-16 units: a character stored as a surrogate pair
    // takes one of the 16 places and shows as a single "?".
    for (const QString& character : Characters(text).mid(0, kReaderNameLength)) {
        shown += ReaderLacks(character) ? QStringLiteral("?") : character;
    }
    return shown;
}

QString CharactersReaderLacks(const QString& text) {
    QString lacking;
    for (const QString& character : Characters(text)) {
        // The search in `lacking` is what lists a repeated character once, at its first
        // appearance.
        if (ReaderLacks(character) && !lacking.contains(character)) lacking += character;
    }
    return lacking;
}

// The two checks are independent, so a name that is too long and also has lacking characters gives
// two warnings. Both quote the same shortened text from NameAsReaderShows.
QStringList NameWarnings(const QString& name) {
    QStringList warnings;
    const QString lacking = CharactersReaderLacks(name);
    if (!lacking.isEmpty()) {
        warnings << QStringLiteral(
                        "NAME '%1' has characters the reader's code page lacks (%2): the reader "
                        "shows '%3'")
                        .arg(name, lacking, NameAsReaderShows(name));
    }
    if (Characters(name).size() > kReaderNameLength) {
        warnings << QStringLiteral(
                        "NAME '%1' is longer than the %2 characters a reader keeps: the reader "
                        "shows '%3'")
                        .arg(name)
                        .arg(kReaderNameLength)
                        .arg(NameAsReaderShows(name));
    }
    return warnings;
}

QString CardNumberProblem(qint64 card, const QString& label) {
    // Both ends are allowed: 0 and 16777215 pass, -1 and 16777216 do not.
    if (card >= 0 && card <= kLargestCardNo) return {};
    return QStringLiteral("%1 %2 is outside 0..%3 (a reader keeps 24 bits of it)")
        .arg(label)
        .arg(card)
        .arg(kLargestCardNo);
}

CardImport::CardImport(QSet<QString> readers, QSet<QString> existing)
    : readers_(std::move(readers)), existing_(std::move(existing)) {}

void CardImport::Read(const QByteArray& fileContents) {
    QByteArray contents = fileContents;
    if (contents.startsWith("\xEF\xBB\xBF")) contents.remove(0, 3);
    // Lines are split before the CSV is parsed, so a quoted field cannot run over a line break.
    // The line feed byte never occurs inside a longer UTF-8 character, so splitting the raw bytes
    // cuts none apart. A file ending in a line break yields one empty last piece, which ReadLine
    // skips.
    const QList<QByteArray> lines = contents.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        // Numbers start at 1 and count blank lines and the heading too, so a refusal names the
        // line an editor shows.
        ReadLine(static_cast<int>(i + 1), line);
    }
}

void CardImport::ReadLine(int number, const QByteArray& bytes) {
    if (bytes.trimmed().isEmpty()) return;
    // A fresh decoder per line keeps a line that is not UTF-8 from affecting the next; its error
    // flag means something only after the decoding above it has run.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    if (utf8.hasError()) {
        refused_.push_back({number, QStringLiteral("not UTF-8 text")});
        return;
    }
    const CsvLine csv = SplitCsvLine(text);
    if (!csv.error.isEmpty()) {
        refused_.push_back({number, csv.error});
        return;
    }
    // Only the very first line can be a heading; the same names further down, or after a blank
    // first line, are checked as a card.
    if (number == 1 && IsHeading(csv.fields)) return;
    CardRow row;
    row.line = number;
    const QString reason = Check(csv.fields, row);
    if (!reason.isEmpty()) {
        refused_.push_back({number, reason});
        return;
    }
    // Only accepted rows are remembered, so a line refused for another reason does not make a
    // later, correct line for the same card a repeat. The key must be built before the row is
    // moved from in the next statement.
    seenAt_.insert(CardKey(row.ipaddr, row.cardNo), number);
    accepted_.push_back(std::move(row));
}

// Fills `row` while checking and stops at the first problem, so the row is complete only when the
// returned reason is empty; ReadLine drops it otherwise.
QString CardImport::Check(const QStringList& fields, CardRow& row) const {
    if (fields.size() != 3) {
        return QStringLiteral("expected 3 fields (ipaddr,CARDNO,NAME), found %1")
            .arg(fields.size());
    }
    row.ipaddr = fields[0].trimmed();
    if (row.ipaddr.isEmpty()) return QStringLiteral("ipaddr is empty");
    if (!readers_.contains(row.ipaddr)) {
        return QStringLiteral("reader %1 is not listed in readers").arg(row.ipaddr);
    }
    const QString cardText = fields[1].trimmed();
    bool isNumber = false;
    // A number too large for 64 bits also clears isNumber, so a card of twenty nines is refused as
    // not a whole number rather than as out of range.
    row.cardNo = cardText.toLongLong(&isNumber);
    if (!isNumber) return QStringLiteral("CARDNO '%1' is not a whole number").arg(cardText);
    if (row.cardNo < 0 || row.cardNo > kLargestCardNo) {
        return QStringLiteral("CARDNO %1 is outside 0..%2 (a reader keeps 24 bits of it)")
            .arg(cardText)
            .arg(kLargestCardNo);
    }
    // An empty field is an empty name, not a missing one.
    row.name = fields[2].isNull() ? QStringLiteral("") : fields[2];
    // Built from the parsed number, not the text, so "007" and "7" for one host are the same card
    // and the second is refused as a repeat.
    const QString key = CardKey(row.ipaddr, row.cardNo);
    if (const auto earlier = seenAt_.constFind(key); earlier != seenAt_.constEnd()) {
        return QStringLiteral("card %1 for %2 repeats line %3")
            .arg(QString::number(row.cardNo), row.ipaddr, QString::number(*earlier));
    }
    // Applies to an import only: PlanCardFile passes an empty set for a sync.
    if (existing_.contains(key)) {
        return QStringLiteral("card %1 is already listed for %2")
            .arg(QString::number(row.cardNo), row.ipaddr);
    }
    return {};
}

QString ActionName(CardAction action) {
    switch (action) {
        case CardAction::Add:
            return QStringLiteral("add");
        case CardAction::Rename:
            return QStringLiteral("rename");
        case CardAction::Remove:
            return QStringLiteral("remove");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

CardPlan PlanCardFile(const SiteDatabase& db, CardFileMode mode, const QByteArray& contents) {
    // Cards already listed are what a sync compares with, not a reason to refuse a line.
    CardImport import(ListedHosts(db),
                      mode == CardFileMode::Import ? ListedCards(db) : QSet<QString>());
    import.Read(contents);
    CardPlan plan;
    plan.refused = import.Refused();
    if (mode == CardFileMode::Import) {
        for (const CardRow& row : import.Accepted()) {
            plan.changes.push_back({CardAction::Add, row.ipaddr, row.cardNo, {}, row.name, {}});
            WarnOfName(plan, row.line, row.name);
        }
        return plan;
    }
    QStringList hosts;  // in the order the file names them
    QHash<QString, std::vector<CardRow>> cardsOf;
    for (const CardRow& row : import.Accepted()) {
        // Asked before the next line, because operator[] creates the entry and the host would then
        // never be added to `hosts`. The separate list is needed since a QHash keeps no order.
        if (!cardsOf.contains(row.ipaddr)) hosts << row.ipaddr;
        cardsOf[row.ipaddr].push_back(row);
    }
    // Only hosts with an accepted line take part; the others keep their cards. For a host that
    // does, a listed card whose only line was refused counts as not wanted and is planned for
    // removal, which MakeCardChanges carries out only with `withRefusedLines`.
    plan.readers = static_cast<int>(hosts.size());
    for (const QString& host : hosts) PlanSyncOf(db, host, cardsOf[host], plan);
    return plan;
}

CardPlan PlanAddCard(const SiteDatabase& db, const QStringList& readers, qint64 card,
                     const QString& name) {
    CheckCard(card);
    if (readers.isEmpty()) throw CardRefusal(QStringLiteral("no reader is given"), false);
    CheckNamed(db, readers);
    CardPlan plan;
    // One host that has the card already refuses the whole request, as the exception discards the
    // changes planned for the hosts before it.
    for (const QString& host : readers) {
        if (!RowsOfCard(db, host, card).rows.isEmpty()) {
            throw CardRefusal(
                QStringLiteral("card %1 is already listed for %2").arg(card).arg(host), false);
        }
        plan.changes.push_back({CardAction::Add, host, card, {}, name, {}});
    }
    // Given once, outside the loop, since the name is the same for all the readers.
    WarnOfName(plan, 0, name);
    return plan;
}

namespace {

// The hosts a change of `card` applies to, with the card's rows on each: the `readers` named,
// each of which must list the card (and, with `listedOnly`, be a listed reader), or else every
// host that lists it. Refused when none does.
std::vector<std::pair<QString, CardRows>> HostsToChange(const SiteDatabase& db, qint64 card,
                                                        const std::optional<QStringList>& readers,
                                                        bool listedOnly) {
    std::vector<std::pair<QString, CardRows>> hosts;
    if (readers) {
        // Without `listedOnly` a host need only have the card in access, so cards left under a
        // host that is absent from readers can still be removed by naming it.
        if (listedOnly) CheckNamed(db, *readers);
        for (const QString& host : *readers) {
            CardRows rows = RowsOfCard(db, host, card);
            if (rows.rows.isEmpty()) {
                throw CardRefusal(
                    QStringLiteral("card %1 is not listed for %2").arg(card).arg(host), true);
            }
            hosts.emplace_back(host, std::move(rows));
        }
    } else {
        // With no readers named, hosts come from access alone and are not looked up in readers.
        hosts = HostsOfCard(db, card);
        if (hosts.empty()) {
            throw CardRefusal(QStringLiteral("card %1 is not listed for any reader").arg(card),
                              true);
        }
    }
    return hosts;
}

}  // namespace

CardPlan PlanRenameCard(const SiteDatabase& db, qint64 card, const QString& name,
                        const std::optional<QStringList>& readers) {
    CheckCard(card);
    const std::vector<std::pair<QString, CardRows>> hosts =
        HostsToChange(db, card, readers, true);
    CardPlan plan;
    for (const auto& [host, rows] : hosts) {
        // With rows "Ann" and "Bob" on one host and the new name "Bob", the first row differs, so
        // one change sets both rows and records "Ann" as the name before.
        if (rows.AllNamed(name)) continue;
        plan.changes.push_back({CardAction::Rename, host, card, rows.Name(), name, rows.rows});
    }
    // When the name fits everywhere the plan is empty, which is not an error, and a warning about
    // a name nobody sets would be noise.
    if (!plan.changes.empty()) WarnOfName(plan, 0, name);
    return plan;
}

// Unlike adding and renaming, this does not call CheckCard, so a stored number outside the range a
// reader keeps can still be removed.
CardPlan PlanRemoveCard(const SiteDatabase& db, qint64 card,
                        const std::optional<QStringList>& readers, bool listedOnly) {
    const std::vector<std::pair<QString, CardRows>> hosts =
        HostsToChange(db, card, readers, listedOnly);
    CardPlan plan;
    for (const auto& [host, rows] : hosts) {
        plan.changes.push_back({CardAction::Remove, host, card, rows.Name(), {}, rows.rows});
    }
    return plan;
}

CardPlan MakeCardChanges(SiteDatabase& db, const std::function<CardPlan()>& plan,
                         const ChangeAuthor& author, bool withRefusedLines) {
    // Read and written under the write lock, so that no other writer changes the rows planned
    // on before they are changed.
    db.BeginWrite();
    try {
        // The planner must be called here and not before BeginWrite, because its row numbers and
        // its checks for cards already listed rely on the lock. A CardRefusal it raises goes
        // through the rollback below to the caller.
        CardPlan made = plan();
        // When lines were refused and that is not accepted, the transaction is committed empty and
        // the plan returned, so the caller learns of it from `refused`, not from an exception.
        if (made.refused.empty() || withRefusedLines) {
            // The table is looked for only if the author allows changes without a trail. Otherwise
            // the audit row is attempted regardless, and its failure on a site without the table
            // undoes the changes.
            const bool audited = !author.withoutTrailWhereNone || AuditKept(db);
            // Taken once, so that the rows of one request carry the same time even if the work
            // runs over a second.
            const QString at = AuditTimeNow();
            for (const CardChange& change : made.changes) {
                Apply(db, change);
                if (!audited) continue;
                // The leading 0 is the id, which AppendAudit does not write. An action set by the
                // author, such as "sync", replaces the change's own "add", "rename" or "remove".
                AppendAudit(db,
                            {0, at, author.user, author.address,
                             author.action.isEmpty() ? ActionName(change.action) : author.action,
                             change.reader, change.card, change.before, change.after});
            }
        }
        db.Commit();
        return made;
    } catch (...) {
        // Also covers a Commit that raises; BeginWrite stands outside the try, so nothing is
        // rolled back that was not begun.
        db.Rollback();
        throw;
    }
}

}  // namespace site
