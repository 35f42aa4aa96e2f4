/*
 * Starts the sitefeed program and passes on its exit code.
 */
#include "sitefeed/app.h"

int main(int argc, char** argv) {
    return sitefeed::RunSiteFeed(argc, argv);
}
