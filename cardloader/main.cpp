#include <memory>

#include "batch/batchapp.h"
#include "cardsweeper.h"

int main(int argc, char** argv) {
    return batch::RunBatchProgram(argc, argv, QStringLiteral("Card Loader"),
                                  [] { return std::make_unique<cardloader::CardSweeper>(); });
}
