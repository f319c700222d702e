/*
 * Drives the updater's window tick by tick against real files in a scratch directory, and checks
 * what it does to the client files, the message boxes and its own visibility and timer. A
 * message-box hook is installed once for the whole run. It records every request and can run
 * FDuringBox while a box is open, so a test can act from inside the modal state. Each test gets a
 * fresh form, also set as fm_main, and a fresh scratch directory. Tick calls Timer1Timer as the
 * timer would, while some tests wait for the timer itself instead.
 */
#include "f_main.h"
#include "immutable_file.h"
#include "process_test_support.h"
#include "product/product.h"
#include "vcl/application.h"

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {
// Compared whole with the text of the one box shown when a window of the running client is found.
const QString RunningClientMessage =
    QStringLiteral("ERP程序正在运行，请关闭程序后更新，如果错误仍然存在请重新启动电脑后运行更新程序！");
// Label2 reads Waiting before any tick has run and after a tick that finds the client's window;
// Updating is what it reads once a tick has gone past that check.
const QString Waiting = QStringLiteral("正在等待程序退出.....");
const QString Updating = QStringLiteral("正在更新程序");
}

// The updater's window and its poll tick, against real files and processes in a scratch
// directory that is the current directory of the test.
class UpdaterWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TApplication> FApplication;
    // Recreated in init for every test; as the current directory it is where the bare product file
    // names resolve.
    std::unique_ptr<ScratchDir> FScratch;
    // A QPointer turns null when the form is destroyed, so code after cleanup's delete sees no
    // dangling form.
    QPointer<Tfm_main> FForm;
    // Every box request the hook has seen since the last init, in order; tests count them to show
    // that a tick raised exactly one box or none.
    QList<MessageBoxRequest> FBoxes;
    // Runs inside the hook while a box is open, before IDOK is returned; it is reset in init so it
    // never carries over into the next test.
    std::function<void()> FDuringBox;

    // The file the started client is expected to create; its first line tells where the client
    // ran.
    QString Started() const { return FScratch->filePath("started.txt"); }
    // Polls with WaitUntil, because the client is a separate process that writes the file some
    // time after the tick returns.
    bool ClientStarted() const { return WaitUntil([this] { return PathExists(Started()); }); }
    // Only the first line is compared, so anything after the first newline is ignored.
    QString StartedIn() const { return QString::fromLocal8Bit(ReadFile(Started())).section('\n', 0, 0); }

    // The tick as the window's timer calls it.
    void Tick() { Application->HandleEvent([this] { FForm->Timer1Timer(); }); }

    // The shared end state of a successful install. The new file's content now sits under the
    // client name and the new name is gone. The client ran in the scratch directory, and the
    // window hid with its timer stopped.
    void VerifyInstalledAndStarted()
    {
        QVERIFY(!PathExists(product::kNewClientFile));
        QCOMPARE(ReadFile(product::kClientFile), MarkerScript());
        QVERIFY(ClientStarted());
        QCOMPARE(StartedIn(), QDir(FScratch->path()).canonicalPath());
        QVERIFY(!FForm->isVisible());
        QVERIFY(!FForm->Timer1->isActive());
    }

private slots:
    // The hook answers IDOK at once, so no test ever blocks on a real modal box; it captures this
    // and stays installed until cleanupTestCase removes it.
    void initTestCase()
    {
        FApplication = std::make_unique<TApplication>();
        Application->Title = QStringLiteral("Zorvikpatch");
        TApplication::SetMessageBoxHook([this](const MessageBoxRequest& request) {
            FBoxes.append(request);
            if (FDuringBox)
                FDuringBox();
            return IDOK;
        });
    }

    void cleanupTestCase()
    {
        // Removed before the application object ends, so no later box reaches a test object that
        // is being torn down.
        TApplication::SetMessageBoxHook({});
        FApplication.reset();
    }

    void init()
    {
        FScratch = std::make_unique<ScratchDir>();
        QVERIFY(FScratch->isValid());
        FBoxes.clear();
        FDuringBox = {};
        FForm = new Tfm_main();
        // Set here so form code that uses the global sees this form; cleanup checks that deleting
        // the form clears it again.
        fm_main = FForm;
    }

    void cleanup()
    {
        delete FForm.data();
        // Deleting the form must reset the global, or later code could reach a destroyed form.
        QVERIFY(!fm_main);
        FScratch.reset();
    }

    // What a person sees before the first tick: the title, a centred window, the status with the
    // waiting message in red beside it, and the cancel button below, each whole and inside.
    void windowShowsTheWaitingState()
    {
        // Stopped so that a tick cannot change Label2 or hide the window while it is being
        // measured.
        FForm->Timer1->stop(); // no tick while the window is looked at
        FForm->show();
        QVERIFY(QTest::qWaitForWindowExposed(FForm.data()));
        QCOMPARE(FForm->windowTitle(), QStringLiteral("程序更新"));
        const QPoint centre = FForm->screen()->geometry().center();
        // Within one pixel, which allows for rounding when an odd size is halved.
        QVERIFY(qAbs(FForm->frameGeometry().center().x() - centre.x()) <= 1);
        QVERIFY(qAbs(FForm->frameGeometry().center().y() - centre.y()) <= 1);

        QCOMPARE(FForm->Label1->text(), QStringLiteral("状态："));
        QCOMPARE(FForm->Label2->text(), Waiting);
        QCOMPARE(FForm->Button1->text(), QStringLiteral("取  消"));
        for (QWidget* control : {static_cast<QWidget*>(FForm->Label1), static_cast<QWidget*>(FForm->Label2),
                                 static_cast<QWidget*>(FForm->Button1)}) {
            QVERIFY(control->isVisible());
            QVERIFY2(FForm->rect().contains(control->geometry()), control->metaObject()->className());
        }
        for (QLabel* label : {FForm->Label1, FForm->Label2})  // the texts are shown whole
            QVERIFY(label->width() >= label->sizeHint().width() && label->height() >= label->sizeHint().height());
        QVERIFY(FForm->Button1->fontMetrics().horizontalAdvance(FForm->Button1->text()) < FForm->Button1->width());
        QVERIFY(FForm->Label1->geometry().right() < FForm->Label2->geometry().left());
        QVERIFY(FForm->Button1->geometry().top() > FForm->Label2->geometry().bottom());

        const QImage message = FForm->Label2->grab().toImage();
        // Scans the grabbed label for any pixel with red above 200 and green and blue below 80; a
        // single such pixel is enough, so antialiased edges do not matter.
        bool red = false;
        for (int y = 0; y < message.height() && !red; ++y)
            for (int x = 0; x < message.width() && !red; ++x) {
                const QColor pixel = message.pixelColor(x, y);
                red = pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80;
            }
        QVERIFY2(red, "the waiting message is drawn in red");
    }

    // Two ways of having nothing to install: no new client at all, or a directory under its name,
    // which the tick must not treat as an update and must leave in place.
    void startsTheClientWhenNoUpdateIsPending_data()
    {
        QTest::addColumn<bool>("newClientIsDirectory");
        QTest::newRow("no new client") << false;
        QTest::newRow("new client is a directory") << true;
    }
    void startsTheClientWhenNoUpdateIsPending()
    {
        QFETCH(bool, newClientIsDirectory);
        WriteFile(product::kClientFile, MarkerScript(), 0755);
        if (newClientIsDirectory)
            QVERIFY(QDir().mkdir(product::kNewClientFile));
        FForm->show();
        Tick();
        QCOMPARE(FForm->Label2->text(), Updating);
        // The label's size must follow its new text after the tick.
        QCOMPARE(FForm->Label2->size(), FForm->Label2->sizeHint());
        QVERIFY(FBoxes.isEmpty());
        QVERIFY(!FForm->isVisible());
        QVERIFY(!FForm->Timer1->isActive());
        QVERIFY(ClientStarted());
        QCOMPARE(StartedIn(), QDir(FScratch->path()).canonicalPath());
        QCOMPARE(ReadFile(product::kClientFile), MarkerScript());
        QCOMPARE(QFileInfo(product::kNewClientFile).isDir(), newClientIsDirectory);
    }

    void installsTheNewClientAndStartsIt_data()
    {
        QTest::addColumn<bool>("oldClientPresent");
        QTest::newRow("old client present") << true;
        QTest::newRow("old client missing") << false;
    }
    void installsTheNewClientAndStartsIt()
    {
        QFETCH(bool, oldClientPresent);
        // Without an old client the install must still go ahead.
        if (oldClientPresent)
            WriteFile(product::kClientFile, "old client", 0755);
        WriteFile(product::kNewClientFile, MarkerScript(), 0755);
        FForm->show();
        Tick();
        QVERIFY(FBoxes.isEmpty());
        VerifyInstalledAndStarted();
    }

    void waitsWhileTheOldClientRunsThenInstalls()
    {
        // A copy of sleep gives a real running process whose executable is the client file.
        QVERIFY(QFile::copy("/bin/sleep", product::kClientFile));
        const QByteArray oldClient = ReadFile(product::kClientFile);
        WriteFile(product::kNewClientFile, MarkerScript(), 0755);
        ChildProcess running;
        // 600 seconds keeps the process alive far longer than the test; Kill ends it early.
        QVERIFY(running.Start(FScratch->filePath(product::kClientFile), {"600"}));
        FForm->show();

        // While the process runs, each of two ticks changes nothing on disk and keeps the window
        // and timer alive for the next retry.
        for (int tick = 0; tick < 2; ++tick) {
            Tick();
            QCOMPARE(FForm->Label2->text(), Updating);
            QVERIFY(FForm->isVisible());
            QVERIFY(FForm->Timer1->isActive());
            QCOMPARE(ReadFile(product::kClientFile), oldClient);
            QCOMPARE(ReadFile(product::kNewClientFile), MarkerScript());
        }
        QVERIFY(!PathExists(Started()));

        // The old client ends; the window's own timer brings the tick that installs.
        running.Kill();
        // Allows up to 30 s for the timer's own tick to notice the exit and install.
        QTRY_VERIFY_WITH_TIMEOUT(!FForm->isVisible(), 30000);
        QVERIFY(FBoxes.isEmpty());
        VerifyInstalledAndStarted();
    }

    void cancelWhileRetryingLeavesTheUpdatePending_data()
    {
        QTest::addColumn<bool>("immutable");  // else read-only
        QTest::newRow("read-only client") << false;
        QTest::newRow("immutable client") << true;
    }

    void cancelWhileRetryingLeavesTheUpdatePending()
    {
        QFETCH(bool, immutable);
        // A client that cannot be deleted, whatever the reason: the ticks keep retrying.
        WriteFile(product::kClientFile, MarkerScript(), immutable ? 0755 : 0555);
        if (immutable && !SetImmutable(product::kClientFile, true))
            QSKIP("the immutable attribute needs root and a file system that has it");
        // Clears the immutable attribute at every exit, including a failed QVERIFY, so the file
        // can go with the scratch directory in cleanup; a skipped row leaves before restore
        // exists.
        struct Mutable {
            bool on;
            ~Mutable()
            {
                if (on)
                    SetImmutable(product::kClientFile, false);
            }
        } restore{immutable};
        WriteFile(product::kNewClientFile, "new client", 0755);
        FForm->show();
        Tick();
        Tick();
        QVERIFY(FForm->isVisible());
        QVERIFY(FForm->Timer1->isActive());
        QVERIFY(FBoxes.isEmpty());

        QVERIFY(QTest::qWaitForWindowExposed(FForm.data()));
        // A real click at the button's centre, which needs the window to be exposed first.
        QTest::mouseClick(FForm->windowHandle(), Qt::LeftButton, {}, FForm->Button1->geometry().center());
        QVERIFY(!FForm->isVisible());
        QVERIFY(!FForm->Timer1->isActive());
        // Cancel leaves both files as they were, so a later run can still install.
        QCOMPARE(ReadFile(product::kNewClientFile), QByteArray("new client"));
        QCOMPARE(ReadFile(product::kClientFile), MarkerScript());
        QVERIFY(!PathExists(Started()));
    }

    void renameFailureShowsOneMessageAndStartsNothing()
    {
        // A directory in the way: the file is gone as far as deletion goes, but the name is taken.
        QVERIFY(QDir().mkdir(product::kClientFile));
        WriteFile(product::kNewClientFile, MarkerScript(), 0755);
        FForm->show();
        // Counts timeouts of the window's timer, to show that it kept firing while the box was
        // open.
        QSignalSpy timeouts(FForm->Timer1, &QTimer::timeout);
        bool timerFiredDuringBox = false;
        FDuringBox = [&] {
            // Neither a direct call nor the window's timer runs a tick while the message is open.
            FForm->Timer1Timer();
            // Waits until the timer has fired at least once while the box is still open.
            timerFiredDuringBox = WaitUntil([&] { return timeouts.count() >= 1; });
        };
        Tick();
        QVERIFY(timerFiredDuringBox);
        // Exactly one box shows that neither the direct call nor the timer's tick inside the hook
        // made a second attempt.
        QCOMPARE(FBoxes.size(), 1);
        QCOMPARE(FBoxes[0].text, QStringLiteral("更新失败！"));
        // The caption is the application title set in initTestCase.
        QCOMPARE(FBoxes[0].caption, QStringLiteral("Zorvikpatch"));
        QCOMPARE(FBoxes[0].flags, unsigned(MB_OK));
        QVERIFY(!FForm->isVisible());
        QVERIFY(!FForm->Timer1->isActive());
        QCOMPARE(ReadFile(product::kNewClientFile), MarkerScript());
        QVERIFY(QFileInfo(product::kClientFile).isDir());
        QVERIFY(!PathExists(Started()));
    }

    void windowOfTheRunningClientStopsTheUpdate_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("stops");
        // Matching ignores case, but the client's application title is a different string and must
        // not stop the update.
        QTest::newRow("exact title") << QStringLiteral("VIP客户服务系统") << true;
        QTest::newRow("small letters") << QStringLiteral("vip客户服务系统") << true;
        QTest::newRow("client's application title") << product::kApplicationTitle << false;
    }
    void windowOfTheRunningClientStopsTheUpdate()
    {
        QFETCH(QString, title);
        QFETCH(bool, stops);
        WriteFile(product::kClientFile, "old client", 0755);
        WriteFile(product::kNewClientFile, MarkerScript(), 0755);
        // The search also sees this process's own windows, so a Qt window with the title is enough
        // to trigger the check.
        QWidget other;
        other.setWindowTitle(title);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        FForm->show();
        bool timerActiveDuringBox = false;
        // Records whether the timer still ran while the box was open, and tries a tick from inside
        // it.
        FDuringBox = [&] {
            timerActiveDuringBox = FForm->Timer1->isActive();
            FForm->Timer1Timer();
        };
        Tick();
        // A title that does not match lets the tick go on to a normal install.
        if (!stops) {
            QVERIFY(FBoxes.isEmpty());
            VerifyInstalledAndStarted();
            return;
        }
        QCOMPARE(FBoxes.size(), 1);
        QCOMPARE(FBoxes[0].text, RunningClientMessage);
        QCOMPARE(FBoxes[0].caption, QStringLiteral("Zorvikpatch"));
        QCOMPARE(FBoxes[0].flags, unsigned(MB_OK));
        // The timer is stopped only after the box closes.
        QVERIFY(timerActiveDuringBox);
        QVERIFY(!FForm->Timer1->isActive());
        QVERIFY(!FForm->isVisible());
        // Label2 still reads Waiting, so the window check comes before the text changes.
        QCOMPARE(FForm->Label2->text(), Waiting);
        QCOMPARE(ReadFile(product::kClientFile), QByteArray("old client"));
        QCOMPARE(ReadFile(product::kNewClientFile), MarkerScript());
    }

    // With no call to Tick, the window's own timer must bring the first tick within 30 s.
    void firstTickComesFromTheTimer()
    {
        WriteFile(product::kClientFile, MarkerScript(), 0755);
        FForm->show();
        QCOMPARE(FForm->Label2->text(), Waiting);
        QTRY_VERIFY_WITH_TIMEOUT(!FForm->isVisible(), 30000);
        QCOMPARE(FForm->Label2->text(), Updating);
        QVERIFY(ClientStarted());
    }
};

QTEST_MAIN(UpdaterWindowTest)
#include "updater_window_test.moc"
