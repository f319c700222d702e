/*
 * Opens the browser's dialogs, each going first to a test hook kept in one static slot per hook
 * type; with no hook set, a Qt dialog is built, run through Run, and its answer copied out only
 * when accepted. Run puts a WindowHold around exec: the hold filters the dialog's top-level
 * window, and while the dialog is open it swallows that window's DeferredDelete, marks the window
 * with the kClosing property, hides it and rejects the dialog. When the hold is destroyed after
 * exec returns, it posts the deletion again. Closing reads the mark.
 */
#include "vcl/browser_dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The setter and the Ask function of a hook type share this one slot, so a hook stays until
// replaced; setting an empty function brings the real dialog back, since each Ask tests the
// function for emptiness.
template <typename Hook>
Hook& HookOf()
{
    static Hook hook;
    return hook;
}

void ChineseButtons(QDialogButtonBox* buttons)
{
    // Both buttons exist because the box is always built with Ok | Cancel.
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
}

// The sign-in prompt: who asks and for what, a user name and a password. Nothing typed here is
// kept once the dialog ends.
class CredentialsDialog : public QDialog {
public:
    CredentialsDialog(QWidget* parent, const CredentialsRequest& request) : QDialog(parent)
    {
        setWindowTitle(request.proxy ? QStringLiteral("代理服务器需要登录") : QStringLiteral("需要登录"));
        // The origin and realm come from the server and are HTML-escaped, as the label shows rich
        // text; unescaped, markup in a realm would be rendered.
        auto* text = new QLabel(
            (request.proxy ? QStringLiteral("代理服务器 %1 要求输入用户名和密码。") : QStringLiteral("服务器 %1 要求输入用户名和密码。"))
                .arg(request.origin.toHtmlEscaped())
            + (request.realm.isEmpty() ? QString() : QStringLiteral("<br>服务器提示：%1").arg(request.realm.toHtmlEscaped())),
            this);
        text->setTextFormat(Qt::RichText);
        text->setWordWrap(true);
        User = new QLineEdit(this);
        Password = new QLineEdit(this);
        Password->setEchoMode(QLineEdit::Password);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        ChineseButtons(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

        auto* form = new QFormLayout;
        form->addRow(QStringLiteral("用户名："), User);
        form->addRow(QStringLiteral("密码："), Password);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(text);
        layout->addLayout(form);
        layout->addWidget(buttons);
        setMinimumWidth(360);
    }

    // Children of the dialog; AskCredentials reads them after exec returns, while the dialog
    // object still lives.
    QLineEdit* User;
    QLineEdit* Password;
};

// Property set on a held window and never cleared, so Closing stays true until the window is gone.
const char* const kClosing = "zorvikClosedUnderDialog";

// A page may close its window while a dialog of its browser is open; freed inside the dialog's
// loop, the window would take the dialog and the callers still running in its page with it. So
// the deletion is held: the window hides, the dialog ends as cancelled, and the deletion is posted
// again once the dialog has returned, to run after the callers have unwound.
class WindowHold : public QObject {
public:
    explicit WindowHold(QDialog& dialog) : FDialog(&dialog)
    {
        // A dialog without a parent has no window to hold; no filter is installed and the
        // destructor returns at once.
        if (QWidget* parent = dialog.parentWidget()) {
            FWindow = parent->window();
            FWindow->installEventFilter(this);
        }
    }

    ~WindowHold() override
    {
        if (!FWindow)
            return;
        FWindow->removeEventFilter(this);
        // Reposts the deletion swallowed by eventFilter; as the hold dies when Run returns, it
        // runs on a later event loop pass, after the dialog's callers have unwound.
        if (FHeld)
            FWindow->deleteLater();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Only deletion is intercepted; every other event of the window passes on.
        if (event->type() != QEvent::DeferredDelete)
            return false;
        FHeld = true;
        FWindow->setProperty(kClosing, true);
        FWindow->hide();
        // The dialog may already be gone; QPointer turns it to null then.
        if (FDialog)
            FDialog->reject();
        // Eating the event keeps the window alive until the destructor reposts it.
        return true;
    }

private:
    QPointer<QDialog> FDialog;
    QPointer<QWidget> FWindow;
    bool FHeld = false;
};

int Run(QDialog& dialog)
{
    // The hold is built before exec and destroyed after it, so it covers exactly the dialog's
    // nested loop.
    WindowHold hold(dialog);
    return dialog.exec();
}
} // namespace

namespace BrowserDialogs {

void SetSaveFileHook(SaveFileHook hook) { HookOf<SaveFileHook>() = std::move(hook); }
void SetCredentialsHook(CredentialsHook hook) { HookOf<CredentialsHook>() = std::move(hook); }
void SetPrintHook(PrintHook hook) { HookOf<PrintHook>() = std::move(hook); }
void SetPromptHook(PromptHook hook) { HookOf<PromptHook>() = std::move(hook); }
void SetChooseFilesHook(ChooseFilesHook hook) { HookOf<ChooseFilesHook>() = std::move(hook); }

QString AskSaveFile(QWidget* parent, const QString& proposedPath)
{
    if (const auto& hook = HookOf<SaveFileHook>())
        return hook(proposedPath);
    QFileDialog dialog(parent, QStringLiteral("另存为"), proposedPath);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // value(0) yields an empty string when no file was selected, which callers read as cancelled.
    return Run(dialog) == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
}

bool AskCredentials(QWidget* parent, const CredentialsRequest& request, QString& user, QString& password)
{
    if (const auto& hook = HookOf<CredentialsHook>())
        return hook(request, user, password);
    CredentialsDialog dialog(parent, request);
    if (Run(dialog) != QDialog::Accepted)
        return false;
    user = dialog.User->text();
    password = dialog.Password->text();
    return true;
}

bool AskPrinter(QWidget* parent, QPrinter& printer)
{
    if (const auto& hook = HookOf<PrintHook>())
        return hook(printer);
    QPrintDialog dialog(&printer, parent);
    dialog.setWindowTitle(QStringLiteral("打印"));
    return Run(dialog) == QDialog::Accepted;
}

bool AskPrompt(QWidget* parent, const QString& caption, const QString& message, QString& text)
{
    // The hook receives no caption, only the message and the default text.
    if (const auto& hook = HookOf<PromptHook>())
        return hook(message, text);
    QInputDialog dialog(parent);
    dialog.setWindowTitle(caption);
    dialog.setLabelText(message);
    dialog.setTextValue(text);
    if (Run(dialog) != QDialog::Accepted)
        return false;
    text = dialog.textValue();
    return true;
}

QStringList AskFiles(QWidget* parent, bool multiple, const QStringList& acceptedTypes)
{
    if (const auto& hook = HookOf<ChooseFilesHook>())
        return hook(multiple, acceptedTypes);
    QFileDialog dialog(parent, QStringLiteral("选择文件"));
    dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    return Run(dialog) == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

bool Closing(const QWidget* widget)
{
    // A null widget counts as not closing.
    return widget && widget->window()->property(kClosing).toBool();
}

} // namespace BrowserDialogs
