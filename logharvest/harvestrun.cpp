/*
 * Ties the log download to the batch run. DatabaseOpened creates the one RecordStore, and each job
 * that MakeJob builds borrows it by reference, so the store must exist before the first job and
 * outlive them all. ReaderGauges picks the figures it publishes out of a job's outcome by name and
 * passes over the others.
 */
#include "harvestrun.h"

#include "logharvest/downloadjob.h"

namespace logharvest {

HarvestRun::HarvestRun(const batch::RunSettings& settings)
    : BatchRun(QStringLiteral("LogHarvest"), QStringLiteral("Harvesting"), settings) {}

HarvestRun::~HarvestRun() = default;

void HarvestRun::DatabaseOpened() {
    recordStore_ = std::make_unique<RecordStore>(Site(), Database());
}

std::vector<batch::ReaderGauge> HarvestRun::ReaderGauges(const batch::JobOutcome& outcome) const {
    std::vector<batch::ReaderGauge> gauges;
    for (const auto& [name, count] : outcome.counts) {
        if (name == QLatin1String("stored")) {
            gauges.push_back({QStringLiteral("records_stored"),
                              QStringLiteral("The records the last run stored from the reader."),
                              static_cast<double>(count)});
        }
    }
    for (const auto& [name, value] : outcome.history) {
        if (name == QLatin1String("reported") && !value.isNull()) {
            gauges.push_back({QStringLiteral("records_reported"),
                              QStringLiteral("The records the reader said its log held."),
                              value.toDouble()});
        }
    }
    return gauges;
}

std::unique_ptr<batch::ReaderJob> HarvestRun::MakeJob(site::RowSet row,
                                                      batch::JobListener& listener) {
    return std::make_unique<DownloadJob>(std::move(row), listener, *recordStore_);
}

}  // namespace logharvest
