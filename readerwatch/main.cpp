/*
 * Hands the command line to RunReaderWatch and exits with its status.
 */
#include "readerwatch/app.h"

int main(int argc, char** argv) {
    return readerwatch::RunReaderWatch(argc, argv);
}
