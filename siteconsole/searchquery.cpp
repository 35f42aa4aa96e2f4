/*
 * Turns the query strings of the console's listings into typed searches and writes such searches
 * back as queries for links. Each of the three search parsers first has CheckParameters refuse
 * unknown or repeated names, then reads values through Parameter and converts them, raising
 * BadRequest with a one-line reason at the first thing it cannot take. The SearchQuery overloads
 * go the other way, leaving out whatever is unset or at its default. The after cursors are
 * newline-joined parts in URL-safe base64, so the order in which a cursor is written must match
 * the order in which its parser reads it. No state is kept between calls.
 */
#include "searchquery.h"

#include <QByteArray>
#include <QSet>
#include <charconv>

namespace siteconsole {

namespace {

// Takes the whole text or nothing: "42" gives 42 and "-5" gives -5, while "42a", " 42" and "+42"
// give none, because from_chars skips no spaces and takes no plus sign. Callers that need a range,
// or no negatives, must check for it themselves.
std::optional<qlonglong> WholeNumber(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    qlonglong value = 0;
    const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
    // A number too large for qlonglong sets error, and trailing characters leave end short of the
    // last byte. toLatin1 may replace or drop characters it cannot hold: a replacement stops
    // from_chars, and a drop shows as a difference in size.
    if (text.isEmpty() || error != std::errc() || end != bytes.data() + bytes.size() ||
        bytes.size() != text.size()) {
        return std::nullopt;
    }
    return value;
}

// A value quoted for an error line: printable ASCII alone, and not too long.
QString Quoted(const QString& text) {
    QString shown;
    // The cut comes before the loop, so however long the value a client sent, at most 40
    // characters of it are echoed. Control characters, line breaks among them, become '?', which
    // keeps the error on one line.
    for (const QChar c : text.left(40)) {
        shown += (c.unicode() >= 0x20 && c.unicode() < 0x7f) ? c : QLatin1Char('?');
    }
    if (text.size() > 40) shown += QStringLiteral("...");
    return QLatin1Char('\'') + shown + QLatin1Char('\'');
}

}  // namespace

// To be called before Parameter, which takes the first value that is not empty and would pass over
// a second one without a word.
void CheckParameters(const QUrlQuery& query, const QStringList& known) {
    QSet<QString> seen;
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        // The name is checked before the value, so an unknown parameter is refused even when it is
        // empty.
        if (!known.contains(name)) {
            throw BadRequest(
                QStringLiteral("unknown parameter %1").arg(Quoted(name)).toStdString());
        }
        // Skipped before the name is recorded, so "card=&card=5" passes while "card=4&card=5" is
        // refused.
        if (value.isEmpty()) continue;
        if (seen.contains(name)) {
            throw BadRequest(QStringLiteral("%1 is given twice").arg(name).toStdString());
        }
        seen.insert(name);
    }
}

std::optional<QString> Parameter(const QUrlQuery& query, const QString& name) {
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        // Passes over empty values just as CheckParameters does: for "card=&card=5" the result is
        // 5.
        if (key == name && !value.isEmpty()) return value;
    }
    return std::nullopt;
}

int ParseLimit(const QUrlQuery& query, int fallback, int largest) {
    const std::optional<QString> text = Parameter(query, QStringLiteral("limit"));
    if (!text) return fallback;
    const std::optional<qlonglong> limit = WholeNumber(*text);
    // The range is checked on the 64-bit value, so the cast to int below cannot lose anything.
    // Both ends are allowed: with largest at 1000, 1 and 1000 pass, 0 and 1001 are refused.
    if (!limit || *limit < 1 || *limit > largest) {
        throw BadRequest(QStringLiteral("limit must be a whole number from 1 to %1, not %2")
                             .arg(largest)
                             .arg(Quoted(*text))
                             .toStdString());
    }
    return static_cast<int>(*limit);
}

std::optional<qlonglong> ParseRowNumber(const QUrlQuery& query, const QString& name) {
    const std::optional<QString> text = Parameter(query, name);
    // A missing or empty parameter gives none, while one that is present but malformed raises, so
    // callers can tell "from the start" from a mistake.
    if (!text) return std::nullopt;
    const std::optional<qlonglong> number = WholeNumber(*text);
    if (!number || *number < 0) {
        throw BadRequest(QStringLiteral("%1 must be a whole number from 0 on, not %2")
                             .arg(name, Quoted(*text))
                             .toStdString());
    }
    return number;
}

QString CursorText(const RecordSearch::After& after) {
    const QString text =
        QStringLiteral("%1\n%2\n%3").arg(after.rectime).arg(after.card).arg(after.row);
    // The URL-safe alphabet without trailing '=' has no character with a meaning of its own in a
    // query, so the cursor can stand in a link as it is.
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

RecordSearch::After ParseCursor(const QString& text) {
    const auto refuse = [] {
        return BadRequest("after is not a place in this listing (use the next value of a page)");
    };
    // Without the abort option, Qt skips characters outside the alphabet and decodes the rest, so
    // a damaged cursor could pass for another place.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw refuse();
    const QStringList parts = QString::fromUtf8(*decoded).split(QLatin1Char('\n'));
    if (parts.size() != 3) throw refuse();
    RecordSearch::After after;
    try {
        const site::FilterDate time = site::ParseFilterDate(QStringLiteral("after"), parts[0]);
        // A place in the listing needs a full time, so a date alone is refused. This BadRequest
        // leaves the try block untouched, since the handler below catches RecordFilterError only.
        if (time.dateOnly) throw refuse();
        after.rectime = time.text;
    } catch (const site::RecordFilterError&) {
        throw refuse();
    }
    const std::optional<qlonglong> card = WholeNumber(parts[1]);
    const std::optional<qlonglong> row = WholeNumber(parts[2]);
    if (!card || !row) throw refuse();
    after.card = *card;
    after.row = *row;
    return after;
}

RecordSearch ParseRecordSearch(const QUrlQuery& query) {
    CheckParameters(query, {"reader", "card", "from", "to", "mode", "limit", "after"});
    RecordSearch search;
    try {
        // Replaces the whole filter, so card and mode, which are parsed here and not by
        // ParseRecordFilter, have to be set after it.
        search.filter = site::ParseRecordFilter(Parameter(query, QStringLiteral("from")),
                                                Parameter(query, QStringLiteral("to")),
                                                Parameter(query, QStringLiteral("reader")),
                                                {QStringLiteral("from"), QStringLiteral("to")});
    } catch (const site::RecordFilterError& error) {
        // Callers answer 400 to BadRequest, so the filter's own error is passed on as one with its
        // text kept.
        throw BadRequest(error.what());
    }
    if (search.filter.reader && search.filter.reader->size() > 255) {
        throw BadRequest("reader is longer than a host name can be");
    }
    if (const std::optional<QString> card = Parameter(query, QStringLiteral("card"))) {
        const std::optional<qlonglong> number = WholeNumber(*card);
        if (!number || *number < 0) {
            throw BadRequest(QStringLiteral("card must be a card number, not %1")
                                 .arg(Quoted(*card))
                                 .toStdString());
        }
        search.filter.card = *number;
    }
    if (const std::optional<QString> mode = Parameter(query, QStringLiteral("mode"))) {
        const std::optional<qlonglong> number = WholeNumber(*mode);
        // Checked before the value is narrowed to int: 255 passes, 256 and -1 are refused.
        if (!number || *number < 0 || *number > 255) {
            throw BadRequest(QStringLiteral("mode must be a whole number from 0 to 255, not %1")
                                 .arg(Quoted(*mode))
                                 .toStdString());
        }
        search.filter.mode = static_cast<int>(*number);
    }
    search.limit = ParseLimit(query, kDefaultPageSize);
    if (const std::optional<QString> after = Parameter(query, QStringLiteral("after"))) {
        search.after = ParseCursor(*after);
    }
    return search;
}

// The inverse of ParseRecordSearch: since and until go back under the names from and to, which
// that parser accepts. A field added to one has to be added to the other, or links lose it or are
// refused as unknown.
QUrlQuery SearchQuery(const RecordSearch& search, bool withPaging) {
    QUrlQuery query;
    const site::RecordFilter& filter = search.filter;
    if (filter.reader) query.addQueryItem(QStringLiteral("reader"), *filter.reader);
    if (filter.card) query.addQueryItem(QStringLiteral("card"), QString::number(*filter.card));
    if (filter.since) query.addQueryItem(QStringLiteral("from"), *filter.since);
    if (filter.until) query.addQueryItem(QStringLiteral("to"), *filter.until);
    if (filter.mode) query.addQueryItem(QStringLiteral("mode"), QString::number(*filter.mode));
    if (withPaging) {
        // The default can be left out because ParseLimit falls back to the same constant when
        // limit is missing.
        if (search.limit != kDefaultPageSize) {
            query.addQueryItem(QStringLiteral("limit"), QString::number(search.limit));
        }
        if (search.after) query.addQueryItem(QStringLiteral("after"), CursorText(*search.after));
    }
    return query;
}

namespace {

// An opaque place in a listing: its parts, one a line, in base64.
QString Opaque(const QStringList& parts) {
    return QString::fromLatin1(
        parts.join(QLatin1Char('\n'))
            .toUtf8()
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QStringList> FromOpaque(const QString& text, qsizetype parts) {
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const QStringList split = QString::fromUtf8(*decoded).split(QLatin1Char('\n'));
    // The count must match exactly, so callers may index the parts without checking further. Empty
    // text splits into one empty part and is refused as well, since callers ask for two or three.
    if (split.size() != parts) return std::nullopt;
    return split;
}

// Returned, not thrown, so that callers write the throw themselves and the end of the path shows
// there.
BadRequest NotAPlace() {
    return BadRequest("after is not a place in this listing (use the next value of a page)");
}

}  // namespace

qint64 ParseCardNumber(const QString& name, const QString& text) {
    const std::optional<qlonglong> number = WholeNumber(text);
    if (!number || *number < 0) {
        throw BadRequest(QStringLiteral("%1 must be a card number, not %2")
                             .arg(name, Quoted(text))
                             .toStdString());
    }
    return *number;
}

CardSearch ParseCardSearch(const QUrlQuery& query) {
    CheckParameters(query, {"card", "name", "reader", "limit", "after"});
    CardSearch search;
    if (const std::optional<QString> card = Parameter(query, QStringLiteral("card"))) {
        search.card = ParseCardNumber(QStringLiteral("card"), *card);
    }
    search.name = Parameter(query, QStringLiteral("name"));
    if (search.name && search.name->size() > 200) {
        throw BadRequest("name is longer than a search takes (200 characters)");
    }
    search.reader = Parameter(query, QStringLiteral("reader"));
    if (search.reader && search.reader->size() > 255) {
        throw BadRequest("reader is longer than a host name can be");
    }
    search.limit = ParseLimit(query, kDefaultPageSize);
    if (const std::optional<QString> after = Parameter(query, QStringLiteral("after"))) {
        // The parts are reader, card and row, in the order CursorText writes them. The reader is
        // taken as it stands; the other two must be whole numbers.
        const std::optional<QStringList> parts = FromOpaque(*after, 3);
        if (!parts) throw NotAPlace();
        const std::optional<qlonglong> card = WholeNumber((*parts)[1]);
        const std::optional<qlonglong> row = WholeNumber((*parts)[2]);
        if (!card || !row) throw NotAPlace();
        search.after = CardSearch::After{(*parts)[0], *card, *row};
    }
    return search;
}

QString CursorText(const CardSearch::After& after) {
    // Reader "door1", card 42 and row 7 become the lines "door1", "42" and "7" before encoding,
    // and ParseCardSearch reads them back by position.
    return Opaque({after.reader, QString::number(after.card), QString::number(after.row)});
}

QUrlQuery SearchQuery(const CardSearch& search, bool withPaging) {
    QUrlQuery query;
    if (search.card) query.addQueryItem(QStringLiteral("card"), QString::number(*search.card));
    if (search.name) query.addQueryItem(QStringLiteral("name"), *search.name);
    if (search.reader) query.addQueryItem(QStringLiteral("reader"), *search.reader);
    if (withPaging) {
        if (search.limit != kDefaultPageSize) {
            query.addQueryItem(QStringLiteral("limit"), QString::number(search.limit));
        }
        if (search.after) query.addQueryItem(QStringLiteral("after"), CursorText(*search.after));
    }
    return query;
}

AuditSearch ParseAuditSearch(const QUrlQuery& query) {
    CheckParameters(query, {"since", "user", "limit", "after"});
    AuditSearch search;
    if (const std::optional<QString> since = Parameter(query, QStringLiteral("since"))) {
        try {
            // Only the text of the parsed date is kept, and a date without a time is accepted
            // here, unlike in ParseCursor.
            search.since = site::ParseFilterDate(QStringLiteral("since"), *since).text;
        } catch (const site::RecordFilterError& error) {
            throw BadRequest(error.what());
        }
    }
    search.user = Parameter(query, QStringLiteral("user"));
    search.limit = ParseLimit(query, kDefaultPageSize);
    if (const std::optional<QString> after = Parameter(query, QStringLiteral("after"))) {
        const std::optional<QStringList> parts = FromOpaque(*after, 2);
        // The first part must be the word "audit", which keeps a cursor of another listing from
        // being read as a row id. The parts are looked at only if decoding succeeded, and all
        // three failures (undecodable, wrong word, no number) end as an empty id, refused once
        // below.
        const std::optional<qlonglong> id = parts && (*parts)[0] == QLatin1String("audit")
                                                ? WholeNumber((*parts)[1])
                                                : std::nullopt;
        if (!id) throw NotAPlace();
        search.after = *id;
    }
    return search;
}

QString AuditCursorText(qlonglong id) {
    // Id 57 is encoded from the two lines "audit" and "57"; the word must stay the same as the one
    // ParseAuditSearch compares with.
    return Opaque({QStringLiteral("audit"), QString::number(id)});
}

QUrlQuery SearchQuery(const AuditSearch& search, bool withPaging) {
    QUrlQuery query;
    if (search.since) query.addQueryItem(QStringLiteral("since"), *search.since);
    if (search.user) query.addQueryItem(QStringLiteral("user"), *search.user);
    if (withPaging) {
        if (search.limit != kDefaultPageSize) {
            query.addQueryItem(QStringLiteral("limit"), QString::number(search.limit));
        }
        // The stored id is encoded again here, so reading the resulting link gives the same place
        // back.
        if (search.after) {
            query.addQueryItem(QStringLiteral("after"), AuditCursorText(*search.after));
        }
    }
    return query;
}

}  // namespace siteconsole
