// A stand-in for the two programs: the batch shell with the smallest per-reader work that
// exercises it (lock, one request, unlock), so the shell can be tested end to end.
#include <memory>

#include "batch/batchrun.h"
#include "batch/readerjob.h"
#include "cardlink/commands.h"
#include "runwindows/batchprogram.h"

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
    // Told as a download that reads nothing: the shell's own words about the reader.
    shell::Task<batch::JobOutcome> ProcessConnectedReader() override {
        batch::JobOutcome outcome = NewOutcome();
        const bool locked = co_await LockReader();
        if (!locked) {
            outcome.StopAt(FailedAt(batch::Step::Lock));
            co_return outcome;
        }
        SetStatus(QStringLiteral("Get Capacity"));
        const batch::Answer answer = co_await Exchange(cardlink::GetCapacityPayload());
        if (!answer.Replied()) {
            outcome.StopAt(FailedAt(batch::Step::Capacity));
            outcome.leftLocked = true;
            HideStatus();
            co_return outcome;
        }
        const bool unlocked = co_await UnlockReader();
        outcome.Finish(batch::LogFate::Kept);
        if (!unlocked) outcome.Note(batch::VisitNote::Kind::UnlockUnanswered);
        HideStatus();
        co_return outcome;
    }
    batch::JobOutcome ReaderNotConnected(const batch::ReaderAddress& /*address*/) override {
        batch::JobOutcome outcome = NewOutcome();
        outcome.StopAt({batch::Step::Connect, 0, batch::StepFault::NoConnection,
                        ReaderConn->ConnectFailure()});
        return outcome;
    }

  private:
    batch::JobOutcome NewOutcome() const {
        batch::JobOutcome outcome;
        outcome.reader = ReaderName();
        return outcome;
    }
};

class ProbeRun : public batch::BatchRun {
  public:
    explicit ProbeRun(const batch::RunSettings& settings)
        : BatchRun(QStringLiteral("BatchProbe"), QStringLiteral("Probing"), settings) {}

  protected:
    batch::Work ProgramWork() const override { return batch::Work::Download; }
    std::unique_ptr<batch::ReaderJob> MakeJob(site::RowSet row,
                                              batch::JobListener& listener) override {
        return std::make_unique<ProbeJob>(std::move(row), listener);
    }
};

}  // namespace

int main(int argc, char** argv) {
    return runwindows::RunBatchProgram(
        argc, argv, {QStringLiteral("batchprobe"), QStringLiteral("Probes every reader.")},
        QStringLiteral("Batch Probe"),
        [](const batch::RunSettings& settings) { return std::make_unique<ProbeRun>(settings); });
}
