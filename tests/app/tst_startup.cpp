// Start-up of the real program, run as a separate process from a copy in a scratch installation
// folder. A preloaded driver answers its boxes and closes its window (UiDriver.cpp).
#include "Configuration.h"
#include "ScratchInstallation.h"
#include "UdpResponder.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Start-up tests that run the copied program as a child process, then judge it by its exit code,
// by the driver's "[ui-driver]" lines and log lines on its standard error, and by the files it
// leaves in the scratch installation and in TMPDIR.
class tst_Startup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this before every test function and before each data row, so every run starts
    // from an empty installation holding only a fresh copy of the program.
    void init();
    void exitCodes_data();
    void exitCodes();
    void versionService_data();
    void versionService();
    void fatalErrorStopsEverything_data();
    void fatalErrorStopsEverything();
    void oldFilesGoWhateverTheOutcome_data();
    void oldFilesGoWhateverTheOutcome();
    void oldFilesStayWhileAnotherInstanceRuns();

private:
    // Outcome of one program run. The defaults (-1, CrashExit) stay when the process never started
    // or had to be killed, so every NormalExit check then fails and shows errorOutput as the
    // reason.
    struct Run
    {
        int exitCode = -1;
        QProcess::ExitStatus status = QProcess::CrashExit;
        // Everything the program wrote to standard error, or QProcess's start error, or the stderr
        // read after a kill, prefixed "did not end: ".
        QString errorOutput;
    };
    // boxAnswers becomes KV3_TEST_BOX_ANSWERS. moreEnvironment is applied last, so its entries
    // override both the system environment and the variables set here.
    Run runUpdater(const QStringList& arguments, const QString& boxAnswers = QStringLiteral("Ok"),
                   const QHash<QString, QString>& moreEnvironment = {});
    // Writes into the scratch installation; the contents default to "x" because only the file's
    // existence matters to these tests.
    void writeFile(const QString& relativePath, const QByteArray& contents = "x");

    // The program run takes its own folder as root; the test process is pointed there too.
    QScopedPointer<ScratchInstallation> m_installation;
    // Given to the program as TMPDIR, so that its session directories (kelvaro_temp_*) appear
    // where fatalErrorStopsEverything can look for them.
    QScopedPointer<QTemporaryDir> m_temp;
};

void tst_Startup::init()
{
    // The previous installation is released before the next one is created, so the two never exist
    // at the same time.
    m_installation.reset();
    m_installation.reset(new ScratchInstallation);
    m_temp.reset(new QTemporaryDir);
    // A failure here fails the current test or row before the program is copied.
    QVERIFY2(m_installation->isValid(), qPrintable(m_installation->errorString()));
    QVERIFY2(m_temp->isValid(), qPrintable(m_temp->errorString()));
    // The program works on the folder it lives in, so it runs from a copy in a scratch folder.
    QVERIFY2(QFile::copy(QStringLiteral(KV3_UPDATE_BINARY), m_installation->filePath("update")),
             KV3_UPDATE_BINARY);
}

void tst_Startup::writeFile(const QString& relativePath, const QByteArray& contents)
{
    // The installation reports a failure as error text; an empty string means the file was
    // written.
    const QString error = m_installation->writeFile(relativePath, contents);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

tst_Startup::Run tst_Startup::runUpdater(const QStringList& arguments, const QString& boxAnswers,
                                         const QHash<QString, QString>& moreEnvironment)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program show its windows and boxes with no display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The log lines are checked in the toolkit's default format.
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    // Logging rules from the environment could disable the program's category and hide the
    // "kelvaro.update: " lines that exitCodes looks for.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    // KV3_UI_DRIVER is the path of the built driver library; preloading it makes the driver's
    // start-up function run inside the program.
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV3_UI_DRIVER));
    environment.insert(QStringLiteral("TMPDIR"), m_temp->path());
    // The driver takes answers in the order the boxes appear; once the list is used up it closes
    // any further box.
    environment.insert(QStringLiteral("KV3_TEST_BOX_ANSWERS"), boxAnswers);
    for (auto it = moreEnvironment.constBegin(); it != moreEnvironment.constEnd(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_installation->path());
    process.start(m_installation->filePath("update"), arguments);
    Run run;
    // Ten seconds to start. On failure, exitCode stays -1 and status stays CrashExit, so the
    // caller's checks fail and print the start error.
    if (!process.waitForStarted(10000)) {
        run.errorOutput = process.errorString();
        return run;
    }
    // A program stuck on a box or an endless run is killed after 60 s. The reap that follows has
    // no time limit, and whatever stderr was captured is kept for the failure message.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        run.errorOutput =
            QStringLiteral("did not end: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return run;
    }
    run.exitCode = process.exitCode();
    run.status = process.exitStatus();
    run.errorOutput = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// A null updateIni means no update.ini is written. An empty errorShown means no box may appear at
// all. windowShown says whether the main window must be reported.
void tst_Startup::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("updateIni");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorShown");
    QTest::addColumn<bool>("windowShown");

    QTest::newRow("version is a word: error box, exit 1, no window")
        << QStringList {"x", "abc"} << QByteArray() << 1 << "Invalid version nr (abc)" << false;
    QTest::newRow("unattended with a bad version")
        << QStringList {"--nouser", "t", "1x"} << QByteArray() << 1 << "Invalid version nr (1x)" << false;
    QTest::newRow("type and version: window without asking the service")
        << QStringList {"client_linux_x86", "12"} << QByteArray() << 0 << QString() << true;
    QTest::newRow("unattended with type and version")
        << QStringList {"--nouser", "client_linux_x86", "12", "#", "news"} << QByteArray() << 0 << QString()
        << true;
    QTest::newRow("pinned alpha revision overrides a bad version")
        << QStringList {"x", "abc"} << QByteArray("[Channel]\nalpha=http://a.example/\nalphaRevno=5\n") << 0
        << QString() << true;
}

void tst_Startup::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, updateIni);
    QFETCH(QString, errorShown);
    QFETCH(bool, windowShown);
    // Only QByteArray() counts as null here. A row that gives an empty but non-null array would
    // still write an empty update.ini.
    if (!updateIni.isNull())
        writeFile(QStringLiteral("update.ini"), updateIni);
    // None of these command lines may ask the version service: listen at its port to see that it
    // is not asked. The port is this test's alone (CTest resource lock udp_ports).
    UdpResponder service({}, Configuration::DefaultVersionServerPort);
    // Unlike versionService, this test fails rather than skips when the port is taken, because
    // without the listener it could not show that the service went unasked.
    QVERIFY2(service.isListening(),
             qPrintable("cannot listen at the version service's port: " + service.errorString()));

    const Run run = runUpdater(arguments);

    QVERIFY2(run.status == QProcess::NormalExit, qPrintable(run.errorOutput));
    QFETCH(int, exitCode);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.errorOutput));
    // With no error expected, any box at all fails the row, not just an error box.
    if (errorShown.isEmpty()) {
        QVERIFY2(!run.errorOutput.contains(QLatin1String("[ui-driver] box:")), qPrintable(run.errorOutput));
    } else {
        // The box, and the same line on standard error through the program's log category.
        QVERIFY2(run.errorOutput.contains(QStringLiteral("[ui-driver] box: Error | ") + errorShown),
                 qPrintable(run.errorOutput));
        // The same text must also reach the program's log category, so a box alone is not enough.
        QVERIFY2(run.errorOutput.contains(QStringLiteral("kelvaro.update: ") + errorShown),
                 qPrintable(run.errorOutput));
    }
    // Compared in both directions: rows that expect no window fail if the main window appears.
    QCOMPARE(run.errorOutput.contains(QLatin1String("[ui-driver] window: MainWindow")), windowShown);
    QVERIFY2(service.requests().isEmpty(), "the version service was asked");
}

// A null versionReply makes the responder silent. An empty boxShown means the main window must
// appear instead of an error box.
void tst_Startup::versionService_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("versionReply"); // null: the service stays silent
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("boxShown");

    QTest::newRow("no arguments, service answers: window")
        << QStringList() << QByteArray("12#3.0.1") << 0 << QString();
    QTest::newRow("--nouser alone, service answers: window")
        << QStringList {"--nouser"} << QByteArray("12#3.0.1") << 0 << QString();
    QTest::newRow("service answers a word: error box, exit 1")
        << QStringList() << QByteArray("abc") << 1 << "Update server returned invalid version nr (abc)";
    // The expected text contains a backslash and "n" because the driver's report() turns each
    // newline of the box text into those two characters.
    QTest::newRow("silent service, user aborts: exit 1")
        << QStringList() << QByteArray() << 1
        << "Failed to query latest client\\nversion from update server.";
}

void tst_Startup::versionService()
{
    // The program asks the compiled-in server at the service's fixed port; the test can stand in
    // for it only when that server is this machine and the port is free.
    const QString host = Configuration::defaultVersionServerHost();
    // The test can stand in for the version service only when the compiled-in host is this
    // machine.
    if (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1"))
        QSKIP("the compiled-in version server is not this machine");
    QFETCH(QByteArray, versionReply);
    QFETCH(QString, boxShown);
    // The responder answers each known request with its listed replies: the row's versionReply, or
    // "news". A null reply uses a default Handler, which the data column describes as silent.
    const QByteArray versionRequest("3\0", 2), newsRequest("*\0", 2);
    UdpResponder service(versionReply.isNull() ? UdpResponder::Handler()
                                               : UdpResponder::byRequest({{versionRequest, {{versionReply}}},
                                                                          {newsRequest, {{"news"}}}}),
                         Configuration::DefaultVersionServerPort);
    if (!service.isListening())
        QSKIP(qPrintable("the version service's port is taken: " + service.errorString()));

    QFETCH(QStringList, arguments);
    // "Abort" answers the Retry/Abort box that follows a failed query. In the "abc" row, the
    // single error box takes that answer instead.
    const Run run = runUpdater(arguments, QStringLiteral("Abort"));

    QVERIFY2(run.status == QProcess::NormalExit, qPrintable(run.errorOutput));
    QFETCH(int, exitCode);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.errorOutput));
    // Unlike exitCodes, every row here must have asked the service at least once.
    QVERIFY2(!service.requests().isEmpty(), "the service was not asked");
    if (boxShown.isEmpty()) {
        QVERIFY2(run.errorOutput.contains(QLatin1String("[ui-driver] window: MainWindow")),
                 qPrintable(run.errorOutput));
    } else {
        QVERIFY2(run.errorOutput.contains(QStringLiteral("[ui-driver] box: Error | ") + boxShown),
                 qPrintable(run.errorOutput));
        // After the error box, no window of any kind may have been reported.
        QVERIFY2(!run.errorOutput.contains(QLatin1String("[ui-driver] window:")),
                 qPrintable(run.errorOutput));
    }
}

// boxDelayMs keeps each box open that long before it is answered. versionQuery makes the start ask
// a silent version service first.
void tst_Startup::fatalErrorStopsEverything_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("boxDelayMs");
    QTest::addColumn<bool>("versionQuery");

    // The unattended start comes due 2 s after start-up, while the box still waits.
    QTest::newRow("unattended, box answered after the start was due")
        << QStringList {"--nouser", "Kelvaro3", "2"} << 3000 << false;
    // The engine's error arrives while the version query's Retry/Abort box waits.
    QTest::newRow("during the version query's box") << QStringList() << 0 << true;
}

void tst_Startup::fatalErrorStopsEverything()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, boxDelayMs);
    QFETCH(bool, versionQuery);
    // A proxy without host is a fatal error of the engine: exit code 2, and no update may run
    // without the proxy the user asked for. The mirror is not reachable, so a run would never end.
    writeFile(QStringLiteral("update.ini"), "[update]\nproxy=http://\n");
    writeFile(QStringLiteral("mirrors.ini"),
              "[mirrors]\nsize=1\n1\\mirror=m\n\n[m]\nurl=http://127.0.0.1:9/\n");
    // Created only for the version-query row. The unattended row passes type and version on its
    // command line.
    std::unique_ptr<UdpResponder> service;
    if (versionQuery) {
        const QString host = Configuration::defaultVersionServerHost();
        if (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1"))
            QSKIP("the compiled-in version server is not this machine");
        // Silent: the query fails and its box asks Retry or Abort.
        service =
            std::make_unique<UdpResponder>(UdpResponder::Handler(), Configuration::DefaultVersionServerPort);
        if (!service->isListening())
            QSKIP(qPrintable("the version service's port is taken: " + service->errorString()));
    }

    // KV3_TEST_KEEP_WINDOW stops the driver from closing the main window, so the program can end
    // only through the engine's fatal error.
    const Run run = runUpdater(arguments, QStringLiteral("Abort,Ok"),
                               {{QStringLiteral("KV3_TEST_BOX_DELAY_MS"), QString::number(boxDelayMs)},
                                {QStringLiteral("KV3_TEST_KEEP_WINDOW"), QStringLiteral("1")}});

    QVERIFY2(run.status == QProcess::NormalExit, qPrintable(run.errorOutput));
    // Exit code 2 is the fatal-error exit. Exit code 1 would mean the version box's Abort ended
    // the program instead.
    QVERIFY2(run.exitCode == 2, qPrintable(run.errorOutput));
    QVERIFY2(run.errorOutput.contains(
                 QLatin1String("[ui-driver] box: Error | 'http://' is an invalid proxy specification")),
             qPrintable(run.errorOutput));
    // No run was prepared: no session directory, no session record.
    QVERIFY2(QDir(m_temp->path()).entryList({QStringLiteral("kelvaro_temp_*")}, QDir::AllEntries).isEmpty(),
             qPrintable(run.errorOutput));
    QFile updateIni(m_installation->filePath("update.ini"));
    QVERIFY(updateIni.open(QIODevice::ReadOnly));
    // Byte-for-byte equal: the program must not rewrite update.ini, even with the broken proxy
    // setting in it.
    QCOMPARE(updateIni.readAll(), QByteArray("[update]\nproxy=http://\n"));
}

void tst_Startup::oldFilesGoWhateverTheOutcome_data()
{
    QTest::addColumn<QStringList>("arguments");
    // "abc" ends with an error box and exit 1; "12" opens the window. The old copies must go in
    // both cases.
    QTest::newRow("failed start-up") << QStringList {"x", "abc"};
    QTest::newRow("successful start-up") << QStringList {"x", "12"};
}

void tst_Startup::oldFilesGoWhateverTheOutcome()
{
    QFETCH(QStringList, arguments);
    // Each name is "_old_" followed by a name these tests expect among the special file names,
    // either at the top level or in a plugin folder.
    const QStringList setAside {"_old_update", "_old_libQtCore.so.4", "imageformats/_old_libqjpeg.so",
                                "imageformats/_old_libqgif.so", "accessible/_old_libqtaccessiblewidgets.so"};
    // Each of these must survive: an original file, a name these tests treat as not special, a
    // case mismatch, a special name in the wrong folder, and a prefix without its leading
    // underscore.
    const QStringList kept {"libQtCore.so.4",          "_old_client.bin",
                            "_old_libqtcore.so.4",     "imageformats/libqjpeg.so",
                            "plugins/_old_libqgif.so", "accessible/old_libqtaccessiblewidgets.so"};
    for (const QString& name : setAside + kept)
        writeFile(name);

    const Run run = runUpdater(arguments);
    // The exit code is not checked, because the removal must happen whether start-up fails or
    // succeeds.
    QVERIFY2(run.status == QProcess::NormalExit, qPrintable(run.errorOutput));

    for (const QString& name : setAside)
        QVERIFY2(!QFileInfo::exists(m_installation->filePath(name)), qPrintable(name + " left"));
    for (const QString& name : kept)
        QVERIFY2(QFileInfo::exists(m_installation->filePath(name)), qPrintable(name + " removed"));
}

void tst_Startup::oldFilesStayWhileAnotherInstanceRuns()
{
    // The first instance keeps its window open; while it runs (it may be replacing files), the
    // set-aside copies are its rollback.
    QProcess first;
    // The environment is built here rather than through runUpdater, because this process must keep
    // running while the second one starts. It therefore gets no box answers and keeps the
    // toolkit's logging variables.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KV3_UI_DRIVER));
    environment.insert(QStringLiteral("KV3_TEST_KEEP_WINDOW"), QStringLiteral("1"));
    environment.insert(QStringLiteral("TMPDIR"), m_temp->path());
    first.setProcessEnvironment(environment);
    first.setWorkingDirectory(m_installation->path());
    first.start(m_installation->filePath("update"), {QStringLiteral("x"), QStringLiteral("12")});
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    QByteArray firstOutput;
    // readAllStandardError consumes what it returns, so the output is accumulated. The loop polls
    // for up to 30 s until the first instance reports its window, which means it is fully started.
    QTRY_VERIFY2_WITH_TIMEOUT(
        (firstOutput += first.readAllStandardError()).contains("[ui-driver] window: MainWindow"),
        firstOutput.constData(), 30000);

    // Written only after the first instance is up, so its own start cannot have removed them.
    const QStringList setAside {"_old_update", "_old_libQtCore.so.4", "imageformats/_old_libqjpeg.so",
                                "accessible/_old_libqtaccessiblewidgets.so"};
    for (const QString& name : setAside)
        writeFile(name);

    // The second start must end with exit 0 and no window, and must leave the first instance's
    // rollback copies in place.
    const Run second = runUpdater({QStringLiteral("x"), QStringLiteral("12")});
    // The first instance is stopped before any check can return early, with a kill if it has not
    // ended within 10 s.
    first.terminate();
    if (!first.waitForFinished(10000)) {
        first.kill();
        first.waitForFinished();
    }

    QVERIFY2(second.status == QProcess::NormalExit, qPrintable(second.errorOutput));
    QVERIFY2(second.exitCode == 0, qPrintable(second.errorOutput));
    QVERIFY2(!second.errorOutput.contains(QLatin1String("[ui-driver] window:")),
             "the second start opened a window of its own");
    for (const QString& name : setAside)
        QVERIFY2(QFileInfo::exists(m_installation->filePath(name)),
                 qPrintable(name + " removed by the second start"));
}

// Runs every private slot in declaration order, and each one with a _data companion once per row.
QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
