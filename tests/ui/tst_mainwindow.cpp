// The main window with the real update engine: the start button through a whole run, the close
// question, unattended mode, the figures, the labels, the log, the error boxes, the banner, the
// change-log button and the German texts. Mirrors are scripted (TestHttpServer serving releases
// made by kv3-publish), so that a run can be held in the middle.
#include "BoxWatcher.h"
#include "ChangeLogViewer.h"
#include "Configuration.h"
#include "MainWindow.h"
#include "ReleaseFixture.h"
#include "ScratchInstallation.h"
#include "SingleInstanceChecker.h"
#include "TestHttpServer.h"
#include "Translations.h"
#include "UpdateEngine.h"
#include "UrlOpenRecorder.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTranslator>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/resource.h>

namespace {

// ProductIniPath is version 2's product ini on the mirror. Tests hold a run at this request and
// count how often it is fetched.
const QString ClientType = QStringLiteral("Kelvaro3");
const QString ProductIniPath = QStringLiteral("/2/Kelvaro3.ini");

using Response = TestHttpServer::Response;

// A scratch installation of version 1, and a scripted mirror with versions 1 and 2.
struct World
{
    // Publishes versions 1 and 2 into the mirror, with version 2 diffed against version 1 and
    // given a change log. It installs version 1, serves the mirror and points mirrors.ini at it.
    // Any failed step returns false. listen() comes first because baseUrl() is needed for the ini.
    bool setUp()
    {
        if (!install.isValid() || !work.isValid() || !mirror.listen())
            return false;
        // Each run script writes its own word into the proof file, so a test can tell whether the
        // "one" or the "two" script ran.
        const ReleaseFixture::Tree version1 {
            {"kv3client_linux_amd64", "client 1\n"},
            {"kv3client_runscript.sh", "#!/bin/sh\necho one > '" + proof().toUtf8() + "'\n"},
            {"readme.txt", "read me\n"},
            {"data/voices.dat", QByteArray(100000, 'v')},
        };
        // Version 2 changes every file, grows voices.dat from 100000 to 150000 bytes and adds a
        // plugin in a new folder. The failure tests depend on the folder and on the size.
        const ReleaseFixture::Tree version2 {
            {"kv3client_linux_amd64", "client 2\n"},
            {"kv3client_runscript.sh", "#!/bin/sh\necho two > '" + proof().toUtf8() + "'\n"},
            {"readme.txt", "read me, again\n"},
            {"data/voices.dat", QByteArray(150000, 'w')},
            {"plugins/codecs/opus.so", "opus\n"},
        };
        const QString source1 = work.filePath(QStringLiteral("source1"));
        const QString source2 = work.filePath(QStringLiteral("source2"));
        if (!ReleaseFixture::writeTree(source1, version1) || !ReleaseFixture::writeTree(source2, version2)
            || !ReleaseFixture::writeTree(install.path(), version1))
            return false;
        ReleaseFixture releases(QStringLiteral(KV3_PUBLISH_EXE),
                                QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der"));
        const QString changes = work.filePath(QStringLiteral("changes.txt"));
        QFile changeLog(changes);
        // write() returns the number of bytes written or -1; "<= 0" treats both nothing written
        // and an error as failure.
        if (!changeLog.open(QIODevice::WriteOnly) || changeLog.write("Version 2: better voices\n") <= 0)
            return false;
        changeLog.close();
        if (!releases.publish(source1, 1, ClientType, mirrorRoot())
            || !releases.publish(source2, 2, ClientType, mirrorRoot(),
                                 {QStringLiteral("--changelog"), changes, QStringLiteral("--previous"),
                                  mirrorRoot() + QStringLiteral("/1")})) {
            qWarning("%s", qPrintable(releases.lastOutput()));
            return false;
        }
        mirror.serveDirectory(mirrorRoot());
        // One mirror, "m", at the test server's address. "1\\mirror" in C++ is the key 1\mirror,
        // the first entry of a settings array.
        const QByteArray ini =
            "[mirrors]\nsize=1\n1\\mirror=m\n\n[m]\nurl=" + mirror.baseUrl().toUtf8() + "\n";
        // writeFile returns an error text, which is empty on success.
        return install.writeFile(QStringLiteral("mirrors.ini"), ini).isEmpty();
    }

    QString mirrorRoot() const { return work.filePath(QStringLiteral("mirror")); }
    QString proof() const { return work.filePath(QStringLiteral("client started")); }
    QString installed(const QString& relative) const
    {
        QFile file(install.filePath(relative));
        // A missing file reads as an empty string, so a comparison with the expected content then
        // fails.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // The product ini is held after a few bytes until resume().
    void holdRun()
    {
        // The reply stops after 5 bytes, so a started run waits on it and stalledCount() reaches
        // 1.
        mirror.setResponse(ProductIniPath, Response::file(mirrorRoot() + ProductIniPath).stallAfter(5));
    }
    void resume()
    {
        // The handler is removed before resuming, so that later requests for the ini are served
        // normally from the directory.
        mirror.removeHandler(ProductIniPath);
        mirror.resumeStalled();
    }

    ScratchInstallation install;
    QTemporaryDir work;
    TestHttpServer mirror;
};

struct Widgets
{
    // Looks up each widget by object name; any lookup that fails leaves a null, and complete()
    // reports false.
    explicit Widgets(MainWindow& window)
        : engine(window.findChild<UpdateEngine*>())
        , start(window.findChild<QPushButton*>(QStringLiteral("startButton")))
        , details(window.findChild<QPushButton*>(QStringLiteral("detailsButton")))
        , changelog(window.findChild<QPushButton*>(QStringLiteral("changelogButton")))
        , log(window.findChild<QTextEdit*>(QStringLiteral("outputTextEdit")))
        , progress(window.findChild<QProgressBar*>(QStringLiteral("totalProgressBar")))
        , version(window.findChild<QLabel*>(QStringLiteral("versionLabel")))
        , banner(window.findChild<QLabel*>(QStringLiteral("banner")))
        , done(window.findChild<QLabel*>(QStringLiteral("totalSizeLabel")))
        , total(window.findChild<QLabel*>(QStringLiteral("totalTotalSizeLabel")))
        , speed(window.findChild<QLabel*>(QStringLiteral("downloadSpeedLabel")))
        , slash(window.findChild<QLabel*>(QStringLiteral("label_6")))
    {
    }
    bool complete() const
    {
        return engine && start && details && changelog && log && progress && version && banner && done
            && total && speed && slash;
    }

    UpdateEngine* engine;
    QPushButton* start;
    QPushButton* details;
    QPushButton* changelog;
    QTextEdit* log;
    QProgressBar* progress;
    QLabel* version;
    QLabel* banner;
    QLabel* done;
    QLabel* total;
    QLabel* speed;
    QLabel* slash;
};

// Runs the application's event loop, as the program does, until it is told to end (its exit
// code) or timeoutMs pass (-1); first runs once the loop runs.
int runUntilQuit(int timeoutMs, const std::function<void()>& first = {})
{
    // The guard ends a hung loop with -1. The zero-delay timer fires only once exec() is running,
    // so `first` can set off something that calls exit() and is still caught by this loop.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(timeoutMs);
    QTimer start;
    start.setSingleShot(true);
    if (first)
        QObject::connect(&start, &QTimer::timeout, first);
    start.start(0);
    return QCoreApplication::exec();
}

// While it lives, no file of this process grows past `bytes`: a write beyond fails as on a full disk
// (EFBIG), for root too.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The saved limits are restored by the destructor. m_ok is false if either reading or
        // setting them fails.
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        // The signal that would otherwise end the process; the write then fails with EFBIG.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered and the hard limit is kept, which setrlimit allows
        // without privileges.
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool isActive() const { return m_ok; }

private:
    rlimit m_saved {};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

QByteArray pngBytes(const QSize& size)
{
    // Encodes a plain, single-colour image of the given size as PNG, to serve as banner data.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void readyState();
    void versionLabel_data();
    void versionLabel();
    void figures_data();
    void figures();
    void logKeepsMarkup();
    void errorsArePlainText();
    void detailsShowsTheLogAndGrowsTheWindow();

    void wholeRunThenStartKelvaro();
    void clientThatDoesNotStartKeepsTheWindowOpen();
    void closeQuestionNoKeepsRunningYesEndsTheApplication();
    void runEndsWhileTheQuestionIsOpen();
    void failedRunOffersRestart();
    void localTransferErrorEndsTheRunWhileItsBoxWaits();
    void unattendedRunStartsTheClientAfterASecond();
    void unattendedRunStaysWhileTheChangeLogIsOpen();
    void fatalErrorsEndTheLoop_data();
    void fatalErrorsEndTheLoop();

    void bannerPictureAndClick_data();
    void bannerPictureAndClick();
    void changeLogButtonAsksForTheVersion();
    void secondStartBringsTheWindowForward_data();
    void secondStartBringsTheWindowForward();
    void germanTexts();

private:
    std::unique_ptr<MainWindow> makeWindow(int noUser = 0);

    // Each test gets a new world and configuration from init(); m_tmp lives for the whole case and
    // is set as TMPDIR.
    std::unique_ptr<World> m_world;
    std::unique_ptr<Configuration> m_configuration;
    QTemporaryDir m_tmp;
};

void tst_MainWindow::initTestCase()
{
    QVERIFY2(m_tmp.isValid(), qPrintable(m_tmp.errorString()));
    // The runs' temporary folders go below this test's own.
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    // Closing a window must not end the test's event loops; quitting is checked explicitly.
    QApplication::setQuitOnLastWindowClosed(false);
    // Every World publishes its releases with kv3-publish, so the case cannot run without it.
    QVERIFY2(QFileInfo::exists(QStringLiteral(KV3_PUBLISH_EXE)), "kv3-publish has not been built");
}

void tst_MainWindow::init()
{
    m_world = std::make_unique<World>();
    QVERIFY2(m_world->setUp(), "the installation and the mirror could not be set up");
    m_configuration = std::make_unique<Configuration>();
}

void tst_MainWindow::cleanup()
{
    // The change log viewer outlives its window, so it is deleted here; otherwise the next test
    // would find the old one through instance().
    delete ChangeLogViewer::instance();
    m_configuration.reset();
    m_world.reset();
}

std::unique_ptr<MainWindow> tst_MainWindow::makeWindow(int noUser)
{
    // The configuration is filled in after the window is built; setUIToConfigSpecs() then reads it
    // into the labels and buttons. noUser 1 gives the unattended mode.
    auto window = std::make_unique<MainWindow>(*m_configuration);
    m_configuration->clientType = ClientType;
    m_configuration->clientVersion = 2;
    m_configuration->versionName = QStringLiteral("3.0.2");
    m_configuration->channel = Stable;
    m_configuration->noUser = noUser;
    window->setUIToConfigSpecs();
    window->show();
    window->setNews();
    return window;
}

void tst_MainWindow::readyState()
{
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kelvaro 3 Client Update"));
    QCOMPARE(w.start->text(), QStringLiteral("Start Update"));
    QVERIFY(w.start->isEnabled());
    QVERIFY(w.start->isDefault());
    QCOMPARE(w.details->text(), QStringLiteral("Details"));
    QVERIFY(w.details->isCheckable());
    QCOMPARE(w.changelog->text(), QStringLiteral("View Changes"));
    QVERIFY(!w.log->isVisible());
    for (QLabel* label : {w.done, w.total, w.speed, w.slash})
        QVERIFY2(!label->isVisible(), qPrintable(label->objectName()));
    QCOMPARE(w.progress->value(), 0);
    QCOMPARE(w.progress->maximum(), 1000);
    QCOMPARE(w.banner->size(), QSize(468, 60));
    QCOMPARE(window->layout()->sizeConstraint(), QLayout::SetFixedSize);
    // Tab order: start, details, change log, log (widgets that take no focus by Tab left out).
    QWidgetList order;
    // Walks the focus chain from the start button and collects widgets that take Tab focus. It
    // stops after a full circle or after four widgets, so only the first four are compared.
    QWidget* next = w.start;
    do {
        if (next->focusPolicy() & Qt::TabFocus)
            order.append(next);
        next = next->nextInFocusChain();
    } while (next != w.start && order.size() < 4);
    QCOMPARE(order, (QWidgetList {w.start, w.details, w.changelog, w.log}));
}

void tst_MainWindow::versionLabel_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown"); // the label as a user reads it

    QTest::newRow("stable with a name") << int(Stable) << "3.0.2"
                                        << "Update to Kelvaro 3.0.2.\nYou are currently on Stable channel.";
    QTest::newRow("beta without a name: the channel line only") << int(Beta) << ""
                                                                << "You are currently on Beta channel.";
    QTest::newRow("alpha") << int(Alpha) << "nightly"
                           << "Update to Kelvaro nightly.\nYou are currently on Alpha channel.";
    // A name with markup must reach the user as literal text, with no image loaded and no bold
    // text.
    QTest::newRow("markup in the name is shown as written")
        << int(Stable) << "<img src=\"/dev/zero\"><b>3</b>"
        << "Update to Kelvaro <img src=\"/dev/zero\"><b>3</b>.\nYou are currently on Stable channel.";
}

void tst_MainWindow::versionLabel()
{
    QFETCH(int, channel);
    QFETCH(QString, name);
    QFETCH(QString, shown);
    MainWindow window(*m_configuration);
    m_configuration->channel = UpdateChannel(channel);
    m_configuration->versionName = name;
    window.setUIToConfigSpecs();
    // Converts the label's rich text into what a user reads, so that the comparison ignores the
    // HTML.
    QTextDocument document;
    document.setHtml(window.findChild<QLabel*>(QStringLiteral("versionLabel"))->text());
    QCOMPARE(document.toPlainText(), shown);
}

void tst_MainWindow::figures_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<quint64>("speed");
    QTest::addColumn<QString>("doneText");
    QTest::addColumn<QString>("totalText");
    QTest::addColumn<QString>("speedText");

    // Kilobytes are bytes / 1000, truncated. For example, 999 gives 0, 1999 gives 1, 99999999
    // gives 99999 and 1023 gives 1.
    QTest::newRow("999 B is 0 KB") << quint64(999) << quint64(1000) << quint64(0) << "0 KB"
                                   << "1 KB"
                                   << "0 KB/s";
    QTest::newRow("1,536,000 B/s is 1536 KB/s")
        << quint64(1999) << quint64(5000000) << quint64(1536000) << "1 KB"
        << "5000 KB"
        << "1536 KB/s";
    QTest::newRow("a gigabyte at 100 MB/s")
        << quint64(1000000000) << quint64(9999999999) << quint64(99999999) << "1000000 KB"
        << "9999999 KB"
        << "99999 KB/s";
    // 10000000000 bytes is more than 2^32, which catches any 32-bit truncation on the way to the
    // labels.
    QTest::newRow("beyond 32 bits") << quint64(10000000000) << quint64(20000000999) << quint64(1023)
                                    << "10000000 KB"
                                    << "20000000 KB"
                                    << "1 KB/s";
}

void tst_MainWindow::figures()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(quint64, speed);
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());

    // The layout is settled before the width is read, so the baseline is the real width.
    window->layout()->activate();
    const int width = window->width();
    Q_EMIT w.engine->downloadProgress(done, total, speed, true);
    for (QLabel* label : {w.done, w.total, w.speed, w.slash})
        QVERIFY2(label->isVisible(), qPrintable(label->objectName()));
    // Up to ten gigabytes and a hundred megabytes a second, the figures have their room already:
    // the window does not jump in width.
    window->layout()->activate();
    // Only the rows below ten gigabytes and 100 MB/s are held to a fixed width; the last row's 20
    // GB total may widen the window.
    if (total < quint64(10000000000) && speed < quint64(100000000))
        QCOMPARE(window->width(), width);
    QTEST(w.done->text(), "doneText");
    QTEST(w.total->text(), "totalText");
    QTEST(w.speed->text(), "speedText");

    // The end of a run hides them again.
    Q_EMIT w.engine->downloadProgress(0, 0, 0, false);
    for (QLabel* label : {w.done, w.total, w.speed, w.slash})
        QVERIFY2(!label->isVisible(), qPrintable(label->objectName()));

    // Progress in thousandths, truncated.
    const QList<QPair<qreal, int>> bar {{0.9999, 999}, {0.5, 500}, {1.0, 1000}, {0.0015, 1}, {0.0, 0}};
    // Several in a row are drawn together, the last one within the refresh interval.
    for (const auto& [fraction, value] : bar) {
        Q_EMIT w.engine->updateProgress(fraction);
        // QTRY is needed because the bar is redrawn only after the refresh interval.
        QTRY_COMPARE(w.progress->value(), value);
    }
}

void tst_MainWindow::logKeepsMarkup()
{
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    // Lines with tags, entities and an image must show in the log exactly as written, so the plain
    // text equals the lines joined.
    const QStringList lines {QStringLiteral("first line"), QStringLiteral("<b>bold?</b> & <i>x</i> &amp;"),
                             QStringLiteral("<img src=\"/dev/zero\">"), QStringLiteral("last")};
    for (const QString& line : lines)
        Q_EMIT w.engine->message(line);
    QTRY_COMPARE(w.log->toPlainText(), lines.join(QLatin1Char('\n')));
}

void tst_MainWindow::errorsArePlainText()
{
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    BoxWatcher boxes;
    // Markup and an image in the error text must reach the box as plain text.
    const QString text = QStringLiteral("Mirror <b>evil</b> said <img src=\"/dev/zero\">");
    Q_EMIT w.engine->error(text);
    // The box is open without blocking the emitter: the log line is there at once.
    QCOMPARE(w.log->toPlainText(), text);
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Error"));
    QCOMPARE(boxes.seen.first().text, text);
    QCOMPARE(boxes.seen.first().format, Qt::PlainText);
    QCOMPARE(boxes.seen.first().icon, QMessageBox::Critical);
    QVERIFY(boxes.seen.first().hasParent);
    QCOMPARE(w.log->toPlainText(), text);
    // An error alone changes nothing else: the engine decides whether the run goes on.
    QCOMPARE(w.start->text(), QStringLiteral("Start Update"));
    QVERIFY(window->isVisible());
}

void tst_MainWindow::detailsShowsTheLogAndGrowsTheWindow()
{
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Thirty lines make the log taller than its view, so it has something to scroll.
    for (int i = 0; i < 30; ++i)
        Q_EMIT w.engine->message(QStringLiteral("line %1").arg(i));
    const int folded = window->height();

    QTest::mouseClick(w.details, Qt::LeftButton);
    QVERIFY(w.log->isVisible());
    QTRY_VERIFY2(window->height() > folded, "the window did not grow");
    // Scrolled to the end, after the log was shown.
    QTRY_COMPARE(w.log->verticalScrollBar()->value(), w.log->verticalScrollBar()->maximum());
    QVERIFY(w.log->verticalScrollBar()->maximum() > 0);

    QTest::mouseClick(w.details, Qt::LeftButton);
    QVERIFY(!w.log->isVisible());
    QTRY_COMPARE(window->height(), folded);
}

void tst_MainWindow::wholeRunThenStartKelvaro()
{
    // The run is held before the window exists, so the first request for the product ini stalls.
    m_world->holdRun();
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());

    QTest::mouseClick(w.start, Qt::LeftButton);
    // Running: the button is off and keeps its text.
    QVERIFY(w.engine->busy());
    QVERIFY(!w.start->isEnabled());
    QCOMPARE(w.start->text(), QStringLiteral("Start Update"));
    QTRY_COMPARE(m_world->mirror.stalledCount(), 1);

    // The spy is created before resuming, so the finish signal cannot be missed.
    QSignalSpy finished(w.engine, &UpdateEngine::updateFinished);
    m_world->resume();
    QVERIFY2(finished.wait(30000), qPrintable(w.log->toPlainText()));
    QCOMPARE(m_world->installed(QStringLiteral("kv3client_linux_amd64")), QStringLiteral("client 2\n"));
    QCOMPARE(m_world->installed(QStringLiteral("plugins/codecs/opus.so")), QStringLiteral("opus\n"));
    QVERIFY(w.log->toPlainText().contains(QLatin1String("Update successfully finished")));
    QCOMPARE(w.start->text(), QStringLiteral("Start Kelvaro"));
    QVERIFY(w.start->isEnabled());
    QCOMPARE(w.progress->value(), 1000);

    QTest::mouseClick(w.start, Qt::LeftButton);
    // "Start Kelvaro" hides the window at once; the script then runs and writes "two", which
    // proves that version 2 started.
    QVERIFY2(!window->isVisible(), qPrintable(w.log->toPlainText()));
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(m_world->proof()), "the client script did not run", 10000);
    QFile proof(m_world->proof());
    QVERIFY(proof.open(QIODevice::ReadOnly));
    QCOMPARE(proof.readAll(), QByteArray("two\n"));
}

void tst_MainWindow::clientThatDoesNotStartKeepsTheWindowOpen()
{
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    QSignalSpy finished(w.engine, &UpdateEngine::updateFinished);
    QTest::mouseClick(w.start, Qt::LeftButton);
    QVERIFY2(finished.wait(30000), qPrintable(w.log->toPlainText()));

    // The script lost its execute bit after the update (root ignores read and write bits only).
    QVERIFY(QFile::setPermissions(m_world->install.filePath(QStringLiteral("kv3client_runscript.sh")),
                                  QFile::ReadOwner | QFile::WriteOwner));
    QTest::mouseClick(w.start, Qt::LeftButton);
    QVERIFY2(window->isVisible(), "the window closed as if the client had started");
    QVERIFY(w.log->isVisible());
    QVERIFY2(w.log->toPlainText().contains(QLatin1String("Cannot start")), qPrintable(w.log->toPlainText()));
    QVERIFY(w.start->isEnabled());
    QCOMPARE(w.start->text(), QStringLiteral("Start Kelvaro"));
    QVERIFY(!QFileInfo::exists(m_world->proof()));
}

void tst_MainWindow::closeQuestionNoKeepsRunningYesEndsTheApplication()
{
    m_world->holdRun();
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    BoxWatcher boxes;
    QTest::mouseClick(w.start, Qt::LeftButton);
    QTRY_COMPARE(m_world->mirror.stalledCount(), 1);

    // The answer is queued before closing, so the question is answered as soon as it opens.
    boxes.answerNext(QMessageBox::No);
    window->close();
    // A second close while the question is open asks nothing more.
    window->close();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Question"));
    QCOMPARE(boxes.seen.first().format, Qt::RichText);
    QCOMPARE(boxes.seen.first().text,
             QStringLiteral("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    QCOMPARE(boxes.seen.first().icon, QMessageBox::Question);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    QVERIFY(window->isVisible());
    QVERIFY(w.engine->busy());

    // Yes: the run is cancelled and its end quits the application; closing again meanwhile asks
    // nothing.
    boxes.answerNext(QMessageBox::Yes);
    // The closes run inside the loop, so the cancelled run can end the application through
    // exit(0), which returns here as the code.
    const int code = runUntilQuit(30000, [&window] {
        window->close();
        window->close();
    });
    QCOMPARE(code, 0);
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(w.engine->state, UpdateEngine::Canceled);
    QVERIFY2(w.log->toPlainText().contains(QLatin1String("User aborted update")),
             qPrintable(w.log->toPlainText()));
    // No "Update cancelled" box on the way out.
    QCOMPARE(m_world->installed(QStringLiteral("kv3client_linux_amd64")), QStringLiteral("client 1\n"));
}

void tst_MainWindow::runEndsWhileTheQuestionIsOpen()
{
    m_world->holdRun();
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    BoxWatcher boxes;
    QTest::mouseClick(w.start, Qt::LeftButton);
    QTRY_COMPARE(m_world->mirror.stalledCount(), 1);

    // While the question waits, the run goes on to its end; then the user says Yes.
    boxes.beforeNextAnswer([this, &w] {
        m_world->resume();
        QTRY_VERIFY_WITH_TIMEOUT(!w.engine->busy(), 30000);
    });
    boxes.answerNext(QMessageBox::Yes);
    window->close();
    QTRY_VERIFY2_WITH_TIMEOUT(!window->isVisible(), "Yes did not close the window after the run had ended",
                              40000);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(w.engine->state, UpdateEngine::Finished);
}

void tst_MainWindow::failedRunOffersRestart()
{
    // A file where the new version needs a folder: the run fails and is rolled back.
    QVERIFY(m_world->install.writeFile(QStringLiteral("plugins"), "in the way").isEmpty());
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    BoxWatcher boxes;
    // Answers are queued for the boxes that the failed run may open; only the last one, "Update
    // cancelled", is checked.
    boxes.answerNext(QMessageBox::Ok);
    boxes.answerNext(QMessageBox::Ok);
    boxes.answerNext(QMessageBox::Ok);

    QSignalSpy canceled(w.engine, &UpdateEngine::updateCanceled);
    QTest::mouseClick(w.start, Qt::LeftButton);
    QVERIFY2(canceled.wait(30000), qPrintable(w.log->toPlainText()));
    QTRY_VERIFY(!boxes.seen.isEmpty());
    const BoxWatcher::Seen cancelled = boxes.seen.last();
    QCOMPARE(cancelled.title, QStringLiteral("Update"));
    QCOMPARE(cancelled.text, QStringLiteral("Update cancelled. Push \"Details\" to check reasons."));
    QCOMPARE(cancelled.icon, QMessageBox::Critical);
    QCOMPARE(w.start->text(), QStringLiteral("Restart"));
    QVERIFY(w.start->isEnabled());
    QCOMPARE(w.progress->value(), 0);
    QVERIFY(w.log->toPlainText().endsWith(QLatin1String("Update cancelled")));
    QCOMPARE(m_world->installed(QStringLiteral("kv3client_linux_amd64")), QStringLiteral("client 1\n"));
    QVERIFY(window->isVisible());

    // Out of the way, "Restart" runs a new update to its end.
    QVERIFY(QFile::remove(m_world->install.filePath(QStringLiteral("plugins"))));
    QSignalSpy finished(w.engine, &UpdateEngine::updateFinished);
    QTest::mouseClick(w.start, Qt::LeftButton);
    QVERIFY2(finished.wait(30000), qPrintable(w.log->toPlainText()));
    QCOMPARE(m_world->installed(QStringLiteral("kv3client_linux_amd64")), QStringLiteral("client 2\n"));
    QCOMPARE(w.start->text(), QStringLiteral("Start Kelvaro"));
}

void tst_MainWindow::localTransferErrorEndsTheRunWhileItsBoxWaits()
{
    // A download cannot be written past 64 KiB, as on a full temporary disk: its error comes from
    // inside the transfer's reading while the other files are still being fetched.
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    BoxWatcher boxes;
    QSignalSpy canceled(w.engine, &UpdateEngine::updateCanceled);
    bool endedWhileOpen = false;
    boxes.beforeNextAnswer([&] {
        // With the error box still open, the run ends: rolled back, recorded, "Update cancelled".
        QTRY_VERIFY_WITH_TIMEOUT(canceled.count() == 1, 30000);
        endedWhileOpen = QApplication::activeModalWidget() != nullptr;
    });
    {
        // The limit holds only within this block: 64 KiB is below the 150000-byte voices.dat, and
        // the limit is gone again before "Restart".
        FileSizeLimit limit(64 * 1024);
        QVERIFY(limit.isActive());
        QTest::mouseClick(w.start, Qt::LeftButton);
        // Waits until the one box has been seen and has closed again.
        QTRY_VERIFY_WITH_TIMEOUT(boxes.seen.size() == 1 && !QApplication::activeModalWidget(), 40000);
    }
    QVERIFY2(endedWhileOpen, qPrintable(w.log->toPlainText()));
    QCOMPARE(canceled.count(), 1);
    // One box: the error's; "Update cancelled" is in the log, not in a second box.
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Error"));
    QVERIFY2(boxes.seen.first().text.contains(QLatin1String("voices.dat")),
             qPrintable(boxes.seen.first().text));
    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY(w.log->toPlainText().endsWith(QLatin1String("Update cancelled")));
    QCOMPARE(w.start->text(), QStringLiteral("Restart"));
    QCOMPARE(m_world->installed(QStringLiteral("kv3client_linux_amd64")), QStringLiteral("client 1\n"));
    // After the rollback, version 1's 100000-byte voices.dat is untouched.
    QCOMPARE(m_world->installed(QStringLiteral("data/voices.dat")), QString(100000, QLatin1Char('v')));

    // With room again, "Restart" goes through.
    QSignalSpy finished(w.engine, &UpdateEngine::updateFinished);
    QTest::mouseClick(w.start, Qt::LeftButton);
    QVERIFY2(finished.wait(30000), qPrintable(w.log->toPlainText()));
    QCOMPARE(m_world->installed(QStringLiteral("data/voices.dat")), QString(150000, QLatin1Char('w')));
}

void tst_MainWindow::unattendedRunStartsTheClientAfterASecond()
{
    const auto window = makeWindow(1);
    Widgets w(*window);
    QVERIFY(w.complete());
    // Unattended mode disables the start button from the beginning.
    QVERIFY(!w.start->isEnabled());
    // A click on the disabled button does nothing.
    QTest::mouseClick(w.start, Qt::LeftButton);
    QVERIFY(!w.engine->busy());

    QElapsedTimer sinceFinished;
    // Records when the run finished, so the window's closing can be timed against it.
    connect(w.engine, &UpdateEngine::updateFinished, this, [&sinceFinished] { sinceFinished.start(); });
    window->onAutoStartUpdate();
    QVERIFY(w.engine->busy());
    QTRY_VERIFY2_WITH_TIMEOUT(sinceFinished.isValid(), qPrintable(w.log->toPlainText()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
    // A 50 ms allowance covers timer slack on the one-second delay.
    QVERIFY2(sinceFinished.elapsed() >= MainWindow::AutoClientStartDelayMs - 50,
             qPrintable(QStringLiteral("closed %1 ms after the end").arg(sinceFinished.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_world->proof()), 10000);
}

void tst_MainWindow::unattendedRunStaysWhileTheChangeLogIsOpen()
{
    const auto window = makeWindow(1);
    Widgets w(*window);
    QVERIFY(w.complete());
    QTest::mouseClick(w.changelog, Qt::LeftButton);
    QVERIFY(ChangeLogViewer::instance());

    QSignalSpy finished(w.engine, &UpdateEngine::updateFinished);
    window->onAutoStartUpdate();
    QVERIFY2(finished.wait(30000), qPrintable(w.log->toPlainText()));
    // Well past the second after which it would otherwise have closed.
    QTest::qWait(MainWindow::AutoClientStartDelayMs * 2);
    QVERIFY(window->isVisible());
    QVERIFY(!QFileInfo::exists(m_world->proof()));
    QCOMPARE(w.start->text(), QStringLiteral("Start Kelvaro"));
    QVERIFY(w.start->isEnabled());
}

void tst_MainWindow::fatalErrorsEndTheLoop_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<bool>("hasParent");

    // The engine's fatal errors end with code 2 and the configuration's with code 1. The box's
    // parent and text come from the row.
    QTest::newRow("engine: no mirror list")
        << "no mirrors.ini" << 2 << "mirrors.ini is missing, cannot proceed." << true;
    QTest::newRow("configuration: box without parent") << "configuration" << 1 << "<b>bad</b> ini" << false;
    QTest::newRow("engine: proxy without host, unattended start due while the box waits")
        << "proxy without host" << 2 << "'http://' is an invalid proxy specification" << true;
    QTest::newRow("a second fatal error is logged, the first one's code holds")
        << "two fatal errors" << 2 << "first" << true;
}

void tst_MainWindow::fatalErrorsEndTheLoop()
{
    QFETCH(QString, cause);
    if (cause == QLatin1String("no mirrors.ini"))
        QVERIFY(QFile::remove(m_world->install.filePath(QStringLiteral("mirrors.ini"))));
    if (cause == QLatin1String("proxy without host"))
        QVERIFY(
            m_world->install.writeFile(QStringLiteral("update.ini"), "[update]\nproxy=http://\n").isEmpty());
    // Only the proxy row is unattended, so that its automatic start comes due while the box is
    // open.
    const auto window = makeWindow(cause == QLatin1String("proxy without host") ? 1 : 0);
    Widgets w(*window);
    QVERIFY(w.complete());
    BoxWatcher boxes;
    // While the box waits, the unattended start comes due (and the user presses the button): no run
    // may start behind a fatal error.
    boxes.beforeNextAnswer([this, &w, &window] {
        window->onAutoStartUpdate();
        QTest::mouseClick(w.start, Qt::LeftButton);
        QVERIFY(!w.engine->busy());
        QVERIFY(!w.start->isEnabled());
        QCOMPARE(m_world->mirror.requestCount(ProductIniPath), 0);
    });
    // Each row sets off its own error. The proxy row does nothing here; its error comes from the
    // window and engine as they start.
    const int code = runUntilQuit(10000, [this, &w, &cause] {
        if (cause == QLatin1String("no mirrors.ini"))
            QTest::mouseClick(w.start, Qt::LeftButton);
        else if (cause == QLatin1String("configuration"))
            Q_EMIT m_configuration->fatalError(QStringLiteral("<b>bad</b> ini"));
        else if (cause == QLatin1String("two fatal errors")) {
            Q_EMIT w.engine->fatalError(QStringLiteral("first"));
            Q_EMIT m_configuration->fatalError(QStringLiteral("second"));
        }
    });
    QFETCH(int, exitCode);
    QCOMPARE(code, exitCode);
    QCOMPARE(window->fatalExitCode(), exitCode);
    QVERIFY(window->fatalErrorAcknowledged());
    QCOMPARE(boxes.seen.size(), 1);
    QFETCH(QString, boxText);
    QCOMPARE(boxes.seen.first().text, boxText);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Error"));
    QCOMPARE(boxes.seen.first().format, Qt::PlainText);
    QFETCH(bool, hasParent);
    QCOMPARE(boxes.seen.first().hasParent, hasParent);
    // The product ini was never requested, so no run reached the mirror, and version 1 is still
    // installed.
    QCOMPARE(m_world->mirror.requestCount(ProductIniPath), 0);
    QCOMPARE(m_world->installed(QStringLiteral("kv3client_linux_amd64")), QStringLiteral("client 1\n"));
}

void tst_MainWindow::bannerPictureAndClick_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("clickUrl");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("opens");

    // The tooltip shows only the scheme and host of the link. A file link is shown but opens
    // nothing.
    QTest::newRow("picture with a web link") << pngBytes(QSize(468, 60)) << "https://ads.example/kv3?id=1"
                                             << true << "Click to open \"https://ads.example\"" << true;
    QTest::newRow("picture of another size is stretched")
        << pngBytes(QSize(100, 20)) << "http://ads.example/" << true << "Click to open \"http://ads.example\""
        << true;
    QTest::newRow("picture with a file link: shown, opens nothing")
        << pngBytes(QSize(468, 60)) << "file:///usr/bin/xterm" << true << "Click to open \"file://\""
        << false;
    QTest::newRow("not a picture: nothing changes")
        << QByteArray("<html>not found</html>") << "https://ads.example/" << false << "" << false;
    QTest::newRow("nothing arrived") << QByteArray() << "https://ads.example/" << false << "" << false;
}

void tst_MainWindow::bannerPictureAndClick()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, clickUrl);
    QFETCH(bool, shown);
    QFETCH(bool, opens);
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    UrlOpenRecorder desktop;

    Q_EMIT w.engine->bannerFound(image, clickUrl);
    QCOMPARE(!w.banner->pixmap().isNull(), shown);
    QTEST(w.banner->toolTip(), "tooltip");
    // The banner keeps 468×60 whatever the picture's size, including after a stretch or a rejected
    // image.
    QCOMPARE(w.banner->size(), QSize(468, 60));

    QTest::mousePress(w.banner, Qt::LeftButton);
    QCOMPARE(desktop.opened.size(), opens ? 1 : 0);
    if (opens)
        QCOMPARE(desktop.opened.first(), QUrl(clickUrl));
}

void tst_MainWindow::changeLogButtonAsksForTheVersion()
{
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    QTest::mouseClick(w.changelog, Qt::LeftButton);
    ChangeLogViewer* viewer = ChangeLogViewer::instance();
    QVERIFY(viewer);
    QCOMPARE(viewer->parentWidget(), window.get());
    QTRY_COMPARE_WITH_TIMEOUT(viewer->text(), QStringLiteral("Version 2: better voices\n"), 10000);
    // The change log is fetched from the mirror once; a second click reuses the open dialog.
    QCOMPARE(m_world->mirror.requestCount(QStringLiteral("/2/changelog_client.txt")), 1);
    // Again: the same dialog, no new request.
    QTest::mouseClick(w.changelog, Qt::LeftButton);
    QCOMPARE(ChangeLogViewer::instance(), viewer);
    QCOMPARE(m_world->mirror.requestCount(QStringLiteral("/2/changelog_client.txt")), 1);
}

void tst_MainWindow::secondStartBringsTheWindowForward_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("forward");
    // Only "#" brings the window forward; any other message is read and ignored.
    QTest::newRow("#") << "#" << true;
    QTest::newRow("another message") << "##" << false;
}

void tst_MainWindow::secondStartBringsTheWindowForward()
{
    QFETCH(QString, message);
    QFETCH(bool, forward);
    const auto window = makeWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // A second window takes activation away, so that bringing the main window forward can be seen.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!window->isActiveWindow());

    // What a second start of the program does, from this process.
    QVERIFY(SingleInstanceChecker::checkExistingInstance(message));
    if (forward) {
        QTRY_VERIFY(window->isActiveWindow());
    } else {
        // The message is read on the next pass of the event loop; nothing comes of it.
        QSignalSpy spy(window->findChild<SingleInstanceChecker*>(),
                       &SingleInstanceChecker::otherInstanceActivate);
        // The signal shows that the message arrived; processEvents() lets any reaction run before
        // activation is checked.
        QVERIFY(spy.wait(5000));
        QCoreApplication::processEvents();
        QVERIFY(other.isActiveWindow());
        QVERIFY(!window->isActiveWindow());
    }
}

void tst_MainWindow::germanTexts()
{
    QTranslator own;
    QTranslator toolkit;
    // Installs the German catalogues. The Uninstall guard removes both when the test returns, even
    // after a failed check.
    Translations::install(*QCoreApplication::instance(), own, toolkit, QStringLiteral("de_DE"));
    struct Uninstall
    {
        QTranslator& a;
        QTranslator& b;
        ~Uninstall()
        {
            QCoreApplication::removeTranslator(&a);
            QCoreApplication::removeTranslator(&b);
        }
    } uninstall {own, toolkit};

    m_world->holdRun();
    const auto window = makeWindow();
    Widgets w(*window);
    QVERIFY(w.complete());
    QCOMPARE(w.start->text(), QStringLiteral("Update starten"));
    QCOMPARE(w.changelog->text(), QStringLiteral("Änderungen"));
    QTextDocument document;
    document.setHtml(w.version->text());
    QCOMPARE(document.toPlainText(),
             QStringLiteral("Update auf Kelvaro 3.0.2.\nSie benutzen den Stable Channel."));

    BoxWatcher boxes;
    // No is queued, so the question is answered and the held run continues to its end after
    // resume().
    boxes.answerNext(QMessageBox::No);
    QTest::mouseClick(w.start, Qt::LeftButton);
    QTRY_COMPARE(m_world->mirror.stalledCount(), 1);
    window->close();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Frage"));
    QCOMPARE(boxes.seen.first().text,
             QStringLiteral("<p>Aktualisierung läuft momentan.</p><p>Wirklich abbrechen?</p>"));
    // The toolkit's button texts are checked only when Qt's German catalogue is installed.
    if (QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath)
                          + QStringLiteral("/qtbase_de.qm")))
        QCOMPARE(boxes.seen.first().buttons.join(QLatin1Char(',')), QStringLiteral("&Ja,&Nein"));

    QSignalSpy finished(w.engine, &UpdateEngine::updateFinished);
    m_world->resume();
    QVERIFY2(finished.wait(30000), qPrintable(w.log->toPlainText()));
    QCOMPARE(w.start->text(), QStringLiteral("Kelvaro starten"));
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
