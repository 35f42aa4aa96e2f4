// Takes the site run lock the way a program does, so that a test can take it as another user:
//   runlockprobe DATABASE HOLDER
// prints one line on stdout, "acquired", "held: TEXT" or "unavailable: TEXT", and exits with
// 0, 3 or 1. Having acquired the lock, it holds it until its stdin is closed.
#include <QString>
#include <cstdio>

#include "site/runlock.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: runlockprobe DATABASE HOLDER\n", stderr);
        return 2;
    }
    site::SiteRunLock lock;
    switch (lock.TryAcquire(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]))) {
        case site::SiteRunLock::Outcome::Acquired:
            std::puts("acquired");
            std::fflush(stdout);
            while (std::getchar() != EOF) {
            }
            return 0;
        case site::SiteRunLock::Outcome::HeldElsewhere:
            std::printf("held: %s\n", lock.HeldBy().toLocal8Bit().constData());
            return 3;
        case site::SiteRunLock::Outcome::Unavailable:
            break;
    }
    std::printf("unavailable: %s\n", lock.HeldBy().toLocal8Bit().constData());
    return 1;
}
