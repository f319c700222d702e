#include "vcl/browser_dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
template <typename Hook>
Hook& HookOf()
{
    static Hook hook;
    return hook;
}

void ChineseButtons(QDialogButtonBox* buttons)
{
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
        auto* text = new QLabel(
            (request.proxy ? QStringLiteral("代理服务器 %1 要求输入用户名和密码。") : QStringLiteral("服务器 %1 要求输入用户名和密码。"))
                .arg(request.host.toHtmlEscaped())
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

    QLineEdit* User;
    QLineEdit* Password;
};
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
    return QFileDialog::getSaveFileName(parent, QStringLiteral("另存为"), proposedPath);
}

bool AskCredentials(QWidget* parent, const CredentialsRequest& request, QString& user, QString& password)
{
    if (const auto& hook = HookOf<CredentialsHook>())
        return hook(request, user, password);
    CredentialsDialog dialog(parent, request);
    if (dialog.exec() != QDialog::Accepted)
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
    return dialog.exec() == QDialog::Accepted;
}

bool AskPrompt(QWidget* parent, const QString& caption, const QString& message, QString& text)
{
    if (const auto& hook = HookOf<PromptHook>())
        return hook(message, text);
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, caption, message, QLineEdit::Normal, text, &ok);
    if (ok)
        text = typed;
    return ok;
}

QStringList AskFiles(QWidget* parent, bool multiple, const QStringList& acceptedTypes)
{
    if (const auto& hook = HookOf<ChooseFilesHook>())
        return hook(multiple, acceptedTypes);
    if (multiple)
        return QFileDialog::getOpenFileNames(parent, QStringLiteral("选择文件"));
    const QString file = QFileDialog::getOpenFileName(parent, QStringLiteral("选择文件"));
    return file.isEmpty() ? QStringList() : QStringList{file};
}

} // namespace BrowserDialogs
