/*
 * Carries the toolkit's application object. Constructing it publishes it as the global
 * Application, keeps closed windows from ending the program, and installs Qt's translations.
 * Objects passed to Own and the installed translators are released in its destructor. Message
 * boxes go to a process-wide hook when one is set, else to a QMessageBox built from MB_ flags.
 * Posted handlers run through HandleEvent, which turns exceptions into error boxes. Terminate
 * posts the exit that ends Run.
 */
#include "vcl/application.h"

#include "vcl/form.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>

// Set by the constructor and cleared by the destructor only while it still points at that
// instance.
TApplication* Application = nullptr;

namespace {
MessageBoxHook& Hook()
{
    // A function-local static, so the hook exists on first use. An empty std::function means no
    // hook.
    static MessageBoxHook hook;
    return hook;
}

QMessageBox::Icon IconOf(unsigned flags)
{
    // Only the icon bits are looked at. Any icon value not listed shows no icon.
    switch (flags & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}
} // namespace

int StrToInt(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // toInt would accept surrounding blanks; the class library does not.
    if (!ok || text.isEmpty() || text.front().isSpace() || text.back().isSpace())
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

TApplication::TApplication()
{
    Application = this;
    // Closing windows then never ends the loop; only Terminate or the end of exec does.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallToolkitTranslations();
}

void TApplication::InstallToolkitTranslations()
{
    // Qt's own catalogues as the distribution installs them; a language without one stays English.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalogue : {"qtbase", "qtwebengine"}) {
        // A translator is kept only when both loading and installing succeed, so the destructor
        // removes only installed ones.
        auto* translator = new QTranslator;
        if (translator->load(QLocale::system(), QString::fromLatin1(catalogue), QStringLiteral("_"), folder)
            && QCoreApplication::installTranslator(translator))
            FTranslators.append(translator);
        else
            delete translator;
    }
}

TApplication::~TApplication()
{
    // Deleted in reverse order of Own, so later objects go before earlier ones. A null entry makes
    // delete do nothing.
    for (auto it = FOwned.rbegin(); it != FOwned.rend(); ++it)
        delete it->data();
    FOwned.clear();
    for (QTranslator* translator : std::as_const(FTranslators)) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    if (Application == this)
        Application = nullptr;
}

int TApplication::MessageBox(const QString& text, const QString& caption, unsigned flags)
{
    const MessageBoxRequest request{text, caption, flags};
    // With a hook set no box is shown, and the hook's result is returned unchanged.
    if (Hook())
        return Hook()(request);

    QMessageBox box(IconOf(flags), caption, text);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    QPushButton* cancel = nullptr;
    // Only MB_OKCANCEL adds Cancel, and Escape then picks it.
    if ((flags & 0xF) == MB_OKCANCEL) {
        cancel = box.addButton(QMessageBox::Cancel);
        box.setEscapeButton(cancel);
    }
    // MB_DEFBUTTON2 without a Cancel button falls back to OK.
    box.setDefaultButton((flags & MB_DEFBUTTON2) && cancel ? cancel : ok);
    // The window manager cuts a caption wider than its window ("Qelvo…务系统"): the box is at
    // least as wide as its caption in a bold title font, with room for the title bar's buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        QFont titleFont = box.font();
        titleFont.setBold(true);
        const QFontMetrics title(titleFont);
        // For example, a caption 200 px wide in a font 16 px high asks for 200 + 8 × 16 = 328 px.
        const int width = title.horizontalAdvance(caption) + 8 * title.height();
        // Spans every column in a new bottom row with zero height, so it widens the box without
        // making it taller.
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
    // With Cancel present, anything but OK (Cancel, Escape, closing the box) gives IDCANCEL. With
    // OK alone, every outcome gives IDOK.
    return box.clickedButton() == ok ? IDOK : (cancel ? IDCANCEL : IDOK);
}

void TApplication::ShowMessage(const QString& text)
{
    MessageBox(text, Title, MB_OK);
}

void TApplication::ShowException(const QString& message)
{
    MessageBox(message, Title, MB_OK | MB_ICONSTOP);
}

void TApplication::HandleEvent(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Exception& e) {
        // Exceptions never reach Qt's event loop. Unknown ones show an empty message.
        ShowException(e.Message());
    } catch (...) {
        ShowException(QString());
    }
}

void TApplication::Post(QObject* context, std::function<void()> handler)
{
    // The handler is moved into the queued call and runs, through HandleEvent, when context's
    // event loop next processes events.
    QMetaObject::invokeMethod(context, [this, handler = std::move(handler)] { HandleEvent(handler); }, Qt::QueuedConnection);
}

void TApplication::Terminate()
{
    // The flag is never reset, so later calls post nothing more.
    if (FTerminatePosted)
        return;
    FTerminatePosted = true;
    // Takes effect when a message loop next runs, like a posted quit message.
    QMetaObject::invokeMethod(qApp, [this] { ProcessTerminate(); }, Qt::QueuedConnection);
}

void TApplication::ProcessTerminate()
{
    FTerminated = true;
    QCoreApplication::exit(0); // leaves every running loop, modal ones included
}

void TApplication::Own(QObject* object)
{
    FOwned.append(object);
}

void TApplication::SetMainForm(TForm* form)
{
    // The first form set stays; later calls are ignored.
    if (!FMainForm)
        FMainForm = form;
}

TForm* TApplication::MainForm() const
{
    return FMainForm.data();
}

void TApplication::Run()
{
    // When ProcessTerminate has already run, no form is shown and no loop is entered.
    if (FMainForm && !FTerminated) {
        if (FMainForm->WindowState == TWindowState::wsMaximized) {
            // Without a window manager nothing maximises; the screen's size is the closest.
            if (const QScreen* screen = QGuiApplication::primaryScreen())
                FMainForm->setGeometry(screen->availableGeometry());
            FMainForm->showMaximized();
        } else {
            FMainForm->show();
        }
        // Checked again because showing the form may already have let a posted Terminate run.
        if (!FTerminated)
            QApplication::exec();
    }
    // Stays true afterwards, so a second Run shows nothing.
    FTerminated = true;
}

void TApplication::SetMessageBoxHook(MessageBoxHook hook)
{
    Hook() = std::move(hook);
}

void SetDesktopIdentity(const QString& windowClass, const QString& iconFileName)
{
    // Qt names the windows' class after the application (with a capital first letter).
    QCoreApplication::setApplicationName(windowClass);
    // ExeDir ends with '/', so iconFileName is a name inside the executable's folder. A missing
    // file leaves the default icon.
    const QIcon icon(ExeDir() + iconFileName);
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
}

QString ExeName()
{
    // The link is resolved to the real file. The result is empty when it cannot be resolved.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString ExeDir()
{
    return QFileInfo(ExeName()).absolutePath() + QLatin1Char('/');
}
