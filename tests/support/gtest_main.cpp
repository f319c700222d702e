#include <gtest/gtest.h>

#include <QApplication>

#include <vector>

// The one main of the GoogleTest programs: the loopback test server's thread, the processes the
// tests start and the widgets of the window rules need an application object. Its widgets never
// reach a screen; the platform is chosen on its command line, so the environment that the
// programs under test inherit stays as it is.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::vector<char*> arguments(argv, argv + argc);
    char platformSwitch[] = "-platform";
    char platform[] = "offscreen";
    arguments.push_back(platformSwitch);
    arguments.push_back(platform);
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    QApplication app(count, arguments.data());
    return RUN_ALL_TESTS();
}
