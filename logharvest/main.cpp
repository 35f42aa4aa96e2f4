#include <memory>

#include "batch/batchapp.h"
#include "logharvest/harvestsweeper.h"

int main(int argc, char** argv) {
    return batch::RunBatchProgram(argc, argv, QStringLiteral("Log Harvest"),
                                  [] { return std::make_unique<logharvest::THarvestSweeper>(); });
}
