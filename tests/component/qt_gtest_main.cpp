#include <gtest/gtest.h>

#include <QCoreApplication>

// The loopback test server's thread and the processes the tests start need an application object.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
