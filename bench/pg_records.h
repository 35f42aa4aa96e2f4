#pragma once

#include <cstdint>
#include <set>
#include <string>

struct pg_conn;

namespace bench {

// The records work of a harvest on a server site written straight against libpq, as the
// yardstick for the site database layer there: the same duplicate look-up on (rectime,
// cardno) and the same one-row insert that ignores a record the unique key holds already,
// both prepared once and each committed on its own, or the same statements for a whole page;
// RECTIME sent as text. Raises std::runtime_error with the server's message.
class PgRecords {
  public:
    // `conninfo`: a libpq connection string or URL. `prepare`: the look-up and the insert are
    // prepared, which needs the table records; without, only Run and Count serve.
    explicit PgRecords(const std::string& conninfo, bool prepare = true);
    ~PgRecords();
    PgRecords(const PgRecords&) = delete;
    PgRecords& operator=(const PgRecords&) = delete;

    bool Contains(const char* recTime, std::int32_t cardNo);
    void Insert(const char* recTime, std::int32_t cardNo, const char* reader, int mode);

    // A page at a time, as the layer stores a page of a log on a server: one look-up of all
    // its keys (a VALUES list of values cast to the columns' types, joined to records), then,
    // in a transaction, one insert of its new records that ignores a conflict on the unique
    // key and returns the rows it added. Each prepared once per number of rows. LocatePage
    // returns how many of the keys the table holds, InsertPage how many rows it added.
    struct Row {
        const char* recTime;
        std::int32_t cardNo;
        const char* reader;
        int mode;
    };
    int LocatePage(const Row* rows, int count);
    int InsertPage(const Row* rows, int count);
    void BeginWrite() { Run("BEGIN"); }
    void Commit() { Run("COMMIT"); }
    // Runs one statement without values.
    void Run(const char* sql);
    long long Count(const char* sql);

  private:
    void Prepare(const char* name, const char* sql, int values);
    [[noreturn]] void Fail(const char* what) const;

    // Runs a prepared statement of rows of values, each row's values `Row`'s; returns how many
    // rows it returned.
    int RunPage(const std::string& name, const Row* rows, int count, bool withReaders);

    pg_conn* conn_ = nullptr;
    std::set<std::string> prepared_;
};

}  // namespace bench
