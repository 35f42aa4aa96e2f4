#include <gtest/gtest.h>
#include <QCoreApplication>

// Tests that use timers and sockets need an application object for the event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
