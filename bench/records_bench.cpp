// Storing a full reader log into a large `records` table: record by record, each after its
// duplicate look-up, through the site database layer and through the plain SQLite C API as the
// yardstick; and a page at a time, as LogHarvest stores a reader's pages, through the layer and
// through LogHarvest's store, against the C API running the same statements a page. Each run
// starts from a copy of one template database; the same on a server, against libpq.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench/pg_records.h"
#include "bench/records_fixture.h"
#include "bench/sqlite_records.h"
#include "logharvest/recordstore.h"
#include "shell/task.h"
#include "shell/workthread.h"
#include "site/recordstable.h"
#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"

namespace {

using Clock = std::chrono::steady_clock;

bench::TemplateDatabase& Template() {
    static bench::TemplateDatabase db(bench::kStoredRows);
    return db;
}

const std::vector<cardlink::TLogRecord>& FullLog() {
    static const std::vector<cardlink::TLogRecord> log = bench::NewerLog(bench::kFullLogRecords);
    return log;
}

// Stores the full log into a fresh copy of a template (a file, or a database on a server) with
// `store` (which returns the time its loop took), checks that every record landed, and reports
// the time per record. `copies` makes a copy and names it (FreshCopy), counts its rows
// (CountRows) and removes it (Remove).
template <typename Copies, typename Store>
void MeasureFullLog(benchmark::State& state, Copies& copies, Store store) {
    const auto& log = FullLog();
    double totalSeconds = 0;
    for (auto _ : state) {
        const std::string copy = copies.FreshCopy();
        double seconds = 0;
        long long rows = 0;
        try {
            seconds = store(copy, log);
            rows = copies.CountRows(copy);
        } catch (const std::exception& error) {
            copies.Remove(copy);
            state.SkipWithError(error.what());
            return;
        }
        copies.Remove(copy);
        if (rows != bench::kStoredRows + static_cast<long long>(log.size())) {
            state.SkipWithError("not every record was stored");
            return;
        }
        state.SetIterationTime(seconds);
        totalSeconds += seconds;
    }
    state.counters["us_per_record"] =
        totalSeconds * 1e6 / static_cast<double>(log.size() * state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(log.size() * state.iterations()));
}

// The records work of a harvest through the site database layer, as LogHarvest does it.
double StoreThroughLayer(const site::SiteAddress& site,
                         const std::vector<cardlink::TLogRecord>& log) {
    site::SiteDatabase db(site);
    site::RecordsTable records(db);
    const QString host = QString::fromLatin1(bench::kReaderHost);
    const auto start = Clock::now();
    for (const cardlink::TLogRecord& rec : log) {
        if (records.Locate(rec.RecTime, rec.CardNo))
            throw std::runtime_error("unexpected duplicate");
        logharvest::StoreRecord(records, rec, host);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same statements written straight against the engine's own client library: `Records`
// is SqliteRecords or PgRecords, made from a file's path or a server's URL.
template <typename Records>
double StorePlain(const std::string& where, const std::vector<cardlink::TLogRecord>& log) {
    Records records(where);
    char recTime[20];
    const auto start = Clock::now();
    for (const cardlink::TLogRecord& rec : log) {
        bench::FormatRecTime(rec.RecTime, recTime);
        if (records.Contains(recTime, rec.CardNo)) throw std::runtime_error("unexpected duplicate");
        records.Insert(recTime, rec.CardNo, bench::kReaderHost, rec.Mode);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- a page at a time

constexpr std::size_t kPageRecords = cardlink::kSlotsPerPage;

// The records work of a harvest as LogHarvest does it, the hand-over to the site's thread and
// back included: the log a page at a time, each page handed to the RecordStore and awaited on
// the loop before the next, as a reader's pages are.
double StorePagesThroughStore(const site::SiteAddress& site,
                              const std::vector<cardlink::TLogRecord>& log) {
    QObject loop;
    shell::WorkThread thread(QStringLiteral("site database"), &loop);
    std::unique_ptr<site::SiteDatabase> db;
    std::unique_ptr<logharvest::RecordStore> store;
    thread.Call([&] {
        db = std::make_unique<site::SiteDatabase>(site);
        store = std::make_unique<logharvest::RecordStore>(*db, thread);
    });
    const QString host = QString::fromLatin1(bench::kReaderHost);
    std::exception_ptr failed;
    const auto start = Clock::now();
    for (std::size_t first = 0; first < log.size() && !failed; first += kPageRecords) {
        const auto end =
            log.begin() + static_cast<std::ptrdiff_t>(std::min(first + kPageRecords, log.size()));
        std::vector<cardlink::TLogRecord> page(log.begin() + static_cast<std::ptrdiff_t>(first),
                                               end);
        const int count = static_cast<int>(page.size());
        shell::Task<logharvest::PageStored> task = store->StorePage(std::move(page), host);
        bool done = false;
        task.Start([&done] { done = true; });
        while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        try {
            const logharvest::PageStored stored = task.Result();
            if (stored.error) throw std::runtime_error(stored.error->toStdString());
            if (stored.stored != count) throw std::runtime_error("unexpected duplicate");
        } catch (...) {
            failed = std::current_exception();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    thread.Call([&] {
        store.reset();
        db.reset();
    });
    if (failed) std::rethrow_exception(failed);
    return seconds;
}

// What LogHarvest's store runs for a page on the site's thread, through the site database
// layer: the look-up of the page's records, then in a transaction the insert of the new ones.
double StorePagesThroughLayer(const site::SiteAddress& site,
                              const std::vector<cardlink::TLogRecord>& log) {
    site::SiteDatabase db(site);
    site::RecordsTable table(db);
    const QString host = QString::fromLatin1(bench::kReaderHost);
    std::vector<site::RecordKey> keys;
    std::vector<site::NewRecordRow> rows;
    const auto start = Clock::now();
    for (std::size_t first = 0; first < log.size(); first += kPageRecords) {
        const std::size_t end = std::min(first + kPageRecords, log.size());
        keys.clear();
        for (std::size_t i = first; i < end; ++i) {
            keys.push_back({site::RecTimeText(log[i].RecTime), log[i].CardNo});
        }
        for (const bool found : table.LocatePage(keys)) {
            if (found) throw std::runtime_error("unexpected duplicate");
        }
        rows.clear();
        for (std::size_t i = first; i < end; ++i) {
            rows.push_back({keys[i - first].time, log[i].CardNo, host, log[i].Mode});
        }
        db.BeginWrite();
        for (const bool written : table.InsertPage(rows)) {
            if (!written) throw std::runtime_error("not every record was stored");
        }
        db.Commit();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same statements a page written straight against the engine's own client library: the
// look-up of the page's keys, then in a transaction the insert of its records, which returns
// the rows it added. `Records` is SqliteRecords or PgRecords.
template <typename Records>
double StorePagesPlain(const std::string& where, const std::vector<cardlink::TLogRecord>& log) {
    Records records(where);
    char recTimes[kPageRecords][20];
    typename Records::Row rows[kPageRecords];
    const auto start = Clock::now();
    for (std::size_t first = 0; first < log.size(); first += kPageRecords) {
        const int count = static_cast<int>(std::min(kPageRecords, log.size() - first));
        for (int i = 0; i < count; ++i) {
            const cardlink::TLogRecord& rec = log[first + static_cast<std::size_t>(i)];
            bench::FormatRecTime(rec.RecTime, recTimes[i]);
            rows[i] = {recTimes[i], rec.CardNo, bench::kReaderHost, rec.Mode};
        }
        if (records.LocatePage(rows, count) != 0) throw std::runtime_error("unexpected duplicate");
        records.BeginWrite();
        if (records.InsertPage(rows, count) != count) {
            throw std::runtime_error("not every record was stored");
        }
        records.Commit();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file or a server's URL as the site database layer takes it.
double StorePagesWithSiteDatabase(const std::string& where,
                                  const std::vector<cardlink::TLogRecord>& log) {
    return StorePagesThroughLayer(site::SiteAddress::Parse(QString::fromStdString(where)), log);
}

double StorePagesWithRecordStore(const std::string& where,
                                 const std::vector<cardlink::TLogRecord>& log) {
    return StorePagesThroughStore(site::SiteAddress::Parse(QString::fromStdString(where)), log);
}

void BM_Pages_SiteDatabase(benchmark::State& state) {
    MeasureFullLog(state, Template(), StorePagesWithSiteDatabase);
}

void BM_Pages_RecordStore(benchmark::State& state) {
    MeasureFullLog(state, Template(), StorePagesWithRecordStore);
}

void BM_Pages_SqliteApi(benchmark::State& state) {
    MeasureFullLog(state, Template(), StorePagesPlain<bench::SqliteRecords>);
}

BENCHMARK(BM_Pages_SiteDatabase)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages_RecordStore)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages_SqliteApi)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

double StoreWithSiteDatabase(const std::string& path,
                             const std::vector<cardlink::TLogRecord>& log) {
    return StoreThroughLayer(site::SiteAddress::File(QString::fromStdString(path)), log);
}

void BM_FullLog_SiteDatabase(benchmark::State& state) {
    MeasureFullLog(state, Template(), StoreWithSiteDatabase);
}

void BM_FullLog_SqliteApi(benchmark::State& state) {
    MeasureFullLog(state, Template(), StorePlain<bench::SqliteRecords>);
}

// One store is a whole file's worth of work; a repetition is one store.
BENCHMARK(BM_FullLog_SiteDatabase)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullLog_SqliteApi)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// --- the same on a server site

// The server: CARDLINK_BENCH_PG, or the test server of scripts/with-postgres; an administrator's
// login, since every measured run gets a database of its own.
std::string ServerUrl() {
    for (const char* name : {"CARDLINK_BENCH_PG", "CARDLINK_TEST_PG"}) {
        if (const char* url = std::getenv(name); url && *url) return url;
    }
    return {};
}

// The URL of database `name` on the same server.
std::string DatabaseUrl(const std::string& name) {
    std::string url = ServerUrl();
    const std::size_t slash = url.find('/', url.find("://") + 3);
    return url.substr(0, slash + 1) + name;
}

// A database with the server site's schema whose records hold kStoredRows earlier rows, made
// once; every measured run stores into a copy of it.
class ServerTemplate {
  public:
    static constexpr const char* kName = "records_bench_template";

    ServerTemplate() {
        bench::PgRecords admin(ServerUrl(), false);
        admin.Run((std::string("DROP DATABASE IF EXISTS ") + kName).c_str());
        admin.Run((std::string("CREATE DATABASE ") + kName).c_str());
        bench::PgRecords db(DatabaseUrl(kName), false);
        for (const QString& sql : site::MakePostgresEngine()->NewSiteSql()) {
            db.Run(sql.toStdString().c_str());
        }
        db.Run(("INSERT INTO records (rectime, cardno, reader, mode) SELECT timestamp "
                "'2020-01-01 06:00:00' + i * interval '30 seconds', 1 + (i::bigint * 7919) % "
                "16777215, "
                "'10.0.0.' || (20 + i % 20), i % 3 FROM generate_series(0, " +
                std::to_string(bench::kStoredRows - 1) + ") AS i")
                   .c_str());
        db.Run("VACUUM ANALYZE records");
    }
    ~ServerTemplate() {
        try {
            bench::PgRecords(ServerUrl(), false)
                .Run((std::string("DROP DATABASE IF EXISTS ") + kName).c_str());
        } catch (const std::exception&) {
        }
    }

    // The URL of a fresh copy.
    std::string FreshCopy() {
        const std::string name = "records_bench_" + std::to_string(++copies_);
        bench::PgRecords admin(ServerUrl(), false);
        admin.Run(("DROP DATABASE IF EXISTS " + name).c_str());
        admin.Run(("CREATE DATABASE " + name + " TEMPLATE " + kName).c_str());
        return DatabaseUrl(name);
    }
    static long long CountRows(const std::string& url) {
        return bench::PgRecords(url, false).Count("SELECT count(*) FROM records");
    }
    static void Remove(const std::string& url) {
        const std::string name = url.substr(url.rfind('/') + 1);
        bench::PgRecords(ServerUrl(), false).Run(("DROP DATABASE IF EXISTS " + name).c_str());
    }

  private:
    int copies_ = 0;
};

template <typename Store>
void MeasureServerLog(benchmark::State& state, Store store) {
    if (ServerUrl().empty()) {
        state.SkipWithError("no server: run under scripts/with-postgres or set CARDLINK_BENCH_PG");
        return;
    }
    static ServerTemplate server;
    MeasureFullLog(state, server, store);
}

double StoreOnServerWithSiteDatabase(const std::string& url,
                                     const std::vector<cardlink::TLogRecord>& log) {
    return StoreThroughLayer(site::SiteAddress::Parse(QString::fromStdString(url)), log);
}

void BM_FullLog_Server_SiteDatabase(benchmark::State& state) {
    MeasureServerLog(state, StoreOnServerWithSiteDatabase);
}

void BM_FullLog_Server_Libpq(benchmark::State& state) {
    MeasureServerLog(state, StorePlain<bench::PgRecords>);
}

BENCHMARK(BM_FullLog_Server_SiteDatabase)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullLog_Server_Libpq)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Pages_Server_SiteDatabase(benchmark::State& state) {
    MeasureServerLog(state, StorePagesWithSiteDatabase);
}

void BM_Pages_Server_RecordStore(benchmark::State& state) {
    MeasureServerLog(state, StorePagesWithRecordStore);
}

void BM_Pages_Server_Libpq(benchmark::State& state) {
    MeasureServerLog(state, StorePagesPlain<bench::PgRecords>);
}

BENCHMARK(BM_Pages_Server_SiteDatabase)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages_Server_RecordStore)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pages_Server_Libpq)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecTimeText(benchmark::State& state) {
    const cardlink::TDateTime t = FullLog().front().RecTime;
    for (auto _ : state) benchmark::DoNotOptimize(site::RecTimeText(t));
}
BENCHMARK(BM_RecTimeText);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The SQL module finds its SQLite driver through the application object.
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
