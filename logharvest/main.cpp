/*
 * Describes the program and hands the command line to RunBatchProgram, whose result becomes the
 * exit code. The run is built inside the callback, because its settings are known only once
 * RunBatchProgram passes them in.
 */
#include <memory>

#include "logharvest/harvestrun.h"
#include "runwindows/batchprogram.h"

int main(int argc, char** argv) {
    const batch::ProgramInfo program{
        QStringLiteral("logharvest"),
        QStringLiteral("Harvests the event logs of the card readers listed in the site database:\n"
                       "for each reader it locks it, sets its clock when the row asks, reads its\n"
                       "log page by page into the table records (every valid record not stored\n"
                       "yet), clears the log when the row asks and unlocks the reader.")};
    return runwindows::RunBatchProgram(
        argc, argv, program, QStringLiteral("Log Harvest"), [](const batch::RunSettings& settings) {
            return std::make_unique<logharvest::HarvestRun>(settings);
        });
}
