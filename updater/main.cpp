// Zorvikpatch: installs a downloaded client and starts it.
#include "f_main.h"
#include "product/product.h"
#include "vcl/application.h"
#include "vcl/program_start.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The updater takes no notice of its command line.
    ProgramArguments arguments(argc > 0 ? argv[0] : nullptr);
    QApplication app(arguments.Count(), arguments.Values());
    // The updater's window belongs to the client's entry on the desktop.
    SetDesktopIdentity(product::kWindowClass, product::kIconFile);
    TApplication application;
    // Message boxes name the updater.
    Application->Title = QStringLiteral("Zorvikpatch");
    try {
        fm_main = new Tfm_main();
        Application->SetMainForm(fm_main);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(e.Message());
    } catch (const std::exception& e) {
        Application->ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Application->ShowException(QString());
    }
    return 0;
}
