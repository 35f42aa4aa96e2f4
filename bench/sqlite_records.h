#pragma once

#include <cstdint>
#include <map>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

// The records work of a harvest written straight against the SQLite C API, as the yardstick
// for the site database layer: the same prepared duplicate look-up on (RECTIME, CARDNO), the
// same one-row insert committed on its own, or the same statements for a whole page; the same
// write-ahead log with synchronous=NORMAL and the same busy time-out. Raises
// std::runtime_error with SQLite's message.
class SqliteRecords {
  public:
    explicit SqliteRecords(const std::string& path);
    ~SqliteRecords();
    SqliteRecords(const SqliteRecords&) = delete;
    SqliteRecords& operator=(const SqliteRecords&) = delete;

    bool Contains(const char* recTime, std::int32_t cardNo);
    void Insert(const char* recTime, std::int32_t cardNo, const char* reader, int mode);

    // A page at a time, as the layer stores a page of a log: one look-up of all its keys (the
    // same VALUES list joined to records), then, in a transaction taken as a writer, one
    // insert of its new records that skips a key the table holds and returns the rows it
    // added. Each prepared once per number of rows. LocatePage returns how many of the keys
    // the table holds, InsertPage how many rows it added.
    struct Row {
        const char* recTime;
        std::int32_t cardNo;
        const char* reader;
        int mode;
    };
    int LocatePage(const Row* rows, int count);
    int InsertPage(const Row* rows, int count);
    void BeginWrite() { Run("BEGIN IMMEDIATE"); }
    void Commit() { Run("COMMIT"); }

  private:
    void Run(const char* sql);
    sqlite3_stmt* Prepare(const char* sql);
    [[noreturn]] void Fail(const char* what) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* lookup_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::map<int, sqlite3_stmt*> pageLookups_;
    std::map<int, sqlite3_stmt*> pageInserts_;
};

}  // namespace bench
