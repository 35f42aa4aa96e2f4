#pragma once

#include <QString>
#include <vector>

#include "readerwatch/watcher.h"
#include "site/sitedatabase.h"

namespace readerwatch {

// The readers of the table `readers`, in the order the database returns them. Rows without a
// host or a port are left out. Raises site::ProgramSiteError.
std::vector<ReaderAddress> ReadReaders(site::SiteDatabase& db);

}  // namespace readerwatch
