#pragma once

#include <QString>
#include <QVariant>
#include <optional>

namespace site {

// A reader as the site names it: the host and port texts of its `readers` row.
struct ReaderAddress {
    QString host;
    QString port;

    // "HOST:PORT": the reader's name where its host alone does not tell it (every event of the
    // watch; a run's lines for a host that rows list at several ports).
    QString Key() const { return host + QLatin1Char(':') + port; }
    // A Key read back, split at its last colon (a host may hold colons, a port does not);
    // nothing when either part is empty.
    static std::optional<ReaderAddress> Parse(const QString& text);

    friend bool operator==(const ReaderAddress&, const ReaderAddress&) = default;
};

// The columns of a readers row that the batch programs read, in the order they read them, and
// how each is read. LogHarvest reads all but CardLoader's own (ahead, offset); CardLoader reads
// every one, so that a row that does not convert stops its run as it would stop LogHarvest's.
// `sitedb check` reads a row by the same list, to tell what a run would refuse.
struct ReaderColumn {
    const char* name;
    enum Reading { Text, Flag, Number } reading;
    bool cardLoaderOnly;
};

inline constexpr ReaderColumn kReaderColumns[] = {
    {"ipaddr", ReaderColumn::Text, false},   {"ipport", ReaderColumn::Text, false},
    {"setclk", ReaderColumn::Flag, false},   {"ahead", ReaderColumn::Flag, true},
    {"offset", ReaderColumn::Number, true},  {"download", ReaderColumn::Flag, false},
    {"clrafter", ReaderColumn::Flag, false},
};

// `value` read as the programs read `column`: a QString, a bool or a double. Raises
// ConversionError with the conversion's message.
QVariant ReadReaderValue(const ReaderColumn& column, const QVariant& value);

// Why an ipport text that cardlink::ResolvePort refuses takes no connection, in the words both
// the run and `sitedb check` use: "ipport '70000' is not a port number (0 to 65535)", "ipport
// 'x' is neither a port number nor a service name".
QString PortTextError(const QString& port);

}  // namespace site
