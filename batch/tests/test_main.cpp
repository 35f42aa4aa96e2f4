#include <gtest/gtest.h>
#include <QCoreApplication>

// The processes and the fake readers the tests run want an application object and its loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
