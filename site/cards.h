#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace site {

class SiteDatabase;

// The cards of a site (table access) as both sitedb and the console change them: the checks of
// a card number and a name, a CSV file of cards read into changes, and the changes made with
// their audit rows. Every value is bound, never written into a statement.

// The largest card number a reader keeps: the card entry holds 24 bits and drops the rest.
inline constexpr qint64 kLargestCardNo = 0xFFFFFF;
// The most characters of a name a reader keeps and shows.
inline constexpr int kReaderNameLength = 16;

// A NAME of access as the reader will show it: the first 16 characters, each character the
// reader's code page (Windows-1252) lacks as "?". A Null or non-text NAME reaches the reader as
// blanks, so it shows as an empty text.
QString NameAsReaderShows(const QVariant& name);
// The characters of `text` that the reader's code page lacks, each once, in order of first
// appearance; empty when the reader can show all of it.
QString CharactersReaderLacks(const QString& text);
// What a reader does not show of a name, one line each: characters its code page lacks, and
// characters beyond its 16. Empty when it shows the name whole.
QStringList NameWarnings(const QString& name);

// Why `card` is no card number a reader keeps whole ("CARDNO 16777216 is outside 0..16777215
// (a reader keeps 24 bits of it)", `label` naming the value); empty when it is one.
QString CardNumberProblem(qint64 card, const QString& label = QStringLiteral("CARDNO"));

struct CardRow {
    QString ipaddr;
    qint64 cardNo = 0;
    QString name;
    int line = 0;  // of the file it was read from
};

struct RefusedLine {
    int line = 0;
    QString reason;
};

// Something worth knowing of a change that does not stop it: `line` of the file, 0 for a change
// that came from no file.
struct CardWarning {
    int line = 0;
    QString text;
};

// Checks the rows of a CSV file of cards, ipaddr,CARDNO,NAME, line by line: a row is refused
// when it is malformed, names a reader that is not listed, holds a card number that is not a
// whole number from 0 to 16777215, or repeats a card of its reader (earlier in the file or
// already in the site database). A first line of the column names is skipped; so are blank
// lines.
class CardImport {
  public:
    // `readers`: the hosts listed in readers. `existing`: "HOST\nCARDNO" of the cards in access.
    CardImport(QSet<QString> readers, QSet<QString> existing);

    void Read(const QByteArray& fileContents);

    const std::vector<CardRow>& Accepted() const { return accepted_; }
    const std::vector<RefusedLine>& Refused() const { return refused_; }

  private:
    void ReadLine(int number, const QByteArray& bytes);
    QString Check(const QStringList& fields, CardRow& row) const;

    QSet<QString> readers_;
    QSet<QString> existing_;
    QHash<QString, int> seenAt_;  // "HOST\nCARDNO" -> line of this file
    std::vector<CardRow> accepted_;
    std::vector<RefusedLine> refused_;
};

enum class CardAction { Add, Rename, Remove };

// What an action is called in the audit trail and the console's answers.
QString ActionName(CardAction action);

// One change of access: a card added to a reader's host, renamed or removed there.
struct CardChange {
    CardAction action = CardAction::Add;
    QString reader;   // the host, as access and readers hold it
    QVariant card;    // as stored; Null for a row whose CARDNO is no number (a sync removes it)
    QVariant before;  // the name before the change; Null for an add
    QVariant after;   // the name after it; Null for a removal
    QVariantList
        rows;  // the rows of access it changes (by the engine's row order); none for an add
};

// What a file or a request would change, and what it refused.
struct CardPlan {
    std::vector<CardChange> changes;  // in the order they are made
    std::vector<RefusedLine> refused;
    std::vector<CardWarning> warnings;
    int readers = 0;    // the readers a sync names
    int unchanged = 0;  // the cards a sync finds as the file has them
};

// The changes of a CSV file of cards, nothing changed yet. An import adds the file's cards
// (sitedb import-cards): a card its reader has already is refused. A sync gives each reader the
// file names exactly the file's cards for it (sitedb sync-cards): cards it lacks are added,
// cards of a name the file changes are renamed and the reader's other rows are removed, a
// second row of a card included; the cards kept keep their place in the upload order.
enum class CardFileMode { Import, Sync };
CardPlan PlanCardFile(const SiteDatabase& db, CardFileMode mode, const QByteArray& contents);

// A change refused as a whole: `notFound` a reader or card that is not there, otherwise a
// value that cannot be taken.
class CardRefusal : public std::runtime_error {
  public:
    CardRefusal(const QString& why, bool notFound)
        : std::runtime_error(why.toStdString()), notFound_(notFound) {}
    bool NotFound() const { return notFound_; }

  private:
    bool notFound_;
};

// One card given to readers (hosts listed in readers, each once) with a name. Raises
// CardRefusal for a card number a reader cannot keep, a reader that is not listed, and a card
// a reader has already.
CardPlan PlanAddCard(const SiteDatabase& db, const QStringList& readers, qint64 card,
                     const QString& name);
// A card renamed on the readers given, or every reader that has it; a reader whose name is
// that one already is left alone. Raises CardRefusal for a reader given that is not listed or
// lacks the card, and for a card no reader has.
CardPlan PlanRenameCard(const SiteDatabase& db, qint64 card, const QString& name,
                        const std::optional<QStringList>& readers);
// A card taken from the readers given, or from every host that has it, every row of it.
// Raises CardRefusal for a host that lacks the card, for a reader given that is not listed
// when `listedOnly`, and for a card no host has.
CardPlan PlanRemoveCard(const SiteDatabase& db, qint64 card,
                        const std::optional<QStringList>& readers, bool listedOnly = true);

// Who changes the cards, for the audit trail.
struct ChangeAuthor {
    QString user;
    QVariant address;  // the client's; Null for a change from the command line
    // The action of every row ("import", "sync"); empty: each change's own.
    QString action;
    // Whether a site made before the audit trail has its cards changed without it; otherwise
    // the change fails there as a whole.
    bool withoutTrailWhereNone = false;
};

// Plans with `plan` and makes its changes in one write transaction, together with an audit row
// per change: all of them or, when anything raises, none.
// A plan that refused a line changes nothing unless `withRefusedLines`. Gives the plan made.
CardPlan MakeCardChanges(SiteDatabase& db, const std::function<CardPlan()>& plan,
                         const ChangeAuthor& author, bool withRefusedLines = false);

}  // namespace site
