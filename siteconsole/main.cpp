/*
 * Hands the command line to RunSiteConsole, whose result becomes the exit status.
 */
#include "siteconsole/app.h"

int main(int argc, char** argv) {
    return siteconsole::RunSiteConsole(argc, argv);
}
