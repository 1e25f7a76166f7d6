// Whole update runs through the engine, as the window drives it, against the scripted mirror and
// once against nginx, with releases made by kv3-publish: the session record and the temporary
// directory over success, cancel, failure, resume and discard; the transfer reports; the proxy
// setting; and the clean-up that must never leave the session's directory through a link.
#include "../tasks/ImmutablePath.h"
#include "Configuration.h"
#include "FileBytes.h"
#include "NginxMirror.h"
#include "ReleaseFixture.h"
#include "ScratchInstallation.h"
#include "TestHttpServer.h"
#include "TreeSnapshot.h"
#include "UpdateEngine.h"
#include "UpdateIniData.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QNetworkProxy::ProxyType)

namespace {

const QString clientType = QStringLiteral("kv3client_linux_amd64");
const QByteArray updateIni =
    "; settings of this installation\n[Channel]\nbeta=false\n\n[update]\nstreams=4\n";

const ReleaseFixture::Tree version1 {
    {"kv3client_linux_amd64", "client 1\n"},
    {"lib/libvoice.so", "voice 1\n"},
    {"readme.txt", "read me\n"},
    {"data/big.dat", QByteArray(200000, 'v')},
};
const ReleaseFixture::Tree version2 {
    {"kv3client_linux_amd64", "client 2\n"},   {"lib/libvoice.so", "voice 2\n"}, {"readme.txt", "read me\n"},
    {"data/big.dat", QByteArray(300000, 'w')}, {"plugins/codec.so", "codec\n"},
};
const QString bigPath = QStringLiteral("/2/files/data/big.dat");

QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// One engine with its configuration, and everything it said, in order.
class EngineRun
{
public:
    explicit EngineRun(int version)
    {
        configuration.clientType = clientType;
        configuration.clientVersion = version;
        engine = std::make_unique<UpdateEngine>(configuration, nullptr);
        UpdateEngine* e = engine.get();
        clock.start();
        QObject::connect(e, &UpdateEngine::message, e, [this](const QString& text) {
            messages << text;
            events << QStringLiteral("message: ") + text;
        });
        QObject::connect(e, &UpdateEngine::error, e,
                         [this](const QString& text) { events << QStringLiteral("error: ") + text; });
        QObject::connect(e, &UpdateEngine::fatalError, e,
                         [this](const QString& text) { events << QStringLiteral("fatal: ") + text; });
        QObject::connect(e, &UpdateEngine::downloadProgress, e,
                         [this](quint64 done, quint64 total, quint64 speed, bool downloading) {
                             events << QStringLiteral("progress %1 %2 %3 %4")
                                           .arg(done)
                                           .arg(total)
                                           .arg(speed)
                                           .arg(downloading);
                             reportTimes << clock.elapsed();
                             reports << QList<quint64> {done, total, speed, quint64(downloading)};
                         });
        QObject::connect(e, &UpdateEngine::updateFinished, e,
                         [this] { events << QStringLiteral("finished"); });
        QObject::connect(e, &UpdateEngine::updateCanceled, e,
                         [this] { events << QStringLiteral("canceled"); });
    }

    bool start() { return engine->initialize() && engine->startUpdate(); }
    bool ended() const
    {
        return events.contains(QStringLiteral("finished")) || events.contains(QStringLiteral("canceled"));
    }
    QString log() const { return events.join(QLatin1Char('\n')); }

    Configuration configuration;
    std::unique_ptr<UpdateEngine> engine;
    QStringList events;
    QStringList messages;
    QList<QList<quint64>> reports;
    QList<qint64> reportTimes;
    QElapsedTimer clock;
};

// The record in update.ini as it stands, read without the checks of UpdateIniData::get().
QStringList rawRecord(const QString& updateIniPath)
{
    // Read from a copy under a name never used before: Qt caches a parsed settings file and takes a
    // rewrite of the same size within the same millisecond for the text it already has.
    static int copies = 0;
    const QTemporaryDir copiesDir;
    const QString copy = copiesDir.filePath(QStringLiteral("update-%1.ini").arg(++copies));
    if (!copiesDir.isValid() || !QFile::copy(updateIniPath, copy))
        return {};
    QSettings settings(copy, QSettings::IniFormat);
    if (!settings.childGroups().contains(QStringLiteral("current")))
        return {};
    settings.beginGroup(QStringLiteral("current"));
    return {settings.value(QStringLiteral("version")).toString(),
            settings.value(QStringLiteral("dir")).toString(),
            settings.value(QStringLiteral("type")).toString()};
}

} // namespace

class tst_UpdateEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void proxy_data();
    void proxy();
    void preparationFails_data();
    void preparationFails();
    void alphaChannelWithoutAlphaMirror();
    void successRemovesTemporaryFilesAndRecord_data();
    void successRemovesTemporaryFilesAndRecord();
    void transferReportsOnceASecond();
    void destroyedDuringARun();
    void endingsKeepTheSession_data();
    void endingsKeepTheSession();
    void sameVersionResumesTheSession();
    void otherVersionDiscardsTheSession();
    void undeletableOldSessionDoesNotStopTheRun();
    void staleRecordIsNotReused_data();
    void staleRecordIsNotReused();
    void unmarkedSessionIsAdopted_data();
    void unmarkedSessionIsAdopted();
    void unrecordedSessionFoldersAreRemoved();
    void cleanupDirectoryNeverFollowsLinks();

private:
    // Installs version 1 with mirrors.ini (listing `mirrorUrls`) and update.ini into the scratch
    // installation.
    bool installVersion1(const QStringList& mirrorUrls, bool withMirrorsIni = true);
    QString mirrorRoot() const { return m_releases.filePath(QStringLiteral("mirror")); }
    QString tempPath() const { return canonical(m_tmp->path()); }

    QTemporaryDir m_releases;
    std::unique_ptr<ScratchInstallation> m_install;
    std::unique_ptr<QTemporaryDir> m_tmp;
    QByteArray m_savedTmpDir;
};

void tst_UpdateEngine::initTestCase()
{
    umask(022);
    QVERIFY(m_releases.isValid());
    QVERIFY2(QFileInfo::exists(QStringLiteral(KV3_PUBLISH_EXE)), "kv3-publish has not been built");
    const QString v1 = m_releases.filePath(QStringLiteral("source1"));
    const QString v2 = m_releases.filePath(QStringLiteral("source2"));
    QVERIFY(ReleaseFixture::writeTree(v1, version1) && ReleaseFixture::writeTree(v2, version2));
    ReleaseFixture releases(QStringLiteral(KV3_PUBLISH_EXE),
                            QStringLiteral(KV3_SOURCE_DIR "/keys/demo/private.der"));
    QVERIFY2(releases.publish(v1, 1, clientType, mirrorRoot()), qPrintable(releases.lastOutput()));
    // The runs here are about transfers of whole files (their stalls, figures and resumes); patches
    // against version 1 would replace the large file's transfer with a small one.
    QVERIFY2(releases.publish(v2, 2, clientType, mirrorRoot(),
                              {QStringLiteral("--previous"), mirrorRoot() + QStringLiteral("/1"),
                               QStringLiteral("--patch-versions"), QStringLiteral("0")}),
             qPrintable(releases.lastOutput()));
    QVERIFY(QFileInfo::exists(mirrorRoot() + bigPath));
}

void tst_UpdateEngine::init()
{
    // Every session directory of a test goes to a temporary folder of its own.
    m_install = std::make_unique<ScratchInstallation>();
    QVERIFY2(m_install->isValid(), qPrintable(m_install->errorString()));
    m_savedTmpDir = qgetenv("TMPDIR");
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    qputenv("TMPDIR", QFile::encodeName(m_tmp->path()));
}

void tst_UpdateEngine::cleanup()
{
    m_install.reset();
    if (m_savedTmpDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_savedTmpDir);
    m_tmp.reset();
}

bool tst_UpdateEngine::installVersion1(const QStringList& mirrorUrls, bool withMirrorsIni)
{
    if (!ReleaseFixture::writeTree(m_install->path(), version1)
        || !FileBytes::write(m_install->filePath(QStringLiteral("update.ini")), updateIni))
        return false;
    if (!withMirrorsIni)
        return true;
    QByteArray ini = "[mirrors]\nsize=" + QByteArray::number(mirrorUrls.size()) + "\n";
    for (int i = 0; i < mirrorUrls.size(); ++i)
        ini += QByteArray::number(i + 1) + "\\mirror=m" + QByteArray::number(i) + "\n";
    for (int i = 0; i < mirrorUrls.size(); ++i)
        ini += "\n[m" + QByteArray::number(i) + "]\nurl=" + mirrorUrls.at(i).toUtf8() + "\n";
    return FileBytes::write(m_install->filePath(QStringLiteral("mirrors.ini")), ini);
}

void tst_UpdateEngine::proxy_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QNetworkProxy::ProxyType>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("fatal");

    QTest::newRow("empty: direct") << "" << QNetworkProxy::NoProxy << "" << 0 << false;
    QTest::newRow("host") << "proxy.example" << QNetworkProxy::HttpProxy << "proxy.example" << 3128 << false;
    QTest::newRow("host:port") << "proxy.example:8080" << QNetworkProxy::HttpProxy << "proxy.example" << 8080
                               << false;
    QTest::newRow("address:port") << "10.0.0.1:3129" << QNetworkProxy::HttpProxy << "10.0.0.1" << 3129
                                  << false;
    QTest::newRow("http://host") << "http://proxy.example" << QNetworkProxy::HttpProxy << "proxy.example"
                                 << 3128 << false;
    QTest::newRow("http://host:8080")
        << "http://proxy.example:8080" << QNetworkProxy::HttpProxy << "proxy.example" << 8080 << false;
    QTest::newRow("credentials are not used") << "http://user:secret@proxy.example:8080"
                                              << QNetworkProxy::HttpProxy << "proxy.example" << 8080 << false;
    QTest::newRow("garbage: scheme only") << "http://" << QNetworkProxy::DefaultProxy << "" << 0 << true;
    QTest::newRow("garbage: port only") << ":8080" << QNetworkProxy::DefaultProxy << "" << 0 << true;
    QTest::newRow("garbage: port out of range")
        << "proxy.example:99999" << QNetworkProxy::DefaultProxy << "" << 0 << true;
    QTest::newRow("garbage: words") << "no proxy here" << QNetworkProxy::DefaultProxy << "" << 0 << true;
}

void tst_UpdateEngine::proxy()
{
    QFETCH(QString, setting);
    QFETCH(QNetworkProxy::ProxyType, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, fatal);

    QSettings settings(m_install->filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("update/proxy"), setting);
    settings.sync();

    Configuration configuration;
    UpdateEngine engine(configuration, nullptr);
    // Connected after construction, as the window does.
    QSignalSpy fatalSpy(&engine, &UpdateEngine::fatalError);
    QCOMPARE(configuration.proxy, setting);

    const QNetworkProxy proxy = engine.findChild<QNetworkAccessManager*>()->proxy();
    QCOMPARE(proxy.type(), type);
    QCOMPARE(proxy.hostName(), host);
    if (type == QNetworkProxy::HttpProxy) {
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty() && proxy.password().isEmpty());
    }
    if (fatal) {
        QTRY_COMPARE(fatalSpy.count(), 1);
        QCOMPARE(fatalSpy.at(0).at(0).toString(),
                 QStringLiteral("'%1' is an invalid proxy specification").arg(setting));
    } else {
        QCoreApplication::processEvents();
        QVERIFY2(fatalSpy.isEmpty(), qPrintable(fatalSpy.value(0).value(0).toString()));
    }
}

void tst_UpdateEngine::preparationFails_data()
{
    QTest::addColumn<bool>("mirrorsIni");
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<QString>("fatal");

    QTest::newRow("mirrors.ini missing") << false << false << "mirrors.ini is missing, cannot proceed.";
    QTest::newRow("mirrors.ini missing on the alpha channel")
        << false << true << "mirrors.ini is missing, cannot proceed.";
}

void tst_UpdateEngine::preparationFails()
{
    QFETCH(bool, mirrorsIni);
    QFETCH(bool, alpha);
    QFETCH(QString, fatal);

    QVERIFY(installVersion1({QStringLiteral("http://127.0.0.1:9")}, mirrorsIni));
    EngineRun run(2);
    if (alpha)
        run.configuration.channel = Alpha;
    const TreeSnapshot installBefore = TreeSnapshot::of(m_install->path());
    const TreeSnapshot tmpBefore = TreeSnapshot::of(tempPath());

    QVERIFY(!run.engine->initialize());
    QVERIFY2(run.events.contains(QStringLiteral("fatal: ") + fatal), qPrintable(run.log()));
    QCOMPARE(run.engine->state, UpdateEngine::Idle);
    QVERIFY(!run.engine->busy());
    const TreeSnapshot installAfter = TreeSnapshot::of(m_install->path());
    QVERIFY2(installAfter == installBefore, qPrintable(installBefore.differences(installAfter)));
    const TreeSnapshot tmpAfter = TreeSnapshot::of(tempPath());
    QVERIFY2(tmpAfter == tmpBefore, qPrintable(tmpBefore.differences(tmpAfter)));
}

void tst_UpdateEngine::alphaChannelWithoutAlphaMirror()
{
    QVERIFY(installVersion1({QStringLiteral("http://127.0.0.1:9")}));
    EngineRun run(2);
    run.configuration.channel = Alpha;
    QVERIFY(!run.engine->initialize());
    QVERIFY2(run.events.contains(
                 QStringLiteral("fatal: Alpha parameter in channel section in update ini file not found")),
             qPrintable(run.log()));
    QVERIFY(!run.engine->busy());
}

void tst_UpdateEngine::successRemovesTemporaryFilesAndRecord_data()
{
    QTest::addColumn<bool>("nginx");
    QTest::addColumn<bool>("alpha");
    QTest::newRow("scripted mirror") << false << false;
    QTest::newRow("nginx") << true << false;
    // mirrors.ini names a dead mirror: only the alpha entry of update.ini can serve the run.
    QTest::newRow("alpha channel, scripted mirror") << false << true;
}

void tst_UpdateEngine::successRemovesTemporaryFilesAndRecord()
{
    QFETCH(bool, nginx);
    QFETCH(bool, alpha);

    TestHttpServer scripted;
    std::unique_ptr<NginxMirror> nginxMirror;
    QString url;
    if (nginx) {
        if (NginxMirror::executable().isEmpty())
            QSKIP("nginx is not installed");
        nginxMirror = std::make_unique<NginxMirror>(mirrorRoot());
        QVERIFY2(nginxMirror->start(), qPrintable(nginxMirror->errorString()));
        url = nginxMirror->baseUrl();
    } else {
        QVERIFY(scripted.listen());
        scripted.serveDirectory(mirrorRoot());
        url = scripted.baseUrl();
    }
    QVERIFY(installVersion1({alpha ? QStringLiteral("http://127.0.0.1:9") : url}));
    if (alpha) {
        QSettings settings(m_install->filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Channel/alpha"), url);
    }

    EngineRun run(2);
    if (alpha)
        run.configuration.channel = Alpha;
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    QCOMPARE(run.engine->state, UpdateEngine::Ready);
    QVERIFY(run.engine->busy());
    const QString tempDir = run.configuration.tempDir;
    QCOMPARE(QFileInfo(tempDir).absolutePath(), tempPath());
    QCOMPARE(rawRecord(UpdateIniData::filename()), (QStringList {"2", tempDir, clientType}));

    QVERIFY(run.engine->startUpdate());
    QCOMPARE(run.engine->state, UpdateEngine::Running);
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));
    QCOMPARE(run.engine->state, UpdateEngine::Finished);
    QVERIFY(!run.engine->busy());

    // The tail of the log: clean-up, success, one all-zero report, the end.
    QCOMPARE(run.events.mid(run.events.size() - 5),
             (QStringList {"message: Remove temporary files...", "message: Temporary files removed.",
                           "message: Update successfully finished", "progress 0 0 0 0", "finished"}));
    QVERIFY2(!QFileInfo::exists(tempDir), qPrintable(tempDir + " is still there"));
    const QStringList left =
        QDir(tempPath())
            .entryList({QStringLiteral("kelvaro_temp_*")}, QDir::AllEntries | QDir::Hidden | QDir::System);
    QVERIFY2(left.isEmpty(), qPrintable("left in the temporary folder: " + left.join(QLatin1Char(' '))));
    QVERIFY(rawRecord(UpdateIniData::filename()).isEmpty());
    QSettings settings(UpdateIniData::filename(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("update/streams")).toInt(), 4);

    for (auto it = version2.cbegin(); it != version2.cend(); ++it)
        QCOMPARE(FileBytes::read(m_install->filePath(it.key())), it.value());
}

void tst_UpdateEngine::transferReportsOnceASecond()
{
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    // The big file holds the run in the download stage until the test lets it go on.
    mirror.setResponse(bigPath, TestHttpServer::Response::file(mirrorRoot() + bigPath).stallAfter(100000));
    QVERIFY(installVersion1({mirror.baseUrl()}));

    EngineRun run(2);
    QVERIFY2(run.start(), qPrintable(run.log()));
    auto downloadingReports = [&run] {
        int count = 0;
        for (const QList<quint64>& report : run.reports)
            count += report.at(0) >= 100000 && report.at(3) == 1 ? 1 : 0;
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(downloadingReports() >= 3, 20000);
    mirror.resumeStalled();
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));

    // The transfer figures of the stalled download: the bytes received and expected, nothing new.
    bool sawTotal = false;
    for (const QList<quint64>& report : run.reports)
        sawTotal = sawTotal || (report.at(3) == 1 && report.at(1) >= 300000 && report.at(0) <= report.at(1));
    QVERIFY2(sawTotal, qPrintable(run.log()));
    // The timer's period apart, never faster (the last report is the final one of the end).
    for (int i = 1; i + 1 < run.reportTimes.size(); ++i) {
        const qint64 gap = run.reportTimes.at(i) - run.reportTimes.at(i - 1);
        QVERIFY2(gap >= 900, qPrintable(QStringLiteral("reports %1 ms apart").arg(gap)));
    }
    // Exactly one report after the task ended: all zero, just before the end signal.
    QCOMPARE(run.events.at(run.events.size() - 2), QStringLiteral("progress 0 0 0 0"));
    const int successLine = int(run.events.indexOf(QStringLiteral("message: Update successfully finished")));
    QVERIFY(successLine > 0);
    QCOMPARE(run.events.mid(successLine).filter(QStringLiteral("progress")).size(), 1);
}

void tst_UpdateEngine::destroyedDuringARun()
{
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    mirror.setResponse(bigPath, TestHttpServer::Response::file(mirrorRoot() + bigPath).stallAfter(1000));
    QVERIFY(installVersion1({mirror.baseUrl()}));
    QSignalSpy stalled(&mirror, &TestHttpServer::responseStalled);

    auto run = std::make_unique<EngineRun>(2);
    QVERIFY2(run->start(), qPrintable(run->log()));
    QVERIFY2(stalled.wait(20000), qPrintable(run->log()));
    const QString tempDir = run->configuration.tempDir;
    // The application quits in the middle of a download.
    run.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // Nothing is cleaned up: the next start continues the session.
    QVERIFY(QFileInfo(tempDir).isDir());
    QCOMPARE(rawRecord(UpdateIniData::filename()), (QStringList {"2", tempDir, clientType}));
}

void tst_UpdateEngine::endingsKeepTheSession_data()
{
    QTest::addColumn<bool>("byUser");
    QTest::newRow("user cancel") << true;
    QTest::newRow("failure: bad signature on every mirror") << false;
}

void tst_UpdateEngine::endingsKeepTheSession()
{
    QFETCH(bool, byUser);

    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    if (byUser)
        mirror.setResponse(bigPath, TestHttpServer::Response::file(mirrorRoot() + bigPath).stallAfter(1000));
    else
        mirror.setResponse(QStringLiteral("/2/") + clientType + QStringLiteral(".ini.sig"),
                           TestHttpServer::Response::ok(QByteArray(128, '\x5a')));
    QVERIFY(installVersion1({mirror.baseUrl()}));

    EngineRun run(2);
    if (byUser)
        connect(&mirror, &TestHttpServer::responseStalled, run.engine.get(), &UpdateEngine::cancelUpdate);
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    // With the session record written.
    const TreeSnapshot installBefore = TreeSnapshot::of(m_install->path());
    QVERIFY(run.engine->startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);

    QVERIFY2(run.events.constLast() == QLatin1String("canceled"), qPrintable(run.log()));
    QCOMPARE(run.events.at(run.events.size() - 2), QStringLiteral("progress 0 0 0 0"));
    QCOMPARE(run.engine->state, UpdateEngine::Canceled);
    QVERIFY(!run.engine->busy());
    QCOMPARE(run.messages.contains(QStringLiteral("User aborted update")), byUser);
    if (byUser)
        QCOMPARE(run.events.at(run.events.size() - 3), QStringLiteral("message: User aborted update"));

    // The session stays for the next run: its directory and its record.
    const QString tempDir = run.configuration.tempDir;
    QVERIFY(QFileInfo(tempDir).isDir());
    QCOMPARE(rawRecord(UpdateIniData::filename()), (QStringList {"2", tempDir, clientType}));
    const TreeSnapshot installAfter = TreeSnapshot::of(m_install->path());
    QVERIFY2(installAfter == installBefore, qPrintable(installBefore.differences(installAfter)));

    run.engine->reset();
    QCOMPARE(run.engine->state, UpdateEngine::Idle);
}

void tst_UpdateEngine::sameVersionResumesTheSession()
{
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    QVERIFY(installVersion1({mirror.baseUrl()}));

    // The first run is cancelled once every file is downloaded and verified.
    EngineRun run(2);
    const QMetaObject::Connection canceling =
        connect(run.engine.get(), &UpdateEngine::message, run.engine.get(), [&run](const QString& text) {
            if (text == QLatin1String("Starting file updates"))
                run.engine->cancelUpdate();
        });
    QVERIFY2(run.start(), qPrintable(run.log()));
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("canceled"), qPrintable(run.log()));
    const QString firstDir = run.configuration.tempDir;
    const int firstRequests = mirror.totalRequests();
    QVERIFY2(mirror.requestCount(bigPath) == 1, qPrintable(mirror.requestLog().join(QLatin1Char(' '))));

    // The window's restart: reset, then a new run of the same version.
    disconnect(canceling);
    run.engine->reset();
    run.events.clear();
    run.messages.clear();
    QVERIFY2(run.start(), qPrintable(run.log()));
    QCOMPARE(run.messages.value(0), QStringLiteral("Previous update session for v. 2 found"));
    QCOMPARE(run.configuration.tempDir, firstDir);
    QCOMPARE(rawRecord(UpdateIniData::filename()), (QStringList {"2", firstDir, clientType}));
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));
    // Only the patch list is asked for again: this release has none (404), and that answer is not
    // kept between runs.
    const QString index = QStringLiteral("/2/") + clientType + QStringLiteral(".index");
    QVERIFY(!QFileInfo::exists(mirrorRoot() + index));
    QVERIFY2(mirror.requestLog().mid(firstRequests) == QStringList {index},
             qPrintable(QStringLiteral("fetched again: %1")
                            .arg(mirror.requestLog().mid(firstRequests).join(QStringLiteral(", ")))));
    QVERIFY(!QFileInfo::exists(firstDir));
    QVERIFY(rawRecord(UpdateIniData::filename()).isEmpty());
    for (auto it = version2.cbegin(); it != version2.cend(); ++it)
        QCOMPARE(FileBytes::read(m_install->filePath(it.key())), it.value());
}

void tst_UpdateEngine::otherVersionDiscardsTheSession()
{
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    QVERIFY(installVersion1({mirror.baseUrl()}));

    // An interrupted session of version 1: prepared, with downloads and a link out of it.
    QString oldDir;
    {
        EngineRun old(1);
        QVERIFY2(old.engine->initialize(), qPrintable(old.log()));
        oldDir = old.configuration.tempDir;
    }
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(FileBytes::write(outside.filePath(QStringLiteral("keep.txt")), "the user's\n"));
    QVERIFY(QDir().mkpath(oldDir + QStringLiteral("/files")));
    QVERIFY(FileBytes::write(oldDir + QStringLiteral("/files/a.so"), "partial"));
    QVERIFY(FileBytes::write(oldDir + QStringLiteral("/kv3client_linux_amd64.ini"), "[files]\n"));
    QVERIFY(QFile::link(outside.path(), oldDir + QStringLiteral("/files/outside")));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("keep.txt")), oldDir + QStringLiteral("/keep-link")));
    const TreeSnapshot outsideBefore = TreeSnapshot::of(outside.path());

    EngineRun run(2);
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    const int line =
        int(run.messages.indexOf(QStringLiteral("Cleanup previous session (v. 1, %1) files...").arg(oldDir)));
    QVERIFY2(line >= 0, qPrintable(run.log()));
    QCOMPARE(run.messages.value(line + 1), QStringLiteral("Ok"));
    QVERIFY(!run.messages.contains(QStringLiteral("Previous update session for v. 1 found")));

    const TreeSnapshot outsideAfter = TreeSnapshot::of(outside.path());
    QVERIFY2(outsideAfter == outsideBefore, qPrintable(outsideBefore.differences(outsideAfter)));
    // The new session: a fresh directory (the old name may be taken again), the new record.
    const QString newDir = run.configuration.tempDir;
    QVERIFY(QFileInfo(newDir).isDir());
    QVERIFY2(!QFileInfo::exists(newDir + QStringLiteral("/files"))
                 && !QFileInfo::exists(newDir + QStringLiteral("/kv3client_linux_amd64.ini")),
             "the old session's files are still there");
    QCOMPARE(rawRecord(UpdateIniData::filename()), (QStringList {"2", newDir, clientType}));
    if (newDir != oldDir)
        QVERIFY(!QFileInfo::exists(oldDir));

    QVERIFY(run.engine->startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));
}

void tst_UpdateEngine::undeletableOldSessionDoesNotStopTheRun()
{
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    QVERIFY(installVersion1({mirror.baseUrl()}));

    QString oldDir;
    {
        EngineRun old(1);
        QVERIFY2(old.engine->initialize(), qPrintable(old.log()));
        oldDir = old.configuration.tempDir;
    }
    QVERIFY(FileBytes::write(oldDir + QStringLiteral("/stuck.so"), "stuck"));
    QVERIFY(QDir().mkpath(oldDir + QStringLiteral("/files")));
    QVERIFY(FileBytes::write(oldDir + QStringLiteral("/files/a.so"), "partial"));
    ImmutablePath stuck(oldDir + QStringLiteral("/stuck.so"));
    if (!stuck.isActive())
        QSKIP("chattr +i is not available here");

    EngineRun run(2);
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    const int line =
        int(run.messages.indexOf(QStringLiteral("Cleanup previous session (v. 1, %1) files...").arg(oldDir)));
    QVERIFY2(line >= 0, qPrintable(run.log()));
    QCOMPARE(run.messages.value(line + 1), QStringLiteral("Failed to remove directory"));
    // What could not be emptied keeps the marker that makes it a session directory: a clean-up cut
    // short leaves a directory the next start still recognises.
    QVERIFY2(QFileInfo::exists(oldDir + QLatin1Char('/') + UpdateIniData::sessionMarkerName()),
             "the marker went before the directory was empty");
    QVERIFY(!QFileInfo::exists(oldDir + QStringLiteral("/files/a.so")));
    QVERIFY(run.configuration.tempDir != oldDir);
    QCOMPARE(rawRecord(UpdateIniData::filename()),
             (QStringList {"2", run.configuration.tempDir, clientType}));
    QVERIFY(run.engine->startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));
}

void tst_UpdateEngine::staleRecordIsNotReused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("recordedVersion");

    QTest::newRow("link to a folder, other version") << "link" << 1;
    QTest::newRow("link to a folder, same version") << "link" << 2;
    QTest::newRow("writable by all, other version") << "world-writable" << 1;
    QTest::newRow("writable by all, same version") << "world-writable" << 2;
    QTest::newRow("another user's, other version") << "foreign" << 1;
    QTest::newRow("a folder of the user, other version") << "user folder" << 1;
    // Without the mark, a session folder of an updater that wrote none is adopted only when nobody
    // but its user could have written to it.
    QTest::newRow("a session name without the mark, writable by its group") << "unmarked, group" << 1;
}

void tst_UpdateEngine::staleRecordIsNotReused()
{
    QFETCH(QString, kind);
    QFETCH(int, recordedVersion);

    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    QVERIFY(installVersion1({mirror.baseUrl()}));

    // The user's files, somewhere the record should never lead.
    QTemporaryDir userFiles;
    QVERIFY(userFiles.isValid());
    QVERIFY(FileBytes::write(userFiles.filePath(QStringLiteral("letter.txt")), "dear\n"));
    QString recorded = tempPath() + QStringLiteral("/kelvaro_temp_7");
    QString content = recorded;
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(userFiles.path(), recorded));
        content = userFiles.path();
    } else if (kind == QLatin1String("user folder")) {
        recorded = userFiles.path();
        content = recorded;
    } else {
        QVERIFY(QDir().mkdir(recorded));
        QVERIFY(FileBytes::write(recorded + QStringLiteral("/letter.txt"), "dear\n"));
        if (kind == QLatin1String("world-writable")) {
            QVERIFY(::chmod(QFile::encodeName(recorded).constData(), 0777) == 0);
        } else if (kind == QLatin1String("unmarked, group")) {
            QVERIFY(::chmod(QFile::encodeName(recorded).constData(), 0770) == 0);
        } else if (kind == QLatin1String("foreign")) {
            if (::geteuid() != 0)
                QSKIP("giving a folder to another user needs root");
            QVERIFY(::chown(QFile::encodeName(recorded).constData(), 65534, 65534) == 0);
        } else {
            QVERIFY(::chmod(QFile::encodeName(recorded).constData(), 0700) == 0);
        }
    }
    UpdateIniData::modify(recordedVersion, recorded, clientType);
    const TreeSnapshot contentBefore = TreeSnapshot::of(content);
    QVERIFY(!contentBefore.paths().isEmpty());

    EngineRun run(2);
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    QVERIFY2(run.messages.filter(QStringLiteral("Previous update session")).isEmpty()
                 && run.messages.filter(QStringLiteral("Cleanup previous session")).isEmpty(),
             qPrintable(run.log()));
    QVERIFY(run.configuration.tempDir != recorded);
    QVERIFY(QFileInfo(run.configuration.tempDir).isDir()
            && !QFileInfo(run.configuration.tempDir).isSymLink());
    QCOMPARE(rawRecord(UpdateIniData::filename()),
             (QStringList {"2", run.configuration.tempDir, clientType}));

    QVERIFY(run.engine->startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));
    const TreeSnapshot contentAfter = TreeSnapshot::of(content);
    QVERIFY2(contentAfter == contentBefore, qPrintable(contentBefore.differences(contentAfter)));
    QVERIFY(QFileInfo::exists(recorded) || QFileInfo(recorded).isSymLink());
}

void tst_UpdateEngine::unmarkedSessionIsAdopted_data()
{
    QTest::addColumn<int>("recordedVersion");
    QTest::addColumn<QString>("expectedLine");
    QTest::newRow("same version: resumed") << 2 << "Previous update session for v. 2 found";
    QTest::newRow("other version: cleaned up") << 1 << "Cleanup previous session (v. 1, ";
}

void tst_UpdateEngine::unmarkedSessionIsAdopted()
{
    // An updater of the stored format left its session folder without a marker. It passes every
    // other check, so the next run takes it instead of leaving it in the temporary folder for good.
    QFETCH(int, recordedVersion);
    QFETCH(QString, expectedLine);
    TestHttpServer mirror;
    QVERIFY(mirror.listen());
    mirror.serveDirectory(mirrorRoot());
    QVERIFY(installVersion1({mirror.baseUrl()}));
    const QString recorded = tempPath() + QStringLiteral("/kelvaro_temp_7");
    QVERIFY(QDir().mkdir(recorded));
    QVERIFY(::chmod(QFile::encodeName(recorded).constData(), 0700) == 0);
    QVERIFY(FileBytes::write(recorded + QStringLiteral("/partial.bin"), "left by an earlier run\n"));
    UpdateIniData::modify(recordedVersion, recorded, clientType);

    EngineRun run(2);
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    QVERIFY2(!run.messages.filter(expectedLine).isEmpty(), qPrintable(run.log()));
    QCOMPARE(run.configuration.tempDir == recorded, recordedVersion == 2);
    QVERIFY(run.engine->startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(run.ended(), 60000);
    QVERIFY2(run.events.constLast() == QLatin1String("finished"), qPrintable(run.log()));
    // Taken and then removed like any session folder of this installation.
    QVERIFY2(!QFileInfo::exists(recorded), qPrintable(run.log()));
}

void tst_UpdateEngine::unrecordedSessionFoldersAreRemoved()
{
    // A run that could not write its session record (update.ini read-only) and was then killed
    // left its folder, marked but named by no record. The next start removes it; folders it cannot
    // prove to be this installation's stay.
    QVERIFY(installVersion1({QStringLiteral("http://127.0.0.1:9/")}));
    const auto folder = [this](const char* name) -> QString {
        return tempPath() + QLatin1Char('/') + QLatin1String(name);
    };
    for (const char* name : {"kelvaro_temp_3", "kelvaro_temp_4", "kelvaro_temp_5"}) {
        QVERIFY(QDir().mkdir(folder(name)));
        QVERIFY(::chmod(QFile::encodeName(folder(name)).constData(), 0700) == 0);
        QVERIFY(FileBytes::write(folder(name) + QStringLiteral("/download.bin"), "partial\n"));
    }
    QVERIFY(UpdateIniData::markSessionDirectory(folder("kelvaro_temp_3")));
    QVERIFY(FileBytes::write(folder("kelvaro_temp_4") + QStringLiteral("/.kelvaro_session"),
                             "/opt/another/installation\n"));
    // kelvaro_temp_5 has no marker: it may be anybody's.

    EngineRun run(2);
    QVERIFY2(run.engine->initialize(), qPrintable(run.log()));
    QVERIFY2(!QFileInfo::exists(folder("kelvaro_temp_3")), qPrintable(run.log()));
    QVERIFY2(!run.messages.filter(QStringLiteral("Cleanup unrecorded session files")).isEmpty(),
             qPrintable(run.log()));
    QVERIFY(QFileInfo::exists(folder("kelvaro_temp_4") + QStringLiteral("/download.bin")));
    QVERIFY(QFileInfo::exists(folder("kelvaro_temp_5") + QStringLiteral("/download.bin")));
    // The run's own folder is new and recorded.
    QVERIFY(QFileInfo(run.configuration.tempDir).isDir());
    QCOMPARE(rawRecord(UpdateIniData::filename()),
             (QStringList {"2", run.configuration.tempDir, clientType}));
}

void tst_UpdateEngine::cleanupDirectoryNeverFollowsLinks()
{
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(QDir().mkpath(outside.filePath(QStringLiteral("folder"))));
    QVERIFY(FileBytes::write(outside.filePath(QStringLiteral("folder/keep.txt")), "keep\n"));
    QVERIFY(FileBytes::write(outside.filePath(QStringLiteral("file.txt")), "keep too\n"));
    const TreeSnapshot outsideBefore = TreeSnapshot::of(outside.path());

    QTemporaryDir session;
    QVERIFY(session.isValid());
    const QString root = session.filePath(QStringLiteral("kelvaro_temp_0"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/files/lib/deep")));
    QVERIFY(FileBytes::write(root + QStringLiteral("/product.ini"), "x"));
    QVERIFY(FileBytes::write(root + QStringLiteral("/.hidden"), "x"));
    QVERIFY(FileBytes::write(root + QStringLiteral("/files/lib/deep/a.so"), "x"));
    QVERIFY(
        QFile::link(outside.filePath(QStringLiteral("folder")), root + QStringLiteral("/files/to-folder")));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("file.txt")),
                        root + QStringLiteral("/files/lib/to-file")));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("nothing")), root + QStringLiteral("/dangling")));
    QVERIFY(::mkfifo(QFile::encodeName(root + QStringLiteral("/fifo")).constData(), 0600) == 0);

    Configuration configuration;
    UpdateEngine engine(configuration, nullptr);
    engine.cleanupDirectory(root);

    const TreeSnapshot outsideAfter = TreeSnapshot::of(outside.path());
    QVERIFY2(outsideAfter == outsideBefore, qPrintable(outsideBefore.differences(outsideAfter)));
    const TreeSnapshot left = TreeSnapshot::of(root);
    QVERIFY2(left.paths().isEmpty(), qPrintable(left.paths().join(QLatin1Char(' '))));
    QVERIFY(QFileInfo(root).isDir());

    // A link given as the directory itself is not entered either.
    const QString link = session.filePath(QStringLiteral("kelvaro_temp_1"));
    QVERIFY(QFile::link(outside.path(), link));
    engine.cleanupDirectory(link);
    const TreeSnapshot outsideLast = TreeSnapshot::of(outside.path());
    QVERIFY2(outsideLast == outsideBefore, qPrintable(outsideBefore.differences(outsideLast)));
}

QTEST_GUILESS_MAIN(tst_UpdateEngine)
#include "tst_updateengine.moc"
