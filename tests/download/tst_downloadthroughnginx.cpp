// Transfers against nginx, the server real mirrors run: its answers (lengths, 404, redirects,
// connection handling) must be read the way the scripted mirror's are.
#include "DownloadTaskSpecification.h"
#include "MirrorNetworkAccessManager.h"
#include "Mirrors.h"
#include "NginxMirror.h"
#include "OpenSslTool.h"
#include "ScriptedRandomGenerator.h"
#include "TestCertificateAuthority.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Runs download transfers and a connection opened ahead against a real nginx process, checking
// lengths, 404s, 302s and which connection carried each request.
class tst_DownloadThroughNginx : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fetchesFilesAndDropsBrokenMirrors();
    void httpsConnectionOpenedAheadCarriesTheRequests_data();
    void httpsConnectionOpenedAheadCarriesTheRequests();
};

namespace {
// Fills `size` bytes with a repeatable pattern. The i/4096 term shifts each 4 KiB block, so a
// block written at the wrong offset differs. Example: seed 2 at i=4096 gives (53248+14+1)%256 =
// 15.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + seed * 7 + i / 4096) % 256);
    return bytes;
}

// True only if the file opened and every byte was written. Empty content writes 0 of 0 bytes, so
// empty.bin is still created.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
} // namespace

void tst_DownloadThroughNginx::fetchesFilesAndDropsBrokenMirrors()
{
    QTemporaryDir root;
    QTemporaryDir target;
    QVERIFY2(root.isValid() && target.isValid(), "no scratch folders");
    // The mirror layout is updates/5/..., where 5 matches the release given to initDefault below.
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("updates/5/data")));
    const QList<QPair<QString, QByteArray>> files = {
        {QStringLiteral("kelvaro.ini"), pattern(1500, 1)},
        {QStringLiteral("data/big.bin"), pattern(6 * 1024 * 1024 + 123, 2)},
        {QStringLiteral("data/empty.bin"), QByteArray()},
        {QStringLiteral("data/chunk.bin"), pattern(4096, 3)},
    };
    for (const auto& file : files)
        QVERIFY(writeFile(root.filePath(QStringLiteral("updates/5/") + file.first), file.second));

    NginxMirror nginx(root.path());
    // Makes the "moved" mirror answer every file with a redirect instead of content. The test
    // expects that mirror to be dropped, not followed.
    nginx.addServerDirectives(QStringLiteral("location /moved/ { return 302 /updates/; }"));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

    // A real mirrors.ini: one mirror without the release (404), one that redirects (302), and the
    // good one; the draws send the first two transfers to the broken mirrors.
    const QString ini = target.filePath(QStringLiteral("mirrors.ini"));
    QVERIFY(writeFile(ini,
                      QStringLiteral("[mirrors]\nsize=3\n1\\mirror=empty\n2\\mirror=moved\n3\\mirror=nginx\n"
                                     "[empty]\nurl=%1/nothing\n"
                                     "[moved]\nurl=%1/moved/\nretries=4\n"
                                     "[nginx]\nurl=%1/updates\n")
                          .arg(nginx.baseUrl())
                          .toUtf8()));
    ScriptedRandomGenerator random({0u, 0u, 0u});
    Mirrors pool(nullptr, &random);
    // Mirror URLs get the release as a path segment. For example, nginx's url + "/5/" +
    // "data/big.bin" reaches root/updates/5/data/big.bin, as the 404 log line below also shows.
    QVERIFY(pool.initDefault(ini, 5));
    QCOMPARE(pool.mirrors.size(), 3);
    // Counts pool messages. The test expects none, since dropping broken mirrors must happen
    // quietly.
    QSignalSpy poolMessages(&pool, &Mirrors::message);

    MirrorNetworkAccessManager manager;
    QList<DownloadTaskSpecification*> tasks;
    QStringList log;
    int ended = 0;
    for (const auto& file : files) {
        // The ini is fetched with an unknown size (-1), so its length must come from the server.
        // Every other file is announced with its exact size, including 0 for empty.bin.
        const qint64 size = file.first.endsWith(QLatin1String(".ini")) ? -1 : file.second.size();
        // Each of the four tasks carries a quarter (1.0 / 4) of the total weight.
        auto* task = new DownloadTaskSpecification(&manager, &pool, file.first,
                                                   target.filePath(QFileInfo(file.first).fileName()), size,
                                                   &pool, 1.0 / files.size());
        connect(task, &TaskSpecification::message, this, [&log](const QString& line) { log.append(line); });
        // Finishes and cancels both count as ended, so a canceled task cannot make the wait run
        // into the timeout. The state check below tells them apart.
        connect(task, &TaskSpecification::finished, this, [&ended] { ++ended; });
        connect(task, &TaskSpecification::canceled, this, [&ended] { ++ended; });
        tasks.append(task);
    }
    for (DownloadTaskSpecification* task : tasks)
        task->execute();
    // On timeout the collected task messages are printed as the failure text.
    QTRY_VERIFY2_WITH_TIMEOUT(ended == files.size(), qPrintable(log.join(QLatin1Char('\n'))), 30000);

    for (int i = 0; i < files.size(); ++i) {
        DownloadTaskSpecification* task = tasks.at(i);
        QVERIFY2(task->state == StateFinished,
                 qPrintable(files.at(i).first + QStringLiteral(" did not finish:\n")
                            + log.join(QLatin1Char('\n'))));
        // Transfers sent first to a broken mirror must have moved on and ended on nginx.
        QCOMPARE(task->mirror.name, QStringLiteral("nginx"));
        QFile result(target.filePath(QFileInfo(files.at(i).first).fileName()));
        QVERIFY(result.open(QIODevice::ReadOnly));
        QVERIFY2(result.readAll() == files.at(i).second,
                 qPrintable(files.at(i).first + QStringLiteral(" differs")));
    }
    // The ini's length came from nginx's Content-Length.
    QCOMPARE(tasks.first()->expectedSize, qint64(1500));
    QVERIFY(log.contains(QStringLiteral("%1/nothing/5/kelvaro.ini returned 404").arg(nginx.baseUrl())));
    // Transfers already running on a mirror when it is dropped fail there too, so each broken
    // mirror may answer more than once.
    QVERIFY2(!log.filter(QStringLiteral("/moved/5/")).filter(QStringLiteral(" returned 302")).isEmpty(),
             qPrintable(log.join(QLatin1Char('\n'))));
    // Both broken mirrors are gone from the pool. An inUse of 0 means no task still holds the
    // remaining mirror.
    QCOMPARE(pool.mirrors.size(), 1);
    QCOMPARE(pool.mirrors.first().name, QStringLiteral("nginx"));
    QCOMPARE(pool.mirrors.first().inUse, 0);
    QCOMPARE(poolMessages.count(), 0);
}

void tst_DownloadThroughNginx::httpsConnectionOpenedAheadCarriesTheRequests_data()
{
    // Each row makes nginx offer HTTP/2 or not, with the protocol the reply is expected to report.
    QTest::addColumn<bool>("http2");
    QTest::addColumn<QByteArray>("protocol");
    QTest::newRow("HTTP/2") << true << QByteArray("HTTP/2.0");
    QTest::newRow("HTTP/1.1") << false << QByteArray("HTTP/1.1");
}

void tst_DownloadThroughNginx::httpsConnectionOpenedAheadCarriesTheRequests()
{
    QFETCH(bool, http2);
    QFETCH(QByteArray, protocol);
    // The certificate steps below need the openssl tool. Without it the test is skipped rather
    // than failed.
    if (!OpenSslTool::available())
        QSKIP("openssl is not installed");
    QTemporaryDir root;
    QTemporaryDir pki;
    QVERIFY2(root.isValid() && pki.isValid(), "no scratch folders");
    QVERIFY(writeFile(root.filePath(QStringLiteral("file.bin")), pattern(3000, 4)));
    TestCertificateAuthority authority(pki.path(), QStringLiteral("Kelvaro test CA"));
    QVERIFY2(authority.create(), qPrintable(authority.lastError()));
    const TestCertificateAuthority::Issued issued =
        authority.issue(QStringLiteral("mirror"), QStringLiteral("IP:127.0.0.1"));
    QVERIFY2(!issued.certificate.isEmpty(), qPrintable(authority.lastError()));
    NginxMirror nginx(root.path());
    // nginx numbers its connections as it accepts them; the answer names the one that carried it.
    nginx.addServerDirectives(QStringLiteral("add_header X-Connection $connection always;"));
    nginx.serveTls(issued.certificate, issued.key, http2);
    QVERIFY2(nginx.start(), qPrintable(nginx.errorString()));

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Trusting only the test authority lets verification succeed without the system's certificate
    // store.
    tls.setCaCertificates(QSslCertificate::fromPath(authority.certificatePath()));
    QNetworkRequest request =
        DownloadTaskSpecification::mirrorRequest(QUrl(nginx.baseUrl() + QStringLiteral("/file.bin")));
    request.setSslConfiguration(tls);
    // Returns the number of the nginx connection that carried the request, or -1 on an error or a
    // 10 s timeout. A missing header reads as 0, which the checks below reject. When asked, it
    // also reports the protocol the reply used.
    auto connectionOf = [](QNetworkAccessManager& manager, const QNetworkRequest& request,
                           QByteArray* version) {
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        if (!QTest::qWaitFor([&reply] { return reply->isFinished(); }, 10000)
            || reply->error() != QNetworkReply::NoError) {
            qWarning("%s", qPrintable(reply->errorString()));
            return -1;
        }
        if (version)
            *version =
                reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool() ? "HTTP/2.0" : "HTTP/1.1";
        return reply->rawHeader("X-Connection").toInt();
    };

    MirrorNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    // Another client, on a connection of its own each time.
    auto otherClient = [&connectionOf, &request] {
        QNetworkAccessManager other;
        other.setProxy(QNetworkProxy::NoProxy);
        return connectionOf(other, request, nullptr);
    };
    // The numbers must rise in order: first, then the connection opened ahead, then between. For
    // example, 1, then 2 opened ahead, then 3 between. The manager's request must then report 2.
    const int first = otherClient();
    QVERIFY(first > 0);
    // The opening shows as a reply of the manager's that finishes once the handshake is done.
    QSignalSpy opened(&manager, &QNetworkAccessManager::finished);
    // Asks for exactly one connection to be opened to this request's host before any request is
    // made.
    manager.connectAhead(request, 1);
    QVERIFY(opened.wait(10000));
    const int between = otherClient();
    QVERIFY(between > first);
    // The request goes over the connection opened before the other client's, with the protocol the
    // mirror offers.
    QByteArray version;
    const int used = connectionOf(manager, request, &version);
    // Lying strictly between the two other clients' connections proves the request used the
    // connection opened ahead, not a new one.
    QVERIFY2(used > first && used < between,
             qPrintable(QStringLiteral("connections %1, %2, %3").arg(first).arg(between).arg(used)));
    // The connection opened ahead must have agreed on the protocol nginx offered, HTTP/2 in the
    // first row.
    QCOMPARE(version, protocol);
}

// Runs the tests with a console-only application and an event loop, which the signal waits need.
QTEST_GUILESS_MAIN(tst_DownloadThroughNginx)
#include "tst_downloadthroughnginx.moc"
