#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

// The records work of a harvest written straight against the SQLite C API, as the yardstick
// for the site database layer: the same prepared duplicate look-up on (RECTIME, CARDNO), the
// same one-row insert committed on its own, the same write-ahead log with synchronous=NORMAL
// and the same busy time-out. Raises std::runtime_error with SQLite's message.
class SqliteRecords {
  public:
    explicit SqliteRecords(const std::string& path);
    ~SqliteRecords();
    SqliteRecords(const SqliteRecords&) = delete;
    SqliteRecords& operator=(const SqliteRecords&) = delete;

    bool Contains(const char* recTime, std::int32_t cardNo);
    void Insert(const char* recTime, std::int32_t cardNo, const char* reader, int mode);

  private:
    void Run(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    [[noreturn]] void Fail(const char* what) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* lookup_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace bench
