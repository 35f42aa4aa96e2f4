#pragma once

#include <cstdint>
#include <string>

struct pg_conn;

namespace bench {

// The records work of a harvest on a server site written straight against libpq, as the
// yardstick for the site database layer there: the same duplicate look-up on (rectime,
// cardno) and the same one-row insert that ignores a record the unique key holds already,
// both prepared once and each committed on its own, RECTIME sent as text. Raises
// std::runtime_error with the server's message.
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
    // Runs one statement without values.
    void Run(const char* sql);
    long long Count(const char* sql);

  private:
    void Prepare(const char* name, const char* sql, int values);
    [[noreturn]] void Fail(const char* what) const;

    pg_conn* conn_ = nullptr;
};

}  // namespace bench
