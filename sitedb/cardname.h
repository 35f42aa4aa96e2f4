#pragma once

#include <QString>
#include <QVariant>

namespace sitedb {

// The most characters of a name a reader keeps and shows.
constexpr int kReaderNameLength = 16;

// A NAME of access as the reader will show it: the first 16 characters, each character the
// reader's code page (Windows-1252) lacks as "?". A Null or non-text NAME reaches the reader as
// blanks, so it shows as an empty text.
QString NameAsReaderShows(const QVariant& name);

// The characters of `text` that the reader's code page lacks, each once, in order of first
// appearance; empty when the reader can show all of it.
QString CharactersReaderLacks(const QString& text);

}  // namespace sitedb
