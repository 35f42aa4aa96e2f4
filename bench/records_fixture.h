#pragma once

#include <string>
#include <vector>

#include "cardlink/logrecord.h"

namespace bench {

// A full reader log: 2048 pages of 33 records.
inline constexpr int kFullLogRecords = 67'584;
inline constexpr int kStoredRows = 1'000'000;
inline constexpr const char* kReaderHost = "10.0.0.21";

// RECTIME as the site database stores it, 'YYYY-MM-DD HH:MM:SS', written into `out`.
void FormatRecTime(cardlink::TDateTime value, char (&out)[20]);

// `count` records a few seconds apart, all later than every row of the template database, so
// each duplicate look-up misses and each record is stored.
std::vector<cardlink::TLogRecord> NewerLog(int count);

// A site database file whose `records` table holds `rows` rows of earlier records and the
// (RECTIME, CARDNO) look-up index, in write-ahead-log mode. Made once, then copied for every
// measured run, so each run starts from the same file.
class TemplateDatabase {
  public:
    explicit TemplateDatabase(int rows);
    ~TemplateDatabase();
    TemplateDatabase(const TemplateDatabase&) = delete;
    TemplateDatabase& operator=(const TemplateDatabase&) = delete;

    // A fresh copy of the template under a new name in the same folder.
    std::string FreshCopy();
    // Removes a copy with its log and shared-memory files.
    static void Remove(const std::string& path);
    static long long CountRows(const std::string& path);

  private:
    std::string dir_;
    std::string path_;
    int copies_ = 0;
};

}  // namespace bench
