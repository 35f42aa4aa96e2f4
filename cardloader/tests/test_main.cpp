#include <gtest/gtest.h>
#include <QCoreApplication>

// The end-to-end tests run event loops (the simulator's process, the program's run).
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
