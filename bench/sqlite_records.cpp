/*
 * Stores and looks up log records through prepared SQLite statements on one connection that the
 * object owns. The two single-row statements are prepared at construction, while page statements
 * are prepared at the first use of a row count and kept in a map under that count. A call binds
 * its values, steps, resets the statement and then judges the saved step result. Failures go
 * through Fail, which throws with the connection's current message.
 */
#include "sqlite_records.h"

#include <sqlite3.h>

#include <stdexcept>

namespace bench {

SqliteRecords::SqliteRecords(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Fail("open");
    }
    sqlite3_busy_timeout(db_, 5000);
    Run("PRAGMA journal_mode=WAL");
    Run("PRAGMA synchronous=NORMAL");
    // Preparing compiles against the schema, so records must already exist or the constructor
    // throws.
    lookup_ = Prepare("SELECT 1 FROM records WHERE RECTIME = ? AND CARDNO = ? LIMIT 1");
    insert_ = Prepare("INSERT INTO records (RECTIME, CARDNO, READER, MODE) VALUES (?, ?, ?, ?)");
}

SqliteRecords::~SqliteRecords() {
    // Statements go before the connection, since sqlite3_close refuses to close while any remain.
    // Finalizing a null pointer does nothing.
    sqlite3_finalize(lookup_);
    sqlite3_finalize(insert_);
    for (const auto& [rows, statement] : pageLookups_) sqlite3_finalize(statement);
    for (const auto& [rows, statement] : pageInserts_) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

namespace {

// "(?, ?), (?, ?)" for `rows` rows of `values` placeholders.
std::string Placeholders(int rows, int values) {
    // The first placeholder is written unconditionally, so `values` must be at least 1. Zero rows
    // give an empty string, which leaves VALUES without a row, so a page needs at least one
    // record.
    std::string row = "(?";
    for (int i = 1; i < values; ++i) row += ", ?";
    row += ")";
    std::string all;
    for (int i = 0; i < rows; ++i) {
        if (i) all += ", ";
        all += row;
    }
    return all;
}

}  // namespace

int SqliteRecords::LocatePage(const Row* rows, int count) {
    // A new count creates a null slot, and assigning through the reference caches the statement.
    // Full pages of 33 share one; a shorter last page gets its own.
    sqlite3_stmt*& lookup = pageLookups_[count];
    if (!lookup) {
        // In SQLite, CROSS JOIN keeps wanted as the outer loop, so records is probed per key. A
        // key repeated in the page counts each time it matches.
        lookup = Prepare(("WITH wanted (t, c) AS (VALUES " + Placeholders(count, 2) +
                          ") SELECT CAST(records.RECTIME AS TEXT), records.CARDNO FROM wanted "
                          "CROSS JOIN records ON records.RECTIME = wanted.t AND records.CARDNO = "
                          "wanted.c")
                             .c_str());
    }
    for (int i = 0; i < count; ++i) {
        // Parameters count from 1: row 0 takes 1 and 2, row 1 takes 3 and 4.
        sqlite3_bind_text(lookup, 2 * i + 1, rows[i].recTime, -1, SQLITE_STATIC);
        sqlite3_bind_int(lookup, 2 * i + 2, rows[i].cardNo);
    }
    int found = 0;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(lookup)) == SQLITE_ROW) ++found;
    sqlite3_reset(lookup);
    if (step != SQLITE_DONE) Fail("page look-up");
    return found;
}

int SqliteRecords::InsertPage(const Row* rows, int count) {
    sqlite3_stmt*& insert = pageInserts_[count];
    if (!insert) {
        insert = Prepare(("WITH incoming (\"RECTIME\", \"CARDNO\", \"READER\", \"MODE\") AS "
                          "(VALUES " +
                          Placeholders(count, 4) +
                          ") INSERT INTO records (\"RECTIME\", \"CARDNO\", \"READER\", "
                          "\"MODE\") SELECT * FROM incoming WHERE NOT EXISTS (SELECT 1 FROM "
                          "records WHERE \"RECTIME\" = incoming.\"RECTIME\" AND \"CARDNO\" = "
                          "incoming.\"CARDNO\") RETURNING CAST(\"RECTIME\" AS TEXT), \"CARDNO\"")
                             .c_str());
    }
    for (int i = 0; i < count; ++i) {
        // SQLITE_STATIC makes no copy, so the caller's strings must live until the stepping ends.
        sqlite3_bind_text(insert, 4 * i + 1, rows[i].recTime, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4 * i + 2, rows[i].cardNo);
        sqlite3_bind_text(insert, 4 * i + 3, rows[i].reader, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4 * i + 4, rows[i].mode);
    }
    int added = 0;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(insert)) == SQLITE_ROW) ++added;
    sqlite3_reset(insert);
    if (step != SQLITE_DONE) Fail("page insert");
    return added;
}

bool SqliteRecords::Contains(const char* recTime, std::int32_t cardNo) {
    sqlite3_bind_text(lookup_, 1, recTime, -1, SQLITE_STATIC);
    sqlite3_bind_int(lookup_, 2, cardNo);
    // The result is kept because the reset, which ends the read, must come before either exit.
    const int step = sqlite3_step(lookup_);
    sqlite3_reset(lookup_);
    if (step != SQLITE_ROW && step != SQLITE_DONE) Fail("look-up");
    return step == SQLITE_ROW;
}

void SqliteRecords::Insert(const char* recTime, std::int32_t cardNo, const char* reader, int mode) {
    sqlite3_bind_text(insert_, 1, recTime, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 2, cardNo);
    sqlite3_bind_text(insert_, 3, reader, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 4, mode);
    const int step = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (step != SQLITE_DONE) Fail("insert");
}

void SqliteRecords::Run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
}

sqlite3_stmt* SqliteRecords::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        Fail(sql);
    }
    return statement;
}

void SqliteRecords::Fail(const char* what) const {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

}  // namespace bench
