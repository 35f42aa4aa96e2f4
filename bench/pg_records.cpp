/*
 * Looks up and inserts rows of the `records` table through libpq, either one at a time or a page
 * at a time. The constructor opens the connection and, if asked, prepares the two single-row
 * statements that Contains and Insert run by name. The page methods need no such preparation: they
 * build a statement for each page size on first use, remember its name in `prepared_` and run it
 * through RunPage. Failures reach the caller as exceptions carrying libpq's message.
 */
#include "bench/pg_records.h"

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

// Frees a result however the caller leaves.
struct Result {
    // Takes ownership of the result. A null one needs no check: libpq reports it as a fatal error
    // status, and PQclear ignores it.
    explicit Result(PGresult* r) : result(r) {}
    ~Result() { PQclear(result); }
    // A copy would clear the same result twice.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* result;
};

}  // namespace

PgRecords::PgRecords(const std::string& conninfo, bool prepare)
    : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) Fail("connect");
    // Without this step Contains and Insert fail, since their statements do not exist on the
    // connection; the other methods still work.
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

// Copies the message into the exception, because libpq's text belongs to the connection and a
// later command replaces it.
void PgRecords::Fail(const char* what) const {
    throw std::runtime_error(std::string(what) + ": " + PQerrorMessage(conn_));
}

// No parameter types are given, so the server infers them from the SQL; a statement whose context
// does not settle them must cast its placeholders.
void PgRecords::Prepare(const char* name, const char* sql, int values) {
    Result r(PQprepare(conn_, name, sql, values, nullptr));
    if (PQresultStatus(r.result) != PGRES_COMMAND_OK) Fail(sql);
}

// Both kinds of success are accepted, so a query may be run as well; its rows are dropped.
void PgRecords::Run(const char* sql) {
    Result r(PQexec(conn_, sql));
    const ExecStatusType status = PQresultStatus(r.result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(sql);
}

// The statement must return exactly one row whose first column is a whole number; std::stoll
// throws on text that is not one.
long long PgRecords::Count(const char* sql) {
    Result r(PQexec(conn_, sql));
    if (PQresultStatus(r.result) != PGRES_TUPLES_OK || PQntuples(r.result) != 1) Fail(sql);
    return std::stoll(PQgetvalue(r.result, 0, 0));
}

bool PgRecords::Contains(const char* recTime, std::int32_t cardNo) {
    // A named string, because the array below keeps only a pointer into it until the statement has
    // run.
    const std::string card = std::to_string(cardNo);
    const char* values[] = {recTime, card.c_str()};
    Result r(PQexecPrepared(conn_, "lookup", 2, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.result) != PGRES_TUPLES_OK) Fail("look-up");
    return PQntuples(r.result) > 0;
}

// A row that conflicts with an existing one also ends in PGRES_COMMAND_OK, so a duplicate passes
// silently and the caller is not told.
void PgRecords::Insert(const char* recTime, std::int32_t cardNo, const char* reader, int mode) {
    const std::string card = std::to_string(cardNo);
    const std::string modeText = std::to_string(mode);
    const char* values[] = {recTime, card.c_str(), reader, modeText.c_str()};
    Result r(PQexecPrepared(conn_, "insert", 4, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.result) != PGRES_COMMAND_OK) Fail("insert");
}

namespace {

// "($1, $2), ($3, $4)" for `rows` rows of `values` placeholders, each written by `value`.
template <typename Value>
std::string Numbered(int rows, int values, Value value) {
    std::string all;
    for (int i = 0; i < rows; ++i) {
        all += i ? ", (" : "(";
        for (int j = 0; j < values; ++j) {
            if (j) all += ", ";
            std::string placeholder = "$";
            // Numbers run on across the rows, from 1: with two values a row, the second row (i =
            // 1) starts at 1 * 2 + 0 + 1, which is $3.
            placeholder += std::to_string(i * values + j + 1);
            all += value(j, placeholder);
        }
        all += ")";
    }
    return all;
}

}  // namespace

// The values must be laid out as Numbered counted them: time and card, then reader and mode if
// wanted. The return value is the number of rows the statement gave back.
int PgRecords::RunPage(const std::string& name, const Row* rows, int count, bool withReaders) {
    std::vector<std::string> cards;
    std::vector<std::string> modes;
    std::vector<const char*> values;
    // Reserving is required, not just faster: `values` points into these strings, and a growing
    // vector would move them and leave the earlier pointers dangling.
    cards.reserve(static_cast<std::size_t>(count));
    modes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        cards.push_back(std::to_string(rows[i].cardNo));
        values.push_back(rows[i].recTime);
        values.push_back(cards.back().c_str());
        if (withReaders) {
            modes.push_back(std::to_string(rows[i].mode));
            values.push_back(rows[i].reader);
            values.push_back(modes.back().c_str());
        }
    }
    Result r(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                            nullptr, nullptr, 0));
    if (PQresultStatus(r.result) != PGRES_TUPLES_OK) Fail(name.c_str());
    return PQntuples(r.result);
}

// The size is part of the name because the number of placeholders is fixed once prepared: 3 rows
// make "lookup3" with $1 to $6. It must be at least 1, as an empty VALUES list is not valid SQL,
// and at most 32767, since PostgreSQL takes no more than 65535 parameters.
int PgRecords::LocatePage(const Row* rows, int count) {
    const std::string name = "lookup" + std::to_string(count);
    if (prepared_.insert(name).second) {
        const auto cast = [](int column, const std::string& placeholder) {
            // Bare placeholders in a VALUES list like this would be taken as text, which does not
            // compare with the table's columns.
            return "CAST(" + placeholder +
                   (column == 0 ? " AS timestamp(0) without time zone)" : " AS bigint)");
        };
        Prepare(name.c_str(),
                ("WITH wanted (t, c) AS (VALUES " + Numbered(count, 2, cast) +
                 ") SELECT CAST(records.rectime AS text), records.cardno FROM wanted JOIN "
                 "records ON records.rectime = wanted.t AND records.cardno = wanted.c")
                    .c_str(),
                2 * count);
    }
    return RunPage(name, rows, count, false);
}

// Only rows really inserted are returned, so a page of 50 with 2 duplicates gives 48. Four values
// a row limit a page to 16383 rows.
int PgRecords::InsertPage(const Row* rows, int count) {
    const std::string name = "insert" + std::to_string(count);
    if (prepared_.insert(name).second) {
        // No casts are needed here, because the target columns of the INSERT give the placeholders
        // their types.
        const auto plain = [](int, const std::string& placeholder) { return placeholder; };
        Prepare(name.c_str(),
                ("INSERT INTO records (rectime, cardno, reader, mode) VALUES " +
                 Numbered(count, 4, plain) +
                 " ON CONFLICT DO NOTHING RETURNING CAST(rectime AS text), cardno")
                    .c_str(),
                4 * count);
    }
    return RunPage(name, rows, count, true);
}

}  // namespace bench
