// Storing a full reader log into a large `records` table, record by record, each after its
// duplicate look-up: through the site database layer as LogHarvest does it, and through the
// plain SQLite C API as the yardstick. Both start from copies of one template database.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "batch/recordstable.h"
#include "batch/sitedatabase.h"
#include "bench/records_fixture.h"
#include "bench/sqlite_records.h"
#include "logharvest/recordstore.h"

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

// Stores the full log into a fresh copy of the template with `store` (which returns the time
// its loop took), checks that every record landed, and reports the time per record.
template <typename Store>
void MeasureFullLog(benchmark::State& state, Store store) {
    const auto& log = FullLog();
    double totalSeconds = 0;
    for (auto _ : state) {
        const std::string path = Template().FreshCopy();
        double seconds = 0;
        try {
            seconds = store(path, log);
        } catch (const std::exception& error) {
            bench::TemplateDatabase::Remove(path);
            state.SkipWithError(error.what());
            return;
        }
        const long long rows = bench::TemplateDatabase::CountRows(path);
        bench::TemplateDatabase::Remove(path);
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

double StoreWithSiteDatabase(const std::string& path,
                             const std::vector<cardlink::TLogRecord>& log) {
    batch::SiteDatabase site(QString::fromStdString(path));
    batch::RecordsTable records(site);
    const QString host = QString::fromLatin1(bench::kReaderHost);
    const auto start = Clock::now();
    for (const cardlink::TLogRecord& rec : log) {
        if (records.Locate(rec.RecTime, rec.CardNo))
            throw std::runtime_error("unexpected duplicate");
        if (const auto error = logharvest::StoreRecord(records, rec, host)) {
            throw std::runtime_error(error->toStdString());
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double StoreWithSqliteApi(const std::string& path, const std::vector<cardlink::TLogRecord>& log) {
    bench::SqliteRecords records(path);
    char recTime[20];
    const auto start = Clock::now();
    for (const cardlink::TLogRecord& rec : log) {
        bench::FormatRecTime(rec.RecTime, recTime);
        if (records.Contains(recTime, rec.CardNo)) throw std::runtime_error("unexpected duplicate");
        records.Insert(recTime, rec.CardNo, bench::kReaderHost, rec.Mode);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FullLog_SiteDatabase(benchmark::State& state) {
    MeasureFullLog(state, StoreWithSiteDatabase);
}

void BM_FullLog_SqliteApi(benchmark::State& state) {
    MeasureFullLog(state, StoreWithSqliteApi);
}

// One store is a whole file's worth of work; a repetition is one store.
BENCHMARK(BM_FullLog_SiteDatabase)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullLog_SqliteApi)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecTimeText(benchmark::State& state) {
    const cardlink::TDateTime t = FullLog().front().RecTime;
    for (auto _ : state) benchmark::DoNotOptimize(batch::RecTimeText(t));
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
