/*
 * Runs the benchmark's record look-ups, inserts and plain statements over one libpq connection,
 * which the object opens when made and closes when destroyed. The look-up and the insert are
 * prepared by name in the constructor, and Contains and Insert later execute them by those names,
 * so they need an object made with prepare set. Results are held in a guard, and an unexpected
 * status goes to Fail, which throws.
 */
#include "bench/pg_records.h"

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

namespace bench {

namespace {

// Frees a result however the caller leaves.
struct Result {
    explicit Result(PGresult* r) : result(r) {}
    ~Result() { PQclear(result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* result;
};

}  // namespace

PgRecords::PgRecords(const std::string& conninfo, bool prepare)
    : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) Fail("connect");
    if (!prepare) return;
    Prepare("lookup", "SELECT 1 FROM records WHERE rectime = $1 AND cardno = $2 LIMIT 1", 2);
    Prepare("insert",
            "INSERT INTO records (rectime, cardno, reader, mode) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT DO NOTHING",
            4);
}

PgRecords::~PgRecords() {
    PQfinish(conn_);
}

void PgRecords::Fail(const char* what) const {
    // The message is copied into the exception, so it outlives the connection's own buffer.
    throw std::runtime_error(std::string(what) + ": " + PQerrorMessage(conn_));
}

void PgRecords::Prepare(const char* name, const char* sql, int values) {
    // Passing no parameter types leaves the server to infer them from the columns, so text values
    // serve for all of them.
    Result r(PQprepare(conn_, name, sql, values, nullptr));
    if (PQresultStatus(r.result) != PGRES_COMMAND_OK) Fail(sql);
}

void PgRecords::Run(const char* sql) {
    Result r(PQexec(conn_, sql));
    const ExecStatusType status = PQresultStatus(r.result);
    // Statements that return no rows end in the first status, queries in the second; both are
    // successes.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(sql);
}

long long PgRecords::Count(const char* sql) {
    Result r(PQexec(conn_, sql));
    if (PQresultStatus(r.result) != PGRES_TUPLES_OK || PQntuples(r.result) != 1) Fail(sql);
    return std::stoll(PQgetvalue(r.result, 0, 0));
}

bool PgRecords::Contains(const char* recTime, std::int32_t cardNo) {
    const std::string card = std::to_string(cardNo);
    // The array only borrows its pointers, so the card text must live until the call returns.
    const char* values[] = {recTime, card.c_str()};
    Result r(PQexecPrepared(conn_, "lookup", 2, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.result) != PGRES_TUPLES_OK) Fail("look-up");
    return PQntuples(r.result) > 0;
}

void PgRecords::Insert(const char* recTime, std::int32_t cardNo, const char* reader, int mode) {
    const std::string card = std::to_string(cardNo);
    const std::string modeText = std::to_string(mode);
    const char* values[] = {recTime, card.c_str(), reader, modeText.c_str()};
    Result r(PQexecPrepared(conn_, "insert", 4, values, nullptr, nullptr, 0));
    // A skipped duplicate also ends in this status, so it raises nothing.
    if (PQresultStatus(r.result) != PGRES_COMMAND_OK) Fail("insert");
}

}  // namespace bench
