/*
 * Describes the program to the shared batch runner and gives it a factory for the run; the
 * runner's result becomes the exit status.
 */
#include <memory>

#include "cardrun.h"
#include "runwindows/batchprogram.h"

int main(int argc, char** argv) {
    const batch::ProgramInfo program{
        QStringLiteral("cardloader"),
        QStringLiteral("Loads the card lists of the site database into the card readers: for\n"
                       "each reader listed in the table readers it locks it, writes the cards\n"
                       "that the table access holds for its address, 12 to a block, and\n"
                       "unlocks it.")};
    return runwindows::RunBatchProgram(argc, argv, program, QStringLiteral("Card Loader"),
                                       [](const batch::RunSettings& settings) {
                                           // The run is built only when the runner calls this,
                                           // since its settings arrive as the argument.
                                           return std::make_unique<cardloader::CardRun>(settings);
                                       });
}
