/*
 * Builds a SQLite file of synthetic card records and hands out flushed copies of it for measured
 * runs. The constructor fills the template inside a temporary folder, FreshCopy clones it,
 * CountRows reads a result back, and the destructor deletes the folder with whatever copies
 * remain. Row times and card numbers come from fixed starts and seeds, and NewerLog uses the same
 * helpers to make records that follow the stored ones in time.
 */
#include "records_fixture.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

constexpr double kSecondsPerDay = 86'400.0;

// Card numbers spread over the 24-bit range by a fixed generator, so every run sees the same.
std::int32_t CardNumber(std::uint32_t& state) {
    // The shift drops the low bits, the least random ones of such a generator, and the remainder
    // plus 1 keeps the result within 1 to 0xFFFFFF, so 0 does not occur. From state 7 the next
    // state is 1025555898 and the card number 4006078.
    state = state * 1'664'525u + 1'013'904'223u;
    return static_cast<std::int32_t>(1 + (state >> 8) % 0xFFFFFF);
}

cardlink::TDateTime SecondsAfter(cardlink::TDateTime start, long long seconds) {
    return start + static_cast<double>(seconds) / kSecondsPerDay;
}

const cardlink::TDateTime kTemplateStart = cardlink::EncodeDateTime(2023, 1, 1, 6);
// The template's rows are 30 s apart; the new log starts a day after the last of them.
constexpr long long kTemplateStepSeconds = 30;
// Must stay below kTemplateStart, since the constants of one file are initialised in order. It
// allows for kStoredRows rows whatever the constructor is given, so it lies after the template's
// rows for templates of up to that size: 30,086,400 s after the start, which is 2023-12-15
// 11:20:00.
const cardlink::TDateTime kNewLogStart =
    SecondsAfter(kTemplateStart, kStoredRows* kTemplateStepSeconds + 86'400);

// SQLITE_ROW and SQLITE_DONE pass as well, because sqlite3_step reports success with them.
void Check(sqlite3* db, int status, const char* what) {
    if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

void Exec(sqlite3* db, const char* sql) {
    Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

void FillRecords(sqlite3* db, int rows) {
    sqlite3_stmt* insert = nullptr;
    Check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
                             "VALUES (?, ?, ?, ?)",
                             -1, &insert, nullptr),
          "prepare");
    std::uint32_t cards = 7;
    char recTime[20];
    char reader[16];
    for (int i = 0; i < rows; ++i) {
        FormatRecTime(SecondsAfter(kTemplateStart, i * kTemplateStepSeconds), recTime);
        std::snprintf(reader, sizeof reader, "10.0.0.%d", 20 + i % 20);
        // With SQLITE_STATIC SQLite keeps only the pointer, so both buffers must outlive the step;
        // they are rewritten only after the reset.
        sqlite3_bind_text(insert, 1, recTime, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 2, CardNumber(cards));
        sqlite3_bind_text(insert, 3, reader, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4, i % 3);
        const int step = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (step != SQLITE_DONE) {
            // Finalized before Check throws, because sqlite3_close in the constructor's handler
            // refuses a connection that still has statements.
            sqlite3_finalize(insert);
            Check(db, step, "fill records");
        }
    }
    sqlite3_finalize(insert);
}

}  // namespace

void FormatRecTime(cardlink::TDateTime value, char (&out)[20]) {
    const cardlink::CalendarTime t = cardlink::DecodeDateTime(value);
    // The remainder caps each field at its printed width, so the text is 19 characters and the
    // terminator fills the 20th byte.
    const auto field = [](int v, unsigned range) { return static_cast<unsigned>(v) % range; };
    std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", field(t.year, 10000),
                  field(t.month, 100), field(t.day, 100), field(t.hour, 100), field(t.minute, 100),
                  field(t.second, 100));
}

std::vector<cardlink::TLogRecord> NewerLog(int count) {
    std::vector<cardlink::TLogRecord> log;
    // A negative count would turn into a huge size here and make reserve throw.
    log.reserve(static_cast<std::size_t>(count));
    std::uint32_t cards = 11;
    for (int i = 0; i < count; ++i) {
        cardlink::TLogRecord rec;
        rec.RecTime = SecondsAfter(kNewLogStart, 7LL * i);
        rec.CardNo = CardNumber(cards);
        rec.Mode = static_cast<std::int8_t>(i % 3);
        log.push_back(rec);
    }
    return log;
}

TemplateDatabase::TemplateDatabase(int rows) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "records-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
    // name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    dir_ = pattern;
    path_ = dir_ + "/template.mdb";

    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
        // A failed open can still leave a handle that has to be released.
        sqlite3_close(db);
        throw std::runtime_error("cannot create " + path_);
    }
    try {
        // Write-ahead-log mode is recorded in the file itself, so the copies inherit it.
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db,
             "CREATE TABLE readers (ipaddr TEXT, ipport TEXT, setclk INTEGER, download INTEGER,"
             " clrafter INTEGER, ahead INTEGER, \"offset\" REAL)");
        Exec(db, "CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT, MODE INTEGER)");
        // One transaction around the fill avoids a commit for every row.
        Exec(db, "BEGIN");
        FillRecords(db, rows);
        Exec(db, "COMMIT");
        // The name the site database layer gives the index when it makes one itself.
        Exec(db, "CREATE INDEX records_rectime_cardno ON records (RECTIME, CARDNO)");
        // FreshCopy copies the main file alone, so the log's contents have to be moved into it
        // first.
        Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection and the folder
        // are cleaned up here.
        sqlite3_close(db);
        std::filesystem::remove_all(dir_);
        throw;
    }
    sqlite3_close(db);
}

TemplateDatabase::~TemplateDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string TemplateDatabase::FreshCopy() {
    const std::string copy = dir_ + "/run-" + std::to_string(++copies_) + ".mdb";
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    // The copy's pages would otherwise still be on their way to disk when the measured run
    // makes its first checkpoint, which would then wait for all of them.
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot flush " + copy);
    }
    ::close(fd);
    return copy;
}

void TemplateDatabase::Remove(const std::string& path) {
    // The error code keeps remove from throwing; the log and shared-memory files are often gone
    // already after a clean close.
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
}

long long TemplateDatabase::CountRows(const std::string& path) {
    sqlite3* db = nullptr;
    // Stays -1 when the file cannot be opened or queried, which sets a failure apart from an empty
    // table.
    long long count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            count = sqlite3_column_int64(query, 0);
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return count;
}

}  // namespace bench
