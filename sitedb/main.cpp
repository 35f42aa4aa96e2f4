/*
 * Runs sitedb with the arguments after the program name and returns its result as exit status.
 */
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "sitedb/app.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    sitedb::Console console{out, err};
    return sitedb::RunSitedb(QCoreApplication::arguments().mid(1), console);
}
