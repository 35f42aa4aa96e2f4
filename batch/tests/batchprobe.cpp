// A stand-in for the two programs: the batch shell with the smallest per-reader work that
// exercises it (lock, one request, unlock), so the shell can be tested end to end.
#include <memory>

#include "runwindows/batchprogram.h"
#include "batch/readerjob.h"
#include "batch/batchrun.h"
#include "cardlink/commands.h"

namespace {

class ProbeJob : public batch::ReaderJob {
  public:
    using ReaderJob::ReaderJob;

  protected:
    // The columns LogHarvest reads, so that bad values stop the probe's run as they stop a
    // harvest.
    batch::ReaderAddress ReadReaderRow() override {
        const batch::ReaderAddress address = ReaderJob::ReadReaderRow();
        for (const char* flag : {"setclk", "download", "clrafter"}) RowBool(flag);
        return address;
    }
    shell::Task<batch::JobOutcome> ProcessConnectedReader() override {
        batch::JobOutcome outcome;
        outcome.prefix = QStringLiteral("stopped");
        outcome.text = RemoteHost() + QStringLiteral(": no reply");
        const bool locked = co_await LockReader();
        if (locked) {
            SetStatus(QStringLiteral("Get Capacity"));
            const batch::Answer answer = co_await Exchange(cardlink::GetCapacityPayload());
            bool unlocked = false;
            if (answer.Replied()) unlocked = co_await UnlockReader();
            if (unlocked) {
                outcome.prefix = QStringLiteral("done");
                outcome.text = RemoteHost() + QStringLiteral(": probed");
            }
        }
        HideStatus();
        co_return outcome;
    }
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress& address) override {
        batch::JobOutcome outcome;
        outcome.prefix = QStringLiteral("stopped");
        outcome.text = address.host + QStringLiteral(": no connection");
        return outcome;
    }
};

class ProbeRun : public batch::BatchRun {
  public:
    explicit ProbeRun(const batch::RunSettings& settings)
        : BatchRun(QStringLiteral("BatchProbe"), QStringLiteral("Probing"), settings) {}

  protected:
    std::unique_ptr<batch::ReaderJob> MakeJob(site::RowSet row,
                                              batch::JobListener& listener) override {
        return std::make_unique<ProbeJob>(std::move(row), listener);
    }
};

}  // namespace

int main(int argc, char** argv) {
    return runwindows::RunBatchProgram(
        argc, argv, {QStringLiteral("batchprobe"), QStringLiteral("Probes every reader.")},
        QStringLiteral("Batch Probe"), [](const batch::RunSettings& settings) {
            return std::make_unique<ProbeRun>(settings);
        });
}
