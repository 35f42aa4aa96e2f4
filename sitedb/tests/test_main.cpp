#include <gtest/gtest.h>
#include <QCoreApplication>

// The processes and the database connections of the tests need an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
