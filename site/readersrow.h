#pragma once

#include <QString>
#include <QVariant>

namespace site {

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
