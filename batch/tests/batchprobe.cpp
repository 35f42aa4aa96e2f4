// A stand-in for the two programs: the batch shell with the smallest per-reader work that
// exercises it (lock, one request, unlock), so the shell can be tested end to end.
#include <memory>

#include "batch/batchapp.h"
#include "batch/sweeper.h"
#include "batch/waitcursor.h"
#include "cardlink/commands.h"

namespace {

class ProbeSweeper : public batch::TSweeper {
  public:
    ProbeSweeper() : TSweeper(QStringLiteral("BatchProbe")) {}

  protected:
    void ProcessConnectedReader() override {
        const batch::WaitCursor busy;
        if (LockReader()) {
            SetStatus(QStringLiteral("Get Capacity"));
            if (Exchange(cardlink::GetCapacityPayload())) UnlockReader();
        }
        HideStatus();
    }
};

}  // namespace

int main(int argc, char** argv) {
    return batch::RunBatchProgram(argc, argv, QStringLiteral("Batch Probe"),
                                  [] { return std::make_unique<ProbeSweeper>(); });
}
